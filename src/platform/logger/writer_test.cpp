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
      EXPECT_EQ(hook.handed_off, c.want_hand_off);
      w->Close();  // ends the drainer's reads
    }
    if (fds[0] >= 0) ::close(fds[0]);
  }
}

}  // namespace
}  // namespace logger
