#pragma once
// Line differences along a longest common subsequence.

#include <string>
#include <string_view>
#include <vector>

namespace textdiff {

enum class Op { kCommon, kDelete, kInsert };

struct Line {
  Op op;
  std::string_view text;  // points into the inputs
  bool operator==(const Line&) const = default;
};

// Splits at every "\n" (a text ending in "\n" gives an empty last line).
std::vector<std::string_view> SplitLines(std::string_view text);

// An alignment of a and b: every line of a in order as kCommon or kDelete, every line
// of b in order as kCommon or kInsert, deletions before insertions within a change.
std::vector<Line> Diff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

}  // namespace textdiff
