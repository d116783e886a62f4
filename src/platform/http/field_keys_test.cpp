#include "platform/http/field_keys.h"

#include <gtest/gtest.h>

#include "platform/http/header.h"

namespace http {
namespace {

namespace bhttp = boost::beast::http;

// Storing a recognised field under its table key must give what canonicalizing the
// name as it came would, for every field the parser knows, in any letter case.
TEST(CanonicalFieldKey, MatchesCanonicalizingTheName) {
  EXPECT_TRUE(CanonicalFieldKey(bhttp::field::unknown).empty());
  EXPECT_EQ(CanonicalFieldKey(bhttp::field::content_type), "Content-Type");
  EXPECT_EQ(CanonicalFieldKey(bhttp::field::www_authenticate), "Www-Authenticate");
  EXPECT_EQ(CanonicalFieldKey(bhttp::field::etag), "Etag");
  for (unsigned i = 1; i <= static_cast<unsigned>(bhttp::field::xref); i++) {
    auto f = static_cast<bhttp::field>(i);
    auto n = bhttp::to_string(f);
    std::string name(n.data(), n.size());
    std::string lower = name, upper = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    SCOPED_TRACE(name);
    EXPECT_EQ(CanonicalFieldKey(f), CanonicalHeaderKey(lower));
    EXPECT_EQ(CanonicalFieldKey(f), CanonicalHeaderKey(upper));
  }
}

}  // namespace
}  // namespace http
