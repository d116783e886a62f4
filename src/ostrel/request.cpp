/*
 * Turns one API call into an HTTP exchange and its outcome into either the response body or an
 * error. Send drives the rest: it builds the address, picks the caller's HTTP client or the shared
 * default, reads the body under a size cap and closes it. The body is then decoded as an APIError
 * whatever the status, because that one value holds both the "success" flag and the error details.
 * Failures reported by the API leave through Failed, which keeps the APIError as the detail;
 * transport, read and decode errors return without passing through it.
 */
#include "ostrel/request.h"

#include <chrono>

#include "platform/errors/errorf.h"
#include "platform/http/body_limit.h"
#include "platform/http/client.h"
#include "platform/text/format.h"

namespace ostrel {

namespace internal {

namespace {

constexpr std::size_t kExcerptLen = 512;

// The static is initialised once, on first use, even when threads race for it. It is never
// deleted, so a request still running at exit doesn't meet a destroyed client.
http::Client& DefaultClient() {
  static http::Client* client = [] {
    auto* c = new http::Client;  // shared by the process until it ends
    c->timeout = std::chrono::minutes(2);
    return c;
  }();
  return *client;
}

Error Failed(APIError e) {
  // The text is taken before e is moved from.
  std::string msg = e.Message();
  return errors::WithDetail(std::move(msg), std::move(e));
}

}  // namespace

std::string RequestURL(std::string_view base, std::string_view endpoint,
                       const std::map<std::string, std::string>& query) {
  if (base.empty()) base = kDefaultBaseURL;
  // Only one slash goes: "b/" with "v1" gives "b/v1?", while "b//" would keep a slash and give
  // "b//v1?".
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  if (!endpoint.starts_with('/')) url += '/';
  url += endpoint;
  url += '?';
  bool first = true;
  for (const auto& [k, v] : query) {  // std::map: keys in order
    if (!first) url += '&';
    first = false;
    url += http::QueryEscape(k);
    url += '=';
    url += http::QueryEscape(v);
  }
  return url;
}

std::string EscapeID(std::string_view id) { return http::QueryEscape(id); }

std::string Excerpt(std::string_view body) {
  if (body.size() <= kExcerptLen) return std::string(body);
  return text::Sprintf("%s... (%d bytes)", body.substr(0, kExcerptLen), body.size());
}

Result<std::string> Send(const Client& c, const context::Context& ctx, std::string_view method,
                         std::string_view endpoint, const std::map<std::string, std::string>& query,
                         const std::optional<std::string>& body_json) {
  const std::string url = RequestURL(c.BaseURL, endpoint, query);
  auto req = http::NewRequest(ctx, method, url,
                              body_json ? std::make_shared<http::StringBody>(*body_json) : nullptr);
  if (!req.ok()) return req.error();
  if (body_json) req->header.Set("Content-Type", "application/json");
  req->header.Set("Accept", "application/json");
  req->header.Set("Authorization", "ApiKey " + c.AccessKey);

  auto resp = (c.HTTPClient ? *c.HTTPClient : DefaultClient()).Do(*req);
  if (!resp.ok()) return resp.error();
  std::string body;
  Error read = http::ReadAll(*(*resp)->body, body, kMaxResponseBody);
  (void)(*resp)->body->Close();
  // Tested before the general read error so that an oversized body gets a message naming the
  // limit.
  if (errors::As<http::MaxBytesError>(read)) {
    return Errorf("failed reading response body: larger than %d bytes", kMaxResponseBody);
  }
  if (read) return Errorf("failed reading response body: %v", read);

  const int status = (*resp)->status_code;
  APIError api;
  Error decoded = json::DecodeFirst(body, api);
  api.URL = url;
  if (status < 200 || status > 299) {
    // Whatever the body says, this request failed.
    if (decoded) api = APIError{};
    // Set again because the reset above also clears the URL.
    api.URL = url;
    api.StatusCode = status;
    // The raw excerpt is kept only when decoding gave no code, type or details to report.
    if (api.ErrorInfo.Code == 0 && api.ErrorInfo.Type.empty() && api.ErrorInfo.Details.empty()) {
      api.Body = Excerpt(body);
    }
    return Failed(std::move(api));
  }
  if (decoded) return Errorf("decoding JSON error body failed: %v (raw=%s)", decoded, Excerpt(body));
  // An absent "success" member counts as success; only an explicit false fails a 2xx response.
  if (api.Success && !api.Success->value) return Failed(std::move(api));
  return body;
}

}  // namespace internal

}  // namespace ostrel
