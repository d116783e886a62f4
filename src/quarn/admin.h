#pragma once
// The administration API: its error envelope, the route extension point, and the local
// server that every started configuration brings.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/errors/result.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "quarn/config.h"
#include "quarn/network_address.h"
#include "quarnconfig/warning/warning.h"

namespace http {
class Server;
}

namespace quarn {

class Context;

// The error through which an administration handler chooses its response.
struct APIError : errors::Detail {
  int HTTPStatus = 0;  // 0 stands for 500
  Error Err;
  std::string Message;  // "error" in the body; empty: Err's message
  std::vector<warning::Warning> Warnings;

  QUARN_JSON_FIELDS(APIError, QUARN_FIELD(Message, "error"),
                    QUARN_FIELD(Warnings, "warnings", json::OmitEmpty))
};

// An Error carrying an APIError; its text is err's message when err is set, else message.
Error NewAPIError(int status, Error err, std::string message = "",
                  std::vector<warning::Warning> warnings = {});
// The APIError the error itself carries (not one it merely wraps), or nullptr.
const APIError* AsAPIError(const Error& err);

class AdminHandler {
 public:
  virtual ~AdminHandler() = default;
  virtual Error ServeHTTP(http::ResponseWriter& w, http::Request& r) = 0;
};

class AdminHandlerFunc final : public AdminHandler {
 public:
  using Fn = std::function<Error(http::ResponseWriter&, http::Request&)>;
  explicit AdminHandlerFunc(Fn fn) : fn_(std::move(fn)) {}
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r) override { return fn_(w, r); }

 private:
  Fn fn_;
};

struct AdminRoute {
  std::string Pattern;  // ends in "/": the whole subtree; else the exact path
  std::shared_ptr<AdminHandler> Handler;
};

// Every module of namespace admin.api.
class AdminRouter {
 public:
  virtual ~AdminRouter() = default;
  virtual std::vector<AdminRoute> Routes() = 0;
};

// "localhost:2019", or QUARN_ADMIN when that variable is present (even empty).
std::string DefaultAdminListen();

// "internal redirect; re-authorization required" (tested by identity).
const Error& ErrInternalRedir();

Result<NetworkAddress> parseAdminListenAddr(std::string_view addr, std::string_view default_addr);

// The allowed origins of a local server on addr (URL texts; scheme may be empty).
struct OriginURL {
  std::string scheme;
  std::string host;  // host and port
  std::string String() const { return scheme.empty() ? host : scheme + "://" + host; }
};
std::vector<OriginURL> allowedOrigins(const AdminConfig& admin, const NetworkAddress& addr);

// Starts the configuration's local server; the previous one keeps serving until the
// change is settled.
Error replaceLocalAdminServer(Config& cfg, const Context& ctx);
// Settles the last replacement: on success the previous server is stopped; on failure
// the new one is stopped and the previous one is current again.
void settleAdminServerChange(bool success);
// Stops the current local server (nil when none runs: "no admin server").
Error stopLocalAdminServer();
Error stopAdminServer(const std::shared_ptr<http::Server>& server, const std::string& address);

// The address the local server listens on now ("" when none runs).
std::string LocalAdminAddress();

// Label values for the admin metrics: bounded sets only.
std::string SanitizeCode(int status);
std::string SanitizeMethod(std::string_view method);
// The method label's values: the known methods, then "OTHER".
inline constexpr std::string_view kSanitizedMethods[] = {"GET",     "HEAD",    "PUT",   "POST",  "DELETE",
                                                         "CONNECT", "OPTIONS", "TRACE", "PATCH", "OTHER"};
// The index in kSanitizedMethods of SanitizeMethod(method), without building it.
size_t SanitizedMethodIndex(std::string_view method);

// The core gauges of the configuration lifecycle.
void SetLastReloadSuccessful(bool ok);

// Registers the admin route modules and the metrics registry factory.
void RegisterAdmin();

}  // namespace quarn
