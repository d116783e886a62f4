#pragma once
// One compiled component of a URL pattern: its RE2 expression, group names and
// normalised pattern string.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "platform/errors/result.h"
#include "platform/urlpattern/pattern_parser.h"

namespace urlpattern {

struct CompiledPatternComponent {
  std::string pattern_string;
  std::string regexp_source;  // the standard's form, for messages and tests
  std::unique_ptr<re2::RE2> regexp;
  std::vector<std::string> group_names;
  // Per group: whether an empty capture means the group took no part. JavaScript
  // rejects an empty iteration of "(...)?", so such a group is undefined there; RE2
  // reports it as an empty match.
  std::vector<bool> empty_means_unmatched;
  bool has_regexp_groups = false;
  // "*": any value matches, and the value is its one group; no expression needs to run.
  bool matches_everything = false;
};

Result<std::unique_ptr<CompiledPatternComponent>> CompileComponent(std::string_view input, EncodingCallback encode,
                                                                    const PatternOptions& options);

// Whether the component matches any of the special schemes (http, https, ws, wss, ftp, file).
bool MatchesSpecialScheme(const CompiledPatternComponent& c);

}  // namespace urlpattern
