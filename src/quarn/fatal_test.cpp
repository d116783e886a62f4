#include "quarn/fatal.h"

#include <gtest/gtest.h>

namespace quarn {
namespace {

TEST(FatalDeathTest, WritesAndExitsWithCodeOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Without a hook the line goes to standard error as it is.
  EXPECT_EXIT(
      {
        SetFatalHook(nullptr);
        Fatal("module ID missing");
      },
      testing::ExitedWithCode(1), "\\[FATAL\\] module ID missing\n");
  // With a hook the hook writes the message, and the process still ends.
  EXPECT_EXIT(
      {
        SetFatalHook([](std::string_view m) { fprintf(stderr, "hooked <%.*s>\n", int(m.size()), m.data()); });
        Fatal("boom");
      },
      testing::ExitedWithCode(1), "hooked <boom>");
}

TEST(StdLogDeathTest, PrefixesDateWithoutHook) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetStdLogHook(nullptr);
        StdLog("[ERROR] something");
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[ERROR\\] something\n$");
}

}  // namespace
}  // namespace quarn
