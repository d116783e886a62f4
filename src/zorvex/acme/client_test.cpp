// The client core against a FAKE scripted ACME endpoint (see fake_ca_test_support.h).

#include "zorvex/acme/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/errors/errorf.h"
#include "zorvex/acme/fake_ca_test_support.h"

namespace zorvex::acme {
namespace {

using testkit::FakeCA;
using testkit::FakeClock;

// The server is declared first, so it outlives the client and the account that point at it. The
// account is never registered at the fake: its location merely serves as the "kid" text of signed
// requests, and the key is real so that signing works.
struct Fixture {
  FakeCA ca;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Client client;
  Account account;
  Fixture() {
    // The directory cache belongs to the process and not to a client. Each fake clock starts at
    // the same instant, so an entry left by an earlier test would still look fresh if its URL came
    // up again, and the /dir counts would depend on the order of tests.
    ResetDirectoryCache();
    client.directory = ca.DirectoryURL();
    client.clock = clock;
    account.private_key = *PrivateKey::GenerateECDSA(256);
    account.location = ca.URL("/acct/1");
    account.status = "valid";
  }
};

TEST(ACMEDirectory, CachedForTheProcessTwelveHours) {
  FakeCA ca;
  ResetDirectoryCache();
  auto clock = std::make_shared<FakeClock>();
  // Each call builds a new Client, so when the second call reaches no server the answer must come
  // from outside the client. Sharing one clock between the calls keeps the age of the entry
  // measurable.
  auto fetch = [&](const std::string& url) {
    Client c;
    c.directory = url;
    c.clock = clock;
    auto d = c.GetDirectory(context::Background());
    EXPECT_TRUE(d.ok()) << d.error().Message();
    if (d.ok()) {
      EXPECT_EQ(d->new_order, ca.URL("/new-order"));
    }
  };
  fetch(ca.DirectoryURL());
  fetch(ca.DirectoryURL());
  EXPECT_EQ(ca.Count("/dir"), 1u);
  // The fake counts by path, which leaves out the "?", so this fetch raises the same /dir count
  // from 1 to 2.
  fetch(ca.DirectoryURL() + "?");  // another text for the URL: another entry
  EXPECT_EQ(ca.Count("/dir"), 2u);
  // The first entry was stored at 10:00 and is looked up at 22:00. An age of exactly twelve hours
  // thus already counts as expired, and the count goes to 3.
  clock->Advance(timeutil::Hour * 12);
  fetch(ca.DirectoryURL());
  EXPECT_EQ(ca.Count("/dir"), 3u);
}

TEST(ACMEDirectory, MissingNewOrderFailsAndIsTriedAgain) {
  Fixture f;
  f.ca.omit_new_order = true;
  auto d = f.client.GetDirectory(context::Background());
  ASSERT_FALSE(d.ok());
  // rfind with position 0 and a result of 0 means "starts with". The text is cut there because the
  // next part is a URL with this server's address, which differs from run to run.
  EXPECT_EQ(d.error().Message().rfind("provisioning client: server did not return error headers, but required "
                                      "directory fields are missing: {NewNonce:",
                                      0),
            0u)
      << d.error().Message();
  f.ca.omit_new_order = false;
  // A failed answer must not be cached. With the field back, the same client succeeds, and the
  // count of 2 proves that it asked the server again.
  EXPECT_TRUE(f.client.GetDirectory(context::Background()).ok());
  EXPECT_EQ(f.ca.Count("/dir"), 2u);

  Client none;
  auto e = none.GetDirectory(context::Background());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "provisioning client: missing directory URL");
}

TEST(ACMENonces, StackKeepsNewestFirstAndAtMost64) {
  Fixture f;
  ASSERT_TRUE(f.client.GetDirectory(context::Background()).ok());
  const size_t after_dir = f.client.NonceCount();
  EXPECT_EQ(after_dir, 1u);  // the directory answer's nonce
  // A HEAD to newNonce gives a nonce that is used, not stacked.
  while (!f.client.PopNonce().empty()) {
  }
  // The stack was emptied just above, so a nonce given here has to come from the server. A
  // leftover one could satisfy the check without any request.
  auto n = f.client.Nonce(context::Background());
  ASSERT_TRUE(n.ok());
  EXPECT_FALSE(n->empty());
  EXPECT_EQ(f.client.NonceCount(), 0u);
  // A HEAD to another URL is harvested.
  auto [resp, err] = f.client.HttpReq(context::Background(), "HEAD", f.ca.URL("/dir"), nullptr, nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(f.client.NonceCount(), 1u);
  // Drops the harvested nonce so that the pushes below start from an empty stack and the numbers
  // come out exact.
  f.client.PopNonce();

  // Pushing n0 to n69 fills the 64 places with n0 to n63, and n64 to n69 are refused. That is why
  // the next pop gives n63: a full stack turns new nonces away instead of evicting old ones. The
  // empty string does not change the count either.
  for (int i = 0; i < 70; i++) f.client.PushNonce("n" + std::to_string(i));
  f.client.PushNonce("");
  EXPECT_EQ(f.client.NonceCount(), 64u);
  EXPECT_EQ(f.client.PopNonce(), "n63");
  EXPECT_EQ(f.client.PopNonce(), "n62");
}

// Script repeats its last answer, so a case with a single failing answer never succeeds and
// want_requests is the client's own limit: ten tries for a bad nonce, three for a server error,
// one for another problem. The cases that end in a 2xx show that retrying stops at the first
// success.
TEST(ACMESignedRequest, RetriesOnBadNonceAndServerErrors) {
  struct Case {
    std::string name;
    std::vector<FakeCA::Answer> answers;
    size_t want_requests;
    std::string want_error_prefix;  // empty: success
  } cases[] = {
      {"ten bad nonces", {FakeCA::Problem(400, "urn:ietf:params:acme:error:badNonce")}, 10, "attempt 10: "},
      {"three 503s", {FakeCA::Problem(503, "urn:ietf:params:acme:error:serverInternal")}, 3, "attempt 3: "},
      {"503, 503, 201",
       {FakeCA::Problem(503, "urn:ietf:params:acme:error:serverInternal"),
        FakeCA::Problem(503, "urn:ietf:params:acme:error:serverInternal"), {201, "application/json", "{}", {}}},
       3,
       ""},
      {"other problem", {FakeCA::Problem(400, "urn:ietf:params:acme:error:malformed")}, 1, "attempt 1: "},
      {"bad nonce then success",
       {FakeCA::Problem(400, "urn:ietf:params:acme:error:badNonce"), {200, "application/json", "{}", {}}},
       2,
       ""},
  };
  for (const auto& c : cases) {
    // A new fixture per case starts the request counts and the recorded sleeps at zero.
    Fixture f;
    f.ca.Script("/x", c.answers);
    // Fetching the directory and nonces goes to other paths, so the count of /x holds just the
    // signed posts.
    auto [resp, err] = f.client.HttpPostJWS(context::Background(), f.account.private_key, f.account.location,
                                            f.ca.URL("/x"), std::string("{}"), nullptr);
    EXPECT_EQ(f.ca.Count("/x"), c.want_requests) << c.name;
    if (c.want_error_prefix.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.name;
      // For the 503 case the text starts "attempt 3: ", then the full URL of /x, then ": HTTP ".
      // The number is that of the last attempt made.
      EXPECT_EQ(err.Message().rfind(c.want_error_prefix + f.ca.URL("/x") + ": HTTP ", 0), 0u)
          << c.name << ": " << err.Message();
      // The attempt and URL prefixes must wrap the problem and not flatten it to text, so callers
      // can still look at its type.
      EXPECT_NE(FindProblem(err), nullptr) << c.name;
    }
    // Pauses of 250ms between attempts, on the injected clock.
    EXPECT_EQ(f.clock->Sleeps().size(), c.want_requests - 1) << c.name;
  }
}

TEST(ACMESignedRequest, EachAttemptUsesAFreshNonce) {
  Fixture f;
  f.ca.Script("/x", {FakeCA::Problem(400, "urn:ietf:params:acme:error:badNonce"), {200, "application/json", "{}", {}}});
  auto [resp, err] = f.client.HttpPostJWS(context::Background(), f.account.private_key, f.account.location,
                                          f.ca.URL("/x"), std::nullopt, nullptr);
  ASSERT_FALSE(err) << err.Message();
  auto reqs = f.ca.Requests("/x");
  ASSERT_EQ(reqs.size(), 2u);
  // JWSHead writes alg, kid, nonce and url, and all but the nonce are equal in both attempts.
  // Different headers therefore mean different nonces.
  EXPECT_NE(reqs[0].protected_header, reqs[1].protected_header);
  EXPECT_NE(reqs[0].protected_header.find("\"nonce\":\"nonce-"), std::string::npos);
  // A known account signs by "kid"; JWSHead embeds the public key only when the kid is empty.
  EXPECT_NE(reqs[0].protected_header.find("\"kid\":\"" + f.account.location + "\""), std::string::npos);
  EXPECT_EQ(reqs[0].payload, "");  // POST-as-GET
}

// A clock whose first wait is where the context ends.
class CancelingClock final : public Clock {
 public:
  explicit CancelingClock(context::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  timeutil::Time Now() override { return timeutil::Time::Now(); }
  // The cancel comes first so that ctx.Err() already has an error to return. The duration is
  // ignored, so the test never really waits.
  Error Sleep(const context::Context& ctx, timeutil::Duration) override {
    cancel_();
    return ctx.Err();
  }

 private:
  context::CancelFunc cancel_;
};

TEST(ACMESignedRequest, CancelDuringRetryPauseGivesTheContextError) {
  Fixture f;
  f.ca.Script("/x", {FakeCA::Problem(400, "urn:ietf:params:acme:error:badNonce")});
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // Fetching the directory before the clock is swapped leaves the pause after the bad nonce as the
  // wait that cancels. The count of one request at the end confirms that no second attempt
  // followed.
  ASSERT_TRUE(f.client.GetDirectory(ctx).ok());
  f.client.clock = std::make_shared<CancelingClock>(cancel);
  auto [resp, err] = f.client.HttpPostJWS(ctx, f.account.private_key, "", f.ca.URL("/x"), std::nullopt, nullptr);
  ASSERT_TRUE(err);
  // The caller must get the context's error and not the bad-nonce problem that led to the pause.
  EXPECT_TRUE(err == context::Canceled()) << err.Message();
  EXPECT_EQ(f.ca.Count("/x"), 1u);
}

TEST(ACMEPlainRequest, ProblemsStatusesAndMediaTypes) {
  Fixture f;
  // A GET answered 503 with a problem is tried three times; the problem keeps status 0.
  f.ca.Script("/get503", {FakeCA::Problem(503, "urn:ietf:params:acme:error:serverInternal")});
  auto [r1, e1] = f.client.HttpReq(context::Background(), "GET", f.ca.URL("/get503"), nullptr, nullptr);
  EXPECT_EQ(f.ca.Count("/get503"), 3u);
  ASSERT_NE(FindProblem(e1), nullptr);
  EXPECT_EQ(FindProblem(e1)->status, 0);
  // A POST answered the same is not retried here and gets the response's status.
  std::string body = "{}";
  // The script is already on its last answer, so the POST gets the same 503. Counts add up over
  // the test: three GETs and this one POST make 4.
  auto [r2, e2] = f.client.HttpReq(context::Background(), "POST", f.ca.URL("/get503"), &body, nullptr);
  EXPECT_EQ(f.ca.Count("/get503"), 4u);
  ASSERT_NE(FindProblem(e2), nullptr);
  EXPECT_EQ(FindProblem(e2)->status, 503);
  // "scripted" is the default detail of FakeCA::Problem. The status at the front is there because
  // the POST path filled it in.
  EXPECT_EQ(e2.Message(), "HTTP 503 urn:ietf:params:acme:error:serverInternal - scripted");

  // Without the problem media type the body is quoted as plain text after the status.
  f.ca.Script("/plain", {{400, "text/plain", "nope", {}}});
  auto [r3, e3] = f.client.HttpReq(context::Background(), "GET", f.ca.URL("/plain"), nullptr, nullptr);
  EXPECT_EQ(e3.Message(), "HTTP 400: nope");
  f.ca.Script("/302", {{302, "", "", {}}});
  auto [r4, e4] = f.client.HttpReq(context::Background(), "GET", f.ca.URL("/302"), nullptr, nullptr);
  EXPECT_EQ(e4.Message(), "unexpected status code: HTTP 302");
  // The lone brace is JSON cut short. The failure to decode it must not hide the HTTP status,
  // which stays at the front of the message.
  f.ca.Script("/badproblem", {{400, "application/problem+json", "{", {}}});
  auto [r5, e5] = f.client.HttpReq(context::Background(), "GET", f.ca.URL("/badproblem"), nullptr, nullptr);
  EXPECT_EQ(e5.Message().rfind("HTTP 400: JSON-decoding problem details: ", 0), 0u) << e5.Message();

  Directory d;
  // The charset parameter must not stop the body from being taken as JSON.
  f.ca.Script("/json", {{200, "application/json; charset=utf-8", R"({"newOrder":"x"})", {}}});
  Output out = Output::Into(d);
  auto [r6, e6] = f.client.HttpReq(context::Background(), "GET", f.ca.URL("/json"), nullptr, &out);
  EXPECT_FALSE(e6);
  EXPECT_EQ(d.new_order, "x");
  // The media type is compared with regard to case, so this answer is an error for a decoding
  // output. The body says "y", so d still holding "x" shows that nothing was decoded. The path is
  // a separate route from /json, as paths keep their case too.
  f.ca.Script("/JSON", {{200, "APPLICATION/JSON", R"({"newOrder":"y"})", {}}});
  auto [r7, e7] = f.client.HttpReq(context::Background(), "GET", f.ca.URL("/JSON"), nullptr, &out);
  EXPECT_TRUE(e7);
  EXPECT_EQ(d.new_order, "x");
  std::string raw;
  // The same answer is accepted here: a byte output takes the body as it is and does not ask for
  // JSON.
  Output bytes = Output::Bytes(raw);
  auto [r8, e8] = f.client.HttpReq(context::Background(), "GET", f.ca.URL("/JSON"), nullptr, &bytes);
  EXPECT_FALSE(e8);
  EXPECT_EQ(raw, R"({"newOrder":"y"})");
}

TEST(ACMEPlainRequest, BodiesAndErrorTextsAreCapped) {
  Fixture f;
  const std::string huge_text(100000, 'x');
  f.ca.Script("/big-error", {{400, "text/html", huge_text, {}}});
  auto [r1, e1] = f.client.HttpReq(context::Background(), "GET", f.ca.URL("/big-error"), nullptr, nullptr);
  ASSERT_TRUE(e1);
  // The text is cut, yet the message still states the full size, so a reader can tell how much was
  // dropped.
  EXPECT_LT(e1.Message().size(), 1000u);
  EXPECT_NE(e1.Message().find("(100000 bytes)"), std::string::npos) << e1.Message().substr(0, 100);

  // A brace followed by 100000 letters is not JSON, so this goes through the decoding failure,
  // which has its own text and needs its own bound.
  f.ca.Script("/big-problem", {{400, "application/problem+json", "{" + huge_text, {}}});
  auto [r2, e2] = f.client.HttpReq(context::Background(), "GET", f.ca.URL("/big-problem"), nullptr, nullptr);
  ASSERT_TRUE(e2);
  EXPECT_LT(e2.Message().size(), 1200u);

  // A success body beyond the limit is not read whole.
  f.ca.Route("/flood", [](http::ResponseWriter& w, const testkit::FakeRequest&) {
    w.Header().Set("Content-Type", "application/pem-certificate-chain");
    std::string chunk(1 << 16, 'A');
    // The loop ends once sent has passed the limit, so the chunks written in full always add up to
    // more than kMaxResponseBody.
    for (int64_t sent = 0; sent <= kMaxResponseBody; sent += static_cast<int64_t>(chunk.size())) {
      // The client may stop reading part way. A failed write then ends the handler instead of
      // pushing out the rest.
      if (!w.Write(chunk).ok()) return;
    }
  });
  std::string sink;
  Output out = Output::Bytes(sink);
  auto [r3, e3] = f.client.HttpReq(context::Background(), "GET", f.ca.URL("/flood"), nullptr, &out);
  ASSERT_TRUE(e3);
  EXPECT_EQ(e3.Message().rfind("reading response body: ", 0), 0u) << e3.Message();
  // The sink may hold part of the body after the error, but never more than the limit.
  EXPECT_LE(sink.size(), static_cast<size_t>(kMaxResponseBody));
}

TEST(ACMEHeaders, LinksMediaTypeAndRetryAfter) {
  Response r;
  // One header value carries two links and a second header a third. Looking up "up" must search
  // inside a value and across repeated headers, and gives up1 before up2, in header order.
  r.header.Add("Link", R"(<https://a/up1>;rel="up", <https://a/alt>; rel="alternate")");
  r.header.Add("Link", R"(<https://a/up2>;rel="up")");
  EXPECT_EQ(ExtractLinks(&r, "up"), (std::vector<std::string>{"https://a/up1", "https://a/up2"}));
  EXPECT_EQ(ExtractLinks(&r, "alternate"), (std::vector<std::string>{"https://a/alt"}));
  EXPECT_TRUE(ExtractLinks(nullptr, "up").empty());
  Response many;
  // All hundred links match, so the size of the result is set by the cap alone.
  for (int i = 0; i < 100; i++) many.header.Add("Link", "<https://a/" + std::to_string(i) + ">;rel=\"up\"");
  EXPECT_EQ(ExtractLinks(&many, "up").size(), kMaxLinks);

  r.header.Set("Content-Type", " application/pem-certificate-chain ; charset=utf-8");
  EXPECT_EQ(ParseMediaType(&r), "application/pem-certificate-chain");
  EXPECT_EQ(ParseMediaType(nullptr), "");

  // A fixed "now" makes the date rows exact: 10:00:30 is 30 seconds ahead, and 09:00:00 is an hour
  // behind and becomes zero.
  const timeutil::Time now = timeutil::Time::Date(2026, 3, 1, 10, 0, 0, 0);
  struct Case {
    std::string header;
    bool ok;
    timeutil::Duration want;
  } cases[] = {
      {"", true, timeutil::Second * 7},  // the fallback
      {"120", true, timeutil::Minute * 2},
      {"-5", false, {}},
      {"soon", false, {}},
      {"Sun, 01 Mar 2026 10:00:30 GMT", true, timeutil::Second * 30},
      // A date in the past asks for no wait, not a negative one.
      {"Sun, 01 Mar 2026 09:00:00 GMT", true, timeutil::Duration(0)},
      // A huge wait is bounded.
      {"99999999999999999999", true, kMaxRetryAfter},
      {"Fri, 01 Mar 2126 10:00:00 GMT", true, kMaxRetryAfter},
  };
  for (const auto& c : cases) {
    Response resp;
    if (!c.header.empty()) resp.header.Set("Retry-After", c.header);
    auto d = RetryAfter(&resp, timeutil::Second * 7, now);
    // This has to stop the test on a mismatch, because the lines below read either the value or
    // the error, and the other one is not there.
    ASSERT_EQ(d.ok(), c.ok) << c.header;
    if (c.ok) {
      EXPECT_EQ(*d, c.want) << c.header;
    } else {
      EXPECT_EQ(d.error().Message().rfind("response had invalid Retry-After header: ", 0), 0u);
    }
  }
  // A null response is treated like a missing header and gives the fallback.
  EXPECT_EQ(*RetryAfter(nullptr, timeutil::Second, now), timeutil::Second);
}

TEST(ACMEProblem, ErrorText) {
  Problem p;
  p.type = "urn:ietf:params:acme:error:malformed";
  p.status = 400;
  p.detail = "bad";
  EXPECT_EQ(p.Error(), "HTTP 400 urn:ietf:params:acme:error:malformed - bad");
  Subproblem sp;
  sp.type = "urn:ietf:params:acme:error:rejectedIdentifier";
  sp.detail = "no \"x\"";
  sp.identifier = {"dns", "x.example"};
  p.subproblems.push_back(sp);
  p.instance = "https://ca/i/1";
  // The subproblem's type is quoted while its detail is copied as it stands, inner quotes
  // included. The identifier type becomes part of the key, so "dns" gives dns_identifier=, and the
  // instance comes last as the url.
  EXPECT_EQ(p.Error(),
            "HTTP 400 urn:ietf:params:acme:error:malformed - bad, problem "
            "\"urn:ietf:params:acme:error:rejectedIdentifier\": no \"x\" (dns_identifier=x.example), url: "
            "https://ca/i/1");
  // Wrapping with %w keeps the problem reachable, subproblems included, which the retry code's
  // prefixes depend on.
  Error wrapped = Errorf("outer: %w", p.AsError());
  ASSERT_NE(FindProblem(wrapped), nullptr);
  EXPECT_EQ(FindProblem(wrapped)->subproblems.size(), 1u);
}

// One client used from several threads, and several clients provisioning the
// same directory at once: one directory fetch, every request signed and sent.
TEST(ACMEClient, ConcurrentUse) {
  FakeCA ca;
  ResetDirectoryCache();
  ca.Script("/x", {{200, "application/json", "{}", {}}});
  auto key = *PrivateKey::GenerateECDSA(256);
  Client shared;
  shared.directory = ca.DirectoryURL();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    // Capturing by reference is fine because the threads are joined before any captured local goes
    // away. "own" lives inside the thread, while "shared" and the key are used by all six at once.
    threads.emplace_back([&] {
      Client own;
      own.directory = ca.DirectoryURL();
      for (int i = 0; i < 5; i++) {
        auto [r1, e1] = shared.HttpPostJWS(context::Background(), key, "k", ca.URL("/x"), std::nullopt, nullptr);
        EXPECT_FALSE(e1) << e1.Message();
        auto [r2, e2] = own.HttpPostJWS(context::Background(), key, "k", ca.URL("/x"), std::nullopt, nullptr);
        EXPECT_FALSE(e2) << e2.Message();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Seven clients, the shared one and six own ones, had to settle for one fetch.
  EXPECT_EQ(ca.Count("/dir"), 1u);
  // Six threads times five rounds times two clients make 60, so no request was lost or sent twice.
  EXPECT_EQ(ca.Count("/x"), 60u);
}

TEST(ACMEClient, UserAgent) {
  Client c;
  EXPECT_EQ(c.UserAgent().rfind("zorvex (", 0), 0u);
  c.user_agent = "quarn/1.0";
  // A custom agent goes in front of the library's own name and does not replace it.
  EXPECT_EQ(c.UserAgent().rfind("quarn/1.0 zorvex (", 0), 0u);
  // The client has no poll settings of its own here, so these are the defaults.
  EXPECT_EQ(c.PollInterval(), timeutil::Millisecond * 250);
  EXPECT_EQ(c.PollTimeout(), timeutil::Minute * 5);
}

}  // namespace
}  // namespace zorvex::acme
