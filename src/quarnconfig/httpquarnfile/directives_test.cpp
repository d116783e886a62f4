#include "quarnconfig/httpquarnfile/directives.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace httpquarnfile {
namespace {

TEST(DirectiveRegistryDeathTest, DuplicateNamesStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Registered at start-up by this package: a second registration from anywhere stops.
  EXPECT_EXIT(RegisterDirective("respond", [](Helper) { return Result<std::vector<ConfigValue>>(std::vector<ConfigValue>{}); }),
              testing::ExitedWithCode(1), "directive respond already registered");
  EXPECT_EXIT(RegisterHandlerDirective("bind", [](Helper) { return Result<HandlerPtr>(HandlerPtr()); }),
              testing::ExitedWithCode(1), "directive bind already registered");
  EXPECT_EXIT(RegisterGlobalOption("debug", [](quarnfile::Dispenser&, const std::any*) { return Result<std::any>(true); }),
              testing::ExitedWithCode(1), "global option debug already registered");
}

TEST(DirectiveRegistryTest, BuiltinDirectivesAreRegistered) {
  // The built-in handler directives all have a place in the default order.
  for (const char* name : {"vars", "fs", "root", "skip_log", "log_skip", "log_name", "log_level", "redir", "invoke",
                           "handle", "route", "abort", "error", "respond"}) {
    const auto& order = DefaultDirectiveOrder();
    EXPECT_NE(std::find(order.begin(), order.end(), name), order.end()) << name;
    EXPECT_TRUE(DirectiveRegistered(name)) << name;
  }
  // Plain directives are registered but have no place.
  for (const char* name : {"bind", "log", "handle_errors"}) {
    const auto& order = DefaultDirectiveOrder();
    EXPECT_EQ(std::find(order.begin(), order.end(), name), order.end()) << name;
    EXPECT_TRUE(DirectiveRegistered(name)) << name;
  }
}

}  // namespace
}  // namespace httpquarnfile
