/*
 * Checks ParseDuration and Duration::String together: each valid text is parsed, compared as
 * nanoseconds and printed again, while invalid texts are compared by their full message.
 */
#include "platform/timeutil/duration.h"

#include <gtest/gtest.h>

namespace timeutil {
namespace {

TEST(Duration, ParseAndPrint) {
  // The printed form may differ from the input: .5s comes back as 500ms and -1.5h as -1h30m0s,
  // since String picks the units by size.
  struct Case {
    const char* in;
    int64_t ns;
    const char* printed;
  } cases[] = {
      {"0", 0, "0s"},
      {"1h2m3.5s", 3723500000000, "1h2m3.5s"},
      {"-1.5h", -5400000000000, "-1h30m0s"},
      {"300ms", 300000000, "300ms"},
      {"1.5\xc2\xb5s", 1500, "1.5\xc2\xb5s"},
      {"2us", 2000, "2\xc2\xb5s"},
      {"7ns", 7, "7ns"},
      {".5s", 500000000, "500ms"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(d->ns, c.ns) << c.in;
    EXPECT_EQ(d->String(), c.printed) << c.in;
  }
}

TEST(Duration, ParseErrors) {
  // With no number in front, "s" is an invalid duration, not a missing unit.
  struct Case {
    const char* in;
    const char* msg;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"3x", "time: unknown unit \"x\" in duration \"3x\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"s", "time: invalid duration \"s\""},
      {"99999999999999999999h", "time: invalid duration \"99999999999999999999h\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.ok()) << c.in;
    EXPECT_EQ(d.error().Message(), c.msg);
  }
}

}  // namespace
}  // namespace timeutil
