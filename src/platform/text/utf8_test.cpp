#include "platform/text/utf8.h"

#include <gtest/gtest.h>

namespace text {
namespace {

TEST(UTF8, ToLower) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/Admin/INDEX.html", "/admin/index.html"},
      {"", ""},
      {"/ÄÖÜ/Straße", "/äöü/straße"},
      {"/\xce\xa3\xce\x9f", "/\xcf\x83\xce\xbf"},  // Greek capitals
      {"/a\xff" "B", "/a\xef\xbf\xbd" "b"},        // an invalid byte becomes U+FFFD
      {"/\xe2\x84\xaa", "/k"},                     // KELVIN SIGN lowers to k
      {"/AB\xc3\x84" "CD", "/ab\xc3\xa4" "cd"},        // ASCII, then not
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

TEST(UTF8, AppendRune) {
  std::string out;
  for (char32_t r : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) AppendRune(out, r);
  EXPECT_EQ(out, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace text
