#pragma once
// The handler "http.handlers.reverse_proxy": forwards a request to one of a set of
// upstreams and writes the upstream's response back. Each request is prepared once
// (hop-by-hop fields stripped, X-Forwarded-* under the trusted-proxy rules, Via);
// each attempt selects an available upstream, sends through the transport (1xx
// responses forwarded as they come), counts passive health and may be retried as
// the load-balancing settings allow, never re-sending a body that was partly sent.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/headers/headers.h"
#include "modules/quarnhttp/rewrite/rewrite.h"
#include "modules/quarnhttp/response_handler.h"
#include "modules/quarnhttp/responsewriter.h"
#include "modules/quarnhttp/reverseproxy/connections.h"
#include "modules/quarnhttp/reverseproxy/healthchecks.h"
#include "modules/quarnhttp/reverseproxy/hosts.h"
#include "modules/quarnhttp/reverseproxy/httptransport.h"
#include "modules/quarnhttp/routes.h"
#include "platform/http/client.h"
#include "platform/logger/logger.h"
#include "platform/net/netip.h"
#include "platform/task/pool.h"
#include "quarn/context.h"
#include "quarn/duration.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace httpquarnfile {
class Helper;
}

namespace quarnevents {
class App;
}

namespace reverseproxy {

class ProxyValues;

// A dial failure: the request never reached the upstream, so it may always go again.
struct DialError final : errors::Detail {};
// An upstream response matched retry_match; statusCode is the response's status.
struct retryableResponseError final : errors::Detail {
  int statusCode = 0;
};
// The round trip succeeded; what failed after it is never retried or counted.
struct roundtripSucceededError final : errors::Detail {};

// "no upstreams available" and "refusing to forward the message incrementally".
const Error& errNoUpstreamsAvailable();
const Error& errIncrementalRefused();

struct LoadBalancing {
  json::Raw SelectionPolicyRaw;
  int64_t Retries = 0;
  quarn::Duration TryDuration;
  quarn::Duration TryInterval;
  std::vector<quarn::ModuleMap> RetryMatchRaw;

  QUARN_JSON_FIELDS(LoadBalancing,
                    QUARN_MODULE_FIELD(SelectionPolicyRaw, "selection_policy",
                                       "namespace=http.reverse_proxy.selection_policies inline_key=policy"),
                    QUARN_FIELD(Retries, "retries", json::OmitEmpty),
                    QUARN_FIELD(TryDuration, "try_duration", json::OmitEmpty),
                    QUARN_FIELD(TryInterval, "try_interval", json::OmitEmpty),
                    QUARN_MODULE_FIELD(RetryMatchRaw, "retry_match", "namespace=http.matchers"))

  std::shared_ptr<Selector> SelectionPolicy;
  std::optional<quarnhttp::MatcherSets> RetryMatch;
};

class Handler final : public quarn::Module,
                      public quarn::Provisioner,
                      public quarn::CleanerUpper,
                      public quarnhttp::MiddlewareHandler {
 public:
  json::Raw TransportRaw;
  json::Raw CBRaw;
  std::optional<reverseproxy::LoadBalancing> LoadBalancing;
  std::optional<reverseproxy::HealthChecks> HealthChecks;
  std::vector<Upstream> Upstreams;
  json::Raw DynamicUpstreamsRaw;
  quarn::Duration FlushInterval;
  std::vector<std::string> TrustedProxies;
  std::optional<headers::Handler> Headers;
  int64_t RequestBuffers = 0;
  int64_t ResponseBuffers = 0;
  std::string ProxyStatusName;
  quarn::Duration StreamTimeout;
  int64_t StreamBufferSize = 0;
  quarn::Duration StreamCloseDelay;
  std::optional<rewrite::Rewrite> Rewrite;
  std::vector<quarnhttp::ResponseHandler> HandleResponse;
  bool VerboseLogs = false;

  QUARN_JSON_FIELDS(Handler,
                    QUARN_MODULE_FIELD(TransportRaw, "transport", "namespace=http.reverse_proxy.transport inline_key=protocol"),
                    QUARN_MODULE_FIELD(CBRaw, "circuit_breaker", "namespace=http.reverse_proxy.circuit_breakers inline_key=type"),
                    QUARN_FIELD(LoadBalancing, "load_balancing", json::OmitEmpty),
                    QUARN_FIELD(HealthChecks, "health_checks", json::OmitEmpty),
                    QUARN_FIELD(Upstreams, "upstreams", json::OmitEmpty),
                    QUARN_MODULE_FIELD(DynamicUpstreamsRaw, "dynamic_upstreams",
                                       "namespace=http.reverse_proxy.upstreams inline_key=source"),
                    QUARN_FIELD(FlushInterval, "flush_interval", json::OmitEmpty),
                    QUARN_FIELD(TrustedProxies, "trusted_proxies", json::OmitEmpty),
                    QUARN_FIELD(Headers, "headers", json::OmitEmpty),
                    QUARN_FIELD(RequestBuffers, "request_buffers", json::OmitEmpty),
                    QUARN_FIELD(ResponseBuffers, "response_buffers", json::OmitEmpty),
                    QUARN_FIELD(ProxyStatusName, "proxy_status_name", json::OmitEmpty),
                    QUARN_FIELD(StreamTimeout, "stream_timeout", json::OmitEmpty),
                    QUARN_FIELD(StreamBufferSize, "stream_buffer_size", json::OmitEmpty),
                    QUARN_FIELD(StreamCloseDelay, "stream_close_delay", json::OmitEmpty),
                    QUARN_FIELD(Rewrite, "rewrite", json::OmitEmpty),
                    QUARN_FIELD(HandleResponse, "handle_response", json::OmitEmpty),
                    QUARN_FIELD(VerboseLogs, "verbose_logs", json::OmitEmpty))

  Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  // Ends the background tasks and waits for them (also when Cleanup never ran).
  ~Handler() override;

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*reverseproxy.Handler"; }
  Error Provision(quarn::Context ctx) override;
  Error Cleanup() override;
  // Closes upgraded streams now or after stream_close_delay; Cleanup's first step.
  Error cleanupConnections();
  ConnRegistry* connectionRegistry() const { return connections_.get(); }
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) override;

  //   reverse_proxy [<matcher>] [<upstreams...>] {
  //       to <upstreams...>
  //       lb_policy <name> [<options...>]
  //       lb_retries <retries>  lb_try_duration <d>  lb_try_interval <d>
  //       lb_retry_match <request-matcher>
  //       health_uri <uri>  health_port <port>  health_interval <d> ...
  //       fail_duration <d>  max_fails <n>  unhealthy_status <status...> ...
  //       header_up [+|-]<field> [<value|regexp> [<replacement>]]
  //       header_down [+|-]<field> [<value|regexp> [<replacement>]]
  //       method <method>  rewrite <to>
  //       trusted_proxies [private_ranges] <ranges...>
  //       request_buffers <size>  response_buffers <size>
  //       flush_interval <d>  stream_timeout <d>  stream_close_delay <d>
  //       stream_buffer_size <size>  proxy_status_name <name>  verbose_logs
  //       transport <name> { ... }
  //       dynamic <name> { ... }
  //       @name { status <code...>  header <field> [<value>] }
  //       replace_status [<matcher>] <status>
  //       handle_response [<matcher>] { <directives...> }
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d);
  Error FinalizeUnmarshalQuarnfile(httpquarnfile::Helper& h);
  // header_up (request) or header_down (response) with 1 to 3 arguments.
  Error addHeaderOp(bool request, const std::vector<std::string>& args);
  static void warnRedundantHeaderUp(const std::string& field, const std::string& value);

  // ---- for the admin endpoint, the metric and tests ----
  const UpstreamPool& staticPool() const { return pool_; }
  http::RoundTripper* transport() const { return transport_.get(); }
  const std::vector<net::IPPrefix>& trustedProxies() const { return trustedProxies_; }
  bool requestBuffersFromTransport() const { return requestBuffersFromTransport_; }

  // Request preparation (one outgoing copy per client request): into out, which
  // may be a request kept from an earlier one (its storage is reused). *upgrading
  // (when given): whether out asks the upstream for a protocol switch.
  Error prepareRequest(http::Request& r, quarn::Replacer& repl, http::Request& out, bool* upgrading = nullptr);
  Result<http::Request> prepareRequest(http::Request& r, quarn::Replacer& repl);
  Error addForwardedHeaders(http::Request& req);

  // Passive accounting of one failure for u.
  void countFailure(const Upstream& u);

  // Active health checks.
  void activeHealthChecker();
  void doActiveHealthCheckForAllHosts();
  Error doActiveHealthCheck(const DialInfo& info, const std::string& hostAddr, const std::string& networkAddr,
                            const std::shared_ptr<Upstream>& u);

  // Whether another attempt is to be made, after the wait.
  bool tryAgain(const context::Context& clientCtx, std::chrono::steady_clock::time_point start, int retries,
                const Error& err, http::Request& req, bool bodyReplayable);

  // The Proxy-Status value: the upstream's valid entries and ours, when a name is set.
  std::optional<std::string> proxyStatus(const http::Header* upstreamHeader, std::string_view errorType) const;

  // The logger of one round trip: the handler's with the upstream and the
  // round trip's duration, made only when something is logged with it (or a
  // logger made already).
  class roundTripLogger {
   public:
    roundTripLogger(const logger::Logger& ready) : ready_(ready) {}  // NOLINT(google-explicit-constructor)
    roundTripLogger(const logger::Logger& base, std::string_view upstream, timeutil::Duration d)
        : base_(&base), upstream_(upstream), duration_(d) {}
    const logger::Logger& get() const {
      if (!ready_) ready_.emplace(base_->With(logger::String("upstream", upstream_), logger::Duration("duration", duration_)));
      return *ready_;
    }

   private:
    mutable std::optional<logger::Logger> ready_;
    const logger::Logger* base_ = nullptr;
    std::string_view upstream_;
    timeutil::Duration duration_{};
  };

  // Writes the upstream response to the client (also used by copy_response).
  // values: repl's placeholder source when the caller holds it (else looked up).
  Error finalizeResponse(http::ResponseWriter& w, http::Request& req, http::Response& res, quarn::Replacer& repl,
                         std::chrono::steady_clock::time_point start, const roundTripLogger& log,
                         ProxyValues* values = nullptr);

  timeutil::Duration flushInterval(const http::Request& req, const http::Response& res, bool incremental) const;

 private:
  struct Attempt;
  Result<bool> proxyLoopIteration(http::Request& outreq, http::Request& origreq, http::ResponseWriter& w,
                                  const Error& prevErr, int retries, quarn::Replacer& repl,
                                  std::chrono::steady_clock::time_point start, const http::Header& savedHeader,
                                  const std::string& savedHost, bool savedIncremental, bool upgrading,
                                  quarnhttp::Handler& next, Error& outErr, bool bodyReplayable, ProxyValues& values);
  // values: repl's source of the http.reverse_proxy placeholders (it stays with repl).
  Error reverseProxy(http::ResponseWriter& w, http::Request& req, http::Request& origReq, quarn::Replacer& repl,
                     ProxyValues& values, const DialInfo& di, const std::shared_ptr<Upstream>& u,
                     quarnhttp::Handler& next);
  // length: the body's declared length (-1 when unknown), which sizes the reads.
  Error copyResponse(http::ResponseWriter& w, http::Body& body, timeutil::Duration flush, int64_t length = -1);
  // Switches the client to the protocol of the upstream's 101 and carries bytes
  // both ways; returns when the stream ended (the copy tasks signal wg).
  void handleUpgradeResponse(const logger::Logger& log, task::WaitGroup& wg, http::ResponseWriter& w,
                             http::Request& req, http::Response& res);
  Error refuseIncremental(http::ResponseWriter& w, const http::Header* upstreamHeader);
  bool hasRequestHeaderOps() const;
  void applyRequestHeaderOps(http::Request& req, quarn::Replacer& repl);
  void applyResponseHeaderOps(http::Response& res, quarn::Replacer& repl);
  bool incrementalRequestConflicts(const http::Request& req) const;
  bool requiresContentLength() const;
  void applyRequestHeaderSets(http::Request& req, quarn::Replacer& repl);

  quarn::Context ctx_;
  logger::Logger logger_;
  std::shared_ptr<quarnevents::App> events_;
  std::shared_ptr<http::RoundTripper> transport_;
  quarn::ModulePtr transportModule_;
  std::shared_ptr<UpstreamSource> dynamicUpstreams_;
  quarn::ModulePtr dynamicModule_;
  std::shared_ptr<CircuitBreaker> cb_;
  std::vector<net::IPPrefix> trustedProxies_;
  std::optional<headers::HeaderOps> transportHeaderOps_;
  bool requestBuffersFromTransport_ = false;
  UpstreamPool pool_;
  std::vector<std::shared_ptr<quarnhttp::CompiledRoutes>> responseRoutes_;  // per HandleResponse entry (null: none)
  bool proxyProtocol_ = false;
  // Upgraded streams, closed on unload (shared: a delayed close outlives the handler).
  std::shared_ptr<ConnRegistry> connections_;

 public:
  // Background tasks (health checker, checks, metric updater) end with the handler's
  // context; Cleanup waits for them so that none outlives the handler.
  task::WaitGroup bg_;
  // Ends with the configuration's context, or when the handler goes.
  context::Context bgCtx_;
  context::CancelFunc bgCancel_;
  void stopBackground();

 public:
  // Parse-time state of the Quarnfile reader.
  std::map<std::string, quarnhttp::ResponseMatcher> responseMatchers;
  std::vector<quarnfile::Dispenser> handleResponseSegments;
};

// The header functions shared by the proxy and the response copying handlers.
void copyHeader(http::Header& dst, const http::Header& src);
void removeConnectionHeaders(http::Header& h);
void stripHopByHopHeaders(http::Header& h);
// copyHeader of the fields stripHopByHopHeaders would leave, src unchanged.
void copyEndToEndHeader(http::Header& dst, const http::Header& src);
// "1.1 Quarn": the Via value for a message of that protocol version.
std::string_view viaValue(int major, int minor);
std::string upgradeType(const http::Header& h);
bool isWebsocket(const http::Request& r);

// Whether the set has an expression matcher that reads the response.
bool matcherSetReferencesResponse(const quarnhttp::MatcherSet& set);

// What handle_response routes reach through the request context.
struct handleResponseContext {
  Handler* handler = nullptr;
  std::shared_ptr<http::Response> response;
  std::chrono::steady_clock::time_point start;
  logger::Logger logger;
  bool isFinalized = false;
};
const void* handleResponseContextKey();

}  // namespace reverseproxy
