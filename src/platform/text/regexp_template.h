#pragma once
// Regular-expression replacement with templates: "$1", "${1}", "$name" and "${name}"
// stand for submatches, "$$" for a dollar sign. A name after a bare "$" is the longest
// run of letters, digits and underscores; a submatch that does not exist or did not
// take part gives the empty string; a "$" followed by no name stays a "$".

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/result.h"

namespace re2 {
class RE2;
}

namespace text {

// The pattern with "(?<name>" written as RE2's "(?P<name>" (look-behind forms stay).
std::string RE2Syntax(std::string_view pattern);

// Compiles pattern (RE2 syntax, "(?<name>" accepted as "(?P<name>") without logging.
// The error is RE2's message.
Result<std::shared_ptr<const re2::RE2>> CompileRegexp(std::string_view pattern);

// Appends tmpl with its references expanded to the groups of one match (group 0 is the
// whole match).
void ExpandRegexpTemplate(std::string& out, std::string_view tmpl, const re2::RE2& re,
                          const std::vector<std::string_view>& groups);

// Every non-overlapping match of re in text replaced by the expanded template; an empty
// match right after a match is skipped.
std::string RegexpReplaceAll(const re2::RE2& re, std::string_view text, std::string_view tmpl);

// The groups of the leftmost match of re in text (group 0 the whole match); false when
// there is none.
bool RegexpFind(const re2::RE2& re, std::string_view text, std::vector<std::string_view>& groups);

// s with the first n occurrences of search (every one when n < 0) replaced by repl, left
// to right; an empty search matches at the start and after every UTF-8 sequence.
std::string ReplaceSubstrings(std::string_view s, std::string_view search, std::string_view repl, int64_t n = -1);

}  // namespace text
