/*
 * Feeds tables of names and zones to RelativeName and AbsoluteName, then runs names through both
 * in turn to show that the second undoes the first. RelativeName's table puts the trailing dot on
 * the name, on the zone, on both and on neither, because the dot plays no part in its comparison,
 * while AbsoluteName carries the zone's dot into its result.
 */
#include "zonely/names.h"

#include <gtest/gtest.h>

#include <string>

namespace zonely {
namespace {

TEST(RelativeName, Table) {
  struct Case {
    std::string name, zone, want;
  };
  const Case cases[] = {
      {"shop.example.com.", "example.com.", "shop"},
      {"shop.example.com", "example.com.", "shop"},
      {"shop.example.com.", "example.com", "shop"},
      {"a.b.example.com", "example.com", "a.b"},
      {"_acme-challenge.shop.example.com.", "example.com.", "_acme-challenge.shop"},
      // The zone itself is the apex.
      {"example.com", "example.com.", "@"},
      {"example.com.", "example.com.", "@"},
      {"example.com.", "example.com", "@"},
      // Only whole labels are cut.
      {"notexample.com", "example.com", "notexample.com"},
      {"notexample.com.", "example.com.", "notexample.com"},
      {"xample.com", "example.com", "xample.com"},
      // Outside the zone the name only loses its trailing dot.
      {"shop.other.org", "example.com", "shop.other.org"},
      {"shop.other.org.", "example.com.", "shop.other.org"},
      {"com", "example.com", "com"},
      // Names compare without regard to case.
      {"Shop.Example.COM.", "example.com.", "Shop"},
      {"EXAMPLE.com", "example.COM.", "@"},
      // No name is no name, not the apex; no zone cuts nothing.
      {"", "example.com.", ""},
      {"shop.example.com.", "", "shop.example.com"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RelativeName(c.name, c.zone), c.want) << "name " << c.name << " zone " << c.zone;
  }
}

TEST(AbsoluteName, Table) {
  struct Case {
    std::string name, zone, want;
  };
  // The zone's own ending decides the result's: "a.b" in "example.com" gets no trailing dot, while
  // "shop" in "example.com." gets one. With an empty zone both ends lose all their dots.
  const Case cases[] = {
      {"shop", "example.com.", "shop.example.com."},
      {"a.b", "example.com", "a.b.example.com"},
      {"@", "example.com.", "example.com."},
      {"", "example.com.", "example.com."},
      {"shop.other.org.", "example.com.", "shop.other.org."},
      {".shop.", "", "shop"},
      {"..shop..", "", "shop"},
      {"shop", "", "shop"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AbsoluteName(c.name, c.zone), c.want) << "name " << c.name << " zone " << c.zone;
  }
}

TEST(ZonelyNames, RelativeThenAbsoluteGivesTheName) {
  // The zone must end in a dot here, since AbsoluteName appends it as given: with "example.com"
  // the first name would come back as "shop.example.com" and differ.
  const std::string zone = "example.com.";
  for (const std::string name : {"shop.example.com.", "example.com.", "a.b.c.example.com."}) {
    // "example.com." takes the way through "@"; the other two lose the zone and have it appended
    // again.
    EXPECT_EQ(AbsoluteName(RelativeName(name, zone), zone), name);
  }
}

}  // namespace
}  // namespace zonely
