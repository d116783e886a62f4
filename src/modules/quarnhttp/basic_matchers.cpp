/*
 * Decides whether a request's host, path or method fits one entry of a configured list; an empty
 * list fits nothing. The entries are decoded from JSON, Provision rewrites them in place into the
 * form used for comparison, and MatchWithError then only reads them. Provision has to come first:
 * the request path is lower-cased before comparing, so a path pattern that still had capitals
 * would not fit. Host and path entries may hold placeholders, which are expanded anew for each
 * request.
 */
#include "modules/quarnhttp/basic_matchers.h"

#include <fnmatch.h>

#include <algorithm>

#include "modules/quarnhttp/paths.h"
#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/server.h"
#include "platform/errors/errorf.h"

namespace quarnhttp {

namespace {

// Folds ASCII letters only and ignores the locale, so the bytes of UTF-8 sequences pass through
// unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void LowerInPlace(std::string& s) {
  for (char& c : s) c = Lower(c);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

Error DecodeList(std::string_view raw, std::vector<std::string>& out) { return json::Unmarshal(raw, out); }

Error EncodeList(const std::vector<std::string>& v, std::string& out) { return json::Marshal(v, out); }

// Placeholders of a pattern expanded with the request's replacer (unknown ones empty).
std::string_view Expand(http::Request& r, std::string_view pattern, std::string& buf) {
  // A pattern without a brace is returned as it is, with no replacer lookup. Otherwise the view
  // may point into buf, so it must be used before buf is filled again.
  if (pattern.find('{') == std::string_view::npos) return pattern;
  return GetReplacer(r).ReplaceAll(pattern, "", buf);
}

// The request's host without its port (brackets of a bare IPv6 literal removed).
std::string_view RequestHost(const http::Request& r) {
  std::string_view h = HostPart(r.host);
  // Equal sizes mean that HostPart removed nothing, so brackets can still be there: "[::1]"
  // becomes "::1".
  if (h.size() == r.host.size()) {
    if (!h.empty() && h.front() == '[') h.remove_prefix(1);
    if (!h.empty() && h.back() == ']') h.remove_suffix(1);
  }
  return h;
}

bool HostMatches(std::string_view pattern, std::string_view host) {
  if (pattern.find('*') == std::string_view::npos) return EqualFold(pattern, host);
  // Label by label; "*" stands for exactly one label.
  for (;;) {
    size_t pd = pattern.find('.'), hd = host.find('.');
    std::string_view pl = pattern.substr(0, pd), hl = host.substr(0, hd);
    // Only a whole "*" label is a wildcard; a label such as "a*" is compared literally. The
    // wildcard also accepts an empty label.
    if (pl != "*" && !EqualFold(pl, hl)) return false;
    // One side has run out of labels before the other. "*.com" against "a.com.x" stops here, after
    // "com" has matched "com".
    if ((pd == std::string_view::npos) != (hd == std::string_view::npos)) return false;
    if (pd == std::string_view::npos) return true;
    pattern.remove_prefix(pd + 1);
    host.remove_prefix(hd + 1);
  }
}

// Backslashes are slashes, and trailing dots and blanks of segments do not count.
void NormalizeWindowsPath(std::string& p) {
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string out;
  out.reserve(p.size());
  size_t start = 0;
  for (;;) {
    size_t end = p.find('/', start);
    std::string_view seg = std::string_view(p).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // "." and ".." are kept for CleanPath to resolve. Stripped of their dots they would be empty,
    // and "/a/../b" would turn into "/a//b".
    if (seg != "." && seg != "..") {
      while (!seg.empty() && (seg.back() == '.' || seg.back() == ' ')) seg.remove_suffix(1);
    }
    out.append(seg);
    if (end == std::string::npos) break;
    out += '/';
    start = end + 1;
  }
  p.swap(out);
}

// Tells whether CleanPath could change the path, so that ordinary paths skip the extra string. An
// empty path needs no cleaning; one without a leading slash does.
bool NeedsCleaning(std::string_view p) {
  return p.find("//") != std::string_view::npos || p.find("/./") != std::string_view::npos ||
         p.find("/../") != std::string_view::npos || (p.size() >= 2 && p.substr(p.size() - 2) == "/.") ||
         (p.size() >= 3 && p.substr(p.size() - 3) == "/..") || (!p.empty() && p.front() != '/');
}

bool PathMatches(std::string_view pattern, std::string_view path) {
  if (pattern == "*") return true;
  const size_t stars = static_cast<size_t>(std::count(pattern.begin(), pattern.end(), '*'));
  if (stars == 2 && pattern.size() >= 2 && pattern.front() == '*' && pattern.back() == '*') {
    return path.find(pattern.substr(1, pattern.size() - 2)) != std::string_view::npos;
  }
  if (stars == 1 && pattern.front() == '*') {
    std::string_view suffix = pattern.substr(1);
    return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
  }
  if (stars == 1 && pattern.back() == '*') {
    std::string_view prefix = pattern.substr(0, pattern.size() - 1);
    // substr stops at the end of a short path, which then simply compares unequal.
    return path.substr(0, prefix.size()) == prefix;
  }
  // fnmatch needs terminated strings, which views do not promise. Any result but 0, errors
  // included, counts as no match.
  std::string pat(pattern), p(path);
  return fnmatch(pat.c_str(), p.c_str(), FNM_PATHNAME) == 0;
}

}  // namespace

// ---- host ----

Error MatchHost::UnmarshalJSON(std::string_view raw) { return DecodeList(raw, hosts); }
Error MatchHost::MarshalJSON(std::string& out) const { return EncodeList(hosts, out); }

quarn::ModuleInfo MatchHost::QuarnModule() const {
  return {"http.matchers.host", [] { return std::make_shared<MatchHost>(); }};
}

Error MatchHost::Provision(quarn::Context) {
  // Holds the lower-cased names in list order, so a position in it is also the index reported to
  // the user.
  std::vector<std::string> seen;
  for (size_t i = 0; i < hosts.size(); i++) {
    std::string lower = hosts[i];
    LowerInPlace(lower);
    auto it = std::find(seen.begin(), seen.end(), lower);
    if (it != seen.end()) {
      return errors::Errorf("host at index %d is repeated at index %d: %s", static_cast<int64_t>(it - seen.begin()),
                            static_cast<int64_t>(i), hosts[i]);
    }
    seen.push_back(lower);
    // Entries with a placeholder or a wildcard keep their spelling, since changing case could
    // alter a placeholder's name. HostMatches ignores case anyway.
    const bool fuzzy = hosts[i].find_first_of("{*") != std::string::npos;
    if (!fuzzy) hosts[i] = std::move(lower);
  }
  return {};
}

Result<bool> MatchHost::MatchWithError(http::Request& r) {
  std::string_view host = RequestHost(r);
  std::string buf;
  for (const std::string& h : hosts) {
    if (HostMatches(Expand(r, h, buf), host)) return true;
  }
  return false;
}

// ---- path ----

Error MatchPath::UnmarshalJSON(std::string_view raw) { return DecodeList(raw, paths); }
Error MatchPath::MarshalJSON(std::string& out) const { return EncodeList(paths, out); }

quarn::ModuleInfo MatchPath::QuarnModule() const {
  return {"http.matchers.path", [] { return std::make_shared<MatchPath>(); }};
}

Error MatchPath::Provision(quarn::Context) {
  for (size_t i = 0; i < paths.size(); i++) {
    // A "*" further down is copied to the front, so matching ends at the first entry. The entries
    // after it can stay as they are, because they are no longer reached.
    if (i > 0 && paths[i] == "*") {
      paths[0] = "*";
      break;
    }
    LowerInPlace(paths[i]);
  }
  return {};
}

Result<bool> MatchPath::MatchWithError(http::Request& r) {
  // Kept per thread so that its capacity is reused from request to request; the contents are
  // overwritten on each call.
  thread_local std::string req_path;
  req_path = r.url.path;
  LowerInPlace(req_path);
  if (req_path.find('\\') != std::string::npos || req_path.find(". ") != std::string::npos ||
      req_path.find("./") != std::string::npos || (!req_path.empty() && (req_path.back() == '.' || req_path.back() == ' '))) {
    // Has to run before the cleaning below, as it can create new segments to resolve: "/a\..\b"
    // becomes "/a/../b", which is then cleaned to "/b".
    NormalizeWindowsPath(req_path);
  }
  std::string buf;
  for (const std::string& p : paths) {
    std::string_view pattern = Expand(r, p, buf);
    if (pattern == "*") return true;
    // Decided for each pattern after expansion, which is why cleaning happens inside the loop.
    // Pattern "/a/b" fits the path "/a//b" because slashes are merged, while "/a//b" asks for them
    // to be kept.
    const bool merge = pattern.find("//") == std::string_view::npos;
    if (NeedsCleaning(req_path)) {
      std::string cleaned = req_path.empty() ? std::string() : CleanPath(req_path, merge);
      if (PathMatches(pattern, cleaned)) return true;
    } else if (PathMatches(pattern, req_path)) {
      return true;
    }
  }
  return false;
}

// ---- method ----

Error MatchMethod::UnmarshalJSON(std::string_view raw) { return DecodeList(raw, methods); }
Error MatchMethod::MarshalJSON(std::string& out) const { return EncodeList(methods, out); }

quarn::ModuleInfo MatchMethod::QuarnModule() const {
  return {"http.matchers.method", [] { return std::make_shared<MatchMethod>(); }};
}

// Only the configured names are upper-cased. The request's method is compared exactly, so a
// request with "get" does not fit "GET".
Error MatchMethod::Provision(quarn::Context) {
  for (std::string& m : methods) {
    for (char& c : m) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return {};
}

Result<bool> MatchMethod::MatchWithError(http::Request& r) {
  for (const std::string& m : methods) {
    if (r.method == m) return true;
  }
  return false;
}

}  // namespace quarnhttp
