#include "platform/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/errors/errorf.h"

namespace context {
namespace {

const int kKey = 0;

TEST(Context, CancelPropagatesToChildrenWithCause) {
  auto [parent, cancel] = WithCancelCause(Background());
  auto [child, child_cancel] = WithCancel(parent);
  Context valued = WithValue(child, &kKey, std::string("v"));
  EXPECT_FALSE(valued.Done());
  Error cause = errors::New("shutting down");
  cancel(cause);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(valued.Done());
  EXPECT_EQ(child.Err(), Canceled());
  EXPECT_EQ(valued.Cause(), cause);
  ASSERT_NE(valued.ValueAs<std::string>(&kKey), nullptr);
  EXPECT_EQ(*valued.ValueAs<std::string>(&kKey), "v");
  child_cancel();
}

TEST(Context, ChildCancelLeavesParentRunning) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, child_cancel] = WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(Context, DeadlineEndsWaits) {
  auto [ctx, cancel] = WithTimeout(Background(), timeutil::Millisecond * 20);
  auto start = Clock::now();
  EXPECT_TRUE(ctx.WaitFor(timeutil::Second * 5));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());
  EXPECT_EQ(Sleep(ctx, timeutil::Second), DeadlineExceeded());
  cancel();
}

TEST(Context, AfterFuncRunsOnceAndCanBeStopped) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> ran{0}, stopped{0};
  ctx.AfterFunc([&] { ++ran; });
  auto id = ctx.AfterFunc([&] { ++stopped; });
  EXPECT_TRUE(ctx.StopAfterFunc(id));
  std::thread t([c = cancel] { c(); });
  t.join();
  cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(stopped.load(), 0);
  // Registering after the end runs at once.
  EXPECT_EQ(ctx.AfterFunc([&] { ++ran; }), 0u);
  EXPECT_EQ(ran.load(), 2);
}

TEST(Context, WithoutCancelKeepsValuesOnly) {
  auto [ctx, cancel] = WithCancel(WithValue(Background(), &kKey, 7));
  cancel();
  Context detached = WithoutCancel(ctx);
  EXPECT_FALSE(detached.Done());
  ASSERT_NE(detached.ValueAs<int>(&kKey), nullptr);
}

}  // namespace
}  // namespace context
