/*
 * Checks which environment variables decide each directory and in what order. The fixture saves
 * and unsets them before a test, each table row then sets exactly its own, and teardown restores
 * the process's values.
 */
#include "quarn/dirs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

namespace quarn {
namespace {

// Sets the directory variables for one test and restores them afterwards.
class EnvFixture : public ::testing::Test {
 protected:
  // Includes AppData, which must have no influence: rows set it to "/win" and expect other
  // results.
  static constexpr const char* kVars[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOMEDRIVE", "HOMEPATH",
                                          "USERPROFILE", "AppData"};
  void SetUp() override {
    for (const char* v : kVars) {
      const char* cur = std::getenv(v);
      // Keeps "unset" apart from "set but empty", so TearDown can restore either state exactly.
      saved_[v] = cur ? std::optional<std::string>(cur) : std::nullopt;
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  // Clears the whole list first, so a row that omits a variable does not inherit it from the row
  // before.
  void Set(const std::map<std::string, std::string>& env) {
    for (const char* v : kVars) ::unsetenv(v);
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

using Dirs = EnvFixture;

// The first row has a trailing slash on the data directory and expects it to vanish. The third
// sets both XDG variables to empty strings, which count as unset, so HOME decides.
TEST_F(Dirs, ConfigAndDataDirectories) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string config;  // empty: error
    std::string data;
  } cases[] = {
      {{{"XDG_CONFIG_HOME", "/x/conf"}, {"XDG_DATA_HOME", "/x/data/"}, {"HOME", "/h"}}, "/x/conf/quarn", "/x/data/quarn"},
      {{{"XDG_DATA_HOME", "/x/data"}, {"AppData", "/win"}, {"HOME", "/h"}}, "/h/.config/quarn", "/x/data/quarn"},
      {{{"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config/quarn",
       "/home/u/.local/share/quarn"},
      // No home and no XDG: no directory at all, never the working directory.
      {{{"AppData", "/win"}, {"USERPROFILE", "/p"}}, "", ""},
      {{{"HOME", ""}}, "", ""},
  };
  for (const auto& c : cases) {
    Set(c.env);
    auto conf = AppConfigDir();
    auto data = AppDataDir();
    if (c.config.empty()) {
      ASSERT_FALSE(conf.ok()) << *conf;
      EXPECT_NE(conf.error().Message().find("unable to determine directory for user configuration"), std::string::npos);
    } else {
      ASSERT_TRUE(conf.ok()) << conf.error().Message();
      EXPECT_EQ(*conf, c.config);
    }
    if (c.data.empty()) {
      ASSERT_FALSE(data.ok()) << *data;
      EXPECT_NE(data.error().Message().find("unable to determine data directory"), std::string::npos);
    } else {
      ASSERT_TRUE(data.ok()) << data.error().Message();
      EXPECT_EQ(*data, c.data);
    }
  }
}

// The third row has HOMEDRIVE but no HOMEPATH, so the half pair is skipped and "/p" from
// USERPROFILE is returned.
TEST_F(Dirs, HomeDirUnsafe) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"HOME", "/h"}, {"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\u"}, {"USERPROFILE", "/p"}}, "/h"},
      {{{"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\u"}, {"USERPROFILE", "/p"}}, "C:\\u"},
      {{{"HOMEDRIVE", "C:"}, {"USERPROFILE", "/p"}}, "/p"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    Set(c.env);
    EXPECT_EQ(homeDirUnsafe(), c.want);
  }
}

}  // namespace
}  // namespace quarn
