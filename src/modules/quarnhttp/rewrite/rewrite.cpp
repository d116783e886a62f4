/*
 * Changes a request's method, path, query and fragment in place and then hands it to the next
 * handler. Provision must succeed first: it compiles the patterns, notes whether placeholders
 * occur at all, and works out a URI without braces once. For each request ServeHTTP picks a
 * replacer and calls RewriteRequest, which applies method, URI, prefix, suffix, substring, pattern
 * and query steps in that order, each seeing the result of the one before. Path edits after the
 * URI step go through changePath, which keeps the decoded path and its raw form in agreement. The
 * request target is rebuilt from the URL at the end and compared with the old one.
 */
#include "modules/quarnhttp/rewrite/rewrite.h"

#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <map>

#include "modules/quarnhttp/access_log.h"
#include "modules/quarnhttp/paths.h"
#include "modules/quarnhttp/request_state.h"
#include "platform/errors/errorf.h"
#include "platform/text/regexp_template.h"

namespace rewrite {

namespace {

// More pairs than this would be cut by the query parser; such a query is left alone.
constexpr size_t kMaxQueryPairs = 10000;

// One instance, made on first use and shared by all threads. It stands in for the request's
// replacer where no placeholder can occur.
const quarn::Replacer& EmptyReplacer() {
  static const std::shared_ptr<quarn::Replacer> r = quarn::NewEmptyReplacer();
  return *r;
}

bool HasBrace(std::string_view s) { return s.find('{') != std::string_view::npos; }

// Folds ASCII letters only, independent of locale; bytes of 0x80 and above compare exactly.
char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool EqualFold(char a, char b) { return LowerASCII(a) == LowerASCII(b); }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// s[i..i+3) is "%" and two hexadecimal digits; out receives the byte.
bool DecodeEscape(std::string_view s, size_t i, char& out) {
  // The length is checked first so that the two digits can be read. "%2F" gives 2 * 16 + 15 = 47,
  // the slash. On failure out is left alone.
  if (i + 3 > s.size() || s[i] != '%') return false;
  int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
  if (hi < 0 || lo < 0) return false;
  out = static_cast<char>(hi * 16 + lo);
  return true;
}

// The index is signed because trimPathSuffix passes positions such as j - 3, which go below zero
// near the start of a suffix; those answer false.
bool hasValidPercentEncoding(std::string_view s, int64_t i) {
  char c;
  return i >= 0 && static_cast<size_t>(i) < s.size() && DecodeEscape(s, static_cast<size_t>(i), c);
}

// Compares a path character with a prefix character; a decoded escape never matches a
// prefix byte of 0x80 or above (such characters match only when written escaped).
bool CharsMatch(char path_ch, bool decoded, char prefix_ch) {
  if (decoded && (static_cast<unsigned char>(prefix_ch) >= 0x80 || static_cast<unsigned char>(path_ch) >= 0x80)) {
    return false;
  }
  return EqualFold(path_ch, prefix_ch);
}

std::string ToUpper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}

using PathOp = std::function<std::string(std::string_view)>;

// Applies op to the escaped path and to the decoded one, keeping the raw form only
// when it differs from the default encoding.
void changePath(http::Request& r, const PathOp& op) {
  // Editing the escaped form and decoding the result keeps both forms in step. If the edit cut an
  // escape in half, or left nothing, the op runs a second time on the decoded path, so an op must
  // bear being called twice.
  std::string raw = op(r.url.EscapedPath());
  Result<std::string> dec = http::PathUnescape(raw);
  if (!dec.ok() || dec->empty()) {
    r.url.path = op(r.url.path);
  } else {
    r.url.path = *std::move(dec);
  }
  // An empty raw path stands for the default encoding. "/a%2Fb" decodes to "/a/b", whose default
  // encoding differs, so the raw form is kept and the escaped slash survives.
  if (http::EscapePath(r.url.path) == raw) raw.clear();
  r.url.raw_path = std::move(raw);
}

// After a strip: the path cleaned again (without merging slashes), the raw form kept
// only when it still encodes the new path and is not the default encoding.
void canonicalizePath(http::Request& r) {
  std::string p = r.url.path;
  // Stripping "/api" from "/apifoo" leaves "foo"; the path must start with a slash again.
  if (p.empty() || p[0] != '/') p.insert(0, "/");
  std::string cleaned = quarnhttp::CleanPath(http::EscapePath(p), false);
  Result<std::string> dec = http::PathUnescape(cleaned);
  std::string new_path = dec.ok() ? *std::move(dec) : cleaned;
  std::string raw = r.url.raw_path;
  if (!raw.empty()) {
    if (raw[0] != '/') raw.insert(0, "/");
    Result<std::string> rd = http::PathUnescape(raw);
    // Cleaning may have changed the path, so the raw form is kept only if it still decodes to it.
    // After stripping "/api" from "/api/a%2Fb" the raw "/a%2Fb" decodes to the new path "/a/b" and
    // stays.
    if (!rd.ok() || *rd != new_path || raw == http::EscapePath(new_path)) raw.clear();
  }
  r.url.path = std::move(new_path);
  r.url.raw_path = std::move(raw);
}

// Cleans the path (runs of slashes merged unless part has "//") and trims part off it;
// the path is made canonical again when that changed it.
void StripPath(http::Request& r, const std::string& part, std::string (*trim)(std::string_view, std::string_view)) {
  // Merging slashes would remove the very "//" that such a part has to match.
  bool merge = part.find("//") == std::string::npos;
  bool modified = false;
  changePath(r, [&](std::string_view p) {
    std::string cleaned = quarnhttp::CleanPath(p, merge);
    std::string trimmed = trim(cleaned, part);
    // Set but never reset, since changePath may call this twice. Cleaning alone does not count as
    // a change, although the cleaned path is stored either way.
    if (trimmed != cleaned) modified = true;
    return trimmed;
  });
  if (modified) canonicalizePath(r);
}

std::string escapePathPreservingSlashes(std::string_view s) {
  std::string esc = http::PathEscape(s);
  // Path escaping also encodes slashes; turning them back keeps the directories of a file name:
  // "a/b" becomes "a%2Fb" and then "a/b" again.
  return text::ReplaceSubstrings(esc, "%2F", "/");
}

// ApplyURITemplate splits the expanded path at '?' and unescapes it, so these values go in already
// escaped; otherwise a '%' or '?' in a file name would be taken as syntax. Other placeholders are
// left for the caller's ReplaceAll.
std::string escapePathPlaceholders(std::string_view path, const http::Request& r, const quarn::Replacer& repl) {
  std::string out(path);
  if (!HasBrace(path)) return out;
  static constexpr std::string_view kPath = "{http.request.uri.path}";
  if (out.find(kPath) != std::string::npos) out = text::ReplaceSubstrings(out, kPath, r.url.EscapedPath());
  static constexpr std::pair<std::string_view, std::string_view> kFile[] = {
      {"http.matchers.file.relative", "{http.matchers.file.relative}"},
      {"http.matchers.file.remainder", "{http.matchers.file.remainder}"}};
  for (const auto& [key, ph] : kFile) {
    if (out.find(ph) == std::string::npos) continue;
    quarn::AnyValue v;
    // A value that is absent or not a string leaves its placeholder in the text, for ReplaceAll to
    // deal with.
    if (!repl.Get(key, v)) continue;
    const std::string* s = v.As<std::string>();
    if (s == nullptr) continue;
    out = text::ReplaceSubstrings(out, ph, escapePathPreservingSlashes(*s));
  }
  return out;
}

// The parts of a URI template: path, query and fragment, each present only when written.
struct URIParts {
  std::string path, query, frag;
  bool has_path = false, has_query = false, has_frag = false;
};

// Positions of -1 mean the part has not been met. For "/a?b=1#c" the path is [0,2), the query
// [3,6) and the fragment starts at 7. Later question marks stay inside the query.
URIParts SplitURITemplate(std::string_view uri) {
  int64_t path_start = -1, path_end = -1, qs_start = -1, qs_end = -1, frag_start = -1;
  for (size_t i = 0; i < uri.size(); i++) {
    char ch = uri[i];
    if (ch == '?' && qs_start < 0) {
      path_end = static_cast<int64_t>(i);
      qs_start = static_cast<int64_t>(i) + 1;
    } else if (ch == '#' && frag_start < 0) {
      if (qs_start < 0) {
        path_end = static_cast<int64_t>(i);
      } else {
        qs_end = static_cast<int64_t>(i);
      }
      frag_start = static_cast<int64_t>(i) + 1;
      // The fragment runs to the end, so a further '#' or '?' belongs to it.
      break;
    } else if (path_start < 0 && qs_start < 0) {
      path_start = static_cast<int64_t>(i);
    }
  }
  // A part that no delimiter closed ends with the template.
  if (path_start >= 0 && path_end < 0) path_end = static_cast<int64_t>(uri.size());
  if (qs_start >= 0 && qs_end < 0) qs_end = static_cast<int64_t>(uri.size());
  URIParts parts;
  if (path_start >= 0) parts.path = uri.substr(path_start, path_end - path_start);
  if (qs_start >= 0) parts.query = uri.substr(qs_start, qs_end - qs_start);
  if (frag_start >= 0) parts.frag = uri.substr(frag_start);
  parts.has_path = path_start >= 0;
  parts.has_query = qs_start >= 0;
  parts.has_frag = frag_start >= 0;
  return parts;
}

// The URI template: path, query and fragment, each replaced only when written.
// Whether every byte of s stays as it is through path escaping (and unescaping).
bool PlainPathText(std::string_view s) {
  // The set is narrow on purpose of correctness: a byte outside it merely sends the caller through
  // the general expansion.
  for (char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (!plain) return false;
  }
  return true;
}

void ApplyURITemplate(http::Request& r, std::string_view uri, const quarn::Replacer& repl) {
  // The rewrite to the file a matcher chose (the try_files form): a chosen path
  // that escaping leaves as it is becomes the path as it stands.
  // The matcher's values are the replacer's own (its providers before those come
  // answer no name under "http."): a value found there is the one Get finds.
  static constexpr std::string_view kRelative = "{http.matchers.file.relative}";
  static constexpr quarn::PlaceholderKey kRelativeKey("http.matchers.file.relative");
  if (uri == kRelative) {
    // The buffer keeps its capacity between requests on the same thread.
    thread_local std::string t_relative;
    if (repl.LookupOwnText(kRelativeKey.name, kRelativeKey.hash, t_relative) && PlainPathText(t_relative)) {
      if (r.url.path != t_relative) r.url.path.assign(t_relative);
      // Plain text is its own default encoding, so a raw form left from the old path would
      // contradict the new one.
      r.url.raw_path.clear();
      return;
    }
  }
  URIParts parts = SplitURITemplate(uri);
  const std::string& path = parts.path;
  std::string& query = parts.query;
  const std::string& frag = parts.frag;
  const bool has_path = parts.has_path, has_query = parts.has_query, has_frag = parts.has_frag;

  // The new parts are built aside and written at the end, because expansion still reads the old
  // URL, as escapePathPlaceholders does with the escaped path.
  std::string new_path, new_query, new_frag;
  if (!path.empty()) {
    new_path = repl.ReplaceAll(escapePathPlaceholders(path, r, repl), "");
    // This '#' can only come from an expanded value, since the template was already split at its
    // own.
    if (size_t hash = new_path.find('#'); hash != std::string::npos) new_path.resize(hash);
  }
  bool query_from_path = false;
  // An expanded path may bring a query along: "/index.php?p=1" gives the path "/index.php" and the
  // query "p=1". It is used if the template's query is absent or empty, and dropped otherwise.
  if (size_t q = new_path.find('?'); q != std::string::npos) {
    std::string injected = new_path.substr(q + 1);
    new_path.resize(q);
    if (query.empty()) {
      // Braces from the expanded path are data, not placeholders to expand again.
      injected = text::ReplaceSubstrings(injected, "{", "%7B");
      query = text::ReplaceSubstrings(injected, "}", "%7D");
      query_from_path = true;
    }
  }
  if (!query.empty()) new_query = buildQueryString(query, repl);
  if (!frag.empty()) new_frag = repl.ReplaceAll(frag, "");

  if (has_path) {
    Result<std::string> dec = http::PathUnescape(new_path);
    // Text that does not decode is taken as the path as it stands.
    r.url.path = dec.ok() ? *std::move(dec) : new_path;
    r.url.raw_path.clear();
  }
  // The flag, not the text, decides: an empty new query still overwrites the old one when the
  // template wrote a '?'.
  if (has_query || query_from_path) r.url.raw_query = new_query;
  if (has_frag) r.url.fragment = new_frag;
}

// The map orders parameters by key, and the vector keeps the values of one key in the order they
// came.
struct Params {
  std::map<std::string, std::vector<std::string>> values;
};

// Parses the raw query into parameters; false when parsing would drop part of it (more
// pairs than the parser takes, or a pair holding ";"), so that the caller leaves it.
bool ParseQuery(std::string_view q, Params& out) {
  if (static_cast<size_t>(std::count(q.begin(), q.end(), '&')) + 1 > kMaxQueryPairs) return false;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) return false;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    // A pair without '=' has an empty value, so "a" and "a=" become the same and EncodeQuery
    // writes both as "a=".
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    Result<std::string> key = http::QueryUnescape(k);
    if (!key.ok()) continue;
    Result<std::string> val = http::QueryUnescape(v);
    if (!val.ok()) continue;
    out.values[*key].push_back(*std::move(val));
  }
  return true;
}

// Keys come out sorted and repeated keys stand together: "b=2&a=1&b=3" becomes "a=1&b=2&b=3".
std::string EncodeQuery(const Params& p) {
  std::string out;
  for (const auto& [k, vs] : p.values) {
    std::string ek = http::QueryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += ek;
      out += '=';
      out += http::QueryEscape(v);
    }
  }
  return out;
}

}  // namespace

// Walks both strings from the front, without regard to ASCII case, and returns the whole path
// unless the prefix is used up. It does not ask for a segment boundary, so "/api" also comes off
// "/apifoo".
std::string trimPathPrefix(std::string_view escaped_path, std::string_view prefix) {
  size_t i = 0, j = 0;
  for (;;) {
    if (i >= escaped_path.size()) {
      if (j < prefix.size()) return std::string(escaped_path);
      break;
    }
    if (j >= prefix.size()) break;
    char prefix_ch = prefix[j];
    char ch = escaped_path[i];
    bool decoded = false;
    // An escape in the path counts as one character, unless the prefix has an escape at this place
    // too; then both are compared as written. With prefix "/a/b" the path "/a%2Fb/c" gives "/c".
    if (ch == '%' && !hasValidPercentEncoding(prefix, static_cast<int64_t>(j)) && i + 3 <= escaped_path.size()) {
      if (!DecodeEscape(escaped_path, i, ch)) return std::string(escaped_path);
      decoded = true;
      i += 3;
    } else {
      i++;
    }
    j++;
    if (!CharsMatch(ch, decoded, prefix_ch)) return std::string(escaped_path);
  }
  return std::string(escaped_path.substr(i));
}

// The mirror of trimPathPrefix, walking from the end. With suffix ".html" the path "/a%2Ehtml"
// matches four plain letters, then decodes "%2E" to the dot and gives "/a".
std::string trimPathSuffix(std::string_view escaped_path, std::string_view suffix) {
  size_t i = escaped_path.size(), j = suffix.size();
  for (;;) {
    if (i == 0) {
      if (j > 0) return std::string(escaped_path);
      break;
    }
    if (j == 0) break;
    char suffix_ch = suffix[j - 1];
    char ch = escaped_path[i - 1];
    bool decoded = false;
    // Going backwards, an escape shows by the '%' three bytes back. It is decoded unless the
    // suffix has an escape ending or beginning at its current character, in which case the bytes
    // are compared as written.
    if (i >= 3 && escaped_path[i - 3] == '%' &&
        !(hasValidPercentEncoding(suffix, static_cast<int64_t>(j) - 3) ||
          hasValidPercentEncoding(suffix, static_cast<int64_t>(j) - 1))) {
      if (!DecodeEscape(escaped_path, i - 3, ch)) return std::string(escaped_path);
      decoded = true;
      i -= 3;
    } else {
      i--;
    }
    j--;
    if (!CharsMatch(ch, decoded, suffix_ch)) return std::string(escaped_path);
  }
  return std::string(escaped_path.substr(0, i));
}

// Cuts the template into keys and values before expanding, so an '&' or '=' from a value cannot
// start a new pair. If {x} is "1&2", then "a={x}&b" gives "a=1%262&b".
std::string buildQueryString(std::string_view qs, const quarn::Replacer& repl) {
  std::string out;
  bool expect_key = true;
  while (!qs.empty()) {
    // Inside a value '=' is ordinary text: "a=b=c" has the value "b=c".
    size_t eq = expect_key ? qs.find('=') : std::string_view::npos;
    size_t amp = qs.find('&');
    bool amp_is_next = amp != std::string_view::npos && (eq == std::string_view::npos || amp < eq);
    size_t end = qs.size();
    if (amp_is_next) {
      end = amp;
    } else if (eq != std::string_view::npos) {
      end = eq;
    }
    std::string_view comp = qs.substr(0, end);
    qs = end < qs.size() ? qs.substr(end + 1) : std::string_view();

    std::string expanded;
    if (HasBrace(comp)) {
      const bool as_key = expect_key;
      Result<std::string> res =
          repl.ReplaceFunc(comp, [as_key](std::string_view key, const quarn::AnyValue& val) -> Result<quarn::AnyValue> {
            if (val.IsNone()) return quarn::AnyValue(std::string());
            if (key == "http.request.uri.query" && as_key) return val;  // already escaped
            return quarn::AnyValue(http::QueryEscape(quarn::ToString(val)));
          });
      expanded = res.ok() ? *std::move(res) : std::string(comp);
    } else {
      // Text without a brace is copied as configured, with no escaping added.
      expanded = comp;
    }
    if (expect_key) {
      // A key that expands to nothing brings no separator: "{http.request.uri.query}&a=1" gives
      // "a=1" when the request has no query.
      if (!out.empty() && !expanded.empty()) out += '&';
    } else {
      out += '=';
    }
    out += expanded;
    // After '&' a key follows; a component that ended at '=' is followed by its value.
    expect_key = amp_is_next;
  }
  return out;
}

void substrReplacer::do_(http::Request& r, const quarn::Replacer& repl) const {
  if (Find.empty()) return;
  std::string find = repl.ReplaceAll(Find, "");
  std::string replace = repl.ReplaceAll(Replace, "");
  // Judged by the text as configured, before placeholders are expanded.
  bool merge = Find.find("//") == std::string::npos;
  // Zero and negative limits mean no limit. The limit counts for path and query separately, so 2
  // allows two replacements in each.
  int64_t n = Limit <= 0 ? -1 : Limit;
  changePath(r, [&](std::string_view p) {
    return text::ReplaceSubstrings(quarnhttp::CleanPath(p, merge), find, replace, n);
  });
  r.url.raw_query = text::ReplaceSubstrings(r.url.raw_query, find, replace, n);
}

void regexReplacer::do_(http::Request& r, const quarn::Replacer& repl) const {
  // The pattern is set by Provision; without it the path is left alone. It is matched against the
  // escaped path, so a space appears there as "%20".
  if (Find.empty() || !re) return;
  std::string replace = repl.ReplaceAll(Replace, "");
  changePath(r, [&](std::string_view p) { return text::RegexpReplaceAll(*re, p, replace); });
}

Error queryOpsReplacement::Provision(quarn::Context) {
  // Cleared first, because a null pattern is what makes queryOps::do_ fall back to plain substring
  // replacement.
  re.reset();
  if (SearchRegexp.empty()) return {};
  Result<std::shared_ptr<const re2::RE2>> c = text::CompileRegexp(SearchRegexp);
  if (!c.ok()) return Errorf("replacement for query field '%s': %v", Key, c.error());
  re = *c;
  return {};
}

// The kinds run in a fixed order, whatever order they were configured in, and each sees the
// earlier results: a key just renamed can be set, and a deletion removes what was added before it.
// A query that ParseQuery refuses stays untouched.
void queryOps::do_(http::Request& r, const quarn::Replacer& repl) const {
  Params p;
  if (!ParseQuery(r.url.raw_query, p)) return;
  auto& v = p.values;
  for (const auto& op : Rename) {
    std::string key = repl.ReplaceAll(op.Key, "");
    std::string to = repl.ReplaceAll(op.Val, "");
    if (key.empty() || to.empty() || key == to) continue;
    auto it = v.find(key);
    if (it == v.end()) continue;
    // The values are moved out before the erase destroys them. They replace those already under
    // the new name rather than joining them.
    std::vector<std::string> moved = std::move(it->second);
    v.erase(it);
    v[to] = std::move(moved);
  }
  for (const auto& op : Set) {
    std::string key = repl.ReplaceAll(op.Key, "");
    // One value replaces however many the key had; the Add loop below appends instead. Both create
    // a missing key.
    if (!key.empty()) v[key] = {repl.ReplaceAll(op.Val, "")};
  }
  for (const auto& op : Add) {
    std::string key = repl.ReplaceAll(op.Key, "");
    if (!key.empty()) v[key].push_back(repl.ReplaceAll(op.Val, ""));
  }
  for (const auto& op : Replace) {
    std::string key = repl.ReplaceAll(op.Key, "");
    std::string search = repl.ReplaceKnown(op.Search, "");
    std::string replace = repl.ReplaceKnown(op.Replace, "");
    auto edit = [&](std::vector<std::string>& values) {
      for (auto& val : values) {
        val = op.re ? text::RegexpReplaceAll(*op.re, val, replace) : text::ReplaceSubstrings(val, search, replace);
      }
    };
    // The key "*" edits the values of every parameter; a key that is absent is not created.
    if (key == "*") {
      for (auto& [k, values] : v) edit(values);
    } else if (auto it = v.find(key); it != v.end()) {
      edit(it->second);
    }
  }
  for (const auto& name : Delete) {
    std::string key = repl.ReplaceAll(name, "");
    if (!key.empty()) v.erase(key);
  }
  // The query is written anew even if no operation matched, so its order and escaping may change.
  r.url.raw_query = EncodeQuery(p);
}

quarn::ModuleInfo Rewrite::QuarnModule() const {
  return {"http.handlers.rewrite", [] { return std::make_shared<Rewrite>(); }};
}

Error Rewrite::Provision(quarn::Context ctx) {
  logger_ = ctx.Logger(*this);
  for (size_t i = 0; i < PathRegexp.size(); i++) {
    regexReplacer& rr = PathRegexp[i];
    // Refused here because regexReplacer::do_ would skip an empty pattern without a word.
    if (rr.Find.empty()) return errors::New("path_regexp find cannot be empty");
    Result<std::shared_ptr<const re2::RE2>> c = text::CompileRegexp(rr.Find);
    if (!c.ok()) return Errorf("compiling regular expression %d: %v", i, c.error());
    rr.re = *c;
  }
  if (Query) {
    for (auto& rep : Query->Replace) {
      if (Error err = rep.Provision(ctx)) {
        return Errorf("compiling regular expression %s in query rewrite replace operation: %v", rep.SearchRegexp, err);
      }
    }
  }
  // Without any brace in the configuration the request's replacer is never needed.
  bool braces = HasBrace(Method) || HasBrace(URI) || HasBrace(StripPathPrefix) || HasBrace(StripPathSuffix);
  for (const auto& s : URISubstring) braces = braces || HasBrace(s.Find) || HasBrace(s.Replace);
  // Find is left out, as are the query's search patterns: they are compiled once and never
  // expanded, and braces there are pattern syntax, as in "a{2}".
  for (const auto& s : PathRegexp) braces = braces || HasBrace(s.Replace);
  if (Query) {
    for (const auto* list : {&Query->Rename, &Query->Set, &Query->Add}) {
      for (const auto& a : *list) braces = braces || HasBrace(a.Key) || HasBrace(a.Val);
    }
    for (const auto& a : Query->Replace) braces = braces || HasBrace(a.Key) || HasBrace(a.Search) || HasBrace(a.Replace);
    for (const auto& d : Query->Delete) braces = braces || HasBrace(d);
  }
  needs_replacer_ = braces;
  // A URI without braces gives the same parts to every request: worked out now.
  static_uri_.reset();
  // A lone '}' also takes the per-request way, although it does not count as a brace for the
  // replacer.
  if (!URI.empty() && URI.find_first_of("{}") == std::string::npos) {
    // A blank request goes through the same function as a live one, so the stored parts equal what
    // each request would have worked out.
    http::Request blank;
    ApplyURITemplate(blank, URI, EmptyReplacer());
    URIParts parts = SplitURITemplate(URI);
    auto su = std::make_shared<StaticURI>();
    su->has_path = parts.has_path;
    su->has_query = parts.has_query;
    su->has_frag = parts.has_frag;
    su->path = blank.url.path;
    su->raw_query = blank.url.raw_query;
    su->fragment = blank.url.fragment;
    su->escaped_path = blank.url.EscapedPath();
    if (su->escaped_path.empty()) su->escaped_path = "/";
    static_uri_ = std::move(su);
  }
  // The stored target fits only if nothing edits the request afterwards, and the short way in
  // RewriteRequest skips the method as well.
  only_static_uri_ = static_uri_ && Method.empty() && StripPathPrefix.empty() && StripPathSuffix.empty() &&
                     URISubstring.empty() && PathRegexp.empty() && !Query;
  return {};
}

// A fixed URI's parts, copied in place (a path set from the template has no raw form).
void Rewrite::ApplyStaticURI(http::Request& r, const StaticURI& su) {
  if (su.has_path) {
    r.url.path.assign(su.path);
    r.url.raw_path.clear();
  }
  if (su.has_query) r.url.raw_query.assign(su.raw_query);
  if (su.has_frag) r.url.fragment.assign(su.fragment);
}

// Returns whether the method or the target changed; a new fragment alone does not count, as it is
// not part of the target. The old target must be in request_uri on entry.
bool Rewrite::RewriteRequest(http::Request& r, const quarn::Replacer& repl) const {
  // The old target moves aside into this thread's buffer (which keeps its capacity) and
  // the new one is written into the request's own string.
  thread_local std::string old_uri;
  old_uri.swap(r.request_uri);

  if (only_static_uri_) {
    // Only a fixed URI: its parts are copied in place and the new target is the
    // precomputed escaped path (a path set from the template has no raw form).
    const StaticURI& su = *static_uri_;
    ApplyStaticURI(r, su);
    if (su.has_path) {
      r.request_uri.assign(su.escaped_path);
    } else {
      // A template such as "?a=1" wrote no path, so the target is built from the path the request
      // already has.
      r.request_uri.clear();
      r.url.AppendEscapedPath(r.request_uri);
      if (r.request_uri.empty()) r.request_uri = "/";
    }
    // force_query keeps a bare '?' in the target when the query is empty.
    if (!r.url.raw_query.empty() || r.url.force_query) {
      r.request_uri += '?';
      r.request_uri += r.url.raw_query;
    }
    const bool changed = r.request_uri != old_uri;
    old_uri.clear();
    return changed;
  }

  bool method_changed = false;
  if (!Method.empty()) {
    // Upper-cased after expansion, so values from placeholders are covered and "post" does not
    // count as a change for a POST request.
    std::string method = ToUpper(repl.ReplaceAll(Method, ""));
    method_changed = method != r.method;
    r.method = std::move(method);
  }
  if (static_uri_) {
    const StaticURI& su = *static_uri_;
    ApplyStaticURI(r, su);
  } else if (!URI.empty()) {
    ApplyURITemplate(r, URI, repl);
  }

  if (!StripPathPrefix.empty()) {
    std::string prefix = repl.ReplaceAll(StripPathPrefix, "");
    // "api" and "/api" strip the same, as the path being trimmed starts with a slash. The suffix
    // below gets no such addition.
    if (prefix.empty() || prefix[0] != '/') prefix.insert(0, "/");
    StripPath(r, prefix, trimPathPrefix);
  }
  if (!StripPathSuffix.empty()) StripPath(r, repl.ReplaceAll(StripPathSuffix, ""), trimPathSuffix);
  for (const auto& s : URISubstring) s.do_(r, repl);
  for (const auto& p : PathRegexp) p.do_(r, repl);
  if (Query) Query->do_(r, repl);

  // Rebuilt once after the last step, since any of them may have changed the path or query.
  r.request_uri.clear();
  r.url.AppendEscapedPath(r.request_uri);
  if (r.request_uri.empty()) r.request_uri = "/";
  if (!r.url.raw_query.empty() || r.url.force_query) {
    r.request_uri += '?';
    r.request_uri += r.url.raw_query;
  }
  const bool changed = method_changed || r.request_uri != old_uri;
  // Emptied so that the next swap on this thread hands its request an empty string; the capacity
  // stays.
  old_uri.clear();
  return changed;
}

Error Rewrite::ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) {
  // Fetching the request's replacer is skipped when Provision found no braces to expand.
  const quarn::Replacer& repl = needs_replacer_ ? quarnhttp::GetReplacer(r) : EmptyReplacer();
  bool changed = RewriteRequest(r, repl);
  if (changed && logger_.Enabled(logger::Level::kDebug)) {
    quarnhttp::LoggableHTTPRequest lr(r, false);
    logger_.Debug("rewrote request", logger::Object("request", lr), logger::String("method", r.method),
                  logger::String("uri", r.request_uri));
  }
  // The next handler runs whether or not anything changed, and its error is the result.
  return next.ServeHTTP(w, r);
}

}  // namespace rewrite
