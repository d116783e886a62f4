#include "platform/http/idle_conns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http::client_internal {
namespace {

using Clock = std::chrono::steady_clock;

// A connection known by its name.
class NamedConn final : public PooledConn {
 public:
  explicit NamedConn(std::string n) : name(std::move(n)) {}
  Result<std::shared_ptr<Response>> RoundTrip(Request&, const RequestOptions&, bool*) override {
    return errors::New("not used");
  }
  void Close() override {}
  bool IsH2() const override { return false; }
  bool Dead() const override { return false; }
  std::string name;
};

std::string NameOf(const std::shared_ptr<PooledConn>& c) { return static_cast<NamedConn*>(c.get())->name; }

// Two loops (told apart by address) and the "off the loops" list.
const int kLoopA = 0, kLoopB = 0;
const void* const A = &kLoopA;
const void* const B = &kLoopB;

struct Fixture {
  IdleConns idle;
  uint64_t seq = 0;
  Clock::time_point t0 = Clock::now();
  // name goes idle from loop at t0 + secs.
  void Put(const void* loop, const std::string& name, int secs) {
    IdleConn ic;
    ic.conn = std::make_shared<NamedConn>(name);
    ic.seq = ++seq;
    ic.since = t0 + std::chrono::seconds(secs);
    idle.Put(loop, std::move(ic));
  }
  std::string Take(const void* loop) { return NameOf(idle.Take(loop).conn); }
};

TEST(IdleConns, TakesTheMostRecentOfItsOwnLoopElseOfAll) {
  Fixture f;
  f.Put(A, "a1", 0);
  f.Put(B, "b1", 1);
  f.Put(A, "a2", 2);
  f.Put(nullptr, "off1", 3);
  f.Put(B, "b2", 4);
  ASSERT_EQ(f.idle.size(), 5u);
  // Its own loop's most recent, even when another's is more recent.
  EXPECT_EQ(f.Take(A), "a2");
  // Off the loops: the most recent of all.
  EXPECT_EQ(f.Take(nullptr), "b2");
  EXPECT_EQ(f.Take(A), "a1");
  // A has none left: the most recent of the others.
  EXPECT_EQ(f.Take(A), "off1");
  EXPECT_EQ(f.Take(A), "b1");
  EXPECT_TRUE(f.idle.empty());
  // Lists emptied stay usable.
  f.Put(A, "a3", 5);
  EXPECT_EQ(f.Take(B), "a3");
  EXPECT_EQ(f.idle.size(), 0u);
}

TEST(IdleConns, OldestAcrossLoops) {
  Fixture f;
  EXPECT_EQ(f.idle.OldestSeq(), UINT64_MAX);
  f.Put(B, "b1", 0);
  f.Put(A, "a1", 1);
  f.Put(B, "b2", 2);
  f.Put(A, "a2", 3);
  EXPECT_EQ(f.idle.OldestSeq(), 1u);
  EXPECT_EQ(NameOf(f.idle.TakeOldest().conn), "b1");
  EXPECT_EQ(f.idle.OldestSeq(), 2u);
  EXPECT_EQ(NameOf(f.idle.TakeOldest().conn), "a1");
  EXPECT_EQ(NameOf(f.idle.TakeOldest().conn), "b2");
  EXPECT_EQ(f.idle.size(), 1u);
  EXPECT_EQ(f.Take(B), "a2");
}

TEST(IdleConns, ExpiresEachLoopsOldestAndTellsTheNextDue) {
  Fixture f;
  f.Put(A, "a0", 0);
  f.Put(B, "b1", 1);
  f.Put(A, "a5", 5);
  f.Put(B, "b7", 7);
  f.Put(nullptr, "off2", 2);
  std::vector<std::shared_ptr<PooledConn>> out;
  // Idle time-out 3 s, now t0 + 4 s: a0 and b1 are due (at 3 and 4 s), off2 at 5 s.
  auto next = f.idle.TakeExpired(f.t0 + std::chrono::seconds(4), std::chrono::seconds(3), out);
  std::vector<std::string> names;
  for (auto& c : out) names.push_back(NameOf(c));
  EXPECT_EQ(names, (std::vector<std::string>{"a0", "b1"}));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, f.t0 + std::chrono::seconds(5));  // off2's
  EXPECT_EQ(f.idle.size(), 3u);
  out.clear();
  next = f.idle.TakeExpired(f.t0 + std::chrono::seconds(100), std::chrono::seconds(3), out);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_FALSE(next.has_value());
  EXPECT_TRUE(f.idle.empty());
}

TEST(IdleConns, TakeAllEmptiesEveryList) {
  Fixture f;
  f.Put(A, "a", 0);
  f.Put(B, "b", 0);
  f.Put(nullptr, "o", 0);
  std::vector<std::shared_ptr<PooledConn>> out;
  f.idle.TakeAll(out);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_TRUE(f.idle.empty());
  EXPECT_EQ(f.idle.OldestSeq(), UINT64_MAX);
}

}  // namespace
}  // namespace http::client_internal
