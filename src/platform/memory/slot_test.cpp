#include "platform/memory/slot.h"

#include <string>

#include <gtest/gtest.h>

namespace memory {
namespace {

struct Counted {
  explicit Counted(int* live, std::string v) : live(live), value(std::move(v)) { ++*live; }
  ~Counted() { --*live; }
  int* live;
  std::string value;
};

// Each made value is destroyed exactly once: by reset, by a second emplace, or
// by the slot going out of scope.
TEST(Slot, DestroysWhatItMadeOnce) {
  int live = 0;
  {
    Slot<Counted> s;
    EXPECT_FALSE(s);
    s.emplace(&live, "first");
    EXPECT_TRUE(s);
    EXPECT_EQ(s->value, "first");
    s.emplace(&live, std::string(100, 'x'));  // replaces the first
    EXPECT_EQ(live, 1);
    EXPECT_EQ((*s).value.size(), 100u);
    s.reset();
    EXPECT_EQ(live, 0);
    EXPECT_FALSE(s.has_value());
    s.reset();  // empty: nothing to destroy
    s.emplace(&live, "last");
  }
  EXPECT_EQ(live, 0);
}

}  // namespace
}  // namespace memory
