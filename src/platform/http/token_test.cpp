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
