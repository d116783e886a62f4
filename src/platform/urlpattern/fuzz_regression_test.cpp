// Inputs the fuzz target (pattern_fuzz.cpp) once failed on.
#include <gtest/gtest.h>

#include "platform/urlpattern/fuzz_properties.h"

namespace urlpattern {
namespace {

// The bytes of a literal, NUL bytes included.
template <size_t N>
std::string_view Bytes(const char (&s)[N]) {
  return std::string_view(s, N - 1);
}

TEST(URLPatternFuzzRegressions, PropertiesHold) {
  const std::string_view inputs[] = {
      // An opaque path's fixed group "{#...}+" canonicalises to nothing.
      Bytes("\x00hzzzzzzzzzttps:/zzzzzzz:zzzzzzzzttp?'**\xd2\xc5\x9awt{#\x87}+?q=:v#h"),
      // A newline between two wildcards canonicalises to nothing: "e*\n*?" is not "e**?".
      Bytes("ttps://*/bo9ks/:id\xff\xff\xff\xff\xff\xff\xff\x1d.2ext{'xd\xff}?/*.x:xt'L-e*\n*?"),
      // The default port with a leading zero.
      Bytes("\x00http:0@ttp:080/x"),
      // A hash pattern that starts with "#".
      Bytes("wwsstf:/t*:s///////////ww\x05m.aexp/\xd3\xd0\xd0\xd0#########################\xd0\xd0\xd0\xd0//////*/1//"),
  };
  for (std::string_view in : inputs) EXPECT_EQ(FuzzPropertyViolation(in), "") << testing::PrintToString(std::string(in));
}

}  // namespace
}  // namespace urlpattern
