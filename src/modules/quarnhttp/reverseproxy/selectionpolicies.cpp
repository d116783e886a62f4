/*
 * Chooses the upstream that serves a request, with one class per strategy and shared helpers for
 * random picks, hashing and cookies. In configuration text, UnmarshalQuarnfile fills a policy's
 * fields and readSelectionPolicy turns the result into a JSON object carrying the policy name.
 * Later Provision fills defaults and loads a fallback, and Select then runs for requests. The
 * hashing policies share hostByHashing, while query, header and cookie hand over to their fallback
 * when the request gives them nothing usable. Select works on shared policy objects, so the
 * rotating policies keep their position in atomics.
 */
#include "modules/quarnhttp/reverseproxy/selectionpolicies.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <xxhash.h>

#include <cstring>
#include <mutex>
#include <random>

#include "modules/quarnhttp/request_state.h"
#include "platform/errors/errorf.h"
#include "platform/http/token.h"
#include "quarn/network_address.h"
#include "quarnconfig/quarnconfig.h"

namespace reverseproxy {

namespace {

// Held in a function-local static, so it is built on first use. An empty function means that no
// test source is installed and randIntn draws from fastRand.
std::function<uint64_t(uint64_t)>& testRandom() {
  static std::function<uint64_t(uint64_t)> fn;
  return fn;
}

// Each thread owns its generator state, so draws need no lock. The state must not be zero, because
// the shifts and xors would then give zero forever; the constant in the seed prevents that when
// the random device returns only zeros.
uint64_t fastRand() {
  thread_local uint64_t s = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ 0x9e3779b97f4a7c15ULL;
  }();
  // xorshift64*
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  return s * 2685821657736338717ULL;
}

// The host part of addr, or addr itself when it has no port.
std::string_view hostOf(std::string_view addr) {
  auto hp = quarn::SplitHostPort(addr);
  if (!hp.ok()) return addr;
  // SplitHostPort copies; find the same bytes in addr to stay allocation-free.
  size_t at = addr.find(hp->host);
  return at == std::string_view::npos ? addr : addr.substr(at, hp->host.size());
}

// The first cookie named name in the request's Cookie fields.
std::optional<std::string_view> requestCookie(const http::Request& r, std::string_view name) {
  // Fields are searched in order and each is split at ';', so the first match wins even if the
  // name occurs again later. The name must match exactly, including case.
  for (size_t i = 0; i < r.header.Size(); i++) {
    const auto& f = r.header.At(i);
    if (f.key != "Cookie" || f.no_values) continue;
    std::string_view v = f.value;
    while (!v.empty()) {
      size_t semi = v.find(';');
      std::string_view part = v.substr(0, semi);
      // v moves past this part before the checks below, so each continue still makes progress. For
      // "a=1; lb=x" the parts are "a=1" and " lb=x", the second losing its leading space next.
      v = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (part.substr(0, eq) != name) continue;
      std::string_view val = part.substr(eq + 1);
      // One pair of surrounding quotes is removed. The length check keeps a single quote character
      // from counting as both the opening and the closing one.
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      return val;
    }
  }
  // No cookie is distinct from a cookie with an empty value, which is returned as an empty view.
  return std::nullopt;
}

// Differences are gathered over the full length instead of stopping at the first mismatch, so the
// running time does not tell how many leading characters were right. Only a difference in length
// returns early.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); i++) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

// No arguments after the name; a block is ignored.
Error noArgs(quarnfile::Dispenser& d) {
  // Next moves onto the policy name; only then does NextArg look at what follows it on the line.
  d.Next();
  if (d.NextArg()) return d.ArgErr();
  return {};
}

// fallback is both input and output: it is the policy's own FallbackRaw, and a non-empty value
// means an earlier fallback line was already read. The nesting level is taken once, before the
// first NextBlock, so the loop stays bound to this policy's block.
Error readFallbackBlock(quarnfile::Dispenser& d, json::Raw& fallback) {
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    std::string opt = d.Val();
    if (opt == "fallback") {
      if (!fallback.empty()) return d.Err("fallback selection policy already specified");
      auto fb = loadFallbackPolicy(d);
      if (!fb.ok()) return fb.error();
      fallback = *std::move(fb);
    } else {
      return d.Errf("unrecognized option '%s'", opt);
    }
  }
  return {};
}

}  // namespace

// The assignment takes no lock, so it must not overlap with draws on other threads.
void SetRandomSourceForTest(std::function<uint64_t(uint64_t n)> fn) { testRandom() = std::move(fn); }

// For n of 0 or 1 the answer is 0 without a draw, which avoids a modulo by zero and leaves a test
// sequence unconsumed. Test values are reduced too: a source returning 7 for n = 3 gives 1.
uint64_t randIntn(uint64_t n) {
  if (n <= 1) return 0;
  if (testRandom()) return testRandom()(n) % n;
  return fastRand() % n;
}

// Picks uniformly in one pass without counting first: the k-th available upstream replaces the
// choice with probability 1/k. With three available, the third wins 1/3 of the time and the first
// survives with 1/2 * 2/3 = 1/3. The result points into pool and is valid only while pool is
// unchanged.
const std::shared_ptr<Upstream>* randomHostIn(const UpstreamPool& pool) {
  const std::shared_ptr<Upstream>* choice = nullptr;
  uint64_t count = 0;
  for (const auto& u : pool) {
    if (!u->Available()) continue;
    count++;
    if (randIntn(count) == 0) choice = &u;
  }
  return choice;
}

std::shared_ptr<Upstream> selectRandomHost(const UpstreamPool& pool) {
  const std::shared_ptr<Upstream>* u = randomHostIn(pool);
  return u != nullptr ? *u : nullptr;
}

// Does not check availability, so the caller must pass upstreams that are already filtered, as
// RandomChoiceSelection does. The first idle upstream is returned at once, since no count can be
// lower. Otherwise the pointers of all those sharing the lowest count are kept and one is drawn:
// counts 3, 1, 1 leave two candidates.
std::shared_ptr<Upstream> leastRequests(const UpstreamPool& upstreams) {
  if (upstreams.empty()) return nullptr;
  int64_t best = -1;
  std::vector<const std::shared_ptr<Upstream>*> ties;
  for (const auto& u : upstreams) {
    int64_t n = u->NumRequests();
    if (n == 0) return u;
    if (best < 0 || n < best) {
      best = n;
      ties.clear();
      ties.push_back(&u);
    } else if (n == best) {
      ties.push_back(&u);
    }
  }
  if (ties.size() == 1) return *ties[0];
  return *ties[randIntn(ties.size())];
}

// Both branches hash the same bytes with seed 0, so the length decides only where the bytes are
// joined, never the result. Changing the order or the seed would send existing keys to other
// upstreams.
uint64_t hashKey(std::string_view dial, std::string_view key) {
  // Dial text and key are hashed as one byte string; short ones go through the stack.
  char small[512];
  if (dial.size() + key.size() <= sizeof small) {
    std::memcpy(small, dial.data(), dial.size());
    std::memcpy(small + dial.size(), key.data(), key.size());
    return XXH64(small, dial.size() + key.size(), 0);
  }
  std::string joined;
  joined.reserve(dial.size() + key.size());
  joined.append(dial).append(key);
  return XXH64(joined.data(), joined.size(), 0);
}

// Rendezvous hashing: each available upstream is scored from its dial text and the key, and the
// highest score wins. With scores 40, 90 and 70 the second is chosen; if it becomes unavailable,
// its keys move to their next best upstream while keys won by the others stay put. The order of
// the pool matters only for equal scores, where the earlier entry is kept.
std::shared_ptr<Upstream> hostByHashing(const UpstreamPool& pool, std::string_view key) {
  std::shared_ptr<Upstream> choice;
  uint64_t best = 0;
  for (const auto& u : pool) {
    if (!u->Available()) continue;
    uint64_t h = hashKey(u->Dial, key);
    if (h > best) {
      best = h;
      choice = u;
    }
  }
  return choice;
}

// HMAC sets len to 32 for SHA-256, so the text is 64 characters long. Each byte gives its high
// half first: 0xaf becomes "af".
Result<std::string> hashCookie(std::string_view secret, std::string_view dial) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(dial.data()), dial.size(), mac, &len) == nullptr) {
    return errors::New("computing cookie hash");
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; i++) {
    out.push_back(hex[mac[i] >> 4]);
    out.push_back(hex[mac[i] & 15]);
  }
  return out;
}

// ---- simple policies ----

#define RP_MODULE_INFO(Class, Name)                                                   \
  quarn::ModuleInfo Class::QuarnModule() const {                                      \
    return {"http.reverse_proxy.selection_policies." Name, [] { return std::make_shared<Class>(); }}; \
  }

// Each line defines the class's QuarnModule, joining the namespace and the short name into the
// module ID. readSelectionPolicy builds the same ID from the configured name, so changing a name
// here changes what configurations must write.
RP_MODULE_INFO(RandomSelection, "random")
RP_MODULE_INFO(LeastConnSelection, "least_conn")
RP_MODULE_INFO(FirstSelection, "first")
RP_MODULE_INFO(IPHashSelection, "ip_hash")
RP_MODULE_INFO(ClientIPHashSelection, "client_ip_hash")
RP_MODULE_INFO(URIHashSelection, "uri_hash")
RP_MODULE_INFO(RoundRobinSelection, "round_robin")
RP_MODULE_INFO(RandomChoiceSelection, "random_choose")
RP_MODULE_INFO(WeightedRoundRobinSelection, "weighted_round_robin")
RP_MODULE_INFO(QueryHashSelection, "query")
RP_MODULE_INFO(HeaderHashSelection, "header")
RP_MODULE_INFO(CookieHashSelection, "cookie")
#undef RP_MODULE_INFO

std::shared_ptr<Upstream> RandomSelection::Select(const UpstreamPool& pool, http::Request&, http::ResponseWriter&) {
  return selectRandomHost(pool);
}
// Hands out the pool's own entry instead of a new shared_ptr, which saves a reference count
// update. The unnamed last parameter is not needed, because nothing is created outside the pool.
const std::shared_ptr<Upstream>* RandomSelection::SelectIn(const UpstreamPool& pool, http::Request&,
                                                           http::ResponseWriter&, std::shared_ptr<Upstream>&) {
  return randomHostIn(pool);
}
Error RandomSelection::UnmarshalQuarnfile(quarnfile::Dispenser& d) { return noArgs(d); }

// Finds the minimum and breaks ties in one pass. A new minimum resets ties to 1, and each further
// equal count takes over with probability 1/ties. With counts 2, 1, 1 the second upstream becomes
// best and the third replaces it half of the time.
std::shared_ptr<Upstream> LeastConnSelection::Select(const UpstreamPool& pool, http::Request&,
                                                     http::ResponseWriter&) {
  std::shared_ptr<Upstream> best;
  int64_t min = 0;
  uint64_t ties = 0;
  for (const auto& u : pool) {
    if (!u->Available()) continue;
    // The count is read once per upstream, so the comparison and the stored minimum agree even if
    // requests start or finish meanwhile.
    int64_t n = u->NumRequests();
    if (!best || n < min) {
      best = u;
      min = n;
      ties = 1;
    } else if (n == min) {
      ties++;
      if (randIntn(ties) == 0) best = u;
    }
  }
  return best;
}
Error LeastConnSelection::UnmarshalQuarnfile(quarnfile::Dispenser& d) { return noArgs(d); }

// The order of the pool is the order of preference: a later upstream is used only while those
// before it are unavailable.
std::shared_ptr<Upstream> FirstSelection::Select(const UpstreamPool& pool, http::Request&, http::ResponseWriter&) {
  for (const auto& u : pool) {
    if (u->Available()) return u;
  }
  return nullptr;
}
Error FirstSelection::UnmarshalQuarnfile(quarnfile::Dispenser& d) { return noArgs(d); }

// The port is dropped because it differs between connections of one client, which would otherwise
// scatter over the upstreams.
std::shared_ptr<Upstream> IPHashSelection::Select(const UpstreamPool& pool, http::Request& r, http::ResponseWriter&) {
  return hostByHashing(pool, hostOf(r.remote_addr));
}
Error IPHashSelection::UnmarshalQuarnfile(quarnfile::Dispenser& d) { return noArgs(d); }

std::shared_ptr<Upstream> ClientIPHashSelection::Select(const UpstreamPool& pool, http::Request& r,
                                                        http::ResponseWriter&) {
  // ip has to be a named local, since hostOf returns a view into it that hostByHashing still
  // reads. Without a client_ip variable the key is empty and the dial text alone decides.
  std::string ip;
  if (const quarn::AnyValue* v = quarnhttp::GetVar(r, "client_ip")) ip = quarn::ToString(*v);
  return hostByHashing(pool, hostOf(ip));
}
Error ClientIPHashSelection::UnmarshalQuarnfile(quarnfile::Dispenser& d) { return noArgs(d); }

std::shared_ptr<Upstream> URIHashSelection::Select(const UpstreamPool& pool, http::Request& r,
                                                   http::ResponseWriter&) {
  return hostByHashing(pool, r.request_uri);
}
Error URIHashSelection::UnmarshalQuarnfile(quarnfile::Dispenser& d) { return noArgs(d); }

// Each probe takes a new number from the shared counter, and at most n probes are made. As the
// counter is raised before use, a fresh policy with three upstreams tries index 1, then 2, then 0.
std::shared_ptr<Upstream> RoundRobinSelection::Select(const UpstreamPool& pool, http::Request&,
                                                      http::ResponseWriter&) {
  uint32_t n = static_cast<uint32_t>(pool.size());
  if (n == 0) return nullptr;
  for (uint32_t i = 0; i < n; i++) {
    // Relaxed order is enough, since threads need distinct numbers and no other data is published
    // through the counter.
    uint32_t robin = robin_.fetch_add(1, std::memory_order_relaxed) + 1;
    const auto& u = pool[robin % n];
    if (u->Available()) return u;
  }
  return nullptr;
}
Error RoundRobinSelection::UnmarshalQuarnfile(quarnfile::Dispenser& d) { return noArgs(d); }

// ---- random_choose ----

Error RandomChoiceSelection::Provision(quarn::Context) {
  // Zero means not configured. This must happen before Validate, which would reject it.
  if (Choose == 0) Choose = 2;
  return {};
}
Error RandomChoiceSelection::Validate() {
  if (Choose < 2) return errors::New("choose must be at least 2");
  return {};
}
std::shared_ptr<Upstream> RandomChoiceSelection::Select(const UpstreamPool& pool, http::Request&,
                                                        http::ResponseWriter&) {
  // A negative Choose is raised to 0 before the cast, which would otherwise make it a huge
  // unsigned number. The sample never needs more slots than the pool has entries.
  size_t k = std::min<size_t>(static_cast<size_t>(std::max<int64_t>(Choose, 0)), pool.size());
  if (k == 0) return nullptr;
  UpstreamPool sample;
  sample.reserve(k);
  uint64_t count = 0;
  for (const auto& u : pool) {
    if (!u->Available()) continue;
    count++;
    if (sample.size() < k) {
      sample.push_back(u);
    } else {
      // Reservoir sampling: once the sample is full, the count-th available upstream gets in with
      // probability k/count. With k = 2 and the third upstream, a draw of 0 or 1 overwrites that
      // slot and 2 leaves the sample alone.
      uint64_t r = randIntn(count);
      if (r < k) sample[r] = u;
    }
  }
  return leastRequests(sample);
}
Error RandomChoiceSelection::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();
  if (!d.NextArg()) return d.ArgErr();
  std::string v = d.Val();
  try {
    size_t pos = 0;
    long long n = std::stoll(v, &pos);
    // stoll stops at the first character that is not a digit, so "3x" would pass as 3. The throw
    // sends such text through the same handler as text that is no number or is out of range.
    if (pos != v.size()) throw std::invalid_argument("x");
    Choose = n;
  } catch (const std::exception&) {
    return d.Errf("invalid choice value '%s': %v", v, errors::New("strconv.Atoi: parsing \"" + v + "\": invalid syntax"));
  }
  return {};
}

// ---- weighted_round_robin ----

Error WeightedRoundRobinSelection::Provision(quarn::Context) {
  // Starts from zero so that provisioning again does not add the weights twice. Validate reads
  // this sum; Select computes its own from the available upstreams.
  totalWeight_ = 0;
  for (int64_t w : Weights) totalWeight_ += w;
  return {};
}
Error WeightedRoundRobinSelection::Validate() {
  if (totalWeight_ <= 0) return errors::New("weighted_round_robin requires at least one upstream with a positive weight");
  // A positive sum can still hide a negative weight, as with 5 and -1, so each one is checked as
  // well.
  for (int64_t w : Weights) {
    if (w < 0) return errors::New("weight of an upstream cannot be negative");
  }
  return {};
}
std::shared_ptr<Upstream> WeightedRoundRobinSelection::Select(const UpstreamPool& pool, http::Request&,
                                                              http::ResponseWriter&) {
  if (pool.empty()) return nullptr;
  if (Weights.size() < 2) {
    return pool[0]->Available() ? pool[0] : nullptr;
  }
  // Only the available weighted upstreams take part, each with its own weight, so that
  // an unavailable one's share is spread in proportion rather than onto one neighbour.
  int64_t total = 0;
  // Weights belong to pool positions. Upstreams beyond the last weight are not chosen, and surplus
  // weights are ignored.
  size_t n = std::min(pool.size(), Weights.size());
  for (size_t i = 0; i < n; i++) {
    if (Weights[i] > 0 && pool[i]->Available()) total += Weights[i];
  }
  if (total <= 0) return nullptr;
  uint32_t idx = index_.fetch_add(1, std::memory_order_relaxed) + 1;
  // c falls in [0, total), and the first upstream whose running sum exceeds it is chosen. With
  // weights 3 and 1, c runs 1, 2, 3, 0: the first upstream serves 1, 2 and 0, the second serves 3.
  // If the first is unavailable, total is 1 and the second gets every turn.
  int64_t c = static_cast<int64_t>(idx % static_cast<uint64_t>(total));
  int64_t run = 0;
  std::shared_ptr<Upstream> last;
  for (size_t i = 0; i < n; i++) {
    if (Weights[i] <= 0 || !pool[i]->Available()) continue;
    run += Weights[i];
    last = pool[i];
    if (c < run) return pool[i];
  }
  // Availability is read again in the second loop and may have dropped since the sum was taken, so
  // run can end at or below c. The last upstream still usable is then returned, or null if none
  // was left.
  return last;
}
Error WeightedRoundRobinSelection::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();
  std::vector<std::string> args = d.RemainingArgs();
  if (args.empty()) return d.ArgErr();
  for (const std::string& a : args) {
    int64_t w = 0;
    try {
      size_t pos = 0;
      w = std::stoll(a, &pos);
      if (pos != a.size()) throw std::invalid_argument("x");
    } catch (const std::exception&) {
      return d.Errf("invalid weight value '%s': %v", a, errors::New("strconv.Atoi: parsing \"" + a + "\": invalid syntax"));
    }
    // Zero is accepted and keeps the upstream at that position out of the rotation.
    if (w < 0) return d.Errf("invalid weight value '%s': weight should be non-negative", a);
    Weights.push_back(w);
  }
  return {};
}

// ---- fallbacks ----

Error FallbackHolder::provisionFallback(quarn::Context ctx, quarn::Module& self) {
  // Without a configured fallback, a random available upstream is used.
  if (FallbackRaw.empty()) FallbackRaw = json::Raw(std::string(R"({"policy":"random"})"));
  // LoadModule takes the concrete class and a pointer to its member, so the type of self has to be
  // found first. A new policy built on FallbackHolder needs its own branch here, because the last
  // one takes self to be a CookieHashSelection.
  Result<quarn::ModulePtr> m = [&]() -> Result<quarn::ModulePtr> {
    if (auto* q = dynamic_cast<QueryHashSelection*>(&self)) return ctx.LoadModule(*q, &QueryHashSelection::FallbackRaw);
    if (auto* h = dynamic_cast<HeaderHashSelection*>(&self)) return ctx.LoadModule(*h, &HeaderHashSelection::FallbackRaw);
    auto* c = dynamic_cast<CookieHashSelection*>(&self);
    return ctx.LoadModule(*c, &CookieHashSelection::FallbackRaw);
  }();
  if (!m.ok()) return Errorf("loading fallback selection policy: %s", m.error());
  fallback_ = std::dynamic_pointer_cast<Selector>(*m);
  if (!fallback_) return Errorf("loading fallback selection policy: %s", errors::New("not a selector"));
  return {};
}

// The policy parses its own arguments and block, and its fields are then written as JSON with the
// name added under "policy". For `random_choose 3` the object holds the policy name and choose 3.
// That key is the inline_key by which a fallback's module is found when it is loaded.
Result<json::Raw> readSelectionPolicy(quarnfile::Dispenser& d) {
  std::string name = d.Val();
  std::string id = "http.reverse_proxy.selection_policies." + name;
  auto mod = quarnfile::UnmarshalModule(d, id);
  if (!mod.ok()) return mod.error();
  if (!dynamic_cast<Selector*>(mod->get())) {
    return d.Errf("module %s (%s) is not a reverseproxy.Selector", id, (*mod)->TypeName());
  }
  auto js = json::Marshal(**mod);
  if (!js.ok()) return js.error();
  return json::Raw(quarnconfig::JSONModuleObjectFromJSON(*js, "policy", name, nullptr));
}

Result<json::Raw> loadFallbackPolicy(quarnfile::Dispenser& d) {
  if (!d.NextArg()) return d.ArgErr();
  return readSelectionPolicy(d);
}

Error QueryHashSelection::Provision(quarn::Context ctx) {
  if (Key.empty()) return errors::New("query key is required");
  return provisionFallback(ctx, *this);
}
std::shared_ptr<Upstream> QueryHashSelection::Select(const UpstreamPool& pool, http::Request& r,
                                                     http::ResponseWriter& w) {
  // All values of the parameter, joined with ",".
  std::string joined;
  std::string_view q = r.url.raw_query;
  // Records that a value was added, which joined alone cannot show: "id=&id=7" must give ",7"
  // although joined is still empty after the first value.
  bool any = false;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // A part without '=' is taken whole as the name and counts as an empty value. Parts whose name
    // or value cannot be unescaped are skipped.
    auto k = http::QueryUnescape(part.substr(0, eq));
    if (!k.ok() || *k != Key) continue;
    std::string v;
    if (eq != std::string_view::npos) {
      auto dv = http::QueryUnescape(part.substr(eq + 1));
      if (!dv.ok()) continue;
      v = *dv;
    }
    if (any) joined.push_back(',');
    joined += v;
    any = true;
  }
  // A key made only of commas, as from "id=&id=", carries no value and is treated like a missing
  // parameter.
  bool empty = true;
  for (char c : joined) {
    if (c != ',') {
      empty = false;
      break;
    }
  }
  if (empty) return fallback_ ? fallback_->Select(pool, r, w) : nullptr;
  return hostByHashing(pool, joined);
}
Error QueryHashSelection::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();
  if (!d.NextArg()) return d.ArgErr();
  Key = d.Val();
  // Further arguments on the line are read and dropped, so that the block is read from the right
  // place.
  while (d.NextArg()) {
  }
  return readFallbackBlock(d, FallbackRaw);
}

Error HeaderHashSelection::Provision(quarn::Context ctx) {
  if (Field.empty()) return errors::New("header field is required");
  return provisionFallback(ctx, *this);
}
std::shared_ptr<Upstream> HeaderHashSelection::Select(const UpstreamPool& pool, http::Request& r,
                                                      http::ResponseWriter& w) {
  std::string_view val;
  // The host is taken from r.host when that is set; otherwise the header fields are searched as
  // for other names.
  if (Field == "Host" && !r.host.empty()) {
    val = r.host;
  } else {
    val = r.header.Get(Field);
  }
  if (val.empty()) return fallback_ ? fallback_->Select(pool, r, w) : nullptr;
  return hostByHashing(pool, val);
}
Error HeaderHashSelection::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();
  if (!d.NextArg()) return d.ArgErr();
  Field = d.Val();
  while (d.NextArg()) {
  }
  return readFallbackBlock(d, FallbackRaw);
}

Error CookieHashSelection::Provision(quarn::Context ctx) {
  if (Name.empty()) Name = "lb";
  return provisionFallback(ctx, *this);
}
// The cookie holds the HMAC of an upstream's dial text, so no session table is needed: the match
// is found by computing the value for each available upstream in turn. If none matches, because
// the cookie is absent, altered or names an unavailable upstream, the fallback chooses and a new
// cookie is set.
std::shared_ptr<Upstream> CookieHashSelection::Select(const UpstreamPool& pool, http::Request& r,
                                                      http::ResponseWriter& w) {
  if (auto c = requestCookie(r, Name)) {
    for (const auto& u : pool) {
      if (!u->Available()) continue;
      auto h = hashCookie(Secret, u->Dial);
      if (!h.ok()) continue;
      // A match returns without setting the cookie again, so its Max-Age keeps running from when
      // it was issued.
      if (constantTimeEqual(*h, *c)) return u;
    }
  }
  std::shared_ptr<Upstream> u = fallback_ ? fallback_->Select(pool, r, w) : nullptr;
  if (!u) return nullptr;
  auto h = hashCookie(Secret, u->Dial);
  // The request is still served when the hash fails; the client just gets no cookie.
  if (!h.ok()) return u;
  bool secure = r.tls != nullptr;
  if (!secure) {
    const quarn::AnyValue* tp = quarnhttp::GetVar(r, "trusted_proxy");
    const bool* trusted = tp ? tp->As<bool>() : nullptr;
    // X-Forwarded-Proto counts only if the trusted_proxy variable holds true, since any client can
    // send that field. The last value decides: "http" followed by "https" is secure.
    if (trusted && *trusted) {
      auto vals = r.header.Values("X-Forwarded-Proto");
      secure = !vals.empty() && vals.back() == "https";
    }
  }
  std::string cookie = Name + "=" + *h + "; Path=/";
  int64_t secs = MaxAge.ns / 1000000000;
  // Durations are cut to whole seconds, so 1.5s gives 1. One below a second would give Max-Age=0,
  // which tells browsers to drop the cookie at once, so the attribute is left out and a session
  // cookie results.
  if (MaxAge.ns > 0 && secs > 0) cookie += "; Max-Age=" + std::to_string(secs);
  cookie += "; HttpOnly";
  // Browsers accept SameSite=None only together with Secure, so a plain HTTP request gets Lax
  // instead.
  cookie += secure ? "; Secure; SameSite=None" : "; SameSite=Lax";
  // Add keeps Set-Cookie fields that are already in the response.
  w.Header().Add("Set-Cookie", cookie);
  return u;
}
Error CookieHashSelection::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();
  std::vector<std::string> args = d.RemainingArgs();
  if (args.size() > 2) return d.ArgErr();
  if (!args.empty()) Name = args[0];
  if (args.size() == 2) Secret = args[1];
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    std::string opt = d.Val();
    if (opt == "max_age") {
      // Zero can stand for "not given" because the check below refuses durations that are zero or
      // negative.
      if (MaxAge.ns != 0) return d.Err("cookie max_age already specified");
      std::vector<std::string> a = d.RemainingArgs();
      if (a.size() != 1) return d.ArgErr();
      auto dur = quarn::ParseDuration(a[0]);
      if (!dur.ok()) return d.Errf("invalid duration: %s", a[0]);
      if (dur->ns <= 0) return d.Errf("invalid duration: %s, max_age should be non-zero and positive", a[0]);
      MaxAge = *dur;
    } else if (opt == "fallback") {
      if (!FallbackRaw.empty()) return d.Err("fallback selection policy already specified");
      auto fb = loadFallbackPolicy(d);
      if (!fb.ok()) return fb.error();
      FallbackRaw = *std::move(fb);
    } else {
      return d.Errf("unrecognized option '%s'", opt);
    }
  }
  return {};
}

// Has to run before a configuration naming these policies is read, since they are looked up by
// module ID. A new policy needs a line here as well as its QuarnModule.
void RegisterSelectionPolicies() {
  quarn::RegisterModule<RandomSelection>();
  quarn::RegisterModule<RandomChoiceSelection>();
  quarn::RegisterModule<LeastConnSelection>();
  quarn::RegisterModule<RoundRobinSelection>();
  quarn::RegisterModule<WeightedRoundRobinSelection>();
  quarn::RegisterModule<FirstSelection>();
  quarn::RegisterModule<IPHashSelection>();
  quarn::RegisterModule<ClientIPHashSelection>();
  quarn::RegisterModule<URIHashSelection>();
  quarn::RegisterModule<QueryHashSelection>();
  quarn::RegisterModule<HeaderHashSelection>();
  quarn::RegisterModule<CookieHashSelection>();
}

}  // namespace reverseproxy
