/*
 * Exercises MatchExpression from its text to a verdict: placeholder rewriting, JSON and Quarnfile
 * forms, provisioning errors, matching, and the agreement between clauses and the whole program.
 * Most tests follow one path: Provision compiles an expression against a shared context, a
 * StatefulRequest is filled with fields, variables and replacer values, and MatchWithError gives a
 * verdict or an error. Provisioning has to come first, since evaluation uses the program it
 * builds. The last test bypasses MatchExpression and drives the file matcher's CEL library through
 * an environment assembled by hand.
 */
#include "modules/quarnhttp/expression.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "modules/quarnhttp/cel_matchers.h"
#include "modules/quarnhttp/placeholders.h"
#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/test_support.h"

namespace quarnhttp {
namespace {

using testing::ErrorContains;

// The rewriting sees plain text and knows nothing of CEL quoting, so the placeholder in 'x{a.b}'
// is replaced inside the string literal as well. Text that is no placeholder has to come through
// unchanged, since braces also open CEL map literals.
TEST(MatchExpression, PlaceholderRewriting) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"{http.request.uri.path} == '/x'", R"(ph(req, "http.request.uri.path") == '/x')"},
      {"{a} == 1", "{a} == 1"},            // one character: not a placeholder
      {"{1abc} == 1", "{1abc} == 1"},      // must start with a letter
      {"{a.b}{c.d}", R"(ph(req, "a.b"){c.d})"},  // the second brace's predecessor was consumed
      {"{a.b} {c.d}", R"(ph(req, "a.b") ph(req, "c.d"))"},
      {R"('\{a.b}')", "'{a.b}'"},
      {"'x{a.b}'", R"('xph(req, "a.b")')"},
      {"f({my_var-1.x})", R"(f(ph(req, "my_var-1.x")))"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandPlaceholders(c.in), c.want) << c.in;
}

// The form written depends on Name: without one the expression is a bare JSON string, with one it
// becomes an object, so reading the output back gives the same two fields.
TEST(MatchExpression, JSONForms) {
  MatchExpression a, b;
  ASSERT_FALSE(json::Unmarshal(R"j("method('GET')")j", a));
  EXPECT_EQ(a.Expr, "method('GET')");
  EXPECT_EQ(a.Name, "");
  ASSERT_FALSE(json::Unmarshal(R"j({"expr": "method('GET')", "name": "m"})j", b));
  EXPECT_EQ(b.Expr, a.Expr);
  EXPECT_EQ(b.Name, "m");
  std::string out;
  ASSERT_FALSE(a.MarshalJSON(out));
  EXPECT_EQ(out, R"j("method('GET')")j");
  // out still holds the text of a; clearing it makes the next comparison hold whether MarshalJSON
  // appends or replaces.
  out.clear();
  ASSERT_FALSE(b.MarshalJSON(out));
  EXPECT_EQ(out, R"j({"expr":"method('GET')","name":"m"})j");
}

// Matchers built per request use the provisioning context, which, as a running
// configuration's does, outlives every matcher here.
Error Provision(MatchExpression& m, const std::string& expr, const std::string& name = "") {
  // Created on the first call, shared by later ones and not deleted, so no destructor at exit can
  // pull the context from under a matcher that refers to it.
  static auto* tc = new testing::TestContext();
  m.Expr = expr;
  m.Name = name;
  return m.Provision(tc->ctx);
}

TEST(MatchExpression, ProvisioningErrors) {
  struct Case {
    const char* expr;
    const char* want;
  };
  // Positions in the messages are line and column counted from 1: in host(1) the bad argument is
  // at column 6, and in "1 +" the missing operand is reported at column 4, just past the text. A
  // bare placeholder has the type dyn at compile time, so it is refused as a result even if its
  // value would be a boolean. The cel.bind case passes the request under another name, which the
  // matcher function does not accept in place of req.
  const Case cases[] = {
      {"1 + 1", "CEL request matcher expects return type of bool, not int"},
      {"{http.vars.allowed}", "CEL request matcher expects return type of bool, not dyn"},
      {"{a.b}{c.d}", "compiling CEL program: "},
      {"1 +", "compiling CEL program: <input>:1:4: Syntax error"},
      {"nope == 1", "compiling CEL program: <input>:1:1: undeclared reference to 'nope'"},
      {"host()", "compiling CEL program: <input>:1:1: matcher requires at least one argument"},
      {"host(1)", "compiling CEL program: <input>:1:6: matcher arguments must be string constants"},
      {"path(x)", "matcher arguments must be string constants"},
      {"method('GET', 1)", "matcher arguments must be string constants"},
      {"cel.bind(r, req, path_match_request_list(r, ['/x']))", "missing 'req' argument"},
      {"'a'.matches('(')", "compiling CEL program: invalid regular expression"},
  };
  for (const Case& c : cases) {
    MatchExpression m;
    EXPECT_TRUE(ErrorContains(Provision(m, c.expr), c.want)) << c.expr;
  }
}

TEST(MatchExpression, Matching) {
  struct Case {
    const char* expr;
    const char* method;
    const char* host;
    const char* path;
    bool want;
  };
  // An unknown placeholder evaluates to null rather than failing. Values keep their type: test.num
  // is an int64, so 2 + 1 == 3 holds and exists() finds the 2 in [1, 2, 3].
  const Case cases[] = {
      {"{http.request.uri.path} == '/x'", "GET", "a.example", "/x", true},
      {"{http.request.uri.path} == '/x'", "GET", "a.example", "/y", false},
      {"{no.such.placeholder} == null", "GET", "a.example", "/", true},
      {"method('GET') && path('/x*')", "GET", "a.example", "/xyz", true},
      {"method('GET') && path('/x*')", "POST", "a.example", "/xyz", false},
      {"method('get')", "GET", "a.example", "/", false},  // built without provisioning: no upper-casing
      {"host('a.example', 'b.example') || path('/admin/*')", "GET", "b.example", "/", true},
      {"path('/a' + '/b')", "GET", "x", "/a/b", true},
      {"path_match_request_list(req, ['/q'])", "GET", "x", "/q", true},
      {"!path('/secret/*')", "GET", "x", "/secret/a", false},
      {"path({test.path})", "GET", "x", "/from-placeholder", true},
      {"[1, 2, 3].exists(n, n == {test.num})", "GET", "x", "/", true},
      {"{test.num} + 1 == 3", "GET", "x", "/", true},
  };
  for (const Case& c : cases) {
    MatchExpression m;
    ASSERT_FALSE(Provision(m, c.expr)) << c.expr;
    // A fresh request for each case keeps the replacer values of one case from reaching the next.
    testing::StatefulRequest sr;
    sr.req.method = c.method;
    sr.req.host = c.host;
    sr.req.url.path = c.path;
    // A value set by hand wins over the live field (see RequestFieldPlaceholders); both are c.path
    // here, so the cases hold whichever one is read.
    GetReplacer(sr.req).Set("http.request.uri.path", std::string(c.path));
    GetReplacer(sr.req).Set("test.path", "/from-placeholder");
    GetReplacer(sr.req).Set("test.num", int64_t{2});
    auto got = m.MatchWithError(sr.req);
    ASSERT_TRUE(got.ok()) << c.expr << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.expr;
  }
}

// Placeholders of the request's own text fields are read from the request in place; what
// they give must stay what the road's replacer gives: the live field, unless a value of
// the same name was set, which wins.
TEST(MatchExpression, RequestFieldPlaceholders) {
  testing::StatefulRequest sr;
  // Lets the replacer answer http.request names that are not plain fields, such as uri.path.file
  // further down.
  sr.state->add_placeholders = &AddHTTPPlaceholders;
  sr.req.method = "GET";
  sr.req.host = "a.example:8080";
  sr.req.url.path = "/x";
  sr.req.url.raw_query = "a=1";
  sr.req.proto = "HTTP/1.1";
  sr.state->original.url.path = "/orig";
  // Compiles anew for each expression but evaluates against the same sr, so the later expectations
  // see the changes made to the request between the calls. An evaluation error fails the test and
  // counts as no match.
  auto match = [&](const char* expr) {
    MatchExpression m;
    EXPECT_FALSE(Provision(m, expr)) << expr;
    auto got = m.MatchWithError(sr.req);
    EXPECT_TRUE(got.ok()) << expr << ": " << (got.ok() ? "" : got.error().Message());
    return got.ok() && *got;
  };
  EXPECT_TRUE(match("{http.request.uri.query} == 'a=1'"));
  // The parts are GET, a space, a.example:8080 and /x, so hostport has to keep the port for the
  // strings to be equal.
  EXPECT_TRUE(match("{http.request.method} + ' ' + {http.request.hostport} + {http.request.uri.path} == "
                    "'GET a.example:8080/x'"));
  EXPECT_TRUE(match("{http.request.proto} == 'HTTP/1.1' && {http.request.orig_uri.path} == '/orig'"));
  EXPECT_TRUE(match("[{http.request.uri.path}, 'y'].exists(p, p == '/x')"));
  // Has to come before anything that creates a replacer. The uri.path.file lookup and the
  // GetReplacer call below both do, after which this check would fail.
  EXPECT_FALSE(sr.state->HasReplacer());  // nothing above needed one
  sr.req.url.raw_query = "b=2";  // a rewrite shows
  EXPECT_TRUE(match("{http.request.uri.query} == 'b=2'"));
  EXPECT_TRUE(match("{http.request.uri.path.file} == 'x'"));  // not a plain field: the replacer's
  EXPECT_TRUE(sr.state->HasReplacer());
  // From here the name has an explicit value: raw_query is still b=2, yet the expression sees
  // "set". The path checked next has no such value and is still read live.
  GetReplacer(sr.req).Set("http.request.uri.query", "set");
  EXPECT_TRUE(match("{http.request.uri.query} == 'set'"));
  EXPECT_TRUE(match("{http.request.uri.path} == '/x'"));
}

TEST(MatchExpression, EvaluationErrorsDoNotMatch) {
  MatchExpression m;
  // Both operands fail: int("x") cannot convert, and the largest int64 plus 1 overflows. CEL's ||
  // drops an error when the other side is true, which does not happen here, so the first operand's
  // error is the one expected.
  ASSERT_FALSE(Provision(m, "int({test.val}) == 1 || 9223372036854775807 + {test.one} > 0"));
  testing::StatefulRequest sr;
  GetReplacer(sr.req).Set("test.val", "x");
  GetReplacer(sr.req).Set("test.one", int64_t{1});
  auto got = m.MatchWithError(sr.req);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "cannot convert \"x\" to int");
  // Match has no way to return the error, so it reports no match and leaves the error in the
  // request variable read next.
  EXPECT_FALSE(m.Match(sr.req));
  const quarn::AnyValue* stored = GetVar(sr.req, "matchers.error");
  ASSERT_NE(stored, nullptr);
  ASSERT_NE(stored->As<Error>(), nullptr);

  // A dynamic matcher argument that the matcher rejects fails the evaluation; the same
  // rejection with a constant argument fails provisioning.
  MatchExpression bad;
  // Provisioning succeeds because the values of the arguments are not known yet; test.host is not
  // even set. Both placeholders then give a.example, and the repeated name is refused during
  // evaluation.
  ASSERT_FALSE(Provision(bad, "host({test.host}, {test.host})"));
  GetReplacer(sr.req).Set("test.host", "a.example");
  EXPECT_TRUE(ErrorContains(bad.MatchWithError(sr.req).error(), "repeated"));
  MatchExpression bad_const;
  EXPECT_TRUE(ErrorContains(Provision(bad_const, "host('a.example', 'a.example')"), "repeated"));
}

// Names are listed in source order, one per ph call, whether written with braces or as an explicit
// call. The name 'c' + 'd' is not a constant, so its slot holds an empty string instead of cd.
TEST(MatchExpression, PlaceholderNames) {
  MatchExpression m;
  ASSERT_FALSE(Provision(m, "{a.b} == 'x' && ph(req, 'c' + 'd') == 1 && path({e.f})"));
  EXPECT_EQ(m.Placeholders(), (std::vector<std::string>{"a.b", "", "e.f"}));
}

// The expression's own single quotes must survive tokenizing, or method('GET') would turn into
// method(GET). In the backquoted form the text is one token and Name is taken from matcher_name;
// with bare tokens Name stays empty although the context holds a name.
TEST(MatchExpression, Quarnfile) {
  {
    auto tokens = quarnfile::Tokenize("expression method('GET') && path('/x')", "Quarnfile");
    ASSERT_TRUE(tokens.ok());
    quarnfile::Dispenser d(*tokens);
    d.SetContext("matcher_name", std::string("m"));
    MatchExpression m;
    ASSERT_FALSE(m.UnmarshalQuarnfile(d));
    EXPECT_EQ(m.Expr, "method('GET') && path('/x')");
    EXPECT_EQ(m.Name, "");
  }
  {
    auto tokens = quarnfile::Tokenize("expression `method('GET')`", "Quarnfile");
    ASSERT_TRUE(tokens.ok());
    quarnfile::Dispenser d(*tokens);
    d.SetContext("matcher_name", std::string("m"));
    MatchExpression m;
    ASSERT_FALSE(m.UnmarshalQuarnfile(d));
    EXPECT_EQ(m.Expr, "method('GET')");
    EXPECT_EQ(m.Name, "m");
  }
  MatchExpression m;
  EXPECT_TRUE(ErrorContains(testing::UnmarshalQuarnfileText("expression", m), "argument"));
  // A second directive is refused rather than replacing the first or being joined to it.
  EXPECT_TRUE(ErrorContains(testing::UnmarshalQuarnfileText("expression a\nexpression b", m),
                            "repeated expression matchers are not supported, combine them into one expression with &&"));
}

}  // namespace
}  // namespace quarnhttp

namespace quarnhttp {
namespace {

using testing::ErrorContains;

// Header and query maps need a match for each key, while one matching value in a key's list is
// enough: ['x', 'ab*'] accepts abc, but adding 'Accept': '*' fails because the request has no such
// header. The capture cases put the regexp matcher first and the capture after &&, since the
// capture exists only once the matcher has run.
TEST(MatchExpression, MatcherFunctions) {
  struct Case {
    const char* expr;
    bool want;
  };
  // The request: GET http://a.example/docs/page?q=1 from 10.1.2.3 with X-Id: abc, and v=one.
  const Case cases[] = {
      {"header({'X-Id': 'abc'})", true},
      {"header({'X-Id': ['x', 'ab*'], 'Accept': '*'})", false},
      {"header({'X-Id': ['x', 'ab*']})", true},
      {"query({'q': '1'})", true},
      {"query({'q': ['2', '3']})", false},
      {"protocol('HTTP')", true},
      {"protocol('https')", false},
      {"remote_ip('10.0.0.0/8')", true},
      {"remote_ip('192.168.0.0/16', '::1')", false},
      {"tls()", false},
      {"tls('any')", false},
      {"path_regexp('^/docs/(.*)$')", true},
      {"path_regexp('x', '^/docs/(.*)$') && {http.regexp.x.1} == 'page'", true},
      {"header_regexp('X-Id', '^a(b)c$') && {http.regexp.1} == 'b'", true},
      {"header_regexp('h', 'X-Id', '^a(b)c$') && {http.regexp.h.1} == 'b'", true},
      {"vars({'v': 'one'})", true},
      {"vars_regexp('v', '^o(n)e$') && {http.regexp.1} == 'n'", true},
  };
  for (const Case& c : cases) {
    MatchExpression m;
    // The name "named" is for regexps that bring none of their own. {http.regexp.1} has to work
    // beside it, while x and h given in the call choose their own prefix.
    ASSERT_FALSE(Provision(m, c.expr, "named")) << c.expr;
    // No TLS state is set on this request, so tls(), tls('any') and protocol('https') are all
    // expected to be false.
    testing::StatefulRequest sr;
    sr.req.host = "a.example";
    sr.req.url.path = "/docs/page";
    sr.req.url.raw_query = "q=1";
    sr.req.remote_addr = "10.1.2.3:5555";
    sr.req.header.Set("X-Id", "abc");
    SetVar(sr.req, "v", std::string("one"));
    auto got = m.MatchWithError(sr.req);
    ASSERT_TRUE(got.ok()) << c.expr << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.expr;
  }
}

// The operands of a top-level && run as clauses (matchers and placeholder comparisons
// without the evaluator); the result, and the error when there is one, must be what
// the whole program gives, whatever the mix of clauses and where errors and falses are.
TEST(MatchExpression, ClausesGiveWhatTheProgramGives) {
  struct Case {
    const char* expr;
    bool clauses;  // expected to run as clauses
  };
  // Clauses are expected when at least one operand can run without the evaluator. An int()
  // comparison joined with host() on placeholders therefore stays a program, and adding
  // method('GET') to such operands is enough to turn them into clauses.
  const Case cases[] = {
      {"method('GET')", true},
      {"method('GET') && path('/docs/*') && host('a.example') && {http.request.uri.query} == 'q=1' && "
       "header({'X-Id': 'ab*'})",
       true},
      {"'q=1' == {http.request.uri.query} && method('GET')", true},
      {"{test.num} == '2' && method('GET')", true},   // an int is not equal to a string
      {"{no.such} == 'x' || method('GET')", false},   // no top-level &&: the program runs
      {"{no.such} == 'x' && method('GET')", true},
      {"int({test.val}) == 1 && method('GET')", true},     // an error, nothing false
      {"int({test.val}) == 1 && method('POST')", true},    // false wins over the error
      {"method('POST') && int({test.val}) == 1", true},
      {"int({test.val}) == 1 && host({test.host}, {test.host})", false},  // the first error; no native clause
      {"host({test.host}, {test.host}) && int({test.val}) == 1 && method('GET')", true},
      {"{test.num} && method('GET')", true},  // a dyn operand that is not a bool
      {"method('GET') && {test.num}", true},
      {"path_regexp('x', '^/docs/(.*)$') && {http.regexp.x.1} == 'page'", true},
      {"method('GET') && (path('/a') || path('/docs/*')) && !header({'X-Id': 'zz'})", true},
      {"(method('GET') && path('/docs/*')) && (query({'q': '1'}) && protocol('http'))", true},
      {"[1, 2].exists(n, n == {test.num}) && {test.num} + 1 == 3", false},  // nothing to run natively
  };
  for (const Case& c : cases) {
    // Two methods flip the method clause of an expression. For int({test.val}) == 1 &&
    // method('POST'), a GET gives false because a false operand beats the error, and a POST leaves
    // only the conversion error.
    for (const char* method : {"GET", "POST"}) {
      MatchExpression clauses, program;
      // Has to be set before Provision, where the way of running is decided; program then serves
      // as the reference for clauses.
      program.evaluator_only = true;
      ASSERT_FALSE(Provision(clauses, c.expr, "m")) << c.expr;
      ASSERT_FALSE(Provision(program, c.expr, "m")) << c.expr;
      EXPECT_EQ(clauses.RunsClauses(), c.clauses) << c.expr;
      EXPECT_FALSE(program.RunsClauses());
      // Each run gets its own request, because evaluation can write to it, as regexp captures do.
      // Verdict and error message are folded into one string, so a single comparison covers both,
      // including which of two errors is reported.
      auto run = [&](MatchExpression& m) {
        testing::StatefulRequest sr;
        sr.req.method = method;
        sr.req.host = "a.example";
        sr.req.url.path = "/docs/page";
        sr.req.url.raw_query = "q=1";
        sr.req.header.Set("X-Id", "abc");
        GetReplacer(sr.req).Set("http.request.uri.query", std::string("q=1"));
        GetReplacer(sr.req).Set("test.val", "x");
        GetReplacer(sr.req).Set("test.num", int64_t{2});
        GetReplacer(sr.req).Set("test.host", "a.example");
        auto got = m.MatchWithError(sr.req);
        return got.ok() ? std::string(*got ? "true" : "false") : "error: " + got.error().Message();
      };
      EXPECT_EQ(run(clauses), run(program)) << c.expr << " " << method;
    }
  }
}

TEST(MatchExpression, RegexpCapturesTakeTheExpressionsName) {
  MatchExpression m;
  // Neither regexp has a name of its own, the first for lack of the argument and the second
  // because it is empty, so captures go under the expression's name m. For /a the group gives
  // http.regexp.m.1 = a.
  ASSERT_FALSE(Provision(m, "path_regexp('^/(a)$') && path_regexp('', '^/(a)$')", "m"));
  testing::StatefulRequest sr;
  sr.req.url.path = "/a";
  ASSERT_TRUE(*m.MatchWithError(sr.req));
  auto v = GetReplacer(sr.req).GetString("http.regexp.m.1");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "a");
}

TEST(MatchExpression, MatcherFunctionErrors) {
  struct Case {
    const char* expr;
    const char* want;
  };
  // For header, path_regexp and protocol a wrong number of arguments shows up as an undeclared
  // reference, not as a message about arguments. Wrong values get a message of their own, as with
  // tls('early').
  const Case cases[] = {
      {"header({'X-Id': 1})", "matcher map values must be string or list literals"},
      {"header(x)", "matcher requires a map literal argument"},
      {"header({'a': 'b'}, {'c': 'd'})", "undeclared reference to 'header'"},  // one argument only
      {"path_regexp('a', 'b', 'c')", "undeclared reference to 'path_regexp'"},
      {"protocol()", "undeclared reference to 'protocol'"},
      {"remote_ip('forwarded')",
       "the 'forwarded' option is no longer supported; use the 'client_ip' matcher instead"},
      {"tls('early')", "tls argument must be 'any', 'complete', or 'early_data', got \"early\""},
      {"remote_ip('not-an-ip')", "compiling CEL program: "},
  };
  for (const Case& c : cases) {
    MatchExpression m;
    EXPECT_TRUE(ErrorContains(Provision(m, c.expr), c.want)) << c.expr;
  }
  // A placeholder argument builds the matcher per request; a bad value fails then.
  MatchExpression dynamic;
  ASSERT_FALSE(Provision(dynamic, "remote_ip({test.range})"));
  testing::StatefulRequest sr;
  sr.req.remote_addr = "10.1.2.3:5555";
  GetReplacer(sr.req).Set("test.range", "10.0.0.0/8");
  EXPECT_TRUE(*dynamic.MatchWithError(sr.req));
  GetReplacer(sr.req).Set("test.range", "bogus");
  EXPECT_FALSE(dynamic.MatchWithError(sr.req).ok());
  // Inside quotes a placeholder is only text.
  MatchExpression quoted;
  // The rewriting turns the literal into the text ph(req, "test.range"), a constant that is no IP
  // range, so it already fails at provisioning.
  EXPECT_TRUE(ErrorContains(Provision(quoted, "remote_ip('{test.range}')"), "compiling CEL program: "));
}

}  // namespace
}  // namespace quarnhttp

namespace quarnhttp {
namespace {

// One program serves every request at once: its pre-built matchers and regular
// expressions are only read.
TEST(MatchExpression, ConcurrentEvaluation) {
  // Captures go to each thread's own request, which is what lets the program be shared. /item/4
  // gives 4 % 2 == 0 and bob starts with b, so the result is true; carol starts with neither
  // letter and /item/5 is odd, so those give false.
  MatchExpression m;
  ASSERT_FALSE(Provision(m, "path_regexp('^/item/([0-9]+)$') && int({http.regexp.1}) % 2 == 0 && "
                            "['a', 'b'].exists(x, {test.who}.startsWith(x))", "m"));
  std::vector<std::thread> threads;
  // The threads only count failures; the one assertion on the results runs on the main thread
  // after the joins.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; t++) {
    // t is copied because the loop changes it while threads run. m and wrong are taken by
    // reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        testing::StatefulRequest sr;
        sr.req.url.path = "/item/" + std::to_string(i);
        GetReplacer(sr.req).Set("test.who", t % 2 ? "bob" : "carol");
        auto got = m.MatchWithError(sr.req);
        // An error counts as wrong too, and testing ok() first keeps *got from being read when
        // there is no value.
        if (!got.ok() || *got != (i % 2 == 0 && t % 2 == 1)) wrong++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quarnhttp

namespace quarnhttp {
namespace {

using testing::ErrorContains;

// The file matcher comes with the static-file package; its macro and functions are
// ready for it. A stand-in factory records what it was given.
TEST(FileMatcherCELLibrary, MacroForms) {
  struct Case {
    const char* expr;
    const char* want;  // the factory's map, or the compile error
  };
  // The accepted forms all end up as a map from option to a list of strings. Plain string
  // arguments become try_files, and a single string such as '/srv' becomes the one-element list
  // [/srv]. The expected maps show their keys in sorted order, whatever order the expression uses.
  const Case cases[] = {
      {"file()", "{}"},
      {"file('a.html', 'b/')", "{try_files: [a.html, b/]}"},
      {"file({'root': '/srv', 'try_files': ['x', 'y'], 'split_path': ['.php']})",
       "{root: [/srv], split_path: [.php], try_files: [x, y]}"},
      {"file_request_map(req, {'root': '/r'})", "{root: [/r]}"},
      {"file(1)", "matcher requires either a map or string literal argument"},
      {"file('a', 1)", "matcher only supports repeated string literal arguments"},
      {"file({'root': ['x']})", "matcher map values must be string literals"},
      {"file({'bogus': 'x'})", "unsupported file matcher key: bogus"},
  };
  for (const Case& c : cases) {
    std::string got;
    // The lambda writes to got by reference, so got is declared first and outlives the factory,
    // the library and the program.
    CELMatcherFactoryAny factory = CELMatcherWithErrorFactory(
        [&got](const cel::Value& v) -> Result<std::shared_ptr<RequestMatcherWithError>> {
          auto m = CELValueToMapStrList(v);
          if (!m) return m.error();
          got = "{";
          for (const auto& [k, list] : *m) {
            // Once a key has been written, got is longer than its opening brace, which is how
            // later keys get their comma.
            got += (got.size() > 1 ? ", " : "") + k + ": [";
            for (size_t i = 0; i < list.size(); i++) got += (i ? ", " : "") + list[i];
            got += "]";
          }
          got += "}";
          // Any matcher will do, as the program is built but not run.
          return std::shared_ptr<RequestMatcherWithError>(std::make_shared<testing::TestMatcher>());
        });
    auto lib = FileMatcherCELLibrary(factory);
    ASSERT_TRUE(lib.ok());
    cel::Env env;
    // The request type and the variable req must be known before Compile, because expressions such
    // as file_request_map(req, ...) refer to them.
    env.AddObjectType(kCELRequestType);
    env.AddVariable("req", cel::Type::Object(kCELRequestType));
    for (const auto& opt : lib->env_options) ASSERT_FALSE(opt(env));
    for (const auto& d : lib->program_options) env.AddDecorator(d);
    auto ast = env.Compile(c.expr);
    // For forms refused at compile time, want is the error text, and there is no program to build.
    if (!ast.ok()) {
      EXPECT_TRUE(ErrorContains(ast.error(), c.want)) << c.expr;
      continue;
    }
    auto prog = env.MakeProgram(*ast);
    ASSERT_TRUE(prog.ok()) << c.expr << ": " << prog.error().Message();
    // No request is evaluated, so got holds the map only if the factory ran with the constant
    // arguments while the program was being built.
    EXPECT_EQ(got, c.want) << c.expr;
  }
}

}  // namespace
}  // namespace quarnhttp
