/*
 * Checks Diff through a small text rendering, and SplitLines directly. Render marks each line as
 * common, deleted or added, so a case compares a whole alignment, order included, as one string.
 */
#include "platform/textdiff/textdiff.h"

#include <gtest/gtest.h>

namespace textdiff {
namespace {

std::string Render(std::string_view a, std::string_view b) {
  std::string out;
  for (const Line& l : Diff(SplitLines(a), SplitLines(b))) {
    out += l.op == Op::kCommon ? "  " : l.op == Op::kDelete ? "- " : "+ ";
    out += l.text;
    out += '\n';
  }
  return out;
}

// An empty text is one empty line, so going from it to "a" deletes that line and prints "- "
// before "+ a".
TEST(TextDiff, Cases) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"equal", "x\ny", "x\ny", "  x\n  y\n"},
      {"changed middle", "a\nb\nc", "a\nB\nc", "  a\n- b\n+ B\n  c\n"},
      {"insert only", "a\nc", "a\nb\nc", "  a\n+ b\n  c\n"},
      {"delete only", "a\nb\nc", "a\nc", "  a\n- b\n  c\n"},
      {"trailing newline added", "a", "a\n", "  a\n+ \n"},
      {"empty to text", "", "a", "- \n+ a\n"},
      {"reordered keeps longest common run", "a\nb\nc\nd", "b\nc\nd\na", "- a\n  b\n  c\n  d\n+ a\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.a, c.b), c.want) << c.name;
}

TEST(TextDiff, SplitLines) {
  EXPECT_EQ(SplitLines("a\n\nb\n"), (std::vector<std::string_view>{"a", "", "b", ""}));
  EXPECT_EQ(SplitLines(""), (std::vector<std::string_view>{""}));
}

}  // namespace
}  // namespace textdiff
