#include "platform/net/event_loops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/context/context.h"
#include "platform/net/socket.h"
#include "platform/task/fiber.h"
#include "platform/testsupport/loop_accepting.h"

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
  std::atomic<int> entered{0};
  std::atomic<int> wakes{0};
  std::atomic<int> timeouts{0};
  void OnIdleWake(bool readable) override {
    entered++;
    if (body) body(readable);
    (readable ? wakes : timeouts)++;
  }
  ~InlineWaiter() override {
    // A wake-up whose body has told the test it is done still counts itself
    // here: the waiter goes only once it has.
    WaitUntil([this] { return wakes.load() + timeouts.load() == entered.load(); });
    EventLoops::Default().Forget(this);
  }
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

// A loop that takes a burst of new connections (as one accepting loop does
// when many clients connect at once) spreads them: each goes to the loop that
// holds the fewest, and one that leaves makes room in its own.
TEST(EventLoops, NewWaitersJoinTheLoopThatHoldsFewest) {
  constexpr int kLoops = 3;
  LoopsForTest three(kLoops);
  auto& poller = EventLoops::Default();
  auto spread = [&] {
    int lo = INT32_MAX, hi = 0, sum = 0;
    for (int i = 0; i < kLoops; i++) {
      const int n = poller.Waiters(i);
      lo = std::min(lo, n);
      hi = std::max(hi, n);
      sum += n;
    }
    return std::tuple{lo, hi, sum};
  };
  const int before = std::get<2>(spread());
  Pair first = MakePair();
  constexpr int kBurst = 9;
  std::vector<Pair> pairs;
  for (int i = 0; i < kBurst; i++) pairs.push_back(MakePair());
  std::vector<std::unique_ptr<InlineWaiter>> burst;
  for (int i = 0; i < kBurst; i++) burst.push_back(std::make_unique<InlineWaiter>());
  std::atomic<bool> armed{false}, on_loop{false};
  InlineWaiter w;
  w.body = [&](bool) {
    on_loop = EventLoops::OnLoopThread();
    for (int i = 0; i < kBurst; i++) {
      EXPECT_EQ(poller.Arm(burst[i].get(), pairs[i].server->PollFd(), Clock::now() + 10s),
                EventLoops::ArmResult::kParked);
    }
    armed = true;
  };
  ASSERT_TRUE(poller.Park(&w, first.server->PollFd(), Clock::now() + 10s, EventLoops::Wake::kInline));
  ASSERT_TRUE(first.client->Write("x", 1).ok());
  ASSERT_TRUE(WaitUntil([&] { return armed.load(); }));
  EXPECT_TRUE(on_loop.load());
  auto [lo, hi, sum] = spread();
  EXPECT_EQ(sum, before + kBurst + 1);
  EXPECT_LE(hi - lo, 1) << "the burst stayed on the loop that took it";
  // Those that leave are no longer counted.
  burst.clear();
  EXPECT_EQ(std::get<2>(spread()), before + 1);
  // Each of the burst is still heard on the loop it joined.
  std::vector<std::unique_ptr<InlineWaiter>> again;
  for (int i = 0; i < kBurst; i++) {
    again.push_back(std::make_unique<InlineWaiter>());
    ASSERT_EQ(poller.Arm(again[i].get(), pairs[i].server->PollFd(), Clock::now() + 10s),
              EventLoops::ArmResult::kParked);
    ASSERT_TRUE(pairs[i].client->Write("y", 1).ok());
  }
  for (auto& a : again) {
    ASSERT_TRUE(WaitUntil([&] { return a->wakes.load() == 1; }));
  }
}

// A bucket that its last waiter left by input stays for the next park into it: it
// serves that park, and when it is the earliest and empty, the buckets after it
// still fire.
TEST(EventLoops, DeadlinesFireAroundABucketLeftEmpty) {
  LoopsForTest one(1);
  auto& poller = EventLoops::Default();
  Pair a = MakePair(), b = MakePair(), c = MakePair(), d = MakePair();
  InlineWaiter later, first, refill, again;
  ASSERT_TRUE(poller.Park(&later, c.server->PollFd(), Clock::now() + 700ms, EventLoops::Wake::kInline));
  const Deadline first_deadline = Clock::now() + 300ms;
  ASSERT_TRUE(poller.Park(&first, a.server->PollFd(), first_deadline, EventLoops::Wake::kInline));
  ASSERT_TRUE(a.client->Write("x", 1).ok());
  ASSERT_TRUE(WaitUntil([&] { return first.wakes.load() == 1; }));
  // The same deadline: the bucket just emptied.
  ASSERT_TRUE(poller.Park(&refill, b.server->PollFd(), first_deadline, EventLoops::Wake::kInline));
  ASSERT_TRUE(WaitUntil([&] { return refill.timeouts.load() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return later.timeouts.load() == 1; }));
  // Emptied again (by input) while the earliest: the next bucket still fires.
  InlineWaiter gone;
  ASSERT_TRUE(poller.Park(&gone, a.server->PollFd(), Clock::now() + 200ms, EventLoops::Wake::kInline));
  ASSERT_TRUE(a.client->Write("y", 1).ok());
  ASSERT_TRUE(WaitUntil([&] { return gone.wakes.load() == 1; }));
  ASSERT_TRUE(poller.Park(&again, d.server->PollFd(), Clock::now() + 500ms, EventLoops::Wake::kInline));
  ASSERT_TRUE(WaitUntil([&] { return again.timeouts.load() == 1; }));
  EXPECT_EQ(first.timeouts.load(), 0);
  EXPECT_EQ(gone.timeouts.load(), 0);
  EXPECT_EQ(refill.wakes.load() + later.wakes.load() + again.wakes.load(), 0);
}

// A waiter whose socket leaves for other code on its loop stops being watched
// but still counts in that loop until it goes; one forgotten outright does not.
TEST(EventLoops, AWaiterForgottenKeepingItsCountStaysCountedUntilItGoes) {
  constexpr int kLoops = 2;
  LoopsForTest two(kLoops);
  auto& poller = EventLoops::Default();
  auto total = [&] {
    int sum = 0;
    for (int i = 0; i < kLoops; i++) sum += poller.Waiters(i);
    return sum;
  };
  const int before = total();
  const int64_t parked_before = poller.Parked();
  Pair kept_pair = MakePair(), dropped_pair = MakePair();
  auto kept = std::make_unique<InlineWaiter>();
  auto dropped = std::make_unique<InlineWaiter>();
  ASSERT_TRUE(poller.Park(kept.get(), kept_pair.server->PollFd(), Clock::now() + 10s, EventLoops::Wake::kInline));
  ASSERT_TRUE(
      poller.Park(dropped.get(), dropped_pair.server->PollFd(), Clock::now() + 10s, EventLoops::Wake::kInline));
  EXPECT_EQ(total(), before + 2);
  poller.ForgetKeepingCount(kept.get());
  poller.Forget(dropped.get());
  EXPECT_EQ(total(), before + 1);
  // Neither is watched any more.
  ASSERT_TRUE(kept_pair.client->Write("k", 1).ok());
  ASSERT_TRUE(dropped_pair.client->Write("d", 1).ok());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(kept->entered.load(), 0);
  EXPECT_EQ(dropped->entered.load(), 0);
  EXPECT_EQ(poller.Parked(), parked_before);
  kept.reset();
  EXPECT_EQ(total(), before);
}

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


// ---- fiber parks: one edge-triggered registration per socket ----

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs fn on a fiber of a loop, in a yield scope (a wake-up started by input
// on a connection of its own), and notes where it ended.
struct OnLoopFiber {
  Pair wake = MakePair();
  InlineWaiter w;
  std::mutex mu;
  std::thread::id thread;
  std::atomic<bool> done{false}, on_loop_after{false};
  void Start(std::function<void()> fn) {
    w.body = [this, fn](bool) {
      char c;
      (void)wake.server->Read(&c, 1);
      {
        task::FiberYieldScope scope;
        fn();
      }
      {
        std::lock_guard lock(mu);
        thread = std::this_thread::get_id();
      }
      on_loop_after = EventLoops::OnLoopThread();
      done = true;
    };
    ASSERT_TRUE(EventLoops::Default().Park(&w, wake.server->PollFd(), Clock::now() + 10s, EventLoops::Wake::kInline));
    ASSERT_TRUE(wake.client->Write("x", 1).ok());
  }
  std::thread::id Thread() {
    std::lock_guard lock(mu);
    return thread;
  }
};

TEST(EventLoopFibers, AnEdgeWhileNoFiberWaitsIsKeptForTheNextParkOnly) {
  if (!task::FibersEnabled()) GTEST_SKIP() << "fibers are off in this build";
  LoopsForTest one_loop(1);
  Pair p = MakePair();
  const int fd = p.server->PollFd();
  std::atomic<EventLoops::FiberPoll*> poll{nullptr};
  std::atomic<bool> away{false};
  using W = EventLoops::FiberWait;
  W first{}, noted{}, taken{}, writable{};
  int64_t noted_ns = 0;
  std::string got;
  OnLoopFiber f;
  f.Start([&] {
    // The first park registers the socket; nothing comes.
    first = EventLoops::ParkFiberOn(fd, POLLIN, SteadyNs() + 30'000'000, &poll, nullptr);
    // Input arrives while this fiber sleeps elsewhere (after its EAGAIN, before its park).
    away = true;
    task::FiberSleep(150'000'000);
    int64_t start = SteadyNs();
    noted = EventLoops::ParkFiberOn(fd, POLLIN, start + 2'000'000'000, &poll, nullptr);
    noted_ns = SteadyNs() - start;
    char buf[8];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.assign(buf, static_cast<size_t>(n));
    // The note is gone with the park that took it.
    taken = EventLoops::ParkFiberOn(fd, POLLIN, SteadyNs() + 50'000'000, &poll, nullptr);
    // The other direction, registered at its first park, reports the socket writable.
    writable = EventLoops::ParkFiberOn(fd, POLLOUT, SteadyNs() + 2'000'000'000, &poll, nullptr);
    EventLoops::FiberForget(fd, &poll);
  });
  ASSERT_TRUE(WaitUntil([&] { return away.load(); }));
  ASSERT_TRUE(p.client->Write("hi", 2).ok());
  ASSERT_TRUE(WaitUntil([&] { return f.done.load(); }, 5s));
  EXPECT_EQ(first, W::kTimedOut);
  EXPECT_EQ(noted, W::kReady) << "an edge that came while no fiber waited was lost";
  EXPECT_LT(noted_ns, 100'000'000) << "the noted edge should end the park at once";
  EXPECT_EQ(got, "hi");
  EXPECT_EQ(taken, W::kTimedOut) << "a taken note woke a later park";
  EXPECT_EQ(writable, W::kReady);
  EXPECT_TRUE(f.on_loop_after.load());
  EXPECT_EQ(poll.load(), nullptr);
}

// One fiber waits on two sockets at once: it hears which one is ready, a
// Close from another thread ends the wait, and so does the deadline; a signal
// that is no close (a deadline change) wakes it to park again, leaving the
// loop to its other fibers; the descriptor of a socket closed meanwhile stays
// open until the fiber lets go.
TEST(EventLoopFibers, ADuplexWaitHearsEitherSocketAndItsClose) {
  if (!task::FibersEnabled()) GTEST_SKIP() << "fibers are off in this build";
  LoopsForTest one_loop(1);
  Pair a = MakePair(), b = MakePair(), other_pair = MakePair();
  auto* sa = dynamic_cast<SocketConn*>(a.server.get());
  auto* sb = dynamic_cast<SocketConn*>(b.server.get());
  ASSERT_TRUE(sa && sb);
  using DX = SocketDuplex;
  std::atomic<int> step{0};
  bool held = false;
  unsigned fired_b = 0, fired_write = 0, fired_a = 0, fired_close = 0;
  std::string got;
  Error timed, closed;
  OnLoopFiber f;
  f.Start([&] {
    SocketDuplex dx;
    held = dx.Hold(*sa, *sb);
    if (!held) return;
    char buf[16];
    // Drains what registering may find: nothing is there yet.
    for (int side = 0; side < 2; side++) (void)dx.Recv(side, buf, sizeof buf);
    timed = dx.Wait(DX::kRead0 | DX::kRead1, Clock::now() + 30ms, &fired_b);
    step = 1;
    (void)dx.Wait(DX::kRead0 | DX::kRead1, Clock::now() + 2s, &fired_b);
    auto r = dx.Recv(1, buf, sizeof buf);
    if (r.ok()) got.assign(buf, *r);
    (void)dx.Wait(DX::kWrite0, Clock::now() + 2s, &fired_write);
    step = 2;
    (void)dx.Wait(DX::kRead0, Clock::now() + 2s, &fired_a);
    (void)dx.Recv(0, buf, sizeof buf);
    step = 3;
    closed = dx.Wait(DX::kRead0 | DX::kRead1, Clock::now() + 2s, &fired_close);
    // Closed from elsewhere, the descriptor is still this fiber's to use.
    auto sent = dx.Send(0, "z", 1);
    if (!sent.ok() || *sent != 1) closed = errors::New("the held descriptor went with the close");
  });
  ASSERT_TRUE(WaitUntil([&] { return step.load() == 1; }));
  std::this_thread::sleep_for(20ms);  // parked by now
  ASSERT_FALSE(sa->SetReadDeadline(Clock::now() + 1h));  // signals the readers of a
  ASSERT_TRUE(other_pair.client->Write("y", 1).ok());
  std::string other;
  OnLoopFiber g;
  g.Start([&] {
    char ch = 0;
    auto r = other_pair.server->Read(&ch, 1);
    if (r.ok() && *r == 1) other.assign(1, ch);
  });
  ASSERT_TRUE(WaitUntil([&] { return g.done.load(); }, 5s)) << "the signalled wait kept the loop busy";
  EXPECT_EQ(other, "y");
  EXPECT_EQ(step.load(), 1) << "the signal ended the wait";
  ASSERT_TRUE(b.client->Write("hi", 2).ok());
  ASSERT_TRUE(WaitUntil([&] { return step.load() == 2; }));
  ASSERT_TRUE(a.client->Write("x", 1).ok());
  ASSERT_TRUE(WaitUntil([&] { return step.load() == 3; }));
  std::this_thread::sleep_for(20ms);
  (void)b.server->Close();
  ASSERT_TRUE(WaitUntil([&] { return f.done.load(); }, 5s));
  ASSERT_TRUE(held);
  EXPECT_TRUE(IsTimeout(timed)) << timed.Message();
  EXPECT_EQ(fired_b, DX::kRead1) << "only the socket that had input is ready";
  EXPECT_EQ(got, "hi");
  EXPECT_EQ(fired_write, DX::kWrite0);
  EXPECT_EQ(fired_a & DX::kRead0, DX::kRead0);
  EXPECT_TRUE(errors::Is(closed, ErrClosed())) << closed.Message();
  char c = 0;
  EXPECT_TRUE(a.client->Read(&c, 1).ok());
  EXPECT_EQ(c, 'z');
  EXPECT_TRUE(f.on_loop_after.load());
}

// A duplex's deadline holds from one wait to the next, whichever way it moves:
// input ends each wait before its deadline, and the wait after it ends at its
// own deadline, not at the one before (earlier or later).
TEST(EventLoopFibers, ADuplexWaitEndsAtEachWaitsOwnDeadline) {
  if (!task::FibersEnabled()) GTEST_SKIP() << "fibers are off in this build";
  using DX = SocketDuplex;
  struct Case {
    const char* name;
    std::chrono::milliseconds first;  // a wait that input ends
    std::chrono::milliseconds second;  // then one that nothing ends
  };
  const Case cases[] = {
      {"later after earlier", 50ms, 400ms},
      {"earlier after later", 3s, 100ms},
      {"the same deadline", 300ms, 0ms},  // 0: the first wait's deadline again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopsForTest one_loop(1);
    Pair a = MakePair(), b = MakePair();
    auto* sa = dynamic_cast<SocketConn*>(a.server.get());
    auto* sb = dynamic_cast<SocketConn*>(b.server.get());
    ASSERT_TRUE(sa && sb);
    ASSERT_TRUE(a.client->Write("in", 2).ok());
    bool held = false;
    Error first, second;
    unsigned fired = 0;
    Clock::time_point second_set, second_end;
    OnLoopFiber f;
    f.Start([&] {
      SocketDuplex dx;
      held = dx.Hold(*sa, *sb);
      if (!held) return;
      const Clock::time_point first_dl = Clock::now() + c.first;
      first = dx.Wait(DX::kRead0, first_dl, &fired);
      char buf[8];
      (void)dx.Recv(0, buf, sizeof buf);
      second_set = c.second.count() == 0 ? first_dl : Clock::now() + c.second;
      second = dx.Wait(DX::kRead0 | DX::kRead1, second_set, &fired);
      second_end = Clock::now();
    });
    ASSERT_TRUE(WaitUntil([&] { return f.done.load(); }, 10s));
    ASSERT_TRUE(held);
    EXPECT_FALSE(first) << first.Message();
    EXPECT_TRUE(IsTimeout(second)) << second.Message();
    EXPECT_GE(second_end, second_set) << "the wait ended before its deadline";
    EXPECT_LT(second_end, second_set + 2s) << "the wait outlived its deadline";
  }
}

// A fiber started from a loop's fiber parks with that loop: both wait on
// sockets at once, on the loop's own thread, and each is woken by its input
// without the loop being handed off.
TEST(EventLoopFibers, AFiberStartedOnALoopParksWithIt) {
  if (!task::FibersEnabled()) GTEST_SKIP() << "fibers are off in this build";
  LoopsForTest one_loop(1);
  Pair a = MakePair(), b = MakePair();
  std::mutex mu;
  std::string got_a, got_b;
  std::thread::id child_thread, starter_thread;
  std::atomic<bool> child_parked{false}, child_done{false}, child_on_loop{false};
  const void* starter_loop = nullptr;
  const void* child_loop = nullptr;
  OnLoopFiber f;
  f.Start([&] {
    starter_loop = EventLoops::CurrentLoop();
    bool started = task::GoOnFiber([&] {
      {
        std::lock_guard lock(mu);
        child_thread = std::this_thread::get_id();
        child_loop = EventLoops::CurrentLoop();
      }
      child_parked = true;
      char buf[8];
      auto n = b.server->Read(buf, sizeof buf);
      std::lock_guard lock(mu);
      if (n.ok()) got_b.assign(buf, *n);
      child_on_loop = EventLoops::OnLoopThread();
      child_done = true;
    });
    EXPECT_TRUE(started);
    {
      std::lock_guard lock(mu);
      starter_thread = std::this_thread::get_id();
    }
    char buf[8];
    auto n = a.server->Read(buf, sizeof buf);
    std::lock_guard lock(mu);
    if (n.ok()) got_a.assign(buf, *n);
  });
  ASSERT_TRUE(WaitUntil([&] { return child_parked.load(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(child_done.load());
  // The child's input first: the starter stays parked meanwhile.
  ASSERT_TRUE(b.client->Write("bee", 3).ok());
  ASSERT_TRUE(WaitUntil([&] { return child_done.load(); })) << "the started fiber was not woken";
  EXPECT_FALSE(f.done.load());
  ASSERT_TRUE(a.client->Write("ant", 3).ok());
  ASSERT_TRUE(WaitUntil([&] { return f.done.load(); }));
  std::lock_guard lock(mu);
  EXPECT_EQ(got_a, "ant");
  EXPECT_EQ(got_b, "bee");
  EXPECT_EQ(child_thread, starter_thread);
  EXPECT_EQ(child_thread, f.Thread());
  EXPECT_NE(starter_loop, nullptr);
  EXPECT_EQ(child_loop, starter_loop);
  EXPECT_TRUE(child_on_loop.load()) << "the started fiber runs as the loop's wake-ups do";
  EXPECT_TRUE(f.on_loop_after.load()) << "nothing blocked: the thread still runs the loop";
}

// A reader and a writer park on one socket at once, on one loop or on two;
// neither falls back to blocking (which would hand its loop off).
TEST(EventLoopFibers, AReaderAndAWriterParkOnOneSocketAtOnce) {
  if (!task::FibersEnabled()) GTEST_SKIP() << "fibers are off in this build";
  for (int loops : {1, 2}) {
    SCOPED_TRACE(loops);
    LoopsForTest n_loops(loops);
    Pair p = MakePair();
    int small = 16 << 10;
    setsockopt(p.server->PollFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(p.client->PollFd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string big(4 << 20, 'w');
    std::atomic<bool> reading{false}, writing{false};
    std::string got;
    Result<size_t> wrote = size_t{0};
    OnLoopFiber reader, writer;
    reader.Start([&] {
      reading = true;
      char buf[16];
      auto n = p.server->Read(buf, sizeof buf);
      if (n.ok()) got.assign(buf, *n);
    });
    ASSERT_TRUE(WaitUntil([&] { return reading.load(); }));
    writer.Start([&] {
      writing = true;
      wrote = p.server->Write(big.data(), big.size());
    });
    ASSERT_TRUE(WaitUntil([&] { return writing.load(); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(reader.done.load());
    EXPECT_FALSE(writer.done.load()) << "the send buffer should be full";

    // Input wakes the reader only.
    ASSERT_TRUE(p.client->Write("ping", 4).ok());
    ASSERT_TRUE(WaitUntil([&] { return reader.done.load(); }));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(writer.done.load());
    EXPECT_EQ(got, "ping");

    // Draining the peer wakes the writer.
    std::vector<char> sink(64 << 10);
    size_t total = 0;
    while (total < big.size()) {
      auto n = p.client->Read(sink.data(), sink.size());
      ASSERT_TRUE(n.ok());
      total += *n;
    }
    ASSERT_TRUE(WaitUntil([&] { return writer.done.load(); }));
    ASSERT_TRUE(wrote.ok());
    EXPECT_EQ(*wrote, big.size());
    EXPECT_TRUE(reader.on_loop_after.load()) << "the reader blocked instead of parking";
    EXPECT_TRUE(writer.on_loop_after.load()) << "the writer blocked instead of parking";
    if (loops == 1) {
      EXPECT_EQ(reader.Thread(), writer.Thread());
    }
  }
}

TEST(EventLoopFibers, ASocketUsedFromAnotherLoopIsStillHeard) {
  if (!task::FibersEnabled()) GTEST_SKIP() << "fibers are off in this build";
  LoopsForTest two_loops(2);
  Pair p = MakePair();
  std::string got[3];
  std::atomic<int> parked{0};
  std::vector<std::unique_ptr<OnLoopFiber>> fibers;
  // Waiters parked from this thread go to the loops in turn: a, b, a.
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    fibers.push_back(std::make_unique<OnLoopFiber>());
    fibers.back()->Start([&, i] {
      parked++;
      char buf[8];
      auto n = p.server->Read(buf, sizeof buf);
      if (n.ok()) got[i].assign(buf, *n);
    });
    ASSERT_TRUE(WaitUntil([&] { return parked.load() == i + 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(fibers.back()->done.load());
    std::string msg = "m" + std::to_string(i);
    ASSERT_TRUE(p.client->Write(msg.data(), msg.size()).ok());
    ASSERT_TRUE(WaitUntil([&] { return fibers.back()->done.load(); }, 2s)) << "the moved socket's input was not heard";
    EXPECT_EQ(got[i], msg);
    EXPECT_TRUE(fibers.back()->on_loop_after.load());
  }
  EXPECT_NE(fibers[0]->Thread(), fibers[1]->Thread());
}

// An event the loop took for a socket that is then closed, its record going
// to the next socket that parks, must not wake that park.
TEST(EventLoopFibers, AnEventForAClosedSocketWakesNoLaterPark) {
  if (!task::FibersEnabled()) GTEST_SKIP() << "fibers are off in this build";
  LoopsForTest one_loop(1);
  Pair s1 = MakePair(), s2 = MakePair(), s3 = MakePair(), stall = MakePair();
  std::atomic<bool> on_s1{false}, stalling{false};
  std::atomic<EventLoops::FiberPoll*> poll3{nullptr};
  EventLoops::FiberWait after_close{};
  int64_t waited_ns = 0;
  Error s2_read;
  OnLoopFiber x;
  x.Start([&] {
    char c;
    // s2 gets its registration in this loop's fiber set.
    (void)s2.server->SetReadDeadline(Clock::now() + 20ms);
    s2_read = s2.server->Read(&c, 1).error();
    (void)s2.server->SetReadDeadline(Deadline{});
    on_s1 = true;
    // Woken by the first of two events that the loop takes in one batch.
    (void)s1.server->Read(&c, 1);
    (void)s2.server->Close();  // the second event names s2's record
    int fd = s3.server->PollFd();
    int64_t start = SteadyNs();
    after_close = EventLoops::ParkFiberOn(fd, POLLIN, start + 300'000'000, &poll3, nullptr);
    waited_ns = SteadyNs() - start;
    EventLoops::FiberForget(fd, &poll3);
  });
  ASSERT_TRUE(WaitUntil([&] { return on_s1.load(); }));
  std::this_thread::sleep_for(20ms);
  // Holds the loop thread (without handing it off) while both edges come.
  InlineWaiter staller;
  staller.body = [&](bool) {
    stalling = true;
    std::this_thread::sleep_for(150ms);
  };
  ASSERT_TRUE(EventLoops::Default().Park(&staller, stall.server->PollFd(), Clock::now() + 10s,
                                         EventLoops::Wake::kInline));
  ASSERT_TRUE(stall.client->Write("x", 1).ok());
  ASSERT_TRUE(WaitUntil([&] { return stalling.load(); }));
  ASSERT_TRUE(s1.client->Write("a", 1).ok());
  ASSERT_TRUE(s2.client->Write("b", 1).ok());
  ASSERT_TRUE(WaitUntil([&] { return x.done.load(); }, 3s));
  EXPECT_TRUE(IsTimeout(s2_read));
  EXPECT_EQ(after_close, EventLoops::FiberWait::kTimedOut) << "a closed socket's event woke another park";
  EXPECT_GE(waited_ns, 250'000'000);
  ASSERT_TRUE(WaitUntil([&] { return staller.wakes.load() == 1; }));
}

// A park that ended by its deadline or by a waker leaves nothing behind that
// ends the fiber's next park elsewhere.
TEST(EventLoopFibers, EndedParksLeaveNoWaiterBehind) {
  if (!task::FibersEnabled()) GTEST_SKIP() << "fibers are off in this build";
  LoopsForTest one_loop(1);
  Pair a = MakePair(), b = MakePair();
  std::atomic<EventLoops::FiberPoll*> pa{nullptr}, pb{nullptr};
  std::atomic<bool> signalled{false}, to_be_woken{false}, on_b{false};
  using W = EventLoops::FiberWait;
  W timed{}, woken{}, elsewhere{};
  int64_t elsewhere_ns = 0;
  std::atomic<task::Fiber*> shared_fiber{nullptr};
  OnLoopFiber f;
  f.Start([&] {
    shared_fiber = task::CurrentFiber();
    timed = EventLoops::ParkFiberOn(a.server->PollFd(), POLLIN, SteadyNs() + 20'000'000, &pa, nullptr);
    // Woken by a waker (as Close and deadline changes do).
    to_be_woken = true;
    woken = EventLoops::ParkFiberOn(a.server->PollFd(), POLLIN, SteadyNs() + 2'000'000'000, &pa, &signalled);
    on_b = true;
    int64_t start = SteadyNs();
    elsewhere = EventLoops::ParkFiberOn(b.server->PollFd(), POLLIN, start + 300'000'000, &pb, nullptr);
    elsewhere_ns = SteadyNs() - start;
    EventLoops::FiberForget(a.server->PollFd(), &pa);
    EventLoops::FiberForget(b.server->PollFd(), &pb);
  });
  ASSERT_TRUE(WaitUntil([&] { return to_be_woken.load(); }));
  std::this_thread::sleep_for(20ms);
  signalled = true;
  task::WakeFiber(shared_fiber.load(), task::FiberWake::kSignal);
  ASSERT_TRUE(WaitUntil([&] { return on_b.load(); }));
  std::this_thread::sleep_for(30ms);
  // Input for the socket of the ended parks while the fiber waits on another one.
  ASSERT_TRUE(a.client->Write("late", 4).ok());
  ASSERT_TRUE(WaitUntil([&] { return f.done.load(); }, 3s));
  EXPECT_EQ(timed, W::kTimedOut);
  EXPECT_EQ(woken, W::kWoken);
  EXPECT_EQ(elsewhere, W::kTimedOut) << "input for an ended park woke the next one";
  EXPECT_GE(elsewhere_ns, 250'000'000);
}

// The epoll sets of this process that hold the file whose inode is ino under
// the number fd (from the sets' /proc fdinfo).
std::vector<int> EpollSetsHolding(int fd, unsigned long ino) {
  std::vector<int> sets;
  char path[64];
  for (int e = 0; e < 4096; e++) {
    char link[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", e);
    ssize_t n = ::readlink(path, link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    if (std::string_view(link) != "anon_inode:[eventpoll]") continue;
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", e);
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) continue;
    char line[256];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
      int tfd = -1;
      unsigned long tino = 0;
      const char* at = std::strstr(line, "ino:");
      if (std::sscanf(line, "tfd: %d", &tfd) == 1 && at != nullptr && std::sscanf(at, "ino:%lx", &tino) == 1) {
        found = tfd == fd && tino == ino;
      }
    }
    std::fclose(f);
    if (found) sets.push_back(e);
  }
  return sets;
}

bool AnEpollSetHolds(int fd, unsigned long ino) { return !EpollSetsHolding(fd, ino).empty(); }

unsigned long InodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
}

// Whether the epoll set epfd sits inside another one (its events cost the
// loop a second epoll_wait).
bool IsNestedSet(int epfd) { return AnEpollSetHolds(epfd, InodeOf(epfd)); }

// Where fd is registered: by how many sets, and how many of those are nested.
struct Sets {
  int total = 0;
  int nested = 0;
};
Sets RegistrationsOf(int fd) {
  Sets out;
  for (int set : EpollSetsHolding(fd, InodeOf(fd))) {
    out.total++;
    if (IsNestedSet(set)) out.nested++;
  }
  return out;
}

// A dialed or accepted socket's registration in the fiber set ends with its
// close, also when a duplicate of its descriptor keeps the socket open.
TEST(EventLoopFibers, AClosedSocketLeavesNoRegistrationBehind) {
  if (!task::FibersEnabled()) GTEST_SKIP() << "fibers are off in this build";
  LoopsForTest one_loop(1);
  for (bool duplicate : {false, true}) {
    SCOPED_TRACE(duplicate ? "duplicated" : "sole");
    Pair p = MakePair();
    const int fd = p.server->PollFd();
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    int dup = -1;
    if (duplicate) {
      auto d = static_cast<SocketConn&>(*p.server).Dup();
      ASSERT_TRUE(d.ok());
      dup = *d;
    }
    std::atomic<bool> registered{false};
    OnLoopFiber f;
    f.Start([&] {
      char c;
      (void)p.server->SetReadDeadline(Clock::now() + 20ms);
      (void)p.server->Read(&c, 1);  // parks: the socket joins the fiber set
      registered = AnEpollSetHolds(fd, st.st_ino);
      (void)p.server->Close();
    });
    ASSERT_TRUE(WaitUntil([&] { return f.done.load(); }, 3s));
    EXPECT_TRUE(registered.load()) << "the park did not register the socket";
    EXPECT_FALSE(AnEpollSetHolds(fd, st.st_ino)) << "the closed socket is still registered";
    if (dup >= 0) ::close(dup);
  }
}

// One descriptor is a fiber's, then a waiter's while a fiber of its wake-up
// waits on it too, then a fiber's alone again, then a waiter's again: every
// wake reaches whoever waits, and a socket only fibers wait on is registered
// in the loop's main set alone (one epoll_wait per wake-up).
TEST(EventLoopFibers, ADescriptorSwitchesBetweenWaiterAndFiberParks) {
  if (!task::FibersEnabled()) GTEST_SKIP() << "fibers are off in this build";
  LoopsForTest one_loop(1);
  auto& poller = EventLoops::Default();
  Pair p = MakePair();
  const int fd = p.server->PollFd();
  std::mutex mu;
  std::string got;
  auto note = [&](const Result<size_t>& n, const char* buf) {
    std::lock_guard lock(mu);
    if (n.ok()) got.append(buf, *n);
  };
  auto text = [&] {
    std::lock_guard lock(mu);
    return got;
  };

  // Starts f reading the socket on a fiber and lets it park.
  std::atomic<bool> reading{false};
  auto start_reading = [&](OnLoopFiber& f) {
    reading = false;
    f.Start([&] {
      reading = true;
      char buf[8];
      note(p.server->Read(buf, sizeof buf), buf);
    });
    EXPECT_TRUE(WaitUntil([&] { return reading.load(); }));
    std::this_thread::sleep_for(20ms);
  };

  // A fiber alone: the main set holds the socket, no nested set.
  OnLoopFiber first;
  start_reading(first);
  Sets alone = RegistrationsOf(fd);
  EXPECT_EQ(alone.total, 1);
  EXPECT_EQ(alone.nested, 0) << "a socket only a fiber waits on sits in a nested set";
  ASSERT_TRUE(p.client->Write("a", 1).ok());
  ASSERT_TRUE(WaitUntil([&] { return first.done.load(); }));
  EXPECT_EQ(text(), "a");

  // A waiter takes the descriptor; its wake-up reads what came, then waits on
  // the socket on its fiber while the waiter still holds it (out, serving).
  std::atomic<int> round{0};
  std::atomic<bool> body_parked{false}, body_done{false};
  Sets both;
  InlineWaiter w;
  w.body = [&](bool) {
    task::FiberYieldScope scope;
    char buf[8];
    note(p.server->Read(buf, sizeof buf), buf);
    if (round.load() == 0) {
      body_parked = true;
      note(p.server->Read(buf, sizeof buf), buf);
    }
    body_done = true;
  };
  ASSERT_EQ(poller.Arm(&w, fd, Clock::now() + 10s), EventLoops::ArmResult::kParked);
  ASSERT_TRUE(p.client->Write("b", 1).ok());
  ASSERT_TRUE(WaitUntil([&] { return body_parked.load(); }));
  std::this_thread::sleep_for(20ms);
  both = RegistrationsOf(fd);
  EXPECT_EQ(both.total, 2) << "the waiter's registration and the fiber's";
  EXPECT_EQ(both.nested, 1);
  EXPECT_FALSE(body_done.load());
  ASSERT_TRUE(p.client->Write("c", 1).ok());
  ASSERT_TRUE(WaitUntil([&] { return body_done.load(); })) << "the fiber under the waiter was not woken";
  ASSERT_TRUE(WaitUntil([&] { return w.wakes.load() == 1; }));
  EXPECT_EQ(text(), "abc");

  // The waiter again (the input it missed while out was all read).
  round = 1;
  body_done = false;
  ASSERT_EQ(poller.ArmUntilParked(&w, fd, Clock::now() + 10s), EventLoops::ArmResult::kParked);
  ASSERT_TRUE(p.client->Write("d", 1).ok());
  ASSERT_TRUE(WaitUntil([&] { return w.wakes.load() == 2; }));
  EXPECT_EQ(text(), "abcd");

  // The waiter gives the descriptor up: the fiber registration takes the main
  // set's entry again, and a fiber is woken through it.
  poller.Forget(&w);
  Sets after = RegistrationsOf(fd);
  EXPECT_EQ(after.total, 1);
  EXPECT_EQ(after.nested, 0) << "the fiber registration stayed nested after its waiter left";
  OnLoopFiber again;
  start_reading(again);
  EXPECT_FALSE(again.done.load());
  ASSERT_TRUE(p.client->Write("e", 1).ok());
  ASSERT_TRUE(WaitUntil([&] { return again.done.load(); })) << "the fiber lost its wake with the waiter's leaving";
  EXPECT_EQ(text(), "abcde");

  // And a waiter once more.
  InlineWaiter w2;
  std::atomic<bool> w2_read{false};
  w2.body = [&](bool) {
    char buf[8];
    note(p.server->Read(buf, sizeof buf), buf);
    w2_read = true;
  };
  ASSERT_EQ(poller.Arm(&w2, fd, Clock::now() + 10s), EventLoops::ArmResult::kParked);
  ASSERT_TRUE(p.client->Write("f", 1).ok());
  ASSERT_TRUE(WaitUntil([&] { return w2_read.load(); }));
  EXPECT_EQ(text(), "abcdef");
  EXPECT_TRUE(again.on_loop_after.load());
}

// A fiber parked (writing, its peer not reading) on a socket whose main-set
// entry a waiter takes for input, and gives up again, keeps its wake; so does
// a spent one-shot waiter's entry, which the main set still holds.
TEST(EventLoopFibers, AParkedFiberKeepsItsWakeWhileAWaiterTakesAndLeavesItsSocket) {
  if (!task::FibersEnabled()) GTEST_SKIP() << "fibers are off in this build";
  LoopsForTest one_loop(1);
  auto& poller = EventLoops::Default();
  for (bool one_shot : {false, true}) {
    SCOPED_TRACE(one_shot ? "one-shot waiter first" : "armed waiter while parked");
    Pair p = MakePair();
    const int fd = p.server->PollFd();
    int small = 16 << 10;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(p.client->PollFd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    InlineWaiter w;
    if (one_shot) {
      // Woken once by Park and left: its disabled entry stays in the main set.
      ASSERT_TRUE(poller.Park(&w, fd, Clock::now() + 10s));
      ASSERT_TRUE(p.client->Write("x", 1).ok());
      ASSERT_TRUE(WaitUntil([&] { return w.wakes.load() == 1; }));
      char c;
      ASSERT_EQ(*p.server->Read(&c, 1), 1u);
    }
    const std::string big(2 << 20, 'w');
    std::atomic<bool> writing{false};
    Result<size_t> wrote = size_t{0};
    OnLoopFiber writer;
    writer.Start([&] {
      writing = true;
      wrote = p.server->Write(big.data(), big.size());
    });
    ASSERT_TRUE(WaitUntil([&] { return writing.load(); }));
    std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(writer.done.load()) << "the send buffer should be full";
    if (!one_shot) {
      ASSERT_EQ(poller.Arm(&w, fd, Clock::now() + 10s), EventLoops::ArmResult::kParked);
      ASSERT_TRUE(p.client->Write("y", 1).ok());
      ASSERT_TRUE(WaitUntil([&] { return w.wakes.load() == 1; })) << "the waiter missed its input";
      char c;
      ASSERT_EQ(*p.server->Read(&c, 1), 1u);
    }
    EXPECT_FALSE(writer.done.load());
    // Part of the output is taken while the waiter holds the descriptor, the
    // rest after it left.
    std::vector<char> sink(64 << 10);
    size_t total = 0;
    while (total < big.size() / 2) {
      auto n = p.client->Read(sink.data(), sink.size());
      ASSERT_TRUE(n.ok());
      total += *n;
    }
    poller.Forget(&w);
    while (total < big.size()) {
      auto n = p.client->Read(sink.data(), sink.size());
      ASSERT_TRUE(n.ok());
      total += *n;
    }
    ASSERT_TRUE(WaitUntil([&] { return writer.done.load(); })) << "the parked writer lost its wake";
    ASSERT_TRUE(wrote.ok());
    EXPECT_EQ(*wrote, big.size());
    EXPECT_TRUE(writer.on_loop_after.load()) << "the writer blocked instead of parking";
    Sets after = RegistrationsOf(fd);
    EXPECT_EQ(after.total, 1);
    EXPECT_EQ(after.nested, 0);
  }
}

// A socket closed from another thread while a fiber is parked on it: the
// fiber wakes with the close, and a connection that gets the freed number is
// served as a waiter and as a fiber's socket as if it were the first.
TEST(EventLoopFibers, ACloseDuringAParkWakesTheFiberAndFreesTheNumber) {
  if (!task::FibersEnabled()) GTEST_SKIP() << "fibers are off in this build";
  LoopsForTest one_loop(1);
  auto& poller = EventLoops::Default();
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Connections queued to be accepted once the socket is closed: one of them
  // gets its number (the lowest free one, with the holes below it filled).
  std::vector<std::shared_ptr<Conn>> queued;
  for (int i = 0; i < 16; i++) {
    auto c = Dial(context::Background(), "tcp", (*l)->Addr().String());
    ASSERT_TRUE(c.ok());
    queued.push_back(*c);
  }
  Pair p = MakePair();
  const int old_fd = p.server->PollFd();
  std::atomic<bool> reading{false};
  Error read_err;
  OnLoopFiber f;
  f.Start([&] {
    reading = true;
    char buf[8];
    read_err = p.server->Read(buf, sizeof buf).error();
  });
  ASSERT_TRUE(WaitUntil([&] { return reading.load(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(RegistrationsOf(old_fd).total, 1);
  std::thread closer([&] { (void)p.server->Close(); });
  closer.join();
  ASSERT_TRUE(WaitUntil([&] { return f.done.load(); }, 1s)) << "Close did not reach the parked fiber";
  EXPECT_TRUE(read_err);
  EXPECT_TRUE(f.on_loop_after.load());

  std::vector<std::shared_ptr<Conn>> accepted;
  std::shared_ptr<Conn> server, client;
  for (size_t i = 0; i < queued.size() && server == nullptr; i++) {
    auto s = (*l)->Accept();
    ASSERT_TRUE(s.ok());
    accepted.push_back(*s);
    if ((*s)->PollFd() == old_fd) server = *s;
  }
  ASSERT_NE(server, nullptr) << "no accepted connection took the closed socket's number";
  // Accepted in the order they were dialed.
  client = queued[accepted.size() - 1];
  const int fd = server->PollFd();
  InlineWaiter w;
  std::atomic<bool> parked{false}, done{false};
  std::string got;
  w.body = [&](bool) {
    task::FiberYieldScope scope;
    char buf[8];
    auto n = server->Read(buf, sizeof buf);
    if (n.ok()) got.append(buf, *n);
    parked = true;
    n = server->Read(buf, sizeof buf);
    if (n.ok()) got.append(buf, *n);
    done = true;
  };
  ASSERT_EQ(poller.Arm(&w, fd, Clock::now() + 10s), EventLoops::ArmResult::kParked);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(w.entered.load(), 0) << "an event of the closed socket woke the new waiter";
  ASSERT_TRUE(client->Write("new", 3).ok());
  ASSERT_TRUE(WaitUntil([&] { return parked.load(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(client->Write("er", 2).ok());
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  ASSERT_TRUE(WaitUntil([&] { return w.wakes.load() == 1; }));
  EXPECT_EQ(got, "newer");
  poller.Forget(&w);
  (void)server->Close();
  EXPECT_EQ(RegistrationsOf(fd).total, 0);
}

// Many fibers parked on one loop at once, each on a socket of its own, each
// echoing a few rounds: every one is woken by its own input only, all on the
// loop's thread, which is never handed off.
TEST(EventLoopFibers, ManyFibersParkOnOneLoop) {
  if (!task::FibersEnabled()) GTEST_SKIP() << "fibers are off in this build";
  LoopsForTest one_loop(1);
  constexpr int kFibers = 64;
  constexpr int kRounds = 3;
  std::vector<Pair> pairs;
  for (int i = 0; i < kFibers; i++) pairs.push_back(MakePair());
  std::atomic<int> parked{0};
  std::vector<std::unique_ptr<OnLoopFiber>> fibers;
  std::vector<int> echoed(kFibers, 0);
  for (int i = 0; i < kFibers; i++) {
    fibers.push_back(std::make_unique<OnLoopFiber>());
    fibers.back()->Start([&, i] {
      parked++;
      for (int r = 0; r < kRounds; r++) {
        char buf[32];
        auto n = pairs[i].server->Read(buf, sizeof buf);
        if (!n.ok() || !pairs[i].server->Write(buf, *n).ok()) return;
        echoed[i]++;
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return parked.load() == kFibers; }, 5s));
  for (int r = 0; r < kRounds; r++) {
    SCOPED_TRACE(r);
    // The last parked first: wakes come in no order of their parks.
    for (int i = kFibers - 1; i >= 0; i--) {
      std::string msg = std::to_string(i) + "/" + std::to_string(r);
      ASSERT_TRUE(pairs[i].client->Write(msg.data(), msg.size()).ok());
    }
    for (int i = 0; i < kFibers; i++) {
      std::string msg = std::to_string(i) + "/" + std::to_string(r);
      std::string back(msg.size(), '\0');
      size_t have = 0;
      while (have < back.size()) {
        auto n = pairs[i].client->Read(back.data() + have, back.size() - have);
        ASSERT_TRUE(n.ok());
        have += *n;
      }
      EXPECT_EQ(back, msg);
    }
  }
  for (int i = 0; i < kFibers; i++) {
    ASSERT_TRUE(WaitUntil([&] { return fibers[i]->done.load(); })) << i;
    EXPECT_EQ(echoed[i], kRounds);
    EXPECT_TRUE(fibers[i]->on_loop_after.load()) << i << " blocked instead of parking";
    EXPECT_EQ(fibers[i]->Thread(), fibers[0]->Thread());
    EXPECT_EQ(RegistrationsOf(pairs[i].server->PollFd()).nested, 0);
  }
}

// A listening socket a fiber accepted from (its registration in the loop's
// main set) is still watched by the loops when accepting moves onto them, and
// a fiber accepts from it again once they let go.
TEST(EventLoopFibers, AListenerAFiberAcceptedFromIsWatchedByTheLoopsLater) {
  if (!task::FibersEnabled()) GTEST_SKIP() << "fibers are off in this build";
  LoopsForTest one_loop(1);
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const std::string addr = (*l)->Addr().String();
  auto accept_on_fiber = [&] {
    std::atomic<bool> accepting{false};
    std::shared_ptr<Conn> got;
    OnLoopFiber f;
    f.Start([&] {
      accepting = true;
      auto c = (*l)->Accept();
      if (c.ok()) got = *c;
    });
    EXPECT_TRUE(WaitUntil([&] { return accepting.load(); }));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(f.done.load());
    auto c = Dial(context::Background(), "tcp", addr);
    EXPECT_TRUE(c.ok());
    EXPECT_TRUE(WaitUntil([&] { return f.done.load(); })) << "the fiber's accept was not woken";
    EXPECT_NE(got, nullptr);
    EXPECT_TRUE(f.on_loop_after.load()) << "the accept blocked instead of parking";
  };
  accept_on_fiber();
  {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    testsupport::LoopAccepting acc(*l, ctx);
    std::vector<std::shared_ptr<Conn>> clients;
    for (int i = 0; i < 3; i++) {
      auto c = Dial(context::Background(), "tcp", addr);
      ASSERT_TRUE(c.ok());
      clients.push_back(*c);
    }
    EXPECT_TRUE(acc.WaitCount(3)) << acc.result.Message();
    EXPECT_EQ(acc.off_loop.load(), 0);
    cancel();
    ASSERT_TRUE(acc.WaitReturned());
    EXPECT_TRUE(errors::Is(acc.result, context::Canceled())) << acc.result.Message();
  }
  accept_on_fiber();
}

}  // namespace
}  // namespace net
