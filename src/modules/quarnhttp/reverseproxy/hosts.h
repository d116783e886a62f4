#pragma once
// Upstreams of a reverse proxy, the per-address counters that every handler of the
// process shares (requests in flight, remembered passive failures), the dial
// information of one attempt, and the interfaces the handler reaches its selection
// policy, upstream sources and circuit breaker through.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors/result.h"
#include "platform/http/client.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/json.h"
#include "platform/metrics/metrics.h"
#include "platform/timeutil/duration.h"
#include "quarn/replacer.h"

namespace reverseproxy {

struct PassiveHealthChecks;

// The counters of one dial address. Shared by reference, never copied. The requests
// in flight are a gauge's shards: every loop counts its round trips on its own line
// (one word would move between the loops' cores twice a request), and a reading sums
// them. A round trip that ends on another thread than it began may be summed in
// passing without its start. The failures, changed seldom, keep a line of their own
// that the loops only read.
class Host {
 public:
  int64_t NumRequests() const { return static_cast<int64_t>(numRequests_.Value()); }
  int64_t Fails() const { return fails_.load(std::memory_order_relaxed); }
  // Add delta; "count below 0: %d" when the result is negative (kept as it is).
  Error countRequest(int64_t delta);
  Error countFail(int64_t delta);
  // One round trip's +1 and -1: never below 0, so the total is not read.
  void enterRequest() { numRequests_.Inc(); }
  void leaveRequest() { numRequests_.Dec(); }

 private:
  metrics::Gauge numRequests_;
  alignas(64) std::atomic<int64_t> fails_{0};
};

struct DialInfo;

// The requests in flight to one address, counted without a lock by the upstreams
// whose address is fixed (see fixDialInfo), each loop on its own shard of a gauge
// (only the upstreams endpoint reads the total); others count in a map by address.
class InFlightCounter {
 public:
  explicit InFlightCounter(std::string address) : address_(std::move(address)) {}
  void Inc() { n_.Inc(); }
  void Dec() { n_.Dec(); }
  int64_t Load() const { return static_cast<int64_t>(n_.Value()); }
  const std::string& Address() const { return address_; }

 private:
  const std::string address_;
  metrics::Gauge n_;
};

// Optional breaker consulted by Healthy; no module of this kind is built in.
class CircuitBreaker {
 public:
  virtual ~CircuitBreaker() = default;
  virtual bool OK() = 0;
  virtual void RecordMetric(int status, timeutil::Duration latency) = 0;
};

// Active-check state of one upstream record.
struct UpstreamHealth {
  std::atomic<int32_t> unhealthy{0};
  std::atomic<int64_t> activePasses{0};
  std::atomic<int64_t> activeFails{0};
};

struct DialInfo;

struct Upstream {
  std::string Dial;
  int64_t MaxRequests = 0;

  QUARN_JSON_FIELDS(Upstream, QUARN_FIELD(Dial, "dial", json::OmitEmpty),
                    QUARN_FIELD(MaxRequests, "max_requests", json::OmitEmpty))

  // ---- set at provisioning ----
  std::shared_ptr<Host> host;
  int64_t activeHealthCheckPort = 0;
  std::string activeHealthCheckUpstream;
  const PassiveHealthChecks* healthCheckPolicy = nullptr;
  std::shared_ptr<CircuitBreaker> cb;
  std::shared_ptr<UpstreamHealth> health = std::make_shared<UpstreamHealth>();

  const std::string& String() const { return Dial; }
  int64_t NumRequests() const { return host ? host->NumRequests() : 0; }
  int64_t Fails() const { return host ? host->Fails() : 0; }
  bool Full() const { return MaxRequests > 0 && NumRequests() >= MaxRequests; }
  bool Healthy() const;
  bool Available() const { return Healthy() && !Full(); }

  bool healthy() const { return health->unhealthy.load() == 0; }
  // True only when this call changed the flag.
  bool setHealthy(bool h);
  void resetHealth() {
    health->activePasses.store(0);
    health->activeFails.store(0);
  }
  Error countHealthPass(int64_t delta);
  Error countHealthFail(int64_t delta);
  int64_t activeHealthPasses() const { return health->activePasses.load(); }
  int64_t activeHealthFails() const { return health->activeFails.load(); }

  // Attaches the shared counters of the dial text: static upstreams take a reference
  // in the process-wide usage pool, dynamic ones use the swept map.
  void fillHost();
  void fillDynamicHost();

  // A dial text without placeholders, parsed once (static upstreams; see
  // fixDialInfo); empty when each request fills its own.
  struct FixedDial;
  std::shared_ptr<const FixedDial> fixedDial;
};

using UpstreamPool = std::vector<std::shared_ptr<Upstream>>;

// The one socket address a single attempt uses.
struct DialInfo {
  const Upstream* upstream = nullptr;
  std::string Network, Address, Host, Port;
  // For the transport's PROXY protocol header: the client's address ("ip:port"), and
  // whether there is one (active checks have none).
  std::string proxyClient;
  bool hasProxyClient = false;
  // A WebSocket upgrade: the TLS handshake offers no application protocols.
  bool tlsH1Only = false;
  // "network/host:port".
  std::string String() const;
  // String() made once, for a fixed upstream (the text lives in the upstream).
  std::string_view joined;
  // A fixed upstream's in-flight counter of Address (the upstream keeps it); null
  // when the requests are counted by address.
  InFlightCounter* inFlight = nullptr;
};

// A fixed upstream's dial information with its text, which info.joined views.
struct Upstream::FixedDial {
  DialInfo info;
  std::string text;
  std::shared_ptr<InFlightCounter> inFlight;
};

// The dial information for an attempt: Dial with placeholders expanded (unknown ones
// vanish) and exactly one port.
Result<DialInfo> fillDialInfo(const Upstream& u, const quarn::Replacer& repl);
// fillDialInfo's answer parsed in advance when the dial text has no placeholders.
void fixDialInfo(Upstream& u);

// The dial information of an outgoing request's attempt. The request points at it
// (Request::dial_arg): the attempt keeps it while its round trip runs, the only time
// the transports read it (the HTTP one in its dial hook, from the context it hands it).
inline void SetDialInfo(http::Request& r, const DialInfo* di) { r.dial_arg = di; }
inline const DialInfo* DialInfoOf(const http::Request& r) { return static_cast<const DialInfo*>(r.dial_arg); }
inline const DialInfo* DialInfoOf(const context::Context& dialCtx) {
  return static_cast<const DialInfo*>(http::DialArgOf(dialCtx));
}

// Releases one static reference of a dial text (the handler's clean-up).
void releaseStaticHost(const std::string& dial);
// Whether a static dial text still has counters (tests).
bool staticHostExists(const std::string& dial);

// Process-wide count of requests in flight per upstream address (host:port): through
// the attempt's counter when it has one, else by address.
void incInFlightRequest(const std::string& address);
void decInFlightRequest(const std::string& address);
void incInFlightRequest(const DialInfo& di);
void decInFlightRequest(const DialInfo& di);
// The counter that every fixed upstream of address shares while one of them holds it.
std::shared_ptr<InFlightCounter> inFlightCounterOf(const std::string& address);
std::map<std::string, int64_t> getInFlightRequests();

// The selection policy: one available upstream of the pool, or null.
class Selector {
 public:
  virtual ~Selector() = default;
  virtual std::shared_ptr<Upstream> Select(const UpstreamPool& pool, http::Request& r, http::ResponseWriter& w) = 0;
  // Select for a caller that keeps pool while it uses the answer: the entry of
  // pool (or own, holding the pick) that was chosen, null for none. Policies
  // that pick one of pool's entries give it without a copy: the pool's
  // upstreams are shared by every loop, and a copy's count would bounce
  // between their cores.
  virtual const std::shared_ptr<Upstream>* SelectIn(const UpstreamPool& pool, http::Request& r,
                                                    http::ResponseWriter& w, std::shared_ptr<Upstream>& own) {
    own = Select(pool, r, w);
    return own ? &own : nullptr;
  }
};

// A source of upstreams looked up per request (the dynamic upstreams modules).
class UpstreamSource {
 public:
  virtual ~UpstreamSource() = default;
  virtual Result<UpstreamPool> GetUpstreams(http::Request& r) = 0;
};

// A source that caches its look-ups; the handler drops the entry before a retry.
class CachingUpstreamSource {
 public:
  virtual ~CachingUpstreamSource() = default;
  virtual Error ResetCache(http::Request& r) = 0;
};

}  // namespace reverseproxy

namespace reverseproxy {
// Visits the process-wide counters: static ones by dial text, then dynamic ones.
void rangeStaticHosts(const std::function<void(const std::string& dial, const Host& h)>& fn);
void rangeDynamicHosts(const std::function<void(const std::string& dial, const Host& h)>& fn);
}  // namespace reverseproxy
