/*
 * Turns a request into the dial addresses of its upstreams, by SRV look-up, by address look-up or
 * by joining several sources. GetUpstreamDials expands the request's placeholders into a cache key
 * and hands Cache::Get two callbacks: one asks DNS, the other decides what is kept and answered.
 * The SRV and address sources each have one process-wide cache, shared by their instances, so the
 * key must hold everything that shapes an answer. Provision has to run first: it fills in the
 * defaults, parses the resolver addresses and builds the resolver that look-ups use. The Quarnfile
 * readers at the end only fill the fields that Provision later reads.
 */
#include "modules/quarnhttp/reverseproxy/upstreams_dynamic.h"

#include <condition_variable>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <unordered_map>

#include "modules/quarnhttp/request_state.h"
#include "platform/errors/errorf.h"
#include "platform/net/socket.h"
#include "platform/task/blocking.h"
#include "quarnconfig/quarnconfig.h"
#include "quarn/replacer.h"

namespace reverseproxy {

namespace {

using Clock = std::chrono::steady_clock;
// Limit for each cache, applied when a successful look-up adds a new key.
constexpr size_t kMaxCacheEntries = 100;

// One look-up in progress for a key; later callers wait for its result
// instead of asking DNS again.
struct Flight {
  // Guards done, dials and err. It is separate from the cache's lock, so waiting on one key holds
  // up no other key.
  std::mutex mu;
  std::condition_variable cv;
  // Set once, together with dials or err. A waiter that wakes with done still false knows that its
  // own request ended.
  bool done = false;
  std::vector<std::string> dials;
  Error err;
};

// One cached answer. It stays in the map after it goes stale, so that a failed SRV look-up can
// still fall back on dials.
struct Entry {
  timeutil::Duration refresh;
  // The time from which refresh counts. It can lie in the future: the grace period moves it
  // forward to lengthen the entry's life.
  Clock::time_point freshness{};
  bool has_freshness = false;
  std::vector<std::string> dials;

  // With a refresh of one minute, an entry stamped at 12:00:00 is fresh at 12:00:59 and stale at
  // 12:01:00. A stamp in the future gives a negative age, which also counts as fresh.
  bool Fresh(Clock::time_point now) const { return has_freshness && now - freshness < refresh.Chrono(); }
};

// A process-wide cache of look-up answers. The lock guards the maps only: DNS
// is asked with no lock held.
struct Cache {
  std::shared_mutex mu;
  std::unordered_map<std::string, Entry> entries;
  // The keys being looked up now. An entry is added and removed under mu; waiters share ownership,
  // so a Flight outlives its removal from here.
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights;


  // The fresh entry's addresses, or the result of the one look-up that runs
  // for key (run here when none runs). lookup runs without the lock; apply
  // stores its outcome under it and gives the caller's answer.
  Result<std::vector<std::string>> Get(
      const context::Context& ctx, const std::string& key,
      const std::function<Result<std::vector<std::string>>()>& lookup,
      const std::function<Result<std::vector<std::string>>(Result<std::vector<std::string>>&, Entry*, bool& store)>&
          apply,
      timeutil::Duration refresh) {
    // Goes round again only for a waiter whose leader was cancelled or ran out of time; the other
    // paths return.
    for (;;) {
      {
        // Fast path: readers of fresh entries share the lock and do not hold each other up.
        std::shared_lock lock(mu);
        auto it = entries.find(key);
        if (it != entries.end() && it->second.Fresh(Clock::now())) return it->second.dials;
      }
      std::shared_ptr<Flight> flight;
      bool leader = false;
      {
        // The entry is checked again, since another caller may have stored it between the two
        // locks. Finding or adding the flight under this same exclusive lock is what gives a key a
        // single leader.
        std::unique_lock lock(mu);
        auto it = entries.find(key);
        if (it != entries.end() && it->second.Fresh(Clock::now())) return it->second.dials;
        auto f = flights.find(key);
        if (f != flights.end()) {
          flight = f->second;
        } else {
          flight = std::make_shared<Flight>();
          flights.emplace(key, flight);
          leader = true;
        }
      }
      if (!leader) {
        // Wait for the running look-up, or for this request to end.
        auto id = ctx.AfterFunc([flight] {
          std::lock_guard l(flight->mu);
          flight->cv.notify_all();
        });
        std::unique_lock l(flight->mu);
        if (!flight->done && !ctx.Done()) {
          task::BeforeBlocking();
          flight->cv.wait(l, [&] { return flight->done || ctx.Done(); });
        }
        // The outcome is copied under the lock, which is then released before the callback is
        // withdrawn, because that callback takes the same lock.
        bool done = flight->done;
        Error err = flight->err;
        std::vector<std::string> dials = flight->dials;
        l.unlock();
        if (id != 0) ctx.StopAfterFunc(id);
        if (!done) return ctx.Err();
        // The leader's request ended under it: look again for this one.
        if (err && (err == context::Canceled() || err == context::DeadlineExceeded())) continue;
        if (err) return err;
        return dials;
      }

      // Only the leader gets here, and no lock is held while DNS is asked.
      Result<std::vector<std::string>> found = lookup();
      Result<std::vector<std::string>> answer = std::vector<std::string>{};
      {
        // apply runs under this exclusive lock, so it may change entries directly but must not
        // lock the cache again.
        std::unique_lock lock(mu);
        auto it = entries.find(key);
        Entry* existing = it != entries.end() ? &it->second : nullptr;
        bool store = false;
        answer = apply(found, existing, store);
        if (store) {
          bool fresh_key = existing == nullptr || !existing->has_freshness;
          // Makes room only for a key that is not there yet: with 100 entries held, the 101st key
          // removes one and the size stays 100. The victim is whichever entry the unordered map
          // lists first, not the oldest. Since existing is null here, the erase cannot leave it
          // dangling.
          if (existing == nullptr && fresh_key && entries.size() >= kMaxCacheEntries && found.ok()) {
            entries.erase(entries.begin());
          }
          Entry& e = entries[key];
          e.refresh = refresh;
          if (found.ok()) {
            e.freshness = Clock::now();
            e.has_freshness = true;
            e.dials = *found;
          }
        }
        // Removed in the same locked step that stores the entry, so a later caller sees either the
        // running flight or its stored result and does not start a second look-up in between.
        flights.erase(key);
      }
      {
        // The waiters get the answer that apply gave, not the raw look-up result, so a
        // grace-period answer reaches them too.
        std::lock_guard l(flight->mu);
        flight->done = true;
        if (answer.ok()) {
          flight->dials = *answer;
        } else {
          flight->err = answer.error();
        }
        flight->cv.notify_all();
      }
      return answer;
    }
  }
};

// Allocated once and not freed, so threads still running at process exit do not meet a destroyed
// cache. SRV and address entries live in separate caches, and their keys cannot collide.
Cache& SRVCache() {
  static Cache* c = new Cache();
  return *c;
}
Cache& ACache() {
  static Cache* c = new Cache();
  return *c;
}

// One generator per thread, so choosing a server needs no lock.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return rng;
}

// Gives the system resolver unchanged when no servers are configured; in that case dial_timeout is
// not applied. Otherwise it changes a copy, leaving the shared system resolver as it was. It reads
// Parsed(), so ParseAddresses must have run before.
std::shared_ptr<const dns::Resolver> MakeResolver(std::optional<UpstreamResolver>& ur, timeutil::Duration dial_timeout) {
  auto sys = dns::Resolver::System();
  if (!ur || ur->Parsed().empty()) return sys;
  auto r = std::make_shared<dns::Resolver>(*sys);
  r->servers.clear();
  for (const quarn::NetworkAddress& a : ur->Parsed()) {
    // Offset 0 is the only port, as ParseAddresses rejects ranges.
    r->servers.push_back(dns::Server{a.Network, a.JoinHostPort(0)});
  }
  // Each exchange goes to one server chosen uniformly at random.
  r->pick = [](size_t n) { return static_cast<size_t>(std::uniform_int_distribution<size_t>(0, n - 1)(Rng())); };
  r->dial_timeout = dial_timeout;
  return r;
}

// Built from the parsed addresses, so a server written with or without the default network and
// port gives the same text. The order counts: the same servers listed differently make another
// key.
std::string ResolverKey(const std::optional<UpstreamResolver>& ur) {
  std::string k;
  if (!ur) return k;
  for (const quarn::NetworkAddress& a : ur->Parsed()) {
    k += a.String();
    k.push_back(',');
  }
  return k;
}

std::string JoinDial(std::string_view host, std::string_view port) { return net::JoinHostPort(host, port); }

}  // namespace

// ---- UpstreamResolver ----

Error UpstreamResolver::ParseAddresses() {
  // Cleared first, so parsing a second time does not list the servers twice.
  netaddrs_.clear();
  for (const std::string& a : Addresses) {
    auto na = quarn::ParseNetworkAddressWithDefaults(a, "udp", 53);
    if (!na.ok()) return na.error();
    if (na->PortRangeSize() != 1) {
      return Errorf("resolver address must have exactly one address; cannot call %v", na->String());
    }
    netaddrs_.push_back(*na);
  }
  return {};
}

std::string ResolveIPVersion(const IPVersions* v) {
  if (v == nullptr) return "ip";
  bool v4 = v->IPv4.value_or(false), v6 = v->IPv6.value_or(false);
  // With neither family set, both are wanted. The same answer comes out when both are true or both
  // are false, so only one true value without the other narrows the look-up.
  if (!v->IPv4 && !v->IPv6) return "ip";
  if (v4 && !v6) return "ip4";
  if (v6 && !v4) return "ip6";
  return "ip";
}

// ---- srv ----

quarn::ModuleInfo SRVUpstreams::QuarnModule() const {
  return {"http.reverse_proxy.upstreams.srv", [] { return std::make_shared<SRVUpstreams>(); }};
}

std::string SRVUpstreams::String() const {
  if (Service.empty() && Proto.empty()) return Name;
  return "_" + Service + "._" + Proto + "." + Name;
}

Error SRVUpstreams::Provision(quarn::Context ctx) {
  logger_ = ctx.Logger(*this);
  // Zero means unset. Left at zero, no entry would ever count as fresh and each request would ask
  // DNS.
  if (Refresh.ns == 0) Refresh = quarn::Duration(std::chrono::minutes(1));
  if (Resolver) {
    if (Error e = Resolver->ParseAddresses(); e) return e;
  }
  resolver_ = MakeResolver(Resolver, DialTimeout);
  return {};
}

// Look-ups and ResetCache both build their key here, so a reset finds the entry that the same
// request stored. The out parameters hand back the expanded parts and may be null. The NUL bytes
// keep neighbouring parts apart: name "ab" with no network differs from name "a" with network "b".
std::string SRVUpstreams::CacheKey(http::Request& r, std::string* service, std::string* proto,
                                   std::string* name) const {
  quarn::Replacer& repl = quarnhttp::GetReplacer(r);
  std::string n = repl.ReplaceAll(Name, "");
  std::string key, s, p;
  if (Service.empty() && Proto.empty()) {
    key = n;
  } else {
    s = repl.ReplaceAll(Service, "");
    p = repl.ReplaceAll(Proto, "");
    key = "_" + s + "._" + p + "." + n;
  }
  if (service) *service = s;
  if (proto) *proto = p;
  if (name) *name = n;
  // Entries differ by dial network and by the servers asked.
  key.push_back('\0');
  key += DialNetwork;
  key.push_back('\0');
  key += ResolverKey(Resolver);
  return key;
}

Result<std::vector<std::string>> SRVUpstreams::GetUpstreamDials(http::Request& r) {
  std::string service, proto, name;
  std::string key = CacheKey(r, &service, &proto, &name);
  // Captures by reference, which holds because Get calls it before returning.
  auto lookup = [&]() -> Result<std::vector<std::string>> {
    logger_.Debug("refreshing SRV upstreams", logger::String("service", service), logger::String("proto", proto),
                  logger::String("name", name));
    auto res = resolver_->LookupSRV(r.ctx, service, proto, name);
    // An error that comes with records is only logged and the records are used; it fails the
    // look-up only when there are none.
    if (res.err && res.records.empty()) return res.err;
    if (res.err) logger_.Warn("SRV records filtered", logger::Err(res.err));
    std::vector<std::string> dials;
    for (const dns::SRV& rec : res.records) {
      logger_.Debug("discovered SRV record", logger::String("target", rec.target), logger::Uint64("port", rec.port),
                    logger::Uint64("priority", rec.priority), logger::Uint64("weight", rec.weight));
      // Target node1.example.internal. with port 8080 gives "node1.example.internal.:8080", or
      // "tcp/node1.example.internal.:8080" with dial network tcp. Priority and weight are logged
      // but not carried into the address.
      std::string addr = JoinDial(rec.target, std::to_string(rec.port));
      if (!DialNetwork.empty()) addr = DialNetwork + "/" + addr;
      dials.push_back(std::move(addr));
    }
    return dials;
  };
  auto apply = [&](Result<std::vector<std::string>>& found, Entry* existing,
                   bool& store) -> Result<std::vector<std::string>> {
    if (found.ok()) {
      store = true;
      return *found;
    }
    if (GracePeriod.ns <= 0) return found.error();
    logger_.Error("SRV lookup failed; using previously cached", logger::Err(found.error()));
    // Fresh for grace_period from now under this refresh interval.
    store = false;
    // Get already holds the cache lock here, hence the direct access. When there was no earlier
    // entry, one without addresses is made, and the caller receives an empty list instead of the
    // error.
    Entry& e = existing ? *existing : SRVCache().entries[key];
    e.refresh = Refresh;
    // Fresh() compares the age with Refresh, so the stamp is set to make that age run out when the
    // grace period does. With a refresh of 100 ms and a grace of 400 ms it lies 300 ms ahead, and
    // the entry turns stale 400 ms from now.
    e.freshness = Clock::now() + GracePeriod.Chrono() - Refresh.Chrono();
    e.has_freshness = true;
    return e.dials;
  };
  return SRVCache().Get(r.ctx, key, lookup, apply, Refresh);
}

Error SRVUpstreams::ResetCache(http::Request* r) {
  std::string key;
  // The key is built before the lock is taken, so placeholders are not expanded while other
  // requests wait. A look-up already running is not stopped and stores its answer when it ends.
  if (r != nullptr) key = CacheKey(*r, nullptr, nullptr, nullptr);
  std::unique_lock lock(SRVCache().mu);
  if (r == nullptr) {
    SRVCache().entries.clear();
  } else {
    SRVCache().entries.erase(key);
  }
  return {};
}

// ---- a ----

quarn::ModuleInfo AUpstreams::QuarnModule() const {
  return {"http.reverse_proxy.upstreams.a", [] { return std::make_shared<AUpstreams>(); }};
}

std::string AUpstreams::String() const { return JoinDial(Name, Port); }

Error AUpstreams::Provision(quarn::Context ctx) {
  logger_ = ctx.Logger(*this);
  if (Refresh.ns == 0) Refresh = quarn::Duration(std::chrono::minutes(1));
  // Set here because String() and the cache key both include the port.
  if (Port.empty()) Port = "80";
  if (Resolver) {
    if (Error e = Resolver->ParseAddresses(); e) return e;
  }
  resolver_ = MakeResolver(Resolver, DialTimeout);
  return {};
}

std::string AUpstreams::CacheKey(http::Request& r) const {
  std::string network = ResolveIPVersion(Versions ? &*Versions : nullptr);
  // Name, port and network are expanded as one text, such as "backend.internal:8080ip4". The port
  // belongs in the key because the cached addresses already contain it.
  std::string key = quarnhttp::GetReplacer(r).ReplaceAll(String() + network, "");
  key.push_back('\0');
  key += ResolverKey(Resolver);
  return key;
}

Result<std::vector<std::string>> AUpstreams::GetUpstreamDials(http::Request& r) {
  std::string network = ResolveIPVersion(Versions ? &*Versions : nullptr);
  std::string key = CacheKey(r);
  auto lookup = [&]() -> Result<std::vector<std::string>> {
    quarn::Replacer& repl = quarnhttp::GetReplacer(r);
    std::string name = repl.ReplaceAll(Name, "");
    std::string port = repl.ReplaceAll(Port, "");
    logger_.Debug("refreshing A upstreams", logger::String("version", network), logger::String("name", name),
                  logger::String("port", port));
    auto ips = resolver_->LookupIP(r.ctx, network, name);
    if (!ips.ok()) return ips.error();
    std::vector<std::string> dials;
    for (const std::string& ip : *ips) {
      logger_.Debug("discovered A record", logger::String("ip", ip));
      dials.push_back(JoinDial(ip, port));
    }
    return dials;
  };
  auto apply = [](Result<std::vector<std::string>>& found, Entry*, bool& store) -> Result<std::vector<std::string>> {
    // A failure leaves the old entry as it was, already stale, so the next request looks the name
    // up again.
    store = found.ok();
    return found;
  };
  return ACache().Get(r.ctx, key, lookup, apply, Refresh);
}

// ---- multi ----

quarn::ModuleInfo MultiUpstreams::QuarnModule() const {
  return {"http.reverse_proxy.upstreams.multi", [] { return std::make_shared<MultiUpstreams>(); }};
}

Error MultiUpstreams::Provision(quarn::Context ctx) {
  logger_ = ctx.Logger(*this);
  if (SourcesRaw.empty()) return {};
  auto loaded = ctx.LoadModule(*this, &MultiUpstreams::SourcesRaw);
  if (!loaded.ok()) return Errorf("loading upstream source modules: %v", loaded.error());
  for (auto& m : *loaded) {
    auto src = std::dynamic_pointer_cast<DynamicSource>(m);
    if (!src) {
      return Errorf("loading upstream source modules: module %s (%s) is not an UpstreamSource",
                    m->QuarnModule().ID.String(), m->TypeName());
    }
    // Both lists share ownership of the same module, once as a module and once as a source.
    modules_.push_back(m);
    sources.push_back(std::move(src));
  }
  return {};
}

Result<std::vector<std::string>> MultiUpstreams::GetUpstreamDials(http::Request& r) {
  std::vector<std::string> out;
  for (size_t i = 0; i < sources.size(); i++) {
    // Checked before each source, so an ended request starts no further look-ups. This is the only
    // error the method returns: when every source fails, the result is an empty list.
    if (r.ctx.Done()) return errors::Wrap("context canceled", r.ctx.Err());
    auto got = sources[i]->GetUpstreamDials(r);
    if (!got.ok()) {
      logger_.Error("upstream source returned error", logger::Int64("source_idx", static_cast<int64_t>(i)),
                    logger::Err(got.error()));
      continue;
    }
    if (got->empty()) {
      logger_.Warn("upstream source returned 0 upstreams", logger::Int64("source_idx", static_cast<int64_t>(i)));
      continue;
    }
    // Keeps the order of the sources and does not remove duplicates.
    out.insert(out.end(), got->begin(), got->end());
  }
  return out;
}

// ---- Quarnfile ----

namespace {
Error ReadResolvers(quarnfile::Dispenser& d, std::optional<UpstreamResolver>& r) {
  auto args = d.RemainingArgs();
  if (args.empty()) return d.Err("must specify at least one resolver address");
  if (!r) r.emplace();
  // Replaces the list, so a second resolvers line overrides the first.
  r->Addresses = std::move(args);
  return {};
}

// Leaves out untouched on failure. The word in what only shapes the message, and "refresh" has a
// wording of its own.
Error ReadDuration(quarnfile::Dispenser& d, quarn::Duration& out, std::string_view what) {
  if (!d.NextArg()) return d.ArgErr();
  const std::string text = d.Val();
  auto dur = quarn::ParseDuration(text);
  if (!dur.ok()) {
    if (what == "refresh") return d.Errf("parsing refresh interval duration: %v", dur.error());
    return d.Errf("bad %s value '%s': %v", what, text, dur.error());
  }
  out = *dur;
  return {};
}
}  // namespace

Error SRVUpstreams::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();  // srv
  auto args = d.RemainingArgs();
  if (args.size() > 1) return d.ArgErr();
  if (!args.empty()) Name = args[0];
  while (d.NextBlock(0)) {
    const std::string sub = d.Val();
    // Accepts a field once. A name given on the opening line counts, so "srv a.internal" followed
    // by a name option is an error. Durations and resolvers have no such check, and their last
    // value wins.
    auto one = [&](std::string& field, std::string_view what) -> Error {
      if (!d.NextArg()) return d.ArgErr();
      if (!field.empty()) return d.Errf("srv %s has already been specified", what);
      field = d.Val();
      return {};
    };
    Error e;
    if (sub == "name") {
      e = one(Name, "name");
    } else if (sub == "proto") {
      e = one(Proto, "proto");
    } else if (sub == "service") {
      e = one(Service, "service");
    } else if (sub == "refresh") {
      e = ReadDuration(d, Refresh, "refresh");
    } else if (sub == "resolvers") {
      e = ReadResolvers(d, Resolver);
    } else if (sub == "dial_timeout") {
      e = ReadDuration(d, DialTimeout, "timeout");
    } else if (sub == "dial_fallback_delay") {
      e = ReadDuration(d, FallbackDelay, "delay");
    } else if (sub == "grace_period") {
      e = ReadDuration(d, GracePeriod, "grace period");
    } else {
      return d.Errf("unrecognized srv option '%s'", sub);
    }
    if (e) return e;
  }
  return {};
}

Error AUpstreams::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();  // a
  auto args = d.RemainingArgs();
  if (args.size() > 2) return d.ArgErr();
  if (!args.empty()) Name = args[0];
  if (args.size() > 1) Port = args[1];
  while (d.NextBlock(0)) {
    const std::string sub = d.Val();
    auto one = [&](std::string& field, std::string_view what) -> Error {
      if (!d.NextArg()) return d.ArgErr();
      if (!field.empty()) return d.Errf("a %s has already been specified", what);
      field = d.Val();
      return {};
    };
    Error e;
    if (sub == "name") {
      e = one(Name, "name");
    } else if (sub == "port") {
      e = one(Port, "port");
    } else if (sub == "refresh") {
      e = ReadDuration(d, Refresh, "refresh");
    } else if (sub == "resolvers") {
      e = ReadResolvers(d, Resolver);
    } else if (sub == "dial_timeout") {
      e = ReadDuration(d, DialTimeout, "timeout");
    } else if (sub == "dial_fallback_delay") {
      e = ReadDuration(d, FallbackDelay, "delay");
    } else if (sub == "versions") {
      auto words = d.RemainingArgs();
      if (words.empty()) return d.Err("must specify at least one version");
      // Several versions lines add up: ipv4 on one and ipv6 on another set both, which
      // ResolveIPVersion turns into "ip". Nothing here sets a family to false.
      if (!Versions) Versions.emplace();
      for (const std::string& w : words) {
        if (w == "ipv4") {
          Versions->IPv4 = true;
        } else if (w == "ipv6") {
          Versions->IPv6 = true;
        } else {
          return d.Errf("unsupported version: '%s'", w);
        }
      }
    } else {
      return d.Errf("unrecognized a option '%s'", sub);
    }
    if (e) return e;
  }
  return {};
}

Error MultiUpstreams::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();  // multi
  if (d.NextArg()) return d.ArgErr();
  while (d.NextBlock(0)) {
    const std::string name = d.Val();
    auto mod = quarnfile::UnmarshalModule(d, "http.reverse_proxy.upstreams." + name);
    if (!mod.ok()) return mod.error();
    // Provision makes the same check, but here the mistake is reported while the Quarnfile is
    // being read.
    if (!std::dynamic_pointer_cast<DynamicSource>(*mod)) {
      return d.Errf("module %s (%s) is not an UpstreamSource", (*mod)->QuarnModule().ID.String(), (*mod)->TypeName());
    }
    // The parsed module is turned back into JSON with its name under "source", the form in which
    // Provision loads it.
    SourcesRaw.emplace_back(quarnconfig::JSONModuleObject(static_cast<const json::Dynamic&>(**mod), "source", name));
  }
  return {};
}

// Counts stale entries too, since they stay until they are replaced, evicted or reset.
size_t SRVCacheSize() {
  std::shared_lock l(SRVCache().mu);
  return SRVCache().entries.size();
}
size_t ACacheSize() {
  std::shared_lock l(ACache().mu);
  return ACache().entries.size();
}
void ResetDynamicCachesForTest() {
  for (Cache* c : {&SRVCache(), &ACache()}) {
    std::unique_lock l(c->mu);
    // Only the entries are dropped; a running look-up keeps its flight and can store an entry
    // afterwards.
    c->entries.clear();
  }
}

void RegisterDynamicUpstreams() {
  quarn::RegisterModule<SRVUpstreams>();
  quarn::RegisterModule<AUpstreams>();
  quarn::RegisterModule<MultiUpstreams>();
}

}  // namespace reverseproxy
