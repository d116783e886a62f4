#include "vantle/default_storage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "vantle/file_storage.h"

namespace vantle {
namespace {

TEST(DefaultStorage, StartsAtLibraryDataDirAndIsReplaceable) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  std::string saved_xdg = old_xdg ? old_xdg : "";
  ::setenv("XDG_DATA_HOME", "/tmp/vantle-default-test", 1);
  EXPECT_EQ(dataDir(), "/tmp/vantle-default-test/vantle");

  auto initial = SetDefaultStorage(nullptr);  // the library's own default
  auto* fs = dynamic_cast<FileStorage*>(DefaultStorage().get());
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->Path, "/tmp/vantle-default-test/vantle");

  auto mine = std::make_shared<FileStorage>("/srv/config-storage");
  auto before = SetDefaultStorage(mine);
  EXPECT_EQ(DefaultStorage(), mine);
  SetDefaultStorage(before);  // a failed change puts the previous one back
  EXPECT_EQ(DefaultStorage(), before);

  SetDefaultStorage(initial);
  if (old_xdg) {
    ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

TEST(DataDirs, HomeFallbacks) {
  struct Case {
    const char *home, *drive, *path, *profile, *xdg;
    std::string home_want, data_want;
  };
  const Case cases[] = {
      {"/home/u", "C:", "\\Users\\u", "P", nullptr, "/home/u", "/home/u/.local/share/vantle"},
      {nullptr, "C:", "/Users/u", "P", nullptr, "C:/Users/u", "C:/Users/u/.local/share/vantle"},
      {nullptr, nullptr, nullptr, "/profile", "", "/profile", "/profile/.local/share/vantle"},
      {nullptr, nullptr, nullptr, nullptr, nullptr, ".", ".local/share/vantle"},
      {"/home/u", nullptr, nullptr, nullptr, "/xdg", "/home/u", "/xdg/vantle"},
  };
  const char* names[] = {"HOME", "HOMEDRIVE", "HOMEPATH", "USERPROFILE", "XDG_DATA_HOME"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
  }
  for (const auto& c : cases) {
    const char* values[] = {c.home, c.drive, c.path, c.profile, c.xdg};
    for (int i = 0; i < 5; ++i) {
      if (values[i]) {
        ::setenv(names[i], values[i], 1);
      } else {
        ::unsetenv(names[i]);
      }
    }
    EXPECT_EQ(homeDir(), c.home_want);
    EXPECT_EQ(dataDir(), c.data_want);
  }
  for (const auto& [n, v] : saved) {
    if (v) {
      ::setenv(n.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(n.c_str());
    }
  }
}

}  // namespace
}  // namespace vantle
