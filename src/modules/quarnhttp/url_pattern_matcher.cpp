/*
 * Compiles a configured URL pattern once and tests each request's URL against it, component by
 * component. Provision must run first, since a matcher without a compiled pattern matches nothing.
 * Matching tries views straight into the request and goes through the URL parser only when that
 * shortcut declines. If the request carries state, a visitor writes the captured groups to its
 * replacer; otherwise only the answer is given.
 */
#include "modules/quarnhttp/url_pattern_matcher.h"

#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/url_pattern_request.h"
#include "platform/errors/errorf.h"
#include "platform/urlpattern/url_pattern.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace quarnhttp {

namespace {

// The path part of a configured pattern, to tell whether it asks for runs of slashes.
std::string_view PatternPath(std::string_view pattern) {
  size_t scheme_end = pattern.find("://");
  if (scheme_end == std::string_view::npos) return pattern;
  size_t slash = pattern.find('/', scheme_end + 3);
  return slash == std::string_view::npos ? std::string_view() : pattern.substr(slash);
}

// Sets each group as http.url_pattern.<component>.<name> on the request's replacer.
struct PlaceholderSetter {
  RequestState* state;
  quarn::Replacer* repl = nullptr;
  std::string key;

  static void Visit(void* ctx, urlpattern::Component c, std::string_view name, std::string_view value) {
    auto* self = static_cast<PlaceholderSetter*>(ctx);
    // Fetched on the first group, so a request for which no group is visited never asks its state
    // for a replacer.
    if (!self->repl) self->repl = &self->state->Replacer();
    self->key.assign("http.url_pattern.");
    self->key += urlpattern::ComponentName(c);
    self->key += '.';
    self->key += name;
    self->repl->Set(self->key, std::string(value));
  }
};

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

Result<bool> MatchURLPattern::MatchWithError(http::Request& r) {
  if (!compiled_) return false;
  urlpattern::ComponentValues views;
  PortBuffer port;
  // Declared outside the branch, like port, because views may point into either until
  // MatchComponents returns.
  std::optional<std::array<std::string, urlpattern::kComponentCount>> parsed;
  if (!FastRequestURLComponents(r, merge_slashes_, views, port)) {
    parsed = RequestURLComponents(r, merge_slashes_);
    // A request whose parts form no URL is a plain non-match, not an error.
    if (!parsed) return false;
    for (size_t i = 0; i < urlpattern::kComponentCount; i++) views[i] = (*parsed)[i];
  }
  RequestState* state = StateOf(r);
  if (!state) return compiled_->MatchComponents(views);
  PlaceholderSetter setter{state, nullptr, {}};
  const urlpattern::URLPattern::GroupVisitor visit{&PlaceholderSetter::Visit, &setter};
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
