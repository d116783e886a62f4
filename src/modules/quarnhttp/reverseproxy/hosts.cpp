/*
 * Attaches upstreams to counters that the whole process shares by address, and turns a dial text
 * into the one socket an attempt connects to. Static upstreams hold a counted reference in a usage
 * pool, taken by fillHost and given back by releaseStaticHost; dynamic ones use a map whose stale
 * entries a background sweeper drops. Requests in flight are tallied on one of two paths, a
 * counter kept by fixed upstreams or a sharded map, and getInFlightRequests adds the two. The
 * shared tables are created on first use and never destroyed, so threads still running at exit can
 * use them.
 */
#include "modules/quarnhttp/reverseproxy/hosts.h"

#include <array>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "modules/quarnhttp/reverseproxy/healthchecks.h"
#include "platform/context/context.h"
#include "platform/errors/errorf.h"
#include "platform/task/pool.h"
#include "quarn/network_address.h"
#include "quarn/usage_pool.h"

namespace reverseproxy {

namespace {

Error addCounter(std::atomic<int64_t>& c, int64_t delta) {
  // fetch_add returns the value before the change, so delta is added again to judge the new one:
  // from 0, a delta of -1 gives v = -1 and an error.
  int64_t v = c.fetch_add(delta, std::memory_order_relaxed) + delta;
  if (v < 0) return Errorf("count below 0: %d", v);
  return {};
}

quarn::UsagePool& staticHostCounters() {
  static auto* pool = new quarn::UsagePool();
  return *pool;
}

struct dynamicHostEntry {
  std::shared_ptr<Host> host;
  std::chrono::steady_clock::time_point lastSeen;
};

struct DynamicHosts {
  std::shared_mutex mu;
  std::unordered_map<std::string, dynamicHostEntry> m;
};

DynamicHosts& dynamicHostCounters() {
  static auto* d = new DynamicHosts();
  return *d;
}

// Sharded so that requests to different addresses rarely meet on a lock; the count
// and its entry change together under the shard's lock, so an entry removed at zero
// can never swallow a concurrent increment.
struct InFlightShard {
  std::mutex mu;
  // Lets find take a string_view without building a std::string; the standard gives both types the
  // same hash for the same text.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, int64_t, Hash, std::equal_to<>> m;
};
constexpr size_t kShards = 16;
std::array<InFlightShard, kShards>& inFlight() {
  static auto* s = new std::array<InFlightShard, kShards>();
  return *s;
}
InFlightShard& shardOf(std::string_view addr) { return inFlight()[std::hash<std::string_view>{}(addr) % kShards]; }

// The counters of fixed upstreams by address, while an upstream holds one.
struct InFlightCounters {
  std::mutex mu;
  // Weak references: the upstreams own the counter, and a dead entry stays until the next
  // inFlightCounterOf clears it.
  std::unordered_map<std::string, std::weak_ptr<InFlightCounter>> m;
};
InFlightCounters& inFlightCounters() {
  static auto* c = new InFlightCounters();
  return *c;
}

}  // namespace

Error Host::countRequest(int64_t delta) {
  numRequests_.Add(static_cast<double>(delta));
  if (int64_t v = NumRequests(); v < 0) return Errorf("count below 0: %d", v);
  return {};
}
Error Host::countFail(int64_t delta) { return addCounter(fails_, delta); }

bool Upstream::Healthy() const {
  if (!healthy()) return false;
  // The failures are read from the shared Host, so those counted through another handler with the
  // same dial text also take this upstream down.
  if (healthCheckPolicy != nullptr && Fails() >= healthCheckPolicy->MaxFails) return false;
  if (cb && !cb->OK()) return false;
  return true;
}

bool Upstream::setHealthy(bool h) {
  int32_t expect = h ? 1 : 0;
  // The exchange succeeds only from the opposite state: going down expects 0 and stores 1, so of
  // several checks that report down at once just one gets true.
  return health->unhealthy.compare_exchange_strong(expect, h ? 0 : 1);
}

Error Upstream::countHealthPass(int64_t delta) { return addCounter(health->activePasses, delta); }
Error Upstream::countHealthFail(int64_t delta) { return addCounter(health->activeFails, delta); }

void Upstream::fillHost() {
  auto fresh = std::make_shared<Host>();
  quarn::PoolLoad l = staticHostCounters().LoadOrStore(Dial, quarn::PoolValue(fresh));
  host = l.value.As<Host>();
  // Covers a pool entry of another type: the upstream then counts on a Host of its own.
  if (!host) host = fresh;
}

void Upstream::fillDynamicHost() {
  DynamicHosts& d = dynamicHostCounters();
  {
    std::unique_lock lk(d.mu);
    auto now = std::chrono::steady_clock::now();
    auto it = d.m.find(Dial);
    if (it != d.m.end()) {
      it->second.lastSeen = now;
      host = it->second.host;
    } else {
      host = std::make_shared<Host>();
      d.m.emplace(Dial, dynamicHostEntry{host, now});
    }
  }
  static std::once_flag sweeper;
  std::call_once(sweeper, [] {
    task::GoDedicated(
        [] {
          for (;;) {
            (void)context::Sleep(context::Background(), timeutil::Minute * 5);
            DynamicHosts& dh = dynamicHostCounters();
            std::unique_lock lk(dh.mu);
            auto cutoff = std::chrono::steady_clock::now() - std::chrono::hours(1);
            // An entry goes between 60 and about 65 minutes after its last fill. An upstream that
            // still holds the Host keeps counting on it, but the next fill of that address starts
            // a new one at 0.
            std::erase_if(dh.m, [&](const auto& kv) { return kv.second.lastSeen < cutoff; });
          }
        },
        "rp-dynhosts");
  });
}

void rangeStaticHosts(const std::function<void(const std::string& dial, const Host& h)>& fn) {
  staticHostCounters().Range([&](std::string_view key, const quarn::PoolValue& v) {
    if (auto h = v.As<Host>()) fn(std::string(key), *h);
    return true;
  });
}

void rangeDynamicHosts(const std::function<void(const std::string& dial, const Host& h)>& fn) {
  DynamicHosts& d = dynamicHostCounters();
  // fn runs under this lock, so it must not call fillDynamicHost, which takes it exclusively.
  std::shared_lock lk(d.mu);
  for (const auto& [k, e] : d.m) fn(k, *e.host);
}

void releaseStaticHost(const std::string& dial) { (void)staticHostCounters().Delete(dial); }
bool staticHostExists(const std::string& dial) { return staticHostCounters().References(dial).second; }

std::string DialInfo::String() const {
  return joined.empty() ? quarn::JoinNetworkAddress(Network, Host, Port) : std::string(joined);
}

void fixDialInfo(Upstream& u) {
  // Cleared first, or fillDialInfo below would hand back the old answer for this same record.
  u.fixedDial.reset();
  if (u.Dial.find('{') != std::string::npos) return;
  auto di = fillDialInfo(u, *quarn::NewEmptyReplacer());
  if (!di.ok()) return;
  auto fixed = std::make_shared<Upstream::FixedDial>();
  fixed->info = *std::move(di);
  fixed->text = fixed->info.String();
  // Set once text has its final place in the shared object: joined is a view, and copies of info
  // carry it too, so they must not outlive the FixedDial.
  fixed->info.joined = fixed->text;
  fixed->inFlight = inFlightCounterOf(fixed->info.Address);
  fixed->info.inFlight = fixed->inFlight.get();
  u.fixedDial = std::move(fixed);
}

Result<DialInfo> fillDialInfo(const Upstream& u, const quarn::Replacer& repl) {
  // Only for the record it was made for: a copy may have had its Dial changed.
  if (u.fixedDial && u.fixedDial->info.upstream == &u) return u.fixedDial->info;
  std::string buf;
  std::string_view dial = repl.ReplaceAll(u.Dial, "", buf);
  auto addr = quarn::ParseNetworkAddressWithDefaults(dial, "tcp", 0);
  if (!addr.ok()) return Errorf("upstream %s: invalid dial address %s: %v", u.Dial, dial, addr.error());
  // Counts the ports of the range: 8080-8082 gives 3 and is refused, 8080 alone gives 1.
  uint64_t size = addr->EndPort < addr->StartPort ? 0 : addr->EndPort - addr->StartPort + 1;
  if (size != 1) {
    return Errorf("upstream %s: dial address must represent precisely one socket: %s represents %d", u.Dial, dial,
                  size);
  }
  DialInfo di;
  di.upstream = &u;
  di.Network = addr->Network;
  di.Address = addr->JoinHostPort(0);
  di.Host = addr->Host;
  di.Port = std::to_string(addr->StartPort);
  return di;
}

void incInFlightRequest(const std::string& address) {
  InFlightShard& s = shardOf(address);
  std::lock_guard lk(s.mu);
  auto it = s.m.find(std::string_view(address));
  if (it == s.m.end()) {
    s.m.emplace(address, 1);
  } else {
    it->second++;
  }
}

void decInFlightRequest(const std::string& address) {
  InFlightShard& s = shardOf(address);
  std::lock_guard lk(s.mu);
  auto it = s.m.find(std::string_view(address));
  if (it == s.m.end()) return;
  if (--it->second <= 0) s.m.erase(it);
}

// The two paths keep separate tallies, so a request must end with dial information that has the
// same inFlight as at its start; otherwise one tally stays too high.
void incInFlightRequest(const DialInfo& di) {
  if (di.inFlight) {
    di.inFlight->Inc();
  } else {
    incInFlightRequest(di.Address);
  }
}

void decInFlightRequest(const DialInfo& di) {
  if (di.inFlight) {
    di.inFlight->Dec();
  } else {
    decInFlightRequest(di.Address);
  }
}

std::shared_ptr<InFlightCounter> inFlightCounterOf(const std::string& address) {
  InFlightCounters& c = inFlightCounters();
  std::lock_guard lk(c.mu);
  std::erase_if(c.m, [](const auto& kv) { return kv.second.expired(); });
  std::weak_ptr<InFlightCounter>& slot = c.m[address];
  std::shared_ptr<InFlightCounter> counter = slot.lock();
  if (!counter) {
    counter = std::make_shared<InFlightCounter>(address);
    slot = counter;
  }
  return counter;
}

std::map<std::string, int64_t> getInFlightRequests() {
  std::map<std::string, int64_t> out;
  for (InFlightShard& s : inFlight()) {
    std::lock_guard lk(s.mu);
    for (const auto& [k, v] : s.m) out[k] = v;
  }
  InFlightCounters& c = inFlightCounters();
  std::lock_guard lk(c.mu);
  for (const auto& [k, w] : c.m) {
    auto counter = w.lock();
    if (!counter) continue;
    // Listed while requests are in flight, as the map's entries are.
    if (int64_t n = counter->Load(); n > 0) out[k] += n;
  }
  return out;
}

}  // namespace reverseproxy
