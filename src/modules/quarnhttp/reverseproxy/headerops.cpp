// Request and response header operations of the proxy (header_up, header_down and
// the "headers" member).

#include "modules/quarnhttp/reverseproxy/reverseproxy.h"
#include "platform/errors/errorf.h"
#include "quarn/logging.h"

namespace reverseproxy {

void Handler::warnRedundantHeaderUp(const std::string& field, const std::string& value) {
  auto lower = [](std::string s) {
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

Error Handler::addHeaderOp(bool, const std::vector<std::string>&) {
  return errors::New("header operations in reverse_proxy need the headers package, which this build lacks");
}

bool Handler::hasRequestHeaderOps() const { return false; }
void Handler::applyRequestHeaderOps(http::Request&, quarn::Replacer&) {}
void Handler::applyResponseHeaderOps(http::Response&, quarn::Replacer&) {}

}  // namespace reverseproxy
