/*
 * Drives the request state through requests that carry one, using both the free functions that
 * take a request and the state's own methods. Most tests fill a state, read it back and count how
 * often a costly value was worked out, so they pin down laziness as well as results. States come
 * from a per-thread pool, so a test that closes a block around one request and then makes another
 * checks what the first left behind. Reads can themselves compute and store values, so the order
 * of the checks within a test matters.
 */
#include "modules/quarnhttp/request_state.h"

#include <gtest/gtest.h>

#include <functional>

#include "modules/quarnhttp/client_ip.h"
#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/server.h"
#include "modules/quarnhttp/test_support.h"

namespace quarnhttp {
namespace {

using testing::StatefulRequest;

// Runs each case's steps on a fresh state, then reads one variable. A none value has two outcomes:
// for "a", already holding "x", it removes the entry and GetVar gives nullptr; for "b", never set,
// it is stored, so GetVar gives a pointer to a none value whose text is empty.
TEST(Vars, SetAndGet) {
  struct Step {
    std::string name;
    quarn::AnyValue value;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string var;
    bool want_present;
    std::string want_text;  // when present
    bool want_none = false;
  } cases[] = {
      {"set then get", {{"a", "x"}}, "a", true, "x"},
      {"later set replaces", {{"a", "x"}, {"a", int64_t{7}}}, "a", true, "7"},
      {"none deletes an existing name", {{"a", "x"}, {"a", quarn::AnyValue()}}, "a", false, ""},
      {"none for a missing name is stored as none", {{"b", quarn::AnyValue()}}, "b", true, "", true},
      {"never set", {{"a", "x"}}, "zz", false, ""},
      {"a deleted name can be set again", {{"a", "x"}, {"a", quarn::AnyValue()}, {"a", true}}, "a", true, "true"},
  };
  for (const auto& c : cases) {
    StatefulRequest sr;
    for (const auto& s : c.steps) SetVar(sr.req, s.name, s.value);
    const quarn::AnyValue* v = GetVar(sr.req, c.var);
    // Presence is asserted before the value is touched: a mismatch ends the test, and a rightly
    // absent variable skips the dereferences below.
    ASSERT_EQ(v != nullptr, c.want_present) << c.name;
    if (v == nullptr) continue;
    EXPECT_EQ(v->IsNone(), c.want_none) << c.name;
    EXPECT_EQ(quarn::ToString(*v), c.want_text) << c.name;
  }
}

TEST(Vars, WithoutStateNothingHappens) {
  http::Request r;
  SetVar(r, "a", "x");
  EXPECT_EQ(GetVar(r, "a"), nullptr);
  EXPECT_EQ(StateOf(r), nullptr);
}

// The counter is static because client_ip_func is a plain function pointer, to which only a lambda
// without captures converts. It is zeroed at the start so that a repeated run in the same process
// counts afresh.
TEST(Vars, ClientIPIsComputedOnFirstReadAndAnExplicitValueWins) {
  static int calls = 0;
  calls = 0;
  auto ip_func = [](const http::Request&, const Server*) -> std::pair<bool, std::string> {
    calls++;
    return {true, "203.0.113.9"};
  };
  {
    StatefulRequest sr;
    sr.state->client_ip_func = ip_func;
    EXPECT_EQ(calls, 0) << "nothing computed before a read";
    const quarn::AnyValue* ip = GetVar(sr.req, "client_ip");
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(quarn::ToString(*ip), "203.0.113.9");
    EXPECT_EQ(quarn::ToString(*GetVar(sr.req, "trusted_proxy")), "true");
    EXPECT_EQ(sr.state->ClientIP(), "203.0.113.9");
    // The two variables and ClientIP() all come from a single call, since one result pair holds
    // both the flag and the address.
    EXPECT_EQ(calls, 1);
  }
  {
    StatefulRequest sr;
    sr.state->client_ip_func = ip_func;
    SetVar(sr.req, "client_ip", "10.0.0.1");
    EXPECT_EQ(quarn::ToString(*GetVar(sr.req, "client_ip")), "10.0.0.1");
    // The explicit value is seen by ClientIP() too, not only by readers of the variable, so the
    // two can't disagree.
    EXPECT_EQ(sr.state->ClientIP(), "10.0.0.1");
  }
}

TEST(Vars, SettingComputesNoBuiltins) {
  static int calls = 0;
  calls = 0;
  auto ip_func = [](const http::Request&, const Server*) -> std::pair<bool, std::string> {
    calls++;
    return {false, "198.51.100.7"};
  };
  {
    StatefulRequest sr;
    sr.state->client_ip_func = ip_func;
    SetVar(sr.req, "unhandled", true);
    // A none for a name that isn't a built-in has to be settled without computing the client IP,
    // just as an ordinary value is.
    SetVar(sr.req, "other", quarn::AnyValue());
    EXPECT_EQ(calls, 0) << "a request that only sets variables pays nothing for the client IP";
    EXPECT_EQ(quarn::ToString(*GetVar(sr.req, "client_ip")), "198.51.100.7");
    // Making the built-ins late must keep what was set before them, and reading "unhandled"
    // afterwards must not call the function again.
    EXPECT_EQ(quarn::ToString(*GetVar(sr.req, "unhandled")), "true");
    EXPECT_EQ(calls, 1);
  }
  {
    // Deleting a built-in before anything read it leaves it deleted.
    StatefulRequest sr;
    sr.state->client_ip_func = ip_func;
    SetVar(sr.req, "client_ip", quarn::AnyValue());
    EXPECT_EQ(GetVar(sr.req, "client_ip"), nullptr);
    // Deleting one built-in leaves the other readable, although both come from the same
    // computation.
    EXPECT_NE(GetVar(sr.req, "trusted_proxy"), nullptr);
  }
}

// The trusted-proxy flag of a server that trusts no proxies, as the road sets the
// state up: known without working out the client IP for an IP peer, and the same
// as the variable list gives once that is made.
TEST(Vars, TrustedProxyOfAServerThatTrustsNoProxies) {
  struct Case {
    std::string name;
    std::string remote;
    bool unix_trusted;  // trusted_proxies_unix
    std::function<void(StatefulRequest&)> before;
    bool want_present;
    bool want_trusted;
    bool want_ip_still_unmade;  // the client IP is still to be worked out after the read
  } cases[] = {
      {"an IPv4 peer", "192.0.2.1:5000", false, nullptr, true, false, true},
      {"an IPv4 peer with Unix peers trusted", "192.0.2.1:5000", true, nullptr, true, false, true},
      {"an IPv6 peer", "[2001:db8::1]:443", false, nullptr, true, false, true},
      {"no address at all", "", false, nullptr, true, false, true},
      {"a Unix peer, untrusted", "@", false, nullptr, true, false, false},
      {"a Unix peer with Unix peers trusted", "@", true, nullptr, true, true, false},
      {"a value set first wins", "192.0.2.1:5000", false,
       [](StatefulRequest& sr) { SetVar(sr.req, "trusted_proxy", true); }, true, true, true},
      {"a deleted value stays deleted", "192.0.2.1:5000", false,
       [](StatefulRequest& sr) { SetVar(sr.req, "trusted_proxy", quarn::AnyValue()); }, false, false, false},
      {"a value that is no flag", "192.0.2.1:5000", false,
       [](StatefulRequest& sr) { SetVar(sr.req, "trusted_proxy", "yes"); }, false, false, true},
  };
  for (const auto& c : cases) {
    // The server is declared before the request so that it is destroyed after it: the state keeps
    // a bare pointer to it.
    Server srv;
    srv.TrustedProxiesUnix = c.unix_trusted;
    StatefulRequest sr;
    sr.req.remote_addr = c.remote;
    sr.state->server = &srv;
    sr.state->client_ip_func = &DetermineTrustedProxyOfServer;
    sr.state->client_ip_is_peer = true;
    if (c.before) c.before(sr);
    const bool* got = sr.state->TrustedProxyVar();
    ASSERT_EQ(got != nullptr, c.want_present) << c.name;
    if (got != nullptr) {
      EXPECT_EQ(*got, c.want_trusted) << c.name;
    }
    // This has to come before the GetVar below, which makes the variable list and with it the
    // client IP; afterwards the answer would be false in every case.
    EXPECT_EQ(sr.state->ClientIPIsPeerHost(c.remote), c.want_ip_still_unmade) << c.name;
    // The variable list, made now, agrees with the early answer.
    const quarn::AnyValue* v = GetVar(sr.req, "trusted_proxy");
    // The value "yes" is present in the list but holds no bool, so both conditions are needed to
    // match the nullptr that TrustedProxyVar gave.
    ASSERT_EQ(v != nullptr && v->As<bool>() != nullptr, c.want_present) << c.name;
    if (c.want_present) {
      EXPECT_EQ(*v->As<bool>(), c.want_trusted) << c.name;
    }
    if (c.remote == "192.0.2.1:5000" && !c.before) {
      EXPECT_EQ(sr.state->ClientIP(), "192.0.2.1") << c.name;
    }
  }
}

// Each case applies its steps, checks that none of them ran make, then reads "lz" twice. The
// second read shows that the outcome is kept: with "seed" unset make returns false once, and the
// count stays at 1 because the variable is no longer lazy.
TEST(Vars, ALazyVariableIsMadeOnFirstReadAndOtherwiseBehavesAsASetOne) {
  static int made = 0;
  auto make = [](RequestState& st, quarn::AnyValue& out) {
    made++;
    const quarn::AnyValue* seed = st.GetVar("seed");  // make may read other variables
    if (seed == nullptr) return false;
    out = "from " + quarn::ToString(*seed);
    return true;
  };
  enum Op { kSet, kLazy, kDelete };
  struct Step {
    Op op;
    std::string name;  // kSet, kDelete ("lz" for kLazy)
    std::string value;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    bool want_present;
    std::string want_text;
    int want_made;  // after two reads
  } cases[] = {
      {"made once, on the first read", {{kSet, "seed", "a"}, {kLazy, "lz", ""}}, true, "from a", 1},
      {"reads the variables as they are when read", {{kLazy, "lz", ""}, {kSet, "seed", "b"}}, true, "from b", 1},
      {"unset when make gives none", {{kLazy, "lz", ""}}, false, "", 1},
      {"a later set wins, nothing made", {{kSet, "seed", "a"}, {kLazy, "lz", ""}, {kSet, "lz", "own"}}, true, "own", 0},
      {"a later delete wins, nothing made", {{kSet, "seed", "a"}, {kLazy, "lz", ""}, {kDelete, "lz", ""}}, false, "", 0},
      {"replaces a value set before it", {{kSet, "seed", "a"}, {kSet, "lz", "old"}, {kLazy, "lz", ""}}, true, "from a", 1},
  };
  for (const auto& c : cases) {
    made = 0;
    StatefulRequest sr;
    for (const auto& s : c.steps) {
      switch (s.op) {
        case kSet: SetVar(sr.req, s.name, s.value); break;
        case kLazy: sr.state->SetLazyVar("lz", make); break;  // names are literals
        case kDelete: SetVar(sr.req, s.name, quarn::AnyValue()); break;
      }
    }
    EXPECT_EQ(made, 0) << c.name << ": nothing made before a read";
    for (int read = 0; read < 2; read++) {
      const quarn::AnyValue* v = GetVar(sr.req, "lz");
      // Absent and stored as none both count as not present here, so the cases don't depend on
      // which of the two a state uses.
      ASSERT_EQ(v != nullptr && !v->IsNone(), c.want_present) << c.name;
      if (v != nullptr && c.want_present) {
        EXPECT_EQ(quarn::ToString(*v), c.want_text) << c.name;
      }
    }
    EXPECT_EQ(made, c.want_made) << c.name;
  }

  // Listed with the others, made then; a pooled state forgets it.
  made = 0;
  {
    StatefulRequest sr;
    SetVar(sr.req, "seed", "c");
    sr.state->SetLazyVar("lz", make);
    EXPECT_TRUE(sr.state->AnyVarStored());
    bool listed = false;
    // Walking the list makes the pending variable, which raises made from 0 to 1; the last check
    // of this test relies on that count.
    for (const auto& [k, v] : sr.state->AllVars()) {
      if (k == "lz") listed = quarn::ToString(v) == "from c";
    }
    EXPECT_TRUE(listed);
  }
  StatefulRequest sr;
  // Asked before GetVar, since a read may make the list and so store the built-ins.
  EXPECT_FALSE(sr.state->AnyVarStored());
  EXPECT_EQ(GetVar(sr.req, "lz"), nullptr);
  // Still the 1 from the listing above: had the pending variable survived into this request, the
  // read would have made it 2.
  EXPECT_EQ(made, 1);
}

TEST(Vars, APooledStateStartsEmpty) {
  {
    StatefulRequest sr;
    SetVar(sr.req, "left", "over");
    sr.state->TakeGroup("g");
  }
  StatefulRequest sr;
  EXPECT_EQ(GetVar(sr.req, "left"), nullptr);
  EXPECT_FALSE(sr.state->GroupTaken("g"));
}

// Covers both fates of a replacer when its request ends. Held by nobody else, it is kept for the
// next request, stripped of its values and of providers added by handlers; held elsewhere, it is
// given up and the next request gets another.
TEST(Vars, APooledStateReusesItsReplacerWithoutTheLastRequestsValues) {
  const quarn::Replacer* first = nullptr;
  {
    StatefulRequest sr;
    quarn::Replacer& repl = GetReplacer(sr.req);
    first = &repl;
    repl.Set("left", "over");
    repl.Map([](std::string_view key, quarn::AnyValue& out) {
      if (key != "added") return false;
      out = "by a handler";
      return true;
    });
  }
  {
    StatefulRequest sr;
    // Keeping the object doesn't count as having a replacer: the new request has none until it
    // first asks.
    EXPECT_FALSE(sr.state->HasReplacer());
    quarn::Replacer& repl = GetReplacer(sr.req);
    EXPECT_EQ(&repl, first);  // kept, not built again
    EXPECT_FALSE(repl.GetString("left").has_value());
    EXPECT_FALSE(repl.GetString("added").has_value());
  }
  // A replacer someone keeps past its request is left to them, values and all.
  std::shared_ptr<quarn::Replacer> kept;
  {
    StatefulRequest sr;
    kept = GetReplacerPtr(sr.req);
    kept->Set("mine", "still");
  }
  StatefulRequest sr;
  // Comparing addresses is sound here because kept is still alive, so a new replacer can't occupy
  // its storage.
  EXPECT_NE(&GetReplacer(sr.req), kept.get());
  EXPECT_EQ(kept->GetString("mine"), "still");
  EXPECT_FALSE(GetReplacer(sr.req).GetString("mine").has_value());
}

// The handler error sits inside an outer error, so the placeholders must be found by looking
// through the wrapping. The message is the inner "short and stout", without the "outer: " prefix.
TEST(WithError, SetsThePlaceholdersOfAWrappedHandlerError) {
  StatefulRequest sr;
  Error inner = HTTPError(418, errors::New("short and stout"));
  // The expected ID is taken from the error itself, as the test doesn't choose it.
  const HandlerError* he = AsHandlerErrorDirect(inner);
  http::Request r = WithError(sr.req, Errorf("outer: %w", inner));
  ASSERT_NE(HandlerChainError(r), nullptr);
  EXPECT_EQ(HandlerChainError(sr.req), nullptr) << "the original request is unchanged";
  quarn::Replacer& repl = GetReplacer(r);
  EXPECT_EQ(repl.GetString("http.error.status_code").value_or(""), "418");
  EXPECT_EQ(repl.GetString("http.error.id").value_or(""), he->ID);
  EXPECT_EQ(repl.GetString("http.error.message").value_or(""), "short and stout");
  EXPECT_EQ(repl.GetString("http.error.status_text").value_or(""), "I'm a teapot");
}

}  // namespace
}  // namespace quarnhttp
