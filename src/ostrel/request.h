#pragma once
// How the client talks to the API: request URLs, and one request sent and its
// response checked (status, size, the "success" member).

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/client.h"

namespace ostrel::internal {

// base (or the default origin) without one trailing "/", the endpoint with a
// leading "/", "?" and the query form-encoded with its keys in order. The "?"
// is there also before an empty query.
std::string RequestURL(std::string_view base, std::string_view endpoint,
                       const std::map<std::string, std::string>& query);

// An ID as it goes into a path: escaped as a query component ("/" is "%2F").
std::string EscapeID(std::string_view id);

// At most a few hundred bytes of a body, for error messages.
std::string Excerpt(std::string_view body);

// Sends one request (body_json, when set, as application/json) and gives the
// response body once the status is 2xx and "success" is not false; otherwise
// an error whose detail is an APIError.
Result<std::string> Send(const Client& c, const context::Context& ctx, std::string_view method,
                         std::string_view endpoint, const std::map<std::string, std::string>& query,
                         const std::optional<std::string>& body_json);

}  // namespace ostrel::internal
