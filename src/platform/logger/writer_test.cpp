#include "platform/logger/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <vector>

#include <sstream>

#include <set>

#include <chrono>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "platform/task/blocking.h"

namespace logger {
namespace {

// Stands in for an event loop's hook: notes the hand-off and, like a loop
// handed to another thread, lets the caller go on (here by draining the pipe
// that the blocked write waits on).
class RecordingHook final : public task::BlockingHook {
 public:
  explicit RecordingHook(int drain_fd) : drain_fd_(drain_fd) {}
  ~RecordingHook() override {
    if (drainer_.joinable()) drainer_.join();
  }
  void HandOff() override {
    handed_off = true;
    if (drain_fd_ < 0) return;
    drainer_ = std::thread([fd = drain_fd_] {
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  bool handed_off = false;

 private:
  int drain_fd_;
  std::thread drainer_;
};

void FillPipe(int wfd) {
  int flags = ::fcntl(wfd, F_GETFL);
  ::fcntl(wfd, F_SETFL, flags | O_NONBLOCK);
  std::string chunk(4096, 'x');
  while (::write(wfd, chunk.data(), chunk.size()) > 0) {
  }
  ::fcntl(wfd, F_SETFL, flags);
}

TEST(FdWriter, OnALoopHandsOffOnlyWritesThatCouldStallIt) {
  struct Case {
    const char* name;
    bool pipe;
    bool full;
    size_t size;
    bool want_hand_off;
  };
  const Case cases[] = {
      {"small entry, pipe with room", true, false, 100, false},
      {"small entry, full pipe", true, true, 100, true},
      {"small entry, regular file", false, false, 100, false},
      {"large entry, regular file", false, false, 1 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2] = {-1, -1};
    int drain = -1;
    std::shared_ptr<Writer> w;
    if (c.pipe) {
      ASSERT_EQ(::pipe(fds), 0);
      if (c.full) FillPipe(fds[1]);
      drain = fds[0];
      w = NewFdWriter(fds[1], true);
    } else {
      FILE* f = std::tmpfile();
      ASSERT_NE(f, nullptr);
      w = NewFdWriter(::dup(::fileno(f)), true);
      std::fclose(f);
    }
    {
      RecordingHook hook(c.full ? drain : -1);
      task::SetBlockingHook(&hook);
      EXPECT_FALSE(w->Write(std::string(c.size, 'e')));
      task::SetBlockingHook(nullptr);
      task::RunPassEnd();
      EXPECT_EQ(hook.handed_off, c.want_hand_off);
      w->Close();  // ends the drainer's reads
    }
    if (fds[0] >= 0) ::close(fds[0]);
  }
}

std::string ReadFile(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  off_t off = 0;
  while ((n = ::pread(fd, buf, sizeof buf, off)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

// On a loop, entries to a file are gathered and leave in one batch a moment later;
// whatever writes the batch sooner (Sync, Close, the thread writing an entry directly
// after a hand-off), no entry is lost, written twice or reordered.
TEST(FdWriter, EntriesGatheredOnALoopReachTheFileWholeAndInOrder) {
  enum class End { kSoon, kSync, kClose, kDirectAfterHandOff };
  const struct {
    const char* name;
    End end;
  } cases[] = {
      {"soon", End::kSoon},
      {"sync", End::kSync},
      {"close", End::kClose},
      {"direct write after a hand-off", End::kDirectAfterHandOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    const int probe = ::dup(::fileno(f));
    std::shared_ptr<Writer> w = NewFdWriter(::dup(::fileno(f)), true);
    std::fclose(f);
    std::string want;
    RecordingHook hook(-1);
    task::SetBlockingHook(&hook);
    for (int i = 0; i < 50; ++i) {
      std::string entry = "entry " + std::to_string(i) + "\n";
      want += entry;
      EXPECT_FALSE(w->Write(entry));
    }
    EXPECT_FALSE(hook.handed_off) << "small entries are not a large write";
    switch (c.end) {
      case End::kSoon: {
        task::SetBlockingHook(nullptr);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (ReadFile(probe).size() < want.size() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        break;
      }
      case End::kSync:
        EXPECT_FALSE(w->Sync());
        task::SetBlockingHook(nullptr);
        break;
      case End::kClose:
        EXPECT_FALSE(w->Close());
        EXPECT_TRUE(w->Write("late\n")) << "a closed writer took an entry";
        task::SetBlockingHook(nullptr);
        break;
      case End::kDirectAfterHandOff:
        task::BeforeBlocking();
        EXPECT_TRUE(hook.handed_off);
        EXPECT_FALSE(w->Write("after\n"));
        want += "after\n";
        break;
    }
    EXPECT_EQ(ReadFile(probe), want);
    EXPECT_FALSE(w->Sync());  // nothing left: nothing is written twice
    EXPECT_EQ(ReadFile(probe), want);
    w.reset();
    ::close(probe);
  }
}

// A loop thread that ends leaves its batch to be written as it goes, from many threads
// at once: once they are joined every entry is in the file, whole and once.
TEST(FdWriter, EndingThreadsLeaveTheirBatchesWritten) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  const int probe = ::dup(::fileno(f));
  std::shared_ptr<Writer> w = NewFdWriter(::dup(::fileno(f)), true);
  std::fclose(f);
  constexpr int kThreads = 8, kEntries = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RecordingHook hook(-1);
      task::SetBlockingHook(&hook);
      for (int i = 0; i < kEntries; ++i) {
        EXPECT_FALSE(w->Write("t" + std::to_string(t) + " " + std::to_string(i) + "\n"));
      }
      task::SetBlockingHook(nullptr);
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  std::istringstream lines(ReadFile(probe));
  std::string line;
  std::vector<int> next(kThreads, 0);
  while (std::getline(lines, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[static_cast<size_t>(t)]++) << "out of order: " << line;
    EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEntries));
  ::close(probe);
}

// A writer dropped while a loop still holds a batch for it writes the batch before
// its descriptor closes.
TEST(FdWriter, DroppedWriterWritesWhatLoopsGathered) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  const int probe = ::dup(::fileno(f));
  std::shared_ptr<Writer> w = NewFdWriter(::dup(::fileno(f)), true);
  std::fclose(f);
  RecordingHook hook(-1);
  task::SetBlockingHook(&hook);
  EXPECT_FALSE(w->Write("kept\n"));
  task::SetBlockingHook(nullptr);
  w.reset();
  EXPECT_EQ(ReadFile(probe), "kept\n");
  ::close(probe);
}

}  // namespace
}  // namespace logger
