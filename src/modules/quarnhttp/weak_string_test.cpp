/*
 * Checks how WeakString decodes, encodes and converts, both alone and as a field of a record. The
 * tables keep the stored text apart from the written JSON, since the two may differ.
 */
#include "modules/quarnhttp/weak_string.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/json/json.h"

namespace quarnhttp {
namespace {

// Both fields are left out when empty, which is why an empty code is written back as "{}".
struct Holder {
  WeakString code;
  std::optional<WeakString> maybe;
  QUARN_JSON_FIELDS(Holder, QUARN_FIELD(code, "code", json::OmitEmpty), QUARN_FIELD(maybe, "maybe", json::OmitEmpty))
};

// The text column shows that decoding doesn't normalise: "007" and "+12" are kept and become 7 and
// 12 only on encoding. A float such as 1.5 comes back quoted, because only integers and booleans
// are written bare.
TEST(WeakString, DecodesAndEncodesAsAFieldOfARecord) {
  struct Case {
    std::string in;
    std::string text;     // the value after decoding
    std::string encoded;  // the record written back
  } cases[] = {
      {R"({"code":200})", "200", R"({"code":200})"},
      {R"({"code":"200"})", "200", R"({"code":200})"},
      {R"({"code":"007"})", "007", R"({"code":7})"},
      {R"({"code":"-12"})", "-12", R"({"code":-12})"},
      {R"({"code":"+12"})", "+12", R"({"code":12})"},
      {R"({"code":"abc"})", "abc", R"({"code":"abc"})"},
      {R"({"code":"a\"b\u0041"})", "a\"bA", R"({"code":"a\"bA"})"},
      {R"({"code":true})", "true", R"({"code":true})"},
      {R"({"code":"false"})", "false", R"({"code":false})"},
      {R"({"code":1.5})", "1.5", R"({"code":"1.5"})"},
      {R"({"code":1e3})", "1e3", R"({"code":"1e3"})"},
      {R"({"code":"{http.vars.s}"})", "{http.vars.s}", R"({"code":"{http.vars.s}"})"},
      // Too large for 64 bits: kept as text, written back as a string.
      {R"({"code":99999999999999999999})", "99999999999999999999", R"({"code":"99999999999999999999"})"},
      {R"({"code":""})", "", R"({})"},
  };
  for (const auto& c : cases) {
    Holder h;
    ASSERT_FALSE(json::Unmarshal(c.in, h, {.disallow_unknown_fields = true})) << c.in;
    EXPECT_EQ(h.code.String(), c.text) << c.in;
    auto out = json::Marshal(h);
    ASSERT_TRUE(out.ok()) << c.in;
    EXPECT_EQ(*out, c.encoded) << c.in;
  }
}

TEST(WeakString, NullKeepsThePreviousValue) {
  WeakString w("404");
  ASSERT_FALSE(w.UnmarshalJSON("null"));
  EXPECT_EQ(w.String(), "404");
  Holder h;
  // The same rule must hold when the record's decoder meets the null, not just in a direct call.
  h.code = "301";
  ASSERT_FALSE(json::Unmarshal(R"({"code":null})", h));
  EXPECT_EQ(h.code.String(), "301");
}

// Empty input, an unknown escape and a stray inner quote must fail without touching the earlier
// value "keep".
TEST(WeakString, BadInputFails) {
  for (std::string_view in : {std::string_view(""), std::string_view(R"("\q")"), std::string_view(R"("a"b")")}) {
    WeakString w("keep");
    EXPECT_TRUE(w.UnmarshalJSON(in)) << in;
    EXPECT_EQ(w.String(), "keep") << in;
  }
  Holder h;
  EXPECT_TRUE(json::Unmarshal(R"({"code":})", h));
}

// The number forms take the whole text or give 0, so a leading space or trailing letter is enough
// to fail. One past the largest 64-bit integer gives 0 from Int but is still a valid double, and
// "1e400" exceeds even that.
TEST(WeakString, Conversions) {
  struct Case {
    std::string s;
    int64_t i;
    double f;
    bool b;
  } cases[] = {
      {"200", 200, 200, false},     {"-5", -5, -5, false},       {"+5", 5, 5, false},
      {"+-5", 0, 0, false},         {"1.5", 0, 1.5, false},      {"1e3", 0, 1000, false},
      {"abc", 0, 0, false},         {"", 0, 0, false},           {"true", 0, 0, true},
      {"True", 0, 0, false},        {" 1", 0, 0, false},         {"12a", 0, 0, false},
      {"9223372036854775807", INT64_MAX, 9223372036854775807.0, false},
      {"9223372036854775808", 0, 9223372036854775808.0, false},
      {"1e400", 0, 0, false},
  };
  for (const auto& c : cases) {
    WeakString w(c.s);
    EXPECT_EQ(w.Int(), c.i) << c.s;
    EXPECT_DOUBLE_EQ(w.Float64(), c.f) << c.s;
    EXPECT_EQ(w.Bool(), c.b) << c.s;
    EXPECT_EQ(w.String(), c.s);
  }
}

}  // namespace
}  // namespace quarnhttp
