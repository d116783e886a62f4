/*
 * Checks the life of the stored identity against real files: creation, reuse, accepted text forms
 * and the failure paths. The fixture points XDG_DATA_HOME into a temporary directory, and tests
 * that need another place override it again before they call InstanceID.
 */
#include "quarn/instance_id.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/testsupport/temp_dir.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// Saves the environment variables that decide the data directory and puts them back afterwards,
// since they are shared by all tests in the process.
class InstanceIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"XDG_DATA_HOME", "HOME"}) {
      const char* cur = std::getenv(v);
      // nullopt marks a variable that was not set, so TearDown unsets it and does not leave it as
      // an empty string.
      saved_.emplace_back(v, cur ? std::optional<std::string>(cur) : std::nullopt);
    }
    ASSERT_FALSE(root_.empty());
    ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  std::string File() const { return root_ + "/data/quarn/instance.uuid"; }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Must stay declared before root_, whose initializer reads its path.
  testsupport::TempDir tmp_{"quarn-instance"};
  std::string root_ = tmp_.path();
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(InstanceIDTest, CreatedOnceThenStable) {
  auto [id, err] = InstanceID();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(id.Version(), 4);
  // The exact match matters: StoredForms shows that a trailing line end makes the file unreadable
  // as a UUID.
  EXPECT_EQ(Read(File()), id.String());  // canonical text, no line end

  struct stat st;
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ + "/data/quarn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto again = InstanceID();
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.id, id);

  // Deleting the file gives a new identity.
  fs::remove(File());
  auto fresh = InstanceID();
  ASSERT_FALSE(fresh.err);
  EXPECT_NE(fresh.id, id);
}

// Braces, the URN prefix and the form without hyphens all read back as the same canonical text. An
// empty file is an error, not a reason to make a new identity.
TEST_F(InstanceIDTest, StoredForms) {
  const std::string canon = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  fs::create_directories(root_ + "/data/quarn");
  struct Case {
    std::string content;
    bool ok;
  } cases[] = {
      {canon, true},
      {"{" + canon + "}", true},
      {"urn:uuid:" + canon, true},
      {"6ba7b8109dad41d180b400c04fd430c8", true},
      {canon + "\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::ofstream(File(), std::ios::binary | std::ios::trunc) << c.content;
    auto [id, err] = InstanceID();
    if (c.ok) {
      ASSERT_FALSE(err) << c.content << ": " << err.Message();
      EXPECT_EQ(id.String(), canon);
    } else {
      EXPECT_TRUE(err) << c.content;
    }
  }
}

TEST_F(InstanceIDTest, UnsavableIdentityComesWithError) {
  // The data directory's parent is a dangling symbolic link: the file does not exist and
  // the directory cannot be made.
  fs::create_symlink(root_ + "/nowhere", root_ + "/dangling");
  ::setenv("XDG_DATA_HOME", (root_ + "/dangling").c_str(), 1);
  // Opening the file fails with ENOENT, so a UUID is made; creating the directory then fails, and
  // both come back.
  auto [id, err] = InstanceID();
  EXPECT_TRUE(err);
  EXPECT_FALSE(id.IsNil());
}

TEST_F(InstanceIDTest, OtherReadErrorsAreReturned) {
  // A regular file stands where a directory is needed, so open fails with ENOTDIR, not ENOENT, and
  // no new UUID is made.
  std::ofstream(root_ + "/blocker") << "x";
  ::setenv("XDG_DATA_HOME", (root_ + "/blocker").c_str(), 1);
  auto [id, err] = InstanceID();
  ASSERT_TRUE(err);
  EXPECT_TRUE(id.IsNil());
  EXPECT_NE(err.Message().find("not a directory"), std::string::npos) << err.Message();
}

TEST_F(InstanceIDTest, NoDataDirectoryIsAnError) {
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  auto [id, err] = InstanceID();
  ASSERT_TRUE(err);
  // Without a data directory nothing may be written relative to the working directory.
  EXPECT_FALSE(fs::exists("quarn/instance.uuid"));
}

}  // namespace
}  // namespace quarn
