#include "vantle/file_storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "vantle/lockfile.h"
#include "vantle/log.h"
#include "platform/logger/encoder.h"
#include "platform/logger/writer.h"
#include "platform/testsupport/temp_dir.h"
#include <boost/json.hpp>

extern char** environ;

namespace vantle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Entries written to the library's default logger while it lives.
class LogCapture {
 public:
  LogCapture() : saved_(DefaultLogger()) {
    SetDefaultLogger(logger::Logger(logger::NewIOCore(logger::NewJSONEncoder(logger::ProductionEncoderConfig()),
                                                      writer_, logger::Level::kDebug)));
  }
  ~LogCapture() { SetDefaultLogger(saved_); }
  // The "msg" of every entry so far.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& line : writer_->Writes()) {
      auto v = boost::json::parse(line);
      out.emplace_back(v.as_object().at("msg").as_string());
    }
    return out;
  }

 private:
  std::shared_ptr<logger::MemoryWriter> writer_ = std::make_shared<logger::MemoryWriter>();
  logger::Logger saved_;
};

// A temporary storage root; lock timing shortened so that lock tests take
// milliseconds, restored afterwards.
class FileStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    storage_ = std::make_shared<FileStorage>(root_);
    saved_timing_ = GetLockTiming();
  }
  void TearDown() override {
    SetLockTiming(saved_timing_);
  }
  void FastLocks(timeutil::Duration stale_after = timeutil::Second) {
    LockTiming t;
    t.stale_after = stale_after;
    t.refresh_every = timeutil::Millisecond * 100;
    t.poll_held = timeutil::Millisecond * 10;
    t.poll_empty = timeutil::Millisecond * 10;
    SetLockTiming(t);
  }
  // A lock file as another process would leave it.
  void ForeignLock(std::string_view name, timeutil::Time updated, std::string owner = "elsewhere:1:x/1") {
    LockMeta m{updated, updated, std::move(owner)};
    WriteText(storage_->lockFilename(name), EncodeLockMeta(m));
  }

  context::Context ctx_;
  testsupport::TempDir tmp_{"vantle-storage"};
  std::string root_ = tmp_.path();
  std::shared_ptr<FileStorage> storage_;
  LockTiming saved_timing_;
};

TEST_F(FileStorageTest, StoreLoadStatExistsDelete) {
  ASSERT_FALSE(storage_->Store(ctx_, "certificates/ca/example.com/example.com.crt", "chain"));
  auto v = storage_->Load(ctx_, "certificates/ca/example.com/example.com.crt");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(*v, "chain");

  // Folders 0700, values 0600.
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/certificates/ca/example.com").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root_ + "/certificates/ca/example.com/example.com.crt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto info = storage_->Stat(ctx_, "certificates/ca/example.com/example.com.crt");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Key, "certificates/ca/example.com/example.com.crt");
  EXPECT_EQ(info->Size, 5);
  EXPECT_TRUE(info->IsTerminal);
  EXPECT_LT(timeutil::Since(info->Modified), timeutil::Minute);
  auto folder = storage_->Stat(ctx_, "certificates/ca");
  ASSERT_TRUE(folder.ok());
  EXPECT_FALSE(folder->IsTerminal);

  EXPECT_TRUE(storage_->Exists(ctx_, "certificates/ca"));
  EXPECT_TRUE(storage_->Exists(ctx_, "certificates/ca/example.com/example.com.crt"));
  EXPECT_FALSE(storage_->Exists(ctx_, "certificates/other"));

  // Replacing a value.
  ASSERT_FALSE(storage_->Store(ctx_, "certificates/ca/example.com/example.com.crt", "chain2"));
  EXPECT_EQ(*storage_->Load(ctx_, "certificates/ca/example.com/example.com.crt"), "chain2");

  // Delete of a folder removes everything under it; a missing key is no error.
  EXPECT_FALSE(storage_->Delete(ctx_, "certificates/ca"));
  EXPECT_FALSE(storage_->Exists(ctx_, "certificates/ca/example.com/example.com.crt"));
  EXPECT_FALSE(storage_->Delete(ctx_, "certificates/ca"));
  EXPECT_TRUE(storage_->Exists(ctx_, "certificates"));
}

TEST_F(FileStorageTest, MissingKeysGiveTheNotExistError) {
  auto load = storage_->Load(ctx_, "nope");
  ASSERT_FALSE(load.ok());
  EXPECT_TRUE(errors::Is(load.error(), ErrNotExist())) << load.error().Message();
  EXPECT_EQ(load.error().Message(), "open " + root_ + "/nope: no such file or directory");
  auto stat = storage_->Stat(ctx_, "nope");
  ASSERT_FALSE(stat.ok());
  EXPECT_TRUE(errors::Is(stat.error(), ErrNotExist()));
  auto list = storage_->List(ctx_, "nope/deeper", true);
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(errors::Is(list.error(), ErrNotExist()));
  // A broken key (a folder read as a value) is not "absent".
  ASSERT_FALSE(storage_->Store(ctx_, "dir/value", "x"));
  auto dir = storage_->Load(ctx_, "dir");
  ASSERT_FALSE(dir.ok());
  EXPECT_FALSE(errors::Is(dir.error(), ErrNotExist()));
}

TEST_F(FileStorageTest, KeysNeverLeaveTheRoot) {
  struct Case {
    std::string key, file;
  };
  const Case cases[] = {
      {"a/b", root_ + "/a/b"},
      {"../escape", root_ + "/escape"},
      {"a/../../../etc/passwd", root_ + "/etc/passwd"},
      {"/abs/key", root_ + "/abs/key"},
      {"a//./b/", root_ + "/a/b"},
      {"", root_},
  };
  for (const auto& c : cases) EXPECT_EQ(storage_->Filename(c.key), c.file) << c.key;
  ASSERT_FALSE(storage_->Store(ctx_, "../../outside", "x"));
  EXPECT_TRUE(fs::exists(root_ + "/outside"));
  EXPECT_FALSE(fs::exists(fs::path(root_).parent_path() / "outside"));
}

TEST_F(FileStorageTest, List) {
  for (const char* key : {"certificates/acme/a.com/a.com.crt", "certificates/acme/a.com/a.com.key",
                          "certificates/acme/b.com/b.com.crt", "certificates/local/c.test/c.test.crt",
                          "certificates/top.json", "ocsp/x-1"}) {
    ASSERT_FALSE(storage_->Store(ctx_, key, "v"));
  }
  struct Case {
    std::string prefix;
    bool recursive;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"certificates", false, {"certificates/acme", "certificates/local", "certificates/top.json"}},
      {"certificates/", false, {"certificates/acme", "certificates/local", "certificates/top.json"}},
      {"certificates/acme",
       true,
       {"certificates/acme/a.com", "certificates/acme/a.com/a.com.crt", "certificates/acme/a.com/a.com.key",
        "certificates/acme/b.com", "certificates/acme/b.com/b.com.crt"}},
      {"", false, {"certificates", "ocsp"}},
      {"ocsp", true, {"ocsp/x-1"}},
      {"ocsp/x-1", true, {}},  // a value has no children
  };
  for (const auto& c : cases) {
    auto got = storage_->List(ctx_, c.prefix, c.recursive);
    ASSERT_TRUE(got.ok()) << c.prefix << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << "prefix " << c.prefix << " recursive " << c.recursive;
  }
  auto [cancelled, cancel] = context::WithCancel(ctx_);
  cancel();
  auto stopped = storage_->List(cancelled, "certificates", true);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(errors::Is(stopped.error(), context::Canceled()));
}

TEST_F(FileStorageTest, FailedStoreKeepsTheOldValueAndLeavesNoTempFile) {
  // A folder in the way makes the final rename fail.
  ASSERT_FALSE(storage_->Store(ctx_, "k/inner", "x"));
  Error err = storage_->Store(ctx_, "k", "new");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("failed to rename"), std::string::npos) << err.Message();
  EXPECT_EQ(*storage_->Load(ctx_, "k/inner"), "x");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"k"});
}

TEST_F(FileStorageTest, ReaderNeverSeesAPartialValue) {
  const std::string a(1 << 20, 'a'), b((1 << 20) + 4096, 'b');
  ASSERT_FALSE(storage_->Store(ctx_, "big", a));
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      ASSERT_FALSE(storage_->Store(ctx_, "big", i % 2 ? a : b));
      ++writes;
    }
  });
  int reads = 0, bad = 0;
  auto until = std::chrono::steady_clock::now() + 700ms;
  while (std::chrono::steady_clock::now() < until || writes < 20) {
    auto v = storage_->Load(ctx_, "big");
    ASSERT_TRUE(v.ok()) << v.error().Message();
    if (*v != a && *v != b) ++bad;
    ++reads;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads during " << writes << " writes";
  // No temporary files left behind.
  auto keys = storage_->List(ctx_, "", false);
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(*keys, std::vector<std::string>{"big"});
}

// ---- locks ----

TEST_F(FileStorageTest, LockFileRecordsOwnerAndTimes) {
  ASSERT_FALSE(storage_->Lock(ctx_, "issue_cert_Example.com"));
  const std::string file = root_ + "/locks/issue_cert_example.com.lock";
  EXPECT_EQ(storage_->lockFilename("issue_cert_Example.com"), file);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((root_ + "/locks").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string text = ReadText(file);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  auto meta = DecodeLockMeta(text);
  ASSERT_TRUE(meta.ok()) << text;
  EXPECT_EQ(meta->owner.rfind(ProcessLockOwner() + "/", 0), 0u) << meta->owner;
  EXPECT_FALSE(fileLockIsStale(*meta, timeutil::Time::Now(), timeutil::Second * 10));
  ASSERT_FALSE(storage_->Unlock(ctx_, "issue_cert_Example.com"));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(FileStorageTest, UnlockErrors) {
  // Not locked at all: the not-exist error.
  Error err = storage_->Unlock(ctx_, "free");
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrNotExist())) << err.Message();

  // Held by someone else: refused, and their lock file stays.
  ForeignLock("theirs", timeutil::Time::Now());
  err = storage_->Unlock(ctx_, "theirs");
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrLockNotHeld())) << err.Message();
  EXPECT_TRUE(errors::Is(err, ErrNotExist()));
  EXPECT_TRUE(fs::exists(storage_->lockFilename("theirs")));

  // A second storage value on the same folder shares this process's ownership.
  ASSERT_FALSE(storage_->Lock(ctx_, "shared"));
  FileStorage other(root_);
  EXPECT_FALSE(other.Unlock(ctx_, "shared"));
}

TEST_F(FileStorageTest, TakenOverLockIsNeitherRemovedNorRefreshed) {
  // Our lock went stale and another instance removed it and took the name. Unlock
  // may come before our refresher notices (slow refresher) or after (fast one).
  struct Case {
    const char* name;
    timeutil::Duration refresh_every;
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {
      {"unlock before the refresher runs", timeutil::Second * 60, 0ms},
      {"refresher runs several times first", timeutil::Millisecond * 50, 400ms},
  };
  for (const auto& c : cases) {
    FastLocks();
    LockTiming t = GetLockTiming();
    t.refresh_every = c.refresh_every;
    SetLockTiming(t);
    ASSERT_FALSE(storage_->Lock(ctx_, "job")) << c.name;
    const std::string file = storage_->lockFilename("job");
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ForeignLock("job", *timeutil::Parse(timeutil::RFC3339, "2026-01-02T03:04:05Z"), "other-host:77:ffff/3");
    const std::string before = ReadText(file);

    std::this_thread::sleep_for(c.wait);
    EXPECT_EQ(ReadText(file), before) << c.name;  // never refreshed by us

    Error err = storage_->Unlock(ctx_, "job");
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(errors::Is(err, ErrLockNotHeld())) << c.name << ": " << err.Message();
    EXPECT_EQ(ReadText(file), before) << c.name;
    ASSERT_EQ(::unlink(file.c_str()), 0);
  }
}

TEST_F(FileStorageTest, HeldLockIsRefreshed) {
  // Staleness far above the 100ms refresh period, so a refresher delayed by a loaded
  // machine still keeps the file fresh.
  FastLocks(timeutil::Millisecond * 1500);
  ASSERT_FALSE(storage_->Lock(ctx_, "long"));
  const std::string file = storage_->lockFilename("long");
  auto first = DecodeLockMeta(ReadText(file));
  ASSERT_TRUE(first.ok());
  // Past the shortened staleness, the file has been refreshed: watch for the
  // refresh instead of sleeping a fixed time (a loaded machine delays it).
  std::this_thread::sleep_for(1600ms);
  auto later = DecodeLockMeta(ReadText(file));
  timeutil::Time read_at = timeutil::Time::Now();
  // A read that meets the refresher mid-rewrite (empty or cut short) is taken again.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       (!later.ok() || !later->updated.After(first->updated)) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
    later = DecodeLockMeta(ReadText(file));
    read_at = timeutil::Time::Now();
  }
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->owner, first->owner);
  EXPECT_TRUE(later->created.Equal(first->created));
  EXPECT_TRUE(later->updated.After(first->updated));
  EXPECT_FALSE(fileLockIsStale(*later, read_at, timeutil::Millisecond * 1500));
  auto tried = storage_->TryLock(ctx_, "long");
  ASSERT_TRUE(tried.ok());
  EXPECT_FALSE(*tried);
  ASSERT_FALSE(storage_->Unlock(ctx_, "long"));
}

TEST_F(FileStorageTest, RefreshWaitsForAWaiterReadingTheLockFile) {
  // Waiters read a lock file under a shared flock; the holder's refresh rewrites the
  // file in place and must not do it under a reader, who would see it empty or cut short.
  FastLocks(timeutil::Second * 60);
  ASSERT_FALSE(storage_->Lock(ctx_, "read"));
  const std::string file = storage_->lockFilename("read");
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  // Longer than any rewrite: what the rewrite leaves past its own end must be cut off.
  const std::string padding(64, ' ');
  ASSERT_EQ(::write(fd, padding.data(), padding.size()), static_cast<ssize_t>(padding.size()));
  const std::string before = ReadText(file);
  std::this_thread::sleep_for(400ms);  // four refresh periods
  EXPECT_EQ(ReadText(file), before);
  ::close(fd);
  // Refreshed once the reader is done.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       ReadText(file) == before && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  auto after = DecodeLockMeta(ReadText(file));
  ASSERT_TRUE(after.ok()) << ReadText(file);
  EXPECT_TRUE(after->updated.After(DecodeLockMeta(before)->updated));
  EXPECT_EQ(ReadText(file), EncodeLockMeta(*after));
  ASSERT_FALSE(storage_->Unlock(ctx_, "read"));
}

TEST_F(FileStorageTest, WaitersNeverMeetALiveLockMidRefresh) {
  // The holder refreshes its file without pause while waiters keep reading it. None
  // may see it empty or cut short: TryLock reports it held, Lock waits until its
  // context ends, nothing is logged as empty or stale, and the file stays the holder's.
  LockTiming t;
  t.stale_after = timeutil::Second * 60;
  t.refresh_every = timeutil::Duration(0);
  t.poll_held = timeutil::Millisecond;
  t.poll_empty = timeutil::Millisecond;
  SetLockTiming(t);
  LogCapture logs;
  ASSERT_FALSE(storage_->Lock(ctx_, "busy"));
  const std::string file = storage_->lockFilename("busy");
  const std::string owner = DecodeLockMeta(ReadText(file))->owner;

  std::vector<std::thread> waiters;
  for (int w = 0; w < 3; ++w) {
    waiters.emplace_back([&] {
      FileStorage other(root_);
      for (int i = 0; i < 150; ++i) {
        auto tried = other.TryLock(ctx_, "busy");
        ASSERT_TRUE(tried.ok()) << "try " << i << ": " << tried.error().Message();
        ASSERT_FALSE(*tried) << "try " << i;
      }
      auto [ctx, cancel] = context::WithTimeout(ctx_, timeutil::Millisecond * 300);
      Error err = other.Lock(ctx, "busy");
      cancel();
      EXPECT_TRUE(errors::Is(err, context::DeadlineExceeded())) << err.Message();
    });
  }
  for (auto& th : waiters) th.join();
  auto meta = DecodeLockMeta(ReadText(file));
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->owner, owner);
  ASSERT_FALSE(storage_->Unlock(ctx_, "busy"));
  EXPECT_EQ(logs.Messages(), std::vector<std::string>{});
}

TEST_F(FileStorageTest, RefresherStopsOnUnreadableLockFile) {
  FastLocks();
  LogCapture logs;
  ASSERT_FALSE(storage_->Lock(ctx_, "mangled"));
  const std::string file = storage_->lockFilename("mangled");
  WriteText(file, "{\"created\": tru");
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (logs.Messages().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  auto messages = logs.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("Keeping lock file fresh: ", 0), 0u) << messages[0];
  EXPECT_NE(messages[0].find(" - terminating lock maintenance (lockfile: " + file + ")"), std::string::npos)
      << messages[0];
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ReadText(file), "{\"created\": tru");  // left alone afterwards
  EXPECT_EQ(logs.Messages().size(), 1u);
  Error err = storage_->Unlock(ctx_, "mangled");
  EXPECT_TRUE(errors::Is(err, ErrLockNotHeld())) << err.Message();
}

TEST_F(FileStorageTest, ThreadsTakeTurns) {
  FastLocks();
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> entries{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        ASSERT_FALSE(storage_->Lock(ctx_, "turns"));
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++entries;
        std::this_thread::sleep_for(3ms);
        inside.fetch_sub(1);
        ASSERT_FALSE(storage_->Unlock(ctx_, "turns"));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(entries, 20);
  EXPECT_EQ(overlaps, 0);
  EXPECT_FALSE(fs::exists(storage_->lockFilename("turns")));
}

TEST_F(FileStorageTest, WaitersOnAStaleLockNeverBothTakeIt) {
  // Many waiters find the same stale file at once; removing it must not remove the
  // fresh lock that a quicker waiter has just created in its place.
  FastLocks();
  LogCapture logs;
  for (int round = 0; round < 20; ++round) {
    ForeignLock("stale", timeutil::Time::Now().Add(-timeutil::Minute));
    std::atomic<int> inside{0}, overlaps{0}, ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        ++ready;
        while (!go) std::this_thread::yield();
        ASSERT_FALSE(storage_->Lock(ctx_, "stale"));
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::sleep_for(2ms);
        inside.fetch_sub(1);
        ASSERT_FALSE(storage_->Unlock(ctx_, "stale"));
      });
    }
    while (ready < 6) std::this_thread::yield();
    go = true;
    for (auto& th : threads) th.join();
    ASSERT_EQ(overlaps, 0) << "round " << round;
  }
  // Only the waiter that removed the stale file reports it, once per round.
  EXPECT_EQ(logs.Messages().size(), 20u);
}

TEST_F(FileStorageTest, TryLockOnFreshAndEmptyLocks) {
  FastLocks();
  ForeignLock("busy", timeutil::Time::Now());
  auto start = std::chrono::steady_clock::now();
  auto busy = storage_->TryLock(ctx_, "busy");
  ASSERT_TRUE(busy.ok()) << busy.error().Message();
  EXPECT_FALSE(*busy);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);  // two waits of poll_held

  WriteText(storage_->lockFilename("empty"), "");
  auto empty = storage_->TryLock(ctx_, "empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(*empty);
  EXPECT_TRUE(fs::exists(storage_->lockFilename("empty")));

  auto free_lock = storage_->TryLock(ctx_, "free");
  ASSERT_TRUE(free_lock.ok());
  EXPECT_TRUE(*free_lock);
  ASSERT_FALSE(storage_->Unlock(ctx_, "free"));

  WriteText(storage_->lockFilename("partial"), "{\"created\":\"2026-");
  auto partial = storage_->TryLock(ctx_, "partial");
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().Message().rfind("decoding lockfile contents: ", 0), 0u) << partial.error().Message();
}

TEST_F(FileStorageTest, LockTakesEmptyLockfileAfterEightReads) {
  FastLocks();
  LogCapture logs;
  WriteText(storage_->lockFilename("crashed"), "");
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(storage_->Lock(ctx_, "crashed"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 70ms);  // seven waits of poll_empty
  EXPECT_TRUE(DecodeLockMeta(ReadText(storage_->lockFilename("crashed"))).ok());
  ASSERT_FALSE(storage_->Unlock(ctx_, "crashed"));
  auto messages = logs.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(messages[0].find(": Empty lockfile (EOF) - likely previous process crashed or storage medium failure; "
                             "treating as stale"),
            std::string::npos)
      << messages[0];
  EXPECT_EQ(messages[0].rfind("[FileStorage:" + root_ + "] ", 0), 0u) << messages[0];
}

TEST_F(FileStorageTest, LockReadsAgainALockfileCaughtMidRewrite) {
  // A holder refreshing its file rewrites it in place: a waiter can read it cut
  // short. Lock looks again (the holder then lets go here) instead of failing;
  // a file that stays cut short still fails it after eight reads.
  FastLocks();
  const std::string file = storage_->lockFilename("rewritten");
  WriteText(file, "{\"created\":\"2026-");
  std::thread holder([&] {
    std::this_thread::sleep_for(25ms);
    ASSERT_EQ(::unlink(file.c_str()), 0);
  });
  Error err = storage_->Lock(ctx_, "rewritten");
  holder.join();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(storage_->Unlock(ctx_, "rewritten"));

  WriteText(file, "{\"created\":\"2026-");
  auto start = std::chrono::steady_clock::now();
  err = storage_->Lock(ctx_, "rewritten");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("decoding lockfile contents: ", 0), 0u) << err.Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 70ms);  // seven waits of poll_empty
  ASSERT_EQ(::unlink(file.c_str()), 0);
}

TEST_F(FileStorageTest, EmptyLockfileStillBeingWrittenIsNotRemoved) {
  // A creator that is slow between creating its lock file and writing it holds the
  // file's flock meanwhile; a waiter that gives up on the empty file must not remove it.
  FastLocks();
  const std::string file = storage_->lockFilename("slow");
  fs::create_directories(fs::path(file).parent_path());
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    EXPECT_FALSE(storage_->Lock(ctx_, "slow"));
    got = true;
  });
  std::this_thread::sleep_for(300ms);  // well past eight empty reads
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(got);
  // The creator finishes writing a fresh lock and lets go of the flock.
  std::string content = EncodeLockMeta({timeutil::Time::Now(), timeutil::Time::Now(), "creator:1:x/1"});
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(got);
  EXPECT_EQ(ReadText(file), content);
  // Released by its creator: now the waiter's turn.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  waiter.join();
  EXPECT_TRUE(got);
  ASSERT_FALSE(storage_->Unlock(ctx_, "slow"));
}

TEST_F(FileStorageTest, StaleLockIsRemovedAndTaken) {
  FastLocks();
  LogCapture logs;
  ForeignLock("old", timeutil::Time::Now().Add(-timeutil::Second * 5));
  ASSERT_FALSE(storage_->Lock(ctx_, "old"));
  auto meta = DecodeLockMeta(ReadText(storage_->lockFilename("old")));
  ASSERT_TRUE(meta.ok());
  EXPECT_NE(meta->owner, "elsewhere:1:x/1");
  auto messages = logs.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(messages[0].find("] Lock for 'old' is stale (created: "), std::string::npos) << messages[0];
  ASSERT_FALSE(storage_->Unlock(ctx_, "old"));
}

TEST_F(FileStorageTest, LockGivesUpWhenContextEnds) {
  FastLocks(timeutil::Second * 60);
  ForeignLock("held", timeutil::Time::Now());
  const std::string before = ReadText(storage_->lockFilename("held"));
  auto [ctx, cancel] = context::WithTimeout(ctx_, timeutil::Millisecond * 80);
  Error err = storage_->Lock(ctx, "held");
  cancel();
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, context::DeadlineExceeded())) << err.Message();
  EXPECT_EQ(ReadText(storage_->lockFilename("held")), before);
}

// ---- two processes ----
//
// The test binary runs itself as the second contender: the child test below does
// nothing unless the parent set its environment.

constexpr const char* kChildEnv = "VANTLE_LOCK_CHILD";

void ShortTimingForChild() {
  LockTiming t;
  t.stale_after = timeutil::Millisecond * 1500;
  t.refresh_every = timeutil::Millisecond * 200;
  t.poll_held = timeutil::Millisecond * 20;
  t.poll_empty = timeutil::Millisecond * 20;
  SetLockTiming(t);
}

void AppendLine(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  std::string l = line + "\n";
  ASSERT_EQ(::write(fd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  ::close(fd);
}

// Enters the critical section rounds times, writing "enter"/"leave" lines with its id.
void TakeTurns(FileStorage& storage, const std::string& journal, const std::string& id, int rounds) {
  context::Context ctx;
  for (int i = 0; i < rounds; ++i) {
    ASSERT_FALSE(storage.Lock(ctx, "contended"));
    AppendLine(journal, id + " enter");
    std::this_thread::sleep_for(5ms);
    AppendLine(journal, id + " leave");
    ASSERT_FALSE(storage.Unlock(ctx, "contended"));
  }
}

TEST(FileStorageLockChild, Run) {
  const char* mode = std::getenv(kChildEnv);
  if (!mode) GTEST_SKIP() << "runs only as the child of the two-process lock tests";
  ShortTimingForChild();
  FileStorage storage(std::getenv("VANTLE_LOCK_ROOT"));
  const std::string journal = std::getenv("VANTLE_LOCK_JOURNAL");
  if (std::string(mode) == "turns") {
    TakeTurns(storage, journal, "child", 15);
  } else if (std::string(mode) == "hold") {
    ASSERT_FALSE(storage.Lock(context::Context(), "contended"));
    AppendLine(journal, "held");
    for (;;) std::this_thread::sleep_for(1s);  // until killed
  }
}

pid_t SpawnChild(const std::string& mode, const std::string& root, const std::string& journal) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).rfind("GTEST_", 0) == 0) continue;
    env_strings.emplace_back(*e);
  }
  env_strings.push_back(std::string(kChildEnv) + "=" + mode);
  env_strings.push_back("VANTLE_LOCK_ROOT=" + root);
  env_strings.push_back("VANTLE_LOCK_JOURNAL=" + journal);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=FileStorageLockChild.Run";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  // The child's own test report would only clutter the parent's.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

class TwoProcessLockTest : public FileStorageTest {
 protected:
  void SetUp() override {
    FileStorageTest::SetUp();
    ShortTimingForChild();
    journal_ = root_ + "-journal";
  }
  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    ::unlink(journal_.c_str());
    FileStorageTest::TearDown();
  }
  std::string journal_;
  pid_t child_ = -1;
};

TEST_F(TwoProcessLockTest, ProcessesTakeTurns) {
  child_ = SpawnChild("turns", root_, journal_);
  ASSERT_GT(child_, 0);
  TakeTurns(*storage_, journal_, "parent", 15);
  int status = 0;
  ASSERT_EQ(::waitpid(child_, &status, 0), child_);
  child_ = -1;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::istringstream lines(ReadText(journal_));
  std::string who, what, open_by;
  int enters = 0;
  std::set<std::string> seen;
  while (lines >> who >> what) {
    if (what == "enter") {
      EXPECT_EQ(open_by, "") << who << " entered while " << open_by << " was inside";
      open_by = who;
      ++enters;
      seen.insert(who);
    } else {
      EXPECT_EQ(open_by, who);
      open_by.clear();
    }
  }
  EXPECT_EQ(enters, 30);
  EXPECT_EQ(seen, (std::set<std::string>{"child", "parent"}));
}

TEST_F(TwoProcessLockTest, KilledHolderIsTakenOverOnceStale) {
  LogCapture logs;
  child_ = SpawnChild("hold", root_, journal_);
  ASSERT_GT(child_, 0);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ReadText(journal_).find("held") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "child never took the lock";
    std::this_thread::sleep_for(10ms);
  }
  // While the child lives its refresher keeps the lock fresh past the staleness time:
  // wait for a refresh that lies that far after the creation, then try at once.
  const std::string file = storage_->lockFilename("contended");
  for (deadline = std::chrono::steady_clock::now() + 20s;;) {
    auto seen = DecodeLockMeta(ReadText(file));
    if (seen.ok() && seen->updated.Sub(seen->created) > timeutil::Millisecond * 1500) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "child's refresher never kept the lock past staleness";
    std::this_thread::sleep_for(5ms);
  }
  auto tried = storage_->TryLock(ctx_, "contended");
  ASSERT_TRUE(tried.ok()) << tried.error().Message();
  EXPECT_FALSE(*tried);

  ASSERT_EQ(::kill(child_, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child_, nullptr, 0), child_);
  child_ = -1;
  const auto killed = std::chrono::steady_clock::now();
  // The dead holder's last refresh, as its file records it: staleness counts from there,
  // not from the kill (a loaded machine can delay the refresher). A kill at any point
  // of a refresh leaves a whole object, never an empty file.
  auto held = DecodeLockMeta(ReadText(file));
  ASSERT_TRUE(held.ok()) << held.error().Message() << ": '" << ReadText(file) << "'";

  auto [ctx, cancel] = context::WithTimeout(ctx_, timeutil::Second * 10);
  Error err = storage_->Lock(ctx, "contended");
  cancel();
  ASSERT_FALSE(err) << err.Message();
  const auto waited = std::chrono::steady_clock::now() - killed;
  // Not before the file went stale, and not long after.
  EXPECT_GE(timeutil::Since(held->updated), timeutil::Millisecond * 1500);
  EXPECT_LT(waited, 5s);
  auto meta = DecodeLockMeta(ReadText(file));
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->owner.rfind(ProcessLockOwner(), 0), 0u);
  ASSERT_FALSE(storage_->Unlock(ctx_, "contended"));
  auto messages = logs.Messages();
  std::string all;
  for (const auto& m : messages) all += "\n  " + m;
  ASSERT_EQ(messages.size(), 1u) << all;
  EXPECT_NE(messages[0].find("] Lock for 'contended' is stale (created: "), std::string::npos) << messages[0];
}

}  // namespace
}  // namespace vantle
