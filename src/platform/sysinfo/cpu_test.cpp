#include "platform/sysinfo/cpu.h"

#include <gtest/gtest.h>
#include <sched.h>

namespace sysinfo {
namespace {

TEST(NumCPU, FollowsTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(NumCPU(), CPU_COUNT(&all));
  // Confined to one CPU (this thread only; restored after).
  int first = 0;
  while (!CPU_ISSET(first, &all)) first++;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  int confined = NumCPU();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(confined, 1);
}

}  // namespace
}  // namespace sysinfo
