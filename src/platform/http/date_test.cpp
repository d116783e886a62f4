/*
 * Checks that the three date forms give the same instant and that output is in GMT.
 */
#include "platform/http/date.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(HTTPDate, ParsesTheThreeForms) {
  const int64_t want = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    std::string_view in;
    bool ok;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true},
      {"Sun Nov  6 08:49:37 1994", true},
      {"Sun, 06 Nov 1994 08:49:37 PST", false},  // IMF-fixdate is always GMT
      {"1994-11-06T08:49:37Z", false},
      {"", false},
  };
  for (const Case& c : cases) {
    Result<timeutil::Time> t = ParseHTTPDate(c.in);
    // Stops the test on a mismatch, so that t is not dereferenced below without a value.
    ASSERT_EQ(t.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(t->Unix(), want) << c.in;
    }
  }
}

TEST(HTTPDate, FormatsInGMTFromAnyLocation) {
  // This location's clock is an hour off GMT, so formatting without converting to UTC would show
  // another hour.
  timeutil::Time t = timeutil::Time::Unix(784111777, 0).In(timeutil::Location::Fixed("X", 3600));
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace http
