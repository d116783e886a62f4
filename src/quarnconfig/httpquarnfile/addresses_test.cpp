/*
 * Checks address handling with tables of keys and expected results. The parse tests compare whole
 * Address values or exact error texts, the String test builds its addresses by hand, and the
 * Normalize test feeds keys through ParseAddress first, so a parse fault shows up there too.
 */
#include "quarnconfig/httpquarnfile/addresses.h"

#include <gtest/gtest.h>

#include <string>

namespace httpquarnfile {
namespace {

TEST(AddressTest, Parse) {
  struct Case {
    std::string key;
    Address want;  // Original left empty means: the key as written
  };
  const Case cases[] = {
      {"example.com", {"", "", "example.com", "", ""}},
      {"https://Example.COM:8443/API", {"", "https", "Example.COM", "8443", "/API"}},
      {":443", {"", "", "", "443", ""}},
      {"[::1]:8080", {"", "", "::1", "8080", ""}},
      {"[::1]", {"", "", "::1", "", ""}},
      {"::1", {"", "", "::1", "", ""}},
      {"fe80::1%eth0", {"", "", "fe80::1%eth0", "", ""}},
      {"localhost:", {"", "", "localhost", "", ""}},
      {"http://a/b/c", {"", "http", "a", "", "/b/c"}},
      {"a.example/", {"", "", "a.example", "", "/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Result<Address> a = ParseAddress(c.key);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    Address want = c.want;
    // Filled in from the key because the comparison covers every field, Original included. This
    // works only for keys without outer spaces, since ParseAddress trims them.
    want.Original = c.key;
    EXPECT_EQ(*a, want);
  }
}

// The texts are compared in full, so rewording a message breaks this test. "-1" is a valid integer
// and therefore fails on the range, while "x1" fails earlier, in the number parse.
TEST(AddressTest, ParseFailures) {
  const std::pair<std::string, std::string> cases[] = {
      {"a:x1", "invalid port 'x1': strconv.Atoi: parsing \"x1\": invalid syntax"},
      {"a:70000", "port 70000 is out of range"},
      {"a:-1", "port -1 is out of range"},
  };
  for (const auto& [key, msg] : cases) {
    Result<Address> a = ParseAddress(key);
    ASSERT_FALSE(a.ok()) << key;
    EXPECT_EQ(a.error().Message(), msg);
  }
}

// Blank input is accepted and gives an empty address, not an error. The long key has no separator,
// so the 4096 bytes left after the cut all land in Host.
TEST(AddressTest, ParseTrimsAndCuts) {
  Result<Address> blank = ParseAddress("   ");
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(*blank, Address{});
  std::string longKey(5000, 'a');
  Result<Address> cut = ParseAddress(longKey);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->Original.size(), 4096u);
  EXPECT_EQ(cut->Host.size(), 4096u);
}

// With no scheme given, port 443 selects https and other ports select http. The pair http and 443
// shows that a given scheme wins over the port, which is then printed because it is not that
// scheme's default.
TEST(AddressTest, String) {
  const std::pair<Address, std::string> cases[] = {
      {{"", "", "", "443", ""}, "https://"},
      {{"", "", "", "80", ""}, "http://"},
      {{"", "https", "a", "443", ""}, "https://a"},
      {{"", "http", "a", "443", ""}, "http://a:443"},
      {{"", "ws", "a", "8080", ""}, "ws://a"},
      {{"", "", "::1", "8443", ""}, "http://[::1]:8443"},
      {{"", "https", "::1", "8443", "/p"}, "https://[::1]:8443/p"},
      {{"", "https", "", "", "/p"}, ""},
  };
  for (const auto& [a, want] : cases) EXPECT_EQ(a.String(), want);
}

TEST(AddressTest, Normalize) {
  const std::pair<std::string, std::string> hosts[] = {
      {"Example.COM", "example.com"},
      {"{Vars.Host}.Example.com", "{Vars.Host}.example.com"},
      {"\\{ABC}", "\\{abc}"},
      {"[0:0::1]", "::1"},
      {"::FFFF:1.2.3.4", "::ffff:1.2.3.4"},  // left IPv4-mapped, only lower-cased
      {"FE80:0:0::1%eth0", "fe80::1%eth0"},
  };
  // Brackets are already gone when Normalize runs, as ParseAddress strips them; "[0:0::1]" reaches
  // it as "0:0::1".
  for (const auto& [key, want] : hosts) {
    Result<Address> a = ParseAddress(key);
    ASSERT_TRUE(a.ok()) << key;
    Address n = a->Normalize();
    EXPECT_EQ(n.Host, want) << key;
  }
  // Path and Original must keep their capitals, as only scheme and host are lower-cased.
  Result<Address> a = ParseAddress("HTTPS://Example.COM:8443/API");
  ASSERT_TRUE(a.ok());
  Address n = a->Normalize();
  EXPECT_EQ(n.Scheme, "https");
  EXPECT_EQ(n.Path, "/API");
  EXPECT_EQ(n.Original, "HTTPS://Example.COM:8443/API");
}

}  // namespace
}  // namespace httpquarnfile
