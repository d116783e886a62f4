/*
 * Checks the subject functions with tables of names and expected answers, many of them pairs that
 * lie just inside and just outside a rule. Each loop prints the name with a failure, since the
 * line number alone would not tell which entry broke.
 */
#include "vantle/subjects.h"

#include <gtest/gtest.h>

namespace vantle {
namespace {

TEST(Subjects, QualifiesForCert) {
  struct Case {
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"", false},          {"   ", false},          {".example.com", false}, {"example.com.", false},
      {"*", true},          {"*.example.com", true}, {"*example.com", false}, {"a.*.com", false},
      {"*.*.example", true}, {"a b.com", false},     {"a@b.com", false},      {"a[b].com", false},
      {"[::1]", false},     {"::1", true},           {"192.168.1.1", true},   {"under_score:80", true},
      {"a+b.com", false},   {"a'b.com", false},      {"Upper.COM", true},
  };
  for (const Case& c : cases) EXPECT_EQ(SubjectQualifiesForCert(c.name), c.want) << c.name;
}

TEST(Subjects, QualifiesForPublicCert) {
  struct Case {
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"example.com", true}, {"*.a.b", true},          {"localhost", false},         {"printer.local", false},
      {"10.0.0.1", false},   {"*.com", false},         {"*.*.example.com", false},   {"*", false},
      {"8.8.8.8", true},
  };
  for (const Case& c : cases) EXPECT_EQ(SubjectQualifiesForPublicCert(c.name), c.want) << c.name;
}

TEST(Subjects, InternalAndIP) {
  for (const char* n : {"LOCALHOST.", "foo.localhost:8080", "router.home.arpa", "127.0.0.1:2019", "0.0.255.255",
                        "172.31.255.255", "fd12::1", "::1", "a.internal", "[fe80::1]:443", "::ffff:10.1.2.3"}) {
    EXPECT_TRUE(SubjectIsInternal(n)) << n;
  }
  // "example.localhost.com" has an internal suffix in the middle only, and "::2" is one past the
  // loopback address.
  for (const char* n : {"local", "0.1.0.0", "172.32.0.1", "2001:db8::1", "example.localhost.com", "::2"}) {
    EXPECT_FALSE(SubjectIsInternal(n)) << n;
  }
  EXPECT_TRUE(SubjectIsIP("1.2.3.4"));
  EXPECT_TRUE(SubjectIsIP("::1"));
  // SubjectIsIP does not go through hostOnly, so brackets and ports that SubjectIsInternal accepts
  // are refused here.
  EXPECT_FALSE(SubjectIsIP("[::1]"));
  EXPECT_FALSE(SubjectIsIP("1.2.3.4:80"));
}

TEST(Subjects, HostOnly) {
  struct Case {
    const char* in;
    const char* want;
  };
  // An empty port is cut as well. For "::1" the text before the last colon is ":", which itself
  // holds a colon, so the address is left whole.
  const Case cases[] = {{"example.com:443", "example.com"}, {"[::1]:443", "::1"}, {"[::1]", "::1"},
                        {"::1", "::1"},                     {"example.com:", "example.com"}, {"plain", "plain"}};
  for (const Case& c : cases) EXPECT_EQ(hostOnly(c.in), c.want) << c.in;
}

TEST(Subjects, MatchWildcard) {
  struct Case {
    const char* subject;
    const char* pattern;
    bool want;
  };
  // Each star stands for exactly one label: "example.com" is tried as "*.com" and "*.*", so a lone
  // "*" does not match it.
  const Case cases[] = {
      {"Foo.Example.com:443", "*.example.com", true}, {"a.b.example.com", "*.example.com", false},
      {"a.b.example.com", "*.*.example.com", true},   {"localhost", "*", true},
      {"example.com", "*", false},                    {"a..b", "*..*", true},
      {"shop.example.com", "*.EXAMPLE.com", true},    {"example.com", "example.com", true},
      {"example.com", "*.example.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchWildcard(c.subject, c.pattern), c.want) << c.subject << " " << c.pattern;
}

}  // namespace
}  // namespace vantle
