#include "platform/net/event_loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/context/context.h"
#include "platform/net/socket.h"
#include "platform/task/fiber.h"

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


// Fibers: inside a yield scope a socket wait parks the wake-up's fiber and the
// loop thread serves other waiters meanwhile.
struct FiberCase {
  Pair wake = MakePair();  // input here starts the wake-up
  Pair data = MakePair();  // the wake-up waits for input here
  InlineWaiter w;
  std::mutex mu;
  std::thread::id before, after;
  std::atomic<bool> parked_scope{false}, on_loop_after{false}, done{false};
  std::string got;
  Error err;
  void Start(bool yield) {
    w.body = [this, yield](bool) {
      {
        std::lock_guard lock(mu);
        before = std::this_thread::get_id();
      }
      char c;
      (void)wake.server->Read(&c, 1);
      std::optional<task::FiberYieldScope> scope;
      if (yield) scope.emplace();
      parked_scope = task::FiberCanYield();
      char buf[16];
      auto n = data.server->Read(buf, sizeof buf);
      std::lock_guard lock(mu);
      after = std::this_thread::get_id();
      on_loop_after = EventLoops::OnLoopThread();
      if (n.ok()) got.assign(buf, *n);
      else err = n.error();
      done = true;
    };
    ASSERT_TRUE(EventLoops::Default().Park(&w, wake.server->PollFd(), Clock::now() + 10s, EventLoops::Wake::kInline));
    ASSERT_TRUE(wake.client->Write("x", 1).ok());
  }
};

TEST(EventLoopFibers, ParkedFiberLetsTheLoopServeOthersOnTheSameThread) {
  if (!task::FibersEnabled()) GTEST_SKIP() << "fibers are off in this build";
  LoopsForTest one_loop(1);
  FiberCase a;
  a.Start(true);
  ASSERT_TRUE(WaitUntil([&] { return a.parked_scope.load(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(a.done.load());

  // Another connection on the same loop is served while a is parked, on the
  // very thread that runs a.
  FiberCase b;
  b.Start(true);
  ASSERT_TRUE(WaitUntil([&] { return b.parked_scope.load(); }));
  ASSERT_TRUE(b.data.client->Write("bee", 3).ok());
  ASSERT_TRUE(WaitUntil([&] { return b.done.load(); })) << "a parked fiber held the loop";
  EXPECT_FALSE(a.done.load());
  ASSERT_TRUE(a.data.client->Write("hello", 5).ok());
  ASSERT_TRUE(WaitUntil([&] { return a.done.load(); }));
  std::lock_guard la(a.mu), lb(b.mu);
  EXPECT_EQ(a.got, "hello");
  EXPECT_EQ(b.got, "bee");
  EXPECT_EQ(a.before, a.after) << "a fiber never moves to another thread";
  EXPECT_EQ(a.before, b.before);
  EXPECT_TRUE(a.on_loop_after.load()) << "nothing blocked: the thread still runs the loop";
}

TEST(EventLoopFibers, DeadlineAndCloseWakeAParkedFiber) {
  if (!task::FibersEnabled()) GTEST_SKIP() << "fibers are off in this build";
  LoopsForTest one_loop(1);
  FiberCase late;
  (void)late.data.server->SetReadDeadline(Clock::now() + 150ms);
  auto start = std::chrono::steady_clock::now();
  late.Start(true);
  ASSERT_TRUE(WaitUntil([&] { return late.done.load(); }));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 1500ms);
  {
    std::lock_guard lock(late.mu);
    EXPECT_TRUE(late.err) << "a read past its deadline fails";
  }

  // A deadline moved earlier while parked, then a close from another thread.
  FiberCase moved;
  moved.Start(true);
  ASSERT_TRUE(WaitUntil([&] { return moved.parked_scope.load(); }));
  std::this_thread::sleep_for(20ms);
  (void)moved.data.server->SetReadDeadline(Clock::now() - 1s);
  ASSERT_TRUE(WaitUntil([&] { return moved.done.load(); }, 1s)) << "the deadline change did not reach the fiber";

  FiberCase closed;
  closed.Start(true);
  ASSERT_TRUE(WaitUntil([&] { return closed.parked_scope.load(); }));
  std::this_thread::sleep_for(20ms);
  (void)closed.data.server->Close();
  ASSERT_TRUE(WaitUntil([&] { return closed.done.load(); }, 1s)) << "Close did not reach the fiber";
  std::lock_guard lock(closed.mu);
  EXPECT_TRUE(closed.err);
}

TEST(EventLoopFibers, HandOffKeepsServingTheFibersParkedOnTheOldThread) {
  if (!task::FibersEnabled()) GTEST_SKIP() << "fibers are off in this build";
  LoopsForTest one_loop(1);
  FiberCase parked;
  parked.Start(true);
  ASSERT_TRUE(WaitUntil([&] { return parked.parked_scope.load(); }));

  // A wake-up on the same thread blocks outside any yield scope: the loop
  // moves to another thread, the parked fiber stays with this one.
  Pair blocker = MakePair();
  InlineWaiter wb;
  std::atomic<bool> blocking{false}, unblocked{false};
  wb.body = [&](bool) {
    blocking = true;
    (void)context::Background().WaitFor(timeutil::Millisecond * 300);
    unblocked = true;
  };
  ASSERT_TRUE(EventLoops::Default().Park(&wb, blocker.server->PollFd(), Clock::now() + 10s, EventLoops::Wake::kInline));
  ASSERT_TRUE(blocker.client->Write("x", 1).ok());
  ASSERT_TRUE(WaitUntil([&] { return blocking.load(); }));

  // The loop still serves new work meanwhile.
  FiberCase fresh;
  fresh.Start(true);
  ASSERT_TRUE(WaitUntil([&] { return fresh.parked_scope.load(); }, 250ms)) << "the loop stalled behind a blocked wake-up";
  ASSERT_TRUE(fresh.data.client->Write("f", 1).ok());
  ASSERT_TRUE(WaitUntil([&] { return fresh.done.load(); }, 250ms));

  // The fiber parked on the blocked thread finishes there, once it is free.
  ASSERT_TRUE(parked.data.client->Write("late", 4).ok());
  ASSERT_TRUE(WaitUntil([&] { return parked.done.load(); }, 3s));
  EXPECT_TRUE(unblocked.load());
  std::lock_guard lp(parked.mu), lf(fresh.mu);
  EXPECT_EQ(parked.got, "late");
  EXPECT_EQ(parked.before, parked.after);
  EXPECT_NE(fresh.before, parked.before);
  ASSERT_TRUE(WaitUntil([&] { return wb.wakes.load() == 1; }));
}

TEST(EventLoopFibers, WithoutAYieldScopeAWaitBlocksAsBefore) {
  LoopsForTest one_loop(1);
  FiberCase a;
  a.Start(false);
  ASSERT_TRUE(WaitUntil([&] { return !a.parked_scope.load() && a.w.wakes.load() == 0; }));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(a.data.client->Write("z", 1).ok());
  ASSERT_TRUE(WaitUntil([&] { return a.done.load(); }));
  std::lock_guard lock(a.mu);
  EXPECT_EQ(a.got, "z");
  EXPECT_FALSE(a.on_loop_after.load()) << "a blocking wait hands the loop off";
}

TEST(EventLoopFibers, ExceptionsBeingHandledStayWithTheirFiber) {
  if (!task::FibersEnabled()) GTEST_SKIP() << "fibers are off in this build";
  LoopsForTest one_loop(1);
  // Two fibers on one thread each park inside a catch block; each must still
  // rethrow its own exception when it resumes.
  struct Catcher {
    Pair wake = MakePair(), data = MakePair();
    InlineWaiter w;
    std::atomic<bool> parked{false}, done{false};
    std::string saw;
    void Start(const char* what) {
      w.body = [this, what](bool) {
        task::FiberYieldScope scope;
        try {
          throw std::runtime_error(what);
        } catch (const std::exception&) {
          parked = true;
          char buf[4];
          (void)data.server->Read(buf, sizeof buf);
          try {
            throw;
          } catch (const std::exception& again) {
            saw = again.what();
          }
        }
        done = true;
      };
      ASSERT_TRUE(EventLoops::Default().Park(&w, wake.server->PollFd(), Clock::now() + 10s, EventLoops::Wake::kInline));
      ASSERT_TRUE(wake.client->Write("x", 1).ok());
    }
  };
  Catcher a, b;
  a.Start("from a");
  ASSERT_TRUE(WaitUntil([&] { return a.parked.load(); }));
  b.Start("from b");
  ASSERT_TRUE(WaitUntil([&] { return b.parked.load(); }));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(a.data.client->Write("x", 1).ok());
  ASSERT_TRUE(WaitUntil([&] { return a.done.load(); }));
  ASSERT_TRUE(b.data.client->Write("x", 1).ok());
  ASSERT_TRUE(WaitUntil([&] { return b.done.load(); }));
  EXPECT_EQ(a.saw, "from a");
  EXPECT_EQ(b.saw, "from b");
}

}  // namespace
}  // namespace net
