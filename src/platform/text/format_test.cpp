/*
 * Pins the exact text Sprintf yields and the way errors built with Errorf stay linked to their
 * causes. The formatting cases cover verbs, flags, containers and missing arguments, compared as
 * whole strings. The error tests build chains with Errorf and Join, then query them with Is and
 * As, which tells errors that merely print alike from errors that are the same.
 */
#include "platform/text/format.h"

#include <gtest/gtest.h>

#include "platform/errors/errorf.h"

namespace text {
namespace {

// Has String() but neither Format() nor Message(), so FormatValue takes its HasString branch.
struct Named {
  std::string String() const { return "named"; }
};

// In "%05d" the sign counts towards the width and comes before the zeros, so -42 gives -0042.
TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s/%d", "a", 42), "a/42"},
      {Sprintf("%v %v %v", true, -7, 2.5), "true -7 2.5"},
      {Sprintf("%q", "a\"b\n\x01"), "\"a\\\"b\\n\\x01\""},
      {Sprintf("%q", "é"), "\"é\""},
      {Sprintf("%x %X %o", 255, 255, 8), "ff FF 10"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%.2f %e", 3.14159, 1234.5), "3.14 1.234500e+03"},
      {Sprintf("%v %v %v %v", 1e6, 123456.0, 0.0001, 0.00001), "1e+06 123456 0.0001 1e-05"},
      {Sprintf("%v", 123456789.0), "1.23456789e+08"},
      {Sprintf("%v", Named{}), "named"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%s", errors::New("boom")), "boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Both verbs print the same text, but %v leaves no link to the sentinel. The last check shows that
// Is goes by identity: a second error with equal text does not match.
TEST(Errorf, WrapsOnlyPercentW) {
  Error sentinel = errors::New("module not configured");
  Error wrapped = Errorf("app module %s: %w", "tls", sentinel);
  EXPECT_EQ(wrapped.Message(), "app module tls: module not configured");
  EXPECT_TRUE(errors::Is(wrapped, sentinel));
  Error printed = Errorf("app module %s: %v", "tls", sentinel);
  EXPECT_FALSE(errors::Is(printed, sentinel));
  EXPECT_FALSE(errors::Is(wrapped, errors::New("module not configured")));
}

struct StatusDetail : errors::Detail {
  int status;
  explicit StatusDetail(int s) : status(s) {}
};

// The detail sits below two %w layers, so As has to walk the chain; without a match it gives null.
TEST(Errorf, AsFindsDetailThroughLayers) {
  Error inner = errors::WithDetail("not found", StatusDetail(404));
  Error outer = Errorf("loading: %w", Errorf("step: %w", inner));
  const StatusDetail* d = errors::As<StatusDetail>(outer);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->status, 404);
  EXPECT_EQ(errors::As<StatusDetail>(errors::New("x")), nullptr);
}

TEST(Join, SkipsEmptyAndKeepsIdentity) {
  Error a = errors::New("a"), b = errors::New("b");
  EXPECT_TRUE(errors::Join({Error(), Error()}).IsNil());
  Error j = errors::Join({a, Error(), b});
  EXPECT_EQ(j.Message(), "a\nb");
  EXPECT_TRUE(errors::Is(j, a));
  EXPECT_TRUE(errors::Is(j, b));
}

}  // namespace
}  // namespace text

namespace text {
namespace {

// Both numbers are too large for the int fields of Spec.
TEST(FormatTest, HugeWidthOrPrecisionEndsTheFormat) {
  EXPECT_TRUE(Sprintf("%7777777777d", 1).starts_with("%!(NOVERB)"));
  EXPECT_TRUE(Sprintf("a%.99999999999f", 1.5).starts_with("a%!(NOVERB)"));
  EXPECT_EQ(Sprintf("%6d|", 1), "     1|");
}

}  // namespace
}  // namespace text
