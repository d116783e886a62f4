/*
 * Tests the table of named file systems and the operating system's file system behind its default
 * entry. The table tests compare pointers, looking inside the wrapper that Register puts around
 * each file system, first through Get and then through the per-thread shortcut of Lookup. One test
 * changes a map from several threads while another reads it, and the last works on real files in a
 * temporary directory.
 */
#include "platform/fs/fs.h"

#include "platform/errors/errorf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/testsupport/temp_dir.h"

namespace fs {
namespace {

// Opening always fails; the table tests need only its address, to tell which file system an entry
// holds.
class MemFS final : public FS {
 public:
  Result<std::shared_ptr<File>> Open(std::string_view name) override { return Errorf("memfs: %s", name); }
};

TEST(FileSystemMap, DefaultRegisterUnregisterGet) {
  FileSystemMap m;
  // "" and "default" give the OS file system on a fresh map; the entry exists afterwards.
  auto [d, ok] = m.Get("");
  ASSERT_TRUE(ok);
  EXPECT_EQ(d, DefaultFS());
  EXPECT_EQ(m.Default(), DefaultFS());

  auto mem = std::make_shared<MemFS>();
  m.Register("default", mem);
  // Register stores a wrapper and not mem itself, so the entry has to be unwrapped before
  // comparing.
  auto* w = dynamic_cast<wrapperFs*>(m.Default().get());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Inner(), mem);
  EXPECT_EQ(w->Key(), "default");
  m.Unregister("default");
  EXPECT_EQ(m.Default(), DefaultFS());  // reset, never removed

  struct Case {
    std::string registered, looked_up;
    bool found;
  };
  const std::vector<Case> cases = {
      {"site", "site", true},
      {"site", "  site\t", true},  // Get trims
      {" padded ", " padded ", false},  // Register does not trim, so no Get finds it
      {"site", "other", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registered + "/" + c.looked_up);
    // A fresh map for each case, so that "site" from an earlier row cannot satisfy a later one.
    FileSystemMap mm;
    mm.Register(c.registered, mem);
    auto [got, found] = mm.Get(c.looked_up);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(got != nullptr, c.found);
  }

  // Registering no file system removes the name; removing an absent name is no error.
  m.Register("x", mem);
  ASSERT_TRUE(m.Get("x").second);
  m.Register("x", nullptr);
  EXPECT_FALSE(m.Get("x").second);
  m.Unregister("never");
}

// Lookup gives what Get gives, also right after the map changed, and for two
// maps used in turn.
TEST(FileSystemMap, LookupFollowsChanges) {
  auto mem = std::make_shared<MemFS>(), other = std::make_shared<MemFS>();
  FileSystemMap m, n;
  auto inner = [](FS* f) -> FS* {
    auto* w = dynamic_cast<wrapperFs*>(f);
    return w ? w->Inner().get() : nullptr;
  };
  EXPECT_EQ(m.Lookup("").first, DefaultFS().get());
  EXPECT_EQ(m.Lookup("").first, DefaultFS().get());  // the thread's last look-up
  // A miss is remembered too, so the Register that follows must make the thread forget it.
  EXPECT_FALSE(m.Lookup("site").second);
  m.Register("site", mem);
  auto [got, found] = m.Lookup("site");
  ASSERT_TRUE(found);
  EXPECT_EQ(inner(got), mem.get());
  m.Register("site", other);
  EXPECT_EQ(inner(m.Lookup("site").first), other.get());
  // The thread's last result is for the same name in m; the map id keeps it from answering for n.
  EXPECT_FALSE(n.Lookup("site").second) << "another map's entry was given";
  EXPECT_EQ(inner(m.Lookup("site").first), other.get());
  m.Unregister("site");
  EXPECT_FALSE(m.Lookup("site").second);
  // A miss clears the remembered pointer, so the removed file system is not handed out again.
  EXPECT_EQ(m.Lookup("site").first, nullptr);
  m.Register("default", mem);
  EXPECT_EQ(inner(m.Lookup("").first), mem.get());
}

TEST(FileSystemMap, ConcurrentUse) {
  FileSystemMap m;
  auto mem = std::make_shared<MemFS>();
  std::atomic<bool> stop{false};
  std::atomic<int> missing_default{0};
  std::thread reader([&] {
    while (!stop) {
      if (!m.Default()) missing_default++;
      (void)m.Get("a");
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < 3; ++i) {
    writers.emplace_back([&, i] {
      for (int k = 0; k < 3000; ++k) {
        // Writer 0 alone switches "default" between mem and the built-in entry, while writers 1
        // and 2 compete for "a".
        m.Register(i == 0 ? "default" : "a", mem);
        m.Unregister(i == 0 ? "default" : "a");
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers finish, so the reader keeps running while they change the map.
  stop = true;
  reader.join();
  EXPECT_EQ(missing_default.load(), 0);
  // Holds whatever the interleaving was, because the last change to "default" is writer 0's
  // Unregister.
  EXPECT_EQ(m.Default(), DefaultFS());
}

TEST(OsFS, OpenStatReadDir) {
  const testsupport::TempDir tmp("fs_test");
  ASSERT_FALSE(tmp.path().empty());
  const std::string& dir = tmp.path();
  // The temporary stream is flushed and closed at the end of this statement, so the reads below
  // find all 5 bytes.
  std::ofstream(dir + "/b.txt") << "hello";
  std::filesystem::create_directory(dir + "/a");
  OsFS osfs;
  auto data = osfs.ReadFile(dir + "/b.txt");
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, "hello");
  auto f = osfs.Open(dir + "/b.txt");
  ASSERT_TRUE(f.ok());
  auto st = (*f)->Stat();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->size, 5);
  EXPECT_EQ(st->name, "b.txt");
  auto entries = osfs.ReadDir(dir);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 2u);
  // "a" was created second but comes first, since the listing is sorted by name.
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_TRUE((*entries)[0].is_dir);
  auto missing = osfs.Open(dir + "/nope");
  ASSERT_FALSE(missing.ok());
  // The system's reason appears with its first letter in lower case, as PathError writes it.
  EXPECT_EQ(missing.error().Message(), "open " + dir + "/nope: no such file or directory");
  // Through the map only Open is reachable, and it reaches the OS.
  FileSystemMap m;
  EXPECT_TRUE(m.Default()->Open(dir + "/b.txt").ok());
}

}  // namespace
}  // namespace fs
