/*
 * Compiles RE2 patterns and matches them against a request's path or header values, publishing the
 * captures as placeholders. Provision builds the shared Prepared, and until it has run a match
 * gives false. Both matchers go through MatchRequest: with a replacer at hand the captures are set
 * at once, otherwise only the outcome is found and the expression is left with the request state,
 * to be run again by PublishDeferred when a replacer is made. Prepared is not changed after
 * Provision, so requests can share it.
 */
#include "modules/quarnhttp/regexp_matchers.h"

#include <re2/re2.h>

#include <type_traits>

#include "modules/quarnhttp/header_criteria.h"
#include "modules/quarnhttp/path_normalize.h"
#include "modules/quarnhttp/paths.h"
#include "modules/quarnhttp/request_state.h"
#include "platform/errors/errorf.h"
#include "platform/text/regexp_template.h"

namespace quarnhttp {

// The compiled expression with the placeholder names of its captures made once.
struct MatchRegexp::Prepared {
  explicit Prepared(const std::string& pattern, const RE2::Options& opts) : re(pattern, opts) {}
  RE2 re;
  std::shared_ptr<quarn::CaptureNames> names = std::make_shared<quarn::CaptureNames>();
};

namespace {

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string RE2Syntax(std::string_view pattern) { return text::RE2Syntax(pattern); }

// For the name "api" and the pattern "^/api/(?P<ver>v[0-9]+)/" this gives a count of 2 (the whole
// match and one group), the prefixes "http.regexp.api." and "http.regexp.", and the group name
// "ver" with index 1.
Error MatchRegexp::Provision(quarn::Context) {
  RE2::Options opts;
  // A bad pattern is reported through the returned Error, so RE2's own logging is turned off.
  opts.set_log_errors(false);
  auto p = std::make_shared<Prepared>(RE2Syntax(Pattern), opts);
  if (!p->re.ok()) return Errorf("compiling matcher regexp %s: %s", Pattern, p->re.error());
  quarn::CaptureNames& n = *p->names;
  n.count = p->re.NumberOfCapturingGroups() + 1;
  if (!Name.empty()) n.prefixes.push_back("http.regexp." + Name + ".");
  n.prefixes.push_back("http.regexp.");
  for (const auto& [index, group] : p->re.CapturingGroupNames()) n.groups.emplace_back(group, index);
  // Copied before the move below, which leaves p null. Both members own the same Prepared.
  re_any_ = p;
  re_ = std::move(p);
  return {};
}

Error MatchRegexp::Validate() const {
  if (Name.empty()) return {};
  for (char c : Name) {
    // One word character is enough: "my-files" passes, while "--" reaches the error.
    if (IsWordChar(c)) return {};
  }
  return Errorf("invalid regexp name (must contain only word characters): %s", Name);
}

namespace {

// Room for up to N values that are written before they are read (RE2 sets every
// group it is given on a match): nothing is initialised for the groups unused.
template <class T, size_t N>
struct InlineSlots {
  // The slots are neither constructed nor destroyed, so a type that needs either must not be used
  // here.
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  alignas(T) unsigned char raw[N * sizeof(T)];
  T* data() { return reinterpret_cast<T*>(raw); }
};

// The whole match takes one slot, so 15 groups still fit and 16 groups go to the vectors.
constexpr int kInlineGroups = 16;

// The search may start anywhere in input; only the pattern's own ^ and $ tie it down. The views
// point into input and are valid no longer than it is. A group that took no part becomes an empty
// view.
bool MatchInto(const RE2& re, std::string_view input, re2::StringPiece* groups, std::string_view* views, int count) {
  const re2::StringPiece text(input.data(), input.size());
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, groups, count)) return false;
  for (int i = 0; i < count; i++) views[i] = std::string_view(groups[i].data(), groups[i].size());
  return true;
}

}  // namespace

bool MatchRegexp::Match(std::string_view input, quarn::Replacer* repl) const {
  return re_ != nullptr && MatchWith(*re_, input, repl);
}

bool MatchRegexp::MatchWith(const Prepared& p, std::string_view input, quarn::Replacer* repl) {
  const int count = p.names->count;
  if (repl == nullptr) {
    // No captures wanted: RE2 stops at whether there is a match.
    const re2::StringPiece text(input.data(), input.size());
    return p.re.Match(text, 0, text.size(), RE2::UNANCHORED, nullptr, 0);
  }
  if (count > kInlineGroups) {
    std::vector<re2::StringPiece> groups(static_cast<size_t>(count));
    std::vector<std::string_view> views(static_cast<size_t>(count));
    if (!MatchInto(p.re, input, groups.data(), views.data(), count)) return false;
    repl->SetCaptures(p.names, views.data());
    return true;
  }
  // Only the expression's own groups are made (most have one or two).
  InlineSlots<re2::StringPiece, kInlineGroups> group_slots;
  InlineSlots<std::string_view, kInlineGroups> view_slots;
  if (!MatchInto(p.re, input, group_slots.data(), view_slots.data(), count)) return false;
  repl->SetCaptures(p.names, view_slots.data());
  return true;
}

// A request that never makes a replacer never pays for finding captures: the first match only asks
// for the outcome. The price is a second run of the expression when the captures are wanted after
// all.
bool MatchRegexp::MatchRequest(std::string_view input, http::Request& r) const {
  RequestState* st = StateOf(r);
  if (st == nullptr || st->HasReplacer()) return Match(input, &GetReplacer(r));
  if (!Match(input, nullptr)) return false;
  st->DeferCaptures(re_any_, &PublishDeferred, input);
  return true;
}

void MatchRegexp::PublishDeferred(const void* re, std::string_view text, quarn::Replacer& repl) {
  // The cast undoes the type erasure of re_any_, so only a Prepared may be passed as re. The
  // outcome is ignored because this text has matched before.
  MatchWith(*static_cast<const Prepared*>(re), text, &repl);
}

Error MatchRegexp::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  while (d.Next()) {
    // Pattern is still set from an earlier round, so a second path_regexp in the same matcher ends
    // here instead of replacing the first.
    if (!Pattern.empty()) return d.Err("regular expression can only be used once per named matcher");
    std::vector<std::string> args = d.RemainingArgs();
    if (args.size() == 1) {
      Pattern = args[0];
    } else if (args.size() == 2) {
      Name = args[0];
      Pattern = args[1];
    } else {
      return d.ArgErr();
    }
    // A name given in the directive wins; the matcher's own name only fills the gap.
    if (Name.empty()) Name = d.GetContextString("matcher_name");
    if (d.NextBlock(0)) return d.Err("malformed path_regexp matcher: blocks are not supported");
  }
  return {};
}

// ---- path_regexp ----

quarn::ModuleInfo MatchPathRE::QuarnModule() const {
  return {"http.matchers.path_regexp", [] { return std::make_shared<MatchPathRE>(); }};
}

Result<bool> MatchPathRE::MatchWithError(http::Request& r) {
  const std::string& path = r.url.path;
  // The usual path is its own normalized form: matched as it stands.
  if (path.empty() || PlainPath(path) || (!NeedsWindowsNormalizing(path) && IsCleanPath(path, true))) {
    return Regexp.MatchRequest(path, r);
  }
  // "/api//v2/../v3/" is matched as "/api/v3/". The normalized string is a temporary that ends
  // with this statement, so text needed later must not be a view of it.
  return Regexp.MatchRequest(NormalizedPath(path, true), r);
}

// MatchWithError returns plain values on both of its paths, so there is no error for the
// dereference to meet.
bool MatchPathRE::Match(http::Request& r) { return *MatchWithError(r); }

// ---- header_regexp ----

Error MatchHeaderRE::UnmarshalJSON(std::string_view raw) { return json::Unmarshal(raw, Fields); }
Error MatchHeaderRE::MarshalJSON(std::string& out) const { return json::Marshal(Fields, out); }

quarn::ModuleInfo MatchHeaderRE::QuarnModule() const {
  return {"http.matchers.header_regexp", [] { return std::make_shared<MatchHeaderRE>(); }};
}

Error MatchHeaderRE::Provision(quarn::Context ctx) {
  for (auto& [field, re] : Fields) {
    if (Error err = re.Provision(ctx)) return err;
  }
  return {};
}

Error MatchHeaderRE::Validate() {
  for (const auto& [field, re] : Fields) {
    if (Error err = re.Validate()) return err;
  }
  return {};
}

// Each field must match, but one of its values is enough. An absent field fails the request.
// Captures from fields that matched earlier stay even when a later field fails.
Result<bool> MatchHeaderRE::MatchWithError(http::Request& r) {
  for (const auto& [field, re] : Fields) {
    auto vals = GetHeaderFieldVals(r.header, field, r.host, &r.transfer_encoding);
    if (!vals || vals->empty()) return false;
    bool matched = false;
    for (std::string_view v : *vals) {
      if (re.MatchRequest(v, r)) {
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

bool MatchHeaderRE::Match(http::Request& r) { return *MatchWithError(r); }

Error MatchHeaderRE::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  while (d.Next()) {
    std::vector<std::string> args = d.RemainingArgs();
    if (args.size() < 2) return d.ArgErr();
    MatchRegexp re;
    std::string field;
    if (args.size() >= 3) {
      re.Name = args[0];
      field = args[1];
      re.Pattern = args[2];
    } else {
      field = args[0];
      re.Pattern = args[1];
    }
    if (re.Name.empty()) re.Name = d.GetContextString("matcher_name");
    // Checked first because emplace keeps the existing entry and would silently drop the second
    // expression.
    if (Fields.contains(field)) {
      return d.Errf("header_regexp matcher can only be used once per named matcher, per header field: %s", field);
    }
    Fields.emplace(field, std::move(re));
    if (d.NextBlock(0)) return d.Err("malformed header_regexp matcher: blocks are not supported");
  }
  return {};
}

}  // namespace quarnhttp
