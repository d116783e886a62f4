#include "platform/text/byte_scan.h"

#include <string>

#include <gtest/gtest.h>

namespace text {
namespace {

// Agrees with a plain search for every position of the byte, in strings
// around the eight-byte word boundaries, and ignores near misses (bytes one
// above or below, and the high bit set).
TEST(ContainsEither, AgreesWithAPlainSearch) {
  for (size_t len = 0; len <= 25; len++) {
    const std::string plain(len, 'a');
    EXPECT_FALSE(ContainsEither(plain, '\r', '\n')) << len;
    for (size_t at = 0; at < len; at++) {
      for (char c : {'\r', '\n', '\x0c', '\x0e', '\x8d', '\x8a', '\x0b'}) {
        std::string s = plain;
        s[at] = c;
        const bool want = c == '\r' || c == '\n';
        EXPECT_EQ(ContainsEither(s, '\r', '\n'), want) << len << " " << at << " " << static_cast<int>(c);
      }
    }
  }
  EXPECT_TRUE(ContainsEither("X-Forwarded_For", '_', '.'));
  EXPECT_FALSE(ContainsEither("X-Forwarded-For", '_', '.'));
}

// The same for the bytes that end or split a header line, NUL among them: every
// position in strings around the word boundaries, near misses ignored.
TEST(ContainsLineBreakOrNul, AgreesWithAPlainSearch) {
  for (size_t len = 0; len <= 25; len++) {
    const std::string plain(len, 'v');
    EXPECT_FALSE(ContainsLineBreakOrNul(plain)) << len;
    for (size_t at = 0; at < len; at++) {
      for (char c : {'\r', '\n', '\0', '\x0c', '\x0e', '\x8d', '\x8a', '\x80', '\x01', ' '}) {
        std::string s = plain;
        s[at] = c;
        const bool want = c == '\r' || c == '\n' || c == '\0';
        EXPECT_EQ(ContainsLineBreakOrNul(s), want) << len << " " << at << " " << static_cast<int>(c);
      }
    }
  }
}

// Every byte value at every position of strings around the word boundaries,
// also beside tabs (which pass, and share the word test with the bytes that do
// not), against a plain check of each byte.
TEST(ContainsControlButTab, AgreesWithAPlainCheck) {
  for (size_t len = 0; len <= 19; len++) {
    for (char fill : {'v', '\t', '\xe9'}) {
      const std::string plain(len, fill);
      EXPECT_FALSE(ContainsControlButTab(plain)) << len << " " << static_cast<int>(fill);
      for (size_t at = 0; at < len; at++) {
        for (int c = 0; c < 256; c++) {
          std::string s = plain;
          s[at] = static_cast<char>(c);
          const bool want = (c < 0x20 && c != '\t') || c == 0x7f;
          EXPECT_EQ(ContainsControlButTab(s), want) << len << " " << at << " " << c;
        }
      }
    }
  }
}

}  // namespace
}  // namespace text
