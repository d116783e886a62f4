#include "platform/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

// A slot's node is reused only when no copy of its last child is left: a kept
// copy sees its own value and parent whatever later uses give, and Release lets
// go of the parent's values.
TEST(Context, ValueSlotReusesOnlyAnUnsharedNode) {
  const int other_key = 0;
  auto held = std::make_shared<int>(7);
  Context parent_a = WithValue(Background(), &other_key, held);
  Context parent_b = WithValue(Background(), &other_key, std::make_shared<int>(8));
  ValueSlot slot;

  Context first = slot.With(parent_a, &kKey, 1);
  const std::any* first_node_value = first.Value(&kKey);
  Context kept = first;  // a copy outlives the use
  first = Context();
  Context second = slot.With(parent_b, &kKey, 2);
  EXPECT_NE(second.Value(&kKey), first_node_value) << "a shared node must not be reused";
  EXPECT_EQ(*kept.ValueAs<int>(&kKey), 1);
  EXPECT_EQ(**kept.ValueAs<std::shared_ptr<int>>(&other_key), 7);
  EXPECT_EQ(*second.ValueAs<int>(&kKey), 2);
  EXPECT_EQ(**second.ValueAs<std::shared_ptr<int>>(&other_key), 8);

  const std::any* second_node_value = second.Value(&kKey);
  second = Context();
  Context third = slot.With(parent_a, &kKey, 3);
  EXPECT_EQ(third.Value(&kKey), second_node_value) << "an unshared node is reused";
  EXPECT_EQ(*third.ValueAs<int>(&kKey), 3);
  EXPECT_EQ(**third.ValueAs<std::shared_ptr<int>>(&other_key), 7);
  EXPECT_EQ(*kept.ValueAs<int>(&kKey), 1);

  // Released with no copy left, the slot keeps none of parent_a's values alive.
  third = Context();
  kept = Context();
  parent_a = Context();
  EXPECT_GT(held.use_count(), 1);
  slot.Release();
  EXPECT_EQ(held.use_count(), 1);
  // And works on after that.
  Context fourth = slot.With(parent_b, &kKey, 4);
  EXPECT_EQ(*fourth.ValueAs<int>(&kKey), 4);
  EXPECT_NE(fourth.Value(&other_key), nullptr);
}

TEST(Context, ValueSlotWithSameKeepsItsValueOnlyInAReusedNode) {
  const int other_key = 0;
  Context parent_a = WithValue(Background(), &other_key, 1);
  Context parent_b = WithValue(Background(), &other_key, 2);
  auto first_value = std::make_shared<int>(10);
  const std::any held = first_value;
  ValueSlot slot;
  EXPECT_FALSE(slot.Reusable());

  Context first = slot.WithSame(parent_a, &kKey, held);
  EXPECT_EQ(**first.ValueAs<std::shared_ptr<int>>(&kKey), 10);
  EXPECT_EQ(*first.ValueAs<int>(&other_key), 1);
  EXPECT_FALSE(slot.Reusable());  // first is a copy
  first = Context();
  EXPECT_TRUE(slot.Reusable());
  slot.Release(true);
  EXPECT_TRUE(slot.Reusable());
  EXPECT_EQ(first_value.use_count(), 3) << "kept: the caller's, held's and the node's";

  // A reused node keeps the value it holds: the one given is not looked at.
  const std::any other = std::make_shared<int>(20);
  Context second = slot.WithSame(parent_b, &kKey, other);
  EXPECT_EQ(**second.ValueAs<std::shared_ptr<int>>(&kKey), 10);
  EXPECT_EQ(*second.ValueAs<int>(&other_key), 2);

  // A node still shared is left to its copy: the next child is a new node with the
  // value given.
  Context kept = second;
  second = Context();
  EXPECT_FALSE(slot.Reusable());
  Context third = slot.WithSame(parent_a, &kKey, other);
  EXPECT_EQ(**third.ValueAs<std::shared_ptr<int>>(&kKey), 20);
  EXPECT_EQ(**kept.ValueAs<std::shared_ptr<int>>(&kKey), 10);
  EXPECT_EQ(*kept.ValueAs<int>(&other_key), 2);

  // Released without keep_value, a reused node takes the value given.
  third = Context();
  slot.Release();
  Context fourth = slot.WithSame(parent_b, &kKey, held);
  EXPECT_EQ(**fourth.ValueAs<std::shared_ptr<int>>(&kKey), 10);
}

// A parent given up to the slot (a context made just for the child, as a chain
// of two slots makes one) is taken over whole: the child has its values and
// ends with it, in a new node and in a reused one alike.
TEST(Context, ValueSlotTakesOverAParentGivenUp) {
  static const int other_key = 0, mid_key = 0;
  struct Case {
    const char* name;
    bool same;  // WithSame rather than With
  };
  for (const Case& tc : {Case{"With", false}, Case{"WithSame", true}}) {
    SCOPED_TRACE(tc.name);
    ValueSlot inner, outer;
    for (int use = 0; use < 2; use++) {
      auto [cancellable, cancel] = WithCancel(WithValue(Background(), &other_key, 5));
      Context mid = inner.With(cancellable, &mid_key, use);
      const std::any value = use;
      Context child = tc.same ? outer.WithSame(std::move(mid), &kKey, value) : outer.With(std::move(mid), &kKey, use);
      ASSERT_NE(child.ValueAs<int>(&kKey), nullptr);
      EXPECT_EQ(*child.ValueAs<int>(&kKey), tc.same ? 0 : use) << "WithSame keeps the value of a reused node";
      ASSERT_NE(child.ValueAs<int>(&mid_key), nullptr);
      EXPECT_EQ(*child.ValueAs<int>(&mid_key), use);
      ASSERT_NE(child.ValueAs<int>(&other_key), nullptr);
      EXPECT_EQ(*child.ValueAs<int>(&other_key), 5);
      EXPECT_FALSE(child.Done());
      cancel();
      EXPECT_TRUE(child.Done());
      child = Context();
      EXPECT_TRUE(outer.Reusable()) << "no copy of the child is left";
      outer.Release(true);
      inner.Release();
    }
  }
}

TEST(Context, RenewableGivesLiveChildrenAndNeverRevivesAKeptOne) {
  Context values = WithValue(Background(), &kKey, std::string("v"));
  Renewable r;
  Context first = r.Renew(values);
  EXPECT_FALSE(first.Done());
  ASSERT_NE(first.ValueAs<std::string>(&kKey), nullptr);
  r.Cancel();
  EXPECT_TRUE(first.Done());
  EXPECT_TRUE(errors::Is(first.Err(), Canceled()));

  // first is still held: the next child must not bring it back to life.
  Context second = r.Renew(values);
  EXPECT_FALSE(second.Done());
  EXPECT_TRUE(first.Done());
  r.Cancel();
  EXPECT_TRUE(second.Done());

  // Nobody holds the last one any more: renewed in place, live again, and its
  // old callbacks are gone.
  second = Context();
  int runs = 0;
  Context third = r.Renew(values);
  EXPECT_FALSE(third.Done());
  EXPECT_EQ(third.Err(), Error());
  third.AfterFunc([&] { runs++; });
  r.Cancel();
  EXPECT_EQ(runs, 1);
  third = r.Renew(values);
  r.Cancel();
  EXPECT_EQ(runs, 1);
}

// A renewed child takes callbacks in the storage its last end gave back: each
// round runs its own callbacks once, in order, and none of an earlier round.
TEST(Context, RenewedChildrenRunOnlyTheirOwnCallbacks) {
  struct Round {
    int add;   // callbacks registered
    int stop;  // index of one unregistered again, -1 for none
  };
  const Round rounds[] = {{1, -1}, {3, -1}, {2, 0}, {1, 0}, {4, 2}, {0, -1}, {5, -1}};
  Renewable r;
  for (size_t round = 0; round < std::size(rounds); ++round) {
    SCOPED_TRACE(round);
    Context c = r.Renew(Background());
    ASSERT_FALSE(c.Done());
    std::vector<int> ran;
    std::vector<Context::CallbackId> ids;
    for (int i = 0; i < rounds[round].add; ++i) ids.push_back(c.AfterFunc([&ran, i] { ran.push_back(i); }));
    std::vector<int> want;
    for (int i = 0; i < rounds[round].add; ++i) {
      if (i == rounds[round].stop) {
        EXPECT_TRUE(c.StopAfterFunc(ids[i]));
      } else {
        want.push_back(i);
      }
    }
    c = Context();  // no copy left: the state is renewed in place next round
    r.Cancel();
    EXPECT_EQ(ran, want);
  }
}

TEST(Context, RenewableFollowsACancellableParent) {
  auto [parent, cancel] = WithCancel(Background());
  Renewable r;
  Context a = r.Renew(parent);
  r.Cancel();
  a = Context();
  Context b = r.Renew(parent);
  EXPECT_FALSE(b.Done());
  cancel();
  EXPECT_TRUE(b.Done());
  Context c = r.Renew(parent);
  EXPECT_TRUE(c.Done());
}

}  // namespace
}  // namespace context

namespace context {
namespace {

// Under a parent that can end, a Renewable reuses its state and its link to
// that parent request after request; the link still ends each child, also when
// the parent ended between two of them, and a new parent gets a new link.
TEST(Context, RenewableKeepsItsLinkToACancellableParent) {
  auto [parent, cancel] = WithCancel(Background());
  Renewable r;
  Context a = r.Renew(parent);
  r.Cancel();
  EXPECT_TRUE(a.Done());
  a = Context();
  Context b = r.Renew(parent);
  EXPECT_FALSE(b.Done());
  r.Cancel();
  b = Context();
  Context c = r.Renew(parent);
  EXPECT_FALSE(c.Done());
  cancel();
  EXPECT_TRUE(c.Done()) << "the kept link must still end the child";
  r.Cancel();
  c = Context();

  // The parent ended while the state was idle: the next child is born ended.
  auto [parent2, cancel2] = WithCancel(Background());
  Context d = r.Renew(parent2);
  r.Cancel();
  d = Context();
  cancel2();
  Context e = r.Renew(parent2);
  EXPECT_TRUE(e.Done());
  EXPECT_TRUE(errors::Is(e.Err(), Canceled()));

  // A new parent: the old one's end no longer reaches the child.
  auto [p3, cancel3] = WithCancel(Background());
  auto [p4, cancel4] = WithCancel(Background());
  r.Cancel();
  e = Context();
  Context f = r.Renew(p3);
  r.Cancel();
  f = Context();
  Context g = r.Renew(p4);
  cancel3();
  EXPECT_FALSE(g.Done());
  cancel4();
  EXPECT_TRUE(g.Done());
}

// Children renewed on several threads under one parent while it ends: none
// renewed after the end is live.
TEST(Context, RenewableUnderAParentEndingMeanwhile) {
  for (int round = 0; round < 50; round++) {
    auto [parent, cancel] = WithCancel(Background());
    std::atomic<bool> go{false};
    std::atomic<bool> ended{false};  // cancel() has returned
    std::vector<std::thread> threads;
    std::atomic<int> live_after_end{0};
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&, p = parent] {
        Renewable r;
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 200; i++) {
          bool after = ended.load();
          Context c = r.Renew(p);
          if (after && !c.Done()) live_after_end++;
          r.Cancel();
        }
      });
    }
    go = true;
    cancel();
    ended = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(live_after_end.load(), 0);
  }
}

}  // namespace
}  // namespace context
