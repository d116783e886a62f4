#include "platform/logger/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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

// On a loop, entries to a file leave in one batch when the pass ends; whatever ends
// the batch early (Sync, Close, a hand-off), no entry is lost or reordered.
TEST(FdWriter, EntriesGatheredOnALoopReachTheFileWholeAndInOrder) {
  enum class End { kPassEnd, kSync, kCloseThenPassEnd, kHandOff };
  const struct {
    const char* name;
    End end;
  } cases[] = {
      {"pass end", End::kPassEnd},
      {"sync", End::kSync},
      {"close while gathered", End::kCloseThenPassEnd},
      {"hand-off", End::kHandOff},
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
    EXPECT_EQ(ReadFile(probe), "") << "written before the pass ended";
    switch (c.end) {
      case End::kPassEnd:
        task::SetBlockingHook(nullptr);
        task::RunPassEnd();
        break;
      case End::kSync:
        EXPECT_FALSE(w->Sync());
        task::SetBlockingHook(nullptr);
        break;
      case End::kCloseThenPassEnd:
        EXPECT_FALSE(w->Close());
        task::SetBlockingHook(nullptr);
        task::RunPassEnd();
        EXPECT_TRUE(w->Write("late\n")) << "a closed writer took an entry";
        break;
      case End::kHandOff:
        task::BeforeBlocking();
        EXPECT_TRUE(hook.handed_off);
        break;
    }
    EXPECT_EQ(ReadFile(probe), want);
    task::RunPassEnd();  // nothing left: a second pass end writes nothing twice
    EXPECT_EQ(ReadFile(probe), want);
    w.reset();
    ::close(probe);
  }
}

// A file closed while a loop holds a batch for it is closed once that batch is
// out; the writer and its descriptor outlive the last reference held elsewhere.
TEST(FdWriter, BatchKeepsItsFileOpenUntilWritten) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  const int probe = ::dup(::fileno(f));
  std::shared_ptr<Writer> w = NewFdWriter(::dup(::fileno(f)), true);
  std::fclose(f);
  RecordingHook hook(-1);
  task::SetBlockingHook(&hook);
  EXPECT_FALSE(w->Write("kept\n"));
  task::SetBlockingHook(nullptr);
  w.reset();  // the batch holds the last reference now
  task::RunPassEnd();
  EXPECT_EQ(ReadFile(probe), "kept\n");
  ::close(probe);
}

}  // namespace
}  // namespace logger
