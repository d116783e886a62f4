#pragma once
// The config loader "quarn.config_loaders.http": pulls the whole configuration document
// from an HTTP endpoint, with retries, and adapts the body by the adapter its setting or
// the response's Content-Type names.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/result.h"
#include "platform/json/json.h"
#include "quarn/context.h"
#include "quarn/duration.h"
#include "quarn/modules.h"

namespace context {
class Context;
}
namespace http {
class Client;
class Request;
struct Response;
}  // namespace http
namespace tls {
struct Config;
}

namespace quarnconfig {

// Client TLS settings of the loader.
struct HTTPLoaderTLS {
  // Present this instance's identity certificate; the two certificate files are then ignored.
  bool UseServerIdentity = false;
  std::string ClientCertificateFile;
  std::string ClientCertificateKeyFile;
  // When set, the only trusted roots.
  std::vector<std::string> RootCAPEMFiles;

  QUARN_JSON_FIELDS(HTTPLoaderTLS,
                    QUARN_FIELD(UseServerIdentity, "use_server_identity", json::OmitEmpty),
                    QUARN_FIELD(ClientCertificateFile, "client_certificate_file", json::OmitEmpty),
                    QUARN_FIELD(ClientCertificateKeyFile, "client_certificate_key_file", json::OmitEmpty),
                    QUARN_FIELD(RootCAPEMFiles, "root_ca_pem_files", json::OmitEmpty))
};

class HTTPLoader final : public quarn::Module, public quarn::ConfigLoader {
 public:
  std::string Method;  // placeholders allowed; empty means GET
  std::string URL;     // placeholders allowed
  // Header name -> values; placeholders allowed in both.
  std::map<std::string, std::vector<std::string>> Headers;
  // Limit for one whole request, body included; zero: none.
  quarn::Duration Timeout;
  // Adapter for the body; empty: chosen by the response's Content-Type.
  std::string Adapter;
  std::optional<HTTPLoaderTLS> TLS;

  QUARN_JSON_FIELDS(HTTPLoader, QUARN_FIELD(Method, "method", json::OmitEmpty),
                    QUARN_FIELD(URL, "url", json::OmitEmpty),
                    QUARN_FIELD(Headers, "header", json::OmitEmpty),
                    QUARN_FIELD(Timeout, "timeout", json::OmitEmpty),
                    QUARN_FIELD(Adapter, "adapter", json::OmitEmpty),
                    QUARN_FIELD(TLS, "tls", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnconfig.HTTPLoader"; }

  // Pulls and adapts the configuration; a new replacer, client and request each call.
  Result<std::string> LoadConfig(quarn::Context ctx) override;

  // The client for one pull: the process's default transport without "tls", else a
  // transport of its own.
  Result<std::shared_ptr<http::Client>> makeClient(const quarn::Context& ctx) const;
};

// The client TLS configuration "tls" describes; null when it sets nothing.
Result<std::shared_ptr<tls::Config>> makeLoaderTLSConfig(const quarn::Context& ctx, const HTTPLoaderTLS& settings);

// Up to 10 attempts, 500 ms apart; ctx ending during a wait gives its error at once.
Result<std::shared_ptr<http::Response>> doHttpCallWithRetries(const context::Context& ctx, http::Client& client,
                                                              http::Request& req);

// One attempt: statuses 200 to 499 are success, anything else fails (body closed).
Result<std::shared_ptr<http::Response>> attemptHttpCall(http::Client& client, http::Request& req);

void RegisterHTTPLoader();

}  // namespace quarnconfig
