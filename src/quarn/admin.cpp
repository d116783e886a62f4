/*
 * Runs the HTTP endpoint through which the configuration is read and changed. A request passes
 * from the server through switchHandler to adminHandler, which checks host and origin, picks a
 * route and turns a returned Error into a JSON reply. During a configuration change,
 * replaceLocalAdminServer installs a new handler or a new server and keeps the old one in
 * ServerState; settleAdminServerChange must then be told whether the change held, and retires the
 * old one or puts it back. ServerState is guarded by its mutex, and shutdowns happen outside that
 * lock.
 */
#include "quarn/admin.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/errors/errorf.h"
#include "platform/http/h1_server.h"
#include "platform/http/token.h"
#include "platform/json/json.h"
#include "platform/metrics/metrics.h"
#include "platform/net/socket.h"
#include "platform/task/pool.h"
#include "platform/text/format.h"
#include "quarn/config_tree.h"
#include "quarn/context.h"
#include "quarn/exit.h"
#include "quarn/lifecycle.h"
#include "quarn/listeners.h"
#include "quarn/log_buffer.h"
#include "quarn/logging.h"
#include "quarn/replacer.h"

namespace quarn {

namespace {

// 104,857,600 bytes, the limit readBody hands to ReadAll.
constexpr int64_t kMaxConfigBody = 100 * 1024 * 1024;

// ---- metrics ----

struct CoreMetrics {
  std::shared_ptr<metrics::CounterVec> requests;
  std::shared_ptr<metrics::CounterVec> errors;
  std::shared_ptr<metrics::GaugeMetric> reload_ok;
  std::shared_ptr<metrics::GaugeMetric> reload_ts;
};

// Built on first use and not freed, so requests still running while the process exits find the
// collectors intact.
CoreMetrics& Metrics() {
  static CoreMetrics* m = [] {
    auto* c = new CoreMetrics();
    c->requests = metrics::NewCounterVec(
        {.ns = "quarn", .subsystem = "admin", .name = "http_requests_total",
         .help = "Counter of requests made to the Admin API's HTTP endpoints."},
        {"handler", "path", "code", "method"});
    c->errors = metrics::NewCounterVec(
        {.ns = "quarn", .subsystem = "admin", .name = "http_request_errors_total",
         .help = "Number of requests resulting in middleware errors."},
        {"handler", "path", "method"});
    c->reload_ok = metrics::NewGauge({.name = "quarn_config_last_reload_successful",
                                      .help = "Whether the last configuration reload attempt was successful."});
    c->reload_ts = metrics::NewGauge({.name = "quarn_config_last_reload_success_timestamp_seconds",
                                      .help = "Timestamp of the last successful configuration reload."});
    return c;
  }();
  return *m;
}

// The registry is new on each call but the collectors are the shared ones, so counts carry on when
// a later registry takes over from an earlier one.
std::shared_ptr<metrics::Registry> NewRegistryWithCoreMetrics() {
  auto reg = std::make_shared<metrics::Registry>();
  CoreMetrics& m = Metrics();
  reg->MustRegister(m.requests);
  reg->MustRegister(m.errors);
  reg->MustRegister(m.reload_ok);
  reg->MustRegister(m.reload_ts);
  return reg;
}

// ---- the server lock and the current local server ----

// The handler a local server runs: it forwards to the handler of the configuration in
// force, so that a change that keeps the endpoint's address swaps the handler instead of
// the server, and the endpoint's own clients keep their connections across the change.
class switchHandler final : public http::Handler {
 public:
  explicit switchHandler(std::shared_ptr<http::Handler> h) : h_(std::move(h)) {}
  // Current returns its own reference and releases the lock before the request runs. A replaced
  // handler therefore lives until its last request ends, and a request that changes the
  // configuration can lead to a Swap without blocking on itself.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override { Current()->ServeHTTP(w, r); }
  // Hands back the handler that was in force, so the caller decides when it is released or put
  // back.
  std::shared_ptr<http::Handler> Swap(std::shared_ptr<http::Handler> h) {
    std::lock_guard lock(mu_);
    h_.swap(h);
    return h;
  }

 private:
  std::shared_ptr<http::Handler> Current() {
    std::lock_guard lock(mu_);
    return h_;
  }
  std::mutex mu_;
  std::shared_ptr<http::Handler> h_;
};

// server and handler are set together: a non-null server means that there is a switchHandler to
// swap, a null one that there is no endpoint.
struct Endpoint {
  std::shared_ptr<http::Server> server;
  std::shared_ptr<switchHandler> handler;
  std::string address;
  std::string bound;   // the listener's own address (the port chosen for port 0)
  std::string served;  // address with that port
};

struct ServerState {
  std::mutex mu;
  Endpoint local;
  // What a configuration change replaced, kept until the change is settled so that a
  // failed change can put it back: a whole endpoint, or only the handler of the
  // endpoint that stayed.
  bool pending = false;
  Endpoint previous;
  // Set when the endpoint stayed. A non-null value tells settleAdminServerChange that a handler
  // has to be settled, not a whole endpoint.
  std::shared_ptr<http::Handler> previous_handler;
};

ServerState& Servers() {
  static ServerState* s = new ServerState();
  return *s;
}

logger::Logger AdminLog() { return Log().Named("admin"); }
logger::Logger APILog() { return Log().Named("admin.api"); }

using http::EqualFold;
using http::HasToken;

// Records the status the handler writes (0 until WriteHeader).
class delegator final : public http::ResponseWriter, public http::Unwrapper {
 public:
  explicit delegator(http::ResponseWriter& w) : w_(w) {}
  http::Header& Header() override { return w_.Header(); }
  Result<size_t> Write(std::string_view data) override { return w_.Write(data); }
  void WriteHeader(int status) override {
    // Kept for the request counter, which reads it after the handler and any error reply are done.
    status_ = status;
    w_.WriteHeader(status);
  }
  http::ResponseWriter* Unwrap() override { return &w_; }
  int status() const { return status_; }

 private:
  http::ResponseWriter& w_;
  int status_ = 0;
};

Error readBody(http::Request& r, std::string& out) {
  // A request without a body leaves out as it was and is not an error.
  if (!r.body) return {};
  return http::ReadAll(*r.body, out, kMaxConfigBody);
}

// ---- /config/ and /id/ ----

Error handleConfig(http::ResponseWriter& w, http::Request& r) {
  const std::string& method = r.method;
  if (method == "GET") {
    w.Header().Set("Content-Type", "application/json");
    std::string buf;
    // Reading into buf first leaves the status open, so a failed read can still be answered with
    // 400.
    if (Error err = readConfig(r.url.path, buf); err) return NewAPIError(400, err);
    // The tag covers path and content. A client can send it back as If-Match, which is passed to
    // changeConfig below, to tie its change to the state it read.
    w.Header().Set("Etag", makeEtag(r.url.path, configHash(buf)));
    auto wr = w.Write(buf);
    if (!wr.ok()) return NewAPIError(500, wr.error());
    return {};
  }
  if (method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE") {
    std::string body;
    if (method != "DELETE") {
      std::string_view ct = r.header.Get("Content-Type");
      // Parameters are tolerated, as in "application/json; charset=utf-8", while
      // "application/ld+json" does not contain "/json" and is refused.
      if (ct.find("/json") == std::string_view::npos) {
        return NewAPIError(400, Errorf("unacceptable content-type: %v; 'application/json' required", ct));
      }
      if (Error err = readBody(r, body); err) return NewAPIError(400, Errorf("reading request body: %v", err));
    }
    const bool force = HasToken(r.header, "Cache-Control", "must-revalidate");
    Error err = changeConfig(method, r.url.path, body, r.header.Get("If-Match"), force);
    // An unchanged configuration counts as success and goes on to the source headers below.
    if (err && !errors::Is(err, ErrConfigUnchanged())) {
      // What is left are faults of the request (bad JSON, path or index), not of the server.
      if (!AsAPIError(err)) return NewAPIError(400, err);
      return err;
    }
    ClearLastConfigIfDifferent(r.header.Get("Quarn-Config-Source-File"),
                               r.header.Get("Quarn-Config-Source-Adapter"));
    return {};
  }
  return NewAPIError(405, Errorf("method %s not allowed", method));
}

// Rewrites the path and leaves the work to the route it then matches. If the ID x stands for
// "/config/a/0", "/id/x/b" splits into "", "id", "x" and "b" and becomes "/config/a/0/b".
Error handleConfigID(http::ResponseWriter&, http::Request& r) {
  const std::string& p = r.url.path;
  std::vector<std::string_view> parts;
  for (std::size_t i = 0;;) {
    std::size_t s = p.find('/', i);
    parts.push_back(std::string_view(p).substr(i, s == std::string::npos ? std::string::npos : s - i));
    if (s == std::string::npos) break;
    i = s + 1;
  }
  if (parts.size() < 3 || parts[2].empty()) {
    return NewAPIError(400, errors::New("request path is missing object ID"));
  }
  const std::string id(parts[2]);
  std::string base;
  if (!LookupConfigID(id, base)) return NewAPIError(404, Errorf("unknown object ID '%s'", id));
  std::string joined = base;
  for (std::size_t i = 3; i < parts.size(); ++i) {
    // Doubled and trailing slashes disappear here.
    if (parts[i].empty()) continue;
    joined += '/';
    joined += parts[i];
  }
  // The parts are views into url.path, so it may be overwritten only now that joined is complete.
  r.url.path = joined;
  r.url.raw_path.clear();
  return ErrInternalRedir();
}

Error handleStop(http::ResponseWriter&, http::Request& r) {
  if (r.method != "POST") return NewAPIError(405, errors::New("method not allowed"));
  // The background context is not tied to this request, so the exit does not depend on how long
  // the request lasts.
  exitProcess(context::Background(), APILog());
  return {};
}

// ---- runtime introspection (the profiling routes) ----

std::string ReadFile(const char* path) {
  // Files under /proc report a size of 0, so the stream is read to its end instead of being sized
  // first. A file that cannot be opened gives an empty string.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Error servePprofIndex(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write("Types of profiles available:\ncmdline\nprofile\nsymbol\ntrace\n");
  return {};
}

Error servePprofCmdline(http::ResponseWriter& w, http::Request&) {
  std::string cmd = ReadFile("/proc/self/cmdline");
  // A NUL ends each argument; dropping the last one avoids an empty line at the end of the output.
  if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
  std::replace(cmd.begin(), cmd.end(), '\0', '\n');
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write(cmd);
  return {};
}

Error servePprofUnsupported(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(501);
  (void)w.Write("profiling is not available in this build\n");
  return {};
}

Error servePprofSymbol(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write("num_symbols: 0\n");
  return {};
}

Error serveVars(http::ResponseWriter& w, http::Request&) {
  json::Object vars;
  std::string cmd = ReadFile("/proc/self/cmdline");
  json::Array args;
  std::size_t i = 0;
  // Splits at the NUL bytes. Two arguments "a" and "b" take four bytes, so i ends at 4 and no
  // empty entry follows them.
  while (i < cmd.size()) {
    std::size_t z = cmd.find('\0', i);
    if (z == std::string::npos) z = cmd.size();
    args.push_back(json::Value(cmd.substr(i, z - i)));
    i = z + 1;
  }
  vars["cmdline"] = json::Value(std::move(args));
  // The first two numbers of statm are the total and the resident size in pages: 1000 pages of
  // 4096 bytes give 4096000. If the file cannot be read, the zeros stay.
  long pages = 0, resident = 0;
  std::istringstream(ReadFile("/proc/self/statm")) >> pages >> resident;
  json::Object mem;
  mem["Sys"] = json::Value(static_cast<int64_t>(pages) * sysconf(_SC_PAGESIZE));
  mem["HeapInuse"] = json::Value(static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE));
  vars["memstats"] = json::Value(std::move(mem));
  std::string out;
  (void)json::Marshal(json::Value(std::move(vars)), out);
  out += '\n';
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  (void)w.Write(out);
  return {};
}

// ---- the handler ----

struct Route {
  std::string pattern;
  std::function<void(http::ResponseWriter&, http::Request&)> serve;
};

// Routes and settings are filled in before the handler serves and are read without a lock, so they
// must not change afterwards. The closures made by add hold this, so the object must not be copied
// or moved.
class adminHandler final : public http::Handler {
 public:
  std::vector<Route> routes;
  bool enforceOrigin = false;
  bool enforceHost = false;
  std::vector<OriginURL> allowed;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    std::string ip = r.remote_addr, port;
    {
      std::string h, p;
      // A true result is an error; an address that does not split is then logged whole as the ip,
      // with an empty port.
      if (!net::SplitHostPort(r.remote_addr, h, p)) {
        ip = h;
        port = p;
      }
    }
    LoggableHTTPHeader hdrs(&r.header, false);
    logger::Logger log = APILog();
    // Metrics are usually polled at short intervals, so these requests are logged at debug level
    // and do not crowd out the others.
    if (r.request_uri == "/metrics") {
      log.Debug("received request", logger::String("method", r.method), logger::String("host", r.host),
                logger::String("uri", r.request_uri), logger::String("remote_ip", ip),
                logger::String("remote_port", port), logger::Object("headers", hdrs));
    } else {
      log.Info("received request", logger::String("method", r.method), logger::String("host", r.host),
               logger::String("uri", r.request_uri), logger::String("remote_ip", ip),
               logger::String("remote_port", port), logger::Object("headers", hdrs));
    }
    serveHTTP(w, r);
  }

  // The checks run before routing, and the first that fails ends the request. handleError comes
  // back here for an internal redirect, so a rewritten path has to pass them again.
  void serveHTTP(http::ResponseWriter& w, http::Request& r) {
    if (r.header.Get("Upgrade").find("websocket") != std::string_view::npos) {
      handleError(w, r, NewAPIError(400, errors::New("websocket connections aren't allowed"),
                                    "WebSocket connections aren't allowed."));
      return;
    }
    if (r.header.Get("Sec-Fetch-Mode").find("no-cors") != std::string_view::npos) {
      handleError(w, r,
                  NewAPIError(400,
                              errors::New("client attempted to make request by disabling same-origin "
                                          "policy using no-cors mode"),
                              "Disabling same-origin restrictions is not allowed."));
      return;
    }
    if (r.header.Has("Origin") && r.header.Get("Origin") == "null") {
      handleError(w, r, NewAPIError(400, errors::New("invalid origin 'null'"),
                                    "Buggy browser is sending null Origin header."));
      return;
    }
    // A browser that reached this address under some other host name sends that name in Host and
    // is refused here.
    if (enforceHost) {
      if (Error err = checkHost(r); err) {
        handleError(w, r, err);
        return;
      }
    }
    // A request with Origin or Sec-Fetch-Mode, as browsers send, is checked even when the
    // configuration does not ask for it. A command-line client that sends neither passes unless
    // enforceOrigin is set.
    if (enforceOrigin || r.header.Has("Origin") || r.header.Has("Sec-Fetch-Mode")) {
      auto origin = checkOrigin(r);
      if (!origin.ok()) {
        handleError(w, r, origin.error());
        return;
      }
      if (r.method == "OPTIONS") {
        w.Header().Set("Access-Control-Allow-Methods", "OPTIONS, GET, POST, PUT, PATCH, DELETE");
        w.Header().Set("Access-Control-Allow-Headers", "Content-Type, Content-Length, Cache-Control");
        w.Header().Set("Access-Control-Allow-Credentials", "true");
      }
      // The matched origin itself is sent and not "*", which browsers refuse for requests with
      // credentials.
      w.Header().Set("Access-Control-Allow-Origin", *origin);
    }
    const Route* route = match(r.url.path);
    if (!route) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(404);
      (void)w.Write("404 page not found\n");
      return;
    }
    route->serve(w, r);
  }

  // An exact pattern wins at once; among patterns ending in '/', the longest prefix wins.
  // "/debug/pprof/cmdline" thus gets its own route, "/debug/pprof/x" falls to "/debug/pprof/", and
  // "/config" does not match "/config/". Patterns must not be empty, since back() is called on
  // them.
  const Route* match(std::string_view path) const {
    const Route* best = nullptr;
    for (const Route& rt : routes) {
      if (rt.pattern.back() == '/') {
        if (path.starts_with(rt.pattern) && (!best || rt.pattern.size() > best->pattern.size())) best = &rt;
      } else if (path == rt.pattern) {
        return &rt;
      }
    }
    return best;
  }

  // Name and port are compared together: with "localhost:2019" allowed, a Host of "localhost" is
  // refused. An empty list refuses every host.
  Error checkHost(const http::Request& r) const {
    for (const OriginURL& o : allowed) {
      if (EqualFold(r.host, o.host)) return {};
    }
    return NewAPIError(403, Errorf("host not allowed: %s", r.host));
  }

  Result<std::string> checkOrigin(const http::Request& r) const {
    std::string text(r.header.Get("Origin"));
    // Referer stands in for a missing Origin. Its path falls away, because just scheme and host
    // are taken over into origin.
    if (text.empty()) text = std::string(r.header.Get("Referer"));
    OriginURL origin;
    if (!text.empty()) {
      auto u = http::ParseURL(text);
      if (!u.ok()) return NewAPIError(403, errors::New("required Origin header is missing or invalid"));
      origin.scheme = u->scheme;
      origin.host = u->host;
    }
    for (const OriginURL& a : allowed) {
      // An entry without a scheme accepts any scheme. The test for an empty host keeps a request
      // with neither header, whose origin is empty, from matching an entry that has no host.
      if ((a.scheme.empty() || a.scheme == origin.scheme) && EqualFold(a.host, origin.host) && !a.host.empty()) {
        return origin.String();
      }
    }
    return NewAPIError(403, Errorf("client is not allowed to access from origin '%s'", text));
  }

  // Has to run before the handler has sent a status, because it sets headers and a status of its
  // own.
  void handleError(http::ResponseWriter& w, http::Request& r, const Error& err) {
    if (!err) return;
    if (err == ErrInternalRedir()) {
      serveHTTP(w, r);
      return;
    }
    APIError api;
    // The details are copied, so the defaults filled in below do not alter the error that gets
    // logged.
    if (const APIError* a = AsAPIError(err)) {
      api = *a;
    } else {
      api.HTTPStatus = 500;
      api.Err = err;
    }
    if (api.HTTPStatus == 0) api.HTTPStatus = 500;
    if (api.Message.empty() && api.Err) api.Message = api.Err.Message();
    APILog().Error("request error", logger::Err(err), logger::Int64("status_code", api.HTTPStatus));
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(api.HTTPStatus);
    std::string body;
    // The status has gone out by now, so an encoding failure can only be logged.
    if (Error e = json::Marshal(api, body); e) {
      APILog().Error("failed to encode error response", logger::Err(e));
      return;
    }
    body += '\n';
    if (auto wr = w.Write(body); !wr.ok()) {
      APILog().Error("failed to encode error response", logger::Err(wr.error()));
    }
  }

  void add(std::string pattern, std::string label, std::shared_ptr<AdminHandler> h) {
    CoreMetrics& m = Metrics();
    // Handler and path are fixed here, which leaves code and method to be given for each request,
    // in that order. The error counter is not curried and takes its three labels at once.
    auto counter = m.requests->MustCurryWith({{"handler", label}, {"path", pattern}});
    auto errs = m.errors;
    // The closure needs its own copy, since pattern is moved into the Route within the same
    // expression.
    std::string pat = pattern;
    routes.push_back(Route{
        std::move(pattern), [this, counter, errs, pat, label, h](http::ResponseWriter& w, http::Request& r) {
          delegator d(w);
          const std::string method = SanitizeMethod(r.method);
          if (Error err = h->ServeHTTP(d, r); err) {
            // Label values stay within known methods and the route's own pattern, so a
            // client cannot grow the series without bound.
            errs->WithLabelValues({label, pat, method})->Inc();
            // The reply goes through d and not w, so that its status is the one counted below. An
            // internal redirect runs the second route's closure inside this call, so a request to
            // /id/ is counted under both patterns.
            handleError(d, r, err);
          }
          counter->WithLabelValues({SanitizeCode(d.status()), method})->Inc();
        }});
  }
};

// An entry such as "localhost:2019" stands for that host under any scheme; one with "://" ties the
// host to its scheme. An entry that does not parse is left out, and so is a repeated one.
void addOrigin(std::vector<OriginURL>& out, const std::string& entry) {
  OriginURL o;
  if (entry.find("://") == std::string::npos) {
    o.host = entry;
  } else {
    auto u = http::ParseURL(entry);
    if (!u.ok()) return;
    o.scheme = u->scheme;
    o.host = u->host;
  }
  for (const auto& x : out) {
    if (x.scheme == o.scheme && x.host == o.host) return;
  }
  out.push_back(std::move(o));
}

Result<std::shared_ptr<adminHandler>> newAdminHandler(const AdminConfig& admin, const NetworkAddress& addr,
                                                      const Context& ctx) {
  auto h = std::make_shared<adminHandler>();
  // A wildcard interface, a unix socket or an fd network has no single host name to compare with,
  // so the Host check is off for them.
  h->enforceHost = !addr.isWildcardInterface() && !addr.Network.starts_with("unix") &&
                   !addr.Network.starts_with("fd");
  // addr must already carry the real port, because the default origins include it.
  h->allowed = allowedOrigins(admin, addr);
  h->enforceOrigin = admin.EnforceOrigin;

  const std::string label = "admin";
  auto fn = [](Error (*f)(http::ResponseWriter&, http::Request&)) {
    return std::make_shared<AdminHandlerFunc>(f);
  };
  h->add("/config/", label, fn(handleConfig));
  h->add("/id/", label, fn(handleConfigID));
  h->add("/stop", label, fn(handleStop));
  h->add("/debug/pprof/", label, fn(servePprofIndex));
  h->add("/debug/pprof/cmdline", label, fn(servePprofCmdline));
  h->add("/debug/pprof/profile", label, fn(servePprofUnsupported));
  h->add("/debug/pprof/symbol", label, fn(servePprofSymbol));
  h->add("/debug/pprof/trace", label, fn(servePprofUnsupported));
  h->add("/debug/vars", label, fn(serveVars));

  for (const ModuleInfo& info : GetModules("admin.api")) {
    ModulePtr mod = info.New();
    auto* router = dynamic_cast<AdminRouter*>(mod.get());
    if (!router) Fatal(text::Sprintf("module is not an admin router: %s", info.ID.String()));
    // Provision comes before Routes, so a module can set up what its routes will use. An error
    // here gives up the whole handler, not just this module.
    if (auto* p = dynamic_cast<Provisioner*>(mod.get())) {
      if (Error err = p->Provision(ctx); err) {
        return Errorf("provisioning admin router module %s: %v", info.ID.String(), err);
      }
    }
    // These routes come after the built-in ones, and match keeps the earlier of two equal
    // patterns. A module therefore cannot replace "/config/", though it can add a longer pattern
    // below it.
    for (AdminRoute& rt : router->Routes()) {
      // The module stays alive as long as its routes.
      auto keep = rt.Handler;
      h->add(rt.Pattern, label,
             std::make_shared<AdminHandlerFunc>([mod, keep](http::ResponseWriter& w, http::Request& r) {
               return keep->ServeHTTP(w, r);
             }));
    }
  }
  return h;
}

struct UrlArray final : logger::ArrayMarshaler {
  // Points at the caller's list, which has to outlive the log call.
  const std::vector<OriginURL>* v;
  explicit UrlArray(const std::vector<OriginURL>& x) : v(&x) {}
  errors::Error MarshalLogArray(logger::ArrayEncoder& enc) const override {
    for (const auto& o : *v) enc.AppendString(o.String());
    return {};
  }
};

}  // namespace

Error NewAPIError(int status, Error err, std::string message, std::vector<warning::Warning> warnings) {
  APIError d;
  d.HTTPStatus = status;
  d.Err = err;
  d.Message = std::move(message);
  d.Warnings = std::move(warnings);
  // The error's text is that of err, with message used when there is no err. An empty message
  // stays empty in the details until handleError fills it from err for the reply.
  std::string text = err ? err.Message() : d.Message;
  std::vector<Error> wrapped;
  if (err) wrapped.push_back(err);
  return errors::WithDetail(std::move(text), std::move(d), std::move(wrapped));
}

// Null when err carries other details or none, since casting a null pointer gives null.
const APIError* AsAPIError(const Error& err) { return dynamic_cast<const APIError*>(err.GetDetail()); }

std::string DefaultAdminListen() {
  // The environment is read once, so a later change to the variable has no effect.
  static const std::string addr = [] {
    const char* env = std::getenv("QUARN_ADMIN");
    return env ? std::string(env) : std::string("localhost:2019");
  }();
  return addr;
}

const Error& ErrInternalRedir() {
  // One shared instance, because handleError recognizes the redirect by comparing with it.
  static const Error e = errors::New("internal redirect; re-authorization required");
  return e;
}

std::string SanitizeCode(int status) {
  // 0 means that the handler did not call WriteHeader. HTTP servers answer 200 in that case, so
  // both share one label.
  if (status == 0 || status == 200) return "200";
  return std::to_string(status);
}

namespace {

// Whether method is name (upper-case) written in all upper-case or all lower-case.
bool IsMethod(std::string_view method, std::string_view name) {
  if (method == name) return true;
  // method must be as long as name, which the switch in SanitizedMethodIndex sees to. "get"
  // matches GET, while "Get" does not.
  for (size_t j = 0; j < name.size(); ++j) {
    if (method[j] != static_cast<char>(name[j] - 'A' + 'a')) return false;
  }
  return true;
}

}  // namespace

size_t SanitizedMethodIndex(std::string_view method) {
  // The last entry of the table stands for any other method. The indexes below follow the order of
  // kSanitizedMethods and have to change along with it.
  constexpr size_t kOther = std::size(kSanitizedMethods) - 1;
  // Only the names of the method's length are compared.
  auto first = [&](std::initializer_list<size_t> candidates) {
    for (size_t i : candidates) {
      if (IsMethod(method, kSanitizedMethods[i])) return i;
    }
    return kOther;
  };
  switch (method.size()) {
    case 3: return first({0, 2});  // GET, PUT
    case 4: return first({1, 3});  // HEAD, POST
    case 5: return first({7, 8});  // TRACE, PATCH
    case 6: return first({4});     // DELETE
    case 7: return first({5, 6});  // CONNECT, OPTIONS
    default: return kOther;
  }
}

std::string SanitizeMethod(std::string_view method) {
  return std::string(kSanitizedMethods[SanitizedMethodIndex(method)]);
}

void SetLastReloadSuccessful(bool ok) {
  CoreMetrics& m = Metrics();
  m.reload_ok->Set(ok ? 1 : 0);
  // The time moves on success alone, so after a failed reload it still tells how long ago the last
  // good one was.
  if (ok) m.reload_ts->SetToCurrentTime();
}

Result<NetworkAddress> parseAdminListenAddr(std::string_view addr, std::string_view default_addr) {
  auto repl = NewReplacer();
  auto expanded = repl->ReplaceOrErr(addr, true, true);
  if (!expanded.ok()) return Errorf("replacing listen address: %v", expanded.error());
  std::string input = *expanded;
  // The default goes in after the expansion, so placeholders in default_addr are not replaced
  // here.
  if (input.empty()) input = std::string(default_addr);
  auto na = ParseNetworkAddressWithDefaults(input, "tcp", 0);
  if (!na.ok()) return Errorf("parsing listener address: %v", na.error());
  // A range covering ports 2019 to 2021 has size 3 and is refused, because an Endpoint holds a
  // single server and address.
  if (na->PortRangeSize() != 1) {
    return Errorf("must be exactly one listener address; cannot listen on: %s", na->String());
  }
  return *na;
}

std::vector<OriginURL> allowedOrigins(const AdminConfig& admin, const NetworkAddress& addr) {
  std::vector<OriginURL> out;
  if (admin.Origins) {
    for (const auto& o : *admin.Origins) addOrigin(out, o);
  }
  if (!admin.Origins && !addr.Network.starts_with("unix") && !addr.Network.starts_with("fd")) {
    if (addr.isLoopback()) {
      for (const char* h : {"localhost", "[::1]", "127.0.0.1"}) addOrigin(out, std::string(h) + ":" + addr.port());
    } else {
      addOrigin(out, JoinHostPort(addr.Host, addr.port()));
    }
  }
  return out;
}

std::string LocalAdminAddress() {
  ServerState& s = Servers();
  std::lock_guard lock(s.mu);
  return s.local.server ? s.local.address : "";
}

Error stopAdminServer(const std::shared_ptr<http::Server>& server, const std::string& address) {
  if (!server) return errors::New("no admin server");
  // Shutdown gets 10 seconds. The timeout message below repeats that number, so the two have to be
  // changed together.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), timeutil::Second * 10);
  Error err = server->Shutdown(ctx);
  cancel();
  if (err) {
    if (errors::Is(err, context::DeadlineExceeded())) {
      return Errorf("shutting down admin server: %v", text::Sprintf("stopping admin server: %ds timeout", 10));
    }
    return Errorf("shutting down admin server: %v", err);
  }
  AdminLog().Info("stopped previous server", logger::String("address", address));
  return {};
}

Error stopLocalAdminServer() {
  Endpoint ep;
  {
    ServerState& s = Servers();
    std::lock_guard lock(s.mu);
    // Copied out so that the lock is not held during a shutdown of up to 10 seconds. s.local is
    // not cleared, so LocalAdminAddress still reports the address afterwards.
    ep = s.local;
  }
  return stopAdminServer(ep.server, ep.address);
}

void retireServer(Endpoint ep) {
  if (!ep.server) return;
  // Run as a task, so the caller does not wait for the shutdown. The captured copy of ep keeps the
  // server alive until then, and a failure is logged because there is no caller left to return it
  // to.
  task::Go([ep] {
    if (Error err = stopAdminServer(ep.server, ep.address); err) {
      AdminLog().Error("stopping current admin endpoint", logger::Err(err));
    }
  });
}

void settleAdminServerChange(bool success) {
  ServerState& s = Servers();
  Endpoint stop;
  std::shared_ptr<http::Handler> drop;  // released outside the lock: it owns modules
  {
    std::lock_guard lock(s.mu);
    // A repeated call, or one after a change that failed before installing anything, finds nothing
    // pending and leaves the endpoint alone.
    if (!s.pending) return;
    s.pending = false;
    if (s.previous_handler) {
      // After a failed change the swap below puts the old handler back and leaves the new one in
      // drop; after a success drop still holds the old one.
      drop = std::move(s.previous_handler);
      // The configuration that stays active keeps the handler it was served by.
      if (!success && s.local.handler) drop = s.local.handler->Swap(std::move(drop));
    } else if (success) {
      // The old server was still running beside its replacement; it is stopped below, once the
      // lock is released.
      stop = std::move(s.previous);
    } else {
      // The configuration that stays active keeps the endpoint it was reached through.
      stop = std::move(s.local);
      s.local = std::move(s.previous);
    }
    s.previous = Endpoint{};
    s.previous_handler.reset();
  }
  retireServer(std::move(stop));
}

// An error returned from here leaves the running endpoint as it was, because pending is set after
// the last step that can fail. The lock is released between the test for reuse and the swap, so
// changes must come one at a time.
Error replaceLocalAdminServer(Config& cfg, const Context& ctx) {
  ServerState& s = Servers();
  // A change that was never settled counts as a success of the one before it.
  settleAdminServerChange(true);

  if (!cfg.Admin) {
    // Written into cfg itself, so the caller sees the default address too.
    cfg.Admin.emplace();
    cfg.Admin->Listen = DefaultAdminListen();
  }
  const AdminConfig& admin = *cfg.Admin;
  if (admin.Disabled) {
    AdminLog().Warn("admin endpoint disabled");
    std::lock_guard lock(s.mu);
    s.pending = true;
    // The old server is set aside but keeps running; settling the change stops it or brings it
    // back.
    s.previous = std::move(s.local);
    s.local = Endpoint{};
    return {};
  }

  auto addr = parseAdminListenAddr(admin.Listen, DefaultAdminListen());
  if (!addr.ok()) return addr.error();
  const std::string address = addr->String();

  // Same address: the running server takes the new handler, and no client of the
  // endpoint (the one that asked for this change among them) loses its connection.
  std::string bound;
  bool reuse = false;
  {
    std::lock_guard lock(s.mu);
    // An endpoint that asked for port 0 is also the one at the port it was given.
    if (s.local.server && (s.local.address == address || s.local.served == address)) {
      // If "localhost:0" was given port 40123, a later configuration that says "localhost:0" or
      // "localhost:40123" gets here.
      reuse = true;
      bound = s.local.bound;
    }
  }
  std::shared_ptr<net::Listener> ln;
  // Listening comes before the handler is built, because the origins may need the port that the
  // system picks. From then on, each error path has to close the listener.
  if (!reuse) {
    auto lv = addr->Listen(context::Background(), 0, ListenConfig{});
    if (!lv.ok()) return lv.error();
    ln = AsStreamListener(*lv);
    if (!ln) {
      (void)(*lv)->Close();
      return Errorf("admin endpoint must listen on a stream socket: %s", addr->String());
    }
    bound = ln->Addr().String();
  }

  // With port 0 the endpoint's own origins carry the port the system chose.
  NetworkAddress served = *addr;
  if (served.StartPort == 0 && !served.IsUnixNetwork() && !served.IsFdNetwork()) {
    std::string host, port;
    // SplitHostPort returns an error, so the port is taken over when there is none. Start and end
    // are set together, which keeps the range at one port.
    if (!net::SplitHostPort(bound, host, port)) served.StartPort = served.EndPort = std::stoull(port);
  }
  auto handler = newAdminHandler(admin, served, ctx);
  if (!handler.ok()) {
    if (ln) (void)ln->Close();
    return handler.error();
  }

  if (reuse) {
    std::lock_guard lock(s.mu);
    s.pending = true;
    // Swap returns the old handler, kept here for a rollback. The switchHandler's own mutex is
    // taken while s.mu is held, so code holding that mutex must not wait for s.mu.
    s.previous_handler = s.local.handler->Swap(*handler);
  } else {
    auto srv = std::make_shared<http::Server>();
    auto sw = std::make_shared<switchHandler>(*handler);
    srv->handler = sw;
    srv->read_timeout = timeutil::Second * 10;
    srv->read_header_timeout = timeutil::Second * 5;
    srv->idle_timeout = timeutil::Second * 60;
    srv->max_header_bytes = 65536;
    {
      std::lock_guard lock(s.mu);
      // Recorded before the serving task starts, so a request that arrives at once finds the new
      // endpoint in ServerState.
      s.pending = true;
      s.previous = std::move(s.local);
      s.local = Endpoint{srv, sw, address, bound, served.String()};
    }
    // The closure holds srv and ln, so both outlive this call. ErrServerClosed is the normal end
    // after a shutdown and is not logged as an error.
    task::GoDedicated(
        [srv, ln] {
          Error err = srv->Serve(ln);
          if (err && !errors::Is(err, http::ErrServerClosed())) {
            AdminLog().Error("admin server shutdown for unknown reason", logger::Err(err));
          }
        },
        "admin");
  }

  UrlArray origins((*handler)->allowed);
  AdminLog().Info("admin endpoint started", logger::String("address", address), logger::String("bound_address", bound),
                  logger::Bool("enforce_origin", admin.EnforceOrigin), logger::Array("origins", origins));
  if (!(*handler)->enforceHost) {
    AdminLog().Warn("admin endpoint on open interface; host checking disabled", logger::String("address", address));
  }
  return {};
}

// Hands over the function without calling it, so the registry is built when the factory is used.
void RegisterAdmin() { SetMetricsRegistryFactory(&NewRegistryWithCoreMetrics); }

}  // namespace quarn
