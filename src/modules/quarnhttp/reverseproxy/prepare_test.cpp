/*
 * Checks how a handler turns a client request into the one it sends upstream, and how upstream
 * addresses are parsed and their requests counted. The PrepareRequest tests provision a Handler,
 * pass a request through prepareRequest and compare the header, body, length and URL that come
 * out; one of them instead compares two ways of copying a header. The Hosts tests work on
 * Upstream, Host and the in-flight counters directly, without a handler. Those counters and the
 * static hosts are shared by the whole process, so a test uses addresses of its own and brings its
 * counts back to zero.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "modules/quarnhttp/reverseproxy/body.h"
#include "modules/quarnhttp/reverseproxy/reverseproxy.h"
#include "modules/quarnhttp/test_support.h"
#include "platform/http/client.h"
#include "platform/net/conn.h"

namespace reverseproxy {
namespace {

using quarnhttp::testing::StatefulRequest;
using quarnhttp::testing::TestContext;

// Kept in ordered lists, not in a map, so that one name can occur twice, as Connection and
// Set-Cookie do further down.
struct Field {
  std::string key, value;
};

TEST(PrepareRequest, HeaderTable) {
  // Rows fill the members by position, so a new member belongs at the end and needs a default, or
  // the existing rows shift.
  struct Case {
    std::string name;
    std::vector<Field> in;
    std::string remote = "203.0.113.7:4000";
    std::vector<std::string> trusted;
    std::vector<Field> want;          // fields that must be present with exactly these values (joined)
    std::vector<std::string> absent;  // fields that must be gone
    bool h1_only = false;             // the request is marked for HTTP/1.1 over TLS (a WebSocket)
  };
  const Case cases[] = {
      {"hop-by-hop fields and those named by Connection are dropped",
       {{"Connection", "keep-alive, X-Secret"}, {"X-Secret", "s"}, {"Keep-Alive", "300"}, {"Proxy-Authorization", "x"},
        {"Upgrade", "h2c"}, {"Te", "gzip"}, {"X-Keep", "1"}},
       "203.0.113.7:4000",
       {},
       {{"X-Keep", "1"}, {"Via", "1.1 Quarn"}},
       {"Connection", "X-Secret", "Keep-Alive", "Proxy-Authorization", "Upgrade", "Te"}},
      {"Te keeps only trailers", {{"Te", "gzip, trailers"}}, "203.0.113.7:4000", {}, {{"Te", "trailers"}}, {}},
      {"an untrusted client's forwarding fields are replaced",
       {{"X-Forwarded-For", "1.2.3.4"}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "evil"}},
       "203.0.113.7:4000",
       {},
       {{"X-Forwarded-For", "203.0.113.7"}, {"X-Forwarded-Proto", "http"}, {"X-Forwarded-Host", "example.com"}},
       {}},
      {"a trusted proxy's fields are extended or kept",
       {{"X-Forwarded-For", "1.2.3.4"}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "front.example"}},
       "10.1.2.3:4000",
       {"10.0.0.0/8"},
       {{"X-Forwarded-For", "1.2.3.4, 10.1.2.3"}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "front.example"}},
       {}},
      {"an IPv6 peer with a zone", {}, "[fe80::1%eth0]:80", {}, {{"X-Forwarded-For", "fe80::1"}}, {}},
      {"a peer address that cannot be split removes the fields",
       {{"X-Forwarded-For", "1.2.3.4"}},
       "garbage",
       {},
       {},
       {"X-Forwarded-For", "X-Forwarded-Proto", "X-Forwarded-Host"}},
      {"an earlier Via stays first", {{"Via", "1.0 edge"}}, "203.0.113.7:4000", {}, {{"Via", "1.0 edge, 1.1 Quarn"}}, {}},
      {"a websocket upgrade is kept",
       {{"Connection", "Upgrade"}, {"Upgrade", "WebSocket"}},
       "203.0.113.7:4000",
       {},
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}},
       {},
       true},
      {"a websocket upgrade among other connection options",
       {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"}},
       "203.0.113.7:4000",
       {},
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}},
       {},
       true},
      {"another upgrade is kept, not as a websocket",
       {{"Connection", "Upgrade"}, {"Upgrade", "h2c"}},
       "203.0.113.7:4000",
       {},
       {{"Connection", "Upgrade"}, {"Upgrade", "h2c"}},
       {},
       false},
      {"an Upgrade field no Connection names is dropped",
       {{"Upgrade", "websocket"}},
       "203.0.113.7:4000",
       {},
       {},
       {"Upgrade", "Connection"},
       false},
  };
  for (const Case& c : cases) {
    TestContext tc;
    Handler h;
    h.TrustedProxies = c.trusted;
    // An Error is true when it holds a failure, so ASSERT_FALSE asks for success. Provision has to
    // come before prepareRequest, since it turns the TrustedProxies texts into the prefixes the
    // peer is matched against.
    ASSERT_FALSE(h.Provision(tc.ctx)) << c.name;
    StatefulRequest sr;
    http::Request& r = sr.req;
    r.host = "example.com";
    r.remote_addr = c.remote;
    r.body = http::NoBody::Instance();
    for (const Field& f : c.in) r.header.Add(f.key, f.value);
    auto out = h.prepareRequest(r, quarnhttp::GetReplacer(r));
    ASSERT_TRUE(out.ok()) << c.name;
    for (const Field& f : c.want) {
      std::string joined;
      for (const auto& v : out->header.Values(f.key)) joined += (joined.empty() ? "" : ", ") + v;
      EXPECT_EQ(joined, f.value) << c.name << ": " << f.key;
    }
    for (const std::string& k : c.absent) EXPECT_FALSE(out->header.Has(k)) << c.name << ": " << k;
    // The mark is looked up on the incoming request, not on the prepared copy. A variable that was
    // never set and one set to false both count as unmarked.
    const quarn::AnyValue* h1 = quarnhttp::GetVar(r, "reverse_proxy.tls_h1_only");
    EXPECT_EQ(h1 != nullptr && h1->As<bool>() != nullptr && *h1->As<bool>(), c.h1_only) << c.name;
    // The client's own request is untouched.
    EXPECT_EQ(r.header.Size(), c.in.size()) << c.name;
    // prepareRequest is given no upstream, so it cannot know a scheme or host yet and must not
    // carry over any.
    EXPECT_TRUE(out->url.scheme.empty());
    EXPECT_TRUE(out->url.host.empty());
  }
}

TEST(PrepareRequest, TrustedProxyEntries) {
  TestContext tc;
  Handler h;
  h.TrustedProxies = {"10.0.0.1", "192.168.0.0/16", "::1"};
  ASSERT_FALSE(h.Provision(tc.ctx));
  // An ASSERT, because the lines below index the list and would read past its end if entries were
  // lost.
  ASSERT_EQ(h.trustedProxies().size(), 3u);
  // A bare address becomes a prefix of full length, 32 bits for IPv4 and 128 for IPv6, so it
  // matches that one address alone.
  EXPECT_EQ(h.trustedProxies()[0].String(), "10.0.0.1/32");
  EXPECT_EQ(h.trustedProxies()[1].String(), "192.168.0.0/16");
  EXPECT_EQ(h.trustedProxies()[2].String(), "::1/128");
  TestContext tc2;
  Handler bad;
  // 300 does not fit in an octet. Without a slash the entry is reported as an address, while the
  // one below, with 33 bits where IPv4 has 32, is reported as a CIDR expression.
  bad.TrustedProxies = {"10.0.0.300"};
  EXPECT_TRUE(quarnhttp::testing::ErrorContains(bad.Provision(tc2.ctx), "invalid IP address: '10.0.0.300'"));
  TestContext tc3;
  Handler badCIDR;
  badCIDR.TrustedProxies = {"10.0.0.0/33"};
  EXPECT_TRUE(quarnhttp::testing::ErrorContains(badCIDR.Provision(tc3.ctx), "parsing CIDR expression: '10.0.0.0/33'"));
}

TEST(PrepareRequest, BufferingAndTrailers) {
  TestContext tc;
  Handler h;
  // The limit lies between the two bodies sent through this handler: "abc" with 3 bytes fits,
  // "abcdefgh" with 8 does not.
  h.RequestBuffers = 4;
  ASSERT_FALSE(h.Provision(tc.ctx));
  {
    StatefulRequest sr;
    sr.req.method = "POST";
    sr.req.remote_addr = "203.0.113.7:1";
    sr.req.body = std::make_shared<http::StringBody>("abc");
    // -1 stands for an unknown length, so the 3 expected below can only come from counting the
    // buffered bytes.
    sr.req.content_length = -1;
    auto out = h.prepareRequest(sr.req, quarnhttp::GetReplacer(sr.req));
    ASSERT_TRUE(out.ok());
    // Fully buffered: the length is known and announced.
    EXPECT_EQ(out->content_length, 3);
    EXPECT_EQ(out->header.Get("Content-Length"), "3");
    std::string got;
    // Buffering has already consumed the client's body, so this proves that the bytes can still be
    // read from the prepared one.
    ASSERT_FALSE(http::ReadAll(*out->body, got));
    EXPECT_EQ(got, "abc");
  }
  {
    StatefulRequest sr;
    sr.req.method = "POST";
    sr.req.remote_addr = "203.0.113.7:1";
    sr.req.body = std::make_shared<http::StringBody>("abcdefgh");
    sr.req.content_length = 8;
    auto out = h.prepareRequest(sr.req, quarnhttp::GetReplacer(sr.req));
    ASSERT_TRUE(out.ok());
    // Over the limit: the buffered part, then the rest; the length stays.
    EXPECT_EQ(out->content_length, 8);
    std::string got;
    ASSERT_FALSE(http::ReadAll(*out->body, got));
    EXPECT_EQ(got, "abcdefgh");
  }
  {
    TestContext tc2;
    // A handler without buffers, so the length can change for no other reason than the trailer.
    Handler plain;
    ASSERT_FALSE(plain.Provision(tc2.ctx));
    StatefulRequest sr;
    sr.req.method = "POST";
    sr.req.remote_addr = "203.0.113.7:1";
    sr.req.body = std::make_shared<http::StringBody>("xyz");
    sr.req.content_length = 3;
    // Announces the name without a value, which is all that is known before the body has been
    // read.
    sr.req.trailer.SetEmpty("X-Checksum");
    auto out = plain.prepareRequest(sr.req, quarnhttp::GetReplacer(sr.req));
    ASSERT_TRUE(out.ok());
    // Trailers need chunked framing; their values come from the client at the end.
    EXPECT_EQ(out->content_length, -1);
    sr.req.trailer.Del("X-Checksum");
    // prepareRequest has already returned, so "42" can be seen below only if the prepared body
    // looks at the client's trailer later, rather than keeping a copy from the time of the call.
    sr.req.trailer.Set("X-Checksum", "42");
    std::string got;
    // The body is read to its end before the trailer is asked for, the order in which trailers
    // arrive.
    ASSERT_FALSE(http::ReadAll(*out->body, got));
    const http::Header* t = trailerOf(out->body.get());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Get("X-Checksum"), "42");
  }
}

TEST(PrepareRequest, RewriteToGetDropsTheBodyWhateverTheCase) {
  TestContext tc;
  Handler h;
  h.Rewrite.emplace();
  // Lower case on purpose: the method must come out as "GET", and the body must be dropped
  // although the text given is not spelled that way.
  h.Rewrite->Method = "get";
  // Split at the question mark into the path "/auth" and the raw query "x=1".
  h.Rewrite->URI = "/auth?x=1";
  ASSERT_FALSE(h.Provision(tc.ctx));
  StatefulRequest sr;
  sr.req.method = "POST";
  sr.req.remote_addr = "203.0.113.7:1";
  sr.req.body = std::make_shared<http::StringBody>("body");
  sr.req.content_length = 4;
  auto out = h.prepareRequest(sr.req, quarnhttp::GetReplacer(sr.req));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->method, "GET");
  EXPECT_EQ(out->url.path, "/auth");
  EXPECT_EQ(out->url.raw_query, "x=1");
  EXPECT_EQ(out->content_length, 0);
  // The type is checked besides the length, so a client body that was merely announced as empty
  // would not pass.
  EXPECT_NE(dynamic_cast<http::NoBody*>(out->body.get()), nullptr);
}

TEST(PrepareRequest, EndToEndCopyEqualsStripThenCopy) {
  // (key, value) pairs; a value of "<none>" is a field recorded without values.
  using Fields = std::vector<Field>;
  // The rows cover what the one-pass copy could treat differently: several Connection fields, odd
  // case and spaces such as " TE ,upgrade", fields without values, and ten named options of which
  // A is the first and J the last, beside an unnamed K.
  const Fields cases[] = {
      {{"Server", "nginx"}, {"Date", "x"}, {"Content-Length", "14"}, {"Connection", "keep-alive"}},
      {{"Connection", "close, X-Secret"}, {"X-Secret", "s"}, {"x-other", "o"}, {"Keep-Alive", "timeout=5"}},
      {{"Connection", "x-secret"}, {"Connection", " TE ,upgrade"}, {"X-Secret", "s"}, {"Upgrade", "h2c"}, {"Te", "t"}},
      {{"Transfer-Encoding", "chunked"}, {"Trailer", "X-Sum"}, {"Alt-Svc", "h3"}, {"Proxy-Connection", "k"},
       {"Proxy-Authenticate", "a"}, {"Proxy-Authorization", "b"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}},
      {{"Content-Type", "<none>"}, {"Connection", "<none>"}, {"X-A", "1"}},
      {{"Connection", "a, b, c, d, e, f, g, h, i, j"}, {"A", "1"}, {"J", "2"}, {"K", "3"}},
      // The usual value alone, in other spellings, and beside other names.
      {{"Connection", "keep-alive"}, {"Keep-Alive", "timeout=5"}, {"X-A", "1"}},
      {{"Connection", "Keep-Alive"}, {"Keep-Alive", "timeout=5"}, {"X-A", "1"}},
      {{"Connection", "keep-alive"}, {"Connection", "X-A"}, {"X-A", "1"}, {"X-B", "2"}},
      {{"Connection", "keep-alive, X-B"}, {"X-A", "1"}, {"X-B", "2"}},
      {{"Connection", " keep-alive "}, {"X-A", "1"}},
      {},
  };
  for (const Fields& fields : cases) {
    http::Header src;
    std::string trace;
    for (const Field& f : fields) {
      if (f.value == "<none>") {
        src.SetEmpty(f.key);
      } else {
        src.Add(f.key, f.value);
      }
      trace += f.key + ": " + f.value + "; ";
    }
    // The rows have no names, so a failure is told apart by the text of its fields.
    SCOPED_TRACE(trace);
    const http::Header before = src;
    http::Header want, got;
    // Both destinations start with a Via field, so the copies are compared when adding to a header
    // that is not empty.
    want.Add("Via", "1.1 Quarn");
    got.Add("Via", "1.1 Quarn");
    http::Header stripped = src;
    // Strips in place, hence the copy. This two-step result is the reference that
    // copyEndToEndHeader has to equal.
    stripHopByHopHeaders(stripped);
    copyHeader(want, stripped);
    copyEndToEndHeader(got, src);
    EXPECT_TRUE(got == want);
    EXPECT_TRUE(src == before) << "the source is left as it came";
  }
}

TEST(Hosts, CountersDialInfoAndInFlight) {
  Upstream u;
  u.Dial = "10.0.0.5:8080";
  auto di = fillDialInfo(u, *quarn::NewReplacer());
  ASSERT_TRUE(di.ok());
  EXPECT_EQ(di->Network, "tcp");
  EXPECT_EQ(di->Address, "10.0.0.5:8080");
  EXPECT_EQ(di->Host, "10.0.0.5");
  EXPECT_EQ(di->Port, "8080");
  EXPECT_EQ(di->String(), "tcp/10.0.0.5:8080");
  Upstream unix;
  // The text before the first slash is the network and all after it is the path, so the double
  // slash yields the absolute "/run/app.sock".
  unix.Dial = "unix//run/app.sock";
  auto ud = fillDialInfo(unix, *quarn::NewReplacer());
  ASSERT_TRUE(ud.ok());
  EXPECT_EQ(ud->Network, "unix");
  EXPECT_EQ(ud->Address, "/run/app.sock");
  Upstream range;
  // Ports 8000 and 8001 make two addresses, while dial information describes just one.
  range.Dial = "localhost:8000-8001";
  EXPECT_TRUE(quarnhttp::testing::ErrorContains(fillDialInfo(range, *quarn::NewReplacer()).error(), "represents 2"));

  // Parsed in advance when the text has no placeholders: the same answer, for this
  // record only (a copy parses its own); placeholders and bad texts are left to
  // each request.
  struct FixCase {
    const char* dial;
    bool fixed;
  } fix_cases[] = {
      {"10.0.0.5:8080", true},
      {"unix//run/app.sock", true},
      {"{http.request.host}:80", false},
      {"localhost:8000-8001", false},
  };
  for (const FixCase& c : fix_cases) {
    SCOPED_TRACE(c.dial);
    Upstream f;
    f.Dial = c.dial;
    // Taken before fixDialInfo runs, as the answer that the one parsed in advance must repeat.
    auto parsed = fillDialInfo(f, *quarn::NewReplacer());
    fixDialInfo(f);
    EXPECT_EQ(f.fixedDial != nullptr, c.fixed);
    auto again = fillDialInfo(f, *quarn::NewReplacer());
    ASSERT_EQ(again.ok(), parsed.ok());
    if (!parsed.ok()) continue;
    EXPECT_EQ(again->upstream, &f);
    EXPECT_EQ(again->String(), parsed->String());
    EXPECT_EQ(again->Host, parsed->Host);
    EXPECT_EQ(again->Port, parsed->Port);
    Upstream copy = f;
    copy.Dial = "10.9.9.9:1";
    auto own = fillDialInfo(copy, *quarn::NewReplacer());
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(own->upstream, &copy);
    EXPECT_EQ(own->Address, "10.9.9.9:1");
  }
  auto r = quarn::NewReplacer();
  r->Set("http.request.host", "app.internal");
  Upstream ph;
  ph.Dial = "{http.request.host}:80";
  fixDialInfo(ph);
  auto filled = fillDialInfo(ph, *r);
  ASSERT_TRUE(filled.ok());
  EXPECT_EQ(filled->Address, "app.internal:80");

  Host h;
  // A fresh host counts 0, so taking one away gives -1.
  EXPECT_EQ(h.countRequest(-1).Message(), "count below 0: -1");

  // Full and healthy are separate: a full upstream is healthy but not available.
  Upstream m;
  m.Dial = "x:1";
  // Two requests are counted below, which reaches this limit exactly.
  m.MaxRequests = 2;
  m.host = std::make_shared<Host>();
  (void)m.host->countRequest(2);
  EXPECT_TRUE(m.Healthy());
  EXPECT_FALSE(m.Available());
  PassiveHealthChecks p;
  // Two failures stay under the limit, and the third reaches it.
  p.MaxFails = 3;
  m.healthCheckPolicy = &p;
  (void)m.host->countFail(2);
  EXPECT_TRUE(m.Healthy());
  (void)m.host->countFail(1);
  EXPECT_FALSE(m.Healthy());
  // Only the call that changes the flag reports it.
  EXPECT_FALSE(m.setHealthy(true));
  // The flag was still set, although three failures had already made Healthy() false: the two are
  // kept apart.
  EXPECT_TRUE(m.setHealthy(false));
  EXPECT_FALSE(m.healthy());
  EXPECT_FALSE(m.setHealthy(false));
  EXPECT_TRUE(m.setHealthy(true));

  incInFlightRequest("a:1");
  incInFlightRequest("a:1");
  EXPECT_EQ(getInFlightRequests()["a:1"], 2);
  decInFlightRequest("a:1");
  decInFlightRequest("a:1");
  // An address whose count is back at zero is gone from the listing, not shown as 0.
  EXPECT_EQ(getInFlightRequests().count("a:1"), 0u);
}

// Fixed upstreams of one address count on one shared counter, without the map; the
// listing adds both kinds and shows an address only while requests are in flight.
TEST(Hosts, FixedUpstreamsShareAnInFlightCounter) {
  Upstream a, b, other;
  a.Dial = b.Dial = "10.1.1.1:81";
  other.Dial = "{http.request.host}:81";  // filled per request: counted by address
  fixDialInfo(a);
  fixDialInfo(b);
  fixDialInfo(other);
  auto da = fillDialInfo(a, *quarn::NewReplacer());
  auto db = fillDialInfo(b, *quarn::NewReplacer());
  auto r = quarn::NewReplacer();
  r->Set("http.request.host", "10.1.1.1");
  auto dother = fillDialInfo(other, *r);
  ASSERT_TRUE(da.ok() && db.ok() && dother.ok());
  ASSERT_NE(da->inFlight, nullptr);
  EXPECT_EQ(da->inFlight, db->inFlight);
  EXPECT_EQ(dother->inFlight, nullptr);

  EXPECT_EQ(getInFlightRequests().count("10.1.1.1:81"), 0u);
  incInFlightRequest(*da);
  incInFlightRequest(*db);
  incInFlightRequest(*dother);
  // Two from the shared counter and one counted by address. After one of each kind ends, the
  // remaining 1 is the shared counter's.
  EXPECT_EQ(getInFlightRequests()["10.1.1.1:81"], 3);
  decInFlightRequest(*dother);
  decInFlightRequest(*da);
  EXPECT_EQ(getInFlightRequests()["10.1.1.1:81"], 1);
  decInFlightRequest(*db);
  EXPECT_EQ(getInFlightRequests().count("10.1.1.1:81"), 0u);
}

TEST(Hosts, InFlightCountsSurviveRacingIncrementsAndDecrements) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([] {
      // Each thread makes 20000 pairs on one address, so the count keeps falling back to zero, the
      // point where the address leaves the listing and where an increment could be lost.
      for (int i = 0; i < 20000; i++) {
        incInFlightRequest("race:1");
        decInFlightRequest("race:1");
      }
    });
  }
  incInFlightRequest("race:1");  // one that stays
  for (auto& t : ts) t.join();
  EXPECT_EQ(getInFlightRequests()["race:1"], 1);
  decInFlightRequest("race:1");
  EXPECT_EQ(getInFlightRequests().count("race:1"), 0u);
}

// Round trips counted by many threads (more than the counters have shards of their
// own), some ending on another thread than the one they began on, as a handed-off
// request does: the host's and the fixed address's counts lose none of them.
TEST(Hosts, RoundTripCountsAddUpAcrossThreads) {
  Host h;
  Upstream u;
  u.Dial = "10.2.2.2:82";
  fixDialInfo(u);
  ASSERT_TRUE(u.fixedDial);
  // Refers into u, which has to outlive the threads; they are joined before it goes out of scope.
  const DialInfo& di = u.fixedDial->info;
  ASSERT_NE(di.inFlight, nullptr);
  constexpr int kThreads = 40, kRounds = 2000;
  std::mutex mu;
  std::vector<int> handed;  // round trips begun, to be ended by whoever takes them
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop changes it while the threads run.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        h.enterRequest();
        incInFlightRequest(di);
        // With 2000 rounds each thread hands over 1000, 40000 in all, and neighbouring threads do
        // so on opposite rounds.
        if ((i + t) % 2 == 0) {
          h.leaveRequest();  // ends where it began
          decInFlightRequest(di);
          continue;
        }
        std::lock_guard lk(mu);
        // Pushed after both increments, so whoever takes it ends a round trip that is already
        // counted. Only the number of entries matters, not their values.
        handed.push_back(i);
      }
      // Ends what other threads began.
      for (;;) {
        std::unique_lock lk(mu);
        if (handed.empty()) break;
        handed.pop_back();
        // Unlocked before the counts change, so that the decrements of several threads can really
        // overlap.
        lk.unlock();
        h.leaveRequest();
        decInFlightRequest(di);
      }
    });
  }
  for (auto& t : ts) t.join();
  // What no thread took after its last look is still in flight.
  EXPECT_EQ(h.NumRequests(), static_cast<int64_t>(handed.size()));
  EXPECT_EQ(getInFlightRequests()["10.2.2.2:82"], static_cast<int64_t>(handed.size()));
  for (size_t i = handed.size(); i > 0; i--) {
    h.leaveRequest();
    decInFlightRequest(di);
  }
  EXPECT_EQ(h.NumRequests(), 0);
  EXPECT_EQ(getInFlightRequests().count("10.2.2.2:82"), 0u);
  // The checked count still reports going below 0, and keeps the value.
  EXPECT_EQ(h.countRequest(-1).Message(), "count below 0: -1");
  EXPECT_EQ(h.NumRequests(), -1);
  EXPECT_TRUE(h.countRequest(1).IsNil());
  EXPECT_EQ(h.NumRequests(), 0);
}

TEST(Hosts, StaticCountersAreSharedByDialText) {
  Upstream a, b;
  a.Dial = b.Dial = "shared.example:1";
  a.fillHost();
  b.fillHost();
  EXPECT_EQ(a.host.get(), b.host.get());
  Upstream d;
  d.Dial = "shared.example:1";
  // Gets a host of its own in spite of the same dial text, so it takes no part in the releases
  // below.
  d.fillDynamicHost();
  EXPECT_NE(d.host.get(), a.host.get());
  // Each fillHost call needs one release. After the first of the two the host is still held for b,
  // and the second removes it.
  releaseStaticHost(a.Dial);
  EXPECT_TRUE(staticHostExists(a.Dial));
  releaseStaticHost(b.Dial);
  EXPECT_FALSE(staticHostExists(a.Dial));
}

}  // namespace
}  // namespace reverseproxy
