/*
 * Runs Unquote over literals with a known value, over strings that are not one whole literal, and
 * over the output of Quote. In the loops an ASSERT on ok() comes before the value or the error is
 * read.
 */
#include "platform/text/unquote.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text/format.h"

namespace text {
namespace {

TEST(Unquote, Accepts) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"("abc")", "abc"},
      {R"("a\"b\\c")", "a\"b\\c"},
      {R"("\a\b\f\n\r\t\v")", "\a\b\f\n\r\t\v"},
      {R"("\x41\101\u00e9\U0001F600")", "AA\xc3\xa9\xf0\x9f\x98\x80"},
      {R"("\xff")", "\xff"},
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
      {"`raw \\n \"x\"`", "raw \\n \"x\""},
      {"`a\r\nb`", "a\nb"},
      {"'x'", "x"},
      {R"('\'')", "'"},
      {"'\xc3\xa9'", "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    auto got = Unquote(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(Unquote, Rejects) {
  const std::string cases[] = {
      "",          "\"",        "abc",        "\"abc",      "abc\"",   "\"a\"b\"", R"("\'")",
      R"("\q")",   R"("\x4")",  R"("\400")",  R"("\ud800")", R"("\U00110000")", "\"a\nb\"",
      "`a`b`",     "''",        "'ab'",       R"('\"')",    "'\n'",    R"("abc\")",
  };
  for (const std::string& c : cases) {
    auto got = Unquote(c);
    ASSERT_FALSE(got.ok()) << c << " gave " << *got;
    EXPECT_EQ(got.error().Message(), "invalid syntax");
  }
}

// Whatever Quote writes, Unquote reads back.
TEST(Unquote, InvertsQuote) {
  // The length 5 keeps the text from the zero byte on.
  const std::string cases[] = {"", "plain", "a\"b\\c", "tab\there", "\x01\x7f", "caf\xc3\xa9",
                               "\xff\xfe invalid", "\xc2\xa0nbsp", "\xf0\x9f\x98\x80", std::string("nul\0x", 5)};
  for (const std::string& c : cases) {
    auto got = Unquote(Quote(c));
    ASSERT_TRUE(got.ok()) << Quote(c);
    EXPECT_EQ(*got, c) << Quote(c);
  }
}

}  // namespace
}  // namespace text
