// TLS listeners: each accepted connection becomes a TLS server connection (its
// handshake runs on first use).

#include "platform/tls/tls.h"

namespace tls {

namespace {

class TLSListener final : public net::ListenerWrapper {
 public:
  TLSListener(std::shared_ptr<net::Listener> inner, ConfigPtr config)
      : net::ListenerWrapper(std::move(inner)), config_(std::move(config)) {}

 protected:
  std::shared_ptr<net::Conn> WrapConn(std::shared_ptr<net::Conn> c) override { return Server(std::move(c), config_); }

 private:
  ConfigPtr config_;
};

}  // namespace

std::shared_ptr<net::Listener> NewListener(std::shared_ptr<net::Listener> inner, ConfigPtr config) {
  return std::make_shared<TLSListener>(std::move(inner), std::move(config));
}

}  // namespace tls
