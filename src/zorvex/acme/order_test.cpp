// Accounts, orders, authorizations, chains and renewal information against a
// FAKE scripted ACME endpoint (see fake_ca_test_support.h).

#include "zorvex/acme/order.h"

#include <gtest/gtest.h>

#include "platform/errors/errorf.h"
#include "platform/net/conn.h"
#include "platform/text/base64.h"
#include "zorvex/acme/client.h"
#include "zorvex/acme/fake_ca_test_support.h"

namespace zorvex::acme {
namespace {

using testkit::FakeCA;
using testkit::FakeClock;

// Shared setup for the tests: a scripted server, a fake clock that records sleeps, a client wired
// to both and an account that already has a URL. Because account.location is set, calls made with
// this account can name it by URL in their signatures without registering it first. Tests that
// need a different directory create a second Fixture.
struct Fixture {
  FakeCA ca;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Client client;
  Account account;
  Fixture() {
    // The directory cache outlives a single client, so it is emptied for each Fixture. Otherwise a
    // directory read by an earlier test could stand in for the one this server is set up to give.
    ResetDirectoryCache();
    client.directory = ca.DirectoryURL();
    client.clock = clock;
    // These two values reappear in the expectations: 100 ms is the wait when the server gives no
    // advice, and one minute is the most that the recorded sleeps of a poll may add up to.
    client.poll_interval = timeutil::Millisecond * 100;
    client.poll_timeout = timeutil::Minute;
    account.private_key = *PrivateKey::GenerateECDSA(256);
    account.location = ca.URL("/acct/1");
    account.status = "valid";
  }
  // Builds an authorization with one http-01 challenge. The text in extra lands inside the
  // challenge object directly after the token, so it has to bring its own leading comma.
  std::string AuthzJSON(const std::string& status, const std::string& extra = "") {
    return R"({"identifier":{"type":"dns","value":"a.example"},"status":")" + status +
           R"(","challenges":[{"type":"http-01","url":")" + ca.URL("/chal/h") +
           R"(","status":"pending","token":"tok")" + extra + "}]}";
  }
};

// A 200 answer with a JSON body. Answers that need another status, such as 201 for a created
// object, are written out in the tests.
FakeCA::Answer JSONAnswer(const std::string& body, std::map<std::string, std::string> headers = {}) {
  return FakeCA::Answer{200, "application/json", body, std::move(headers)};
}

TEST(ACMEAccounts, NewGetUpdate) {
  Fixture f;
  // This single answer serves both NewAccount and the GetAccount look-up below, since both post to
  // the same endpoint. The last answer of a script therefore has to repeat.
  f.ca.Script("/new-acct", {{201, "application/json",
                             R"({"status":"valid","contact":["mailto:a@example.org"],"orders":")" +
                                 f.ca.URL("/acct/1/orders") + "\"}",
                             {{"Location", f.ca.URL("/acct/1")}}}});
  Account fresh;
  fresh.private_key = f.account.private_key;
  fresh.contact = {"mailto:a@example.org"};
  auto created = f.client.NewAccount(context::Background(), fresh);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_EQ(created->status, "valid");
  EXPECT_EQ(created->location, f.ca.URL("/acct/1"));
  EXPECT_EQ(created->orders, f.ca.URL("/acct/1/orders"));
  // The server's answer holds no private key, so the client has to carry it over from the account
  // passed in. Without it the returned account could not sign later requests.
  EXPECT_TRUE(created->private_key.SameKey(f.account.private_key));

  // A look-up with a known URL is still signed with the key itself.
  auto found = f.client.GetAccount(context::Background(), *created);
  ASSERT_TRUE(found.ok());
  // Both calls went to /new-acct, so back() picks the look-up and not the creation.
  auto req = f.ca.Requests("/new-acct").back();
  EXPECT_NE(req.protected_header.find("\"jwk\":"), std::string::npos);
  EXPECT_EQ(req.protected_header.find("\"kid\":"), std::string::npos);
  EXPECT_NE(req.payload.find("\"onlyReturnExisting\":true"), std::string::npos);

  // An update's answer has no Location: the account keeps its URL.
  f.ca.Script("/acct/1", {JSONAnswer(R"({"status":"valid","contact":["mailto:b@example.org"]})")});
  // The copy keeps the URL and key from the creation, so only the contact differs in the update.
  Account change = *created;
  change.contact = {"mailto:b@example.org"};
  auto updated = f.client.UpdateAccount(context::Background(), change);
  ASSERT_TRUE(updated.ok()) << updated.error().Message();
  EXPECT_EQ(updated->location, f.ca.URL("/acct/1"));
  EXPECT_EQ(updated->contact, std::vector<std::string>{"mailto:b@example.org"});
  auto upd = f.ca.Requests("/acct/1").back();
  // Unlike the look-up, an update names the account by its URL in "kid", which has to match the
  // URL the request is sent to.
  EXPECT_NE(upd.protected_header.find("\"kid\":\"" + f.ca.URL("/acct/1") + "\""), std::string::npos);
}

TEST(ACMEAccounts, KeyRolloverSignsInnerWithNewKeyAndKeepsOldOnFailure) {
  Fixture f;
  auto new_key = *PrivateKey::GenerateECDSA(384);
  // The two answers are used in order: the first call meets the 409, the second gets the success.
  // If the client retried a conflict by itself, the first call would use up "{}" and succeed, so
  // this order also shows that it does not.
  f.ca.Script("/key-change", {FakeCA::Problem(409, "urn:ietf:params:acme:error:conflict"), JSONAnswer("{}")});
  auto failed = f.client.AccountKeyRollover(context::Background(), f.account, new_key);
  ASSERT_FALSE(failed.ok());
  // Finding the prefix with rfind at position 0 is a starts-with check. The rest of the message
  // comes from the server's problem and is left open.
  EXPECT_EQ(failed.error().Message().rfind("rolling key on server: attempt 1: ", 0), 0u) << failed.error().Message();
  // The same account is passed again after the failure, still with its old key, and that is enough
  // to complete the rollover.
  auto rolled = f.client.AccountKeyRollover(context::Background(), f.account, new_key);
  ASSERT_TRUE(rolled.ok()) << rolled.error().Message();
  EXPECT_TRUE(rolled->private_key.SameKey(new_key));
  auto req = f.ca.Requests("/key-change").back();
  // The outer signature belongs to the existing account, so it carries the account URL. The new
  // key appears only in the inner object checked next.
  EXPECT_NE(req.protected_header.find("\"kid\":\"" + f.account.location + "\""), std::string::npos);
  // The payload is the inner JWS: signed with the new key's jwk, no nonce.
  std::string inner_protected;
  // The 13 skips the text "protected":" including its quotes and colon, so at points to the first
  // character of the encoded header. The next quote ends it, as base64url text contains none.
  size_t at = req.payload.find("\"protected\":\"") + 13;
  inner_protected = *text::Base64RawURLDecode(req.payload.substr(at, req.payload.find('"', at) - at));
  // ES384 goes with the P-384 key generated above. The old key is P-256, so this algorithm name
  // alone tells which key signed the inner object.
  EXPECT_NE(inner_protected.find("\"alg\":\"ES384\",\"jwk\":"), std::string::npos) << inner_protected;
  EXPECT_EQ(inner_protected.find("nonce"), std::string::npos);
  // The inner object repeats the URL of the outer request, which ties the new key's signature to
  // this endpoint.
  EXPECT_NE(inner_protected.find("\"url\":\"" + f.ca.URL("/key-change") + "\""), std::string::npos);
}

TEST(ACMEAuthorizations, PollRetryAfterDoesNotStickAndIsBounded) {
  struct Case {
    std::string name;
    std::string first_retry_after;
    // There is one sleep before each of the three polls. With "3" the first wait is the default
    // 100 ms, the first answer sets the second to 3 s, and the second answer has no header, so the
    // third is 100 ms again.
    std::vector<timeutil::Duration> want_sleeps;
  } cases[] = {
      // The server's advice applies to the next poll only.
      {"3 seconds", "3", {timeutil::Millisecond * 100, timeutil::Second * 3, timeutil::Millisecond * 100}},
      // A date in the past is no reason to wait longer, nor to wait a negative time.
      {"past date", "Sun, 01 Mar 2026 09:00:00 GMT",
       {timeutil::Millisecond * 100, timeutil::Duration(0), timeutil::Millisecond * 100}},
  };
  for (const auto& c : cases) {
    // A new Fixture per case gives an empty sleep record, which the exact comparison below depends
    // on.
    Fixture f;
    f.ca.Script("/authz/1", {JSONAnswer(f.AuthzJSON("pending"), {{"Retry-After", c.first_retry_after}}),
                             JSONAnswer(f.AuthzJSON("pending")), JSONAnswer(f.AuthzJSON("valid"))});
    Authorization a;
    // Polling starts from the status in the passed object. A final status here would end the call
    // before it sent a request.
    a.status = "pending";
    a.location = f.ca.URL("/authz/1");
    auto [polled, err] = f.client.PollAuthorization(context::Background(), f.account, a);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(polled.status, "valid");
    EXPECT_EQ(f.clock->Sleeps(), c.want_sleeps) << c.name;
  }

  // A huge Retry-After ends at the poll time-out instead of overrunning it.
  Fixture f;
  // The answer repeats as "pending", so only the time-out can end this poll. The advised 86400
  // seconds is a whole day against a limit of 60 seconds.
  f.ca.Script("/authz/1", {JSONAnswer(f.AuthzJSON("pending"), {{"Retry-After", "86400"}})});
  Authorization a;
  a.status = "pending";
  a.location = f.ca.URL("/authz/1");
  auto [polled, err] = f.client.PollAuthorization(context::Background(), f.account, a);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "authorization took too long");
  // The recorded sleeps are added up because the limit concerns the whole poll and not one wait.
  // The first wait of 100 ms counts towards it too.
  timeutil::Duration total;
  for (auto d : f.clock->Sleeps()) total = total + d;
  EXPECT_LE(total, timeutil::Minute);
}

TEST(ACMEAuthorizations, FinalStatesAndFields) {
  Fixture f;
  // Neither of the next two authorizations has a URL. They can be settled only from the status
  // they already hold, so a poll that asked the server first would fail here.
  Authorization valid;
  valid.status = "valid";
  auto [v, verr] = f.client.PollAuthorization(context::Background(), f.account, valid);
  EXPECT_FALSE(verr);
  Authorization invalid;
  invalid.status = "invalid";
  invalid.identifier = {"dns", "x.example"};
  // Only the second challenge has an error, so the client has to search past the first to find the
  // reason for the failure.
  Challenge c1, c2;
  c1.type = "http-01";
  c2.type = "dns-01";
  // The problem's status is left at its default of 0, which is why the expected message reads
  // "HTTP 0".
  c2.error = Problem();
  c2.error->type = "urn:ietf:params:acme:error:dns";
  c2.error->detail = "no TXT";
  invalid.challenges = {c1, c2};
  auto [iv, ierr] = f.client.PollAuthorization(context::Background(), f.account, invalid);
  ASSERT_TRUE(ierr);
  EXPECT_EQ(ierr.Message(), "authorization failed: HTTP 0 urn:ietf:params:acme:error:dns - no TXT");
  // The problem stays reachable inside the wrapped error, and its resource points to the failed
  // authorization. A caller can thus learn which name failed without parsing the message.
  ASSERT_NE(FindProblem(ierr), nullptr);
  ASSERT_NE(FindProblem(ierr)->resource, nullptr);
  EXPECT_EQ(FindProblem(ierr)->resource->identifier.value, "x.example");
  EXPECT_EQ(f.ca.Count("/authz/1"), 0u);
  // No sleep was recorded, so a final status is checked before the first wait and not only after
  // it.
  EXPECT_TRUE(f.clock->Sleeps().empty());

  struct Case {
    std::string status, want;
  } cases[] = {{"", "status unknown"},
               {"expired", "authorization expired"},
               {"weird", "server set unrecognized authorization status: weird"}};
  for (const auto& c : cases) {
    Authorization a;
    a.status = c.status;
    // The second member of the result is the error. An empty status, an expired authorization and
    // an unrecognised word each get their own message, and the unrecognised word is quoted in it.
    EXPECT_EQ(a.IsFinalized().second.Message(), c.want);
  }

  // Challenges get the identifier and a key authorization unless the CA gave one.
  f.ca.Script("/authz/2", {JSONAnswer(
                              R"({"identifier":{"type":"dns","value":"w.example"},"status":"pending","wildcard":true,)"
                              R"("challenges":[{"type":"dns-01","url":"u1","status":"pending","token":"t1"},)"
                              R"({"type":"x-01","url":"u2","status":"pending","token":"t2","keyAuthorization":"given"}]})")});
  auto [got, gerr] = f.client.GetAuthorization(context::Background(), f.account, f.ca.URL("/authz/2"));
  ASSERT_FALSE(gerr) << gerr.Message();
  // The wildcard flag adds "*." only in IdentifierValue(). The stored identifier stays
  // "w.example", which is also the name the challenges receive below.
  EXPECT_EQ(got.IdentifierValue(), "*.w.example");
  EXPECT_EQ(got.identifier.value, "w.example");
  ASSERT_EQ(got.challenges.size(), 2u);
  // A key authorization is the token, a dot and the thumbprint of the account key. It is derived
  // locally because the first challenge came without one; the second keeps "given".
  EXPECT_EQ(got.challenges[0].key_authorization, "t1." + *f.account.Thumbprint());
  EXPECT_EQ(got.challenges[1].key_authorization, "given");
  EXPECT_EQ(got.challenges[0].identifier.value, "w.example");

  // An empty URL is turned down with its own message, so the caller does not see a less clear
  // transport error.
  auto [d, derr] = f.client.DeactivateAuthorization(context::Background(), f.account, "");
  EXPECT_EQ(derr.Message(), "empty authz url");
}

TEST(ACMEAuthorizations, NewAuthorization) {
  Fixture f;
  f.ca.Script("/new-authz", {{201, "application/json", f.AuthzJSON("pending"), {{"Location", f.ca.URL("/authz/9")}}}});
  auto [a, err] = f.client.NewAuthorization(context::Background(), f.account, {"dns", "a.example"});
  ASSERT_FALSE(err) << err.Message();
  // The body has no URL of its own for the authorization, so it has to be taken from the Location
  // header. Later polls need it.
  EXPECT_EQ(a.location, f.ca.URL("/authz/9"));
  EXPECT_EQ(a.challenges[0].key_authorization, "tok." + *f.account.Thumbprint());
  EXPECT_EQ(f.ca.Requests("/new-authz")[0].payload, R"({"identifier":{"type":"dns","value":"a.example"}})");

  Fixture g;
  // Without the newAuthz entry in its directory the server has no URL to post to, and the client
  // reports that instead of sending anything to an empty address.
  g.ca.omit_new_authz = true;
  auto [b, berr] = g.client.NewAuthorization(context::Background(), g.account, {"dns", "a.example"});
  EXPECT_EQ(berr.Message(), "server does not support newAuthz endpoint");
}

TEST(ACMEOrders, ProfilesAreCheckedBeforeAnyRequest) {
  Fixture f;
  // This text is added to the directory's JSON object, so it begins with a comma. It replaces the
  // fake's default addition.
  f.ca.extra_directory = R"(,"meta":{"profiles":{"classic":"the usual"}})";
  Order o;
  o.identifiers = {{"dns", "a.example"}};
  o.profile = "shortlived";
  auto [r1, e1] = f.client.NewOrder(context::Background(), f.account, o);
  EXPECT_EQ(e1.Message(), "unknown profile name 'shortlived'; supported profiles: map[classic:the usual]");
  // The profile is compared with the directory's list first, so a wrong name never creates an
  // order on the server.
  EXPECT_EQ(f.ca.Count("/new-order"), 0u);

  Fixture g;
  // A directory with no profiles at all gives a different error from one that lacks the requested
  // name, so callers can tell the two apart.
  g.ca.extra_directory = "";
  auto [r2, e2] = g.client.NewOrder(context::Background(), g.account, o);
  EXPECT_EQ(e2.Message(), "ACME server does not advertise support for profiles: <nil>");

  f.ca.Script("/new-order", {{201, "application/json", R"({"status":"pending","profile":"classic"})",
                              {{"Location", f.ca.URL("/order/1")}}}});
  // The same order passes once its profile is one the directory lists, and the name then goes into
  // the payload.
  o.profile = "classic";
  auto [r3, e3] = f.client.NewOrder(context::Background(), f.account, o);
  ASSERT_FALSE(e3) << e3.Message();
  EXPECT_EQ(r3.location, f.ca.URL("/order/1"));
  EXPECT_EQ(f.ca.Requests("/new-order")[0].payload,
            R"({"identifiers":[{"type":"dns","value":"a.example"}],"profile":"classic"})");
}

TEST(ACMEOrders, FinalizeAndPoll) {
  // Each case pairs one answer to the finalize request with the answers to later polls. The wanted
  // sleeps show both whether polling went on and which wait was used: in the first case 3 s comes
  // from the finalize answer, and the next wait falls back to 100 ms.
  struct Case {
    std::string name;
    FakeCA::Answer finalize;
    std::vector<FakeCA::Answer> polls;
    // This decides how orderNotReady is read. An order already "processing" may have been
    // finalized by an earlier request, so polling goes on; a "pending" one still waits for
    // authorizations, so the call ends.
    std::string status_before;
    // Empty means the case has to succeed; otherwise the whole message is compared.
    std::string want_error;
    std::vector<timeutil::Duration> want_sleeps;
  } cases[] = {
      {"processing then valid, Retry-After only once",
       JSONAnswer(R"({"status":"processing"})", {{"Retry-After", "3"}}),
       {JSONAnswer(R"({"status":"processing"})"), JSONAnswer(R"({"status":"valid","certificate":"c"})")},
       "ready",
       "",
       {timeutil::Second * 3, timeutil::Millisecond * 100}},
      {"orderNotReady while processing polls on",
       FakeCA::Problem(403, "urn:ietf:params:acme:error:orderNotReady"),
       {JSONAnswer(R"({"status":"valid"})")},
       "processing",
       "",
       {timeutil::Millisecond * 100}},
      {"orderNotReady while pending ends",
       FakeCA::Problem(403, "urn:ietf:params:acme:error:orderNotReady"),
       {},
       "pending",
       "order pending, authorizations remaining: [a1]",
       {}},
      {"ready after finalization", JSONAnswer(R"({"status":"ready"})"), {}, "ready",
       "unexpected state: ready - order already finalized", {}},
      {"invalid", JSONAnswer(R"({"status":"invalid","error":{"type":"urn:x","detail":"d"}})"), {}, "ready",
       "final order is invalid: HTTP 0 urn:x - d", {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.ca.Script("/order/1/finalize", {c.finalize});
    // Cases without polls leave the order URL unscripted, as they have to end on the finalize
    // answer alone.
    if (!c.polls.empty()) f.ca.Script("/order/1", c.polls);
    Order o;
    o.status = c.status_before;
    // The list appears in the error for a pending order, which prints it as "[a1]".
    o.authorizations = {"a1"};
    o.finalize = f.ca.URL("/order/1/finalize");
    o.location = f.ca.URL("/order/1");
    auto [done, err] = f.client.FinalizeOrder(context::Background(), f.account, o, "CSR-DER");
    if (c.want_error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(done.status, "valid") << c.name;
    } else {
      EXPECT_EQ(err.Message(), c.want_error) << c.name;
    }
    EXPECT_EQ(f.clock->Sleeps(), c.want_sleeps) << c.name;
    // The CSR bytes are sent as unpadded base64url in every case, including those that fail. The
    // text "CSR-DER" shows that the client passes the bytes on without parsing them.
    EXPECT_EQ(f.ca.Requests("/order/1/finalize")[0].payload,
              "{\"csr\":\"" + text::Base64RawURLEncode("CSR-DER") + "\"}");
  }
}

TEST(ACMEOrders, HugeRetryAfterEndsAtThePollTimeOut) {
  Fixture f;
  // Both the finalize answer and the poll answer ask for a day, so the limit has to hold wherever
  // the advice comes from.
  f.ca.Script("/order/1/finalize", {JSONAnswer(R"({"status":"processing"})", {{"Retry-After", "86400"}})});
  f.ca.Script("/order/1", {JSONAnswer(R"({"status":"processing"})", {{"Retry-After", "86400"}})});
  Order o;
  o.finalize = f.ca.URL("/order/1/finalize");
  o.location = f.ca.URL("/order/1");
  auto [done, err] = f.client.FinalizeOrder(context::Background(), f.account, o, "CSR");
  EXPECT_EQ(err.Message(), "order took too long");
  timeutil::Duration total;
  for (auto d : f.clock->Sleeps()) total = total + d;
  // The sum is exactly one minute, so an overlong wait is shortened to the time left. Giving up at
  // once would record less, and following the server would record far more.
  EXPECT_EQ(total, timeutil::Minute);
}

TEST(ACMEPlainRequest, TransportFailuresAreTriedThreeTimes) {
  // Port 0 lets the system choose a free port. Closing the listener afterwards leaves an address
  // on which connections are refused, so the failure needs no outside network.
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string addr = (*l)->Addr().String();
  (void)(*l)->Close();  // nothing listens there now
  Fixture f;
  auto [resp, err] = f.client.HttpReq(context::Background(), "GET", "http://" + addr + "/x", nullptr, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("performing request: ", 0), 0u) << err.Message();
  // Three attempts have two pauses between them. There is no pause after the last one, as nothing
  // follows it.
  EXPECT_EQ(f.clock->Sleeps().size(), 2u);
}

TEST(ACMECertificates, UpLinksAlternatesAndTheirBounds) {
  Fixture f;
  f.ca.extra_directory = "";  // no renewal information here
  const std::string leaf = testkit::MakeTestCertPEM("01", "", "leaf.example");
  const std::string issuer = testkit::MakeTestCertPEM("02", "", "issuer.example");
  // The charset parameter is there on purpose: the client has to compare the media type without
  // its parameters to accept these answers.
  auto pem = [](const std::string& body, std::map<std::string, std::string> h = {}) {
    return FakeCA::Answer{200, "application/pem-certificate-chain; charset=utf-8", body, std::move(h)};
  };
  // One Link header carries three comma-separated links, so the parser has to split it and sort
  // the targets by their rel value.
  f.ca.Script("/cert/1", {pem(leaf, {{"Link", "<" + f.ca.URL("/cert/issuer") + ">;rel=\"up\", <" +
                                                   f.ca.URL("/cert/alt-broken") + ">;rel=\"alternate\", <" +
                                                   f.ca.URL("/cert/alt") + ">;rel=\"alternate\""}})});
  f.ca.Script("/cert/issuer", {pem(issuer)});
  // An alternate with the wrong content type is left out, and the download goes on with the next
  // one.
  f.ca.Script("/cert/alt-broken", {{200, "text/plain", "nope", {}}});
  f.ca.Script("/cert/alt", {pem(leaf)});
  auto chains = f.client.GetCertificateChain(context::Background(), f.account, f.ca.URL("/cert/1"));
  ASSERT_TRUE(chains.ok()) << chains.error().Message();
  // The result holds the main chain and the one alternate that could be read, with the main chain
  // first.
  ASSERT_EQ(chains->size(), 2u);
  // The "up" target is appended to the leaf, which gives the leaf-first order that TLS servers
  // present.
  EXPECT_EQ((*chains)[0].chain_pem, leaf + issuer);
  EXPECT_EQ((*chains)[0].url, f.ca.URL("/cert/1"));
  EXPECT_EQ((*chains)[1].url, f.ca.URL("/cert/alt"));
  EXPECT_EQ((*chains)[1].chain_pem, leaf);
  EXPECT_FALSE((*chains)[0].renewal_info.has_value());
  // The stored form has the chain's URL, the CA's directory and the account URL, but no PEM text.
  // Code that keeps this JSON must save the certificates separately.
  EXPECT_EQ(json::Marshal((*chains)[1]).value(),
            R"({"url":")" + f.ca.URL("/cert/alt") + R"(","ca":")" + f.ca.DirectoryURL() + R"(","account":")" +
                f.account.location + R"("})");

  // An "up" link back to a URL on the way is a loop, not an endless download.
  f.ca.Script("/cert/loop", {pem(leaf, {{"Link", "<" + f.ca.URL("/cert/loop2") + ">;rel=\"up\""}})});
  f.ca.Script("/cert/loop2", {pem(issuer, {{"Link", "<" + f.ca.URL("/cert/loop") + ">;rel=\"up\""}})});
  auto loop = f.client.GetCertificateChain(context::Background(), f.account, f.ca.URL("/cert/loop"));
  ASSERT_FALSE(loop.ok());
  EXPECT_NE(loop.error().Message().find("loops back"), std::string::npos) << loop.error().Message();
  // The first URL was requested just once, so the loop is noticed before the repeated download and
  // not after it.
  EXPECT_EQ(f.ca.Count("/cert/loop"), 1u);

  // A long chain of distinct "up" links is cut off.
  for (int i = 0; i < 20; i++) {
    // Each of the 20 URLs points to the next, so there is no loop to detect and only the limit on
    // links can stop the download.
    f.ca.Script("/up/" + std::to_string(i),
                {pem(issuer, {{"Link", "<" + f.ca.URL("/up/" + std::to_string(i + 1)) + ">;rel=\"up\""}})});
  }
  auto deep = f.client.GetCertificateChain(context::Background(), f.account, f.ca.URL("/up/0"));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().Message().find("more than 8 \"up\" links"), std::string::npos) << deep.error().Message();
  // Starting at /up/0, the eighth link leads to /up/8 and the ninth to /up/9. The test leaves open
  // whether the ninth is fetched before the limit is reported, but /up/10 must not be reached.
  EXPECT_LE(f.ca.Count("/up/9"), 1u);
  EXPECT_EQ(f.ca.Count("/up/10"), 0u);

  f.ca.Script("/cert/text", {{200, "text/plain", "x", {}}});
  // For the requested URL itself a wrong content type is an error, whereas the same fault in an
  // alternate only drops that alternate.
  auto bad = f.client.GetCertificateChain(context::Background(), f.account, f.ca.URL("/cert/text"));
  EXPECT_EQ(bad.error().Message(), "unrecognized Content-Type from server: text/plain");
}

TEST(ACMECertificates, RenewalInformationAtDownloadAndRevocation) {
  Fixture f;
  const std::string aki = "\x01\x02\x03\x04";
  const std::string leaf = testkit::MakeTestCertPEM("87654321", aki);
  // The renewal address is built from this identifier, which is derived from the certificate's
  // authority key identifier and serial number. The script therefore needs it before the download
  // starts.
  const std::string id = *ARIUniqueIdentifier(testkit::PEMToDER(leaf));
  f.ca.Script("/ari/" + id, {JSONAnswer(R"({"suggestedWindow":{"start":"2026-03-02T00:00:00Z","end":"2026-03-03T00:00:00Z"}})",
                                        {{"Retry-After", "3600"}})});
  f.ca.Script("/cert/1", {{200, "application/pem-certificate-chain", leaf, {}}});
  auto chains = f.client.GetCertificateChain(context::Background(), f.account, f.ca.URL("/cert/1"));
  ASSERT_TRUE(chains.ok()) << chains.error().Message();
  ASSERT_TRUE((*chains)[0].renewal_info.has_value());
  EXPECT_EQ((*chains)[0].renewal_info->unique_identifier, id);

  // A failed look-up leaves an empty record, not an error.
  const std::string other = testkit::MakeTestCertPEM("05", aki);
  f.ca.Script("/cert/2", {{200, "application/pem-certificate-chain", other, {}}});
  auto chains2 = f.client.GetCertificateChain(context::Background(), f.account, f.ca.URL("/cert/2"));
  ASSERT_TRUE(chains2.ok()) << chains2.error().Message();
  ASSERT_TRUE((*chains2)[0].renewal_info.has_value());
  EXPECT_FALSE((*chains2)[0].renewal_info->HasWindow());
  // The empty record is still written as an object. It differs from a CA without renewal
  // information, where the member has no value at all.
  EXPECT_NE(json::Marshal((*chains2)[0]).value().find("\"renewal_info\":{"), std::string::npos);

  // Revocation: with the account key and its URL, or the certificate key and its jwk.
  f.ca.Script("/revoke", {JSONAnswer("")});
  const std::string der = testkit::PEMToDER(leaf);
  // The empty key argument makes the client sign with the account key. The returned value is an
  // error, so false means success.
  ASSERT_FALSE(f.client.RevokeCertificate(context::Background(), f.account, der, {}, 0));
  auto cert_key = *PrivateKey::GenerateECDSA(256);
  // With the certificate's own key no account is involved, so the request carries the public key
  // and no account URL.
  ASSERT_FALSE(f.client.RevokeCertificate(context::Background(), f.account, der, cert_key, 5));
  auto reqs = f.ca.Requests("/revoke");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].protected_header.find("\"kid\":"), std::string::npos);
  EXPECT_EQ(reqs[1].protected_header.find("\"kid\":"), std::string::npos);
  EXPECT_NE(reqs[1].protected_header.find("\"jwk\":"), std::string::npos);
  EXPECT_EQ(reqs[1].payload, "{\"certificate\":\"" + text::Base64RawURLEncode(der) + "\",\"reason\":5}");
  // With neither key there is nothing to sign with, and the call reports this by name.
  Account keyless;
  EXPECT_EQ(f.client.RevokeCertificate(context::Background(), keyless, der, {}, 0).Message(),
            "no key to sign the revocation request with: neither a certificate key nor an account key was provided");
}

TEST(ACMERenewalInfo, FetchRetriesWindowsAndSelection) {
  const std::string aki = "\xaa\xbb";
  const std::string leaf = testkit::PEMToDER(testkit::MakeTestCertPEM("80", aki));
  // The identifier is two base64url parts joined by a dot: the authority key identifier, then the
  // serial bytes as DER stores them.
  const std::string id = *ARIUniqueIdentifier(leaf);
  // The serial 0x80 needs a leading zero byte in DER, which the identifier keeps.
  EXPECT_EQ(id, text::Base64RawURLEncode(aki) + "." + text::Base64RawURLEncode(std::string("\x00\x80", 2)));

  // The selected time is a whole second strictly inside the window. Between 10:00:00 and 10:00:02
  // only 10:00:01 qualifies, so the result can be compared exactly. The tight window from 10:00:00
  // to 10:00:01 has no such second and counts as unusable.
  const std::string good = R"({"suggestedWindow":{"start":"2026-03-01T10:00:00Z","end":"2026-03-01T10:00:02Z"},"explanationURL":"https://x"})";
  const std::string tight = R"({"suggestedWindow":{"start":"2026-03-01T10:00:00Z","end":"2026-03-01T10:00:01Z"}})";
  struct Case {
    std::string name;
    std::vector<FakeCA::Answer> answers;
    // Empty means success. Otherwise the complete message has to match; the outcome of the last
    // attempt decides whether it speaks of a window or of an error.
    std::string want_error_prefix;
  } cases[] = {
      {"fail, fail, good", {FakeCA::Problem(404, "urn:x"), FakeCA::Problem(404, "urn:x"), JSONAnswer(good)}, ""},
      {"fail, tight, tight", {FakeCA::Problem(404, "urn:x"), JSONAnswer(tight), JSONAnswer(tight)},
       "server did not return a usable ARI window in 3 attempts; last window: 2026-03-01 10:00:00 +0000 UTC to "
       "2026-03-01 10:00:01 +0000 UTC"},
      {"tight, tight, fail", {JSONAnswer(tight), JSONAnswer(tight), FakeCA::Problem(404, "urn:x")},
       "could not get a valid ARI response; last error: HTTP 404 urn:x - scripted"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.ca.Script("/ari/" + id, c.answers);
    auto ari = f.client.GetRenewalInfo(context::Background(), leaf);
    if (c.want_error_prefix.empty()) {
      ASSERT_TRUE(ari.ok()) << c.name << ": " << ari.error().Message();
      EXPECT_EQ(ari->unique_identifier, id);
      EXPECT_TRUE(ari->selected_time.Equal(timeutil::Time::Date(2026, 3, 1, 10, 0, 1, 0)));
      EXPECT_FALSE(ari->retry_after.has_value());
      // An answer without Retry-After gives no time until which it may be kept, so it is due for a
      // refresh at once.
      EXPECT_TRUE(ari->NeedsRefresh(f.clock->Now()));
    } else {
      ASSERT_FALSE(ari.ok()) << c.name;
      EXPECT_EQ(ari.error().Message(), c.want_error_prefix) << c.name;
    }
    // Each case needs all three attempts, with 2 s before the second and 5 s before the third. An
    // unusable window is retried just like a failed request.
    EXPECT_EQ(f.clock->Sleeps(), (std::vector<timeutil::Duration>{timeutil::Second * 2, timeutil::Second * 5}))
        << c.name;
  }

  Fixture f;
  f.ca.Script("/ari/" + id, {JSONAnswer(R"({"suggestedWindow":{"start":"2026-03-05T00:00:00Z","end":"2026-03-06T00:00:00Z"}})",
                                        {{"Retry-After", "3600"}})});
  // The wide window leaves many possible seconds, so the test checks the bounds over 20 calls and
  // not one fixed time.
  for (int i = 0; i < 20; i++) {
    auto ari = f.client.GetRenewalInfo(context::Background(), leaf);
    ASSERT_TRUE(ari.ok());
    EXPECT_TRUE(ari->selected_time.After(ari->suggested_window.start));
    EXPECT_TRUE(ari->selected_time.Before(ari->suggested_window.end));
    EXPECT_EQ(ari->selected_time.Nanosecond(), 0);
    ASSERT_TRUE(ari->retry_after.has_value());
    // The header's 3600 seconds are stored as a point in time, one hour after the client's clock.
    // The record can then be judged later without knowing when it was fetched.
    EXPECT_TRUE(ari->retry_after->Equal(f.clock->Now().Add(timeutil::Hour)));
    EXPECT_FALSE(ari->NeedsRefresh(f.clock->Now()));
    // One hour of advice has run out after two hours, so the same record that was fresh above is
    // now due.
    EXPECT_TRUE(ari->NeedsRefresh(f.clock->Now().Add(timeutil::Hour * 2)));
    // The stored form keeps the client's members.
    RenewalInfo back;
    // Unmarshal returns an error, so false means that the stored text was read back. The selected
    // time must survive, or a restart could choose a different moment in the window.
    ASSERT_FALSE(json::Unmarshal(*json::Marshal(*ari), back));
    EXPECT_TRUE(back.SameWindow(*ari));
    EXPECT_TRUE(back.selected_time.Equal(ari->selected_time));
    EXPECT_EQ(back.unique_identifier, id);
  }

  // A Retry-After date in the past means "now", a far one is bounded.
  for (const auto& [header, want] : std::vector<std::pair<std::string, timeutil::Duration>>{
           {"Sat, 28 Feb 2026 10:00:00 GMT", timeutil::Duration(0)},
           {"Thu, 01 Mar 2125 10:00:00 GMT", kMaxRetryAfter}}) {
    Fixture h;
    h.ca.Script("/ari/" + id, {JSONAnswer(R"({"suggestedWindow":{"start":"2026-03-05T00:00:00Z","end":"2026-03-06T00:00:00Z"}})",
                                          {{"Retry-After", header}})});
    auto ari = h.client.GetRenewalInfo(context::Background(), leaf);
    ASSERT_TRUE(ari.ok());
    ASSERT_TRUE(ari->retry_after.has_value()) << header;
    // The past date gives a difference of zero, not a negative one. The date about a century ahead
    // is cut to kMaxRetryAfter, so a server cannot put off refreshes indefinitely.
    EXPECT_EQ(ari->retry_after->Sub(h.clock->Now()), want) << header;
  }

  Fixture g;
  g.ca.extra_directory = "";
  auto none = g.client.GetRenewalInfo(context::Background(), leaf);
  ASSERT_FALSE(none.ok());
  // The shared error value is matched with Is, so callers can recognise a CA without renewal
  // information whatever text is wrapped around it.
  EXPECT_TRUE(errors::Is(none.error(), ErrUnsupported()));

  RenewalInfo zero;
  // A record without a window never asks for a refresh, even though its missing retry time alone
  // would make a record with a window due.
  EXPECT_FALSE(zero.NeedsRefresh(timeutil::Time::Now()));
  EXPECT_FALSE(zero.HasWindow());
  RenewalWindow back{timeutil::Time::Date(2026, 1, 2, 0, 0, 0, 0), timeutil::Time::Date(2026, 1, 1, 0, 0, 0, 0)};
  // A window that ends before it starts has no moment to select, so it is not usable.
  EXPECT_FALSE(UsableWindow(back));
}

TEST(ACMEChallenges, Derivations) {
  Challenge c;
  c.token = "evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA";
  c.key_authorization = c.token + ".9jg46WB3rR_AHD-EBXdN7cBkH1WOu0tA3M9fm21mqTI";
  c.identifier = {"dns", "www.example.org"};
  EXPECT_EQ(c.HTTP01ResourcePath(), "/.well-known/acme-challenge/" + c.token);
  EXPECT_EQ(c.DNS01TXTRecordName(), "_acme-challenge.www.example.org");
  // The DNS value is a SHA-256 digest in unpadded base64url: 32 bytes are 256 bits, and at 6 bits
  // a character that takes 43 characters.
  EXPECT_EQ(c.DNS01KeyAuthorization().size(), 43u);
  EXPECT_EQ(c.DNSPersist01TXTRecordName(), "_validation-persist.www.example.org");
  EXPECT_EQ(c.DNSPersist01TXTRecordValue("ca.example", true, "https://ca/acct/1"),
            "ca.example; accounturi=https://ca/acct/1; policy=wildcard");
  EXPECT_EQ(c.DNSPersist01TXTRecordValue("ca.example", false, "https://ca/acct/1"),
            "ca.example; accounturi=https://ca/acct/1");

  const std::string name = c.DNSAccount01TXTRecordName("https://ca/acct/1");
  // The name is an underscore, a 16-character account label and the usual challenge name. That is
  // why the suffix starts at index 17.
  ASSERT_EQ(name.size(), 1 + 16 + std::string("._acme-challenge.www.example.org").size());
  EXPECT_EQ(name.substr(17), "._acme-challenge.www.example.org");
  // The label uses the lower-case base32 alphabet, a to z and 2 to 7, which stays valid in DNS,
  // where case is ignored.
  for (char ch : name.substr(1, 16)) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '2' && ch <= '7')) << name;
  EXPECT_EQ(name, c.DNSAccount01TXTRecordName("https://ca/acct/1"));
  // The label depends on the account URL, so two accounts can hold records for the same name side
  // by side. The line before shows that it is stable for one account.
  EXPECT_NE(name, c.DNSAccount01TXTRecordName("https://ca/acct/2"));

  Challenge mail;
  // The token is split in two: one half arrives by mail and the other is the challenge's token.
  // Both are decoded before they are joined.
  mail.token = text::Base64RawURLEncode("second-half");
  mail.key_authorization = mail.token + ".thumb";
  const std::string part1 = text::Base64RawURLEncode("first-half");
  auto with = mail.MailReply00KeyAuthorization("ACME: " + part1);
  auto without = mail.MailReply00KeyAuthorization(part1);
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(*with, *without);
  Challenge expect;
  // The halves are joined as bytes and then encoded again. "first-half" is 10 bytes, not a
  // multiple of 3, so joining the two encoded strings would give different text and a different
  // digest.
  expect.key_authorization = text::Base64RawURLEncode("first-halfsecond-half") + ".thumb";
  EXPECT_EQ(*with, expect.DNS01KeyAuthorization());
  // The plus sign belongs to standard base64 but not to the URL alphabet, so this part of the
  // subject cannot be decoded.
  EXPECT_EQ(mail.MailReply00KeyAuthorization("ACME: a+b").error().Message().rfind("failed decoding token-part1: ", 0),
            0u);

  // The stored forms: an empty order writes its always-present members.
  EXPECT_EQ(json::Marshal(Order{}).value(),
            R"({"expires":"0001-01-01T00:00:00Z","identifiers":null,"authorizations":null,"finalize":"",)"
            R"("certificate":""})");
  Authorization az;
  az.identifier = {"dns", "a"};
  az.status = "valid";
  // The 500000000 nanoseconds are written as ".5", without trailing zeros. Code that compares
  // stored times as text has to expect this varying length.
  az.expires = timeutil::Time::Date(2026, 3, 1, 10, 0, 0, 500000000);
  EXPECT_EQ(json::Marshal(az).value(),
            R"({"identifier":{"type":"dns","value":"a"},"status":"valid","expires":"2026-03-01T10:00:00.5Z",)"
            R"("challenges":null})");
  // The stored form of a challenge.
  Challenge stored;
  stored.type = "http-01";
  stored.url = "u";
  stored.status = "pending";
  // Empty optional members are left out, but the identifier is written even when both of its parts
  // are empty.
  EXPECT_EQ(json::Marshal(stored).value(),
            R"({"type":"http-01","url":"u","status":"pending","identifier":{"type":"","value":""}})");
}

}  // namespace
}  // namespace zorvex::acme
