/*
 * Tests the basic authentication provider and the authentication handler on modules loaded from
 * JSON. For the provider, Load provisions it, Auth sends one request, and Comparisons shows
 * whether the hash module ran or the cache answered. For the handler, RunHandler puts stub
 * providers before a next handler that just notes its call, and HandlerRun keeps response and
 * request for the checks. Registered module types and the hashes in HashOf last for the whole
 * process.
 */
#include "modules/quarnhttp/quarnauth/quarnauth.h"

#include <gtest/gtest.h>

#include <thread>

#include "modules/quarnhttp/test_support.h"
#include "platform/text/base64.h"

namespace quarnauth {
namespace {

using quarnhttp::testing::StatefulRequest;
using quarnhttp::testing::TestContext;

// One bcrypt hash of cost 4 (fast) per password, made once.
const std::string& HashOf(const std::string& pw) {
  // Never freed, so the map outlives the tests. Nodes of a std::map do not move, so a returned
  // reference stays valid when more passwords are added. The lock is held while hashing, so
  // concurrent callers do not hash a password twice.
  static std::map<std::string, std::string>* cache = new std::map<std::string, std::string>;
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto it = cache->find(pw);
  if (it != cache->end()) return it->second;
  BcryptHash h;
  h.cost = 4;
  return (*cache)[pw] = *h.Hash(pw);
}

std::string BasicHeader(const std::string& user, const std::string& pw) {
  return "Basic " + text::Base64StdEncode(user + ":" + pw);
}

// Null when loading fails or the module has another type, so callers assert the pointer before
// use. EXPECT records the failure because ASSERT does not compile in a function that returns a
// value.
template <class T>
std::shared_ptr<T> Load(TestContext& tc, const std::string& id, const std::string& json) {
  auto m = tc.ctx.LoadModuleByID(id, json::Raw(json));
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().Message());
  if (!m.ok()) return nullptr;
  return std::dynamic_pointer_cast<T>(*m);
}

// For configurations that may be meant to fail: the error goes to the caller and does not count as
// a test failure.
Result<quarn::ModulePtr> LoadRaw(TestContext& tc, const std::string& id, const std::string& json) {
  return tc.ctx.LoadModuleByID(id, json::Raw(json));
}

// The JSON object is left open so that callers can add fields; they must close it, with } or with
// ,"hash_cache":{}} for example. The user name is inserted without escaping.
std::string Accounts(const std::string& user, const std::string& pw) {
  return R"({"accounts":[{"username":")" + user + R"(","password":")" + HashOf(pw) + R"("}])";
}

// ok is false when Authenticate returned an error; a refused login has ok true and authenticated
// false.
struct Outcome {
  bool ok = false;
  bool authenticated = false;
  std::string challenge;
};

Outcome Auth(HTTPBasicAuth& p, const std::string& authorization) {
  StatefulRequest sr;
  if (!authorization.empty()) sr.req.header.Set("Authorization", authorization);
  testsupport::ResponseRecorder w;
  Result<AuthResult> r = p.Authenticate(w, sr.req);
  Outcome o;
  o.ok = r.ok();
  o.authenticated = r.ok() && r->authenticated;
  o.challenge = std::string(w.header.Get("Www-Authenticate"));
  return o;
}

// No hash module is named, so the bcrypt hash of HashOf also shows that bcrypt is the default.
// Malformed credentials are a refusal and not an error, and each refusal here carries the
// challenge, with the realm restricted when none is configured.
TEST(HTTPBasicAuth, Credentials) {
  TestContext tc;
  auto p = Load<HTTPBasicAuth>(tc, "http.authentication.providers.http_basic", Accounts("alice", "wonder") + "}");
  ASSERT_TRUE(p);
  struct Case {
    const char* name;
    std::string authorization;
    bool authenticated;
  } cases[] = {
      {"no header", "", false},
      {"not basic", "Bearer abc", false},
      {"not base64", "Basic %%%", false},
      {"no colon", "Basic " + text::Base64StdEncode("alice"), false},
      {"right password", BasicHeader("alice", "wonder"), true},
      {"scheme in any case", "bAsIc " + text::Base64StdEncode("alice:wonder"), true},
      {"wrong password", BasicHeader("alice", "wander"), false},
      {"unknown user", BasicHeader("bob", "wonder"), false},
      {"user name differs in case", BasicHeader("Alice", "wonder"), false},
  };
  for (const Case& c : cases) {
    Outcome o = Auth(*p, c.authorization);
    EXPECT_TRUE(o.ok) << c.name;
    EXPECT_EQ(o.authenticated, c.authenticated) << c.name;
    if (!c.authenticated) {
      EXPECT_EQ(o.challenge, "Basic realm=\"restricted\"") << c.name;
    }
  }
}

// Without a cache the counter shows each run of the hash module. An early return for an unknown
// name would leave it at 0, and the quick answer would tell which names exist.
TEST(HTTPBasicAuth, UnknownUsersPayTheFakeHash) {
  TestContext tc;
  auto p = Load<HTTPBasicAuth>(tc, "http.authentication.providers.http_basic", Accounts("alice", "wonder") + "}");
  ASSERT_TRUE(p);
  EXPECT_FALSE(Auth(*p, BasicHeader("nobody", "x")).authenticated);
  EXPECT_EQ(p->Comparisons(), 1);  // the fake hash was compared
}

// http.authentication.hashes.test_always: every password matches every hash.
class AlwaysMatches final : public quarn::Module, public Comparer, public Hasher {
 public:
  QUARN_JSON_FIELDS(AlwaysMatches)
  quarn::ModuleInfo QuarnModule() const override {
    return {"http.authentication.hashes.test_always", [] { return std::make_shared<AlwaysMatches>(); }};
  }
  std::string TypeName() const override { return "*quarnauth.AlwaysMatches"; }
  Result<bool> Compare(std::string_view, std::string_view) const override { return true; }
  std::string FakeHash() const override { return "fake"; }
  Result<std::string> Hash(std::string_view) const override { return std::string("fake"); }
};

// Acceptance takes a known account as well as a matching hash. The stored $x loads because
// AlwaysMatches does not implement StoredHashChecker; bcrypt would refuse it as too short.
TEST(HTTPBasicAuth, UnknownUserNeverPassesEvenWhenTheFakeHashMatches) {
  static std::once_flag once;
  std::call_once(once, [] { quarn::RegisterModule<AlwaysMatches>(); });
  TestContext tc;
  auto p = Load<HTTPBasicAuth>(tc, "http.authentication.providers.http_basic",
                               R"({"hash":{"algorithm":"test_always"},"accounts":[{"username":"a","password":"$x"}]})");
  ASSERT_TRUE(p);
  EXPECT_TRUE(Auth(*p, BasicHeader("a", "anything")).authenticated);
  Outcome o = Auth(*p, BasicHeader("mallory", "anything"));
  EXPECT_FALSE(o.authenticated);
  EXPECT_EQ(p->Comparisons(), 2);
}

// Refusals are kept as well as matches: four requests with two different passwords cost two
// comparisons and leave two entries.
TEST(HTTPBasicAuth, CacheAnswersRepeatsAndHoldsNoPlaintext) {
  TestContext tc;
  auto p = Load<HTTPBasicAuth>(tc, "http.authentication.providers.http_basic",
                               Accounts("alice", "wonder") + R"(,"hash_cache":{}})");
  ASSERT_TRUE(p);
  EXPECT_FALSE(Auth(*p, BasicHeader("alice", "guess-one")).authenticated);
  EXPECT_FALSE(Auth(*p, BasicHeader("alice", "guess-one")).authenticated);
  EXPECT_EQ(p->Comparisons(), 1);
  EXPECT_TRUE(Auth(*p, BasicHeader("alice", "wonder")).authenticated);
  EXPECT_TRUE(Auth(*p, BasicHeader("alice", "wonder")).authenticated);
  EXPECT_EQ(p->Comparisons(), 2);
  EXPECT_EQ(p->CacheSize(), 2u);
  for (const std::string& k : p->CacheKeys()) {
    EXPECT_EQ(k.find("wonder"), std::string::npos);
    EXPECT_EQ(k.find("guess-one"), std::string::npos);
    EXPECT_EQ(k.find(text::Base64StdEncode("wonder")), std::string::npos);
    EXPECT_EQ(k.size(), 32u);  // an HMAC-SHA256
  }
}

// Two configurations with the same account share no answers: each cache checks once,
// and an answer kept after the shared table dropped it is still the right one.
TEST(HTTPBasicAuth, CachesOfTwoConfigurationsStayApart) {
  TestContext tc;
  const std::string js = Accounts("alice", "wonder") + R"(,"hash_cache":{}})";
  auto a = Load<HTTPBasicAuth>(tc, "http.authentication.providers.http_basic", js);
  auto b = Load<HTTPBasicAuth>(tc, "http.authentication.providers.http_basic", js);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(Auth(*a, BasicHeader("alice", "wonder")).authenticated);
  EXPECT_TRUE(Auth(*a, BasicHeader("alice", "wonder")).authenticated);
  EXPECT_FALSE(Auth(*a, BasicHeader("alice", "wrong")).authenticated);
  EXPECT_EQ(a->Comparisons(), 2);
  EXPECT_TRUE(Auth(*b, BasicHeader("alice", "wonder")).authenticated);
  EXPECT_FALSE(Auth(*b, BasicHeader("alice", "wrong")).authenticated);
  EXPECT_FALSE(Auth(*b, BasicHeader("alice", "wrong")).authenticated);
  // With shared answers b would need no comparison, as a has already checked both passwords.
  EXPECT_EQ(b->Comparisons(), 2);
  // Fill a's table past its bound: the answers asked again stay right.
  for (int i = 0; i < 1100; i++) Auth(*a, BasicHeader("alice", "g" + std::to_string(i)));
  // 1100 more passwords exceed the 1000 entries, so these two answers may have been dropped and
  // are then computed again. The last request pairs alice's right password with an unknown name
  // and must still fail.
  EXPECT_TRUE(Auth(*a, BasicHeader("alice", "wonder")).authenticated);
  EXPECT_FALSE(Auth(*a, BasicHeader("alice", "wrong")).authenticated);
  EXPECT_FALSE(Auth(*a, BasicHeader("mallory", "wonder")).authenticated);
}

// Reaching 1000 entries drops nothing; the next new one makes room first. 101 go, a tenth and one
// more, and one comes in: 1000 - 101 + 1 = 900.
TEST(HTTPBasicAuth, CacheEvictsATenthWhenFull) {
  TestContext tc;
  auto p = Load<HTTPBasicAuth>(tc, "http.authentication.providers.http_basic",
                               Accounts("alice", "wonder") + R"(,"hash_cache":{}})");
  ASSERT_TRUE(p);
  for (int i = 0; i < 1000; i++) Auth(*p, BasicHeader("alice", "g" + std::to_string(i)));
  EXPECT_EQ(p->CacheSize(), 1000u);
  Auth(*p, BasicHeader("alice", "one more"));
  EXPECT_EQ(p->CacheSize(), 1000u - 101u + 1u);
}

TEST(HTTPBasicAuth, ConcurrentIdenticalChecksComputeOnce) {
  TestContext tc;
  // Three passes over 8 MiB make the check long enough that the eight requests are likely to
  // overlap. The count of 1 does not depend on it, as a later request finds the answer in the
  // cache.
  Argon2idHash a;
  a.time = 3;
  a.memory = 8192;
  a.threads = 1;
  a.keyLen = 32;
  std::string hash = *a.Hash("pw");
  auto p = Load<HTTPBasicAuth>(tc, "http.authentication.providers.http_basic",
                               R"({"hash":{"algorithm":"argon2id"},"accounts":[{"username":"u","password":")" + hash +
                                   R"("}],"hash_cache":{}})");
  ASSERT_TRUE(p);
  std::vector<std::thread> threads;
  std::atomic<int> passed{0};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      if (Auth(*p, BasicHeader("u", "pw")).authenticated) passed++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 8);
  // Late arrivals read the cache, the rest share the one computation.
  EXPECT_EQ(p->Comparisons(), 1);
}

// A password beginning with $ is taken as the hash itself, other text as base64 of it. An unset
// variable expands to nothing, so {env.QUARN_TEST_UNSET}x becomes x and collides with the first
// account; the variable must stay unset where the tests run. Messages count accounts from 0.
TEST(HTTPBasicAuth, ProvisioningRules) {
  const std::string h = HashOf("pw");
  struct Case {
    const char* name;
    std::string json;
    const char* want;  // empty: provisions
  } cases[] = {
      {"hash text and its base64 both serve",
       R"({"accounts":[{"username":"a","password":")" + h + R"("},{"username":"b","password":")" +
           text::Base64StdEncode(h) + R"("}]})",
       ""},
      {"names expand to the same text",
       R"({"accounts":[{"username":"x","password":")" + h + R"("},{"username":"{env.QUARN_TEST_UNSET}x","password":")" +
           h + R"("}]})",
       "account 1: username is not unique: x"},
      {"empty password", R"({"accounts":[{"username":"a","password":""}]})",
       "account 0: username and password are required"},
      {"bad base64", R"({"accounts":[{"username":"a","password":"!!notbase64"}]})", "base64-decoding password: "},
      {"unknown algorithm", R"({"hash":{"algorithm":"md5"}})", "loading password hasher module: "},
      {"malformed stored hash", R"({"accounts":[{"username":"a","password":"$2a$04$short"}]})", "account 0: bcrypt"},
      {"argon2 memory out of range",
       R"({"hash":{"algorithm":"argon2id"},"accounts":[{"username":"a","password":"$argon2id$v=19$m=4194304,t=1,p=1$c29tZXNhbHRzYWx0$uknI+0/3aPtas07wdkb4Pxeet2pZF7v4"}]})",
       "account 0: argon2id: memory 4194304 KiB"},
  };
  for (const Case& c : cases) {
    TestContext tc;
    Result<quarn::ModulePtr> m = LoadRaw(tc, "http.authentication.providers.http_basic", c.json);
    // A case that provisions must define users a and b with the password pw, since both log in
    // here. p points to the module that m owns.
    if (std::string(c.want).empty()) {
      ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().Message();
      auto* p = dynamic_cast<HTTPBasicAuth*>(m->get());
      EXPECT_TRUE(Auth(*p, BasicHeader("a", "pw")).authenticated) << c.name;
      EXPECT_TRUE(Auth(*p, BasicHeader("b", "pw")).authenticated) << c.name;
    } else {
      ASSERT_FALSE(m.ok()) << c.name;
      EXPECT_NE(m.error().Message().find(c.want), std::string::npos) << c.name << ": " << m.error().Message();
    }
  }
}

TEST(HTTPBasicAuth, RealmStandsUnchanged) {
  TestContext tc;
  auto p = Load<HTTPBasicAuth>(tc, "http.authentication.providers.http_basic",
                               R"({"realm":"my private area"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(Auth(*p, "").challenge, "Basic realm=\"my private area\"");
}

// ---- the authentication handler ----

// http.authentication.providers.test_a and test_b: answer as configured.
template <int N>
class TestProvider final : public quarn::Module, public Authenticator {
 public:
  // The defaults make a provider that refuses and writes nothing, so {} configures a silent
  // refusal.
  bool accept = false;
  std::string error;
  int status = 0;
  std::string body;
  // One space must follow the colon, as Authenticate skips two characters to reach the value.
  std::string header;  // "Name: value"
  std::string user;
  QUARN_JSON_FIELDS(TestProvider, QUARN_FIELD(accept, "accept", json::OmitEmpty),
                    QUARN_FIELD(error, "error", json::OmitEmpty), QUARN_FIELD(status, "status", json::OmitEmpty),
                    QUARN_FIELD(body, "body", json::OmitEmpty), QUARN_FIELD(header, "header", json::OmitEmpty),
                    QUARN_FIELD(user, "user", json::OmitEmpty))
  quarn::ModuleInfo QuarnModule() const override {
    // Providers are configured by module name, so a second stub needs its own ID. N picks it, and
    // the factory builds the type with the same N.
    return {N == 0 ? "http.authentication.providers.test_a" : "http.authentication.providers.test_b",
            [] { return std::make_shared<TestProvider>(); }};
  }
  std::string TypeName() const override { return "*quarnauth.TestProvider"; }
  Result<AuthResult> Authenticate(http::ResponseWriter& w, http::Request&) override {
    // Header, status and body are written in the order HTTP sends them. The error comes last, so a
    // failing provider has already written something that the handler must discard.
    if (!header.empty()) {
      size_t c = header.find(':');
      w.Header().Set(header.substr(0, c), header.substr(c + 2));
    }
    if (status != 0) w.WriteHeader(status);
    if (!body.empty()) (void)w.Write(body);
    if (!error.empty()) return errors::New(error);
    // The user ID is set on a refusal too, which lets a test see where the handler publishes it.
    AuthResult r;
    r.authenticated = accept;
    r.user.ID = user;
    return r;
  }
};

// The request is kept because placeholders are read from its replacer after the handler has
// returned; a name that is not set reads as empty.
struct HandlerRun {
  Error err;
  bool next_called = false;
  testsupport::ResponseRecorder w;
  std::string placeholder(const std::string& name) {
    return quarnhttp::GetReplacer(sr.req).ReplaceAll("{" + name + "}", "");
  }
  StatefulRequest sr;
};

// Results go into run because ASSERT_TRUE needs a function returning void. If loading fails, run
// stays as it was and the caller goes on.
void RunHandler(TestContext& tc, const std::string& providers, HandlerRun& run) {
  static std::once_flag once;
  std::call_once(once, [] {
    quarn::RegisterModule<TestProvider<0>>();
    quarn::RegisterModule<TestProvider<1>>();
  });
  auto h = Load<Authentication>(tc, "http.handlers.authentication", R"({"providers":)" + providers + "}");
  ASSERT_TRUE(h);
  auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter&, http::Request&) -> Error {
    run.next_called = true;
    return {};
  });
  run.err = h->ServeHTTP(run.w, run.sr.req, *next);
}

// A refusal comes back as an error of status 401, while a redirect from a provider is a finished
// response without an error; neither calls next. The last case writes 2 MiB, twice
// kBufferedBodyLimit, and must keep 1048576 bytes.
TEST(Authentication, Outcomes) {
  const std::string big(2 << 20, 'b');
  struct Case {
    const char* name;
    std::string providers;
    int want_status;  // 401 handler error, or the status written (0: next called)
    std::string want_header;
    // Compared only where a provider's own status is expected; the 0 of the other cases is not
    // checked.
    size_t want_body_size;
  } cases[] = {
      {"no providers", "{}", 401, "", 0},
      {"one provider rejects: its header stays", R"({"test_a":{"header":"Www-Authenticate: Basic"}})", 401,
       "Www-Authenticate", 0},
      {"two reject, one redirects", R"({"test_a":{"status":302,"header":"Location: /login","body":"go"},"test_b":{"header":"X-B: 1"}})",
       302, "Location", 2},
      {"two reject, one set a header", R"({"test_a":{},"test_b":{"header":"X-B: 1"}})", 401, "X-B", 0},
      {"one errs, one accepts", R"({"test_a":{"error":"boom","header":"X-A: 1"},"test_b":{"accept":true,"header":"X-B: 1","user":"bo"}})",
       0, "X-B", 0},
      {"redirect body capped at 1 MiB", R"({"test_a":{"status":302,"body":")" + big + R"("},"test_b":{}})", 302, "", 1u << 20},
  };
  for (const Case& c : cases) {
    TestContext tc;
    HandlerRun run;
    RunHandler(tc, c.providers, run);
    if (c.want_status == 401) {
      EXPECT_EQ(quarnhttp::StatusOf(run.err), 401) << c.name;
      EXPECT_NE(run.err.Message().find("not authenticated"), std::string::npos) << c.name;
      EXPECT_FALSE(run.next_called) << c.name;
    } else if (c.want_status == 0) {
      EXPECT_FALSE(run.err) << c.name;
      EXPECT_TRUE(run.next_called) << c.name;
    } else {
      EXPECT_FALSE(run.err) << c.name;
      EXPECT_FALSE(run.next_called) << c.name;
      EXPECT_EQ(run.w.code, c.want_status) << c.name;
      EXPECT_EQ(run.w.body.size(), c.want_body_size) << c.name;
    }
    if (!c.want_header.empty()) {
      EXPECT_TRUE(run.w.header.Has(c.want_header)) << c.name;
    }
  }
}

// The acceptance by test_b outweighs the error of test_a. That error can still be read as a
// placeholder, but the header test_a wrote is dropped.
TEST(Authentication, PlaceholdersAndAcceptedHeadersOnly) {
  TestContext tc;
  HandlerRun run;
  RunHandler(tc, R"({"test_a":{"error":"boom","header":"X-A: 1"},"test_b":{"accept":true,"header":"X-B: 1","user":"bo"}})", run);
  EXPECT_TRUE(run.next_called);
  EXPECT_EQ(run.placeholder("http.auth.user.id"), "bo");
  EXPECT_EQ(run.placeholder("http.auth.test_a.error"), "boom");
  EXPECT_FALSE(run.w.header.Has("X-A"));
  EXPECT_EQ(run.w.header.Get("X-B"), "1");

  // With a single refusing provider the ID goes to candidate.id and user.id stays empty, so a
  // refused name does not pass for a logged-in user.
  TestContext tc2;
  HandlerRun cand;
  RunHandler(tc2, R"({"test_a":{"user":"eve"}})", cand);
  EXPECT_EQ(quarnhttp::StatusOf(cand.err), 401);
  EXPECT_EQ(cand.placeholder("http.auth.candidate.id"), "eve");
  EXPECT_EQ(cand.placeholder("http.auth.user.id"), "");
}

// test_b writes nothing; it is there so that several providers run and their responses are held
// back.
TEST(Authentication, BufferedStatusKeepsTheFirst) {
  TestContext tc;
  HandlerRun run;
  // The provider writes 302; a later 200 (its body write) does not replace it.
  RunHandler(tc, R"({"test_a":{"status":302,"body":"x"},"test_b":{}})", run);
  EXPECT_EQ(run.w.code, 302);
  EXPECT_EQ(run.w.body, "x");
}

}  // namespace
}  // namespace quarnauth
