/*
 * Parses URLs and request targets into their parts, writes them back as text, and reads whole
 * request bodies. Parse cuts the text from the outside in: fragment, scheme, query, authority, and
 * then SetPath for what remains. A path is held decoded in path, and raw_path is filled only when
 * encoding path again would not give the original text; the writers depend on that pairing. The
 * Append methods produce the same text as their string-returning counterparts, with fewer
 * temporaries for plain paths.
 */
#include "platform/http/request.h"

#include <array>

#include "platform/errors/errorf.h"
#include "platform/http/body_limit.h"
#include "platform/http/token.h"
#include "platform/net/conn.h"

namespace http {

Result<size_t> NoBody::Read(char*, size_t) { return net::ErrEOF(); }

std::shared_ptr<Body> NoBody::Instance() {
  // Lives until exit, and its copies count no references: every request
  // without a body takes one, on every loop, and a shared count would bounce
  // between the cores.
  static Body* const nb = new NoBody();
  // The aliasing constructor with an empty owner yields a pointer to nb that has no control block,
  // so nothing is counted or deleted.
  static const std::shared_ptr<Body> b(std::shared_ptr<Body>(), nb);
  return b;
}

// Appends to out until the body reports end of file, which counts as success. A negative limit
// means none. The limit is compared with the whole size of out, including what it held before the
// call; exactly limit bytes pass, and on failure the bytes over it are already in out.
Error ReadAll(Body& body, std::string& out, int64_t limit) {
  char buf[16384];
  for (;;) {
    Result<size_t> n = body.Read(buf, sizeof buf);
    if (!n.ok()) {
      if (errors::Is(n.error(), net::ErrEOF())) return {};
      return n.error();
    }
    out.append(buf, *n);
    if (limit >= 0 && static_cast<int64_t>(out.size()) > limit) return NewMaxBytesError(limit);
  }
}

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

enum class Mode { kPath, kPathSegment, kQuery };

// What the modes do to "a/b?c": kPath gives "a/b%3Fc", kPathSegment and kQuery give "a%2Fb%3Fc".
// "%" falls to the default and is escaped in every mode, so that decoding gives the input back.
constexpr bool ShouldEscape(unsigned char c, Mode m) {
  if (Unreserved(c)) return false;
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      if (m == Mode::kPath) return c == '?';
      if (m == Mode::kPathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

std::string Escape(std::string_view s, Mode m) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // A real "+" is escaped as "%2B" in this mode, so the two stay distinct when QueryUnescape
    // reads them.
    if (m == Mode::kQuery && c == ' ') {
      out.push_back('+');
    } else if (ShouldEscape(c, m)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // The length test comes first and keeps the digit lookups inside s: in "%4" the second digit
      // would be at index 2, past the end.
      if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return Errorf("invalid URL escape %q", std::string(bad));
      }
      out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Accepts bytes that may stand unescaped in a path although EscapePath would encode them, such as
// "!" or "(". "%" passes without a look at its digits, because EscapedPath decodes the text
// afterwards.
bool ValidEncodedPath(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '/': case '%':
        continue;
      default:
        if (ShouldEscape(c, Mode::kPath)) return false;
    }
  }
  return true;
}

}  // namespace

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
std::string EscapePath(std::string_view s) { return Escape(s, Mode::kPath); }
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQuery); }

// Sets path and raw_path together. A bad escape returns before either is touched.
Error URL::SetPath(std::string_view escaped) {
  // Most paths hold nothing to decode and nothing that re-encodes differently:
  // they are their own decoding.
  bool plain = true;
  for (unsigned char c : escaped) plain &= c != '%' && !ShouldEscape(c, Mode::kPath);
  if (plain) {
    path.assign(escaped);
    raw_path.clear();
    return {};
  }
  auto p = PathUnescape(escaped);
  if (!p.ok()) return p.error();
  path = std::move(*p);
  // "/a%20b" decodes to "/a b" and encodes back to the same text, so raw_path stays empty.
  // "/a%2Fb" decodes to "/a/b", which encodes to "/a/b", so the original must be kept or the
  // escaped slash would be lost.
  if (EscapePath(path) == escaped) {
    raw_path.clear();
  } else {
    raw_path.assign(escaped);
  }
  return {};
}

std::string URL::EscapedPath() const {
  // raw_path counts only while it still decodes to path. Code that changes path alone therefore
  // gets the new path encoded, not the old text.
  if (!raw_path.empty() && ValidEncodedPath(raw_path)) {
    auto p = PathUnescape(raw_path);
    if (p.ok() && *p == path) return raw_path;
  }
  // Escaping would turn the asterisk into "%2A".
  if (path == "*") return "*";
  return EscapePath(path);
}

std::string URL::RequestURI() const {
  std::string out = opaque;
  if (out.empty()) {
    out = EscapedPath();
    if (out.empty()) out = "/";
  } else if (out.rfind("//", 0) == 0) {
    out = scheme + ":" + out;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  return out;
}

namespace {
// The bytes path escaping leaves as they are (ShouldEscape with Mode::kPath false).
constexpr std::array<bool, 256> kPlainPathBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; c++) t[static_cast<size_t>(c)] = !ShouldEscape(static_cast<unsigned char>(c), Mode::kPath);
  return t;
}();

bool PlainPath(std::string_view p) {
  for (unsigned char c : p) {
    if (!kPlainPathBytes[c]) return false;
  }
  return true;
}
}  // namespace

void URL::AppendEscapedPath(std::string& out) const {
  if (raw_path.empty() && PlainPath(path)) {
    out += path;
    return;
  }
  out += EscapedPath();
}

void URL::AppendRequestURI(std::string& out) const {
  // These cases need RequestURI's checks; past this point path alone decides the text.
  if (!opaque.empty() || !raw_path.empty() || path == "*") {
    out += RequestURI();
    return;
  }
  if (path.empty()) {
    out += '/';
  } else if (PlainPath(path)) {
    out += path;
  } else {
    out += EscapePath(path);
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || !user.empty()) {
      if (!host.empty() || !path.empty() || !user.empty()) out += "//";
      if (!user.empty()) out += user + "@";
      out += host;
    }
    std::string p = EscapedPath();
    // Without this slash a relative path would run into the host name.
    if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + EscapePath(fragment);
  return out;
}

// The host without port or brackets: "[::1]:80" gives "::1" and "h:80" gives "h". Inside brackets
// the colons belong to the address, so the closing bracket ends the name.
std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    return std::string(end == std::string_view::npos ? h.substr(1) : h.substr(1, end - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    start = h.find(']');
    if (start == std::string_view::npos) return "";
  }
  size_t colon = h.find(':', start);
  // Several colons outside brackets leave it unclear where a port would begin, so none is
  // reported.
  if (colon == std::string_view::npos || h.rfind(':') != colon) return "";
  return std::string(h.substr(colon + 1));
}

namespace {

// Fills u (whose strings keep their capacity) from raw.
Error Parse(std::string_view raw, bool via_request, URL& u) {
  // The fields below are assigned only when their part is present, so values from an earlier parse
  // would otherwise remain.
  u.Clear();
  if (raw.empty() && via_request) return Errorf("parse %q: empty url", std::string(raw));
  std::string_view rest = raw;
  // The fragment goes first, so that a ":", "?" or "/" inside it is not taken for a delimiter.
  if (!via_request) {
    size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
      auto f = PathUnescape(rest.substr(hash + 1));
      if (!f.ok()) return Errorf("parse %q: %w", std::string(raw), f.error());
      u.fragment = *f;
      rest = rest.substr(0, hash);
    }
  }
  for (unsigned char c : rest) {
    if (c < 0x20 || c == 0x7f) return Errorf("parse %q: net/url: invalid control character in URL", std::string(raw));
  }
  if (rest == "*") {
    u.path = "*";
    return {};
  }
  // Scheme.
  size_t i = 0;
  while (i < rest.size() && rest[i] != ':' && rest[i] != '/' && rest[i] != '?') i++;
  // The scan stopped at the first ":", "/" or "?", so "/a:b" has no scheme. A prefix that is no
  // valid scheme, as in "1a:b", is left in place and becomes part of the path.
  if (i < rest.size() && rest[i] == ':' && i > 0) {
    bool ok = (rest[0] | 0x20) >= 'a' && (rest[0] | 0x20) <= 'z';
    for (size_t j = 1; j < i && ok; j++) {
      char c = rest[j];
      ok = ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    }
    if (ok) {
      u.scheme.assign(rest.substr(0, i));
      LowerASCIIInPlace(u.scheme);
      rest = rest.substr(i + 1);
    }
  } else if (i < rest.size() && rest[i] == ':' && i == 0) {
    return Errorf("parse %q: missing protocol scheme", std::string(raw));
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.raw_query.assign(rest.substr(q + 1));
    // Remembers a bare "?" at the end, which an empty raw_query alone could not show when the URL
    // is written again.
    if (u.raw_query.empty()) u.force_query = true;
    rest = rest.substr(0, q);
  }
  // "mailto:x" ends here with opaque "x"; host and path stay empty.
  if (!rest.empty() && rest[0] != '/' && !u.scheme.empty()) {
    u.opaque.assign(rest);
    return {};
  }
  if (via_request && (rest.empty() || rest[0] != '/') && u.scheme.empty()) {
    return Errorf("parse %q: invalid URI for request", std::string(raw));
  }
  // "//a/b" is host "a" and path "/b" for ParseURL, but as a request target without a scheme it is
  // all path.
  if ((!u.scheme.empty() || !via_request) && rest.rfind("//", 0) == 0 && !(via_request && u.scheme.empty())) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" separates, so user information may itself contain one. It is stored as written,
    // while the host is decoded.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      u.user.assign(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    auto h = Unescape(authority, false);
    if (!h.ok()) return Errorf("parse %q: %w", std::string(raw), h.error());
    u.host = std::move(*h);
  }
  if (Error e = u.SetPath(rest)) return Errorf("parse %q: %w", std::string(raw), e);
  return {};
}

}  // namespace

Result<URL> ParseRequestURI(std::string_view target) {
  URL u;
  if (Error e = Parse(target, true, u)) return e;
  return u;
}
// On failure u may hold the parts parsed before the error, so its contents count only on success.
Error ParseRequestURIInto(std::string_view target, URL& u) { return Parse(target, true, u); }
Result<URL> ParseURL(std::string_view raw) {
  URL u;
  if (Error e = Parse(raw, false, u)) return e;
  return u;
}

// Parse and Request::Reset both rely on this to empty a reused URL, so a new field has to be
// cleared here too.
void URL::Clear() {
  scheme.clear();
  opaque.clear();
  user.clear();
  host.clear();
  path.clear();
  raw_path.clear();
  raw_query.clear();
  fragment.clear();
  force_query = false;
}

// Returns a request to a blank HTTP/1.1 state for reuse. The body, TLS and trace pointers are
// dropped here, which gives up this request's hold on them; body is then null, not NoBody.
void Request::Reset() {
  method.clear();
  url.Clear();
  proto.clear();
  proto_major = 1;
  proto_minor = 1;
  header.Clear();
  body.reset();
  content_length = 0;
  transfer_encoding.clear();
  close = false;
  host.clear();
  trailer.Clear();
  request_uri.clear();
  tls.reset();
  ctx = context::Context();
  trace.reset();
  dial_arg = nullptr;
}

}  // namespace http
