// The ACME client against pebble (a real ACME server) on loopback.

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include "platform/testsupport/pebble.h"
#include "zorvex/client.h"
#include "zorvex/zorvex_test_support.h"

namespace zorvex {
namespace {

using testsupport::Pebble;
using testsupport::PebbleOptions;

// This is a macro because GTEST_SKIP and ASSERT_TRUE return from the function they expand in. In a
// helper function they would end only the helper, and the test would run on without a server. The
// do/while (0) makes the expansion one statement that takes a semicolon.
#define START_PEBBLE(p, opts)                                                                       \
  do {                                                                                              \
    if (!testsupport::PebbleInstalled()) GTEST_SKIP() << "pebble and pebble-challtestsrv are not installed"; \
    ASSERT_TRUE((p).Start(opts)) << (p).Log();                                                      \
  } while (0)

// The parameter also binds to the higher-level Client, so both kinds of test share it. Each test
// calls this after START_PEBBLE and before its first request. Polling every 100 ms, for a minute
// at most, keeps the tests quick while bounding a hang.
void UseCA(acme::Client& c, const Pebble& p) {
  c.directory = p.DirectoryURL();
  c.http_client = p.HTTPClient();
  c.poll_interval = timeutil::Millisecond * 100;
  c.poll_timeout = timeutil::Minute;
}

// Each call generates a fresh key, so the CA does not know the returned account until NewAccount
// registers it. The location stays unset here; later calls need the account that NewAccount
// returns, not this one.
acme::Account NewKeyAccount(int bits = 256) {
  acme::Account a;
  a.private_key = *acme::PrivateKey::GenerateECDSA(bits);
  a.contact = {"mailto:admin@example.org"};
  a.terms_of_service_agreed = true;
  return a;
}

// The DER of the first certificate of a PEM chain.
std::string LeafDER(const std::string& pem) {
  // The BIO reads the bytes of pem in place without copying them, so pem must stay alive until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // One call reads one PEM block, so the issuers that follow the leaf in the chain are ignored.
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // Starting from null makes i2d_X509 allocate the buffer and return its length. The bytes are
  // copied into out before OPENSSL_free releases them.
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

TEST(PebbleAccounts, RegisterLookUpUpdateAndRollKey) {
  Pebble pebble;
  START_PEBBLE(pebble, PebbleOptions{});
  acme::Client client;
  UseCA(client, pebble);
  auto ctx = context::Background();

  // Each key size selects another curve and thus another signature algorithm, and each round
  // registers a separate account through the same client.
  for (int bits : {256, 384, 521}) {
    acme::Account acct = NewKeyAccount(bits);
    auto created = client.NewAccount(ctx, acct);
    ASSERT_TRUE(created.ok()) << created.error().Message();
    EXPECT_EQ(created->status, "valid");
    EXPECT_FALSE(created->location.empty());
    EXPECT_EQ(created->contact, std::vector<std::string>{"mailto:admin@example.org"});
    // The returned account has to carry the private key as well as the server's fields, since it
    // is passed straight on to later signed calls.
    EXPECT_TRUE(created->private_key.SameKey(acct.private_key));

    // Look-up by key alone, and with a known URL (still signed with the key itself).
    acme::Account by_key;
    // Only the key is set, so the location found can come only from the CA matching that key.
    by_key.private_key = acct.private_key;
    auto found = client.GetAccount(ctx, by_key);
    ASSERT_TRUE(found.ok()) << found.error().Message();
    EXPECT_EQ(found->location, created->location);
    auto found_again = client.GetAccount(ctx, *created);
    ASSERT_TRUE(found_again.ok()) << found_again.error().Message();
    EXPECT_EQ(found_again->location, created->location);
  }

  // From here on acct is the registered account, with its location filled in. The update must
  // replace the contact and leave that location unchanged.
  acme::Account acct = *client.NewAccount(ctx, NewKeyAccount());
  acct.contact = {"mailto:other@example.org"};
  auto updated = client.UpdateAccount(ctx, acct);
  ASSERT_TRUE(updated.ok()) << updated.error().Message();
  EXPECT_EQ(updated->contact, std::vector<std::string>{"mailto:other@example.org"});
  EXPECT_EQ(updated->location, acct.location);

  // The rollover goes from an ECDSA key to an RSA key, so it also shows that the key type may
  // change with the key.
  auto new_key = *acme::PrivateKey::GenerateRSA(2048);
  auto rolled = client.AccountKeyRollover(ctx, *updated, new_key);
  ASSERT_TRUE(rolled.ok()) << rolled.error().Message();
  EXPECT_TRUE(rolled->private_key.SameKey(new_key));
  acme::Account by_new;
  by_new.private_key = new_key;
  auto found_new = client.GetAccount(ctx, by_new);
  ASSERT_TRUE(found_new.ok()) << found_new.error().Message();
  // A rollover replaces the key but keeps the account, so the new key must lead to the old URL.
  EXPECT_EQ(found_new->location, acct.location);
  acme::Account by_old;
  // acct still holds the key from before the rollover. Looking it up must now fail with the CA's
  // own problem type, which proves that the old key was detached and not merely joined by a second
  // one.
  by_old.private_key = acct.private_key;
  auto found_old = client.GetAccount(ctx, by_old);
  ASSERT_FALSE(found_old.ok());
  const acme::Problem* p = acme::FindProblem(found_old.error());
  ASSERT_NE(p, nullptr) << found_old.error().Message();
  EXPECT_EQ(p->type, acme::kProblemAccountDoesNotExist);
}

TEST(PebbleAccounts, ExternalAccountBinding) {
  Pebble pebble;
  PebbleOptions opts;
  opts.eab = true;
  START_PEBBLE(pebble, opts);
  acme::Client client;
  UseCA(client, pebble);
  auto ctx = context::Background();

  auto dir = client.GetDirectory(ctx);
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  ASSERT_TRUE(dir->meta.has_value());
  EXPECT_TRUE(dir->meta->external_account_required);

  // The refusal has to contain a problem document, which shows that the CA rejected the request
  // and that the client did not fail for a reason of its own.
  auto refused = client.NewAccount(ctx, NewKeyAccount());
  ASSERT_FALSE(refused.ok());
  ASSERT_NE(acme::FindProblem(refused.error()), nullptr) << refused.error().Message();

  acme::Account acct = NewKeyAccount();
  // The appended padding character makes the key invalid for the unpadded base64 decoding, so
  // setting the binding must fail. Searching with rfind from position 0 tests that the message
  // starts with the given prefix.
  acme::EAB bad{Pebble::kEABKeyID, std::string(Pebble::kEABMACKey) + "="};
  Error e = client.SetExternalAccountBinding(ctx, acct, bad);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("base64-decoding MAC key: ", 0), 0u) << e.Message();

  EXPECT_EQ(client.SetExternalAccountBinding(ctx, acct, {"", Pebble::kEABMACKey}).Message(), "missing EAB key ID");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here. The
  // same acct went through two failed attempts above, and must still accept a good binding.
  ASSERT_FALSE(client.SetExternalAccountBinding(ctx, acct, {Pebble::kEABKeyID, Pebble::kEABMACKey}));
  auto created = client.NewAccount(ctx, acct);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_EQ(created->status, "valid");

  // A binding under a key ID the CA does not know is refused.
  acme::Account other = NewKeyAccount();
  // Setting the binding succeeds because the key ID is not checked against the CA at this point;
  // the refusal comes only with NewAccount.
  ASSERT_FALSE(client.SetExternalAccountBinding(ctx, other, {"kid-unknown", Pebble::kEABMACKey}));
  EXPECT_FALSE(client.NewAccount(ctx, other).ok());
}

// Order, authorizations, challenge, finalization, chains with alternates and
// revocation, step by step.
TEST(PebbleOrders, StepByStepWithAlternateChainsAndRevocation) {
  // The solver comes first because its port goes into the options before the server starts. Locals
  // are destroyed in reverse order, so it also outlives the server that connects to it.
  testkit::HTTP01Solver http;
  Pebble pebble;
  PebbleOptions opts;
  opts.http_port = http.Port();
  opts.alternate_roots = 2;
  START_PEBBLE(pebble, opts);
  acme::Client client;
  UseCA(client, pebble);
  auto ctx = context::Background();
  acme::Account acct = *client.NewAccount(ctx, NewKeyAccount());

  acme::Order order;
  order.identifiers = {{"dns", "step.example"}, {"dns", "www.step.example"}};
  auto [placed, err] = client.NewOrder(ctx, acct, order);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(placed.status, "pending");
  EXPECT_FALSE(placed.location.empty());
  // The CA creates one authorization for each of the two identifiers.
  ASSERT_EQ(placed.authorizations.size(), 2u);

  // A key authorization is the challenge token, a dot and the thumbprint of the account key, so
  // one thumbprint serves each challenge checked below.
  auto thumb = *acct.Thumbprint();
  for (const std::string& url : placed.authorizations) {
    auto [authz, aerr] = client.GetAuthorization(ctx, acct, url);
    ASSERT_FALSE(aerr) << aerr.Message();
    EXPECT_EQ(authz.location, url);
    // This points into authz.challenges, so it is valid only within this loop pass and while that
    // vector is left alone.
    const acme::Challenge* chal = nullptr;
    for (const auto& c : authz.challenges) {
      EXPECT_EQ(c.identifier, authz.identifier);
      EXPECT_EQ(c.key_authorization, c.token + "." + thumb);
      if (c.type == "http-01") chal = &c;
    }
    ASSERT_NE(chal, nullptr);
    // The response must be in place before InitiateChallenge, because the CA may start validating
    // as soon as it gets that request.
    ASSERT_FALSE(http.Present(ctx, *chal));
    auto [started, ierr] = client.InitiateChallenge(ctx, acct, *chal);
    ASSERT_FALSE(ierr) << ierr.Message();
    EXPECT_EQ(started.key_authorization, chal->key_authorization);
    auto [polled, perr] = client.PollAuthorization(ctx, acct, authz);
    ASSERT_FALSE(perr) << perr.Message();
    EXPECT_EQ(polled.status, "valid");
  }

  auto cert_key = *acme::PrivateKey::GenerateECDSA(256);
  std::string csr = testkit::MakeCSR(cert_key, {"DNS:step.example", "DNS:www.step.example"});
  // Finalizing works only once both authorizations are valid, which the loop above has waited for.
  // The order that comes back carries the certificate URL used below.
  auto [done, ferr] = client.FinalizeOrder(ctx, acct, placed, csr);
  ASSERT_FALSE(ferr) << ferr.Message();
  EXPECT_EQ(done.status, "valid");
  ASSERT_FALSE(done.certificate.empty());

  auto [fetched, gerr] = client.GetOrder(ctx, acct, done);
  ASSERT_FALSE(gerr) << gerr.Message();
  EXPECT_EQ(fetched.status, "valid");

  auto chains = client.GetCertificateChain(ctx, acct, done.certificate);
  ASSERT_TRUE(chains.ok()) << chains.error().Message();
  ASSERT_EQ(chains->size(), 3u);  // the default chain and two alternates
  // With three roots in one bundle, any of the chains can verify. The single-root check further
  // down is what tells them apart.
  std::string roots = pebble.Root(0) + pebble.Root(1) + pebble.Root(2);
  for (const auto& c : *chains) {
    EXPECT_EQ(c.ca, client.directory);
    EXPECT_EQ(c.account, acct.location);
    EXPECT_FALSE(c.renewal_info.has_value());  // pebble offers no renewal information
    EXPECT_EQ(testkit::VerifyChain(c.chain_pem, roots, pebble.Dir()), "OK");
    // Alternate chains differ in the issuers above the leaf, so the leaf must be byte for byte the
    // same in each of them.
    EXPECT_EQ(LeafDER(c.chain_pem), LeafDER((*chains)[0].chain_pem));
  }
  EXPECT_NE((*chains)[0].url, (*chains)[1].url);
  // Each chain verifies under its own root only.
  EXPECT_NE(testkit::VerifyChain((*chains)[0].chain_pem, pebble.Root(1), pebble.Dir()), "OK");

  // Revocation signed with the account key; a second revocation is refused.
  std::string leaf = LeafDER((*chains)[0].chain_pem);
  // The empty fourth argument means that no certificate key is given, so the account key signs.
  // The later test passes a key in that position instead.
  Error rerr = client.RevokeCertificate(ctx, acct, leaf, {}, 1);
  ASSERT_FALSE(rerr) << rerr.Message();
  Error again = client.RevokeCertificate(ctx, acct, leaf, {}, 1);
  ASSERT_TRUE(again);
  const acme::Problem* p = acme::FindProblem(again);
  ASSERT_NE(p, nullptr) << again.Message();
  EXPECT_EQ(p->type, "urn:ietf:params:acme:error:alreadyRevoked");

  // The CSR must list what the order lists.
  auto [other, oerr] = client.NewOrder(ctx, acct, order);
  ASSERT_FALSE(oerr);
  // The order has two identifiers and this CSR names one, so the comparison already fails on the
  // counts, 1 against 2.
  std::string wrong = testkit::MakeCSR(cert_key, {"DNS:step.example"});
  Error verr = ValidateOrderIdentifiers(other, wrong);
  ASSERT_TRUE(verr);
  EXPECT_NE(verr.Message().find("does not match the number of identifiers"), std::string::npos);
}

TEST(PebbleObtain, HTTP01ThenRevokeWithCertificateKey) {
  testkit::HTTP01Solver http;
  Pebble pebble;
  PebbleOptions opts;
  opts.http_port = http.Port();
  START_PEBBLE(pebble, opts);
  Client client;
  UseCA(client, pebble);
  // The deleter does nothing because the solver lives on the stack and the client only borrows it.
  // The solver is declared before the client and so outlives it.
  client.challenge_solvers["http-01"] = std::shared_ptr<Solver>(&http, [](Solver*) {});
  auto ctx = context::Background();
  acme::Account acct = *client.NewAccount(ctx, NewKeyAccount());

  auto cert_key = *acme::PrivateKey::GenerateRSA(2048);
  // The names are out of alphabetical order and mixed with an IP address; all three must come back
  // as order identifiers.
  std::string csr = testkit::MakeCSR(cert_key, {"DNS:b.obtain.example", "DNS:a.obtain.example", "IP:127.0.0.1"});
  auto params = OrderParametersFromCSR(acct, csr);
  ASSERT_TRUE(params.ok()) << params.error().Message();
  ASSERT_EQ(params->identifiers.size(), 3u);
  auto chains = client.ObtainCertificate(ctx, *params);
  ASSERT_TRUE(chains.ok()) << chains.error().Message() << pebble.Log();
  ASSERT_FALSE(chains->empty());
  EXPECT_EQ(testkit::VerifyChain((*chains)[0].chain_pem, pebble.Root(0), pebble.Dir()), "OK");
  // Each of the three identifiers is presented once and cleaned up once, and no answer may be left
  // behind in the solver.
  EXPECT_EQ(http.Presented(), 3);
  EXPECT_EQ(http.CleanedUp(), 3);
  EXPECT_EQ(http.Answers(), 0u);

  // Revocation signed with the certificate's own key (no account URL).
  acme::Account stranger = NewKeyAccount();
  Error rerr = client.RevokeCertificate(ctx, stranger, LeafDER((*chains)[0].chain_pem), cert_key, 4);
  ASSERT_FALSE(rerr) << rerr.Message();
}

TEST(PebbleObtain, TLSALPN01) {
  testkit::TLSALPN01Solver alpn;
  Pebble pebble;
  PebbleOptions opts;
  opts.tls_port = alpn.Port();
  START_PEBBLE(pebble, opts);
  Client client;
  UseCA(client, pebble);
  // As with HTTP-01, the stack solver is lent to the client through a deleter that does nothing.
  client.challenge_solvers["tls-alpn-01"] = std::shared_ptr<Solver>(&alpn, [](Solver*) {});
  auto ctx = context::Background();
  acme::Account acct = *client.NewAccount(ctx, NewKeyAccount());
  auto cert_key = *acme::PrivateKey::GenerateECDSA(384);
  auto params = OrderParametersFromCSR(acct, testkit::MakeCSR(cert_key, {"DNS:alpn.example"}));
  ASSERT_TRUE(params.ok());
  auto chains = client.ObtainCertificate(ctx, *params);
  ASSERT_TRUE(chains.ok()) << chains.error().Message() << pebble.Log();
  // This is a lower bound because a CA may connect more than once to validate a single challenge.
  EXPECT_GE(alpn.Served(), 1);
  EXPECT_EQ(testkit::VerifyChain((*chains)[0].chain_pem, pebble.Root(0), pebble.Dir()), "OK");
}

TEST(PebbleObtain, DNS01WildcardThroughChallTestSrv) {
  Pebble pebble;
  START_PEBBLE(pebble, PebbleOptions{});
  Client client;
  UseCA(client, pebble);
  auto dns = std::make_shared<testkit::DNS01Solver>(pebble);
  client.challenge_solvers["dns-01"] = dns;
  auto ctx = context::Background();
  acme::Account acct = *client.NewAccount(ctx, NewKeyAccount());
  auto cert_key = *acme::PrivateKey::GenerateECDSA(256);
  // The wildcard and its base name are both validated at _acme-challenge.dns.example, so two TXT
  // values belong to one record name. The solver must still be presented once for each, which
  // gives 2 below.
  auto params = OrderParametersFromCSR(acct, testkit::MakeCSR(cert_key, {"DNS:*.dns.example", "DNS:dns.example"}));
  ASSERT_TRUE(params.ok());
  auto chains = client.ObtainCertificate(ctx, *params);
  ASSERT_TRUE(chains.ok()) << chains.error().Message() << pebble.Log();
  EXPECT_EQ(dns->presented, 2);
  EXPECT_EQ(testkit::VerifyChain((*chains)[0].chain_pem, pebble.Root(0), pebble.Dir()), "OK");
}

// A challenge type that fails is retried with another type in a new order,
// and the failure is counted against it.
TEST(PebbleObtain, FailedChallengeTypeIsAvoidedInTheNextOrder) {
  Pebble pebble;
  START_PEBBLE(pebble, PebbleOptions{});  // HTTP-01 validation reaches a port nothing serves
  Client client;
  UseCA(client, pebble);
  auto silent = std::make_shared<testkit::SilentSolver>();
  auto dns = std::make_shared<testkit::DNS01Solver>(pebble);
  client.challenge_solvers["http-01"] = silent;
  client.challenge_solvers["dns-01"] = dns;
  // SolveChallenges tries types in history order, so this seed makes it begin with http-01. A list
  // that is not empty also stops it from shuffling. No solver is set for tls-alpn-01, so that
  // entry is never chosen.
  ResetChallengeHistory({{"http-01", 0, 0}, {"dns-01", 0, 0}, {"tls-alpn-01", 0, 0}});
  auto ctx = context::Background();
  acme::Account acct = *client.NewAccount(ctx, NewKeyAccount());
  auto cert_key = *acme::PrivateKey::GenerateECDSA(256);
  auto params = OrderParametersFromCSR(acct, testkit::MakeCSR(cert_key, {"DNS:retry.example"}));
  ASSERT_TRUE(params.ok());
  auto chains = client.ObtainCertificate(ctx, *params);
  ASSERT_TRUE(chains.ok()) << chains.error().Message() << pebble.Log();
  // One presentation and one cleanup show that the second order went straight to dns-01 and did
  // not try http-01 again.
  EXPECT_EQ(silent->presented, 1);
  EXPECT_EQ(silent->cleaned, 1);
  EXPECT_EQ(dns->presented, 1);
  auto hist = ChallengeHistory();
  ASSERT_GE(hist.size(), 2u);
  // After the first order http-01 stands at 0 of 1, ratio 0, while dns-01 ends at 1 of 1 and the
  // untried tls-alpn-01 counts as 1.
  EXPECT_EQ(hist.back().type_name, "http-01");  // ratio 0 sorts last
  EXPECT_EQ(hist.back().total, 1);
  EXPECT_EQ(hist.back().successes, 0);
  // The history is shared by the whole process, so it is reset to keep these counts from steering
  // other tests.
  ResetChallengeHistory();
}

// Pebble rejecting every nonce: each signed request gives up after ten tries.
TEST(PebbleNonces, EveryNonceRejectedEndsAfterTenAttempts) {
  Pebble pebble;
  PebbleOptions opts;
  opts.nonce_reject = 100;
  START_PEBBLE(pebble, opts);
  acme::Client client;
  UseCA(client, pebble);
  auto r = client.NewAccount(context::Background(), NewKeyAccount());
  ASSERT_FALSE(r.ok());
  // The prefix shows which attempt was the last. The badNonce problem must still be reachable
  // beneath that added text.
  EXPECT_EQ(r.error().Message().rfind("attempt 10: ", 0), 0u) << r.error().Message();
  const acme::Problem* p = acme::FindProblem(r.error());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->type, acme::kProblemBadNonce);
}

// Pebble rejecting many nonces: requests still succeed through retries.
TEST(PebbleNonces, RejectedNoncesAreRetried) {
  Pebble pebble;
  PebbleOptions opts;
  // The setting is a percentage, so ten rejections in a row have a chance of about 0.3 to the
  // tenth power, roughly six in a million.
  opts.nonce_reject = 30;
  START_PEBBLE(pebble, opts);
  acme::Client client;
  UseCA(client, pebble);
  auto [log, lines] = testkit::RecordingLogger();
  client.logger = log;
  auto ctx = context::Background();
  auto acct = client.NewAccount(ctx, NewKeyAccount());
  ASSERT_TRUE(acct.ok()) << acct.error().Message();
  // Together with the registration this makes at least 41 signed requests, so it is all but
  // certain that one nonce is rejected and the log line checked below appears.
  for (int i = 0; i < 40; i++) {
    auto found = client.GetAccount(ctx, *acct);
    ASSERT_TRUE(found.ok()) << found.error().Message();
  }
  EXPECT_FALSE(lines->With("server rejected our nonce; retrying").empty());
}

}  // namespace
}  // namespace zorvex
