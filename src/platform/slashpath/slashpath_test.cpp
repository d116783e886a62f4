/*
 * Checks Clean against a table of inputs and expected paths, then Join on literal parts.
 */
#include "platform/slashpath/slashpath.h"

#include <gtest/gtest.h>

#include <string>

namespace slashpath {
namespace {

TEST(SlashPath, CleanAndJoin) {
  struct Case {
    std::string in, want;
  };
  const Case clean[] = {{"", "."},          {"a/b/", "a/b"},    {"/a/../..", "/"}, {"a/../..", ".."},
                        {"a//b/./c", "a/b/c"}, {"/../x", "/x"}, {".", "."},        {"/", "/"}};
  // Streams the input so that a failure shows which row broke.
  for (const auto& c : clean) EXPECT_EQ(slashpath::Clean(c.in), c.want) << c.in;
  EXPECT_EQ(slashpath::Join({"a", "", "b"}), "a/b");
  EXPECT_EQ(slashpath::Join({"", ""}), "");
  // Joining gives "certs//x" first; Clean drops the empty part.
  EXPECT_EQ(slashpath::Join({"certs/", "x"}), "certs/x");
}

}  // namespace
}  // namespace slashpath
