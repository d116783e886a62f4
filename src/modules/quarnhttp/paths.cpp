/*
 * Cleans slash-separated paths, joins a request path under a root and finds where a path splits
 * after a delimiter, working on text alone. slashpath::Clean does the lexical work, and the code
 * around it restores what it drops: a trailing slash, and runs of slashes when CleanPath must keep
 * them. SanitizedPathJoinInto reuses the caller's buffer for clean input and leaves the rest to
 * SanitizedPathJoin.
 */
#include "modules/quarnhttp/paths.h"

#include <cstring>

#include "platform/slashpath/slashpath.h"
#include "platform/text/format.h"

namespace quarnhttp {

namespace {

constexpr char kSeparator = '/';
// No valid UTF-8 text holds this byte, so it can mark empty segments.
constexpr char kMarker = '\xff';

std::string CleanKeepingTrailingSlash(std::string_view p) {
  std::string cleaned = slashpath::Clean(p);
  // The root is left out, since "/" already ends in its slash and would become "//".
  if (cleaned != "/" && !p.empty() && p.back() == '/') cleaned += '/';
  return cleaned;
}

// Whether Clean would leave p as it is: no empty, "." or ".." segment, no
// trailing slash (but "/" itself); with trailing_slash, one trailing slash is
// allowed.
bool IsClean(std::string_view p, bool trailing_slash) {
  if (p.empty()) return false;
  if (p == "/") return true;
  if (p.back() == kSeparator) {
    if (!trailing_slash) return false;
    p.remove_suffix(1);
  }
  size_t i = p.front() == kSeparator ? 1 : 0;
  // Running up to p.size() itself catches an empty last segment: "//" loses one slash above, and
  // the empty rest is refused.
  while (i <= p.size()) {
    size_t end = p.find(kSeparator, i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(i, end - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = end + 1;
  }
  return true;
}

}  // namespace

bool IsLocalPath(std::string_view p) {
  // Judged after cleaning: "a/../b" is local, while "a/../../b" cleans to "../b" and is not.
  if (p.empty() || p.front() == kSeparator) return false;
  std::string cleaned = slashpath::Clean(p);
  return !(cleaned == ".." || cleaned.starts_with("../"));
}

std::string SanitizedPathJoin(std::string_view root, std::string_view req_path) {
  if (root.empty()) root = ".";
  // Already clean (the common case): the join is the concatenation.
  if (req_path.size() > 1 && req_path.front() == kSeparator && root != "." && IsClean(root, false) &&
      IsClean(req_path, true)) {
    std::string out;
    out.reserve(root.size() + req_path.size());
    if (root != "/") out = root;
    out += req_path;
    return out;
  }
  // The leading slash makes Clean drop any ".." that would climb past the top, so "../../x"
  // becomes "/x" and stays under root.
  std::string abs = "/";
  abs += req_path;
  std::string rel = slashpath::Clean(abs).substr(1);
  if (!rel.empty() && !IsLocalPath(rel)) return std::string(root);
  std::string out = rel.empty() ? slashpath::Clean(root) : slashpath::Join({root, rel});
  if (req_path.size() > 1 && req_path.back() == '/') out += kSeparator;
  return out;
}

void SanitizedPathJoinInto(std::string_view root, std::string_view req_path, std::string& out) {
  if (root.empty()) root = ".";
  if (req_path.size() > 1 && req_path.front() == kSeparator && root != "." && IsClean(root, false) &&
      IsClean(req_path, true)) {
    if (root == "/") root = {};
    // Neither view may point into out, as resizing can move or overwrite its bytes before they are
    // copied.
    out.resize(root.size() + req_path.size());
    if (!root.empty()) std::memcpy(out.data(), root.data(), root.size());
    std::memcpy(out.data() + root.size(), req_path.data(), req_path.size());
    return;
  }
  out = SanitizedPathJoin(root, req_path);
}

std::string CleanPath(std::string_view p, bool collapse_slashes) {
  if (collapse_slashes) return CleanKeepingTrailingSlash(p);
  std::string marked;
  marked.reserve(p.size() + 8);
  for (size_t i = 0; i < p.size();) {
    char32_t r;
    size_t n = text::DecodeRune(p, i, r);
    if (n == 0) {
      marked += "\xef\xbf\xbd";  // U+FFFD in place of a byte that starts no valid sequence
      i++;
      continue;
    }
    // The marker stands as a segment between two slashes, so Clean keeps both. A ".." removes just
    // that empty segment: "/a//../b" gives "/a/b".
    if (p[i] == '/' && i > 0 && p[i - 1] == '/') marked += kMarker;
    marked.append(p.substr(i, n));
    i += n;
  }
  std::string cleaned = CleanKeepingTrailingSlash(marked);
  std::erase(cleaned, kMarker);
  return cleaned;
}

// Delimiter order outranks position in the path, and only ASCII case is folded. For ".php",
// "/a.phpx/b.PHP/c" gives 13: the first hit is followed by "x", the second by a slash.
int64_t SplitPathEnd(std::string_view path, const std::vector<std::string>& delimiters) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const std::string& d : delimiters) {
    if (d.empty() || d.size() > path.size()) continue;
    for (size_t start = 0; start + d.size() <= path.size(); start++) {
      size_t i = 0;
      while (i < d.size() && fold(path[start + i]) == fold(d[i])) i++;
      if (i < d.size()) continue;
      size_t end = start + d.size();
      if (end == path.size() || path[end] == '/') return static_cast<int64_t>(end);
    }
  }
  return -1;
}

}  // namespace quarnhttp
