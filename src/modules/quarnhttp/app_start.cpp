// Start of the http app: one protocol server per Server, its listeners from the core's
// shared pool (wrapped by the listener wrappers), one serving task per listener.

#include <memory>

#include "modules/quarnhttp/app.h"
#include "modules/quarnhttp/listener_wrappers.h"
#include "platform/errors/errorf.h"
#include "platform/task/pool.h"
#include "quarn/listeners.h"

namespace quarnhttp {

namespace {

// The protocol server's handler: the request road of one Server.
class RoadHandler final : public http::Handler {
 public:
  explicit RoadHandler(Server* s) : s_(s) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override { s_->ServeHTTP(w, r); }

 private:
  Server* s_;
};

bool Serves(const std::vector<std::string>& protos, std::string_view p) {
  for (const auto& x : protos) {
    if (x == p) return true;
  }
  return false;
}

}  // namespace

std::function<void(std::string_view)> StdlibLogRouter(logger::Logger l) {
  return [l = std::move(l)](std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (line.substr(0, 19) == "http: panic serving") {
      l.Error(line);
    } else {
      l.Debug(line);
    }
  };
}

Error App::Start() {
  // The shutdown tasks keep the app alive past a reload, while old connections finish.
  if (quarn::Config* cfg = ctx_.cfg()) {
    for (const auto& [n, m] : cfg->apps) {
      if (m.get() == this) self_ = m;
    }
  }
  logger::Logger stdlib = logger_.Named("stdlib");

  for (auto& [name, srv] : Servers) {
    auto ps = std::make_shared<http::Server>();
    ps->read_timeout = srv.ReadTimeout;
    ps->read_header_timeout = srv.ReadHeaderTimeout;
    ps->write_timeout = srv.WriteTimeout;
    ps->idle_timeout = srv.IdleTimeout;
    ps->max_header_bytes = srv.MaxHeaderBytes;
    ps->handler = std::make_shared<RoadHandler>(&srv);
    ps->error_log = StdlibLogRouter(stdlib);
    srv.server = ps;
    srv.serving = std::make_shared<task::WaitGroup>();

    // TLS is refused at provisioning in this build, so there is no application-protocol
    // list to edit. Unencrypted HTTP/2 goes with "h2" or "h2c": by prior knowledge and
    // by "Upgrade: h2c".
    if (srv.protocol("h2") || srv.protocol("h2c")) {
      srv.h2server = std::make_shared<http::H2Server>();
      srv.h2server->options.h2c = true;
      if (Error e = srv.h2server->ConfigureServer(*ps, nullptr)) {
        return errors::Errorf("%s: configuring HTTP/2: %v", name, e);
      }
    }
    srv.configureServer(*ps);

    net::ListenConfig lc;
    if (srv.KeepAliveInterval.ns < 0) {
      lc.keep_alive = timeutil::Duration(-1);
    } else {
      lc.keep_alive = srv.KeepAliveIdle;
      lc.keep_alive_interval = srv.KeepAliveInterval;
      lc.keep_alive_count = static_cast<int>(srv.KeepAliveCount);
    }

    for (size_t i = 0; i < srv.Listen.size(); i++) {
      const std::string& entry = srv.Listen[i];
      auto parsed = quarn::ParseNetworkAddressWithDefaults(entry, "tcp", 0);
      if (!parsed.ok()) return errors::Errorf("%s: parsing listen address '%s': %v", name, entry, parsed.error());
      const quarn::NetworkAddress addr = *parsed;
      srv.addresses.push_back(addr);

      const std::vector<std::string>& protos =
          (srv.ListenProtocols && (*srv.ListenProtocols)[i]) ? *(*srv.ListenProtocols)[i] : srv.Protocols;
      const bool h1 = Serves(protos, "h1"), h2 = Serves(protos, "h2"), h2c = Serves(protos, "h2c"),
                 h3 = Serves(protos, "h3");

      for (uint64_t k = 0; k < addr.PortRangeSize(); k++) {
        const std::string hostport = addr.JoinHostPort(k);
        const bool use_tls = false;  // no TLS connection policies in this build

        if (h1 || (h2 && use_tls) || h2c) {
          auto lv = addr.Listen(ctx_, k, lc);
          if (!lv.ok()) return errors::Errorf("listening on %s: %v", addr.At(k).String(), lv.error());
          std::shared_ptr<net::Listener> ln = quarn::AsStreamListener(*lv);
          if (!ln) {
            (void)(*lv)->Close();
            return errors::Errorf("network '%s' cannot handle HTTP/1 or HTTP/2 connections", addr.Network);
          }
          srv.listened.emplace_back(addr.Network, hostport);
          // Wrappers up to the TLS placeholder, then TLS, then the rest.
          for (size_t w = 0; w < srv.listener_wrappers.size(); w++) {
            if (w == srv.tls_placeholder_index) {
              // TLS would wrap here.
              continue;
            }
            if (auto* lw = dynamic_cast<quarn::ListenerWrapper*>(srv.listener_wrappers[w].get())) {
              ln = lw->WrapListener(ln);
            }
          }

          // Cleartext connections of a protocol this address does not serve end here.
          HTTP2ListenerOptions h2opts;
          h2opts.use_tls = use_tls;
          h2opts.use_h1 = h1;
          h2opts.use_h2 = h2 || h2c;
          h2opts.tls_above = true;  // the protocol server terminates TLS itself
          h2opts.logger = logger_;
          ln = NewHTTP2Listener(std::move(ln), std::move(h2opts));

          if (!addr.IsUnixNetwork() && !addr.IsFdNetwork() && addr.StartPort == 0 && addr.EndPort == 0) {
            logger_.Info("port 0 listener", logger::String("input_address", entry),
                         logger::String("actual_address", ln->Addr().String()));
          }
          logger_.Debug("starting server loop", logger::String("address", ln->Addr().String()),
                        logger::Bool("tls", use_tls), logger::Bool("http3", false));

          srv.listeners.push_back(ln);
          srv.serving->Add(1);
          task::GoDedicated(
              [ps, ln, wg = srv.serving] {
                (void)ps->Serve(ln);
                wg->Done();
              },
              "http-serve");
        }

        if (h2 && !use_tls) {
          logger_.Warn("HTTP/2 skipped because it requires TLS", logger::String("network", addr.Network),
                       logger::String("addr", hostport));
        }
        if (h3) {
          if (addr.IsUnixNetwork()) {
            logger_.Warn("HTTP/3 disabled because Unix can't multiplex STREAM and DGRAM on same socket",
                         logger::String("file", hostport));
          } else {
            // HTTP/3 listeners (getHTTP3Network, the QUIC listener) need TLS.
            logger_.Warn("HTTP/3 skipped because it requires TLS", logger::String("network", addr.Network),
                         logger::String("addr", hostport));
          }
        }
      }
    }

    srv.logger.Info("server running", logger::String("name", name), logger::Strings("protocols", srv.Protocols));
  }
  // Automatic HTTPS (phase 2) hands the collected names to the tls app; none here.
  return {};
}

}  // namespace quarnhttp
