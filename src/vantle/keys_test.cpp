#include "vantle/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace vantle {
namespace {

TEST(Safe, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"*.Shop.Test", "wildcard_.shop.test"},
      {"a+b c:443", "a_plus_b_c-443"},
      {"a/b", "ab"},
      {"  Foo  ", "foo"},
      {"\tFoo\n", "foo"},
      {"a..b", "ab"},
      {"a...b", "a.b"},
      {"a....b", "ab"},
      {"Example.COM", "example.com"},
      {"user@example.com", "user@example.com"},
      {"a\\b?c#d", "abcd"},
      {"\xE2\x84\xAA" "elvin", "kelvin"},  // KELVIN SIGN lower-cases to ASCII k
      {"caf\xC3\xA9.test", "caf.test"},
      {"issue_cert_example.com", "issue_cert_example.com"},
      // Nothing usable left: a placeholder, never an empty part.
      {"\xD0\xBF\xD1\x80\xD0\xB8", "_"},
      {"", "_"},
      {"   ", "_"},
      {"....", "_"},
      {"/", "_"},
      // Dropped characters must not join dots into "..".
      {"./.", "_"},
      {"../..", "_"},
      {".\xC3\xA9.", "_"},
      {".?.x", "x"},
      {"...", "_"},  // a lone "." would vanish from a joined key
      {".", "_"},
      {"a./.b", "ab"},
      {"a.\xC3\xA9..b", "a.b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Safe(c.in), c.want) << "input: " << c.in;
  }
}

TEST(Safe, NeverParentOrEmptyPart) {
  // Every combination of the characters that can combine into a parent reference.
  const std::string alphabet[] = {".", "/", "\xC3\xA9", " ", "?", "a"};
  std::vector<std::string> inputs = {""};
  for (int len = 0; len < 5; ++len) {
    std::vector<std::string> next;
    for (const auto& s : inputs)
      for (const auto& c : alphabet) next.push_back(s + c);
    inputs.insert(inputs.end(), next.begin(), next.end());
    if (inputs.size() > 20000) break;
  }
  for (const auto& in : inputs) {
    std::string out = Safe(in);
    EXPECT_FALSE(out.empty()) << in;
    EXPECT_NE(out, ".") << in;
    EXPECT_EQ(out.find(".."), std::string::npos) << in;
    EXPECT_EQ(out.find('/'), std::string::npos) << in;
  }
}

TEST(KeyBuilder, CertificateKeys) {
  KeyBuilder kb;
  const std::string issuer = "acme-v02.api.letsencrypt.org-directory";
  EXPECT_EQ(kb.CertsPrefix(issuer), "certificates/" + issuer);
  EXPECT_EQ(kb.CertsSitePrefix(issuer, "Example.com"), "certificates/" + issuer + "/example.com");
  EXPECT_EQ(kb.SiteCert(issuer, "example.com"), "certificates/" + issuer + "/example.com/example.com.crt");
  EXPECT_EQ(kb.SitePrivateKey(issuer, "example.com"), "certificates/" + issuer + "/example.com/example.com.key");
  EXPECT_EQ(kb.SiteMeta(issuer, "example.com"), "certificates/" + issuer + "/example.com/example.com.json");
  EXPECT_EQ(kb.SiteCert(issuer, "*.example.com"),
            "certificates/" + issuer + "/wildcard_.example.com/wildcard_.example.com.crt");
}

TEST(KeyBuilder, NamesReducedToNothingKeepTheirOwnFolder) {
  // A name with nothing usable must not collapse the site prefix onto the issuer's
  // folder: deleting that site would delete every certificate of the issuer.
  KeyBuilder kb;
  EXPECT_EQ(kb.CertsSitePrefix("ca", "\xD0\xBF"), "certificates/ca/_");
  EXPECT_EQ(kb.SiteCert("ca", "\xD0\xBF"), "certificates/ca/_/_.crt");
  EXPECT_EQ(kb.CertsSitePrefix("ca", ".."), "certificates/ca/_");
  EXPECT_EQ(kb.CertsPrefix("./."), "certificates/_");
  EXPECT_NE(kb.CertsSitePrefix("ca", "..."), kb.CertsPrefix("ca"));
}

TEST(KeyBuilder, OCSPStaple) {
  KeyBuilder kb;
  // FNV-1a 32 of "" is 811c9dc5, of "a" e40c292c.
  EXPECT_EQ(kb.OCSPStaple({}, ""), "ocsp/811c9dc5");
  std::vector<std::string> names = {"Example.com", "www.example.com"};
  EXPECT_EQ(kb.OCSPStaple(names, "a"), "ocsp/example.com-e40c292c");
  std::vector<std::string> wildcard = {"*.example.com"};
  EXPECT_EQ(kb.OCSPStaple(wildcard, "a"), "ocsp/wildcard_.example.com-e40c292c");
}

}  // namespace
}  // namespace vantle
