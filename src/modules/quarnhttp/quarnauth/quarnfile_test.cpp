/*
 * Checks the basic_auth directive from site text to adapted JSON. Adapts compares whole route
 * lists, so an added or missing key fails as well as a wrong value, and Refuses looks for the
 * error each malformed block gives.
 */
#include <gtest/gtest.h>

#include "quarnconfig/httpquarnfile/adapt_test_support.h"

namespace quarnauth {
namespace {

using httpquarnfile::testing::SiteFails;
using httpquarnfile::testing::SiteRoutesAre;

constexpr const char* kHash = "$2a$14$7ockX3odc7U0z/d1i6bmuesDX7A4Nb995n1eMxvTl3SD8xK4j.1kO";

// Without arguments the algorithm is bcrypt and no realm key appears. In the last case the matcher
// is taken off before the arguments are counted, leaving two: argon2id and the realm.
TEST(BasicAuthDirective, Adapts) {
  const std::string account = std::string("\t\talice ") + kHash + "\n";
  const std::string acct_json = std::string(R"([{"username":"alice","password":")") + kHash + R"("}])";
  struct Case {
    const char* name;
    std::string site;
    std::string routes;
  } cases[] = {
      {"defaults", "\tbasic_auth {\n" + account + "\t}",
       R"([{"handle":[{"handler":"authentication","providers":{"http_basic":{"hash":{"algorithm":"bcrypt"},"accounts":)" +
           acct_json + R"(,"hash_cache":{}}}}]}])"},
      {"older name, same result", "\tbasicauth {\n" + account + "\t}",
       R"([{"handle":[{"handler":"authentication","providers":{"http_basic":{"hash":{"algorithm":"bcrypt"},"accounts":)" +
           acct_json + R"(,"hash_cache":{}}}}]}])"},
      {"argon2id and a quoted realm", "\tbasic_auth /admin/* argon2id \"Admin area\" {\n" + account + "\t}",
       R"([{"match":[{"path":["/admin/*"]}],"handle":[{"handler":"authentication","providers":{"http_basic":{"hash":{"algorithm":"argon2id"},"accounts":)" +
           acct_json + R"(,"realm":"Admin area","hash_cache":{}}}}]}])"},
  };
  for (const Case& c : cases) EXPECT_TRUE(SiteRoutesAre(c.site, c.routes)) << c.name;
}

// Each site leaves the parser at a different check: three arguments, an unknown algorithm, a
// missing password, then a third word on an account line.
TEST(BasicAuthDirective, Refuses) {
  struct Case {
    std::string site;
    const char* want;
  } cases[] = {
      {"\tbasic_auth bcrypt realm extra {\n\t\ta $x\n\t}", "wrong argument count"},
      {"\tbasic_auth md5 {\n\t\ta $x\n\t}", "unrecognized hash algorithm: md5"},
      {"\tbasic_auth {\n\t\talice\n\t}", "username and password cannot be empty or missing"},
      {"\tbasic_auth {\n\t\talice $x extra\n\t}", "wrong argument count"},
  };
  for (const Case& c : cases) EXPECT_TRUE(SiteFails(c.site, c.want)) << c.site;
}

}  // namespace
}  // namespace quarnauth
