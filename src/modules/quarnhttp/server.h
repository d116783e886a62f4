#pragma once
// One server of the http app: its configuration (the JSON record under
// apps.http.servers), what provisioning builds from it, and the request road
// (ServeHTTP) that every request of its listeners takes, whatever the protocol.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/quarnhttp/access_log.h"
#include "modules/quarnhttp/auto_https.h"
#include "modules/quarnhttp/error_config.h"
#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/routes.h"
#include "platform/context/context.h"
#include "platform/http/h1_server.h"
#include "platform/http/h2_server.h"
#include "platform/json/json.h"
#include "platform/logger/logger.h"
#include "platform/net/conn.h"
#include "platform/task/pool.h"
#include "platform/timeutil/time.h"
#include "quarn/context.h"
#include "quarn/duration.h"
#include "quarn/listener_wrapper.h"
#include "quarn/network_address.h"

namespace quarnhttp {

class App;
class RequestState;
class IPRangeSource;

// A header-name prefix kept (allow) and its hyphenated look-alike dropped (drop).
struct AliasPrefixRule {
  std::string allow;
  std::string drop;
};

// What an allow-list entry list turns into (see ProvisionHeaderAliasAllowlist).
struct HeaderAliasAllowlist {
  std::vector<std::string> exact_allow;
  std::vector<std::string> exact_drop;
  std::vector<AliasPrefixRule> prefix_rules;
};

// Entries of expected_underscore_headers / expected_dot_headers: "x_custom_id" keeps
// X_custom_id and drops X-Custom-Id; a trailing "*" makes a prefix rule.
Result<HeaderAliasAllowlist> ProvisionHeaderAliasAllowlist(const std::vector<std::string>& entries, char sep,
                                                           std::string_view setting);

class Server {
 public:
  Server();
  ~Server();
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;

  // ---- configuration ----
  std::vector<std::string> Listen;
  std::vector<json::Raw> ListenerWrappersRaw;
  std::vector<json::Raw> PacketConnWrappersRaw;
  quarn::Duration ReadTimeout;
  quarn::Duration ReadHeaderTimeout;
  quarn::Duration ReadIdleTimeout;
  int64_t ReadMinRate = 0;
  quarn::Duration WriteTimeout;
  quarn::Duration WriteIdleTimeout;
  int64_t WriteMinRate = 0;
  int64_t MaxWriteChunk = 0;
  quarn::Duration IdleTimeout;
  quarn::Duration KeepAliveInterval;
  quarn::Duration KeepAliveIdle;
  int64_t KeepAliveCount = 0;
  int64_t MaxHeaderBytes = 0;
  bool EnableFullDuplex = false;
  std::vector<std::string> ExpectedUnderscoreHeaders;
  std::vector<std::string> ExpectedDotHeaders;
  RouteList Routes;
  std::optional<HTTPErrorConfig> Errors;
  std::map<std::string, Route> NamedRoutes;
  // Kept raw until the tls app exists: a server that has any is refused.
  json::Raw TLSConnPolicies;
  std::optional<AutoHTTPSConfig> AutoHTTPS;
  std::optional<bool> StrictSNIHost;
  json::Raw TrustedProxiesRaw;
  std::vector<std::string> ClientIPHeaders;
  int64_t TrustedProxiesStrict = 0;
  bool TrustedProxiesUnix = false;
  // The access-log settings; absent: no access log.
  std::optional<ServerLogConfig> Logs;
  std::vector<std::string> Protocols;
  // One list per Listen entry; a null entry means Protocols.
  std::optional<std::vector<std::optional<std::vector<std::string>>>> ListenProtocols;
  std::optional<bool> Allow0RTT;
  json::Raw Metrics;  // deprecated; folded into the app's metrics

  QUARN_JSON_FIELDS(
      Server, QUARN_FIELD(Listen, "listen", json::OmitEmpty),
      QUARN_MODULE_FIELD(ListenerWrappersRaw, "listener_wrappers", "namespace=quarn.listeners inline_key=wrapper"),
      QUARN_MODULE_FIELD(PacketConnWrappersRaw, "packet_conn_wrappers",
                         "namespace=quarn.packetconns inline_key=wrapper"),
      QUARN_FIELD(ReadTimeout, "read_timeout", json::OmitEmpty),
      QUARN_FIELD(ReadHeaderTimeout, "read_header_timeout", json::OmitEmpty),
      QUARN_FIELD(ReadIdleTimeout, "read_idle_timeout", json::OmitEmpty),
      QUARN_FIELD(ReadMinRate, "read_min_rate", json::OmitEmpty),
      QUARN_FIELD(WriteTimeout, "write_timeout", json::OmitEmpty),
      QUARN_FIELD(WriteIdleTimeout, "write_idle_timeout", json::OmitEmpty),
      QUARN_FIELD(WriteMinRate, "write_min_rate", json::OmitEmpty),
      QUARN_FIELD(MaxWriteChunk, "max_write_chunk", json::OmitEmpty),
      QUARN_FIELD(IdleTimeout, "idle_timeout", json::OmitEmpty),
      QUARN_FIELD(KeepAliveInterval, "keepalive_interval", json::OmitEmpty),
      QUARN_FIELD(KeepAliveIdle, "keepalive_idle", json::OmitEmpty),
      QUARN_FIELD(KeepAliveCount, "keepalive_count", json::OmitEmpty),
      QUARN_FIELD(MaxHeaderBytes, "max_header_bytes", json::OmitEmpty),
      QUARN_FIELD(EnableFullDuplex, "enable_full_duplex", json::OmitEmpty),
      QUARN_FIELD(ExpectedUnderscoreHeaders, "expected_underscore_headers", json::OmitEmpty),
      QUARN_FIELD(ExpectedDotHeaders, "expected_dot_headers", json::OmitEmpty),
      QUARN_FIELD(Routes, "routes", json::OmitEmpty), QUARN_FIELD(Errors, "errors", json::OmitEmpty),
      QUARN_FIELD(NamedRoutes, "named_routes", json::OmitEmpty),
      QUARN_FIELD(TLSConnPolicies, "tls_connection_policies", json::OmitEmpty),
      QUARN_FIELD(AutoHTTPS, "automatic_https", json::OmitEmpty),
      QUARN_FIELD(StrictSNIHost, "strict_sni_host", json::OmitEmpty),
      QUARN_MODULE_FIELD(TrustedProxiesRaw, "trusted_proxies", "namespace=http.ip_sources inline_key=source"),
      QUARN_FIELD(ClientIPHeaders, "client_ip_headers", json::OmitEmpty),
      QUARN_FIELD(TrustedProxiesStrict, "trusted_proxies_strict", json::OmitEmpty),
      QUARN_FIELD(TrustedProxiesUnix, "trusted_proxies_unix", json::OmitEmpty),
      QUARN_FIELD(Logs, "logs", json::OmitEmpty), QUARN_FIELD(Protocols, "protocols", json::OmitEmpty),
      QUARN_FIELD(ListenProtocols, "listen_protocols", json::OmitEmpty),
      QUARN_FIELD(Allow0RTT, "allow_0rtt", json::OmitEmpty), QUARN_FIELD(Metrics, "metrics", json::OmitEmpty))

  // ---- set at provisioning (read-only while serving) ----
  std::string name;
  App* app = nullptr;
  quarn::Context ctx;  // the app's context carrying this server under "server"
  logger::Logger logger;        // http.log
  logger::Logger error_logger;  // http.log.error
  logger::Logger access_logger;  // http.log.access (only with logs)
  logger::Logger trace_logger;   // http.log.trace (only with tracing)
  bool has_access_logger = false;
  bool has_trace_logger = false;
  quarn::ModulePtr trusted_proxies;  // the IP range source, or nullptr (set with SetTrustedProxies)
  // trusted_proxies as the range source it is, found once when it is set so that
  // requests do not look it up.
  IPRangeSource* trusted_proxy_ranges = nullptr;
  void SetTrustedProxies(quarn::ModulePtr source);
  // Listener wrappers in order; when not empty, the one at tls_placeholder_index marks
  // where the TLS layer goes (it may be nullptr when no placeholder module exists).
  std::vector<quarn::ModulePtr> listener_wrappers;
  size_t tls_placeholder_index = 0;
  std::vector<quarn::ModulePtr> packet_conn_wrappers;
  std::shared_ptr<Handler> primary_handler_chain;
  std::shared_ptr<Handler> error_handler_chain;
  HeaderAliasAllowlist underscore_headers;
  HeaderAliasAllowlist dot_headers;

  // ---- set by Start ----
  // Shared with the shutdown tasks, which may outlive a reload. h2server is declared
  // first so that it outlives the protocol server's serving.
  std::shared_ptr<http::H2Server> h2server;
  std::shared_ptr<http::Server> server;
  std::shared_ptr<task::WaitGroup> serving;  // one per served listener
  std::vector<quarn::NetworkAddress> addresses;
  // The one-port addresses this server holds a pooled socket for, as the pool knows
  // them (network and host:port): what stop looks at for the shutdown delay.
  std::vector<std::pair<std::string, std::string>> listened;
  std::vector<std::shared_ptr<net::Listener>> listeners;

  // When a delayed shutdown of this server is scheduled; written by the app's stop
  // while requests read it (the http.shutting_down placeholders).
  std::optional<timeutil::Time> ShutdownAt() const;
  void SetShutdownAt(timeutil::Time t);

  const std::string& Name() const { return name; }
  // The stream listeners being served.
  const std::vector<std::shared_ptr<net::Listener>>& Listeners() const { return listeners; }

  // ---- the request road ----
  // The entry point of every request; the handler of both protocol servers.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  // The request checks, then the primary chain.
  Error serveHTTP(http::ResponseWriter& w, http::Request& r);
  // The strict SNI check in front of next.
  Error enforcementHandler(http::ResponseWriter& w, http::Request& r, Handler& next);

  // Header-name allow-lists (expected_underscore_headers / expected_dot_headers).
  Error provisionUnderscoreHeaders();
  Error provisionDotHeaders();
  bool isHyphenatedVariant(std::string_view canonical_name) const;
  // The error path of the road: error routes, or the error's status with no body.
  void handleError(http::ResponseWriter& w, http::Request& r, RequestState& st, const Error& err,
                   timeutil::Duration duration);
  // Drops header names with "_" or "." as the allow-lists say.
  void filterHeaderNames(http::Request& r) const;

  // ---- protocols and hooks ----
  bool protocol(std::string_view proto) const;
  std::vector<std::string> listenerProtocolsWithDefaults(const std::vector<std::string>& protos) const;
  bool listenersUseAnyPortOtherThan(uint64_t port) const;
  bool hasListenerAddress(std::string_view full_addr) const;

  using ConnStateFunc = std::function<void(net::Conn&, http::ConnState)>;
  using ConnContextFunc = std::function<context::Context(const context::Context&, net::Conn&)>;
  using StopFunc = std::function<Error(const context::Context&)>;
  void RegisterConnState(ConnStateFunc f) { conn_state_funcs_.push_back(std::move(f)); }
  void RegisterConnContext(ConnContextFunc f) { conn_context_funcs_.push_back(std::move(f)); }
  void RegisterOnShutdown(std::function<void()> f) { on_shutdown_funcs_.push_back(std::move(f)); }
  void RegisterOnStop(StopFunc f) { on_stop_funcs_.push_back(std::move(f)); }
  const std::vector<StopFunc>& onStopFuncs() const { return on_stop_funcs_; }

  // Applies the registered connection hooks to the protocol server.
  void configureServer(http::Server& s);

 private:
  struct ShutdownAtCell;
  std::unique_ptr<ShutdownAtCell> shutdown_at_;
  std::vector<ConnStateFunc> conn_state_funcs_;
  std::vector<ConnContextFunc> conn_context_funcs_;
  std::vector<std::function<void()>> on_shutdown_funcs_;
  std::vector<StopFunc> on_stop_funcs_;
};

// The host of a Host value: without its port when it splits into host and port (one
// colon, or a bracketed address and a port), else the whole value.
std::string_view HostPart(std::string_view hostport);

// The trace entry of a handler about to run, on its server's trace logger (when the
// server's logs enable tracing).
void TraceHandler(http::Request& r, const quarn::Module& handler);

// The key under which a server's provisioning context carries the Server*.
const void* ServerCtxKey();

// The QUIC listener network for a listen network ("tcp" -> "udp"), or
// "network '%s' cannot handle HTTP/3 connections".
Result<std::string> getHTTP3Network(std::string_view network);

// The default protocols: "h1", "h2", "h3".
const std::vector<std::string>& DefaultProtocols();

}  // namespace quarnhttp
