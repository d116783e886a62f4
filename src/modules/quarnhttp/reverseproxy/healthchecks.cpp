/*
 * Decides which upstreams count as healthy, by probing them on a schedule and by counting failures
 * of proxied requests. Provision fills in defaults and builds the client; activeHealthChecker then
 * starts a round of checks at each interval, one task per upstream, and each check adds to that
 * upstream's pass or fail count until a threshold flips its state. countFailure works apart from
 * this: it raises the host's failure count and lowers it again later. Both paths hang on bgCtx_,
 * whose end stops the loop and forgets pending failures at once.
 */
#include "modules/quarnhttp/reverseproxy/healthchecks.h"

#include <re2/re2.h>

#include <exception>

#include "modules/quarnevents/app.h"
#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/reverseproxy/reverseproxy.h"
#include "platform/errors/errorf.h"
#include "platform/http/body_limit.h"
#include "platform/net/conn.h"
#include "platform/task/pool.h"
#include "platform/task/timer.h"
#include "quarn/network_address.h"

namespace reverseproxy {

// Entries below 100 name a class of codes: 2 matches 204 because 204 / 100 is 2. Larger entries
// such as 404 must match exactly.
bool statusMatches(int64_t entry, int status) {
  if (entry < 100) return status / 100 == entry;
  return entry == status;
}

// Has to succeed before activeHealthChecker runs, since the checks use the client, parsed URI and
// compiled pattern made here.
Error ActiveHealthChecks::Provision(quarn::Context ctx, Handler& h) {
  std::map<std::string, std::vector<std::string>> canon;
  for (const auto& [k, vs] : Headers) {
    // Keys that differ only in case are merged: "X-A" and "x-a" end up as one header with the
    // values of both. The check later compares the name with "Host" and relies on this spelling.
    auto& dst = canon[http::CanonicalHeaderKey(k)];
    dst.insert(dst.end(), vs.begin(), vs.end());
  }
  Headers = std::move(canon);
  if (Method.empty()) Method = "GET";
  logger_ = ctx.Logger(h).Named("health_checker.active");
  if (!Path.empty()) logger_.Warn("the 'path' option is deprecated, please use 'uri' instead!");
  if (!URI.empty()) {
    // A missing leading slash is added, so "health?x=1" is parsed as "/health?x=1".
    auto u = http::ParseRequestURI(URI.front() == '/' ? URI : "/" + URI);
    if (!u.ok()) return u.error();
    uri_ = *u;
  }
  httpClient_ = std::make_shared<http::Client>();
  httpClient_->timeout = Timeout.ns > 0 ? timeutil::Duration(Timeout) : timeutil::Second * 5;
  // Shares the handler's transport (and its pool) without owning it.
  httpClient_->transport = std::shared_ptr<http::RoundTripper>(std::shared_ptr<void>(), h.transport());
  if (FollowRedirects) {
    httpClient_->check_redirect = [](http::Request&, const std::vector<http::Request*>& via) -> Error {
      // Once ten requests have been made the next redirect fails, which bounds a redirect loop.
      if (via.size() >= 10) return errors::New("stopped after 10 redirects");
      return {};
    };
  }
  // The overrides are stored on each static upstream for the check rounds to read; Upstream wins
  // over Port when both are set.
  for (const auto& u : h.staticPool()) {
    if (!Upstream.empty()) {
      u->activeHealthCheckUpstream = Upstream;
    } else if (Port != 0) {
      u->activeHealthCheckPort = Port;
    }
  }
  if (Interval.ns == 0) Interval = timeutil::Second * 30;
  if (!ExpectBody.empty()) {
    // Compiled once here, so a bad pattern fails provisioning instead of every later check.
    auto re = std::make_shared<re2::RE2>(ExpectBody);
    if (!re->ok()) return Errorf("expect_body: compiling regular expression: %v", errors::New(re->error()));
    bodyRegexp_ = re;
  }
  if (Passes <= 0) Passes = 1;
  if (Fails <= 0) Fails = 1;
  return {};
}

// The first round starts at once and the wait comes after it; Sleep reports true when bgCtx_ ends,
// which leaves the loop. A round does not wait for its checks, so one that takes longer than
// Interval can overlap the next.
void Handler::activeHealthChecker() {
  const ActiveHealthChecks& a = *HealthChecks->Active;
  try {
    for (;;) {
      doActiveHealthCheckForAllHosts();
      if (context::Sleep(bgCtx_, a.Interval)) return;
    }
  } catch (const std::exception& e) {
    a.logger_.Error("active health checker panicked", logger::String("error", e.what()), logger::String("stack", ""));
  }
}

void Handler::doActiveHealthCheckForAllHosts() {
  for (const auto& u : pool_) {
    // Added before the task starts, so that a wait on bg_ cannot miss a task that has not yet run.
    bg_.Add(1);
    task::Go([this, u] {
      // The destructor reports the task finished on every way out, early returns and exceptions
      // included. A missed Done would leave a wait on bg_ hanging.
      struct Done {
        task::WaitGroup& wg;
        ~Done() { wg.Done(); }
      } done{bg_};
      const ActiveHealthChecks& a = *HealthChecks->Active;
      try {
        auto repl = quarn::NewReplacer();
        auto dial = repl->ReplaceOrErr(u->Dial, true, true);
        if (!dial.ok()) {
          a.logger_.Error("invalid use of placeholders in dial address for active health checks",
                          logger::String("address", u->Dial), logger::Err(dial.error()));
          return;
        }
        auto addr = quarn::ParseNetworkAddressWithDefaults(*dial, "tcp", 0);
        if (!addr.ok()) {
          a.logger_.Error("bad network address", logger::String("address", *dial), logger::Err(addr.error()));
          return;
        }
        if (u->activeHealthCheckPort != 0) {
          // Sockets and file descriptors have no port, so a port override turns the address into a
          // TCP one. It also collapses a port range: with port 9000, app:8080-8082 becomes
          // app:9000 and passes the single-address test below.
          if (addr->IsUnixNetwork() || addr->IsFdNetwork()) addr->Network = "tcp";
          addr->StartPort = addr->EndPort = static_cast<uint64_t>(u->activeHealthCheckPort);
        }
        if (addr->StartPort != addr->EndPort) {
          a.logger_.Error("multiple addresses (upstream must map to only one address)", logger::String("address", *dial));
          return;
        }
        std::string hostAddr = addr->JoinHostPort(0);
        // hostAddr goes into the URL and the logs, where a socket path would not do as a host; the
        // address to dial is worked out separately in target.
        if (addr->IsUnixNetwork() || addr->IsFdNetwork()) hostAddr = "localhost";
        reverseproxy::Upstream target;
        if (!u->activeHealthCheckUpstream.empty()) {
          target.Dial = u->activeHealthCheckUpstream;
        } else if (u->activeHealthCheckPort != 0) {
          target.Dial = addr->JoinHostPort(0);
        } else {
          target.Dial = u->Dial;
        }
        DialInfo di;
        if (auto d = fillDialInfo(target, *repl); d.ok()) di = *d;
        if (Error e = doActiveHealthCheck(di, hostAddr, *dial, u)) {
          a.logger_.Error("active health check failed", logger::String("address", hostAddr), logger::Err(e));
        }
      } catch (const std::exception& e) {
        // Caught inside the task, so a throwing check costs only this upstream's current round.
        a.logger_.Error("active health checker panicked", logger::String("error", e.what()),
                        logger::String("stack", ""));
      }
    });
  }
}

// Returns an error only when the request cannot be built, and then counts nothing. A failed check
// is a normal outcome: it is logged and counted here, and the return value is empty.
Error Handler::doActiveHealthCheck(const DialInfo& info, const std::string& hostAddr, const std::string& networkAddr,
                                   const std::shared_ptr<Upstream>& u) {
  const ActiveHealthChecks& a = *HealthChecks->Active;
  http::URL url;
  url.scheme = "http";
  url.host = hostAddr;
  if (!a.Upstream.empty()) {
    url.host = a.Upstream;
  } else if (a.Port != 0) {
    // If hostAddr has no port to split off, the whole of it is taken as the host.
    auto hp = quarn::SplitHostPort(hostAddr);
    url.host = quarn::JoinHostPort(hp.ok() ? hp->host : hostAddr, std::to_string(a.Port));
  }
  // The scheme stays http unless the transport implements the override, in which case it may
  // change url, given the port of hostAddr.
  if (auto* o = dynamic_cast<HealthCheckSchemeOverriderTransport*>(transport_.get())) {
    auto hp = quarn::SplitHostPort(hostAddr);
    o->OverrideHealthCheckScheme(url, hp.ok() ? hp->port : "");
  }
  // The parsed URI takes precedence over the deprecated Path and is the only one of the two to
  // bring a query.
  if (a.uri_) {
    url.path = a.uri_->path;
    url.raw_path = a.uri_->raw_path;
    url.raw_query = a.uri_->raw_query;
  } else {
    url.path = a.Path;
  }
  auto repl = quarn::NewReplacer();
  std::shared_ptr<http::Body> body;
  if (!a.Body.empty()) body = std::make_shared<http::StringBody>(repl->ReplaceKnown(a.Body, ""));

  // With the PROXY protocol on, the check's connection carries a header without a
  // client (v2 LOCAL, v1 UNKNOWN): it is our own request, not one we forward.
  DialInfo di = info;
  di.hasProxyClient = false;
  // Deriving the context from bgCtx_ lets its end cancel a check that is still under way.
  context::Context ctx = context::WithValue(bgCtx_, quarn::ReplacerCtxKey(), quarn::NewReplacer());
  auto req = http::NewRequest(ctx, a.Method, url.String(), body);
  if (!req.ok()) return Errorf("making request: %v", req.error());
  // di outlives the check's round trip, which is all that reads it.
  SetDialInfo(*req, &di);
  // Set before the header loop so that header names and values can use this placeholder.
  repl->Set("http.reverse_proxy.active.target_upstream", networkAddr);
  for (const auto& [k, vs] : a.Headers) {
    std::string name = repl->ReplaceAll(k, "");
    // Host is a field of the request rather than an ordinary header, and only its first value is
    // used.
    if (name == "Host") {
      if (!vs.empty()) req->host = repl->ReplaceAll(vs.front(), "");
      continue;
    }
    for (const std::string& v : vs) req->header.Add(name, repl->ReplaceKnown(v, ""));
  }
  if (req->url.host.find('/') != std::string::npos) req->url.host = "localhost";

  // Counts one failure and marks the upstream unhealthy once the count reaches Fails. With Fails
  // at 3, the first two failures only count and the third calls setHealthy(false); the event and
  // the reset follow only if that returns true.
  auto markUnhealthy = [&] {
    if (Error e = u->countHealthFail(1)) {
      a.logger_.Error("could not count active health failure", logger::String("host", u->Dial), logger::Err(e));
      return;
    }
    if (u->activeHealthFails() >= a.Fails && u->setHealthy(false)) {
      if (events_) events_->Emit(ctx_, "unhealthy", {{"host", std::any(hostAddr)}});
      u->resetHealth();
    }
  };

  auto resp = a.httpClient_->Do(*req);
  if (!resp.ok()) {
    a.logger_.Info("HTTP request failed", logger::String("host", hostAddr), logger::Err(resp.error()));
    markUnhealthy();
    return {};
  }
  // Declared before drain, which keeps a raw pointer to it: locals are destroyed in reverse order,
  // so the response outlives the draining.
  std::shared_ptr<http::Response> res = *resp;
  // On every return below, reads what is left of the body and closes it, since a connection can
  // generally be reused only after its response was read. MaxSize bounds the reading: 10000 gives
  // reads of at most 4096, 4096 and 1808 bytes. Zero or less means reading to the end.
  struct Drain {
    http::Response* r;
    int64_t limit;
    ~Drain() {
      char buf[4096];
      int64_t left = limit > 0 ? limit : INT64_MAX;
      while (left > 0) {
        auto n = r->body->Read(buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
        if (!n.ok()) break;
        left -= static_cast<int64_t>(*n);
      }
      (void)r->body->Close();
    }
  } drain{res.get(), a.MaxSize};

  // A configured status replaces the default range of 200 to 299 entirely, so expecting 404 makes
  // a 200 a failure.
  if (a.ExpectStatus > 0) {
    if (!statusMatches(a.ExpectStatus, res->status_code)) {
      a.logger_.Info("unexpected status code", logger::Int("status_code", res->status_code),
                     logger::String("host", hostAddr));
      markUnhealthy();
      return {};
    }
  } else if (res->status_code < 200 || res->status_code > 299) {
    a.logger_.Info("status code out of tolerances", logger::Int("status_code", res->status_code),
                   logger::String("host", hostAddr));
    markUnhealthy();
    return {};
  }
  if (a.bodyRegexp_) {
    std::string data;
    Error e = http::ReadAll(*res->body, data, a.MaxSize > 0 ? a.MaxSize : -1);
    // Reaching the size limit is not a failure; the pattern is then tried on the part that was
    // read. It may match anywhere in the data unless it carries its own anchors.
    if (e && !errors::As<http::MaxBytesError>(e)) {
      a.logger_.Info("failed to read response body", logger::String("host", hostAddr), logger::Err(e));
      markUnhealthy();
      return {};
    }
    if (!re2::RE2::PartialMatch(data, *a.bodyRegexp_)) {
      a.logger_.Info("response body failed expectations", logger::String("host", hostAddr));
      markUnhealthy();
      return {};
    }
  }
  if (Error e = u->countHealthPass(1)) {
    a.logger_.Error("could not count active health pass", logger::String("host", u->Dial), logger::Err(e));
    return {};
  }
  // Mirrors the failure side: setHealthy is reached only with at least Passes passes, and the
  // event and reset happen only when it returns true.
  if (u->activeHealthPasses() >= a.Passes && u->setHealthy(true)) {
    a.logger_.Info("host is up", logger::String("host", hostAddr));
    if (events_) events_->Emit(ctx_, "healthy", {{"host", std::any(hostAddr)}});
    u->resetHealth();
  }
  return {};
}

// Does nothing unless passive checks have a positive FailDuration. Each failure raises the host's
// count for that long: with 10 seconds, one counted at second 0 is taken back at second 10, so the
// count covers recent failures only.
void Handler::countFailure(const Upstream& u) {
  if (!HealthChecks || !HealthChecks->Passive || HealthChecks->Passive->FailDuration.ns <= 0) return;
  const PassiveHealthChecks& p = *HealthChecks->Passive;
  std::shared_ptr<Host> host = u.host;
  if (!host) return;
  if (Error e = host->countFail(1)) {
    p.logger_.Error("could not count failure", logger::String("host", u.Dial), logger::Err(e));
    return;
  }
  // Forgotten by a timer (no thread waits), or at once when the configuration ends.
  struct Forget {
    // The timer and the context's end can both call Run; the exchange lets just the first one
    // through, so a failure is subtracted once.
    std::atomic<bool> done{false};
    std::shared_ptr<Host> host;
    std::string dial;
    logger::Logger log;
    void Run() {
      if (done.exchange(true)) return;
      if (Error e = host->countFail(-1)) log.Error("could not forget failure", logger::String("host", dial), logger::Err(e));
    }
  };
  auto f = std::make_shared<Forget>();
  f->host = host;
  f->dial = u.Dial;
  f->log = p.logger_;
  // Shared with the timer's closure because the id is known only after AfterFunc returns, and the
  // timer is set up before that.
  auto cbId = std::make_shared<std::atomic<uint64_t>>(0);
  context::Context ctx = bgCtx_;
  task::AfterAt(task::Clock::now() + std::chrono::nanoseconds(p.FailDuration.ns), [f, ctx, cbId] {
    f->Run();
    ctx.StopAfterFunc(cbId->load());
  });
  // When bgCtx_ ends first, the failure is taken back right away instead of staying on the host
  // until the timer fires.
  cbId->store(ctx.AfterFunc([f] { f->Run(); }));
}

}  // namespace reverseproxy
