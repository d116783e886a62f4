#include "platform/net/event_loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/context/context.h"
#include "platform/net/socket.h"

namespace net {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::shared_ptr<Conn> client, server;
};

Pair MakePair() {
  auto l = Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  auto c = Dial(context::Background(), "tcp", (*l)->Addr().String());
  EXPECT_TRUE(c.ok());
  auto s = (*l)->Accept();
  EXPECT_TRUE(s.ok());
  return {*c, *s};
}

// Spreads new waiters over n loops for one test.
struct LoopsForTest {
  explicit LoopsForTest(int n) { EventLoops::Default().SetLoops(n); }
  ~LoopsForTest() { EventLoops::Default().SetLoops(0); }
};

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 2s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Records its wake-ups (the count last: once it moved, the call is over); the
// body runs on whatever thread wakes it.
struct InlineWaiter : EventLoops::Waiter {
  std::function<void(bool)> body;
  std::atomic<int> wakes{0};
  std::atomic<int> timeouts{0};
  void OnIdleWake(bool readable) override {
    if (body) body(readable);
    (readable ? wakes : timeouts)++;
  }
  ~InlineWaiter() override { EventLoops::Default().Forget(this); }
};

TEST(EventLoops, InlineWakeHandsTheLoopOffBeforeBlocking) {
  LoopsForTest one_loop(1);
  auto& poller = EventLoops::Default();
  Pair a = MakePair(), b = MakePair();
  std::mutex mu;
  std::thread::id a_thread, b_thread;
  std::atomic<bool> a_on_loop{false}, a_on_loop_after{true}, b_on_loop{false};
  std::atomic<bool> a_entered{false}, a_done{false}, b_done{false};
  InlineWaiter wa, wb;
  wa.body = [&](bool) {
    {
      std::lock_guard lock(mu);
      a_thread = std::this_thread::get_id();
    }
    a_on_loop = EventLoops::OnLoopThread();
    a_entered = true;
    // Blocks through the platform: the loop goes on without this thread.
    (void)context::Background().WaitFor(timeutil::Millisecond * 800);
    a_on_loop_after = EventLoops::OnLoopThread();
    a_done = true;
  };
  wb.body = [&](bool) {
    {
      std::lock_guard lock(mu);
      b_thread = std::this_thread::get_id();
    }
    b_on_loop = EventLoops::OnLoopThread();
    b_done = true;
  };
  ASSERT_TRUE(poller.Park(&wa, a.server->PollFd(), Clock::now() + 10s, EventLoops::Wake::kInline));
  ASSERT_TRUE(poller.Park(&wb, b.server->PollFd(), Clock::now() + 10s, EventLoops::Wake::kInline));
  ASSERT_TRUE(a.client->Write("x", 1).ok());
  ASSERT_TRUE(WaitUntil([&] { return a_entered.load(); }));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(b.client->Write("y", 1).ok());
  ASSERT_TRUE(WaitUntil([&] { return b_done.load(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms) << "the blocked wake-up held the loop";
  EXPECT_FALSE(a_done.load());
  EXPECT_TRUE(a_on_loop.load());
  EXPECT_TRUE(b_on_loop.load());
  ASSERT_TRUE(WaitUntil([&] { return a_done.load(); }));
  EXPECT_FALSE(a_on_loop_after.load()) << "a thread that handed its loop off must not keep it";
  // The wake-ups have returned before the waiters go.
  ASSERT_TRUE(WaitUntil([&] { return wa.wakes.load() == 1 && wb.wakes.load() == 1; }));
  std::lock_guard lock(mu);
  EXPECT_NE(a_thread, b_thread);
}

TEST(EventLoops, ArmedDescriptorReportsInputThatArrivedWhileOut) {
  auto& poller = EventLoops::Default();
  Pair p = MakePair();
  int fd = p.server->PollFd();
  InlineWaiter w;
  EXPECT_FALSE(EventLoops::InputWaiting(fd));
  ASSERT_EQ(poller.Arm(&w, fd, Clock::now() + 10s), EventLoops::ArmResult::kParked);
  ASSERT_TRUE(p.client->Write("a", 1).ok());
  ASSERT_TRUE(WaitUntil([&] { return w.wakes.load() == 1; }));
  EXPECT_TRUE(EventLoops::InputWaiting(fd));
  char buf[8];
  ASSERT_EQ(*p.server->Read(buf, sizeof buf), 1u);

  // Input while the owner is out: the next Arm says so instead of parking.
  ASSERT_TRUE(p.client->Write("b", 1).ok());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(poller.Arm(&w, fd, Clock::now() + 10s), EventLoops::ArmResult::kPending);
  EXPECT_TRUE(EventLoops::InputWaiting(fd));
  ASSERT_EQ(*p.server->Read(buf, sizeof buf), 1u);
  EXPECT_FALSE(EventLoops::InputWaiting(fd));
  ASSERT_EQ(poller.Arm(&w, fd, Clock::now() + 10s), EventLoops::ArmResult::kParked);
  EXPECT_EQ(w.wakes.load(), 1);
  ASSERT_TRUE(p.client->Write("c", 1).ok());
  ASSERT_TRUE(WaitUntil([&] { return w.wakes.load() == 2; }));
  ASSERT_EQ(*p.server->Read(buf, sizeof buf), 1u);

  // The deadline of an armed descriptor, and Cancel.
  ASSERT_EQ(poller.Arm(&w, fd, Clock::now() + 50ms), EventLoops::ArmResult::kParked);
  ASSERT_TRUE(WaitUntil([&] { return w.timeouts.load() == 1; }));
  ASSERT_EQ(poller.Arm(&w, fd, Clock::now() + 10s), EventLoops::ArmResult::kParked);
  EXPECT_TRUE(poller.Cancel(&w));
  ASSERT_TRUE(p.client->Write("d", 1).ok());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(w.wakes.load(), 2);

  // Forgotten: input wakes nobody and a new waiter can take the descriptor.
  poller.Forget(&w);
  InlineWaiter w2;
  ASSERT_EQ(poller.Arm(&w2, fd, Clock::now() + 10s), EventLoops::ArmResult::kParked);
  ASSERT_TRUE(WaitUntil([&] { return w2.wakes.load() == 1; })) << "input already there is reported";
  EXPECT_EQ(w.wakes.load(), 2);
}

}  // namespace
}  // namespace net
