#include "platform/http/redirect.h"

#include <string>

#include "platform/slashpath/slashpath.h"

namespace http {

namespace {

// A relative target made absolute against the request path, query kept.
std::string ResolveAgainst(std::string_view request_path, std::string_view target) {
  std::string abs;
  if (target.empty() || target[0] != '/') {
    std::string_view old = request_path.empty() ? std::string_view("/") : request_path;
    abs.assign(old.substr(0, old.rfind('/') + 1));  // the directory, with its slash
  }
  abs.append(target);
  std::string query;
  if (size_t q = abs.find('?'); q != std::string::npos) {
    query = abs.substr(q);
    abs.resize(q);
  }
  bool trailing = !abs.empty() && abs.back() == '/';
  std::string cleaned = slashpath::Clean(abs);
  if (trailing && cleaned.back() != '/') cleaned.push_back('/');
  cleaned.append(query);
  return cleaned;
}

std::string HexEscapeNonASCII(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void AppendHTMLEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
}

}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view target, int code) {
  std::string location(target);
  // A target that does not parse is sent as it is; one with a scheme or host is absolute.
  if (Result<URL> u = ParseURL(target); u.ok() && u->scheme.empty() && u->host.empty()) {
    location = ResolveAgainst(r.url.path, target);
  }
  Header& h = w.Header();
  bool had_type = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonASCII(location));
  bool get = r.method == "GET";
  if (!had_type && (get || r.method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (had_type || !get) return;  // POST and others get no body, HEAD never does
  std::string body = "<a href=\"";
  AppendHTMLEscaped(body, location);
  body.append("\">");
  body.append(StatusText(code));
  body.append("</a>.\n\n");
  (void)w.Write(body);
}

}  // namespace http
