/*
 * Tests atomic replacement on a real temporary folder. Each case starts with one file, "value",
 * holding "old", then checks both the content seen under the target's name and the number of
 * folder entries, which reveals a temporary file left behind.
 */
#include "vantle/internal/atomicfile/atomicfile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/testsupport/temp_dir.h"

namespace atomicfile {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    target_ = dir_ + "/value";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the test reads it.
    std::ofstream(target_) << "old";
  }
  // Counts names starting with a dot too, so a leftover ".value.tmp" file would raise the result.
  int Entries() const {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++n;
    return n;
  }
  testsupport::TempDir tmp_{"atomicfile"};
  // Initialised from tmp_, which must therefore stay declared before it.
  std::string dir_ = tmp_.path(), target_;
};

TEST_F(AtomicFileTest, CloseReplacesTargetWhole) {
  auto f = newFile(target_, 0600);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  ASSERT_TRUE((*f)->Write("new ").ok());
  EXPECT_EQ(Slurp(target_), "old");  // nothing visible before Close
  ASSERT_TRUE((*f)->Write("value").ok());
  ASSERT_FALSE((*f)->Close());
  EXPECT_EQ(Slurp(target_), "new value");
  struct stat st;
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  // The mode comes from the temporary file, not from the old target, because the rename replaces
  // the whole file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Entries(), 1);

  // Inert afterwards.
  EXPECT_FALSE((*f)->Close());
  EXPECT_FALSE((*f)->Cancel());
  auto w = (*f)->Write("x");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(), "file is closed");
  char buf[4];
  EXPECT_FALSE((*f)->Read(buf, sizeof buf).ok());
}

TEST_F(AtomicFileTest, CancelAndDestructionKeepTarget) {
  {
    auto f = newFile(target_, 0644);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->Write("discarded").ok());
    ASSERT_FALSE((*f)->Cancel());
    EXPECT_FALSE((*f)->Close());  // after Cancel: nothing, no error
  }
  {
    // No Close or Cancel here: leaving the block destroys the File, which has to discard the data.
    auto f = newFile(target_, 0644);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->Write("dropped").ok());
  }
  EXPECT_EQ(Slurp(target_), "old");
  EXPECT_EQ(Entries(), 1);
}

TEST_F(AtomicFileTest, Failures) {
  auto missing = newFile(dir_ + "/no/such/folder/value", 0600);
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 tests for a prefix; the rest of the message depends on the path and the
  // system.
  EXPECT_EQ(missing.error().Message().rfind("failed to create temp file: ", 0), 0u) << missing.error().Message();

  // A folder at the target: the rename fails and the temporary file is gone.
  fs::create_directories(dir_ + "/folder/child");
  // Creation succeeds, since the temporary file is a sibling of the folder; the conflict shows
  // only when Close renames a regular file over a directory.
  auto f = newFile(dir_ + "/folder", 0600);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->Write("x").ok());
  Error err = (*f)->Close();
  ASSERT_TRUE(err);
  // Compared only up to ".tmp", because the suffix after it differs on each run.
  EXPECT_EQ(err.Message().rfind("failed to rename \"" + dir_ + "/.folder.tmp", 0), 0u) << err.Message();
  EXPECT_EQ(Entries(), 2);  // value and folder only
}

}  // namespace
}  // namespace atomicfile
