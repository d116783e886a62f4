#pragma once
// Placeholder shorthands: "{path}" and the like rewritten into full placeholders before
// any directive reads the tokens.

#include <string>
#include <string_view>
#include <vector>

#include "quarnconfig/quarnfile/parse.h"

namespace httpquarnfile {

class ShorthandReplacer {
 public:
  // Rewrites the text of every token of the segment in place.
  void ApplyToSegment(quarnfile::Segment* segment) const;
  std::string Apply(std::string_view text) const;
};

ShorthandReplacer NewShorthandReplacer();

// The shorthand that expands to the placeholder (braces optional), or "".
std::string WasReplacedPlaceholderShorthand(std::string_view placeholder);

}  // namespace httpquarnfile
