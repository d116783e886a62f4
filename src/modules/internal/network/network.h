#pragma once
// Forward-proxy choice for outgoing HTTP requests: the modules of namespace
// quarn.network_proxy ("url": a fixed proxy URL, possibly with placeholders; "none").

#include <functional>
#include <optional>
#include <string>

#include "platform/http/request.h"
#include "platform/logger/logger.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/adapter.h"

namespace quarn {

// For each outgoing request: the proxy's URL, nullopt for a direct connection, or an
// error that fails the request.
using ProxyFunction = std::function<Result<std::optional<http::URL>>(const http::Request&)>;

// A module that tells an HTTP client which proxy to use; an empty function leaves the
// choice to the client.
class ProxyFuncProducer {
 public:
  virtual ~ProxyFuncProducer() = default;
  virtual ProxyFunction ProxyFunc() = 0;
};

}  // namespace quarn

namespace network {

// quarn.network_proxy.url
class ProxyFromURL final : public quarn::Module,
                           public quarn::Provisioner,
                           public quarn::Validator,
                           public quarn::ProxyFuncProducer,
                           public quarnfile::Unmarshaler {
 public:
  std::string URL;

  QUARN_JSON_FIELDS(ProxyFromURL, QUARN_FIELD(URL, "url"))

  quarn::ModuleInfo QuarnModule() const override;
  Error Provision(quarn::Context ctx) override;
  Error Validate() override;
  quarn::ProxyFunction ProxyFunc() override;
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

 private:
  quarn::Context ctx_;
  logger::Logger logger_;
};

// quarn.network_proxy.none
class ProxyFromNone final : public quarn::Module, public quarn::ProxyFuncProducer, public quarnfile::Unmarshaler {
 public:
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-local-typedefs"
  QUARN_JSON_FIELDS(ProxyFromNone)
#pragma GCC diagnostic pop
  quarn::ModuleInfo QuarnModule() const override;
  quarn::ProxyFunction ProxyFunc() override { return {}; }
  Error UnmarshalQuarnfile(quarnfile::Dispenser&) override { return {}; }
};

void RegisterModules();

}  // namespace network
