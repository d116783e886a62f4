/*
 * Checks the parameter reader and writer separately, then against each other. Tables pin the maps
 * read from given texts, the exact error messages and the exact text written. Two further tests
 * run the round trip from either end, one starting with a map and one with a text. Most
 * comparisons go through Show, which turns a map into one string.
 */
#include "zonely/svc_params.h"

#include <gtest/gtest.h>

#include <string>

namespace zonely {
namespace {

// Renders a map so that every shape looks different: a flag is "[k]", one empty value "[k]<>", two
// empty values "[k]<><>". Comparing these strings also makes a failed expectation print both maps
// readably.
std::string Show(const SvcParams& p) {
  std::string out;
  for (const auto& [k, vs] : p) {
    out += "[" + k + "]";
    for (const auto& v : vs) out += "<" + v + ">";
    out += " ";
  }
  return out;
}

// Each input must parse, and its map must match in full, so a key that should have been left out
// fails the case as much as a missing one.
TEST(ParseSvcParams, Accepts) {
  struct Case {
    std::string in;
    SvcParams want;
  };
  const Case cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"alpn=h2", {{"alpn", {"h2"}}}},
      {"alpn=h2,h3 no-default-alpn", {{"alpn", {"h2", "h3"}}, {"no-default-alpn", {}}}},
      {"  alpn=h2  port=8443\tipv4hint=192.0.2.1,192.0.2.2 ",
       {{"alpn", {"h2"}}, {"port", {"8443"}}, {"ipv4hint", {"192.0.2.1", "192.0.2.2"}}}},
      // Keys with a value are lower-cased, bare keys stay as written.
      {"ALPN=h2", {{"alpn", {"h2"}}}},
      {"ECH", {{"ECH", {}}}},
      // Quoted values keep their white space.
      {"alpn=\"h2 x,h3\"", {{"alpn", {"h2 x", "h3"}}}},
      {"key=\"a\tb\" port=1", {{"key", {"a\tb"}}, {"port", {"1"}}}},
      // Escapes: a decimal byte, an escaped comma inside a value, an escaped quote.
      {"key=\\065b", {{"key", {"Ab"}}}},
      {"alpn=a\\,b,c", {{"alpn", {"a,b", "c"}}}},
      {"alpn=\"a\\,b,c\"", {{"alpn", {"a,b", "c"}}}},
      {"key=\\044", {{"key", {","}}}},
      {"key=\"say \\\"hi\\\"\"", {{"key", {"say \"hi\""}}}},
      {"key=a\\\\b", {{"key", {"a\\b"}}}},
      {"key=\\092", {{"key", {"\\"}}}},
      {"key=\\255", {{"key", {"\xff"}}}},
      {"key=ab\\", {{"key", {"ab"}}}},
      // Empty values add nothing; "," is two empty values.
      {"key= port=1", {{"port", {"1"}}}},
      {"key=\"\" port=1", {{"port", {"1"}}}},
      {"key=,", {{"key", {"", ""}}}},
      // The later of two values wins.
      {"alpn=h2 alpn=h3", {{"alpn", {"h3"}}}},
      {"a=1 b=2 a", {{"a", {}}, {"b", {"2"}}}},
      {"mandatory=alpn=x", {{"mandatory", {"alpn=x"}}}},
  };
  for (const Case& c : cases) {
    auto got = ParseSvcParams(c.in);
    // The assertion ends the whole test at the first input that is refused, because *got may be
    // used only after success. A wrong map on the next line is just recorded, and the loop goes
    // on.
    ASSERT_TRUE(got.ok()) << "input " << c.in << ": " << got.error().Message();
    EXPECT_EQ(Show(*got), Show(c.want)) << "input " << c.in;
  }
}

// Pins messages word for word, including where positions count from. For an illegal DQUOTE it is
// the trimmed text: "  x key=a\"b" loses two spaces, which puts the quote at 7. For an illegal
// character it is the start of the value, so "key=a(b" reports 1. That check runs before
// unescaping, which is why a backslash in front of "(" does not help.
TEST(ParseSvcParams, Rejects) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"key=a\"b", "illegal DQUOTE at position 5"},
      {"  x key=a\"b", "illegal DQUOTE at position 7"},
      {"key=a(b", "illegal character in value \"a(b\" at position 1: ("},
      {"key=\\(", "illegal character in value \"\\\\(\" at position 1: ("},
      {"key=\"x;y\"", "illegal character in value \"x;y\" at position 1: ;"},
      {"key=)", "illegal character in value \")\" at position 0: )"},
      {"key=\\256", "invalid decimal octet in escape sequence: 256 (256)"},
      {"key=ab\\12", "value ends with incomplete escape sequence: 12"},
      {"key=\\1x2", "invalid decimal escape sequence: 1x2"},
      {"key=\"abc", "missing closing DQUOTE in value of \"key\""},
      {"key=\"abc\\\"", "missing closing DQUOTE in value of \"key\""},
      {"key=\"abc\"def", "missing white space after DQUOTE at position 8"},
      {"=abc", "missing key before '=' at position 0"},
  };
  for (const Case& c : cases) {
    auto got = ParseSvcParams(c.in);
    ASSERT_FALSE(got.ok()) << "input " << c.in << " gave " << Show(*got);
    EXPECT_EQ(got.error().Message(), c.want) << "input " << c.in;
  }
}

TEST(ParseSvcParams, LengthLimit) {
  // The limit applies after trimming: 4096 bytes of text pass, one more fails.
  const std::string at_limit = "key=" + std::string(kMaxSvcParamsLen - 4, 'a');
  // The four spaces make the input 4100 bytes long, but trimming brings it back to 4 + 4092 =
  // 4096, exactly the limit.
  auto ok = ParseSvcParams("  " + at_limit + "  ");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ((*ok)["key"].at(0).size(), kMaxSvcParamsLen - 4);
  auto too_long = ParseSvcParams(at_limit + "a");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().Message(), "input too long: 4097");
}

// Fixes the written form itself, which a round trip would not notice changing. Quotes enclose the
// whole list, not the single value that needs them: "a" and "b c" give "a,b c" in one pair.
TEST(SvcParamsString, Table) {
  struct Case {
    SvcParams in;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"alpn", {"h2", "h3"}}, {"no-default-alpn", {}}}, "alpn=h2,h3 no-default-alpn"},
      {{{"key", {"a", "b c"}}}, "key=\"a,b c\""},
      {{{"key", {"a,b"}}}, "key=a\\,b"},
      {{{"key", {"say \"hi\""}}}, "key=\"say \\\"hi\\\"\""},
      {{{"key", {"a\\b"}}}, "key=a\\\\b"},
      {{{"key", {"(x);"}}}, "key=\\040x\\041\\059"},
      {{{"key", {""}}}, "key"},
      {{{"key", {"", ""}}}, "key=,"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.in.String(), c.want) << Show(c.in);
  }
}

// What String writes, ParseSvcParams reads back unchanged.
TEST(SvcParams, RoundTrip) {
  // A key with one empty value is absent here because it is written as a bare key and would read
  // back as a flag. Among the values are separators, quotes, backslashes, the characters written
  // as decimal escapes, white space at both ends and bytes outside printable ASCII.
  const SvcParams cases[] = {
      {{"alpn", {"h2", "h3"}}, {"no-default-alpn", {}}, {"port", {"8443"}}},
      {{"ech", {"AEn+DQBFKwAgACABWIHUGj4u+PIggYXcR5JF0gYk3dCRioBW8uJq9H4mKAAIAAEAAQABAANAEnB1YmxpYy50bHMtZWNoLmRldgAA"}}},
      {{"key", {"a,b", "c"}}},
      {{"key", {",", ",,"}}},
      {{"key", {"with space", "and\ttab"}}},
      {{"key", {"\"", "x\"", "\"y"}}},
      {{"key", {"back\\slash", "\\"}}},
      {{"key", {"(", ")", ";", "a;b(c)"}}},
      {{"key", {"", "x", ""}}},
      {{"key", {"", ""}}},
      {{"key", {"caf\xc3\xa9", "\x01\x7f"}}},
      {{"key", {"=", "a=b"}}},
      {{"key", {"\v lead and trail \f"}}},
      {{"ECH", {}}, {"alpn", {"h2"}}},
  };
  for (const SvcParams& p : cases) {
    const std::string text = p.String();
    auto back = ParseSvcParams(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().Message();
    EXPECT_EQ(Show(*back), Show(p)) << "text: " << text;
  }
}

// Texts that ParseSvcParams reads must come back unchanged through String; the
// unusual ones here were found by the fuzz target.
TEST(SvcParams, ReadTextRoundTrip) {
  // The explicit length 28 keeps the NUL bytes inside the third text, where a plain literal would
  // end at the first one. In the last text "\v" and "\f" are separators: "a" has an empty value
  // and is dropped, "b" gets "x", and "y" is a flag.
  const std::string cases[] = {
      "alpn=h2,h3 no-default-alpn",
      "Key=\"a b,c\\,d\" ECH",
      // A form feed opened a key, and trimming took it off the written text.
      std::string("key=J=\x95\xb0\xcf\0\0\0\0\0\0\0\t\f\x9c\xfe\x7f\0\0h\fc=A", 28),
      "a=\v b=x\fy",
  };
  for (const std::string& text : cases) {
    auto first = ParseSvcParams(text);
    ASSERT_TRUE(first.ok()) << text << ": " << first.error().Message();
    // Maps are compared, not texts, since writing may change the spelling: the second case comes
    // back with "ECH" first, as capitals sort before small letters, and with "Key" as "key".
    auto second = ParseSvcParams(first->String());
    ASSERT_TRUE(second.ok()) << first->String() << ": " << second.error().Message();
    EXPECT_EQ(Show(*second), Show(*first)) << "written: " << first->String();
  }
}

}  // namespace
}  // namespace zonely
