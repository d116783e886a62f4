// Issuance and challenge solving against a FAKE scripted ACME endpoint (see
// acme/fake_ca_test_support.h), for what pebble cannot be made to do.

#include <gtest/gtest.h>

#include "zorvex/acme/fake_ca_test_support.h"
#include "zorvex/client.h"
#include "zorvex/zorvex_test_support.h"

namespace zorvex {
namespace {

using acme::testkit::FakeCA;
using acme::testkit::FakeClock;

// Records each call as "identifier/type" and can be told to fail for one identifier. Both methods
// append under the mutex; the tests read the lists once the client call has returned.
class RecordingSolver final : public Solver {
 public:
  explicit RecordingSolver(std::string fail_for = "") : fail_for_(std::move(fail_for)) {}
  Error Present(const context::Context&, const acme::Challenge& c) override {
    std::lock_guard l(mu);
    // Noted before the failure check, so a Present that fails is still listed.
    presented.push_back(c.identifier.value + "/" + c.type);
    if (c.identifier.value == fail_for_) return errors::New("cannot present");
    return {};
  }
  Error CleanUp(const context::Context&, const acme::Challenge& c) override {
    std::lock_guard l(mu);
    cleaned.push_back(c.identifier.value + "/" + c.type);
    return {};
  }
  std::string TypeName() const override { return "*zorvex.RecordingSolver"; }
  std::mutex mu;
  std::vector<std::string> presented, cleaned;

 private:
  std::string fail_for_;
};

// Status 200 suits authorizations, challenges and finalization; new orders need 201 and a Location
// header, which Order builds itself.
FakeCA::Answer JSONAnswer(const std::string& body, std::map<std::string, std::string> headers = {}) {
  return FakeCA::Answer{200, "application/json", body, std::move(headers)};
}

// Connects a client to its own scripted CA, a fake clock and a recording logger. A test scripts
// answers by path, runs the client, then inspects requests, log lines and sleeps. The helpers
// share one naming scheme: a name's authorization is at /authz/<name> and its challenges are under
// /chal/<name>/.
struct Fixture {
  FakeCA ca;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Client client;
  acme::Account account;
  acme::PrivateKey cert_key = *acme::PrivateKey::GenerateECDSA(256);
  std::shared_ptr<testkit::RecordingCore> log;

  Fixture() {
    // The directory cache is reset so that nothing stored for an earlier fixture's CA is used for
    // this one.
    acme::ResetDirectoryCache();
    ca.extra_directory = "";
    client.directory = ca.DirectoryURL();
    client.clock = clock;
    auto [l, core] = testkit::RecordingLogger();
    client.logger = l;
    log = core;
    account.private_key = *acme::PrivateKey::GenerateECDSA(256);
    account.location = ca.URL("/acct/1");
    // ObtainCertificate refuses an account with any other status before it sends a request.
    account.status = "valid";
  }
  // Offers http-01 and dns-01 for one name. Just the authorization's status varies: both
  // challenges keep saying pending, and error_type, when given, is attached to the http-01
  // challenge.
  std::string Authz(const std::string& name, const std::string& status, const std::string& error_type = "") {
    std::string err = error_type.empty() ? "" : R"(,"error":{"type":")" + error_type + R"(","detail":"failed"})";
    return R"({"identifier":{"type":"dns","value":")" + name + R"("},"status":")" + status +
           R"(","challenges":[{"type":"http-01","url":")" + ca.URL("/chal/" + name + "/http") +
           R"(","status":"pending","token":"th")" + err + R"(},{"type":"dns-01","url":")" +
           ca.URL("/chal/" + name + "/dns") + R"(","status":"pending","token":"td"}]})";
  }
  FakeCA::Answer Order(const std::vector<std::string>& names) {
    std::string ids, authzs;
    // Identifiers and authorization URLs are built in step, with a comma before each entry but the
    // first.
    for (const auto& n : names) {
      ids += std::string(ids.empty() ? "" : ",") + R"({"type":"dns","value":")" + n + "\"}";
      authzs += std::string(authzs.empty() ? "" : ",") + "\"" + ca.URL("/authz/" + n) + "\"";
    }
    // The Location header carries the order's URL, which the JSON body does not contain.
    return FakeCA::Answer{201, "application/json",
                          R"({"status":"pending","identifiers":[)" + ids + R"(],"authorizations":[)" + authzs +
                              R"(],"finalize":")" + ca.URL("/order/1/finalize") + "\"}",
                          {{"Location", ca.URL("/order/1")}}};
  }
  void ScriptFinalizeAndCert() {
    // Finalization answers valid at once, with the certificate's URL, so the download can follow
    // without further order states.
    ca.Script("/order/1/finalize", {JSONAnswer(R"({"status":"valid","certificate":")" + ca.URL("/cert/1") + "\"}")});
    ca.Script("/cert/1", {{200, "application/pem-certificate-chain", acme::testkit::MakeTestCertPEM("0a"), {}}});
    // Accepts the validation request for both challenge types of both names; the outcome is
    // decided by the scripted authorizations.
    for (const char* c : {"/chal/a.example/http", "/chal/a.example/dns", "/chal/b.example/http",
                          "/chal/b.example/dns"}) {
      ca.Script(c, {JSONAnswer(R"({"status":"processing"})")});
    }
  }
  OrderParameters Params(const std::vector<std::string>& sans) {
    std::vector<std::string> entries;
    for (const auto& s : sans) entries.push_back("DNS:" + s);
    // Taking the identifiers from the CSR itself guarantees that the comparison before
    // finalization succeeds.
    return *OrderParametersFromCSR(account, testkit::MakeCSR(cert_key, entries));
  }
};

TEST(ObtainCertificate, RetriedOrderAsksOnlyForItsOwnMembersAndAvoidsTheFailedType) {
  Fixture f;
  auto http = std::make_shared<RecordingSolver>();
  auto dns = std::make_shared<RecordingSolver>();
  f.client.challenge_solvers = {{"http-01", http}, {"dns-01", dns}};
  // A history that is not empty keeps its order, so http-01 is tried first on each run. Left
  // empty, it could be shuffled and the expectations below would depend on chance.
  ResetChallengeHistory({{"http-01", 0, 0}, {"dns-01", 0, 0}});
  // One scripted answer serves both orders.
  f.ca.Script("/new-order", {f.Order({"a.example"})});
  // Two answers per attempt: the first reads pending and then invalid with a connection problem,
  // the second reads pending and then valid.
  f.ca.Script("/authz/a.example",
              {JSONAnswer(f.Authz("a.example", "pending")),
               JSONAnswer(f.Authz("a.example", "invalid", "urn:ietf:params:acme:error:connection")),
               JSONAnswer(f.Authz("a.example", "pending")), JSONAnswer(f.Authz("a.example", "valid"))});
  f.ScriptFinalizeAndCert();

  auto chains = f.client.ObtainCertificate(context::Background(), f.Params({"a.example"}));
  ASSERT_TRUE(chains.ok()) << chains.error().Message();
  ASSERT_EQ(chains->size(), 1u);
  auto orders = f.ca.Requests("/new-order");
  ASSERT_EQ(orders.size(), 2u);
  // The times, profile and replaces were not set, so the identifiers are all that is sent.
  EXPECT_EQ(orders[0].payload, R"({"identifiers":[{"type":"dns","value":"a.example"}]})");
  EXPECT_EQ(orders[1].payload, orders[0].payload);  // nothing of the first order's state
  EXPECT_EQ(http->presented, std::vector<std::string>{"a.example/http-01"});
  // The answer is removed even though its validation failed.
  EXPECT_EQ(http->cleaned, std::vector<std::string>{"a.example/http-01"});
  EXPECT_EQ(dns->presented, std::vector<std::string>{"a.example/dns-01"});
  auto lines = f.log->With("validating authorization");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields["identifier"], "a.example");
  EXPECT_EQ(lines[0].fields["attempt"], "1");
  EXPECT_EQ(lines[0].fields["max_attempts"], "3");
  EXPECT_EQ(f.log->With("challenge failed").size(), 1u);
  // The success moves dns-01, with 1 of 1, ahead of http-01, with 0 of 1, although http-01 was
  // seeded first.
  auto hist = ChallengeHistory();
  ASSERT_EQ(hist.size(), 2u);
  EXPECT_EQ(hist[0].type_name, "dns-01");
  EXPECT_EQ(hist[0].successes, 1);
  EXPECT_EQ(hist[1].type_name, "http-01");
  EXPECT_EQ(hist[1].total, 1);
  EXPECT_EQ(hist[1].successes, 0);
  // One pause of a second between the attempts.
  auto sleeps = f.clock->Sleeps();
  // Other waits may be in the list as well, so just those of exactly one second are counted.
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), timeutil::Second), 1);
  // The history is shared by the whole process and would otherwise influence the tests that
  // follow.
  ResetChallengeHistory();
}

TEST(ObtainCertificate, ThreeRetryableFailuresEndWithTheLastError) {
  Fixture f;
  // Each attempt offers a type that has not failed yet: three types, three failures.
  auto solver = std::make_shared<RecordingSolver>();
  // One solver serves three types, so its list shows the order in which they were chosen.
  f.client.challenge_solvers = {{"http-01", solver}, {"dns-01", solver}, {"tls-alpn-01", solver}};
  ResetChallengeHistory({{"http-01", 0, 0}, {"dns-01", 0, 0}, {"tls-alpn-01", 0, 0}});
  f.ca.Script("/new-order", {f.Order({"a.example"})});
  // STATUS, ERR and U are placeholders that the authz lambda fills in. ERR sits in the http-01
  // challenge, so the problem is reported there whichever type was attempted.
  const std::string three =
      R"({"identifier":{"type":"dns","value":"a.example"},"status":"STATUS","challenges":[)"
      R"({"type":"http-01","url":"U/h","status":"pending","token":"t"ERR},)"
      R"({"type":"dns-01","url":"U/d","status":"pending","token":"t"},)"
      R"({"type":"tls-alpn-01","url":"U/t","status":"pending","token":"t"}]})";
  auto authz = [&](const std::string& status, bool err) {
    std::string s = three;
    s.replace(s.find("STATUS"), 6, status);
    s.replace(s.find("ERR"), 3, err ? R"(,"error":{"type":"urn:ietf:params:acme:error:dns","detail":"x"})" : "");
    // Searches with the opening quote and replaces the one character after it, so "U/h" becomes
    // the CA's URL ending in /chal/a.example/h. The loop ends when no placeholder is left.
    for (size_t at; (at = s.find("\"U/")) != std::string::npos;) s.replace(at + 1, 1, f.ca.URL("/chal/a.example"));
    return JSONAnswer(s);
  };
  // One pair of pending and invalid for each of the three attempts.
  f.ca.Script("/authz/a.example", {authz("pending", false), authz("invalid", true), authz("pending", false),
                                   authz("invalid", true), authz("pending", false), authz("invalid", true)});
  for (const char* c : {"/chal/a.example/h", "/chal/a.example/d", "/chal/a.example/t"}) {
    f.ca.Script(c, {JSONAnswer(R"({"status":"processing"})")});
  }
  auto r = f.client.ObtainCertificate(context::Background(), f.Params({"a.example"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(f.ca.Count("/new-order"), 3u);
  // Each attempt moves on to the next type in the seeded order, because the failed ones are
  // remembered across orders.
  EXPECT_EQ(solver->presented,
            (std::vector<std::string>{"a.example/http-01", "a.example/dns-01", "a.example/tls-alpn-01"}));
  auto lines = f.log->With("validating authorization");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].fields["attempt"], "3");
  // The third failure has no type left to try: it is not retryable.
  EXPECT_EQ(r.error().Message().rfind("solving challenge: a.example: [a.example] authorization failed: ", 0), 0u)
      << r.error().Message();
  EXPECT_FALSE(IsRetryable(r.error()));
  auto sleeps = f.clock->Sleeps();
  // Three attempts have two gaps between them; there is no pause after the last failure.
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), timeutil::Second), 2);
  ResetChallengeHistory();
}

TEST(ObtainCertificate, AlreadyReplacedDropsReplaces) {
  Fixture f;
  f.client.challenge_solvers = {{"http-01", std::make_shared<RecordingSolver>()}};
  // The first order is refused and the second accepted, so a successful issuance proves that the
  // client asked again.
  f.ca.Script("/new-order", {FakeCA::Problem(409, "urn:ietf:params:acme:error:alreadyReplaced"), f.Order({"a.example"})});
  // Already valid, so no challenge has to be solved and the test stays with the order requests.
  f.ca.Script("/authz/a.example", {JSONAnswer(f.Authz("a.example", "valid"))});
  f.ScriptFinalizeAndCert();
  auto params = f.Params({"a.example"});
  // The expected replaces value can be worked out from these arguments: bytes 01 02 encode to AQI
  // and bytes 12 34 to EjQ in base64url, joined by a dot.
  params.replaces = acme::testkit::PEMToDER(acme::testkit::MakeTestCertPEM("1234", "\x01\x02"));
  // The last argument is 0.7 seconds in nanoseconds, which must be gone from the request.
  params.not_before = timeutil::Time::Date(2026, 3, 1, 10, 0, 0, 700000000);
  auto chains = f.client.ObtainCertificate(context::Background(), params);
  ASSERT_TRUE(chains.ok()) << chains.error().Message();
  auto orders = f.ca.Requests("/new-order");
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_NE(orders[0].payload.find("\"replaces\":\"AQI.EjQ\""), std::string::npos) << orders[0].payload;
  EXPECT_EQ(orders[1].payload.find("replaces"), std::string::npos) << orders[1].payload;
  // Dropping replaces leaves the other members alone: the start time is still in the second
  // request, in whole seconds.
  EXPECT_NE(orders[1].payload.find("\"notBefore\":\"2026-03-01T10:00:00Z\""), std::string::npos) << orders[1].payload;

  // Without Replaces the same refusal ends at once.
  Fixture g;
  g.ca.Script("/new-order", {FakeCA::Problem(409, "urn:ietf:params:acme:error:alreadyReplaced")});
  auto r = g.client.ObtainCertificate(context::Background(), g.Params({"a.example"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("creating new order: ", 0), 0u);
  // A single request shows that the client did not retry with nothing to drop.
  EXPECT_EQ(g.ca.Count("/new-order"), 1u);
}

TEST(ObtainCertificate, ChecksBeforeAnyRequest) {
  Fixture f;
  // Each case starts from valid parameters and spoils one member, so the message can come from
  // that check alone.
  auto p = f.Params({"a.example"});
  p.account.status = "deactivated";
  EXPECT_EQ(f.client.ObtainCertificate(context::Background(), p).error().Message(),
            "account status is not valid: deactivated");
  p = f.Params({"a.example"});
  p.csr = nullptr;
  EXPECT_EQ(f.client.ObtainCertificate(context::Background(), p).error().Message(), "missing CSR source");
  p = f.Params({"a.example"});
  p.identifiers.clear();
  EXPECT_EQ(f.client.ObtainCertificate(context::Background(), p).error().Message(),
            "order does not list any identifiers");
  // Covers all paths, so even a directory fetch ahead of the checks would be noticed.
  EXPECT_TRUE(f.ca.Requests().empty());
}

TEST(SolveChallenges, ValidAuthorizationsNeedNoSolver) {
  Fixture f;
  auto solver = std::make_shared<RecordingSolver>();
  f.client.challenge_solvers = {{"http-01", solver}};
  ResetChallengeHistory();
  f.ca.Script("/authz/a.example", {JSONAnswer(f.Authz("a.example", "valid"))});
  // SolveChallenges is called directly, so the order needs no more than its authorization URLs.
  acme::Order o;
  o.authorizations = {f.ca.URL("/authz/a.example")};
  FailedChallengeMap failed;
  EXPECT_FALSE(f.client.SolveChallenges(context::Background(), f.account, o, failed));
  EXPECT_TRUE(solver->presented.empty());
  // One read is enough: a valid authorization is neither polled again nor deactivated.
  EXPECT_EQ(f.ca.Count("/authz/a.example"), 1u);
  EXPECT_EQ(f.log->With("authorization finalized").size(), 1u);
  // Types may be listed in the history, but nothing may be counted when no challenge was
  // attempted.
  for (const auto& e : ChallengeHistory()) EXPECT_EQ(e.total, 0);
  ResetChallengeHistory();
}

TEST(SolveChallenges, ChoiceSkipsTypesWithoutSolvers) {
  Fixture f;
  auto dns = std::make_shared<RecordingSolver>("a.example");  // fails, so solving ends after the choice
  // tls-alpn-01 is registered with a null solver, and http-01 is not registered at all.
  f.client.challenge_solvers = {{"dns-01", dns}, {"tls-alpn-01", nullptr}};
  // http-01 leads the history, so the client has to consider it and pass over it before it reaches
  // dns-01.
  ResetChallengeHistory({{"http-01", 0, 0}, {"dns-01", 0, 0}});
  f.ca.Script("/authz/a.example", {JSONAnswer(f.Authz("a.example", "pending"))});
  f.ca.Script("/authz/b.example", {JSONAnswer(f.Authz("b.example", "pending"))});
  acme::Order o;
  o.authorizations = {f.ca.URL("/authz/a.example")};
  FailedChallengeMap failed;
  Error e = f.client.SolveChallenges(context::Background(), f.account, o, failed);
  EXPECT_EQ(e.Message(), "presenting for challenge: cannot present");
  EXPECT_EQ(dns->presented, std::vector<std::string>{"a.example/dns-01"});
  auto skipped = f.log->With("no solver configured");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].fields["challenge_type"], "http-01");

  // No solver for any offered type.
  Fixture g;
  // The one usable solver is for a type the CA does not offer, and the offered dns-01 has a null
  // solver.
  g.client.challenge_solvers = {{"tls-alpn-01", std::make_shared<RecordingSolver>()}, {"dns-01", nullptr}};
  g.ca.Script("/authz/a.example", {JSONAnswer(g.Authz("a.example", "pending"))});
  o.authorizations = {g.ca.URL("/authz/a.example")};
  Error none = g.client.SolveChallenges(context::Background(), g.account, o, failed);
  // The null solver is missing from the configured list. dns-01 still counts as remaining although
  // failed is carried over from the first half, where its solver could not present.
  EXPECT_EQ(none.Message(),
            "a.example: no solvers available for remaining challenges (configured=[tls-alpn-01] offered=[http-01 "
            "dns-01] remaining=[http-01 dns-01])");
  ResetChallengeHistory();
}

TEST(SolveChallenges, FailedPresentCleansUpAndDeactivatesEverything) {
  Fixture f;
  // Fails for the second name, when the answer for the first has already been presented.
  auto solver = std::make_shared<RecordingSolver>("b.example");
  f.client.challenge_solvers = {{"http-01", solver}};
  ResetChallengeHistory({{"http-01", 0, 0}});
  f.ca.Script("/authz/a.example", {JSONAnswer(f.Authz("a.example", "pending"))});
  f.ca.Script("/authz/b.example", {JSONAnswer(f.Authz("b.example", "pending"))});
  acme::Order o;
  o.authorizations = {f.ca.URL("/authz/a.example"), f.ca.URL("/authz/b.example")};
  FailedChallengeMap failed;
  Error e = f.client.SolveChallenges(context::Background(), f.account, o, failed);
  EXPECT_EQ(e.Message(), "presenting for challenge: cannot present");
  // b.example is cleaned up too, although its Present failed: a solver may have done part of its
  // work before returning an error.
  EXPECT_EQ(solver->cleaned, (std::vector<std::string>{"a.example/http-01", "b.example/http-01"}));
  for (const char* path : {"/authz/a.example", "/authz/b.example"}) {
    auto reqs = f.ca.Requests(path);
    // The first request reads the authorization and the second deactivates it, for the name that
    // was presented as well as for the one that failed.
    ASSERT_EQ(reqs.size(), 2u) << path;
    EXPECT_EQ(reqs[1].payload, R"({"status":"deactivated"})");
  }
  ResetChallengeHistory();
}

// A solver that must be waited for and that supplies the validation request's body.
class WaitingPayloadSolver final : public Solver, public Waiter, public Payloader {
 public:
  Error Present(const context::Context&, const acme::Challenge&) override {
    calls.push_back("present");
    return {};
  }
  Error CleanUp(const context::Context&, const acme::Challenge&) override {
    calls.push_back("cleanup");
    return {};
  }
  Error Wait(const context::Context&, const acme::Challenge&) override {
    calls.push_back("wait");
    return {};
  }
  Result<std::string> Payload(const context::Context&, const acme::Challenge& c) override {
    // Recorded before the failure check, so a refused payload still shows as a call.
    calls.push_back("payload");
    if (fail_payload) return errors::New("no payload");
    return std::string(R"({"keyAuthorization":")") + c.key_authorization + "\"}";
  }
  std::string TypeName() const override { return "*zorvex.WaitingPayloadSolver"; }
  std::vector<std::string> calls;
  bool fail_payload = false;
};

TEST(SolveChallenges, WaiterAndPayloader) {
  Fixture f;
  auto solver = std::make_shared<WaitingPayloadSolver>();
  f.client.challenge_solvers = {{"http-01", solver}};
  ResetChallengeHistory({{"http-01", 0, 0}});
  f.ca.Script("/authz/a.example",
              {JSONAnswer(f.Authz("a.example", "pending")), JSONAnswer(f.Authz("a.example", "valid"))});
  f.ca.Script("/chal/a.example/http", {JSONAnswer(R"({"status":"processing"})")});
  acme::Order o;
  o.authorizations = {f.ca.URL("/authz/a.example")};
  FailedChallengeMap failed;
  ASSERT_FALSE(f.client.SolveChallenges(context::Background(), f.account, o, failed));
  // The wait comes before the payload is requested, and cleanup comes last, after the
  // authorization is settled.
  EXPECT_EQ(solver->calls, (std::vector<std::string>{"present", "wait", "payload", "cleanup"}));
  auto reqs = f.ca.Requests("/chal/a.example/http");
  ASSERT_EQ(reqs.size(), 1u);
  // The key authorization is the challenge token, th, a dot and the account key's thumbprint. The
  // solver sees it already filled in.
  EXPECT_EQ(reqs[0].payload, R"({"keyAuthorization":"th.)" + *f.account.Thumbprint() + "\"}");

  Fixture g;
  auto failing = std::make_shared<WaitingPayloadSolver>();
  failing->fail_payload = true;
  g.client.challenge_solvers = {{"http-01", failing}};
  g.ca.Script("/authz/a.example", {JSONAnswer(g.Authz("a.example", "pending"))});
  o.authorizations = {g.ca.URL("/authz/a.example")};
  Error e = g.client.SolveChallenges(context::Background(), g.account, o, failed);
  EXPECT_EQ(e.Message(), "getting payload from solver *zorvex.WaitingPayloadSolver failed: no payload");
  // Cleanup also runs when the payload cannot be built, since the answer was presented before
  // that.
  EXPECT_EQ(failing->calls.back(), "cleanup");
  // Without a payload the CA is not asked to validate.
  EXPECT_EQ(g.ca.Count("/chal/a.example/http"), 0u);
  ResetChallengeHistory();
}

TEST(SolveChallenges, WildcardKeysAndNonRetryableProblems) {
  Fixture f;
  auto solver = std::make_shared<RecordingSolver>();
  f.client.challenge_solvers = {{"dns-01", solver}};
  ResetChallengeHistory({{"dns-01", 0, 0}});
  std::string pending = f.Authz("w.example", "pending");
  // Inserted just before the closing brace, which makes it one more member of the authorization
  // object.
  pending.insert(pending.size() - 1, ",\"wildcard\":true");
  std::string invalid = f.Authz("w.example", "invalid", "");
  invalid.insert(invalid.size() - 1, ",\"wildcard\":true");
  // The dns-01 challenge failed with a problem type another type cannot overcome.
  size_t at = invalid.find("\"token\":\"td\"");
  // The searched text is 12 characters long, so the error lands right after the token, inside the
  // dns-01 challenge.
  invalid.insert(at + 12, R"(,"error":{"type":"urn:ietf:params:acme:error:caa","detail":"CAA forbids"})");
  f.ca.Script("/authz/w.example", {JSONAnswer(pending), JSONAnswer(invalid)});
  f.ca.Script("/chal/w.example/dns", {JSONAnswer(R"({"status":"processing"})")});
  acme::Order o;
  o.authorizations = {f.ca.URL("/authz/w.example")};
  FailedChallengeMap failed;
  Error e = f.client.SolveChallenges(context::Background(), f.account, o, failed);
  ASSERT_TRUE(e);
  // With this problem type no new order would be tried, even on a first attempt.
  EXPECT_FALSE(IsRetryable(e));
  // The wildcard flag puts "*." in front of the name. HTTP 0 appears because the problem was read
  // from the challenge's JSON, which gives no status.
  EXPECT_EQ(e.Message(), "[*.w.example] authorization failed: HTTP 0 urn:ietf:params:acme:error:caa - CAA forbids");
  // The key joins identifier type and name without a separator, wildcard prefix included. The type
  // is recorded as failed even though the error is not retryable.
  EXPECT_EQ(failed["dns*.w.example"], std::vector<std::string>{"dns-01"});
  ResetChallengeHistory();
}

}  // namespace
}  // namespace zorvex
