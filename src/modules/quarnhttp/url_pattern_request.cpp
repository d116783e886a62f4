#include "modules/quarnhttp/url_pattern_request.h"

#include "modules/quarnhttp/paths.h"

namespace quarnhttp {

namespace {

// Backslashes are slashes, and trailing dots and blanks of segments other than "."
// and ".." do not count, so such forms reach the same pattern as the plain path.
std::string NormalizeWindowsForms(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t start = 0;
  for (;;) {
    size_t end = path.find_first_of("/\\", start);
    std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg != "." && seg != "..") {
      while (!seg.empty() && (seg.back() == '.' || seg.back() == ' ')) seg.remove_suffix(1);
    }
    out.append(seg);
    if (end == std::string_view::npos) break;
    out += '/';
    start = end + 1;
  }
  return out;
}

bool PathSafe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ',' || c == '/' || c == ':' || c == ';' ||
         c == '=' || c == '@';
}

// A path that normalising, cleaning and escaping leave as it is, and that the URL
// parser keeps too.
bool PathAlreadyCanonical(std::string_view p, bool merge_slashes) {
  if (p.empty() || p[0] != '/') return false;
  size_t seg_start = 1;
  for (size_t i = 1; i <= p.size(); i++) {
    if (i < p.size() && p[i] != '/') {
      if (!PathSafe(static_cast<unsigned char>(p[i]))) return false;
      continue;
    }
    std::string_view seg = p.substr(seg_start, i - seg_start);
    const bool last = i == p.size();
    if (seg.empty() && !last && merge_slashes) return false;  // "//"
    if (!seg.empty() && (seg.back() == '.' || seg.back() == ' ')) return false;  // ".", "..", "a."
    seg_start = i + 1;
  }
  return true;
}

bool QuerySafe(unsigned char c) {
  return c > 0x20 && c < 0x7F && c != '"' && c != '#' && c != '<' && c != '>' && c != '\'';
}

bool HostNameSafe(std::string_view h) {
  if (h.empty() || h.front() == '.') return false;
  for (char c : h) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  // Names whose last label is a number are IPv4 addresses to the parser; A-labels go
  // through IDNA validation.
  std::string_view last = h;
  if (last.back() == '.') last.remove_suffix(1);
  last = last.substr(last.rfind('.') == std::string_view::npos ? 0 : last.rfind('.') + 1);
  if (last.empty() || (last[0] >= '0' && last[0] <= '9')) return false;
  return h.find("xn--") == std::string_view::npos;
}

}  // namespace

std::string URLPatternInput(const http::Request& r, bool merge_slashes) {
  std::string cleaned = r.url.path.empty() ? std::string() : CleanPath(NormalizeWindowsForms(r.url.path), merge_slashes);
  std::string input = cleaned.empty() ? std::string("/") : http::EscapePath(cleaned);
  if (!r.url.raw_query.empty()) {
    input += '?';
    input += r.url.raw_query;
  }
  return input;
}

std::string URLPatternBase(const http::Request& r) { return (r.tls ? "https://" : "http://") + r.host; }

std::optional<std::array<std::string, urlpattern::kComponentCount>> RequestURLComponents(const http::Request& r,
                                                                                        bool merge_slashes) {
  // One absolute URL rather than a path against a base: a path that keeps a leading
  // "//" must stay a path, not name another host.
  if (r.host.find_first_of("/?#@\\") != std::string::npos) return std::nullopt;
  return urlpattern::URLPattern::URLComponents(URLPatternBase(r) + URLPatternInput(r, merge_slashes));
}

bool FastRequestURLComponents(const http::Request& r, bool merge_slashes, urlpattern::ComponentValues& out,
                              PortBuffer& port_buf) {
  const std::string_view path = r.url.path;
  if (!PathAlreadyCanonical(path, merge_slashes)) return false;
  for (char c : r.url.raw_query) {
    if (!QuerySafe(static_cast<unsigned char>(c))) return false;
  }
  std::string_view host = r.host, port;
  if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (!HostNameSafe(host)) return false;
  std::string_view port_value;
  if (!port.empty()) {
    if (port.size() > 5) return false;
    unsigned n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 65535) return false;
    if (n != (r.tls ? 443u : 80u)) {
      int len = 0;
      char tmp[6];
      do {
        tmp[len++] = static_cast<char>('0' + n % 10);
        n /= 10;
      } while (n != 0);
      for (int i = 0; i < len; i++) port_buf.digits[i] = tmp[len - 1 - i];
      port_value = std::string_view(port_buf.digits, static_cast<size_t>(len));
    }
  }
  out[0] = r.tls ? "https" : "http";
  out[1] = "";
  out[2] = "";
  out[3] = host;
  out[4] = port_value;
  out[5] = path;
  out[6] = r.url.raw_query;
  out[7] = "";
  return true;
}

}  // namespace quarnhttp
