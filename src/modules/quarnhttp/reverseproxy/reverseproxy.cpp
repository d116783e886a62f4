#include "modules/quarnhttp/reverseproxy/reverseproxy.h"

#include <algorithm>
#include <any>
#include <cstring>
#include <mutex>

#include "modules/quarnevents/app.h"
#include "modules/quarnhttp/idle_timeout.h"
#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/reverseproxy/body.h"
#include "modules/quarnhttp/reverseproxy/metrics.h"
#include "modules/quarnhttp/reverseproxy/selectionpolicies.h"
#include "modules/quarnhttp/reverseproxy/upgrade.h"
#include "modules/quarnhttp/reverseproxy/values.h"
#include "platform/errors/errorf.h"
#include "platform/http/structured_field.h"
#include "platform/memory/slot.h"
#include "platform/task/fiber.h"
#include "platform/task/pool.h"
#include "platform/http/token.h"
#include "platform/net/conn.h"
#include "platform/text/base64.h"
#include "quarn/network_address.h"

namespace reverseproxy {

namespace {

using Clock = std::chrono::steady_clock;

const char kHandleResponseKey[] = "reverse_proxy_handle_response_context";

bool methodWithoutBody(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "TRACE" || m == "DELETE" || m == "CONNECT" || m == "OPTIONS";
}


// The members of a structured-field list value (commas inside strings kept).
std::vector<std::string> splitListMembers(std::string_view v) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < v.size(); i++) {
    char c = v[i];
    if (quoted) {
      cur.push_back(c);
      if (c == '\\' && i + 1 < v.size()) {
        cur.push_back(v[++i]);
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') quoted = true;
    if (c == ',') {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  if (!cur.empty() || !out.empty()) out.push_back(cur);
  return out;
}

std::string trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

bool isSFToken(std::string_view s) {
  if (s.empty()) return false;
  char c0 = s[0];
  if (!((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z') || c0 == '*')) return false;
  for (char c : s.substr(1)) {
    if (!(http::IsTokenChar(c) || c == ':' || c == '/')) return false;
  }
  return true;
}

std::string sfString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) continue;
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The outgoing copy of a client request, taken from the thread's spares so that its
// strings and header fields keep their storage from one request to the next.
class OutgoingRequest {
 public:
  OutgoingRequest() {
    auto& spares = Spares();
    if (spares.empty()) {
      req_ = std::make_unique<http::Request>();
    } else {
      req_ = std::move(spares.back());
      spares.pop_back();
    }
  }
  ~OutgoingRequest() {
    // What it shares with the client's request goes now; the storage stays.
    req_->body.reset();
    req_->tls.reset();
    req_->ctx = context::Context();
    auto& spares = Spares();
    if (spares.size() < kKeep) spares.push_back(std::move(req_));
  }
  OutgoingRequest(const OutgoingRequest&) = delete;
  OutgoingRequest& operator=(const OutgoingRequest&) = delete;
  http::Request& get() { return *req_; }

 private:
  static constexpr size_t kKeep = 64;
  static std::vector<std::unique_ptr<http::Request>>& Spares() {
    thread_local std::vector<std::unique_ptr<http::Request>> spares;
    return spares;
  }
  std::unique_ptr<http::Request> req_;
};


timeutil::Duration since(Clock::time_point t) {
  return timeutil::Duration{std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count()};
}

bool isContextCanceled(const Error& e) {
  return errors::Is(e, context::Canceled()) || e.Message().find("operation was canceled") != std::string::npos;
}

}  // namespace

const Error& errNoUpstreamsAvailable() {
  static const Error e = errors::New("no upstreams available");
  return e;
}
const Error& errIncrementalRefused() {
  static const Error e = errors::New("refusing to forward the message incrementally");
  return e;
}
const void* handleResponseContextKey() { return kHandleResponseKey; }

quarn::ModuleInfo Handler::QuarnModule() const {
  return {"http.handlers.reverse_proxy", [] { return std::make_shared<Handler>(); }};
}

Error Handler::Provision(quarn::Context ctx) {
  auto ev = ctx.App("events");
  if (!ev.ok()) return Errorf("getting events app: %v", ev.error());
  events_ = std::dynamic_pointer_cast<quarnevents::App>(*ev);
  ctx_ = ctx;
  logger_ = ctx.Logger(*this);
  connections_ = std::make_shared<ConnRegistry>(logger_);
  {
    auto [c, cancel] = context::WithCancel(ctx.StdContext());
    bgCtx_ = c;
    bgCancel_ = cancel;
  }

  if (RequestBuffers == -1 || ResponseBuffers == -1) {
    logger_.Warn("UNLIMITED BUFFERING: buffering is enabled without any cap on buffer size, which can result in OOM crashes");
  }
  if (!TransportRaw.empty()) {
    auto m = ctx.LoadModule(*this, &Handler::TransportRaw);
    if (!m.ok()) return Errorf("loading transport: %v", m.error());
    transportModule_ = *m;
    transport_ = std::dynamic_pointer_cast<http::RoundTripper>(*m);
    if (!transport_) return Errorf("loading transport: %v", errors::New("module is not an HTTP round tripper"));
    if (auto* bt = dynamic_cast<BufferedTransport*>(transport_.get())) {
      auto [reqb, respb] = bt->DefaultBufferSizes();
      if (RequestBuffers == 0) {
        RequestBuffers = reqb;
        requestBuffersFromTransport_ = reqb != 0;
      }
      if (ResponseBuffers == 0) ResponseBuffers = respb;
    }
  }
  if (LoadBalancing && !LoadBalancing->SelectionPolicyRaw.empty()) {
    auto m = ctx.LoadModule(*LoadBalancing, &LoadBalancing::SelectionPolicyRaw);
    if (!m.ok()) return Errorf("loading load balancing selection policy: %s", m.error());
    LoadBalancing->SelectionPolicy = std::dynamic_pointer_cast<Selector>(*m);
  }
  if (!CBRaw.empty()) {
    auto m = ctx.LoadModule(*this, &Handler::CBRaw);
    if (!m.ok()) return Errorf("loading circuit breaker: %s", m.error());
    cb_ = std::dynamic_pointer_cast<CircuitBreaker>(*m);
  }
  if (!DynamicUpstreamsRaw.empty()) {
    auto m = ctx.LoadModule(*this, &Handler::DynamicUpstreamsRaw);
    if (!m.ok()) return Errorf("loading upstream source module: %v", m.error());
    dynamicModule_ = *m;
    dynamicUpstreams_ = std::dynamic_pointer_cast<UpstreamSource>(*m);
  }
  if (Headers) {
    if (Error e = Headers->Provision(ctx)) return Errorf("provisioning embedded headers handler: %v", e);
  }
  if (Rewrite) {
    if (Error e = Rewrite->Provision(ctx)) return Errorf("provisioning rewrite: %v", e);
  }
  for (const std::string& tp : TrustedProxies) {
    if (tp.find('/') == std::string::npos) {
      std::string_view s = tp;
      if (size_t pct = s.find('%'); pct != std::string_view::npos) s = s.substr(0, pct);
      auto ip = net::ParseIPAddr(s);
      if (!ip.ok()) return Errorf("invalid IP address: '%s': %v", tp, ip.error());
      trustedProxies_.emplace_back(*ip, ip->BitLen());
    } else {
      auto p = net::IPPrefix::Parse(tp);
      if (!p.ok()) return Errorf("parsing CIDR expression: '%s': %v", tp, p.error());
      trustedProxies_.push_back(*p);
    }
  }
  if (!transport_) {
    auto t = std::make_shared<HTTPTransport>();
    if (Error e = t->Provision(ctx)) return Errorf("provisioning default transport: %v", e);
    transportModule_ = t;
    transport_ = t;
  }
  if (auto* ht = dynamic_cast<RequestHeaderOpsTransport*>(transport_.get())) {
    auto sets = ht->RequestHeaderSets();
    if (!sets.empty()) {
      headers::HeaderOps ops;
      for (auto& [k, v] : sets) ops.Set[k].push_back(v);
      if (Error e = ops.Provision(ctx)) return Errorf("provisioning transport header ops: %v", e);
      transportHeaderOps_ = std::move(ops);
    }
  }
  proxyProtocol_ = [&] {
    auto* pp = dynamic_cast<ProxyProtocolTransport*>(transport_.get());
    return pp != nullptr && pp->ProxyProtocolEnabled();
  }();

  if (!LoadBalancing) LoadBalancing.emplace();
  if (!LoadBalancing->SelectionPolicy) LoadBalancing->SelectionPolicy = std::make_shared<RandomSelection>();
  if (LoadBalancing->TryDuration.ns > 0 && LoadBalancing->TryInterval.ns == 0) {
    LoadBalancing->TryInterval = timeutil::Millisecond * 250;
  }
  if (!LoadBalancing->RetryMatchRaw.empty()) {
    auto m = ctx.LoadModule(*LoadBalancing, &LoadBalancing::RetryMatchRaw);
    if (!m.ok()) return m.error();
    quarnhttp::MatcherSets sets;
    if (Error e = sets.FromInterface(*m)) return e;
    LoadBalancing->RetryMatch = std::move(sets);
  }

  const PassiveHealthChecks* passive = nullptr;
  if (HealthChecks && HealthChecks->Passive) {
    HealthChecks->Passive->logger_ = logger_.Named("health_checker.passive");
    if (HealthChecks->Passive->MaxFails == 0) HealthChecks->Passive->MaxFails = 1;
    passive = &*HealthChecks->Passive;
  }
  for (const Upstream& cfg : Upstreams) {
    auto u = std::make_shared<Upstream>(cfg);
    fixDialInfo(*u);
    u->fillHost();
    u->cb = cb_;
    if (passive && passive->UnhealthyRequestCount > 0 && u->MaxRequests == 0) {
      u->MaxRequests = passive->UnhealthyRequestCount;
    }
    u->healthCheckPolicy = passive;
    pool_.push_back(std::move(u));
  }

  if (HealthChecks && HealthChecks->Active) {
    ActiveHealthChecks& a = *HealthChecks->Active;
    if (!a.IsEnabled() && !a.Upstream.empty()) {
      // An upstream to check alone names no request to send: it would never run.
      return errors::New("active health checks need a uri, path or port besides upstream");
    }
    if (a.IsEnabled()) {
      if (Error e = a.Provision(ctx, *this)) return e;
      bg_.Add(1);
      task::GoDedicated(
          [this] {
            activeHealthChecker();
            bg_.Done();
          },
          "rp-health");
    }
  }

  responseRoutes_.resize(HandleResponse.size());
  for (size_t i = 0; i < HandleResponse.size(); i++) {
    if (HandleResponse[i].Routes.empty()) continue;
    if (Error e = HandleResponse[i].Provision(ctx)) return Errorf("provisioning response handler %d: %v", i, e);
    responseRoutes_[i] = std::make_shared<quarnhttp::CompiledRoutes>(HandleResponse[i].Routes);
  }

  if (Error e = startHealthMetric(ctx, bgCtx_, *this)) return e;
  return {};
}

void Handler::stopBackground() {
  if (bgCancel_) bgCancel_();
  bg_.Wait();
}

Handler::~Handler() { stopBackground(); }

Error Handler::cleanupConnections() {
  if (!connections_) return {};
  return connections_->Cleanup(StreamCloseDelay);
}

Error Handler::Cleanup() {
  Error err = cleanupConnections();
  stopBackground();
  for (const Upstream& u : Upstreams) releaseStaticHost(u.Dial);
  return err;
}

// ---- the attempt loop ----

namespace {

Error statusError(const Error& err) {
  int status = 502;
  if (const auto* rr = errors::As<retryableResponseError>(err)) {
    status = rr->statusCode;
  } else {
    if (net::IsTimeout(err) || errors::Is(err, http::ErrResponseHeaderTimeout()) ||
        errors::Is(err, context::DeadlineExceeded())) {
      status = 504;
    }
    if (isContextCanceled(err)) status = 499;
  }
  return quarnhttp::HTTPError(status, err);
}

}  // namespace

std::optional<std::string> Handler::proxyStatus(const http::Header* upstreamHeader, std::string_view errorType) const {
  if (ProxyStatusName.empty()) return std::nullopt;
  std::vector<std::string> members;
  if (upstreamHeader) {
    bool keep = true;
    for (const std::string& v : upstreamHeader->Values("Proxy-Status")) {
      for (const std::string& m : splitListMembers(v)) {
        auto item = sf::ParseItem(m);
        if (!item.ok() || (item->value.type != sf::BareItem::kToken && item->value.type != sf::BareItem::kString)) {
          keep = false;
          break;
        }
        members.push_back(trimSpace(m));
      }
      if (!keep) break;
    }
    if (!keep) members.clear();
  }
  std::string item = isSFToken(ProxyStatusName) ? ProxyStatusName : sfString(ProxyStatusName);
  item += ";error=";
  item += errorType;
  members.push_back(std::move(item));
  std::string out;
  for (const std::string& m : members) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

Error Handler::refuseIncremental(http::ResponseWriter& w, const http::Header* upstreamHeader) {
  if (auto v = proxyStatus(upstreamHeader, "incremental_refused")) w.Header().Set("Proxy-Status", *v);
  return quarnhttp::HTTPError(501, errIncrementalRefused());
}

Error Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) {
  // Waiting for the upstream parks this request's fiber: the loop goes on
  // serving other connections on the same thread.
  task::FiberYieldScope may_park;
  quarn::Replacer& repl = quarnhttp::GetReplacer(r);

  // A WebSocket over an HTTP/2 or HTTP/3 stream goes upstream as an HTTP/1.1
  // upgrade; the client's request stays as it came for the logs.
  // Slots, not optionals: an optional's storage is zero-filled where it is declared.
  memory::Slot<http::Request> ec;
  if (isExtendedConnectWebsocket(r)) {
    ec.emplace(r);
    toUpgradeRequest(*ec);
  }
  OutgoingRequest prepared;
  http::Request& outreq = prepared.get();
  bool upgrading = false;
  if (Error e = prepareRequest(ec ? *ec : r, repl, outreq, &upgrading)) {
    if (errors::Is(e, errIncrementalRefused())) return refuseIncremental(w, nullptr);
    return quarnhttp::HTTPError(500, Errorf("preparing request for upstream round-trip: %v", e));
  }
  auto* trailerBody =
      http::NoBody::Is(outreq.body.get()) ? nullptr : dynamic_cast<requestBodyWithTrailers*>(outreq.body.get());
  std::shared_ptr<http::Body> keepTrailerBody = trailerBody ? outreq.body : nullptr;

  // Each attempt's header operations start from the prepared header: kept only when
  // there are operations to apply.
  const bool perAttemptHeaders = transportHeaderOps_.has_value() || hasRequestHeaderOps();
  const std::string savedHost = perAttemptHeaders ? outreq.host : std::string();
  const http::Header savedHeader = perAttemptHeaders ? outreq.header : http::Header();
  // Read only by the attempts that rewrite the header (the prepared request's body
  // stands as prepareRequest made it for an incremental one).
  const bool savedIncremental = perAttemptHeaders && quarnhttp::IsIncremental(outreq.header);

  // A fully buffered body is replayed for every attempt; any other body is wrapped
  // once so that an attempt that did not read it leaves it for the next.
  std::unique_ptr<std::string> replay;
  std::shared_ptr<http::Body> replaySource;
  std::shared_ptr<bodyNopCloserIfNotRead> once;
  bool hasBody = outreq.body && !http::NoBody::Is(outreq.body.get());
  if (hasBody) {
    if (auto* b = dynamic_cast<bodyReadCloser*>(outreq.body.get()); b && b->fullyBuffered()) {
      replaySource = outreq.body;
      replay = b->takeBuffer();
    } else {
      once = std::make_shared<bodyNopCloserIfNotRead>(outreq.body);
      outreq.body = once;
    }
  }

  const auto start = Clock::now();
  int retries = 0;
  bool attemptsDone = false;  // the retries are known (the loop was not left by a throw)
  // Looked up once: the source stays with the replacer for the request.
  ProxyValues* const values = &*repl.Source<ProxyValues>(kProxyValuesPrefix);
  auto atEnd = [&] {
    auto d = since(start);
    {
      auto locked = repl.Source(values);
      if (attemptsDone) locked->SetRetries(retries);
      locked->SetDuration(d);
    }
    if (trailerBody) trailerBody->detach();
    putBuffer(std::move(replay));
  };
  struct Finally {
    decltype(atEnd)& fn;
    ~Finally() { fn(); }
  } finally{atEnd};

  Error proxyErr;
  for (;; retries++) {
    if (replay) outreq.body = std::make_shared<replayBody>(replay.get(), replaySource);
    // Without a replayable body, a body that an attempt read cannot be sent again.
    bool replayable = !hasBody || replay != nullptr || (once && !once->wasRead());
    Error iterErr;
    auto done = proxyLoopIteration(outreq, r, w, proxyErr, retries, repl, start, savedHeader, savedHost,
                                   savedIncremental, upgrading, next, iterErr, replayable, *values);
    proxyErr = iterErr;
    if (!done.ok() || *done) break;
    if (VerboseLogs) {
      logger_.Debug("retrying", logger::Err(proxyErr), logger::Duration("after", LoadBalancing->TryInterval));
    }
  }
  attemptsDone = true;  // recorded with the duration, on the way out
  if (proxyErr) return statusError(proxyErr);
  return {};
}

void Handler::applyRequestHeaderSets(http::Request& req, quarn::Replacer& repl) {
  if (transportHeaderOps_) transportHeaderOps_->ApplyToRequest(req, repl);
}

Result<bool> Handler::proxyLoopIteration(http::Request& outreq, http::Request& origreq, http::ResponseWriter& w,
                                         const Error& prevErr, int retries, quarn::Replacer& repl,
                                         Clock::time_point start, const http::Header& savedHeader,
                                         const std::string& savedHost, bool savedIncremental, bool upgrading,
                                         quarnhttp::Handler& next, Error& outErr, bool bodyReplayable,
                                         ProxyValues& values) {
  const UpstreamPool* upstreams = &pool_;
  UpstreamPool dynamic;
  if (dynamicUpstreams_) {
    if (retries > 0) {
      if (auto* c = dynamic_cast<CachingUpstreamSource*>(dynamicUpstreams_.get())) {
        if (Error e = c->ResetCache(outreq)) logger_.Error("failed clearing dynamic upstream source's cache", logger::Err(e));
      }
    }
    auto got = dynamicUpstreams_->GetUpstreams(outreq);
    if (!got.ok()) {
      logger_.Error("failed getting dynamic upstreams; falling back to static upstreams", logger::Err(got.error()));
    } else {
      dynamic = *std::move(got);
      for (auto& u : dynamic) {
        u->fillDynamicHost();
        u->cb = cb_;
        if (HealthChecks && HealthChecks->Passive) {
          if (HealthChecks->Passive->UnhealthyRequestCount > 0 && u->MaxRequests == 0) {
            u->MaxRequests = HealthChecks->Passive->UnhealthyRequestCount;
          }
          u->healthCheckPolicy = &*HealthChecks->Passive;
        }
      }
      upstreams = &dynamic;
      logger_.Debug("provisioned dynamic upstreams", logger::Int("count", dynamic.size()));
    }
  }

  // The pick stays in *upstreams (kept through this attempt) unless the policy made its own.
  std::shared_ptr<Upstream> picked;
  const std::shared_ptr<Upstream>* chosen = LoadBalancing->SelectionPolicy->SelectIn(*upstreams, outreq, w, picked);
  if (chosen == nullptr || !*chosen) {
    outErr = prevErr ? prevErr : quarnhttp::BareHandlerError(503, errNoUpstreamsAvailable());
    if (tryAgain(origreq.ctx, start, retries, outErr, outreq, bodyReplayable)) return false;
    return true;
  }
  const std::shared_ptr<Upstream>& upstream = *chosen;
  // A fixed upstream's dial information is used as it is, not copied.
  const DialInfo* di = nullptr;
  memory::Slot<Result<DialInfo>> filled;
  if (upstream->fixedDial && upstream->fixedDial->info.upstream == upstream.get()) {
    di = &upstream->fixedDial->info;
  } else {
    filled.emplace(fillDialInfo(*upstream, repl));
    if (!filled->ok()) {
      outErr = Errorf("making dial info: %v", filled->error().Message());
      return true;
    }
    di = &**filled;
  }
  if (VerboseLogs) {
    logger_.Debug("selected upstream", logger::String("dial", di->Address),
                  logger::Int("total_upstreams", upstreams->size()));
  }
  {
    auto locked = repl.Source(&values);
    const int64_t fails = upstream->Fails();
    std::string address;
    std::string_view joined = di->joined;
    if (joined.empty()) {
      address = di->String();
      joined = address;
    }
    if (upstreams == &pool_ && upstream->host) {
      // A static upstream's counters live with the handler: read when asked for.
      locked->SetUpstream(joined, di->Address, di->Host, di->Port, upstream->host.get(), upstream->MaxRequests, fails);
    } else {
      locked->SetUpstream(joined, di->Address, di->Host, di->Port, upstream->NumRequests(), upstream->MaxRequests,
                         fails);
    }
  }

  // The prepared header stands unless header operations rewrite it: so does what
  // prepareRequest made of it then (an incremental request's body, whether it
  // upgrades).
  const bool rewritten = transportHeaderOps_ || hasRequestHeaderOps();
  if (rewritten) {
    outreq.header.Clear();
    copyHeader(outreq.header, savedHeader);
    outreq.host = savedHost;
    applyRequestHeaderSets(outreq, repl);
    applyRequestHeaderOps(outreq, repl);
    const bool incremental = quarnhttp::IsIncremental(outreq.header);
    if (!savedIncremental && incremental) {
      bool withBody = outreq.content_length > 0 ||
                      (outreq.content_length < 0 && !methodWithoutBody(outreq.method));
      if (withBody && (RequestBuffers != 0 || (outreq.content_length < 0 && requiresContentLength()))) {
        outErr = refuseIncremental(w, nullptr);
        return true;
      }
    }
    if (incremental &&
        (outreq.content_length == 0 || (outreq.content_length < 0 && methodWithoutBody(outreq.method)))) {
      outreq.content_length = 0;
      outreq.body = http::NoBody::Instance();
    }
  }
  // Only a Connection field (an upgrade's, or the header operations') asks for an upgrade.
  if ((rewritten || upgrading) && outreq.header.HasCanonical("Connection") && !upgradeType(outreq.header).empty()) {
    applyWebSocketSpellings(outreq.header);
  }

  Error err = reverseProxy(w, outreq, origreq, repl, values, *di, upstream, next);
  if (!err) {
    outErr = {};
    return true;
  }
  if (isContextCanceled(err) && origreq.ctx.Done()) {
    // The client went away: nothing to answer, nothing to count against the upstream.
    w.WriteHeader(499);
    outErr = {};
    return true;
  }
  if (errors::As<roundtripSucceededError>(err)) {
    const auto& inner = err.Unwrap();
    outErr = inner.empty() ? err : inner.front();
    return true;
  }
  outErr = err;
  if (!errors::As<retryableResponseError>(err)) countFailure(*upstream);
  // This attempt may have sent part of the body: then it cannot go whole again.
  const auto* once = dynamic_cast<const bodyNopCloserIfNotRead*>(outreq.body.get());
  return !tryAgain(origreq.ctx, start, retries, err, outreq, bodyReplayable && !(once != nullptr && once->wasRead()));
}

bool Handler::tryAgain(const context::Context& clientCtx, Clock::time_point start, int retries, const Error& err,
                       http::Request& req, bool bodyReplayable) {
  const reverseproxy::LoadBalancing& lb = *LoadBalancing;
  if (lb.TryDuration.ns == 0 && lb.Retries == 0) return false;
  if (lb.TryDuration.ns > 0 && since(start).ns >= lb.TryDuration.ns) return false;
  if (lb.Retries > 0 && retries >= lb.Retries) return false;
  // A body that an earlier attempt read in part (and that is not buffered) cannot be
  // sent whole again: never retry then, whatever the error.
  if (!bodyReplayable) return false;

  bool safeKind = errors::As<DialError>(err) != nullptr || errors::As<retryableResponseError>(err) != nullptr;
  if (!safeKind) {
    if (const auto* he = quarnhttp::AsHandlerErrorDirect(err); he && errors::Is(err, errNoUpstreamsAvailable())) {
      safeKind = true;
    }
  }
  if (!safeKind) {
    if (!lb.RetryMatch) {
      if (req.method != "GET") return false;
    } else {
      quarn::Replacer* repl = nullptr;
      if (quarnhttp::StateOf(req)) repl = &quarnhttp::GetReplacer(req);
      if (repl) repl->Set("http.reverse_proxy.is_transport_error", true);
      auto m = lb.RetryMatch->AnyMatchWithError(req);
      if (repl) repl->Delete("http.reverse_proxy.is_transport_error");
      if (!m.ok()) {
        logger_.Error("error matching request for retry", logger::Err(m.error()));
        return false;
      }
      if (!*m) return false;
    }
  }
  if (lb.TryInterval.ns == 0) return true;
  // Waits the interval unless the configuration is unloaded or the client goes away.
  auto [waitCtx, cancel] = context::WithCancel(bgCtx_);
  auto id = clientCtx.AfterFunc([c = cancel] { c(); });
  Error e = context::Sleep(waitCtx, lb.TryInterval);
  clientCtx.StopAfterFunc(id);
  cancel();
  return !e;
}

// ---- one round trip ----

namespace {

// 1xx responses reach the client as they come, each with the fields set so far plus
// its own, leaving no trace in the final response. The hook points back at its own
// trace, so it fits in the hook without an allocation of its own.
struct Informational : http::ClientTrace {
  std::mutex mu;
  bool done = false;
  http::ResponseWriter* w = nullptr;

  Informational() {
    got_1xx = [this](int code, const http::Header& h) -> Error {
      std::lock_guard lk(mu);
      // "100 Continue" answers our own Expect: the front server speaks for itself there.
      if (done || code == 100) return {};
      http::Header& cur = w->Header();
      http::Header saved = cur;
      http::Header extra = h;
      stripHopByHopHeaders(extra);
      copyHeader(cur, extra);
      w->WriteHeader(code);
      cur = std::move(saved);
      return {};
    };
  }
};

// The trace of one round trip, which the request carries. It comes from the thread's
// spares and serves a later attempt again when nothing else holds it any more (a
// body sent alongside the response keeps it until it is done).
class AttemptTrace {
 public:
  explicit AttemptTrace(http::ResponseWriter& w) {
    auto& spares = Spares();
    if (spares.empty()) {
      info_ = std::make_shared<Informational>();
    } else {
      info_ = std::move(spares.back());
      spares.pop_back();
    }
    // Unshared (new, or a spare nothing else holds): no lock needed.
    info_->done = false;
    info_->w = &w;
  }
  ~AttemptTrace() {
    if (!finished_) finish();
    auto& spares = Spares();
    if (info_.use_count() == 1 && spares.size() < kKeep) spares.push_back(std::move(info_));
  }
  AttemptTrace(const AttemptTrace&) = delete;
  AttemptTrace& operator=(const AttemptTrace&) = delete;

  std::shared_ptr<const http::ClientTrace> get() const { return info_; }
  // No 1xx response reaches the client after this.
  void finish() {
    std::lock_guard lk(info_->mu);
    info_->done = true;
    finished_ = true;
  }

 private:
  static constexpr size_t kKeep = 64;
  static std::vector<std::shared_ptr<Informational>>& Spares() {
    thread_local std::vector<std::shared_ptr<Informational>> spares;
    return spares;
  }
  std::shared_ptr<Informational> info_;
  bool finished_ = false;
};

// The upstream (and so its host and counter) outlives the attempt: the caller holds it.
struct CountGuard {
  Host* host;
  const DialInfo& di;
  ProxyValues& values;
  ~CountGuard() {
    if (host) host->leaveRequest();
    values.SetCounting(false);
    decInFlightRequest(di);
  }
};

}  // namespace

Error Handler::reverseProxy(http::ResponseWriter& w, http::Request& req, http::Request& origReq,
                            quarn::Replacer& repl, ProxyValues& values, const DialInfo& diIn,
                            const std::shared_ptr<Upstream>& u, quarnhttp::Handler& next) {
  if (u->host) u->host->enterRequest();
  values.SetCounting(true);
  incInFlightRequest(diIn);
  CountGuard guard{u->host.get(), diIn, values};

  // The dial information as the upstream gave it, copied only to be changed.
  const DialInfo* dip = &diIn;
  memory::Slot<DialInfo> own;
  auto changed = [&]() -> DialInfo& {
    if (!own) {
      own.emplace(diIn);
      dip = &*own;
    }
    return *own;
  };
  // directRequest
  std::string_view host = diIn.Address;
  std::string hostBuf;
  if ((req.url.scheme == "http" && diIn.Port == "80") || (req.url.scheme == "https" && diIn.Port == "443")) {
    host = diIn.Host;
  }
  if (quarn::IsUnixNetwork(diIn.Network)) {
    // The URL host names the pool entry only; the dialler takes the socket path from
    // the dial information.
    hostBuf = "unix." + http::QueryEscape(diIn.Address);
    host = hostBuf;
    if (req.host.empty()) req.host = "localhost";
  }
  if (proxyProtocol_) {
    if (const quarn::AnyValue* v = quarnhttp::GetVar(origReq, "reverse_proxy.proxy_protocol_info")) {
      DialInfo& d = changed();
      d.proxyClient = quarn::ToString(*v);
      d.hasProxyClient = !d.proxyClient.empty();
      // Connections are pooled per client: each carries that client's PROXY header.
      std::string pooled = http::QueryEscape(d.proxyClient + "->" + std::string(host));
      hostBuf = std::move(pooled);
      host = hostBuf;
    }
  }
  if (const quarn::AnyValue* v = quarnhttp::GetVar(origReq, "reverse_proxy.tls_h1_only")) {
    if (const bool* b = v->As<bool>()) changed().tlsH1Only = *b;
  }
  req.url.host.assign(host);

  // The attempt's dial information and trace, for this round trip only.
  AttemptTrace trace(w);
  SetDialInfo(req, dip);
  req.trace = trace.get();
  const auto start = Clock::now();
  auto res = transport_->RoundTrip(req);
  const auto duration = since(start);
  req.trace.reset();
  SetDialInfo(req, nullptr);
  trace.finish();

  roundTripLogger log(logger_, u->Dial, duration);
  if (!res.ok()) {
    if (VerboseLogs) log.get().Debug("upstream roundtrip", logger::Err(res.error()));
    return res.error();
  }
  std::shared_ptr<http::Response> resp = std::move(*res);
  if (VerboseLogs) log.get().Debug("upstream roundtrip", logger::Int("status", resp->status_code));
  if (u->cb) u->cb->RecordMetric(resp->status_code, duration);

  if (HealthChecks && HealthChecks->Passive) {
    for (int64_t s : HealthChecks->Passive->UnhealthyStatus) {
      if (statusMatches(s, resp->status_code)) countFailure(*u);
    }
    if (HealthChecks->Passive->UnhealthyLatency.ns > 0 && duration.ns >= HealthChecks->Passive->UnhealthyLatency.ns) {
      countFailure(*u);
    }
  }

  // Looked for only when buffering is configured: an incremental response is never buffered.
  if (ResponseBuffers != 0 && !quarnhttp::IsIncremental(resp->header)) {
    auto [b, n] = bufferedBody(resp->body, ResponseBuffers);
    (void)n;
    resp->body = b;
  }

  // The header fields' placeholders are this response's alone.
  repl.DeleteByPrefix("http.reverse_proxy.header.");
  {
    auto locked = repl.Source(&values);
    locked->SetLatency(duration);
    locked->SetResponse(resp->status_code, resp);  // read where it is: not copied
  }

  if (LoadBalancing->RetryMatch) {
    for (const auto& set : LoadBalancing->RetryMatch->sets) {
      if (!matcherSetReferencesResponse(set)) continue;
      auto m = set.MatchWithError(req);
      if (!m.ok()) {
        logger_.Error("error matching request for retry", logger::Err(m.error()));
        break;
      }
      if (*m) {
        (void)resp->body->Close();
        retryableResponseError d;
        d.statusCode = resp->status_code;
        return errors::WithDetail(text::Sprintf("upstream response matched retry_match (status %d)", resp->status_code),
                                  d);
      }
    }
  }

  for (size_t i = 0; i < HandleResponse.size(); i++) {
    const quarnhttp::ResponseHandler& rh = HandleResponse[i];
    if (rh.Match && !rh.Match->Match(resp->status_code, resp->header)) continue;
    if (rh.StatusCode.empty()) {
      if (VerboseLogs) logger_.Debug("handling response", logger::Int("handler", i));
      auto hrc = std::make_shared<handleResponseContext>();
      hrc->handler = this;
      hrc->response = resp;
      hrc->start = start;
      hrc->logger = log.get();
      context::Context saved = origReq.ctx;
      origReq.ctx = context::WithValue(saved, handleResponseContextKey(), hrc);
      Error routeErr;
      if (responseRoutes_[i]) routeErr = responseRoutes_[i]->ServeHTTP(w, origReq, next);
      origReq.ctx = saved;
      if (!hrc->isFinalized) (void)resp->body->Close();
      if (routeErr) return errors::WithDetail(routeErr.Message(), roundtripSucceededError{}, {routeErr});
      return {};
    }
    std::string sc = repl.ReplaceAll(rh.StatusCode.String(), "");
    int code = 0;
    bool ok = !sc.empty() && std::all_of(sc.begin(), sc.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
              sc.size() < 10;
    if (ok) code = std::stoi(sc);
    if (!ok) {
      (void)resp->body->Close();
      // A bad configured status is this request's configuration error: never a
      // failure of the upstream and never retried.
      Error e = quarnhttp::HTTPError(500, Errorf("strconv.Atoi: parsing %q: invalid syntax", sc));
      return errors::WithDetail(e.Message(), roundtripSucceededError{}, {e});
    }
    if (code != 0) resp->status_code = code;
    break;
  }

  return finalizeResponse(w, req, *resp, repl, start, log, &values);
}

}  // namespace reverseproxy
