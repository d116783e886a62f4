#include "platform/task/fiber.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace task {
namespace {

constexpr int64_t kMs = 1000000;

// A fiber that fills a part of its stack, parks a few times and checks the
// bytes are still its own.
struct Job {
  int id = 0;
  int parks = 0;
  int64_t sleep_ns = 0;
  bool intact = false;
  uintptr_t page = 0;  // a page of the stack it ran on
};

void RunJob(void* p) {
  auto* job = static_cast<Job*>(p);
  volatile unsigned char buf[8192];
  for (size_t i = 0; i < sizeof buf; i++) buf[i] = static_cast<unsigned char>(job->id + i);
  job->page = reinterpret_cast<uintptr_t>(&buf[0]) & ~(static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) - 1);
  bool ok = true;
  for (int n = 0; n < job->parks; n++) {
    FiberSleep(job->sleep_ns);
    for (size_t i = 0; i < sizeof buf; i++) ok = ok && buf[i] == static_cast<unsigned char>(job->id + i);
  }
  job->intact = ok;
}

// Runs jobs as fibers of a thread of their own, all started before any ends.
void RunBurst(std::vector<Job>& jobs) {
  std::thread host([&] {
    for (Job& j : jobs) RunOnFiber(&RunJob, &j);
    ServeFibersUntilDone();
  });
  host.join();
}

bool Resident(uintptr_t page) {
  unsigned char v = 0;
  if (mincore(reinterpret_cast<void*>(page), static_cast<size_t>(sysconf(_SC_PAGESIZE)), &v) != 0) return true;
  return (v & 1) != 0;
}

// Runs fn on a fiber (in a yield scope) of a thread of its own and serves that
// thread's fibers until all have ended.
void OnHostFiber(std::function<void()> fn) {
  std::thread host([&] {
    RunOnFiber(
        [](void* p) {
          FiberYieldScope may_park;
          (*static_cast<std::function<void()>*>(p))();
        },
        &fn);
    ServeFibersUntilDone();
  });
  host.join();
}

TEST(Fiber, GoOnFiberRunsBesideItsStarterOnTheSameThread) {
  if (!FibersEnabled()) GTEST_SKIP() << "no fibers in this build";
  std::mutex mu;
  FiberCond cond;
  std::string trace;
  bool go = false, child_done = false;
  std::thread::id starter_thread, child_thread;
  bool child_could_yield = false, started = false, refused_in_no_yield = true, ran_in_no_yield = false;
  OnHostFiber([&] {
    starter_thread = std::this_thread::get_id();
    started = GoOnFiber([&] {
      child_thread = std::this_thread::get_id();
      child_could_yield = FiberCanYield();
      std::unique_lock lk(mu);
      trace += "c";
      // Parks: its starter goes on meanwhile.
      while (!go) cond.Wait(lk);
      trace += "C";
      child_done = true;
      cond.NotifyAll();
    });
    {
      std::unique_lock lk(mu);
      trace += "s";  // the child ran up to its park first
      go = true;
      cond.NotifyAll();
      while (!child_done) cond.Wait(lk);
      trace += "S";
    }
    NoFiberYield no_yield;
    refused_in_no_yield = !GoOnFiber([&] { ran_in_no_yield = true; });
  });
  EXPECT_TRUE(started);
  EXPECT_EQ(trace, "csCS");
  EXPECT_EQ(starter_thread, child_thread) << "a started fiber stays on its starter's thread";
  EXPECT_TRUE(child_could_yield) << "the started fiber runs in a yield scope";
  EXPECT_TRUE(refused_in_no_yield);
  EXPECT_FALSE(ran_in_no_yield);

  // Off a fiber nothing is run.
  bool ran = false;
  EXPECT_FALSE(GoOnFiber([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(Fiber, FiberCondWakesParkedFibersAndBlockedThreadsAlike) {
  if (!FibersEnabled()) GTEST_SKIP() << "no fibers in this build";
  std::mutex mu;
  FiberCond cond;
  int stage = 0;
  std::atomic<bool> fibers_waiting{false};
  int woken_fibers = 0;
  // Two fibers of one thread park on the condition; a plain thread makes it true.
  std::thread notifier([&] {
    while (!fibers_waiting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lk(mu);
    stage = 1;
    cond.NotifyAll();
  });
  OnHostFiber([&] {
    auto wait_stage1 = [&] {
      std::unique_lock lk(mu);
      while (stage < 1) cond.Wait(lk);
      woken_fibers++;
    };
    ASSERT_TRUE(GoOnFiber(wait_stage1));
    fibers_waiting = true;
    wait_stage1();
  });
  notifier.join();
  EXPECT_EQ(woken_fibers, 2);

  // A thread waits (it blocks: no fiber); a fiber makes the condition true.
  std::thread waiter([&] {
    std::unique_lock lk(mu);
    while (stage < 2) cond.Wait(lk);
    stage = 3;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  OnHostFiber([&] {
    std::lock_guard lk(mu);
    stage = 2;
    cond.NotifyAll();
  });
  waiter.join();
  EXPECT_EQ(stage, 3);
}

TEST(Fiber, SpareStacksGiveTheirPagesBackOnlyWhenLeftUnused) {
  if (!FibersEnabled()) GTEST_SKIP() << "no fibers in this build";
  // A burst: many requests parked at once, each on a stack of its own.
  std::vector<Job> burst(700);
  for (size_t i = 0; i < burst.size(); i++) burst[i] = Job{static_cast<int>(i), 2, kMs, false, 0};
  RunBurst(burst);
  for (const Job& j : burst) ASSERT_TRUE(j.intact) << j.id;

  // Parked fibers through the trims that follow: stacks in use keep their bytes
  // while the spare ones left over from the burst give their pages back.
  std::vector<Job> parked(300);
  for (size_t i = 0; i < parked.size(); i++) parked[i] = Job{static_cast<int>(i * 7), 12, 250 * kMs, false, 0};
  RunBurst(parked);
  for (const Job& j : parked) EXPECT_TRUE(j.intact) << j.id;
  int released = 0;
  for (const Job& j : burst) released += Resident(j.page) ? 0 : 1;
  EXPECT_GT(released, 0) << "no stack of the burst gave its pages back";
  for (const Job& j : parked) EXPECT_TRUE(Resident(j.page)) << "a stack in use lost its pages";

  // Stacks without their pages serve again, from zeroed pages.
  std::vector<Job> again(1000);
  for (size_t i = 0; i < again.size(); i++) again[i] = Job{static_cast<int>(i * 3), 1, kMs, false, 0};
  RunBurst(again);
  for (const Job& j : again) EXPECT_TRUE(j.intact) << j.id;
}

}  // namespace
}  // namespace task
