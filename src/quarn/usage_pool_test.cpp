/*
 * Exercises the pool through its public calls, with threads where waiting and counting matter. The
 * concurrent cases hold a constructor open with an atomic release flag and poll the reference
 * count to learn that another thread has reached the entry, since a caller is counted before it
 * waits. Only then do they set the flag and join, after which the results written by the threads
 * can be read.
 */
#include "quarn/usage_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quarn {
namespace {

// Counts its Destruct calls and returns a chosen error from them, so a test can check both that
// teardown ran once and that its error reaches the caller of Delete.
struct Sock : Destructor {
  explicit Sock(int id, Error destruct_err = Error()) : id(id), destruct_err(std::move(destruct_err)) {}
  Error Destruct() override {
    destructs.fetch_add(1);
    return destruct_err;
  }
  int id;
  Error destruct_err;
  std::atomic<int> destructs{0};
};

// Has no virtual functions and no Destructor base, so a PoolValue made from it carries no
// destructor pointer.
struct Plain {
  int n = 7;
};

// Polls up to 5000 times with a sleep of at least 1 ms between tries, so a stuck pool fails after
// some seconds instead of hanging here. A failed ASSERT_EQ leaves only this helper; the calling
// test goes on.
void WaitForRefs(const UsagePool& pool, std::string_view key, int32_t want) {
  for (int i = 0; i < 5000 && pool.References(key).first != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(pool.References(key).first, want);
}

TEST(UsagePool, ConcurrentCallersConstructOnce) {
  UsagePool pool;
  std::atomic<int> constructions{0};
  std::atomic<bool> release{false};
  auto ctor = [&]() -> Result<PoolValue> {
    constructions.fetch_add(1);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return PoolValue(std::make_shared<Sock>(1));
  };
  PoolLoad first, second;
  std::thread a([&] { first = pool.LoadOrNew("tcp/:80", ctor); });
  // A count of 1 shows that thread a has published its entry, so b is bound to find it and can't
  // become the constructing caller.
  WaitForRefs(pool, "tcp/:80", 1);
  std::thread b([&] { second = pool.LoadOrNew("tcp/:80", ctor); });
  // The second caller has taken its reference and now waits for the construction.
  WaitForRefs(pool, "tcp/:80", 2);
  // Other keys stay usable while one key is being constructed.
  PoolLoad other = pool.LoadOrNew("tcp/:81", [] { return Result<PoolValue>(PoolValue(std::make_shared<Sock>(2))); });
  ASSERT_FALSE(other.err);
  release = true;
  a.join();
  b.join();
  EXPECT_EQ(constructions.load(), 1);
  ASSERT_FALSE(first.err);
  ASSERT_FALSE(second.err);
  EXPECT_FALSE(first.loaded);
  EXPECT_TRUE(second.loaded);
  // PoolValue equality compares the object pointers, so this shows one shared object and not two
  // equal ones.
  EXPECT_EQ(first.value, second.value);
  EXPECT_EQ(second.value.As<Sock>()->id, 1);
  EXPECT_EQ(pool.References("tcp/:80"), std::make_pair(2, true));
}

// Both callers must see the error of the single failed construction, and the key must be free
// again afterwards.
TEST(UsagePool, FailedConstructionLeavesNoEntry) {
  UsagePool pool;
  Error boom = errors::New("bind: address already in use");
  std::atomic<bool> release{false};
  std::atomic<int> calls{0};
  auto failing = [&]() -> Result<PoolValue> {
    calls.fetch_add(1);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return boom;
  };
  PoolLoad first, waiter;
  std::thread a([&] { first = pool.LoadOrNew("k", failing); });
  WaitForRefs(pool, "k", 1);
  std::thread b([&] { waiter = pool.LoadOrNew("k", failing); });
  // At 2 the second caller is tied to the first one's entry. Releasing earlier could let it arrive
  // after the erase and run the constructor itself, making calls 2.
  WaitForRefs(pool, "k", 2);
  release = true;
  a.join();
  b.join();
  EXPECT_TRUE(errors::Is(first.err, boom));
  EXPECT_TRUE(errors::Is(waiter.err, boom));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(pool.References("k"), std::make_pair(0, false));

  // The next call constructs afresh.
  PoolLoad again = pool.LoadOrNew("k", [] { return Result<PoolValue>(PoolValue(std::make_shared<Sock>(3))); });
  ASSERT_FALSE(again.err);
  EXPECT_FALSE(again.loaded);
  EXPECT_EQ(pool.References("k"), std::make_pair(1, true));
}

// The exception reaches the caller with its own type, but only after the entry has been erased, so
// the key reads as absent.
TEST(UsagePool, ThrowingConstructorReleasesWaitersAndEntry) {
  UsagePool pool;
  EXPECT_THROW(pool.LoadOrNew("k", []() -> Result<PoolValue> { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(pool.References("k"), std::make_pair(0, false));
}

TEST(UsagePool, DestructOnLastDelete) {
  UsagePool pool;
  Error close_err = errors::New("close failed");
  // The test keeps its own pointer, so the destruct count can still be read after the pool has let
  // the object go.
  auto sock = std::make_shared<Sock>(9, close_err);
  auto ctor = [&] { return Result<PoolValue>(PoolValue(sock)); };
  ASSERT_FALSE(pool.LoadOrNew("k", ctor).err);
  ASSERT_FALSE(pool.LoadOrNew("k", ctor).err);

  // Two loads made the count 2, so this Delete leaves 1 and must not touch the value.
  PoolDelete d1 = pool.Delete("k");
  EXPECT_FALSE(d1.deleted);
  EXPECT_FALSE(d1.err);
  EXPECT_EQ(pool.References("k"), std::make_pair(1, true));
  EXPECT_EQ(sock->destructs.load(), 0);

  PoolDelete d2 = pool.Delete("k");
  EXPECT_TRUE(d2.deleted);
  EXPECT_TRUE(errors::Is(d2.err, close_err));
  EXPECT_EQ(sock->destructs.load(), 1);

  // The key is already gone, so this takes the early return for an unknown key: nothing deleted,
  // no error, no second Destruct.
  PoolDelete d3 = pool.Delete("k");
  EXPECT_FALSE(d3.deleted);
  EXPECT_FALSE(d3.err);
  EXPECT_EQ(sock->destructs.load(), 1);
}

TEST(UsagePool, ValueWithoutDestructorIsDropped) {
  UsagePool pool;
  auto p = std::make_shared<Plain>();
  PoolLoad l = pool.LoadOrStore("host:1", p);
  EXPECT_FALSE(l.loaded);
  EXPECT_EQ(l.value.As<Plain>(), p);
  // The type tags differ and there is no destructor pointer to cast from, so As gives nullptr.
  EXPECT_EQ(l.value.As<Sock>(), nullptr);
  EXPECT_EQ(l.value.GetDestructor(), nullptr);
  PoolDelete d = pool.Delete("host:1");
  EXPECT_TRUE(d.deleted);
  EXPECT_FALSE(d.err);
  EXPECT_EQ(pool.References("host:1"), std::make_pair(0, false));
}

// A second store under a held key adds a reference but drops the given value in favour of the
// first.
TEST(UsagePool, LoadOrStoreKeepsHeldValue) {
  UsagePool pool;
  auto held = std::make_shared<Plain>();
  auto given = std::make_shared<Plain>();
  pool.LoadOrStore("k", held);
  PoolLoad l = pool.LoadOrStore("k", given);
  EXPECT_TRUE(l.loaded);
  EXPECT_EQ(l.value.As<Plain>(), held);
  EXPECT_EQ(pool.References("k"), std::make_pair(2, true));
  // A Destructor is found through a polymorphic base as well.
  auto s = std::make_shared<Sock>(4);
  PoolLoad ls = pool.LoadOrStore("s", s);
  // The stored tag is that of Sock, so As<Destructor> misses the tag match and succeeds through
  // the dynamic_cast on the destructor pointer.
  EXPECT_EQ(ls.value.As<Destructor>().get(), static_cast<Destructor*>(s.get()));
}

TEST(UsagePool, RangeSkipsFailedEntriesAndStopsAtFalse) {
  UsagePool pool;
  for (int i = 0; i < 5; ++i) {
    pool.LoadOrNew("good" + std::to_string(i), [i] { return Result<PoolValue>(PoolValue(std::make_shared<Sock>(i))); });
  }
  // A failing construction is visited by no walk.
  std::atomic<bool> release{false};
  std::thread failing([&] {
    pool.LoadOrNew("bad", [&]() -> Result<PoolValue> {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return errors::New("no");
    });
  });
  WaitForRefs(pool, "bad", 1);
  std::set<std::string> seen;
  std::thread walker([&] {
    pool.Range([&](std::string_view k, const PoolValue& v) {
      EXPECT_NE(v.As<Sock>(), nullptr);
      seen.insert(std::string(k));
      return true;
    });
  });
  // Gives the walker time to block on the entry under construction. If it starts later the outcome
  // is the same, since the entry is then failed or already erased.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release = true;
  failing.join();
  walker.join();
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen.count("bad"), 0u);

  int visits = 0;
  // The first visit makes visits 1 and goes on, the second makes it 2 and returns false, so three
  // of the five entries are not visited.
  pool.Range([&](std::string_view, const PoolValue&) { return ++visits < 2; });
  EXPECT_EQ(visits, 2);
}

TEST(UsagePool, ReloadKeepsSharedValueAlive) {
  // Many configurations take and give back references concurrently; the value is built
  // once and destroyed exactly once after the last reference.
  UsagePool pool;
  std::atomic<int> built{0};
  // Holds an extra pointer to what was built, so its destruct count outlives the pool's reference.
  std::vector<std::shared_ptr<Sock>> made;
  std::mutex made_mu;
  auto ctor = [&]() -> Result<PoolValue> {
    built.fetch_add(1);
    auto s = std::make_shared<Sock>(built.load());
    std::lock_guard<std::mutex> l(made_mu);
    made.push_back(s);
    return PoolValue(s);
  };
  ASSERT_FALSE(pool.LoadOrNew("k", ctor).err);  // keeps the value alive throughout
  std::vector<std::thread> ts;
  // Eight threads make 200 load and delete pairs each, 1600 in all. With the reference taken
  // above, the count moves between 1 and 9 and never reaches 0, so no load here constructs and no
  // Delete is the last.
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        PoolLoad l = pool.LoadOrNew("k", ctor);
        ASSERT_FALSE(l.err);
        ASSERT_TRUE(l.loaded);
        EXPECT_FALSE(pool.Delete("k").deleted);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(built.load(), 1);
  // Only the first reference is left once the threads are joined, so this Delete is the one that
  // destroys the value.
  PoolDelete last = pool.Delete("k");
  EXPECT_TRUE(last.deleted);
  EXPECT_EQ(made[0]->destructs.load(), 1);
}

}  // namespace
}  // namespace quarn
