/*
 * Runs ParseBytes over a table of sizes that must parse to an exact count and texts that must
 * fail.
 */
#include "platform/text/bytesize.h"

#include <gtest/gtest.h>

namespace text {
namespace {

// Covers both unit families, mixed case, a blank before the unit, a fraction, and each kind of
// error.
TEST(ParseBytes, UnitsAndErrors) {
  struct Case {
    const char* in;
    uint64_t want;
    const char* err;  // empty: parses
  } cases[] = {
      {"10", 10, ""},          {"10B", 10, ""},          {"1kB", 1000, ""},       {"1k", 1000, ""},
      {"1KiB", 1024, ""},      {"1ki", 1024, ""},        {"1MB", 1000000, ""},    {"1MiB", 1048576, ""},
      {"1mib", 1048576, ""},   {"1.5KiB", 1536, ""},     {"2 GiB", 2147483648ull, ""},
      {"1EiB", 1152921504606846976ull, ""},
      {"", 0, "invalid syntax"}, {"MB", 0, "invalid syntax"}, {"1XB", 0, "unhandled size name: xb"},
      {"1.2.3", 0, "invalid syntax"}, {"100EiB", 0, "too large"},
  };
  for (const Case& c : cases) {
    Result<uint64_t> r = ParseBytes(c.in);
    if (std::string(c.err).empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      // Looks for a part of the message, as the full one also quotes the input; "xb" is in lower
      // case because the unit is folded first.
      EXPECT_NE(r.error().Message().find(c.err), std::string::npos) << c.in << ": " << r.error().Message();
    }
  }
}

}  // namespace
}  // namespace text
