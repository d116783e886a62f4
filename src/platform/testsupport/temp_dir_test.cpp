/*
 * Checks that temporary directories and files get names of their own, vanish when their object or
 * list goes, and are removed just by the process that made them. Fill plants nested content and a
 * link for removal to deal with, while InChild runs a destructor under another process id. The
 * child tells of a failure by its exit status, which InChild asserts in the parent.
 */
#include "platform/testsupport/temp_dir.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// Runs child in a forked process that ends with _exit, so that nothing of this
// process is torn down there but what child itself destroys.
void InChild(const std::function<void()>& child) {
  // A failed assertion here leaves this helper, not the test that called it.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    child();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Fills dir with files, nested folders and a link out of it.
void Fill(const std::string& dir) {
  std::ofstream(dir + "/a.txt") << "a";
  fs::create_directories(dir + "/sub/deeper");
  std::ofstream(dir + "/sub/deeper/b.txt") << "b";
  // remove_all deletes a symbolic link itself and does not follow it, so /etc must outlive the
  // directory.
  fs::create_symlink("/etc", dir + "/etclink");
}

TEST(TempDir, IsFreshUnderTheTestTempDirAndGoesWithAllItHolds) {
  std::string path;
  {
    const TempDir a("temp-dir-test");
    // Both live at once under one prefix, so the random part of the name has to tell them apart.
    const TempDir b("temp-dir-test");
    path = a.path();
    ASSERT_FALSE(path.empty());
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(fs::is_empty(path));
    EXPECT_EQ(fs::path(path).filename().string().rfind("temp-dir-test-", 0), 0u) << path;
    EXPECT_EQ(fs::path(path).filename().string().size(), std::string("temp-dir-test-XXXXXX").size()) << path;
    EXPECT_TRUE(fs::equivalent(fs::path(path).parent_path(), ::testing::TempDir())) << path;
    EXPECT_EQ(path.find("//"), std::string::npos) << path;
    EXPECT_EQ(a / "x.txt", path + "/x.txt");
    Fill(path);
  }
  EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists("/etc")) << "a link is removed, not what it points at";
}

TEST(TempDir, AForkedChildLeavesItsParentsDirectoryAlone) {
  auto dir = std::make_unique<TempDir>("temp-dir-test");
  const std::string path = dir->path();
  // The child destroys its own copy of the object, whose owner_ still holds the parent's pid, so
  // the directory stays.
  InChild([&] { dir.reset(); });
  EXPECT_TRUE(fs::is_directory(path));
  dir.reset();
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempDir, AtExitListRemovesOnlyTheDirectoriesOfItsOwnProcess) {
  auto list = std::make_unique<temp_dir_internal::AtExit>();
  const TempDir parent_holder("temp-dir-test");  // removed at the end of the test whatever happens
  const std::string mine = temp_dir_internal::Make("temp-dir-test");
  ASSERT_FALSE(mine.empty());
  Fill(mine);
  list->Add(mine);
  // Placed inside parent_holder so that the parent clears it away even if the child does not.
  std::string childs = parent_holder / "childs";
  InChild([&] {
    // The child's own entry goes with the list; the parent's stays.
    if (!fs::create_directory(childs)) ::_exit(1);
    // The child's copy of the list now has two entries, mine under the parent's pid and childs
    // under its own; the parent's list still has one.
    list->Add(childs);
    list.reset();
    if (fs::exists(childs) || !fs::is_directory(mine)) ::_exit(1);
  });
  EXPECT_TRUE(fs::is_directory(mine));
  EXPECT_FALSE(fs::exists(childs));
  list.reset();
  EXPECT_FALSE(fs::exists(mine));
}

TEST(TempDir, MakeTempDirGivesAFreshDirectoryListedForRemoval) {
  // Both outlast this test, as the process-wide list removes them when the process ends.
  const std::string a = MakeTempDir("temp-dir-test"), b = MakeTempDir("temp-dir-test");
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b);
  EXPECT_TRUE(fs::is_directory(a));
  EXPECT_EQ(fs::path(a).filename().string().rfind("temp-dir-test-", 0), 0u) << a;
}

TEST(TempFile, IsOpenUntilClosedAndUnlinkedWhenItGoes) {
  std::string path;
  {
    TempFile f("temp-file-test", ".py");
    path = f.path();
    ASSERT_GE(f.fd(), 0);
    EXPECT_EQ(fs::path(path).filename().string().rfind("temp-file-test-", 0), 0u) << path;
    EXPECT_EQ(fs::path(path).extension(), ".py");
    ASSERT_EQ(::write(f.fd(), "data", 4), 4);
    f.Close();
    EXPECT_EQ(f.fd(), -1);
    f.Close();  // twice is harmless
    std::ifstream in(path);
    std::string got;
    in >> got;
    EXPECT_EQ(got, "data");
  }
  EXPECT_FALSE(fs::exists(path));
  {
    TempFile gone("temp-file-test");
    path = gone.path();
    ASSERT_EQ(::unlink(path.c_str()), 0);  // a test that removes it itself
  }
  // The destructor's unlink finds no file here, and its result is ignored.
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace testsupport
