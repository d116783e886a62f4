/*
 * Runs ParseItem over tables of field values and checks the parsed result, not just success.
 * Accepted inputs are compared member by member, so a member that the item's type does not use
 * must keep its default. Parameters are tested apart for order and replacement, while rejected
 * inputs need only fail, whatever the error says.
 */
#include "platform/http/structured_field.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sf {
namespace {

TEST(StructuredFieldItem, BareItems) {
  struct Case {
    std::string in;
    BareItem::Type type;
    int64_t integer;
    double decimal;
    std::string text;
    bool boolean;
  };
  // Fifteen digits must still parse as an integer; sixteen are refused in the Invalid test.
  std::vector<Case> cases = {
      {"42", BareItem::kInteger, 42, 0, "", false},
      {"-7", BareItem::kInteger, -7, 0, "", false},
      {"999999999999999", BareItem::kInteger, 999999999999999, 0, "", false},
      {"1.5", BareItem::kDecimal, 0, 1.5, "", false},
      {"-0.125", BareItem::kDecimal, 0, -0.125, "", false},
      {"\"a \\\"q\\\" \\\\ b\"", BareItem::kString, 0, 0, "a \"q\" \\ b", false},
      {"foo/bar:baz", BareItem::kToken, 0, 0, "foo/bar:baz", false},
      {"*tok", BareItem::kToken, 0, 0, "*tok", false},
      {":aGVsbG8=:", BareItem::kByteSequence, 0, 0, "hello", false},
      {"?1", BareItem::kBoolean, 0, 0, "", true},
      {"?0", BareItem::kBoolean, 0, 0, "", false},
      {"  ?1  ", BareItem::kBoolean, 0, 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Item> it = ParseItem(c.in);
    ASSERT_TRUE(it.ok()) << it.error().Message();
    EXPECT_EQ(it->value.type, c.type);
    EXPECT_EQ(it->value.integer, c.integer);
    EXPECT_DOUBLE_EQ(it->value.decimal, c.decimal);
    EXPECT_EQ(it->value.text, c.text);
    EXPECT_EQ(it->value.boolean, c.boolean);
  }
}

TEST(StructuredFieldItem, Parameters) {
  // Four parameters leave three entries: a=3 overwrites the 2 in the first place, and b, given no
  // value, reads as true.
  Result<Item> it = ParseItem("?1;a=2;b;c=\"x\";a=3");
  ASSERT_TRUE(it.ok()) << it.error().Message();
  ASSERT_EQ(it->params.size(), 3u);
  EXPECT_EQ(it->params[0].first, "a");
  EXPECT_EQ(it->params[0].second.integer, 3);  // a later key replaces, keeping its place
  EXPECT_EQ(it->params[1].first, "b");
  EXPECT_TRUE(it->params[1].second.boolean);
  EXPECT_EQ(it->params[2].second.text, "x");
}

TEST(StructuredFieldItem, Invalid) {
  // "1.2345" fails for its fourth fractional digit, and the backslash-n because only a quote or a
  // backslash may be escaped.
  for (std::string in : {"", "?", "?2", "1.", "1.2345", "1234567890123456", "\"open", "\"bad\\n\"", ":not base64!:",
                         "a b", "?1, ?1", "?1;", "?1;A=1", "@x", "-", "1;a=", "\"\x01\""}) {
    EXPECT_FALSE(ParseItem(in).ok()) << in;
  }
}

}  // namespace
}  // namespace sf
