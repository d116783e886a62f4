#pragma once
// Pattern strings to part lists, and part lists to regular expressions and back to
// normalised pattern strings.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/result.h"

namespace urlpattern {

enum class PartType : uint8_t { kFixedText, kRegexp, kSegmentWildcard, kFullWildcard };
enum class PartModifier : uint8_t { kNone, kOptional, kZeroOrMore, kOneOrMore };

struct Part {
  PartType type = PartType::kFixedText;
  std::string value;  // fixed text, or the regexp of kRegexp
  PartModifier modifier = PartModifier::kNone;
  std::string name;
  std::string prefix;
  std::string suffix;
};

struct PatternOptions {
  std::string delimiter;  // one code point or empty
  std::string prefix;     // one code point or empty
  bool ignore_case = false;

  static PatternOptions Default() { return {}; }
  static PatternOptions Hostname() { return {".", "", false}; }
  static PatternOptions Pathname() { return {"/", "/", false}; }
};

// Canonicalises a piece of fixed text of one component; fails for text the component
// cannot hold.
using EncodingCallback = Result<std::string> (*)(std::string_view);

Result<std::vector<Part>> ParsePatternString(std::string_view input, const PatternOptions& options,
                                             EncodingCallback encode);

// The regular expression of a part list in the standard's (JavaScript) form, anchored,
// with one capturing group per named or numbered part, and the group names in order.
struct GeneratedRegexp {
  std::string source;
  std::vector<std::string> names;
};
GeneratedRegexp GenerateRegexp(const std::vector<Part>& parts, const PatternOptions& options);

// The same expression for RE2: where the standard's delimiter-less segment wildcard is
// "[^]" (any character) RE2 needs "(?s:.)".
GeneratedRegexp GenerateRE2Regexp(const std::vector<Part>& parts, const PatternOptions& options);

std::string GeneratePatternString(const std::vector<Part>& parts, const PatternOptions& options);

std::string EscapeRegexpString(std::string_view s);
std::string EscapePatternString(std::string_view s);
std::string SegmentWildcardRegexp(const PatternOptions& options);

}  // namespace urlpattern
