#include "modules/quarnhttp/fileserver/fileserver.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>

#include "modules/quarnhttp/test_support.h"
#include "platform/http/date.h"
#include "platform/task/blocking.h"
#include "platform/testsupport/temp_dir.h"
#include "vantle/file_storage.h"

namespace fileserver {
namespace {

using quarnhttp::testing::ErrorContains;

// A file system of one file and one directory, neither of them on disk.
class TwoEntryFS final : public fs::FS {
 public:
  class Entry final : public fs::File {
   public:
    explicit Entry(bool dir) : dir_(dir) {}
    Result<size_t> Read(char*, size_t) override { return size_t{0}; }
    Result<fs::FileInfo> Stat() override {
      fs::FileInfo fi;
      fi.is_dir = dir_;
      fi.size = dir_ ? 0 : 3;
      return fi;
    }
    Error Close() override { return {}; }

   private:
    bool dir_;
  };
  Result<std::shared_ptr<fs::File>> Open(std::string_view name) override {
    if (name == "/only/in/memory.txt") return std::shared_ptr<fs::File>(std::make_shared<Entry>(false));
    if (name == "/only/in") return std::shared_ptr<fs::File>(std::make_shared<Entry>(true));
    return errors::New("open " + std::string(name) + ": file does not exist");
  }
};

// StatExists and StatFile ask the operating system for the operating system's
// file system, bare or in a map's entry, and the file system itself for any other,
// bare or in an entry.
TEST(FileServerParts, StatGoesToTheFileSystemItNames) {
  char tmpl[] = "/tmp/quarn-stat-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string file = dir + "/f.txt";
  std::ofstream(file) << "abc";
  auto os = std::make_shared<fs::OsFS>();
  auto os_entry = std::make_shared<fs::wrapperFs>("disk", os);
  auto mem = std::make_shared<TwoEntryFS>();
  auto mem_entry = std::make_shared<fs::wrapperFs>("mem", mem);
  struct Case {
    fs::FS* fsys;
    std::string name;
    bool exists;
    bool is_dir;
  };
  const std::vector<Case> cases{
      {os.get(), file, true, false},
      {os.get(), dir, true, true},
      {os.get(), dir + "/missing", false, false},
      {os.get(), file + "/under-a-file", false, false},
      {os.get(), "/only/in/memory.txt", false, false},
      {os_entry.get(), file, true, false},
      {os_entry.get(), dir, true, true},
      {os_entry.get(), "/only/in", false, false},
      {fs::DefaultFS().get(), file, true, false},
      {mem.get(), "/only/in/memory.txt", true, false},
      {mem.get(), "/only/in", true, true},
      {mem.get(), file, false, false},
      {mem_entry.get(), "/only/in/memory.txt", true, false},
      {mem_entry.get(), "/only/in", true, true},
      {mem_entry.get(), dir, false, false},
  };
  for (const Case& tc : cases) {
    bool is_dir = false;
    EXPECT_EQ(StatExists(*tc.fsys, tc.name, is_dir), tc.exists) << tc.name;
    if (tc.exists) {
      EXPECT_EQ(is_dir, tc.is_dir) << tc.name;
    }
    auto info = StatFile(*tc.fsys, tc.name, nullptr);
    EXPECT_EQ(info.ok(), tc.exists) << tc.name;
    if (info.ok()) {
      EXPECT_EQ(info->is_dir, tc.is_dir) << tc.name;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(FileServerParts, CalculateEtag) {
  fs::FileInfo fi;
  fi.mod_time = timeutil::Time::Unix(1700000000, 123456789);
  fi.size = 12345;
  EXPECT_EQ(calculateEtag(fi), "\"cwyvpeni7w9h-9ix\"");
  fi.mod_time = timeutil::Time::Unix(1, 0);
  EXPECT_EQ(calculateEtag(fi), "");
  fi.mod_time = timeutil::Time::Unix(0, 5);
  EXPECT_EQ(calculateEtag(fi), "");
}

TEST(FileServerParts, EntityTagValidity) {
  for (const char* ok : {"\"abc\"", "W/\"abc\"", "\"\"", "\"a-b_c.1\""}) {
    EXPECT_TRUE(IsValidEntityTag(ok)) << ok;
  }
  for (const char* bad : {"abc", "\"abc\"\r", "\"a b\"", "\"a\"b\"", "W/abc", "\"abc", " \"abc\""}) {
    EXPECT_FALSE(IsValidEntityTag(bad)) << bad;
  }
}

TEST(FileServerParts, FileHidden) {
  struct Case {
    std::string name;
    std::vector<std::string> hide;
    bool hidden;
  };
  const Case cases[] = {
      {"/site/secret", {"secret"}, true},
      {"/site/secret/a.txt", {"secret"}, true},
      {"/site/x/secret", {"secret"}, true},
      {"/site/secretive", {"secret"}, false},
      {"/site/private", {"/site/private"}, true},
      {"/site/private/a/b", {"/site/private"}, true},
      {"/site/privateer", {"/site/private"}, false},
      {"/site/old.bak", {"*.bak"}, true},
      {"/site/dir.bak/inner.txt", {"*.bak"}, true},
      {"/site/bak", {"*.bak"}, false},
      {"/site/.git/config", {".*"}, true},
      {"/site/a.txt", {}, false},
      {"/site/a.txt", {"[bad"}, false},
      {"/site/Secret", {"secret"}, false},
      // Relative names are compared in their absolute form.
      {"site/secret", {"/cwd/site/secret"}, true},
      {"./site/../site/x", {"/cwd/site"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fileHidden(c.name, c.hide, "/cwd"), c.hidden) << c.name << " " << (c.hide.empty() ? "" : c.hide[0]);
  }
}

TEST(FileServerParts, CleanRequestPath) {
  for (const char* yes : {"/a", "/a/", "/a/b.txt", "/.env", "/a/..b", "/a/.../c", "/x/y/"}) {
    EXPECT_TRUE(CleanRequestPath(yes)) << yes;
  }
  for (const char* no : {"", "/", "a", "a/b", "//a", "/a//b", "/.", "/..", "/a/.", "/a/..", "/a/./b", "/a/../b", "/a//"}) {
    EXPECT_FALSE(CleanRequestPath(no)) << no;
  }
}

TEST(FileServerParts, WindowsShortNames) {
  for (const char* yes : {"/PROGRA~1/x", "/x~1", "/dir/ABCDE~12.TXT"}) {
    EXPECT_TRUE(hasWindowsShortName(yes)) << yes;
  }
  for (const char* no : {"/~1", "/ab~", "/ab~1x", "/longername~1", "/plain/file.txt", "/a~1.html5", "/ABCDEF~12.TXT"}) {
    EXPECT_FALSE(hasWindowsShortName(no)) << no;
  }
  EXPECT_TRUE(possibleWindowsShortNamePart(""));
  EXPECT_FALSE(possibleWindowsShortNamePart("a*b"));
}

// Returns once the coarse clock has moved on: on a loop thread a stat is taken again
// only within one of its ticks.
void NextTick() {
  auto read = [] {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  };
  const int64_t start = read();
  while (read() == start) ::usleep(200);
}

// A site folder for one test, removed at its end.
class Site {
 public:
  void Write(const std::string& rel, std::string_view content, int64_t mtime = 1700000000) {
    std::filesystem::path p = root + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
  }
  void Mkdir(const std::string& rel) { std::filesystem::create_directories(root + "/" + rel); }
  testsupport::TempDir tmp{"quarn-fs"};
  std::string root = tmp.path();
};

struct Result2 {
  testsupport::ResponseRecorder w;
  Error err;
  bool next_ran = false;
};

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site.Write("index.html", "<h1>home</h1>");
    site.Write("a.txt", "0123456789abcdefghij");
    site.Write("docs/index.html", "docs index");
    site.Write("app.js", "console.log('plain');");
    site.Write("app.js.gz", "GZ-SIDECAR-LONGER");
    site.Write("app.js.br", "BR-SIDECAR");
    site.Write("secret/key.pem", "PRIVATE");
    site.Write(".env", "TOKEN=1");
    site.Write("unknown.zzqx", "what is this");
    site.Write("tagged.txt", "tagged");
    site.Write("tagged.txt.etag", "\"custom-tag\"\n");
    site.Write("badtag.txt", "x");
    site.Write("badtag.txt.etag", "\"a\"\r\nInjected: yes\n");
    site.Mkdir("emptydir");
  }

  std::shared_ptr<FileServer> Make(std::string extra = "") {
    auto f = std::make_shared<FileServer>();
    std::string js = R"({"root":")" + site.root + R"(")" + extra + "}";
    Error err = json::Unmarshal(js, *f);
    EXPECT_FALSE(err) << js << ": " << err.Message();
    err = f->Provision(tc.ctx);
    EXPECT_FALSE(err) << err.Message();
    return f;
  }

  Result2 Get(FileServer& f, std::string path, std::string method = "GET",
              std::vector<std::pair<std::string, std::string>> headers = {}, std::string original = "",
              std::string query = "") {
    quarnhttp::testing::StatefulRequest sr;
    sr.req.method = method;
    sr.req.url.path = path;
    sr.req.url.raw_query = query;
    sr.state->original.url.path = original.empty() ? path : original;
    for (auto& [k, v] : headers) sr.req.header.Add(k, v);
    Result2 out;
    auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter&, http::Request&) -> Error {
      out.next_ran = true;
      return {};
    });
    out.err = f.ServeHTTP(out.w, sr.req, *next);
    return out;
  }

  Site site;
  quarnhttp::testing::TestContext tc;
};

int Status(const Result2& r) { return r.err ? quarnhttp::StatusOf(r.err) : r.w.code; }

TEST_F(FileServerTest, ServesFilesIndexesAndTypes) {
  auto f = Make();
  Result2 a = Get(*f, "/a.txt");
  EXPECT_EQ(Status(a), 200);
  EXPECT_EQ(a.w.body, "0123456789abcdefghij");
  EXPECT_EQ(a.w.sent.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.w.sent.Get("Content-Length"), "20");
  EXPECT_EQ(a.w.sent.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(a.w.sent.Get("Vary"), "Accept-Encoding");
  EXPECT_EQ(a.w.sent.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_FALSE(a.w.sent.Get("Etag").empty());

  Result2 home = Get(*f, "/");
  EXPECT_EQ(home.w.body, "<h1>home</h1>");
  EXPECT_EQ(home.w.sent.Get("Content-Type"), "text/html; charset=utf-8");

  Result2 unknown = Get(*f, "/unknown.zzqx");
  EXPECT_EQ(unknown.w.body, "what is this");
  EXPECT_EQ(unknown.w.sent.Get("Content-Type"), "");  // recorded empty: nothing is sent

  Result2 head = Get(*f, "/a.txt", "HEAD");
  EXPECT_EQ(head.w.code, 200);
  EXPECT_EQ(head.w.sent.Get("Content-Length"), "20");
  EXPECT_TRUE(head.w.body.empty());

  EXPECT_EQ(Status(Get(*f, "/missing.txt")), 404);
  EXPECT_EQ(Status(Get(*f, "/emptydir/")), 404);
}

// Without a root or file system of its own, the request's variables name them (as the
// root directive sets them): the file system by its name in the configuration's table.
TEST_F(FileServerTest, RootAndFileSystemFromTheRequestsVariables) {
  auto f = std::make_shared<FileServer>();
  ASSERT_FALSE(f->Provision(tc.ctx));
  struct Case {
    std::optional<std::string> root, fs;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {site.root, std::nullopt, 200, "0123456789abcdefghij"},
      {site.root, std::string(""), 200, "0123456789abcdefghij"},
      {site.root, std::string("default"), 200, "0123456789abcdefghij"},
      {site.root + "/docs", std::nullopt, 200, "docs index"},
      {site.root, std::string("no-such-fs"), 404, ""},
      {std::nullopt, std::nullopt, 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root.value_or("(no root)") + " " + c.fs.value_or("(no fs)"));
    // The same request path names a.txt below the site and the index below docs.
    const std::string path = c.root && c.root->ends_with("/docs") ? "/index.html" : "/a.txt";
    quarnhttp::testing::StatefulRequest sr;
    sr.req.method = "GET";
    sr.req.url.path = path;
    sr.state->original.url.path = path;
    if (c.root) quarnhttp::SetVar(sr.req, "root", quarn::AnyValue(*c.root));
    if (c.fs) quarnhttp::SetVar(sr.req, "fs", quarn::AnyValue(*c.fs));
    Result2 out;
    auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter&, http::Request&) -> Error { return {}; });
    out.err = f->ServeHTTP(out.w, sr.req, *next);
    EXPECT_EQ(Status(out), c.status);
    if (c.status == 200) {
      EXPECT_EQ(out.w.body, c.body);
    }
  }
}

TEST_F(FileServerTest, ChangedFilesAreNeverServedStale) {
  auto f = Make();
  EXPECT_EQ(Get(*f, "/a.txt").w.body, "0123456789abcdefghij");
  // Same size, another modification time: the new content.
  site.Write("a.txt", "ABCDEFGHIJabcdefghij", 1700000100);
  EXPECT_EQ(Get(*f, "/a.txt").w.body, "ABCDEFGHIJabcdefghij");
  // Same size and modification time (set back), new content: the change time differs.
  site.Write("a.txt", "abcdefghij0123456789", 1700000100);
  EXPECT_EQ(Get(*f, "/a.txt").w.body, "abcdefghij0123456789");
  // A file that became a directory.
  std::filesystem::remove(site.root + "/a.txt");
  site.Write("a.txt/index.html", "now a folder");
  EXPECT_EQ(Get(*f, "/a.txt/").w.body, "now a folder");
}

// Event-loop threads keep larger files open between requests: what they serve must
// follow every change of the file behind the name, in place or by replacement. Each
// request is served in a clock tick of its own, as one sent a tick after a change is.
TEST_F(FileServerTest, FilesKeptOpenFollowChanges) {
  struct LoopHook final : task::BlockingHook {
    void HandOff() override {}
  } hook;
  task::SetBlockingHook(&hook);  // served as on a loop thread
  auto f = Make(R"(,"precompressed":{"gzip":{}})");
  const std::string path = site.root + "/big.bin";
  auto expect_body = [&](const std::string& want, const char* what) {
    NextTick();
    Result2 r = Get(*f, "/big.bin");
    EXPECT_EQ(Status(r), 200) << what;
    EXPECT_EQ(r.w.body.size(), want.size()) << what;
    EXPECT_TRUE(r.w.body == want) << what;
    EXPECT_EQ(r.w.sent.Get("Content-Length"), std::to_string(want.size())) << what;
    return std::string(r.w.sent.Get("Etag"));
  };
  const std::string a(100 * 1024, 'a');
  site.Write("big.bin", a, 1700000000);
  const std::string tag_a = expect_body(a, "first");
  EXPECT_EQ(expect_body(a, "again, from the kept descriptor"), tag_a);

  // Rewritten in place, same size and modification time: the change time differs.
  const std::string b(100 * 1024, 'b');
  site.Write("big.bin", b, 1700000000);
  expect_body(b, "rewritten in place");

  // Replaced by a rename (another inode), shorter.
  const std::string c(50 * 1024, 'c');
  site.Write("big.bin.new", c, 1700000300);
  std::filesystem::rename(site.root + "/big.bin.new", path);
  EXPECT_NE(expect_body(c, "replaced"), tag_a);

  // Truncated in place: never the old length.
  const std::string d(40 * 1024, 'd');
  site.Write("big.bin", d, 1700000300);
  expect_body(d, "truncated");

  // Gone: 404, and a file of the same name later is the new one.
  std::filesystem::remove(path);
  NextTick();
  EXPECT_EQ(Status(Get(*f, "/big.bin")), 404);
  const std::string e(60 * 1024, 'e');
  site.Write("big.bin", e, 1700000400);
  expect_body(e, "recreated");

  // A file kept open while its sidecar is served: the sidecar's tag, the file's date.
  site.Write("page.html", std::string(64 * 1024, 'p'), 1700000500);
  site.Write("page.html.gz", "GZ-PAGE", 1700000600);
  for (int64_t mtime : {1700000500, 1700000700}) {
    site.Write("page.html", std::string(64 * 1024, 'p'), mtime);
    for (int i = 0; i < 2; i++) {
      NextTick();
      Result2 gz = Get(*f, "/page.html", "GET", {{"Accept-Encoding", "gzip"}});
      EXPECT_EQ(gz.w.body, "GZ-PAGE");
      EXPECT_EQ(gz.w.sent.Get("Last-Modified"), http::FormatHTTPDate(timeutil::Time::Unix(mtime, 0)));
      Result2 plain = Get(*f, "/page.html");
      EXPECT_EQ(plain.w.body, std::string(64 * 1024, 'p'));
      EXPECT_EQ(plain.w.sent.Get("Last-Modified"), gz.w.sent.Get("Last-Modified"));
      EXPECT_NE(plain.w.sent.Get("Etag"), gz.w.sent.Get("Etag"));
    }
  }
  NextTick();
  task::SetBlockingHook(nullptr);
}

// StatFile and StatExists on a loop thread take a stat again within a tick of the
// coarse clock only; a tick later they see the file as it is, and off loops always.
TEST(FileServerStat, LoopThreadsStatAgainWithinATick) {
  Site site;
  fs::OsFS osfs;
  const std::string name = site.root + "/s.txt";
  struct LoopHook final : task::BlockingHook {
    void HandOff() override {}
  } hook;
  struct Step {
    const char* what;
    std::function<void()> change;
    bool exists, is_dir;
  };
  const Step steps[] = {
      {"missing", [] {}, false, false},
      {"created", [&] { site.Write("s.txt", "x"); }, true, false},
      {"replaced by a directory", [&] {
         std::filesystem::remove(name);
         site.Mkdir("s.txt");
       }, true, true},
      {"removed", [&] { std::filesystem::remove_all(name); }, false, false},
  };
  for (bool on_loop : {false, true}) {
    task::SetBlockingHook(on_loop ? &hook : nullptr);
    for (const Step& st : steps) {
      st.change();
      if (on_loop) NextTick();
      for (int again = 0; again < 2; again++) {
        Result<fs::FileInfo> info = StatFile(osfs, name, nullptr);
        bool is_dir = !st.is_dir;
        EXPECT_EQ(info.ok(), st.exists) << st.what << " on_loop=" << on_loop;
        EXPECT_EQ(StatExists(osfs, name, is_dir), st.exists) << st.what << " on_loop=" << on_loop;
        if (st.exists) {
          EXPECT_EQ(is_dir, st.is_dir) << st.what;
          if (info.ok()) {
            EXPECT_EQ(info->is_dir, st.is_dir) << st.what;
          }
        } else {
          FileError fe;
          EXPECT_FALSE(StatFile(osfs, name, &fe).ok());
          EXPECT_EQ(fe.kind, FileErrorKind::kNotExist) << st.what;
        }
      }
    }
  }
  NextTick();
  task::SetBlockingHook(nullptr);
}

// On a loop thread a name's stat is taken again from earlier in the same tick of the
// coarse clock: whatever was remembered, the next tick sees the file as it is now, and
// what the server's own rules refuse stays refused.
TEST_F(FileServerTest, LoopThreadsSeeChangesWithinAClockTick) {
  struct LoopHook final : task::BlockingHook {
    void HandOff() override {}
  } hook;
  task::SetBlockingHook(&hook);
  auto f = Make(R"(,"precompressed":{"gzip":{}})");
  auto body_next_tick = [&](const std::string& path, std::vector<std::pair<std::string, std::string>> hdr = {}) {
    NextTick();
    Result2 r = Get(*f, path, "GET", std::move(hdr));
    return Status(r) == 200 ? r.w.body : "status " + std::to_string(Status(r));
  };
  // Served twice in one tick (the second from what the first found), then changed.
  EXPECT_EQ(body_next_tick("/a.txt"), "0123456789abcdefghij");
  EXPECT_EQ(Get(*f, "/a.txt").w.body, "0123456789abcdefghij");
  struct Change {
    const char* what;
    std::function<void()> make;
    std::string want;
  };
  const std::string big(100 * 1024, 'b');  // kept open rather than read
  const Change changes[] = {
      {"same size and time, new content", [&] { site.Write("a.txt", "abcdefghij0123456789"); },
       "abcdefghij0123456789"},
      {"replaced by a rename",
       [&] {
         site.Write("a.txt.new", "renamed in", 1700000200);
         std::filesystem::rename(site.root + "/a.txt.new", site.root + "/a.txt");
       },
       "renamed in"},
      {"deleted", [&] { std::filesystem::remove(site.root + "/a.txt"); }, "status 404"},
      {"created after a 404", [&] { site.Write("a.txt", "back again"); }, "back again"},
      {"grown past the content cache", [&] { site.Write("a.txt", big, 1700000300); }, big},
      {"shrunk in place", [&] { site.Write("a.txt", "small", 1700000300); }, "small"},
  };
  for (const Change& c : changes) {
    c.make();
    EXPECT_TRUE(body_next_tick("/a.txt") == c.want) << c.what;
    EXPECT_TRUE(Get(*f, "/a.txt").w.body == (c.want.starts_with("status") ? "" : c.want)) << c.what << ", again";
  }

  // Without waiting for it here, the coarse clock bounds how long a stat is taken again.
  site.Write("a.txt", "after a tick", 1700000400);
  struct timespec res {};
  ::clock_getres(CLOCK_MONOTONIC_COARSE, &res);
  ::usleep(static_cast<useconds_t>(res.tv_nsec / 1000 * 3 + 1000));
  EXPECT_EQ(Get(*f, "/a.txt").w.body, "after a tick");

  // A sidecar found missing is looked for again in the next tick, and one served is
  // dropped once it is gone.
  const std::vector<std::pair<std::string, std::string>> gzip = {{"Accept-Encoding", "gzip"}};
  EXPECT_EQ(body_next_tick("/a.txt", gzip), "after a tick");
  site.Write("a.txt.gz", "GZ-A");
  EXPECT_EQ(body_next_tick("/a.txt", gzip), "GZ-A");
  std::filesystem::remove(site.root + "/a.txt.gz");
  EXPECT_EQ(body_next_tick("/a.txt", gzip), "after a tick");

  // A file that one server just served is still hidden by another's rules.
  auto hiding = Make(R"(,"hide":[".env","secret"])");
  EXPECT_EQ(body_next_tick("/.env"), "TOKEN=1");
  EXPECT_EQ(Status(Get(*hiding, "/.env")), 404);
  EXPECT_EQ(Get(*f, "/secret/key.pem").w.body, "PRIVATE");
  EXPECT_EQ(Status(Get(*hiding, "/secret/key.pem")), 404);

  // Ranges and conditions answered from what the tick remembered.
  site.Write("r.txt", "0123456789", 1700000500);
  Result2 first = Get(*f, "/r.txt");
  const std::string tag(first.w.sent.Get("Etag"));
  ASSERT_FALSE(tag.empty());
  Result2 range = Get(*f, "/r.txt", "GET", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(range.w.code, 206);
  EXPECT_EQ(range.w.body, "234");
  EXPECT_EQ(range.w.sent.Get("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(Get(*f, "/r.txt", "GET", {{"If-None-Match", tag}}).w.code, 304);
  EXPECT_EQ(Get(*f, "/r.txt", "GET", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:30:00 GMT"}}).w.code, 304);
  Result2 since = Get(*f, "/r.txt", "GET", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:00:00 GMT"}});
  EXPECT_EQ(since.w.code, 200);
  EXPECT_EQ(since.w.body, "0123456789");
  // Changed: the old tag no longer matches, nor does a range under it.
  site.Write("r.txt", "abcdefghij", 1700000600);
  NextTick();
  Result2 changed = Get(*f, "/r.txt", "GET", {{"If-None-Match", tag}});
  EXPECT_EQ(changed.w.code, 200);
  EXPECT_EQ(changed.w.body, "abcdefghij");
  Result2 if_range = Get(*f, "/r.txt", "GET", {{"Range", "bytes=0-1"}, {"If-Range", tag}});
  EXPECT_EQ(if_range.w.code, 200);
  EXPECT_EQ(if_range.w.body, "abcdefghij");

  NextTick();
  task::SetBlockingHook(nullptr);
}

// What a loop thread remembers of a name never stands in for the rules applied to
// each request: a hide list taken from the request refuses a file the cache holds, and
// a symbolic link is followed to wherever it points now.
TEST_F(FileServerTest, CachedFilesFollowTheRulesOfEachRequest) {
  struct LoopHook final : task::BlockingHook {
    void HandOff() override {}
  } hook;
  task::SetBlockingHook(&hook);
  auto f = Make(R"(,"hide":["{test.hide}"])");
  auto get = [&](const std::string& path, const std::string& hide) {
    quarnhttp::testing::StatefulRequest sr;
    sr.req.method = "GET";
    sr.req.url.path = path;
    sr.state->original.url.path = path;
    quarnhttp::GetReplacer(sr.req).Set("test.hide", hide);
    Result2 r;
    auto next = quarnhttp::MakeHandlerFunc([](http::ResponseWriter&, http::Request&) -> Error { return {}; });
    r.err = f->ServeHTTP(r.w, sr.req, *next);
    return Status(r) == 200 ? r.w.body : "status " + std::to_string(Status(r));
  };
  const std::string big(100 * 1024, 'k');  // kept open rather than read
  site.Write("kept.bin", big);
  NextTick();
  for (int round = 0; round < 2; round++) {  // the second round within the same tick, from the cache
    EXPECT_EQ(get("/a.txt", "other.txt"), "0123456789abcdefghij") << round;
    EXPECT_EQ(get("/a.txt", "a.txt"), "status 404") << round;
    EXPECT_EQ(get("/a.txt", "*.txt"), "status 404") << round;
    EXPECT_EQ(get("/a.txt", site.root), "status 404") << round;
    EXPECT_TRUE(get("/kept.bin", "") == big) << round;
    EXPECT_TRUE(get("/kept.bin", "kept.bin") == "status 404") << round;
    EXPECT_EQ(get("/docs/", "index.html"), "status 404") << round;
  }

  site.Write("one.txt", "ONE");
  site.Write("two.txt", "TWO");
  std::filesystem::create_symlink(site.root + "/one.txt", site.root + "/link.txt");
  NextTick();
  EXPECT_EQ(get("/link.txt", ""), "ONE");
  EXPECT_EQ(get("/link.txt", "link.txt"), "status 404");
  // Pointed elsewhere by a rename over it, as a deployment switches a link.
  std::filesystem::create_symlink(site.root + "/two.txt", site.root + "/link.new");
  std::filesystem::rename(site.root + "/link.new", site.root + "/link.txt");
  NextTick();
  EXPECT_EQ(get("/link.txt", ""), "TWO");
  // Left dangling: missing, not the file it pointed to before.
  std::filesystem::remove(site.root + "/two.txt");
  NextTick();
  EXPECT_EQ(get("/link.txt", ""), "status 404");
  NextTick();
  task::SetBlockingHook(nullptr);
}

TEST_F(FileServerTest, CanonicalRedirects) {
  auto f = Make();
  Result2 dir = Get(*f, "/docs", "GET", {}, "", "x=1");
  EXPECT_EQ(dir.w.code, 308);
  EXPECT_EQ(dir.w.sent.Get("Location"), "/docs/?x=1");
  Result2 file = Get(*f, "/a.txt/");
  EXPECT_EQ(file.w.code, 308);
  EXPECT_EQ(file.w.sent.Get("Location"), "/a.txt");
  // Never to another host.
  Result2 evil = Get(*f, "//a.txt/");
  EXPECT_EQ(evil.w.code, 308);
  EXPECT_EQ(evil.w.sent.Get("Location"), "/a.txt");
  // A rewrite of the last element (/ to /index.html) causes no redirect.
  Result2 rewritten = Get(*f, "/index.html", "GET", {}, "/");
  EXPECT_EQ(rewritten.w.code, 200);
  auto off = Make(R"(,"canonical_uris":false)");
  EXPECT_EQ(Get(*off, "/docs").w.code, 200);
}

TEST_F(FileServerTest, PathsNeverLeaveTheRoot) {
  // A file next to the root that traversal would reach.
  std::string outside = site.root + "-outside.txt";
  std::ofstream(outside) << "OUTSIDE";
  std::filesystem::create_symlink("/etc", site.root + "/etclink");
  auto f = Make(R"(,"hide":["secret",".*"])");
  struct Case {
    std::string path;
    int status;
  };
  const std::string leaf = std::filesystem::path(outside).filename().string();
  const Case cases[] = {
      {"/../" + leaf, 404},
      {"/../../../../etc/passwd", 404},
      {"/docs/../../" + leaf, 404},
      {"/./../" + leaf, 404},
      {"/..%2f" + leaf, 404},  // an encoded slash decoded into the path still stays inside
      {std::string("/a.txt\0.png", 11), 400},
      {"/secret/key.pem", 404},
      {"/SECRET/../secret/key.pem", 404},
      {"/.env", 404},
      {"/secret/", 404},
  };
  for (const Case& c : cases) {
    Result2 r = Get(*f, c.path);
    EXPECT_EQ(Status(r), c.status) << c.path;
    EXPECT_EQ(r.w.body.find("OUTSIDE"), std::string::npos) << c.path;
    EXPECT_EQ(r.w.body.find("PRIVATE"), std::string::npos) << c.path;
  }
  // Symbolic links inside the root are followed, as the operating system resolves them.
  EXPECT_EQ(Status(Get(*f, "/etclink/hostname")), std::filesystem::exists("/etc/hostname") ? 200 : 404);
  std::filesystem::remove(outside);
}

// The hide list against names below a fixed root, for every kind of entry: whatever
// the root alone decides, the answer is the one the list gives for the full name.
TEST_F(FileServerTest, HideEntriesOfEveryKind) {
  const std::string root = site.root;  // <temp>/quarn-fs-XXXXXX
  const std::string leaf = std::filesystem::path(root).filename().string();
  const std::string temp = std::filesystem::path(root).parent_path().string();  // /tmp by default
  struct Case {
    std::string hide;
    std::vector<std::pair<std::string, bool>> paths;  // request path, hidden
  };
  const Case cases[] = {
      {"secret", {{"/secret/key.pem", true}, {"/a.txt", false}}},
      {"*.txt", {{"/a.txt", true}, {"/docs/index.html", false}}},
      {"a.txt", {{"/a.txt", true}, {"/tagged.txt", false}}},
      {root + "/secret", {{"/secret/key.pem", true}, {"/a.txt", false}}},
      {root + "/a.txt", {{"/a.txt", true}, {"/app.js", false}}},
      {root + "/docs/", {{"/docs/index.html", true}, {"/a.txt", false}}},
      {root, {{"/a.txt", true}, {"/docs/index.html", true}}},
      {temp, {{"/a.txt", true}}},
      {temp + "/", {{"/a.txt", true}}},
      {root.substr(0, root.size() - 2), {{"/a.txt", false}}},  // a prefix, not a folder of it
      {"/elsewhere/a.txt", {{"/a.txt", false}}},
      {leaf, {{"/a.txt", true}}},  // the root's own folder by name
      {"quarn-fs-*", {{"/a.txt", true}}},
      {temp + "/quarn-fs-*/a.txt", {{"/a.txt", true}, {"/tagged.txt", false}}},
      {temp + "/*", {{"/a.txt", false}}},  // a pattern matches the whole name, not a folder of it
  };
  for (const Case& c : cases) {
    auto f = Make(R"(,"hide":[")" + c.hide + R"("])");
    for (const auto& [path, hidden] : c.paths) {
      EXPECT_EQ(fileHidden(root + path, {c.hide}, "/"), hidden) << c.hide << " " << path;
      EXPECT_EQ(Status(Get(*f, path)), hidden ? 404 : 200) << c.hide << " " << path;
    }
  }
}

TEST_F(FileServerTest, DataAndStorageDirectoriesAreHidden) {
  // The storage (private keys, ACME accounts) lives inside the served root.
  std::string store = site.root + "/store";
  site.Write("store/certificates/x.key", "KEY");
  tc.cfg.storage = std::make_shared<vantle::FileStorage>(store);
  auto f = Make();
  EXPECT_EQ(Status(Get(*f, "/store/certificates/x.key")), 404);
  EXPECT_EQ(Status(Get(*f, "/a.txt")), 200);
}

TEST_F(FileServerTest, Sidecars) {
  auto f = Make(R"(,"precompressed":{"gzip":{},"br":{}},"precompressed_order":["br","gzip"])");
  Result2 br = Get(*f, "/app.js", "GET", {{"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(br.w.body, "BR-SIDECAR");
  EXPECT_EQ(br.w.sent.Get("Content-Encoding"), "br");
  EXPECT_EQ(br.w.sent.Get("Content-Length"), "10");
  EXPECT_EQ(br.w.sent.Get("Vary"), "Accept-Encoding");
  EXPECT_EQ(br.w.sent.Get("Content-Type"), "text/javascript; charset=utf-8");
  Result2 gz = Get(*f, "/app.js", "GET", {{"Accept-Encoding", "gzip;q=1, br;q=0.5"}});
  EXPECT_EQ(gz.w.body, "GZ-SIDECAR-LONGER");
  EXPECT_EQ(gz.w.sent.Get("Content-Encoding"), "gzip");
  EXPECT_NE(gz.w.sent.Get("Etag"), br.w.sent.Get("Etag"));
  // A hidden sidecar is passed over, whichever form its name is asked in.
  auto hiding = Make(R"(,"hide":["*.br"],"precompressed":{"gzip":{},"br":{}},"precompressed_order":["br","gzip"])");
  for (const char* path : {"/app.js", "/./app.js", "//app.js"}) {
    Result2 passed = Get(*hiding, path, "GET", {{"Accept-Encoding", "br, gzip"}});
    EXPECT_EQ(passed.w.body, "GZ-SIDECAR-LONGER") << path;
    EXPECT_EQ(passed.w.sent.Get("Content-Encoding"), "gzip") << path;
  }
  Result2 plain = Get(*f, "/app.js", "GET", {{"Accept-Encoding", "zstd"}});
  EXPECT_EQ(plain.w.body, "console.log('plain');");
  EXPECT_FALSE(plain.w.sent.Has("Content-Encoding"));
  // A file too large for the small-file cache, with and without its sidecar chosen.
  const std::string big(100 * 1024, 'b');
  site.Write("big.css", big);
  site.Write("big.css.gz", "GZ-OF-BIG");
  Result2 big_gz = Get(*f, "/big.css", "GET", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(big_gz.w.body, "GZ-OF-BIG");
  Result2 big_plain = Get(*f, "/big.css", "GET", {{"Accept-Encoding", "zstd"}});
  EXPECT_EQ(big_plain.w.body, big);
  EXPECT_EQ(big_plain.w.sent.Get("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(Get(*f, "/big.css").w.body, big);
  // A sidecar that is a directory falls back.
  site.Mkdir("a.txt.br");
  Result2 dir = Get(*f, "/a.txt", "GET", {{"Accept-Encoding", "br"}});
  EXPECT_EQ(dir.w.body, "0123456789abcdefghij");
  // ... to the next encoding's sidecar, which is served as if the directory were not
  // there (none of its metadata left behind), twice: from the disk, then the cache.
  site.Write("b.txt", "plain-b");
  site.Mkdir("b.txt.br");
  site.Write("b.txt.gz", "GZ-OF-B-LONGER");
  for (int i = 0; i < 2; i++) {
    Result2 next = Get(*f, "/b.txt", "GET", {{"Accept-Encoding", "br, gzip"}});
    EXPECT_EQ(next.w.body, "GZ-OF-B-LONGER") << i;
    EXPECT_EQ(next.w.sent.Get("Content-Encoding"), "gzip") << i;
    EXPECT_EQ(next.w.sent.Get("Content-Length"), "14") << i;
  }
  // A sidecar is looked for on every request: one put in place after a request found
  // none is served, one removed after it was served (and cached) is no longer.
  Result2 before = Get(*f, "/a.txt", "GET", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(before.w.body, "0123456789abcdefghij");
  EXPECT_FALSE(before.w.sent.Has("Content-Encoding"));
  site.Write("a.txt.gz", "GZ-OF-A");
  Result2 added = Get(*f, "/a.txt", "GET", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(added.w.body, "GZ-OF-A");
  EXPECT_EQ(added.w.sent.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(added.w.sent.Get("Content-Length"), "7");
  std::filesystem::remove(site.root + "/a.txt.gz");
  Result2 removed = Get(*f, "/a.txt", "GET", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(removed.w.body, "0123456789abcdefghij");
  EXPECT_FALSE(removed.w.sent.Has("Content-Encoding"));
  EXPECT_NE(removed.w.sent.Get("Etag"), added.w.sent.Get("Etag"));
}

// Whether a sidecar may be chosen is read from every Accept-Encoding line, names in
// any case.
TEST_F(FileServerTest, SidecarsFollowEveryAcceptEncodingLine) {
  auto f = Make(R"(,"precompressed":{"gzip":{},"br":{}},"precompressed_order":["br","gzip"])");
  struct Case {
    std::vector<std::pair<std::string, std::string>> header;
    std::string body;
  };
  const Case cases[] = {
      {{{"Accept-Encoding", "GZip"}}, "GZ-SIDECAR-LONGER"},
      {{{"Accept-Encoding", "identity"}, {"Accept-Encoding", "gzip"}}, "GZ-SIDECAR-LONGER"},
      {{{"Accept-Encoding", "identity;q=1, BR;q=0.5"}}, "BR-SIDECAR"},
      {{{"Accept-Encoding", "x-gzip"}}, "console.log('plain');"},
      {{{"Accept-Encoding", "gzip;q=0"}}, "console.log('plain');"},
      {{{"Accept-Encoding", "identity"}}, "console.log('plain');"},
      {{{"Accept-Encoding", ""}}, "console.log('plain');"},
      {{{"Accept", "gzip"}}, "console.log('plain');"},
  };
  for (const Case& c : cases) {
    Result2 r = Get(*f, "/app.js", "GET", c.header);
    EXPECT_EQ(r.w.body, c.body) << c.header.back().first << ": " << c.header.back().second;
    EXPECT_EQ(r.w.sent.Get("Vary"), "Accept-Encoding");
  }
}

TEST_F(FileServerTest, MethodsStatusAndPassThru) {
  auto f = Make();
  Result2 post = Get(*f, "/a.txt", "POST");
  EXPECT_EQ(Status(post), 405);
  EXPECT_EQ(post.w.header.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(Status(Get(*f, "/missing", "POST")), 404);

  auto pass = Make(R"(,"pass_thru":true)");
  Result2 p = Get(*pass, "/missing");
  EXPECT_FALSE(p.err);
  EXPECT_TRUE(p.next_ran);

  auto status = Make(R"(,"status_code":"404")");
  EXPECT_EQ(Get(*status, "/a.txt").w.code, 404);
  EXPECT_EQ(Get(*status, "/a.txt", "GET", {{"Range", "bytes=0-1"}}).w.code, 404);
  auto bad = Make(R"(,"status_code":"abc")");
  EXPECT_EQ(Status(Get(*bad, "/a.txt")), 500);
}

TEST_F(FileServerTest, ConditionalAndRangeRequests) {
  auto f = Make();
  Result2 first = Get(*f, "/a.txt");
  std::string etag(first.w.sent.Get("Etag"));
  std::string lm(first.w.sent.Get("Last-Modified"));
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {{{"If-None-Match", etag}}, 304, ""},
      {{{"If-None-Match", "\"other\""}}, 200, "0123456789abcdefghij"},
      {{{"If-Modified-Since", lm}}, 304, ""},
      {{{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, "0123456789abcdefghij"},
      {{{"If-Match", "\"other\""}}, 412, ""},
      {{{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 412, ""},
      {{{"Range", "bytes=2-5"}}, 206, "2345"},
      {{{"Range", "bytes=-3"}}, 206, "hij"},
      {{{"Range", "bytes=100-"}}, 416, ""},
      {{{"Range", "bytes=x"}}, 416, ""},
      {{{"Range", "bytes=0-1"}, {"If-Range", etag}}, 206, "01"},
      {{{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}, 200, "0123456789abcdefghij"},
  };
  for (const Case& c : cases) {
    Result2 r = Get(*f, "/a.txt", "GET", c.headers);
    EXPECT_EQ(r.w.code, c.status) << c.headers[0].first << ": " << c.headers[0].second;
    if (c.status != 416) {
      EXPECT_EQ(r.w.body, c.body) << c.headers[0].first << ": " << c.headers[0].second;
    }
  }
  std::string digits;
  for (int i = 0; i < 250; i++) digits += std::to_string(1000 + i).substr(1) + ",";
  site.Write("digits.txt", digits);  // 1000 bytes
  Result2 multi = Get(*f, "/digits.txt", "GET", {{"Range", "bytes=0-2,800-802"}});
  EXPECT_EQ(multi.w.code, 206);
  EXPECT_TRUE(multi.w.sent.Get("Content-Type").starts_with("multipart/byteranges; boundary="));
  EXPECT_NE(multi.w.body.find("Content-Range: bytes 0-2/1000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n000"),
            std::string::npos);
  EXPECT_NE(multi.w.body.find("Content-Range: bytes 800-802/1000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n200"),
            std::string::npos);
}

TEST_F(FileServerTest, EtagFiles) {
  auto f = Make(R"(,"etag_file_extensions":[".etag"])");
  EXPECT_EQ(Get(*f, "/tagged.txt").w.sent.Get("Etag"), "\"custom-tag\"");
  // A tag file that would put anything but one entity tag into the header is refused.
  Result2 bad = Get(*f, "/badtag.txt");
  EXPECT_TRUE(ErrorContains(bad.err, "invalid entity tag"));
  EXPECT_EQ(bad.w.code, 0);
}

TEST_F(FileServerTest, ProvisionErrors) {
  struct Case {
    const char* extra;
    const char* want;
  };
  const Case cases[] = {
      {R"(,"browse":{"sort":["bogus"]})", "the first option must be one of the following: name, namedirfirst, size, time, but got bogus"},
      {R"(,"browse":{"sort":["name","up"]})", "the second option must be one of the following: asc, desc, but got up"},
      {R"(,"browse":{"sort":["name","asc","x"]})", "only max 2 sort options are allowed, but got 3"},
      {R"(,"precompressed":{"gzip":{"level":42}})", "quality too high; must be <= 9"},
  };
  for (const Case& c : cases) {
    FileServer f;
    ASSERT_FALSE(json::Unmarshal(R"({"root":"/x")" + std::string(c.extra) + "}", f));
    EXPECT_TRUE(ErrorContains(f.Provision(tc.ctx), c.want)) << c.extra;
  }
}

}  // namespace
}  // namespace fileserver
