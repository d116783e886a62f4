/*
 * Feeds ReadPasswordLine through a pipe to pin down where a line ends and when a carriage return
 * is dropped.
 */
#include "modules/quarnhttp/quarnauth/hash_password.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace quarnauth {
namespace {

TEST(HashPassword, ReadsOneLineOfInput) {
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {"secret\n", "secret"},       {"secret\r\n", "secret"}, {"secret\r", "secret\r"},
      {"secret", "secret"},         {"first\nsecond\n", "first"}, {"\n", ""},
      {"", ""},                     {"a b\tc\n", "a b\tc"},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    // Closed before the read, so that cases without a line feed meet the end of input instead of
    // blocking.
    close(fds[1]);
    Result<std::string> got = ReadPasswordLine(fds[0]);
    close(fds[0]);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.input;
  }
}

}  // namespace
}  // namespace quarnauth
