/*
 * Exercises the back-off table, the retry loop and the job queue without waiting out their long
 * pauses. Retry tests run on a fake clock that the test moves by hand; where the loop has to pause
 * and resume, it runs in a second thread and the test waits for its sleep before advancing. Queue
 * tests use one worker and hold its first job at a gate, which fixes what is queued or running
 * when the next Submit arrives. The last test checks the fake clock itself, since the others rely
 * on it.
 */
#include "vantle/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/errors/errorf.h"
#include "vantle/log.h"
#include "vantle/vantle_test_support.h"

namespace vantle {
namespace {

const timeutil::Time T0 = timeutil::Time::Date(2026, 1, 1, 0, 0, 0, 0);

TEST(RenewalBackoff, HoldsBackByTheTableAndGivesUpAfterThirtyDays) {
  RenewalBackoff b;
  EXPECT_TRUE(b.readyForAsOf("k", T0));
  EXPECT_FALSE(b.recordFailure("k", T0));
  // One nanosecond short of the first wait is still too early; the full minute is enough.
  EXPECT_FALSE(b.readyForAsOf("k", T0.Add(timeutil::Minute - timeutil::Nanosecond)));
  EXPECT_TRUE(b.readyForAsOf("k", T0.Add(timeutil::Minute)));
  timeutil::Time t = T0;
  // With the failure above this makes 26. The index reaches 24 at the 25th, and the 26th must stay
  // there instead of running off the table. All carry the time T0, so the 30-day limit plays no
  // part.
  for (int i = 1; i < 26; i++) EXPECT_FALSE(b.recordFailure("k", t));
  EXPECT_FALSE(b.readyForAsOf("k", t.Add(timeutil::Hour * 6 - timeutil::Second)));
  EXPECT_TRUE(b.readyForAsOf("k", t.Add(timeutil::Hour * 6)));
  // Exactly 30 days after the first failure already counts as giving up.
  EXPECT_TRUE(b.recordFailure("k", T0.Add(maxRetryDuration)));
  // T0 lies before the last nextAttempt, so this is true only because giving up erased the key.
  EXPECT_TRUE(b.readyForAsOf("k", T0));
  b.recordFailure("other", T0);
  b.clear("other");
  EXPECT_TRUE(b.readyForAsOf("other", T0));
}

TEST(DoWithRetry, RetriesOnTheTableUntilSuccess) {
  auto clock = std::make_shared<testkit::FakeClock>(T0);
  std::vector<int> seen;
  std::vector<timeutil::Time> at;
  auto fut = std::async(std::launch::async, [&] {
    return doWithRetry(context::Background(), DefaultLogger(), *clock, [&](const context::Context& ctx) -> Error {
      seen.push_back(*AttemptCount(ctx));
      at.push_back(clock->Now());
      return seen.size() < 4 ? errors::New("not yet") : Error();
    });
  });
  for (int i = 0; i < 3; i++) {
    // The loop must be asleep before the clock moves; advanced earlier, its wait would start from
    // the later time and the step would not wake it.
    ASSERT_TRUE(clock->WaitForSleepCalls(i + 1)) << "no pause after attempt " << i + 1;
    clock->Advance(retryIntervals[i]);
  }
  // get() also ends the other thread's use of seen and at, so they can be read below without a
  // lock.
  EXPECT_FALSE(fut.get());
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
  // The fourth attempt comes after waits of 1, 2 and 2 minutes.
  EXPECT_TRUE(at[3].Equal(T0.Add(timeutil::Minute * 5)));
}

TEST(DoWithRetry, StopsAtOnceForNoRetryAndCancellation) {
  auto clock = std::make_shared<testkit::FakeClock>(T0);
  int calls = 0;
  Error err = doWithRetry(context::Background(), DefaultLogger(), *clock, [&](const context::Context&) {
    calls++;
    return ErrNoRetry(errors::New("pointless"));
  });
  EXPECT_TRUE(IsNoRetry(err));
  // The no-retry wrapper leaves the message of its cause unchanged.
  EXPECT_EQ(err.Message(), "pointless");
  EXPECT_EQ(calls, 1);

  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  calls = 0;
  err = doWithRetry(ctx, DefaultLogger(), *clock, [&](const context::Context&) {
    calls++;
    return errors::New("x");
  });
  // The result must be the cancellation and not the "x" of op. The context is checked before the
  // first attempt, so op is not expected to run, though one call is tolerated.
  EXPECT_TRUE(errors::Is(err, context::Canceled()));
  EXPECT_LE(calls, 1);
}

TEST(DoWithRetry, ReportsAnExceededDeadlineAsSuch) {
  auto clock = std::make_shared<testkit::FakeClock>(T0);
  // Nobody advances the fake clock, so only the context's deadline can end the one-minute pause
  // after the first failure.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), timeutil::Millisecond * 50);
  Error err = doWithRetry(ctx, DefaultLogger(), *clock,
                          [&](const context::Context&) { return errors::New("failing"); });
  cancel();
  EXPECT_TRUE(errors::Is(err, context::DeadlineExceeded())) << err.Message();
}

TEST(DoWithRetry, GivesUpAfterThirtyDays) {
  auto clock = std::make_shared<testkit::FakeClock>(T0);
  std::atomic<int> calls{0};
  auto fut = std::async(std::launch::async, [&] {
    return doWithRetry(context::Background(), DefaultLogger(), *clock, [&](const context::Context&) {
      calls++;
      return errors::New("always");
    });
  });
  // Jump past the limit while the loop waits after its first failure.
  ASSERT_TRUE(clock->WaitForSleepCalls(1)) << "no pause after the first attempt";
  clock->Advance(maxRetryDuration);
  EXPECT_EQ(fut.get().Message(), "always");
  // One call before the jump and one after it; the second finds 30 days elapsed and its error is
  // returned.
  EXPECT_EQ(calls.load(), 2);
}

TEST(JobManager, NamedJobsAreDroppedWhileQueuedOrRunning) {
  JobManager m(1);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0}, unnamed{0};
  m.Submit(DefaultLogger(), "renew_a", [&]() -> Error {
    // Keeps the name renew_a taken until the gate opens, so the next Submit is certain to meet a
    // duplicate.
    gate.wait();
    ran++;
    return {};
  });
  m.Submit(DefaultLogger(), "renew_a", [&]() -> Error {
    // Adding 100 makes a wrongly accepted duplicate plain: ran would be 101.
    ran += 100;
    return {};
  });
  for (int i = 0; i < 3; i++) {
    // An empty name skips the duplicate check, so all three run.
    m.Submit(DefaultLogger(), "", [&]() -> Error {
      unnamed++;
      return {};
    });
  }
  release.set_value();
  m.Wait();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(unnamed.load(), 3);
  // Finished (even by throwing): the name is free again.
  m.Submit(DefaultLogger(), "renew_a", []() -> Error { throw std::runtime_error("boom"); });
  m.Wait();
  m.Submit(DefaultLogger(), "renew_a", [&]() -> Error {
    ran++;
    return {};
  });
  m.Wait();
  EXPECT_EQ(ran.load(), 2);
}

// A job that throws does not take its worker away from the jobs queued behind it.
TEST(JobManager, AThrowingJobLeavesItsWorkerToTheQueue) {
  // One thrower for each catch branch of the worker: a std::exception and a value of another type.
  const std::function<Error()> throwers[] = {
      []() -> Error { throw std::runtime_error("boom"); },
      []() -> Error { throw 7; },
  };
  for (const auto& thrower : throwers) {
    JobManager m(1);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> ran{0};
    m.Submit(DefaultLogger(), "renew_a", [&]() -> Error {
      gate.wait();
      return thrower();
    });
    // Submitted while the only worker is held at the gate, so no second worker starts and renew_b
    // depends on the first one surviving the throw.
    m.Submit(DefaultLogger(), "renew_b", [&]() -> Error {
      ran++;
      return {};
    });
    release.set_value();
    ASSERT_TRUE(m.Wait(timeutil::Second * 30)) << "the job queued behind a throwing one never ran";
    EXPECT_EQ(ran.load(), 1);
  }
}

// A sleep on a context that has already ended returns at once with its error (the
// maintenance task may reach its sleep just after the cache was stopped).
TEST(FakeClock, SleepOnAnEndedContextReturnsAtOnce) {
  auto clock = std::make_shared<testkit::FakeClock>(T0);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  auto slept = std::make_shared<std::promise<Error>>();
  std::future<Error> result = slept->get_future();
  // Detached: a sleep that never returns fails this test instead of hanging the run.
  std::thread([clock, ctx = ctx, slept] { slept->set_value(clock->Sleep(ctx, timeutil::Hour)); }).detach();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "Sleep did not return";
  EXPECT_TRUE(errors::Is(result.get(), context::Canceled()));
  EXPECT_TRUE(clock->Now().Equal(T0));
}

}  // namespace
}  // namespace vantle
