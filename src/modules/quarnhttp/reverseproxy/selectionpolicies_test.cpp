/*
 * Checks the upstream selection policies by running them on small in-memory pools and comparing
 * the dial addresses they choose. A test builds a Pool, marks some upstreams down, and sends a
 * request and a recording response writer through a policy, mostly by way of pick, which turns the
 * result into a string. Random draws can be scripted with FixedRandom, and the tests of key-based
 * policies use hostByHashing to work out the expected upstream. A down mark stays for the rest of
 * a test, so expectations for the fuller pool come first.
 */
#include "modules/quarnhttp/reverseproxy/selectionpolicies.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "modules/quarnhttp/test_support.h"
#include "platform/testsupport/response_recorder.h"

namespace reverseproxy {
namespace {

// Upstreams named by their dial strings, in the given order, each with its own Host so that
// request counts stay separate. down has no counterpart that brings an upstream back: a case
// needing a healthy pool builds a new one.
struct Pool {
  explicit Pool(std::vector<std::string> dials) {
    for (auto& d : dials) {
      auto u = std::make_shared<Upstream>();
      u->Dial = d;
      u->host = std::make_shared<Host>();
      pool.push_back(u);
    }
  }
  void down(size_t i) { pool[i]->health->unhealthy = 1; }
  UpstreamPool pool;
};

// Random draws from a fixed sequence (each value taken modulo n).
struct FixedRandom {
  explicit FixedRandom(std::deque<uint64_t> seq) : seq_(std::move(seq)) {
    // The source is shared state outside this object and its lambda holds this, so the object must
    // outlive the picks it scripts. Each draw uses up one value, and a used-up sequence gives 0.
    SetRandomSourceForTest([this](uint64_t) {
      if (seq_.empty()) return uint64_t{0};
      uint64_t v = seq_.front();
      seq_.pop_front();
      return v;
    });
  }
  // Clears whatever source is installed, so two of these must not be alive at once. The tests keep
  // each one in its own block for that reason.
  ~FixedRandom() { SetRandomSourceForTest(nullptr); }
  std::deque<uint64_t> seq_;
};

// A null choice becomes "none". With one-letter dials the results of several picks can be joined
// into one string that shows the order.
std::string pick(Selector& s, const UpstreamPool& pool, http::Request& r, http::ResponseWriter& w) {
  auto u = s.Select(pool, r, w);
  return u ? u->Dial : "none";
}

TEST(SelectionPolicies, RoundRobinStartsAtTheSecondAndSkipsUnavailable) {
  Pool p({"A", "B", "C"});
  RoundRobinSelection rr;
  http::Request r;
  testsupport::ResponseRecorder w;
  std::string got;
  for (int i = 0; i < 6; i++) got += pick(rr, p.pool, r, w);
  // The first pick is index 1, then the order wraps: B, C, A, twice over.
  EXPECT_EQ(got, "BCABCA");
  RoundRobinSelection rr2;
  p.down(1);
  got.clear();
  for (int i = 0; i < 4; i++) got += pick(rr2, p.pool, r, w);
  // With B down the first pick moves on to C, then wraps to A, and the two alternate.
  EXPECT_EQ(got, "CACA");
  p.down(0);
  p.down(2);
  EXPECT_EQ(pick(rr2, p.pool, r, w), "none");
}

TEST(SelectionPolicies, WeightedRoundRobinKeepsProportionsOfAvailableUpstreams) {
  http::Request r;
  testsupport::ResponseRecorder w;
  // weights may be shorter than dials: an upstream without a weight gets no picks, even when the
  // weighted one is down (weights {5} with A down gives "none"). Weights {3, 1} make a cycle of
  // four, so eight picks hold six A and two B.
  struct Case {
    std::vector<std::string> dials;
    std::vector<int64_t> weights;
    std::vector<size_t> down;
    int n;
    std::string want;
  };
  const Case cases[] = {
      {{"A", "B"}, {3, 1}, {}, 8, "AABAAABA"},
      {{"A", "B"}, {3, 1}, {1}, 4, "AAAA"},
      {{"A", "B"}, {0, 2}, {}, 3, "BBB"},
      {{"A", "B"}, {5}, {}, 2, "AA"},
      {{"A", "B"}, {5}, {0}, 1, "none"},
      {{"A", "B", "C"}, {2, 2}, {}, 8, "ABBAABBA"},
      // B down: A and C keep their own 1 to 3 share, nothing of B falls on A alone.
      {{"A", "B", "C"}, {1, 2, 3}, {1}, 8, "CCCACCCA"},
  };
  for (const auto& c : cases) {
    // Pool and policy are new for each case, because both the down marks and the place in the
    // rotation would carry over.
    Pool p(c.dials);
    for (size_t d : c.down) p.down(d);
    WeightedRoundRobinSelection s;
    s.Weights = c.weights;
    ASSERT_FALSE(s.Provision(quarn::Context()));
    std::string got;
    for (int i = 0; i < c.n; i++) got += pick(s, p.pool, r, w);
    EXPECT_EQ(got, c.want) << "weights " << c.weights.size();
  }
}

TEST(SelectionPolicies, WeightedRoundRobinValidation) {
  WeightedRoundRobinSelection zero;
  zero.Weights = {0, 0};
  // Provision accepts these weights; the error comes from Validate, so the two calls are checked
  // separately.
  ASSERT_FALSE(zero.Provision(quarn::Context()));
  EXPECT_EQ(zero.Validate().Message(), "weighted_round_robin requires at least one upstream with a positive weight");
  WeightedRoundRobinSelection neg;
  neg.Weights = {2, -1};
  ASSERT_FALSE(neg.Provision(quarn::Context()));
  EXPECT_EQ(neg.Validate().Message(), "weight of an upstream cannot be negative");
  WeightedRoundRobinSelection q;
  // Read from configuration text, a negative weight fails already in parsing, with a message that
  // quotes the value.
  EXPECT_TRUE(quarnhttp::testing::ErrorContains(quarnhttp::testing::UnmarshalQuarnfileText("weighted_round_robin 1 -1", q),
                                                "invalid weight value '-1': weight should be non-negative"));
}

TEST(SelectionPolicies, FirstRandomAndLeastConn) {
  Pool p({"A", "B", "C"});
  http::Request r;
  testsupport::ResponseRecorder w;
  FirstSelection first;
  EXPECT_EQ(pick(first, p.pool, r, w), "A");
  p.down(0);
  EXPECT_EQ(pick(first, p.pool, r, w), "B");

  {
    // Reservoir of one over B and C: draw 0 at count 1 keeps B, draw 0 at count 2 takes C.
    FixedRandom fr({0, 0});
    RandomSelection rs;
    EXPECT_EQ(pick(rs, p.pool, r, w), "C");
  }
  {
    FixedRandom fr({1});
    RandomSelection rs;
    EXPECT_EQ(pick(rs, p.pool, r, w), "B");
  }
  (void)p.pool[1]->host->countRequest(3);
  (void)p.pool[2]->host->countRequest(1);
  LeastConnSelection lc;
  // A has no counted requests but is down, so the choice is between B with 3 and C with 1.
  EXPECT_EQ(pick(lc, p.pool, r, w), "C");
  p.down(2);
  EXPECT_EQ(pick(lc, p.pool, r, w), "B");
}

// SelectIn gives the pool's own entry (no copy) for random, the policy's pick
// kept in own for the others, and null when nothing is available; it draws as
// Select does.
TEST(SelectionPolicies, SelectInPointsAtThePick) {
  Pool p({"A", "B", "C"});
  http::Request r;
  testsupport::ResponseRecorder w;
  p.down(0);
  {
    FixedRandom fr({0, 0});
    RandomSelection rs;
    std::shared_ptr<Upstream> own;
    const std::shared_ptr<Upstream>* got = rs.SelectIn(p.pool, r, w, own);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got, &p.pool[2]) << "the pool's entry itself";
    EXPECT_FALSE(own);
    // The pool stays the sole owner: a shared pointer kept by the policy or put in own would raise
    // the count to 2.
    EXPECT_EQ(p.pool[2].use_count(), 1) << "no copy of the pool's upstream";
  }
  {
    FixedRandom fr({1});
    RandomSelection rs;
    std::shared_ptr<Upstream> own;
    const std::shared_ptr<Upstream>* got = rs.SelectIn(p.pool, r, w, own);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ((*got)->Dial, "B");
  }
  {
    FirstSelection first;
    std::shared_ptr<Upstream> own;
    const std::shared_ptr<Upstream>* got = first.SelectIn(p.pool, r, w, own);
    ASSERT_NE(got, nullptr);
    // Here the result points into the caller's own, so it is valid only as long as own is and is
    // not reassigned.
    EXPECT_EQ(got, &own);
    EXPECT_EQ(own, p.pool[1]);
  }
  p.down(1);
  p.down(2);
  // A was marked down earlier, so now all three are. Each selector is owned by keep for its turn
  // of the loop.
  for (Selector* s : std::initializer_list<Selector*>{new RandomSelection(), new FirstSelection()}) {
    std::unique_ptr<Selector> keep(s);
    std::shared_ptr<Upstream> own;
    EXPECT_EQ(s->SelectIn(p.pool, r, w, own), nullptr);
  }
}

TEST(SelectionPolicies, RandomChooseTakesTheIdleOneAndValidates) {
  Pool p({"A", "B", "C"});
  (void)p.pool[0]->host->countRequest(2);
  (void)p.pool[1]->host->countRequest(0);
  (void)p.pool[2]->host->countRequest(5);
  http::Request r;
  testsupport::ResponseRecorder w;
  RandomChoiceSelection rc;
  rc.Choose = 5;  // larger than the pool: every available upstream is in the sample
  ASSERT_FALSE(rc.Provision(quarn::Context()));
  // With the whole pool sampled, the counts 2, 0 and 5 decide, so no scripted draws are needed.
  EXPECT_EQ(pick(rc, p.pool, r, w), "B");
  RandomChoiceSelection zero;
  ASSERT_FALSE(zero.Provision(quarn::Context()));
  // Provision fills in 2 when Choose was not set; an explicit 1 is left for Validate to refuse.
  EXPECT_EQ(zero.Choose, 2);
  RandomChoiceSelection one;
  one.Choose = 1;
  ASSERT_FALSE(one.Provision(quarn::Context()));
  EXPECT_EQ(one.Validate().Message(), "choose must be at least 2");
}

TEST(SelectionPolicies, HashingIsStableAndMovesOnlyTheLostKeys) {
  Pool p({"10.0.0.1:80", "10.0.0.2:80", "10.0.0.3:80"});
  std::map<std::string, std::string> before;
  for (int i = 0; i < 200; i++) {
    std::string key = "client" + std::to_string(i);
    before[key] = hostByHashing(p.pool, key)->Dial;
    EXPECT_EQ(hostByHashing(p.pool, key)->Dial, before[key]);
  }
  std::map<std::string, int> spread;
  for (auto& [k, v] : before) spread[v]++;
  // Each of the three upstreams got at least one of the 200 keys, so the check below has keys both
  // to keep and to move.
  EXPECT_EQ(spread.size(), 3u);
  p.down(1);
  for (auto& [k, v] : before) {
    std::string now = hostByHashing(p.pool, k)->Dial;
    // Keys of the upstreams still up must stay where they were; those of the lost one may go to
    // either of the other two.
    if (v != "10.0.0.2:80") {
      EXPECT_EQ(now, v) << k;
    }
    EXPECT_NE(now, "10.0.0.2:80");
  }
}

TEST(SelectionPolicies, HeaderQueryAndURIKeys) {
  Pool p({"a:1", "b:1", "c:1", "d:1"});
  testsupport::ResponseRecorder w;
  quarnhttp::testing::TestContext tc;
  HeaderHashSelection hh;
  hh.Field = "X-User";
  ASSERT_FALSE(hh.Provision(tc.ctx));
  http::Request r;
  r.header.Set("X-User", "alice");
  EXPECT_EQ(pick(hh, p.pool, r, w), hostByHashing(p.pool, "alice")->Dial);
  HeaderHashSelection host;
  // Host is set on the request's host field, not in its header map, and the policy must find it
  // there.
  host.Field = "Host";
  ASSERT_FALSE(host.Provision(tc.ctx));
  r.host = "example.com";
  EXPECT_EQ(pick(host, p.pool, r, w), hostByHashing(p.pool, "example.com")->Dial);

  QueryHashSelection q;
  q.Key = "id";
  ASSERT_FALSE(q.Provision(tc.ctx));
  r.url.raw_query = "id=1&x=2&id=2";
  // Repeated values of the key are joined with a comma in query order, and x is ignored: id=1 and
  // id=2 hash as "1,2".
  EXPECT_EQ(pick(q, p.pool, r, w), hostByHashing(p.pool, "1,2")->Dial);
  QueryHashSelection noKey;
  EXPECT_EQ(noKey.Provision(tc.ctx).Message(), "query key is required");

  URIHashSelection uh;
  r.request_uri = "/a?b=1";
  // The key is the whole request URI, query included.
  EXPECT_EQ(pick(uh, p.pool, r, w), hostByHashing(p.pool, "/a?b=1")->Dial);
  IPHashSelection ip;
  r.remote_addr = "192.0.2.7:5555";
  // The port is left out of the key, so connections from different ports of one address reach the
  // same upstream.
  EXPECT_EQ(pick(ip, p.pool, r, w), hostByHashing(p.pool, "192.0.2.7")->Dial);
}

TEST(SelectionPolicies, CookieSticksAndSetsTheCookie) {
  Pool p({"a:1", "b:1", "c:1"});
  quarnhttp::testing::TestContext tc;
  CookieHashSelection c;
  c.Secret = "s3cret";
  ASSERT_FALSE(c.Provision(tc.ctx));
  // No name was given; Provision supplied this one.
  EXPECT_EQ(c.Name, "lb");
  http::Request r;
  testsupport::ResponseRecorder w1;
  auto first = c.Select(p.pool, r, w1);
  ASSERT_TRUE(first);
  std::string cookie(w1.Header().Get("Set-Cookie"));
  // The cookie carries a keyed hash of the dial address instead of the address itself.
  auto want = hashCookie("s3cret", first->Dial);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(cookie, "lb=" + *want + "; Path=/; HttpOnly; SameSite=Lax");
  // The cookie brings the request back to the same upstream, and no cookie is set again.
  r.header.Set("Cookie", "other=1; lb=" + *want);
  for (int i = 0; i < 10; i++) {
    // A new recorder each time, so a cookie set on any of the ten requests would show.
    testsupport::ResponseRecorder w;
    EXPECT_EQ(c.Select(p.pool, r, w)->Dial, first->Dial);
    EXPECT_FALSE(w.Header().Has("Set-Cookie"));
  }
  EXPECT_EQ(want->size(), 64u);
}

}  // namespace
}  // namespace reverseproxy
