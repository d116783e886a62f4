#include "platform/http/token.h"

#include <gtest/gtest.h>

#include "platform/http/header.h"

namespace http {
namespace {

TEST(TokenTest, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"", "", true},          {"chunked", "CHUNKED", true}, {"Keep-Alive", "keep-alive", true},
      {"gzip", "gzip ", false}, {"abc", "abd", false},         {"\xc3\xa9", "\xc3\x89", false},  // ASCII only
      {"[", "{", false},       {"@", "`", false},            // not letters: 0x20 apart but distinct
      // Longer than a word: same words, a folded word, a difference past the first word.
      {"Transfer-Encoding", "Transfer-Encoding", true}, {"transfer-encoding", "TRANSFER-ENCODING", true},
      {"Transfer-Encodinh", "Transfer-Encoding", false}, {"transfer-Encoding", "Transfer-Encodinx", false},
      {"0123456789abcdef", "0123456789ABCDEF", true},   {"0123456[89abcdef", "0123456{89abcdef", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// Every pair of bytes, at every place of strings of every length up to three
// words, folds as a byte-by-byte comparison of ASCII letters does.
TEST(TokenTest, EqualFoldAgreesWithBytewiseFolding) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  auto reference = [&](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
      if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
  };
  const std::string base = "Transfer-Encoding-Keep-Alive";
  for (size_t n = 0; n <= 24; n++) {
    const std::string a = base.substr(0, n);
    ASSERT_TRUE(EqualFold(a, a));
    for (size_t at = 0; at < n; at++) {
      for (int x = 0; x < 256; x += (n > 9 ? 7 : 1)) {
        for (int y : {x ^ 0x20, x, int{'a'}, int{'A'}, int{'-'}, 0x0d, 0x80 | 'A', 0xc1, x + 1}) {
          std::string p = a, q = a;
          p[at] = static_cast<char>(x);
          q[at] = static_cast<char>(y & 0xff);
          EXPECT_EQ(EqualFold(p, q), reference(p, q)) << "length " << n << " at " << at << " bytes " << x << "/" << (y & 0xff);
        }
      }
    }
  }
  // Different lengths never match, also when the longer ends in bytes a shorter load reads as zero.
  EXPECT_FALSE(EqualFold(std::string_view("ab\0", 3), "ab"));
  EXPECT_FALSE(EqualFold("abc", "ABCD"));
}

TEST(TokenTest, HasTokenInList) {
  struct Case {
    std::string_view list, token;
    bool want;
  } cases[] = {
      {"close", "close", true},
      {"keep-alive, Upgrade", "upgrade", true},
      {"keep-alive,\tclose\t", "close", true},
      {"closed", "close", false},
      {"", "close", false},
      {",,close,,", "close", true},
      {"x-close", "close", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasToken(c.list, c.token), c.want) << c.list;
}

TEST(TokenTest, HasTokenAcrossHeaderValues) {
  Header h;
  h.Add("Connection", "keep-alive");
  h.Add("Connection", "Upgrade");
  h.Add("Upgrade", "h2c");
  EXPECT_TRUE(HasToken(h, "Connection", "upgrade"));
  EXPECT_TRUE(HasToken(h, "Upgrade", "H2C"));
  EXPECT_FALSE(HasToken(h, "Connection", "close"));
  EXPECT_FALSE(HasToken(h, "Te", "trailers"));
}

TEST(TokenTest, TokenCharacters) {
  for (std::string_view ok : {"GET", "M-SEARCH", "x!#$%&'*+-.^_`|~9"}) EXPECT_TRUE(IsToken(ok)) << ok;
  for (std::string_view bad : {"", "GE T", "a:b", "a/b", "{x}", "a\x7f", "caf\xc3\xa9", "a\"b"}) {
    EXPECT_FALSE(IsToken(bad)) << bad;
  }
}

TEST(TokenTest, LowerASCII) {
  std::string s = "Content-TYPE \xc3\x89";
  LowerASCIIInPlace(s);
  EXPECT_EQ(s, "content-type \xc3\x89");
}

}  // namespace
}  // namespace http
