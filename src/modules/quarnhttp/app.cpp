/*
 * Turns the decoded configuration of the http app into servers that are ready to start, without
 * opening a socket. Provision first sets up the route matchers of every server, then metrics, and
 * then goes through the servers once more to fill in defaults, load sub-modules and build their
 * handler chains from the last handler backwards. It writes its results into the Server records in
 * place, and Start later reads the expanded addresses, timeouts and wrappers from there. Validate
 * changes nothing: it parses the addresses again and looks for clashes between servers, so it
 * relies on Provision having expanded their placeholders.
 */
#include "modules/quarnhttp/app.h"

#include <mutex>

#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/routes.h"
#include "platform/errors/errorf.h"
#include "platform/text/format.h"
#include "quarn/replacer.h"

namespace quarnhttp {

namespace {

constexpr int64_t kDefaultMaxHeaderBytes = 16384;
constexpr int64_t kDefaultMaxWriteChunk = 65536;
constexpr char kTLSPlaceholderID[] = "quarn.listeners.tls";

// A raw member that holds nothing: absent, null or an empty list.
bool RawEmpty(const json::Raw& raw) {
  std::string_view s = raw.view();
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  if (s.empty() || s == "null") return true;
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
    for (char c : s.substr(1, s.size() - 2)) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
  }
  return false;
}

}  // namespace

quarn::ModuleInfo App::QuarnModule() const {
  return {"http", [] { return std::make_shared<App>(); }};
}

// Returns at the first error and leaves the servers handled so far set up. Servers is a sorted
// map, so they are visited in name order. Its nodes don't move, which the raw Server pointers
// stored below depend on: an entry must not be erased or replaced while its chains or context are
// in use.
Error App::Provision(quarn::Context ctx) {
  ctx_ = ctx;
  logger_ = ctx.Logger(*this);

  // The tls app (connection policies, automatic HTTPS, ACME challenges) comes with a
  // later build; servers that need it are refused below.

  if (auto ev = ctx.App("events"); !ev.ok()) {
    return errors::Errorf("getting events app: %v", ev.error());
  }

  std::shared_ptr<quarn::Replacer> repl = quarn::NewReplacer();

  // Automatic HTTPS (phase 1) provisions the routes' matchers, since it reads the host
  // matchers; without it they are provisioned here, with the app's context as well.
  for (auto& [name, srv] : Servers) {
    if (Error e = ProvisionRouteMatchers(srv.Routes, ctx)) {
      return errors::Errorf("server %s: setting up route matchers: %v", name, e);
    }
  }

  if (Metrics) {
    Metrics->state = std::make_shared<quarnhttp::Metrics::State>();
    Metrics->ScanConfigForHosts(*this);
    if (Error e = Metrics->ProvisionOTLP(ctx)) return e;
  }

  for (auto& [name, srv] : Servers) {
    // Modules loaded through sc can find their server under this key, so the plain ctx would not
    // do for the loads below.
    quarn::Context sc = ctx.WithValue(ServerCtxKey(), &srv);
    srv.name = name;
    srv.app = this;
    srv.ctx = sc;
    srv.logger = logger_.Named("log");
    srv.error_logger = logger_.Named("log.error");

    // Of the per-server object only PerHost is carried over, and it can switch the shared option
    // on but never off.
    if (!RawEmpty(srv.Metrics)) {
      srv.logger.Warn("per-server 'metrics' is deprecated; use 'metrics' in the root 'http' app instead");
      quarnhttp::Metrics per_server;
      if (Error e = json::Unmarshal(srv.Metrics.view(), per_server)) return errors::Errorf("server %s: metrics: %v", name, e);
      if (!Metrics) Metrics.emplace();
      if (per_server.PerHost) Metrics->PerHost = true;
    }

    if (srv.Logs) {
      srv.Logs->NormalizeLoggerNames();
      srv.access_logger = logger_.Named("log.access");
      srv.has_access_logger = true;
      srv.Logs->PrepareLoggers(srv.access_logger);
      // The error logger is prepared with the same log settings, and this happens only for servers
      // that configure logs.
      srv.Logs->PrepareLoggers(srv.error_logger);
      if (srv.Logs->Trace) {
        srv.trace_logger = logger_.Named("log.trace");
        srv.has_trace_logger = true;
        // From now on every handler that runs asks its server; until a server traces,
        // running a handler costs no call.
        SetHandlerTraceFunc(&TraceHandler);
      }
    }

    if (srv.Protocols.empty()) srv.Protocols = DefaultProtocols();

    // The two lists are parallel: Start looks up the protocols of Listen[i] at index i, so a
    // shorter list would be read past its end. A null entry is left alone and makes Start fall
    // back to the server's own Protocols.
    if (srv.ListenProtocols) {
      if (srv.ListenProtocols->size() != srv.Listen.size()) {
        return errors::Errorf("server %s: listener protocols count does not match address count: %d != %d", name,
                              static_cast<int64_t>(srv.ListenProtocols->size()),
                              static_cast<int64_t>(srv.Listen.size()));
      }
      for (auto& entry : *srv.ListenProtocols) {
        if (entry) entry = srv.listenerProtocolsWithDefaults(*entry);
      }
    }

    if (srv.MaxHeaderBytes < 1) srv.MaxHeaderBytes = kDefaultMaxHeaderBytes;

    if (!RawEmpty(srv.TrustedProxiesRaw)) {
      auto tp = sc.LoadModule(srv, &Server::TrustedProxiesRaw);
      if (!tp.ok()) return errors::Errorf("loading trusted proxies modules: %v", tp.error());
      srv.SetTrustedProxies(*tp);
    }

    if (srv.ClientIPHeaders.empty()) srv.ClientIPHeaders = {"X-Forwarded-For"};

    if (Error e = srv.provisionUnderscoreHeaders()) return errors::Errorf("server %s: %v", name, e);
    if (Error e = srv.provisionDotHeaders()) return errors::Errorf("server %s: %v", name, e);

    // The expanded text replaces the configured one, because the HTTPS port check below, Validate
    // and Start all parse srv.Listen again.
    for (size_t i = 0; i < srv.Listen.size(); i++) {
      auto expanded = repl->ReplaceOrErr(srv.Listen[i], true, true);
      if (!expanded.ok()) {
        return errors::Errorf("server %s, listener %d: %v", name, static_cast<int64_t>(i), expanded.error());
      }
      srv.Listen[i] = std::move(*expanded);
    }

    // Start walks this list in order and skips the entry at tls_placeholder_index, which only
    // marks where TLS belongs. Wrappers [A, B] become [placeholder, A, B] with index 0, while [A,
    // placeholder, B] stays as it is with index 1.
    if (!srv.ListenerWrappersRaw.empty()) {
      auto loaded = sc.LoadModule(srv, &Server::ListenerWrappersRaw);
      if (!loaded.ok()) return errors::Errorf("loading listener wrapper modules: %v", loaded.error());
      bool has_tls_placeholder = false;
      for (size_t i = 0; i < loaded->size(); i++) {
        const quarn::ModulePtr& w = (*loaded)[i];
        if (w->QuarnModule().ID.String() == kTLSPlaceholderID) {
          if (i == 0) {
            return errors::New(
                "it is unnecessary to specify the TLS listener wrapper in the first position because that is the "
                "default");
          }
          if (has_tls_placeholder) return errors::New("TLS listener wrapper can only be specified once");
          has_tls_placeholder = true;
        }
        srv.listener_wrappers.push_back(w);
      }
      if (!has_tls_placeholder && !srv.listener_wrappers.empty()) {
        // The TLS layer goes first unless the configuration placed it.
        quarn::ModulePtr placeholder;
        if (auto info = quarn::GetModule(kTLSPlaceholderID); info.ok()) placeholder = info->New();
        srv.listener_wrappers.insert(srv.listener_wrappers.begin(), placeholder);
        srv.tls_placeholder_index = 0;
      } else {
        // The index is searched for in the finished list. The duplicate check above guarantees at
        // most one match, and with no wrappers the loop does nothing.
        for (size_t i = 0; i < srv.listener_wrappers.size(); i++) {
          if (srv.listener_wrappers[i]->QuarnModule().ID.String() == kTLSPlaceholderID) srv.tls_placeholder_index = i;
        }
      }
    }

    if (!srv.PacketConnWrappersRaw.empty()) {
      auto loaded = sc.LoadModule(srv, &Server::PacketConnWrappersRaw);
      if (!loaded.ok()) return errors::Errorf("loading packet conn wrapper modules: %v", loaded.error());
      srv.packet_conn_wrappers = std::move(*loaded);
    }

    // The chain is built from its end: this handler is what a request reaches when no route
    // answers it, and it is the whole chain when there are no routes.
    std::shared_ptr<Handler> next = Unowned(UnhandledHandler());
    if (!srv.Routes.empty()) {
      // Handlers must be provisioned before CompileRoutes links them. The metrics argument points
      // into the app's own optional rather than to a copy, and is null when metrics are off.
      if (Error e = ProvisionRouteHandlers(srv.Routes, sc, Metrics ? &*Metrics : nullptr)) {
        return errors::Errorf("server %s: setting up route handlers: %v", name, e);
      }
      next = CompileRoutes(srv.Routes, next);
    }
    if (srv.StrictSNIHost.value_or(false)) {
      // The lambda holds the server by raw pointer, which stays valid as long as the map entry
      // does, and shares ownership of next, so the compiled routes live as long as the chain.
      Server* s = &srv;
      srv.primary_handler_chain = MakeHandlerFunc(
          [s, next](http::ResponseWriter& w, http::Request& r) { return s->enforcementHandler(w, r, *next); });
    } else {
      // The strict SNI check passes every request through when it is off.
      srv.primary_handler_chain = next;
    }

    if (srv.Errors) {
      // Error routes were not part of the matcher pass above, so they go through ProvisionRoutes
      // as a whole. Their chain ends in a different handler from the main one.
      if (Error e = ProvisionRoutes(srv.Errors->Routes, sc)) {
        return errors::Errorf("server %s: setting up error handling routes: %v", name, e);
      }
      srv.error_handler_chain = CompileRoutes(srv.Errors->Routes, Unowned(ErrorStatusHandler()));
    }

    // Named routes are provisioned without metrics and are not compiled into either chain here.
    for (auto& [route_name, route] : srv.NamedRoutes) {
      if (Error e = route.Provision(sc, nullptr)) {
        return errors::Errorf("server %s: setting up named route '%s' handlers: %v", name, route_name, e);
      }
    }

    if (!RawEmpty(srv.TLSConnPolicies)) {
      return errors::Errorf(
          "server %s: TLS connection policies need the tls app, which is not available in this build", name);
    }
    // Automatic HTTPS would serve the HTTPS port with TLS: refuse rather than answer
    // plain HTTP there.
    if (!(srv.AutoHTTPS && srv.AutoHTTPS->Disabled)) {
      for (const std::string& entry : srv.Listen) {
        auto addr = quarn::ParseNetworkAddressWithDefaults(entry, "tcp", 0);
        // An address that doesn't parse is passed over here because Validate reports it, and Unix
        // and fd networks have no port to compare.
        if (!addr.ok() || addr->IsUnixNetwork() || addr->IsFdNetwork()) continue;
        const uint64_t https = static_cast<uint64_t>(httpsPort());
        // The whole range is tested: with the default HTTPS port, 440-450 is refused because 440
        // <= 443 <= 450, while port 0 passes because 443 <= 0 is false.
        if (addr->StartPort <= https && https <= addr->EndPort) {
          return errors::Errorf(
              "server %s: listening on the HTTPS port %d needs automatic HTTPS and the tls app, which is not "
              "available in this build (set automatic_https.disable to serve plain HTTP there)",
              name, static_cast<int64_t>(https));
        }
      }
    }

    // Zero means unset for these timeouts, so a configuration can't use 0 to turn one off.
    // Negative values are kept as they are. ReadTimeout and WriteTimeout get no default here.
    if (srv.IdleTimeout == quarn::Duration()) srv.IdleTimeout = quarn::Duration(timeutil::Minute.ns * 5);
    if (srv.ReadHeaderTimeout == quarn::Duration()) srv.ReadHeaderTimeout = quarn::Duration(timeutil::Minute.ns);
    if (srv.ReadIdleTimeout == quarn::Duration()) srv.ReadIdleTimeout = quarn::Duration(timeutil::Minute.ns);
    if (srv.WriteIdleTimeout == quarn::Duration()) srv.WriteIdleTimeout = quarn::Duration(timeutil::Minute.ns);
    if (srv.MaxWriteChunk == 0) srv.MaxWriteChunk = kDefaultMaxWriteChunk;
  }
  return {};
}

// One map spans all servers, so a clash is found between two servers as well as within one.
Error App::Validate() {
  std::map<std::string, std::string> claimed;  // address -> server that claimed it
  for (const auto& [name, srv] : Servers) {
    for (const std::string& entry : srv.Listen) {
      auto addr = quarn::ParseNetworkAddressWithDefaults(entry, "tcp", 0);
      if (!addr.ok()) return errors::Errorf("invalid listener address '%s': %v", entry, addr.error());
      // Ranges are claimed port by port so that overlaps show up: if one server lists 8080-8082
      // and another 8081 on the same host, the second fails at 8081. Keys are compared as text and
      // include the network, so the same port on tcp and udp doesn't clash.
      for (uint64_t p = 0; p < addr->PortRangeSize(); p++) {
        uint64_t port = addr->StartPort + p;
        std::string full = quarn::JoinNetworkAddress(addr->Network, addr->Host, std::to_string(port));
        // try_emplace leaves an existing entry untouched, so on a clash it->second still names the
        // server that claimed the address first.
        auto [it, inserted] = claimed.try_emplace(full, name);
        if (!inserted) {
          return errors::Errorf("server %s: listener address repeated: %s (already claimed by server '%s')", name,
                                full, it->second);
        }
      }
    }
    if (srv.Logs) {
      for (const auto& [host, names] : srv.Logs->LoggerNames) {
        // A successful split means the key carries a port: "example.com:443" is rejected and
        // "example.com" is accepted.
        if (quarn::SplitHostPort(host).ok()) {
          return errors::Errorf("server %s: logger name must not have a port: %s", name, host);
        }
      }
    }
  }
  return {};
}

}  // namespace quarnhttp
