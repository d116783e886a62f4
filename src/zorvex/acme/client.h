#pragma once
// The ACME protocol client (RFC 8555): provisioning from the CA's directory
// (cached for the whole process), the replay-nonce stack, signed POST
// requests with their retries, and the plain request under them. The
// operations on accounts, renewal information, orders and certificates are
// declared here and defined in their own files.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/result.h"
#include "platform/http/client.h"
#include "platform/http/header.h"
#include "platform/json/json.h"
#include "platform/logger/logger.h"
#include "platform/timeutil/duration.h"
#include "platform/timeutil/time.h"
#include "zorvex/acme/account.h"
#include "zorvex/acme/ari.h"
#include "zorvex/acme/certificate.h"
#include "zorvex/acme/clock.h"
#include "zorvex/acme/directory.h"
#include "zorvex/acme/key.h"
#include "zorvex/acme/order.h"
#include "zorvex/acme/problem.h"

namespace zorvex::acme {

// What one exchange left behind once its body was read.
struct Response {
  std::string method;
  std::string url;
  int status_code = 0;
  http::Header header;
};
using ResponsePtr = std::shared_ptr<const Response>;

// Where a response body goes: decoded as JSON into a record, or kept raw.
struct Output {
  std::function<Error(std::string_view json)> decode;  // set for records
  std::string* sink = nullptr;                          // set for raw bytes
  std::string type_name;

  template <class T>
  static Output Into(T& record) {
    Output o;
    o.decode = [&record](std::string_view data) { return json::Unmarshal(data, record); };
    o.type_name = std::string(T::JsonName_());
    return o;
  }
  static Output Bytes(std::string& sink) {
    Output o;
    o.sink = &sink;
    o.type_name = "bytes";
    return o;
  }
};

// The most bytes of a response body that are read; more is an error.
inline constexpr int64_t kMaxResponseBody = 4 << 20;
// The most bytes of a body quoted in an error text.
inline constexpr size_t kMaxErrorBodyText = 512;
// Retry-After waits are kept within [0, kMaxRetryAfter].
inline constexpr timeutil::Duration kMaxRetryAfter = timeutil::Hour * 24;

class Client {
 public:
  Client();
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string directory;                   // the CA's directory URL (required)
  std::shared_ptr<http::Client> http_client;  // null: a client over the default transport
  std::string user_agent;                  // product tokens before our own
  timeutil::Duration poll_interval;        // 0: 250ms
  timeutil::Duration poll_timeout;         // 0: 5m
  std::optional<logger::Logger> logger;    // absent: nothing is logged
  std::shared_ptr<Clock> clock;            // null: the system clock

  // --- core ---
  Result<Directory> GetDirectory(const context::Context& ctx);
  Error Provision(const context::Context& ctx);
  Result<std::string> Nonce(const context::Context& ctx);
  // Signed POST (up to 10 attempts on bad nonces, 3 on server errors).
  // payload_json nullopt: POST-as-GET.
  std::pair<ResponsePtr, Error> HttpPostJWS(const context::Context& ctx, const PrivateKey& key,
                                            std::string_view kid, std::string_view endpoint,
                                            const std::optional<std::string>& payload_json, Output* out);
  // Plain request (up to 3 tries); body null: none.
  std::pair<ResponsePtr, Error> HttpReq(const context::Context& ctx, std::string_view method,
                                        std::string_view url, const std::string* body, Output* out);
  std::string UserAgent() const;
  timeutil::Duration PollInterval() const;
  timeutil::Duration PollTimeout() const;
  Clock& GetClock() const;
  // Nonces held now (for tests).
  size_t NonceCount() const;
  void PushNonce(std::string nonce);
  std::string PopNonce();

  // --- accounts ---
  Result<Account> NewAccount(const context::Context& ctx, Account account);
  Result<Account> GetAccount(const context::Context& ctx, Account account);
  Result<Account> UpdateAccount(const context::Context& ctx, Account account);
  Result<Account> AccountKeyRollover(const context::Context& ctx, Account account, PrivateKey new_key);
  // Sets account.external_account_binding; call before NewAccount.
  Error SetExternalAccountBinding(const context::Context& ctx, Account& account, const EAB& eab);

  // --- renewal information ---
  Result<RenewalInfo> GetRenewalInfo(const context::Context& ctx, std::string_view leaf_der);
  std::string ARIEndpoint(std::string_view cert_id) const;

  // --- orders, authorizations, challenges ---
  std::pair<Authorization, Error> NewAuthorization(const context::Context& ctx, const Account& account,
                                                   Identifier id);
  std::pair<Authorization, Error> GetAuthorization(const context::Context& ctx, const Account& account,
                                                   std::string_view url);
  std::pair<Authorization, Error> PollAuthorization(const context::Context& ctx, const Account& account,
                                                    Authorization authz);
  std::pair<Authorization, Error> DeactivateAuthorization(const context::Context& ctx,
                                                          const Account& account, std::string_view url);
  std::pair<Challenge, Error> InitiateChallenge(const context::Context& ctx, const Account& account,
                                                Challenge chal);
  std::pair<Order, Error> NewOrder(const context::Context& ctx, const Account& account, Order order);
  std::pair<Order, Error> GetOrder(const context::Context& ctx, const Account& account, Order order);
  std::pair<Order, Error> FinalizeOrder(const context::Context& ctx, const Account& account, Order order,
                                        std::string_view csr_der);

  // --- certificates ---
  Result<std::vector<Certificate>> GetCertificateChain(const context::Context& ctx, const Account& account,
                                                       std::string_view cert_url);
  // cert_key empty: signed with the account key (and its URL as key ID).
  Error RevokeCertificate(const context::Context& ctx, const Account& account, std::string_view cert_der,
                          const PrivateKey& cert_key, int reason);

 private:
  Error ProvisionDirectory(const context::Context& ctx);
  struct Exchange {
    ResponsePtr resp;
    bool retry = false;
    Error err;
  };
  Exchange DoHTTPRequest(http::Request& req, std::string_view url, std::string& buf, bool had_body);
  Result<Account> PostAccount(const context::Context& ctx, std::string_view endpoint, Account account,
                              bool only_return_existing);
  struct UpWalk {
    std::vector<std::string> path;  // URLs on the way to this download
    int followed = 0;               // "up" links followed so far
  };
  Error DownloadChain(const context::Context& ctx, const Account& account, std::string_view url,
                      std::vector<Certificate>& out, ResponsePtr* resp, UpWalk& walk);
  Result<std::vector<Certificate>> ChainWithSeen(const context::Context& ctx, const Account& account,
                                                 std::string_view url, UpWalk& walk);
  Error FillChallengeFields(Authorization& authz, const Account& account) const;
  Directory Dir();

  mutable std::mutex mu_;  // provisioning
  Directory dir_;
  struct NonceStack;
  const std::shared_ptr<NonceStack> nonces_;
};

// Link header URLs of one relation, in header order (at most kMaxLinks).
inline constexpr size_t kMaxLinks = 16;
std::vector<std::string> ExtractLinks(const Response* resp, std::string_view rel);
// Content-Type up to its first ";", trimmed.
std::string ParseMediaType(const Response* resp);
// Retry-After as an instant: seconds from now or an HTTP date; zero when absent.
Result<timeutil::Time> RetryAfterTime(const Response* resp, const timeutil::Time& now);
// The wait a response asks for, else fallback; clamped to [0, kMaxRetryAfter].
Result<timeutil::Duration> RetryAfter(const Response* resp, timeutil::Duration fallback,
                                      const timeutil::Time& now);

// Forgets every cached directory (for tests).
void ResetDirectoryCache();

}  // namespace zorvex::acme
