#include "platform/logger/rolling.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/logger/core.h"
#include "platform/logger/encoder.h"
#include "platform/logger/json_out.h"
#include "platform/logger/logger.h"
#include "platform/task/blocking.h"
#include "platform/testsupport/temp_dir.h"

namespace logger {
namespace {

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string ReadPlain(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string ReadZstd(const std::string& path) {
  std::string packed = ReadPlain(path);
  std::string out(ZSTD_getFrameContentSize(packed.data(), packed.size()), '\0');
  size_t n = ZSTD_decompress(out.data(), out.size(), packed.data(), packed.size());
  return ZSTD_isError(n) ? std::string("<bad frame>") : out.substr(0, n);
}

std::string ReadGzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

// Stands in for an event loop: entries are gathered and written at the pass end.
class FakeLoop final : public task::BlockingHook {
 public:
  void HandOff() override { task::RunPassEnd(); }
};

// Many threads, some of them loops that gather their entries (half of those writing
// them straight into their batch), write through a writer that rotates by size all
// along: every line comes out once and whole, and no file grows past the limit. With a
// limit of one batch each write is one batch; with a larger one, the several batches
// written together are parted by the rotations.
TEST(RollingWriter, NoLineLostOrTornWhileRotating) {
  for (const int64_t max_size : {int64_t{64} << 10, int64_t{300} << 10}) {
    SCOPED_TRACE("max_size " + std::to_string(max_size));
    const testsupport::TempDir tmp("rolling-test");
    const std::string& dir = tmp.path();
    RollingOptions o;
    o.filename = dir + "/access.log";
    o.max_size = max_size;
    o.max_backups = 0;
    o.max_age_days = 0;
    o.compression = RollingOptions::Compression::kNone;
    auto w = OpenRollingWriter(o);
    ASSERT_TRUE(w.ok());
    constexpr int kThreads = 8, kLines = 4000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        FakeLoop loop;
        const bool on_loop = t % 2 == 0;
        const bool in_place = t % 4 == 0;
        if (on_loop) task::SetBlockingHook(&loop);
        for (int i = 0; i < kLines; ++i) {
          std::string line = "{\"thread\":" + std::to_string(t) + ",\"line\":" + std::to_string(i) + ",\"pad\":\"" +
                             std::string(static_cast<size_t>(i % 97), 'x') + "\"}\n";
          if (in_place) {
            std::optional<errors::Error> r = (*w)->WriteInPlace([&](JSONOut& out) { out += line; });
            ASSERT_TRUE(r.has_value());
            ASSERT_FALSE(*r);
          } else {
            ASSERT_FALSE((*w)->Write(line));
          }
          if (on_loop && i % 13 == 0) task::RunPassEnd();
        }
        if (on_loop) {
          task::RunPassEnd();
          task::SetBlockingHook(nullptr);
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_FALSE((*w)->Close());

    std::set<std::pair<int, int>> seen;
    int files = 0;
    for (const std::string& name : List(dir)) {
      ++files;
      std::string text = ReadPlain(dir + "/" + name);
      EXPECT_LE(text.size(), static_cast<size_t>(o.max_size)) << name;
      ASSERT_TRUE(text.empty() || text.back() == '\n') << name;
      std::istringstream lines(text);
      std::string line;
      while (std::getline(lines, line)) {
        int t = -1, i = -1, pad = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "{\"thread\":%d,\"line\":%d,\"pad\":\"%n", &t, &i, &pad), 2) << line;
        ASSERT_EQ(line, "{\"thread\":" + std::to_string(t) + ",\"line\":" + std::to_string(i) + ",\"pad\":\"" +
                            std::string(static_cast<size_t>(i % 97), 'x') + "\"}")
            << name;
        EXPECT_TRUE(seen.insert({t, i}).second) << "twice: " << line;
      }
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
    EXPECT_GT(files, 5);
  }
}

// A loop that still holds gathered entries when the writer is closed elsewhere (the
// logging stopping or being replaced by a reload) writes them at its pass end: none is
// lost, none is torn, and each reuses the batch storage of the one before.
TEST(RollingWriter, EntriesGatheredBeforeACloseAreWrittenAfterIt) {
  const testsupport::TempDir tmp("rolling-test");
  const std::string& dir = tmp.path();
  RollingOptions o;
  o.filename = dir + "/access.log";
  o.compression = RollingOptions::Compression::kNone;
  auto w = OpenRollingWriter(o);
  ASSERT_TRUE(w.ok());
  constexpr int kLoops = 4, kRounds = 3, kLines = 200;
  std::atomic<int> gathered{0};
  std::atomic<bool> closed{false};
  std::vector<std::thread> loops;
  for (int t = 0; t < kLoops; ++t) {
    loops.emplace_back([&, t] {
      FakeLoop loop;
      task::SetBlockingHook(&loop);
      for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kLines; ++i) {
          const int n = round * kLines + i;
          EXPECT_FALSE((*w)->Write("{\"loop\":" + std::to_string(t) + ",\"n\":" + std::to_string(n) + "}\n"));
        }
        // The last round stays gathered until the writer is closed.
        if (round + 1 < kRounds) task::RunPassEnd();
      }
      ++gathered;
      while (!closed.load()) std::this_thread::yield();
      task::RunPassEnd();
      task::SetBlockingHook(nullptr);
    });
  }
  while (gathered.load() < kLoops) std::this_thread::yield();
  ASSERT_FALSE((*w)->Close());
  closed = true;
  for (auto& th : loops) th.join();

  std::set<std::pair<int, int>> seen;
  std::istringstream lines(ReadPlain(o.filename));
  std::string line;
  while (std::getline(lines, line)) {
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "{\"loop\":%d,\"n\":%d}", &t, &n), 2) << line;
    ASSERT_EQ(line, "{\"loop\":" + std::to_string(t) + ",\"n\":" + std::to_string(n) + "}");
    EXPECT_TRUE(seen.insert({t, n}).second) << "twice: " << line;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kLoops * kRounds * kLines));
}

// A loop's entries wait in its buffer, not in the file, until the buffer fills or a
// short while passes: they reach the file on their own, with no further write, pass end
// or close, and in the order they were written. A full buffer goes to the background
// writer whole (the loop is not handed off), and the entry that did not fit starts the
// next batch.
TEST(RollingWriter, LoopEntriesAreWrittenWhenTheBatchFillsOrSoonAfter) {
  const testsupport::TempDir tmp("rolling-test");
  const std::string& dir = tmp.path();
  RollingOptions o;
  o.filename = dir + "/access.log";
  o.compression = RollingOptions::Compression::kNone;
  auto w = OpenRollingWriter(o);
  ASSERT_TRUE(w.ok());

  struct CountingLoop final : task::BlockingHook {
    std::atomic<int> handoffs{0};
    void HandOff() override { ++handoffs; }
  };
  auto lines_in_file = [&] {
    std::string text = ReadPlain(o.filename);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  CountingLoop loop;
  std::atomic<bool> done{false};
  std::atomic<int> phase{0};
  const std::string pad(1000, 'x');
  std::thread t([&] {
    task::SetBlockingHook(&loop);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE((*w)->Write("small " + std::to_string(i) + "\n"));
    phase = 1;
    while (phase.load() != 2) std::this_thread::yield();
    // About 100 KiB: more than one batch holds.
    for (int i = 0; i < 100; ++i) {
      EXPECT_FALSE((*w)->Write("big " + std::to_string(i) + " " + pad + "\n"));
    }
    phase = 3;
    while (!done.load()) std::this_thread::yield();
    task::SetBlockingHook(nullptr);
  });
  while (phase.load() != 1) std::this_thread::yield();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (lines_in_file() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ReadPlain(o.filename), "small 0\nsmall 1\nsmall 2\n");
  EXPECT_EQ(loop.handoffs.load(), 0);
  phase = 2;
  while (phase.load() != 3) std::this_thread::yield();
  EXPECT_EQ(loop.handoffs.load(), 0);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (lines_in_file() < 103 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string expected = "small 0\nsmall 1\nsmall 2\n";
  for (int i = 0; i < 100; ++i) expected += "big " + std::to_string(i) + " " + pad + "\n";
  EXPECT_EQ(ReadPlain(o.filename), expected);
  done = true;
  t.join();
  ASSERT_FALSE((*w)->Close());
}

// One-pass JSON lines written on a loop go straight into the writer's batch: through a
// rolling file and a plain one, every line reaches the file whole, once and in order, as
// the same lines encoded apart, lines larger than a batch among them. A line written
// after the writer closed is not lost silently: the rolling file opens for it, the plain
// one reports it.
TEST(RollingWriter, OnePassLinesOnALoopReachTheFileAsEncoded) {
  for (const bool rolling : {true, false}) {
    SCOPED_TRACE(rolling ? "rolling" : "plain");
    const testsupport::TempDir tmp("rolling-test");
    const std::string path = tmp.path() + "/access.log";
    std::shared_ptr<Writer> w;
    if (rolling) {
      RollingOptions o;
      o.filename = path;
      o.max_size = int64_t{1} << 30;
      o.compression = RollingOptions::Compression::kNone;
      Result<std::shared_ptr<Writer>> r = OpenRollingWriter(o);
      ASSERT_TRUE(r.ok());
      w = *r;
    } else {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      w = NewFdWriter(fd, true);
    }
    auto apart_out = std::make_shared<MemoryWriter>();
    std::vector<std::string> reported;
    Options opts;
    opts.on_write_error = [&](const errors::Error& e) { reported.push_back(e.Message()); };
    const Logger file(NewIOCore(NewJSONEncoder(ProductionEncoderConfig()), w, Level::kDebug), opts,
                      "http.log.access");
    const Logger apart(NewIOCore(NewJSONEncoder(ProductionEncoderConfig()), apart_out, Level::kDebug), {},
                       "http.log.access");
    const TimePoint t = TimePoint(std::chrono::nanoseconds(1766160000123456789));
    auto line = [&](const Logger& l, int i) {
      const std::string big = i % 100 == 7 ? std::string(100 << 10, 'b') : std::string();
      auto members = [&](JSONOut& out) {
        out += std::string_view(",\"i\":");
        out.Int(i);
        if (!big.empty()) out.RawQuoted(",\"big\":", big);
      };
      return l.WriteJSONLine(Level::kInfo, t, Msg("handled request"), members);
    };
    FakeLoop loop;
    for (int i = 0; i < 400; ++i) {
      // A line too large for a batch hands the loop off before it is written.
      if (!task::OnLoop()) task::SetBlockingHook(&loop);
      ASSERT_TRUE(line(file, i));
      ASSERT_TRUE(line(apart, i));
    }
    EXPECT_FALSE(w->Sync());
    task::SetBlockingHook(nullptr);
    const std::string want = apart_out->Text();
    EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), 400);
    EXPECT_EQ(ReadPlain(path), want);
    EXPECT_TRUE(reported.empty());

    EXPECT_FALSE(w->Close());
    task::SetBlockingHook(&loop);
    ASSERT_TRUE(line(file, 400));
    task::SetBlockingHook(nullptr);
    ASSERT_TRUE(line(apart, 400));
    if (rolling) {
      EXPECT_EQ(ReadPlain(path), apart_out->Text());
      EXPECT_TRUE(reported.empty());
    } else {
      EXPECT_EQ(ReadPlain(path), want);
      EXPECT_EQ(reported, std::vector<std::string>{"write: file already closed"});
    }
  }
}

TEST(RollingWriter, BackupsAreNamedCompressedAndPruned) {
  const struct {
    RollingOptions::Compression compression;
    std::string suffix;
    std::string (*read)(const std::string&);
  } cases[] = {{RollingOptions::Compression::kGzip, ".log.gz", ReadGzip},
               {RollingOptions::Compression::kZstd, ".log.zst", ReadZstd}};
  for (const auto& c : cases) {
    const testsupport::TempDir tmp("rolling-test");
    const std::string& dir = tmp.path();
    RollingOptions o;
    o.filename = dir + "/app.log";
    o.max_size = 100;
    o.max_backups = 2;
    o.compression = c.compression;
    auto w = OpenRollingWriter(o);
    ASSERT_TRUE(w.ok());
    const std::string entry = std::string(59, 'a') + "\n";
    for (int i = 0; i < 5; ++i) {
      ASSERT_FALSE((*w)->Write(entry));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // distinct backup times
    }
    errors::Error too_long = (*w)->Write(std::string(101, 'b'));
    ASSERT_TRUE(too_long);
    EXPECT_EQ(too_long.Message(), "write length 101 exceeds maximum file size 100");
    // Backups are compressed and pruned in the background: wait for the state to settle.
    std::vector<std::string> names;
    for (int tries = 0; tries < 500; ++tries) {
      names = List(dir);
      int packed = 0;
      for (const auto& n : names) packed += n.ends_with(c.suffix);
      if (packed == 2 && names.size() == 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
    for (const auto& n : names) {
      if (n == "app.log") continue;
      EXPECT_TRUE(n.starts_with("app-") && n.ends_with("-size" + c.suffix)) << n;
      EXPECT_EQ(c.read(dir + "/" + n), entry);
    }
    ASSERT_FALSE((*w)->Close());
  }
}

TEST(RollingWriter, RotatesAfterTheInterval) {
  const testsupport::TempDir tmp("rolling-test");
  const std::string& dir = tmp.path();
  RollingOptions o;
  o.filename = dir + "/t.log";
  o.interval = timeutil::Duration(50 * 1000000);
  o.compression = RollingOptions::Compression::kNone;
  auto w = OpenRollingWriter(o);
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE((*w)->Write("one\n"));
  ASSERT_FALSE((*w)->Write("two\n"));
  EXPECT_EQ(List(dir).size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  ASSERT_FALSE((*w)->Write("three\n"));
  std::vector<std::string> names = List(dir);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].ends_with("-time.log")) << names[0];
  EXPECT_EQ(ReadPlain(dir + "/" + names[0]), "one\ntwo\n");
  EXPECT_EQ(ReadPlain(o.filename), "three\n");
  ASSERT_FALSE((*w)->Close());
}

TEST(RollingWriter, ModeOfNewFilesAndOneWriterPerFile) {
  const testsupport::TempDir tmp("rolling-test");
  const std::string& dir = tmp.path();
  RollingOptions o;
  o.filename = dir + "/m.log";
  o.max_size = 80;
  o.compression = RollingOptions::Compression::kNone;
  auto a = OpenRollingWriter(o);
  // The same file by another path shares the writer: after a rotation through one,
  // the other writes to the new file, not to the backup.
  RollingOptions other = o;
  other.filename = dir + "/./m.log";
  auto b = OpenRollingWriter(other);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_FALSE((*a)->Write(std::string(44, 'a') + "\n"));
  ASSERT_FALSE((*b)->Write(std::string(44, 'b') + "\n"));  // rotates
  ASSERT_FALSE((*a)->Write("a2\n"));
  struct stat st;
  ASSERT_EQ(::stat(o.filename.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // a file that did not exist gets 0600
  EXPECT_EQ(List(dir).size(), 2u);
  ASSERT_FALSE((*a)->Close());
  ASSERT_FALSE((*b)->Write("after one close\n"));
  ASSERT_FALSE((*b)->Close());
  // Written after the last close: opened for that write.
  ASSERT_FALSE((*b)->Write("after both\n"));
  EXPECT_EQ(ReadPlain(o.filename), std::string(44, 'b') + "\na2\nafter one close\nafter both\n");

  ::chmod(o.filename.c_str(), 0644);
  auto c = OpenRollingWriter(o);
  ASSERT_FALSE((*c)->Write(std::string(45, 'c') + "\n"));  // rotates: keeps the bits it replaced
  ASSERT_EQ(::stat(o.filename.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_FALSE((*c)->Close());
}

}  // namespace
}  // namespace logger
