#include "modules/quarnhttp/url_pattern_matcher.h"

#include <algorithm>

#include "modules/quarnhttp/paths.h"
#include "modules/quarnhttp/request_state.h"
#include "platform/errors/errorf.h"
#include "platform/urlpattern/url_pattern.h"
#include "quarnconfig/quarnfile/dispenser.h"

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

// The path part of a configured pattern, to tell whether it asks for runs of slashes.
std::string_view PatternPath(std::string_view pattern) {
  size_t scheme_end = pattern.find("://");
  if (scheme_end == std::string_view::npos) return pattern;
  size_t slash = pattern.find('/', scheme_end + 3);
  return slash == std::string_view::npos ? std::string_view() : pattern.substr(slash);
}

}  // namespace

MatchURLPattern::MatchURLPattern() = default;
MatchURLPattern::~MatchURLPattern() = default;

quarn::ModuleInfo MatchURLPattern::QuarnModule() const {
  return {"http.matchers.url_pattern", [] { return std::make_shared<MatchURLPattern>(); }};
}

Error MatchURLPattern::Provision(quarn::Context) {
  std::string pattern = Pattern;
  if (BaseURL.empty() && pattern.find("://") == std::string::npos) pattern.insert(0, "*://*:*");
  std::optional<std::string_view> base;
  if (!BaseURL.empty()) base = BaseURL;
  Result<urlpattern::URLPattern> compiled =
      urlpattern::URLPattern::Create(pattern, base, urlpattern::URLPatternOptions{IgnoreCase});
  if (!compiled.ok()) return Errorf("unable to parse URL pattern: %w", compiled.error());
  compiled_ = std::make_shared<const urlpattern::URLPattern>(std::move(*compiled));
  merge_slashes_ = PatternPath(Pattern).find("//") == std::string_view::npos;
  return {};
}

std::string URLPatternInput(const http::Request& r, bool merge_slashes) {
  std::string cleaned = r.url.path.empty() ? std::string() : CleanPath(NormalizeWindowsForms(r.url.path), merge_slashes);
  std::string input = cleaned.empty() ? std::string("/") : http::EscapePath(cleaned);
  if (!r.url.raw_query.empty()) {
    input += '?';
    input += r.url.raw_query;
  }
  return input;
}

Result<bool> MatchURLPattern::MatchWithError(http::Request& r) {
  if (!compiled_) return false;
  std::string base = r.tls ? "https://" : "http://";
  base += r.host;
  std::optional<std::array<std::string, urlpattern::kComponentCount>> values =
      urlpattern::URLPattern::URLComponents(URLPatternInput(r, merge_slashes_), base);
  if (!values) return false;
  urlpattern::ComponentValues views;
  for (size_t i = 0; i < urlpattern::kComponentCount; i++) views[i] = (*values)[i];

  RequestState* state = StateOf(r);
  if (!state) return compiled_->MatchComponents(views);
  quarn::Replacer* repl = nullptr;
  std::string key;
  const urlpattern::URLPattern::GroupVisitor visit = [&](urlpattern::Component c, std::string_view name,
                                                         std::string_view value) {
    if (!repl) repl = &state->Replacer();
    key.assign("http.url_pattern.");
    key += urlpattern::ComponentName(c);
    key += '.';
    key += name;
    repl->Set(key, std::string(value));
  };
  return compiled_->MatchComponents(views, &visit);
}

Error MatchURLPattern::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  while (d.Next()) {
    std::vector<std::string> args = d.RemainingArgs();
    if (args.size() != 1) return d.Err("expected exactly one URL pattern");
    Pattern = args[0];
    for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
      const std::string option = d.Val();
      if (option == "base_url") {
        if (!d.NextArg()) return d.ArgErr();
        BaseURL = d.Val();
      } else if (option == "ignore_case") {
        if (d.NextArg()) return d.ArgErr();
        IgnoreCase = true;
      } else {
        return d.Errf("unrecognized url_pattern option '%s'", option);
      }
    }
  }
  return {};
}

}  // namespace quarnhttp
