/*
 * Tests that random UUIDs carry the right version and variant bits, that Parse accepts or refuses
 * the text forms with the exact message, and that formatting and parsing undo each other.
 */
#include "platform/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace uuid {
namespace {

TEST(UUID, RandomIsVersion4WithVariantAndCanonicalText) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = NewRandom();
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->Version(), 4);
    // The mask keeps the top two bits, which must be 10.
    EXPECT_EQ(u->Bytes()[8] & 0xc0, 0x80);
    std::string s = u->String();
    ASSERT_EQ(s.size(), 36u);
    for (std::size_t j = 0; j < s.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(s[j], '-');
      } else {
        EXPECT_TRUE((s[j] >= '0' && s[j] <= '9') || (s[j] >= 'a' && s[j] <= 'f')) << s;
      }
    }
    // Character 14 follows the second hyphen and is the high half of byte 6, the version.
    EXPECT_EQ(s[14], '4');
    seen.insert(s);
  }
  // With 122 random bits a repeat within 200 draws is practically impossible, so a smaller set
  // points to a broken random source.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(UUID, ParseForms) {
  const std::string canon = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  struct Case {
    std::string in;
    std::string err;  // empty: parses to canon
  } cases[] = {
      {canon, ""},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", ""},
      {"urn:uuid:" + canon, ""},
      {"URN:UUID:" + canon, ""},
      {"{" + canon + "}", ""},
      {"6ba7b8109dad11d180b400c04fd430c8", ""},
      {canon + "\n", "invalid UUID length: 37"},
      {"", "invalid UUID length: 0"},
      {"urn:uuix:" + canon, "invalid urn prefix: \"urn:uuix:\""},
      {"[" + canon + "]", "invalid prefix: braces"},
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
      {"6ba7b8109dad11d180b400c04fd430cz", "invalid UUID format"},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    // Accepted forms are compared through their canonical text, so upper-case input has to come
    // out in lower case.
    if (c.err.empty()) {
      ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().Message();
      EXPECT_EQ(u->String(), canon) << c.in;
    } else {
      ASSERT_FALSE(u.ok()) << c.in;
      EXPECT_EQ(u.error().Message(), c.err) << c.in;
    }
  }
}

TEST(UUID, RoundTripAndURN) {
  auto u = NewRandom();
  ASSERT_TRUE(u.ok());
  auto back = Parse(u->String());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *u);
  EXPECT_EQ(u->URN(), "urn:uuid:" + u->String());
  EXPECT_TRUE(UUID().IsNil());
  EXPECT_EQ(UUID().String(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace uuid
