/*
 * Compiles one component's pattern string into a matcher plus the facts needed to interpret its
 * captures. The string is parsed once, and the resulting parts feed two regexps, the normalised
 * pattern string and the flags. RE2 does the matching, while the other source is kept as text and
 * quoted in errors.
 */
#include "platform/urlpattern/component.h"

#include "platform/errors/errorf.h"

namespace urlpattern {

Result<std::unique_ptr<CompiledPatternComponent>> CompileComponent(std::string_view input, EncodingCallback encode,
                                                                    const PatternOptions& options) {
  Result<std::vector<Part>> parts = ParsePatternString(input, options, encode);
  if (!parts.ok()) return parts.error();
  auto c = std::make_unique<CompiledPatternComponent>();
  GeneratedRegexp js = GenerateRegexp(*parts, options);
  GeneratedRegexp re = GenerateRE2Regexp(*parts, options);
  c->regexp_source = std::move(js.source);
  c->group_names = std::move(re.names);
  re2::RE2::Options opts;
  opts.set_case_sensitive(!options.ignore_case);
  opts.set_log_errors(false);
  c->regexp = std::make_unique<re2::RE2>(re.source, opts);
  if (!c->regexp->ok()) return Errorf("invalid regular expression %q: %s", c->regexp_source, c->regexp->error());
  // Captures pair with names by position, so a group whose own regexp captures would add a capture
  // without a name and shift those after it.
  if (c->regexp->NumberOfCapturingGroups() != static_cast<int>(c->group_names.size())) {
    return Errorf("regular expression %q: a group's regexp must not capture", c->regexp_source);
  }
  c->pattern_string = GeneratePatternString(*parts, options);
  for (const Part& p : *parts) {
    if (p.type == PartType::kRegexp) c->has_regexp_groups = true;
    if (p.type != PartType::kFixedText) {
      // One entry per part that is not fixed text, in part order; an optional group with a prefix
      // or suffix gets false.
      c->empty_means_unmatched.push_back(p.modifier == PartModifier::kOptional && p.prefix.empty() &&
                                         p.suffix.empty());
    }
  }
  // True for a lone "*"; a modifier, prefix, suffix or second part rules it out.
  c->matches_everything = parts->size() == 1 && (*parts)[0].type == PartType::kFullWildcard &&
                          (*parts)[0].modifier == PartModifier::kNone && (*parts)[0].prefix.empty() &&
                          (*parts)[0].suffix.empty();
  return c;
}

// Tells whether the pattern fully matches at least one special scheme, so "http{s}?" and "*" both
// qualify. The component's regexp must already be set.
bool MatchesSpecialScheme(const CompiledPatternComponent& c) {
  for (std::string_view scheme : {"ftp", "file", "http", "https", "ws", "wss"}) {
    if (re2::RE2::FullMatch(scheme, *c.regexp)) return true;
  }
  return false;
}

}  // namespace urlpattern
