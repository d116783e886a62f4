/*
 * Tests the file storage module: its ID and registration, its JSON field, the choice of the root
 * folder and the Quarnfile syntax. The root tests steer the data directory through environment
 * variables, which EnvGuard puts back afterwards.
 */
#include "modules/filestorage/filestorage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "quarnconfig/quarnfile/token.h"
#include "vantle/file_storage.h"

namespace filestorage {
namespace {

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  void Set(const char* name, const char* value) {
    // The old value is copied into saved_ before the change, as setenv may invalidate the pointer
    // that getenv returned.
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    // Undone in reverse so that the oldest value wins. RootOrDataDirectory sets XDG_DATA_HOME
    // twice: the second record holds "/tmp/xdg-data", the first the value from before the test,
    // which must be restored last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  // nullopt records that the variable was unset, which differs from being set to an empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string PathOf(const std::shared_ptr<vantle::Storage>& s) {
  auto* fs = dynamic_cast<vantle::FileStorage*>(s.get());
  // The placeholder makes a wrong storage type show up as a failed path comparison instead of a
  // crash.
  return fs ? fs->Path : "<not a FileStorage>";
}

TEST(FileStorageModule, Info) {
  FileStorage m;
  EXPECT_EQ(m.QuarnModule().ID.String(), "quarn.storage.file_system");
  auto made = m.QuarnModule().New();
  EXPECT_NE(dynamic_cast<FileStorage*>(made.get()), nullptr);
  // The lookup by ID needs the module to be in the registry before this test runs.
  auto registered = quarn::GetModule("quarn.storage.file_system");
  ASSERT_TRUE(registered.ok()) << registered.error().Message();
  auto instance = registered->New();
  EXPECT_NE(dynamic_cast<FileStorage*>(instance.get()), nullptr);
  // The core finds the storage through StorageConverter.
  EXPECT_NE(dynamic_cast<quarn::StorageConverter*>(instance.get()), nullptr);
}

TEST(FileStorageModule, JSON) {
  FileStorage m;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE expects success here.
  ASSERT_FALSE(json::Unmarshal(R"({"root":"/srv/storage"})", m, {.disallow_unknown_fields = true}));
  EXPECT_EQ(m.Root, "/srv/storage");
  // With unknown fields disallowed, a misspelt key is an error and does not silently leave Root
  // empty.
  FileStorage bad;
  EXPECT_TRUE(json::Unmarshal(R"({"path":"/x"})", bad, {.disallow_unknown_fields = true}));
}

TEST(FileStorageModule, RootOrDataDirectory) {
  EnvGuard env;
  // Both variables are set, so the result does not depend on the account that runs the test, and
  // XDG_DATA_HOME has to take precedence over HOME.
  env.Set("XDG_DATA_HOME", "/tmp/xdg-data");
  env.Set("HOME", "/tmp/home-of-test");

  FileStorage given;
  given.Root = "/srv/storage";
  auto s = given.VantleStorage();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(PathOf(*s), "/srv/storage");

  // No root: the data directory, never "" (which would resolve against the working directory).
  FileStorage none;
  auto d = none.VantleStorage();
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(PathOf(*d), "/tmp/xdg-data/quarn");

  // With XDG_DATA_HOME gone the path is built from HOME. The same module object is used again,
  // which also shows that the first call did not store its default in Root.
  env.Set("XDG_DATA_HOME", nullptr);
  auto h = none.VantleStorage();
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(PathOf(*h), "/tmp/home-of-test/.local/share/quarn");

  // No way to find the data directory: refused rather than using the working directory.
  env.Set("HOME", nullptr);
  auto refused = none.VantleStorage();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("data directory"), std::string::npos) << refused.error().Message();
}

TEST(FileStorageModule, Quarnfile) {
  struct Case {
    const char* input;
    const char* root;  // expected Root when no error
    const char* err;   // expected start of the error text
  };
  const Case cases[] = {
      {"file_system /srv/a", "/srv/a", nullptr},
      {"file_system {\n\troot /srv/b\n}", "/srv/b", nullptr},
      {"file_system /a /b", nullptr, "wrong argument count or unexpected line ending after '/b'"},
      {"file_system /a {\n\troot /b\n}", nullptr, "root already set, at Quarnfile:2"},
      {"file_system {\n\troot /a\n\troot /b\n}", nullptr, "root already set, at Quarnfile:3"},
      {"file_system {\n\troot\n}", nullptr, "wrong argument count or unexpected line ending after 'root'"},
      {"file_system {\n\troot /a /b\n}", nullptr, "wrong argument count or unexpected line ending after '/b'"},
      {"file_system {\n\tpath /a\n}", nullptr, "unrecognized parameter 'path', at Quarnfile:2"},
      {"file_system", nullptr, "missing root path (to use default, omit storage config entirely)"},
      {"", nullptr, "expected tokens"},
  };
  for (const auto& c : cases) {
    auto tokens = quarnfile::Tokenize(c.input, "Quarnfile");
    // An input of zero bytes is the lexer's EOF: no tokens.
    ASSERT_TRUE(tokens.ok() || errors::Is(tokens.error(), quarnfile::ErrEOF())) << c.input;
    // The empty input goes on with an empty token list, so that UnmarshalQuarnfile itself has to
    // report "expected tokens".
    quarnfile::Dispenser d(tokens.ok() ? *tokens : std::vector<quarnfile::Token>{});
    FileStorage m;
    Error err = m.UnmarshalQuarnfile(d);
    if (c.err) {
      ASSERT_TRUE(err) << c.input;
      // rfind with position 0 tests for a prefix, so the cases may leave out whatever follows the
      // expected text.
      EXPECT_EQ(err.Message().rfind(c.err, 0), 0u) << c.input << " gave: " << err.Message();
    } else {
      ASSERT_FALSE(err) << c.input << ": " << err.Message();
      EXPECT_EQ(m.Root, c.root) << c.input;
    }
  }
}

}  // namespace
}  // namespace filestorage
