/*
 * Runs PIDFile against real files in a temporary directory, checking the content, the mode, and
 * the path remembered after success and after failure.
 */
#include "quarn/pidfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/testsupport/temp_dir.h"

namespace quarn {
namespace {

TEST(PIDFile, WritesPidAndRemembersPath) {
  const testsupport::TempDir tmp("quarn-pid");
  ASSERT_FALSE(tmp.path().empty());
  const std::string& dir = tmp.path();
  std::string path = dir + "/quarn.pid";
  {
    // Longer than any PID, so leftover bytes would show if the file were not truncated. The block
    // closes the stream before PIDFile writes.
    std::ofstream(path) << "stale content that is longer than a pid\n";
  }
  ASSERT_FALSE(PIDFile(path));
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(PIDFilePath(), path);

  std::string fresh = dir + "/fresh.pid";
  ASSERT_FALSE(PIDFile(fresh));
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(PIDFilePath(), fresh);

  // A failed write leaves the remembered path alone.
  Error err = PIDFile(dir + "/missing/dir/x.pid");
  EXPECT_TRUE(err);
  EXPECT_EQ(PIDFilePath(), fresh);
}

}  // namespace
}  // namespace quarn
