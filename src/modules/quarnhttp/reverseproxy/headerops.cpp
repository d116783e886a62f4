// Request and response header operations of the proxy (header_up, header_down and
// the "headers" member).

#include "modules/quarnhttp/reverseproxy/reverseproxy.h"
#include "platform/errors/errorf.h"
#include "quarn/logging.h"

namespace reverseproxy {

void Handler::warnRedundantHeaderUp(const std::string& field, const std::string& value) {
  auto lower = [](std::string s) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string f = lower(field);
  auto log = quarn::Log().Named("quarnfile");
  if (f == "x-forwarded-for" && (value == "{remote}" || value == "{http.request.remote}" || value == "{remote_host}" ||
                                 value == "{http.request.remote.host}")) {
    log.Warn("Unnecessary header_up X-Forwarded-For: the reverse proxy's default behavior is to pass headers to the upstream");
  } else if (f == "x-forwarded-proto" && (value == "{scheme}" || value == "{http.request.scheme}")) {
    log.Warn("Unnecessary header_up X-Forwarded-Proto: the reverse proxy's default behavior is to pass headers to the upstream");
  } else if (f == "x-forwarded-host" && (value == "{host}" || value == "{http.request.host}" || value == "{hostport}" ||
                                         value == "{http.request.hostport}")) {
    log.Warn("Unnecessary header_up X-Forwarded-Host: the reverse proxy's default behavior is to pass headers to the upstream");
  }
}

// args holds the field, then optionally a value and a replacement, and must have at least one
// entry since args[0] is read unchecked. Headers and its request or response half are created on
// first use, so repeated lines add to the same operations.
Error Handler::addHeaderOp(bool request, const std::vector<std::string>& args) {
  if (!Headers) Headers.emplace();
  std::string_view value = args.size() > 1 ? std::string_view(args[1]) : std::string_view();
  // Optional rather than an empty string, so that replacing with nothing differs from giving no
  // replacement.
  std::optional<std::string> replacement;
  if (args.size() > 2) replacement = args[2];
  if (request) {
    if (!Headers->Request) Headers->Request.emplace();
    return headers::applyHeaderOp(*Headers->Request, nullptr, args[0], value, replacement);
  }
  if (!Headers->Response) Headers->Response.emplace();
  // Response lines get no response options: "?" is refused and ">" does not defer.
  return headers::applyHeaderOp(Headers->Response->Ops, nullptr, args[0], value, replacement);
}

bool Handler::hasRequestHeaderOps() const { return Headers && Headers->Request && !Headers->Request->empty(); }

void Handler::applyRequestHeaderOps(http::Request& req, quarn::Replacer& repl) {
  if (hasRequestHeaderOps()) Headers->Request->ApplyToRequest(req, repl);
}

void Handler::applyResponseHeaderOps(http::Response& res, quarn::Replacer& repl) {
  if (!Headers || !Headers->Response) return;
  const headers::RespHeaderOps& ops = *Headers->Response;
  // With a Require matcher, the operations apply only to responses whose status and headers it
  // accepts.
  if (ops.Require && !ops.Require->Match(res.status_code, res.header)) return;
  ops.ApplyTo(res.header, repl);
}

}  // namespace reverseproxy
