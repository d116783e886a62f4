#include "modules/quarnhttp/path_matcher.h"

#include <algorithm>
#include <optional>

#include "modules/quarnhttp/glob.h"
#include "modules/quarnhttp/path_normalize.h"
#include "modules/quarnhttp/paths.h"
#include "modules/quarnhttp/request_state.h"
#include "platform/memory/same_bytes.h"
#include "platform/text/utf8.h"

namespace quarnhttp {

enum class PathForm : uint8_t { kAll, kContains, kSuffix, kPrefix, kGlob, kEscaped };

// A pattern analysed once (or per request when it has placeholders).
struct MatchPath::Compiled {
  std::string pattern;
  bool placeholders = false;
  PathForm form = PathForm::kGlob;
  bool merge_slashes = true;
  std::string_view literal;  // into pattern: the text the prefix, suffix or substring form compares
};

namespace {

void Analyse(MatchPath::Compiled& c, std::string_view pattern) {
  c.merge_slashes = pattern.find("//") == std::string_view::npos;
  if (pattern == "*") {
    c.form = PathForm::kAll;
  } else if (pattern.find('%') != std::string_view::npos) {
    c.form = PathForm::kEscaped;
  } else {
    const auto stars = std::count(pattern.begin(), pattern.end(), '*');
    if (stars == 2 && pattern.size() >= 2 && pattern.front() == '*' && pattern.back() == '*') {
      c.form = PathForm::kContains;
      c.literal = pattern.substr(1, pattern.size() - 2);
    } else if (stars == 1 && pattern.front() == '*') {
      c.form = PathForm::kSuffix;
      c.literal = pattern.substr(1);
    } else if (stars == 1 && pattern.back() == '*') {
      c.form = PathForm::kPrefix;
      c.literal = pattern.substr(0, pattern.size() - 1);
    } else {
      c.form = PathForm::kGlob;
      c.literal = pattern;
    }
  }
}

// "\", "%5c" and "%5C" become "%2f", in one pass.
std::string BackslashesEscaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\') {
      out += "%2f";
    } else if (s[i] == '%' && i + 2 < s.size() && s[i + 1] == '5' && (s[i + 2] == 'c' || s[i + 2] == 'C')) {
      out += "%2f";
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Path-segment decoding: "%" and two hexadecimal digits become their byte.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Where a path test runs: the request path lower-cased and normalised, made when a
// pattern first needs it, with its two cleaned forms made only when a pattern needs
// them and the path is not clean already.
class PathInput {
 public:
  explicit PathInput(std::string_view decoded) : decoded_(decoded) {}
  ~PathInput() {
    if (busy_ != nullptr) *busy_ = false;
  }
  PathInput(const PathInput&) = delete;
  PathInput& operator=(const PathInput&) = delete;

  std::string_view Cleaned(bool merge) {
    if (lower_.data() == nullptr) Lower();
    if (plain_) return lower_;
    std::optional<std::string>& slot = merge ? merged_ : kept_;
    if (!slot) {
      if (lower_.empty() || IsCleanPath(lower_, merge)) return lower_;
      slot = CleanPath(lower_, merge);
    }
    return *slot;
  }

 private:
  void Lower() {
    // The usual path is lowered in one pass into the stack.
    const bool fits = decoded_.size() <= sizeof(stack_);
    if (fits && LowerPlainPath(decoded_, stack_)) {
      plain_ = true;
      lower_ = std::string_view(stack_, decoded_.size());
      return;
    }
    // The thread's buffer keeps its capacity across requests; a nested use (a
    // placeholder that runs a matcher) takes its own.
    thread_local std::string buffer;
    thread_local bool busy = false;
    std::string* out = &own_;
    if (!busy) {
      busy = true;
      busy_ = &busy;
      out = &buffer;
    }
    plain_ = !fits && LowerPlainPath(decoded_, *out);
    if (!plain_) LowerNormalizedPath(decoded_, *out);
    lower_ = *out;
  }

  std::string_view decoded_;
  std::string_view lower_;  // data() nullptr until made
  bool plain_ = false;      // lower_ is clean either way
  bool* busy_ = nullptr;
  std::string own_;
  std::optional<std::string> merged_, kept_;
  char stack_[256];
};

bool MatchForm(const MatchPath::Compiled& c, std::string_view pattern, std::string_view literal,
               http::Request& r, PathInput& in) {
  switch (c.form) {
    case PathForm::kAll:
      return true;
    case PathForm::kEscaped: {
      std::string escaped = NormalizeWindowsEscapedPath(BackslashesEscaped(r.url.EscapedPath()));
      if (!escaped.empty()) escaped = CleanPath(escaped, c.merge_slashes);
      return MatchEscapedPath(escaped, BackslashesEscaped(pattern));
    }
    default:
      break;
  }
  std::string_view path = in.Cleaned(c.merge_slashes);
  switch (c.form) {
    case PathForm::kContains:
      return path.find(literal) != std::string_view::npos;
    case PathForm::kSuffix:
      return path.size() >= literal.size() &&
             memory::SameBytes(path.data() + path.size() - literal.size(), literal.data(), literal.size());
    case PathForm::kPrefix:
      return path.size() >= literal.size() && memory::SameBytes(path.data(), literal.data(), literal.size());
    default:
      return GlobMatch(pattern, path);
  }
}

}  // namespace

bool MatchEscapedPath(std::string_view escaped_path, std::string_view pattern) {
  std::string e = text::ToLower(escaped_path);
  std::string_view p = pattern;
  std::string b;
  size_t i = 0, j = 0;
  for (;;) {
    if (i >= p.size()) {
      if (j < e.size()) {
        std::string_view rest = std::string_view(e).substr(j);
        auto dec = Unescape(rest);
        b += dec ? *dec : std::string(rest);
      }
      break;
    }
    if (j >= e.size()) break;
    // The path character at j: a plain byte, or an escape of three text characters.
    std::string_view esc;
    char pc = e[j];
    size_t plen = 1;
    if (e[j] == '%' && j + 2 < e.size()) {
      int hi = Hex(e[j + 1]), lo = Hex(e[j + 2]);
      if (hi < 0 || lo < 0) return false;
      esc = std::string_view(e).substr(j, 3);
      pc = static_cast<char>(hi * 16 + lo);
      plen = 3;
    }
    bool wildcard = false, decode = true;
    if (p[i] == '%' && i + 2 < p.size() && p[i + 1] != '*') {
      b += esc;
      i += 3;
      j += plen;
      continue;
    }
    if (p[i] == '%') {
      i++;
      wildcard = true;
      decode = false;
    } else if (p[i] == '*') {
      wildcard = true;
    }
    if (!wildcard) {
      b += pc;
      i++;
      j += plen;
      continue;
    }
    // The wildcard takes the rest of the path, or up to the pattern's next character.
    std::string_view rest = std::string_view(e).substr(j);
    std::string_view span = rest;
    if (i + 1 < p.size()) {
      size_t at = rest.find(p[i + 1]);
      if (at == std::string_view::npos) return false;
      span = rest.substr(0, at);
    }
    if (!span.empty()) {
      if (decode) {
        auto dec = Unescape(span);
        if (!dec) return false;
        b += *dec;
      } else {
        b += span;
      }
    }
    j += span.size();
    i++;
  }
  std::string glob_pattern(pattern);
  for (size_t at; (at = glob_pattern.find("%*")) != std::string::npos;) glob_pattern.erase(at, 1);
  return GlobMatch(glob_pattern, text::ToLower(b));
}

Error MatchPath::UnmarshalJSON(std::string_view raw) { return json::Unmarshal(raw, Paths); }
Error MatchPath::MarshalJSON(std::string& out) const { return json::Marshal(Paths, out); }

quarn::ModuleInfo MatchPath::QuarnModule() const {
  return {"http.matchers.path", [] { return std::make_shared<MatchPath>(); }};
}

Error MatchPath::Provision(quarn::Context) {
  for (size_t i = 0; i < Paths.size(); i++) {
    if (i > 0 && Paths[i] == "*") {
      Paths[0] = "*";
      break;
    }
    Paths[i] = text::ToLower(Paths[i]);
  }
  auto compiled = std::make_shared<std::vector<Compiled>>(Paths.size());
  for (size_t i = 0; i < Paths.size(); i++) {
    Compiled& c = (*compiled)[i];
    c.pattern = Paths[i];
    c.placeholders = c.pattern.find('{') != std::string::npos;
  }
  // Views into the patterns are taken once the strings no longer move.
  for (Compiled& c : *compiled) {
    if (!c.placeholders) Analyse(c, c.pattern);
  }
  compiled_ = std::move(compiled);
  return {};
}

Result<bool> MatchPath::MatchWithError(http::Request& r) {
  if (!compiled_ || compiled_->empty()) return false;
  PathInput in(r.url.path);
  std::string buf;
  for (const Compiled& c : *compiled_) {
    if (!c.placeholders) {
      if (MatchForm(c, c.pattern, c.literal, r, in)) return true;
      continue;
    }
    std::string_view pattern = GetReplacer(r).ReplaceAll(c.pattern, "", buf);
    Compiled dyn;
    Analyse(dyn, pattern);
    if (MatchForm(dyn, pattern, dyn.literal, r, in)) return true;
  }
  return false;
}

bool MatchPath::Match(http::Request& r) {
  auto res = MatchWithError(r);
  return res.ok() && *res;
}

bool MatchPath::IndexPathPrefixes(std::vector<IndexKey>& out) const {
  if (!compiled_) return false;
  for (const Compiled& c : *compiled_) {
    if (c.placeholders || !c.merge_slashes) return false;
    switch (c.form) {
      case PathForm::kPrefix:
        // The index cleans and lowers the path as MatchForm does for this form.
        out.push_back({std::string(c.literal), true});
        break;
      case PathForm::kGlob:
        out.push_back({c.pattern.substr(0, c.pattern.find_first_of("*?[\\")), false});
        break;
      default:  // "*", suffixes, substrings and escaped forms can match any path
        return false;
    }
  }
  return true;
}

Error MatchPath::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  while (d.Next()) {
    for (std::string& p : d.RemainingArgs()) Paths.push_back(std::move(p));
    if (d.NextBlock(0)) return d.Err("malformed path matcher: blocks are not supported");
  }
  return {};
}

}  // namespace quarnhttp
