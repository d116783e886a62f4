/*
 * Pins how ParseDuration reads day terms and how Duration passes through JSON. Table rows give an
 * input with either the expected nanoseconds or the exact error text, so a changed message fails
 * as surely as a changed value. The last test decodes and encodes a record, which checks the type
 * together with the JSON codec.
 */
#include "quarn/duration.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace quarn {
namespace {

using timeutil::Hour;
using timeutil::Second;

// Day terms may stand anywhere and repeat: "1.0d2d" is 24h plus 48h, so 72h, and "1h2d" is 49h.
// The "1e400d" row shows that days are turned into hours in the text first: 400 times 24 gives
// "1e9600h", and the error then quotes that rewritten text.
TEST(QuarnDuration, ParseWithDays) {
  struct Case {
    std::string in;
    timeutil::Duration want;
    std::string err;
  } cases[] = {
      {"1d", Hour * 24, ""},
      {"1.5d", Hour * 36, ""},
      {"2d12h", Hour * 60, ""},
      {"-1d", -(Hour * 24), ""},
      {"90s", Second * 90, ""},
      {"0.5d", Hour * 12, ""},
      {"1.0d2d", Hour * 72, ""},
      {"1h2d", Hour * 49, ""},
      {"+1d", Hour * 24, ""},
      {"0.1d", timeutil::Duration(8640000000000), ""},
      {"1 d", {}, "strconv.ParseFloat: parsing \"1 \": invalid syntax"},
      {"d", {}, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"1hd", {}, "strconv.ParseFloat: parsing \"1h\": invalid syntax"},
      {"1.2.3d", {}, "strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {"1x", {}, "time: unknown unit \"x\" in duration \"1x\""},
      {"1", {}, "time: missing unit in duration \"1\""},
      {"1e400d", {}, "time: unknown unit \"e\" in duration \"1e9600h\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().Message();
      EXPECT_EQ(d->ns, c.want.ns) << c.in;
    } else {
      ASSERT_FALSE(d.ok()) << c.in;
      EXPECT_EQ(d.error().Message(), c.err) << c.in;
    }
  }
}

TEST(QuarnDuration, LengthLimitIs1024Bytes) {
  // 1022 zeros and "1s" make exactly 1024 bytes, the longest accepted text; the leading zeros
  // leave the value at one second.
  std::string ok(1022, '0');
  ok += "1s";
  ASSERT_EQ(ok.size(), 1024u);
  auto d = ParseDuration(ok);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(*d, Second);

  std::string too_long = "0" + ok;
  d = ParseDuration(too_long);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "parsing duration: input string too long");
  // Refused before any parsing, whatever the text holds.
  d = ParseDuration(std::string(1025, 'd'));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "parsing duration: input string too long");
}

TEST(QuarnDuration, UnmarshalJSON) {
  struct Case {
    std::string raw;
    int64_t want;
    std::string err;  // "*": any error
  } cases[] = {
      {"1000000000", 1000000000, ""},
      {"\"1s\"", 1000000000, ""},
      {"\"1.5d\"", 36 * 3600 * 1000000000LL, ""},
      {"\"\"\"2m\"\"\"", 120 * 1000000000LL, ""},
      {"null", 0, ""},
      {"-7", -7, ""},
      {"", 0, "unexpected end of JSON input"},
      {"\"\"", 0, "time: invalid duration \"\""},
      {"\"", 0, "time: invalid duration \"\""},
      {"\"1\\u0064\"", 0, "time: unknown unit \"\\\\u\" in duration \"1\\\\u0064\""},
      {"1.5", 0, "*"},
      {"true", 0, "*"},
      {"99999999999999999999", 0, "*"},
      {"[1]", 0, "*"},
  };
  for (const auto& c : cases) {
    // Starting from 42 exposes a successful decode that forgets to write its result; only the null
    // row starts from zero.
    Duration d(timeutil::Duration(42));
    if (c.raw == "null") d = Duration();
    Error err = d.UnmarshalJSON(c.raw);
    if (c.err.empty()) {
      ASSERT_FALSE(err) << c.raw << ": " << err.Message();
      EXPECT_EQ(d.ns, c.want) << c.raw;
    } else {
      ASSERT_TRUE(err) << c.raw;
      if (c.err != "*") {
        EXPECT_EQ(err.Message(), c.err) << c.raw;
      }
    }
  }
}

TEST(QuarnDuration, MarshalJSONWritesNanoseconds) {
  // The bracket already in the buffer shows that MarshalJSON appends and does not overwrite.
  std::string out = "[";
  ASSERT_FALSE(Duration(Second * -2).MarshalJSON(out));
  EXPECT_EQ(out, "[-2000000000");
}

struct Timeouts {
  Duration read;
  Duration idle;
  QUARN_JSON_FIELDS(Timeouts, QUARN_FIELD(read, "read", json::OmitEmpty), QUARN_FIELD(idle, "idle", json::OmitEmpty))
};

TEST(QuarnDuration, InsideConfigRecords) {
  // The codec must use the day-aware decoding, not the plain duration syntax.
  Timeouts t;
  // 1.5 days are 129600 seconds, hence the 129600000000000 expected below; text goes in, but a
  // number comes out.
  ASSERT_FALSE(json::Unmarshal(R"({"read":"1.5d","idle":5000000000})", t));
  EXPECT_EQ(t.read, Hour * 36);
  EXPECT_EQ(t.idle, Second * 5);
  auto out = json::Marshal(t);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"read":129600000000000,"idle":5000000000})");
  Error err = json::Unmarshal(R"({"read":"1 d"})", t);
  ASSERT_TRUE(err);
  // Only a part of the message is matched, so text that the codec may put around it does not
  // matter.
  EXPECT_NE(err.Message().find("strconv.ParseFloat: parsing \"1 \": invalid syntax"), std::string::npos)
      << err.Message();
}

}  // namespace
}  // namespace quarn
