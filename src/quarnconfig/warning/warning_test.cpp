/*
 * Pins the text form of a warning and its JSON form, including the way back to an equal value.
 */
#include "quarnconfig/warning/warning.h"

#include <gtest/gtest.h>

namespace warning {
namespace {

TEST(WarningTest, Text) {
  EXPECT_EQ((Warning{"Quarnfile", 12, "reverse_proxy", "bad"}).String(), "Quarnfile:12 (reverse_proxy): bad");
  EXPECT_EQ((Warning{"Quarnfile", 3, "", "bad"}).String(), "Quarnfile:3: bad");
  EXPECT_EQ(Warning{}.String(), ":0: ");
}

TEST(WarningTest, JSON) {
  const std::pair<Warning, std::string> cases[] = {
      {{"Quarnfile", 12, "d", "m <x> & y"},
       R"({"file":"Quarnfile","line":12,"directive":"d","message":"m \u003cx\u003e \u0026 y"})"},
      {{"", 0, "", "only"}, R"({"message":"only"})"},
      {{}, "{}"},
  };
  for (const auto& [w, want] : cases) {
    auto got = json::Marshal(w);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, want);
    Warning back;
    ASSERT_FALSE(json::Unmarshal(*got, back));
    EXPECT_EQ(back, w);
  }
  Warning w;
  // A set Error converts to true, so this expects strict mode to refuse the unknown key.
  EXPECT_TRUE(json::Unmarshal(R"({"file":"f","bogus":1})", w, {.disallow_unknown_fields = true}));
}

}  // namespace
}  // namespace warning
