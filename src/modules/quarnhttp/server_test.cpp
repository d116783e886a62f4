/*
 * Sends hand-built requests straight into a server's ServeHTTP, with a recorder in place of a
 * connection, and checks the status, body, headers and log lines that come out. The fixture wraps
 * a server's JSON in an app config, loads it, and hands back the provisioned server. A test
 * handler in its routes either echoes what it saw of the request or fails as its JSON tells it, so
 * the echo reveals what the road changed on the way. Log tests swap one of the server's loggers
 * for a memory-backed one after loading. The last tests call the free functions directly, without
 * a server.
 */
#include "modules/quarnhttp/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "modules/quarnhttp/app.h"
#include "modules/quarnhttp/test_support.h"
#include "platform/errors/errorf.h"
#include "platform/logger/core.h"
#include "platform/logger/encoder.h"
#include "platform/logger/writer.h"
#include "platform/testsupport/response_recorder.h"
#include "platform/tls/tls.h"

namespace quarnhttp {
namespace {

// http.handlers.road_test: answers with what it saw of the request, or fails in one of
// the ways the road must tell apart.
class RoadTestHandler final : public quarn::Module, public MiddlewareHandler {
 public:
  // Zero means no failure. Other values go to HTTPError unchanged, which lets a test use statuses
  // outside the HTTP range, such as 42 or 1000.
  int fail = 0;         // fail with a HandlerError of this status
  // Has an effect only together with a nonzero fail, and not when plain is set, because plain
  // returns first.
  bool wrap = false;    // ... wrapped in another error
  bool plain = false;   // fail with a plain error
  bool rewrite = false;  // change the request before failing
  bool abort = false;    // end the request with no response
  QUARN_JSON_FIELDS(RoadTestHandler, QUARN_FIELD(fail, "fail", json::OmitEmpty),
                    QUARN_FIELD(abort, "abort", json::OmitEmpty),
                    QUARN_FIELD(wrap, "wrap", json::OmitEmpty), QUARN_FIELD(plain, "plain", json::OmitEmpty),
                    QUARN_FIELD(rewrite, "rewrite", json::OmitEmpty))
  quarn::ModuleInfo QuarnModule() const override {
    return {"http.handlers.road_test", [] { return std::make_shared<RoadTestHandler>(); }};
  }
  // Tests its settings in a fixed order: rewrite, abort, plain, fail, then the echo. A rewrite
  // therefore combines with whichever ending follows. The next handler is not called, so the chain
  // ends here.
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler&) override {
    if (rewrite) {
      r.method = "PATCH";
      r.url.path = "/rewritten";
      r.request_uri = "/rewritten";
      r.header.Set("X-Changed", "1");
    }
    // Leaves by throwing http::AbortHandler, so nothing below runs and no response is written.
    if (abort) http::Abort();
    if (plain) return errors::New("plain failure");
    if (fail != 0) {
      Error e = HTTPError(fail, errors::New("boom"));
      // The %w verb keeps the inner error reachable, so its status can still be found: a wrapped
      // 403 must still answer 403.
      if (wrap) return errors::Errorf("outer: %w", e);
      return e;
    }
    // Sorted because the tests compare the whole body as one exact string, which must not depend
    // on the order in which the header yields its keys.
    std::vector<std::string> keys = r.header.Keys();
    std::sort(keys.begin(), keys.end());
    std::string body = r.method + " " + r.url.path + " [";
    // Prints the number of values, not the values themselves: "X-C=1;" means that X-C arrived with
    // one value.
    for (const auto& k : keys) body += k + "=" + std::to_string(r.header.Values(k).size()) + ";";
    body += "]";
    // Present only when an earlier error led here, so " error=404" in a body proves that the error
    // routes ran and were given that error.
    if (const Error* e = HandlerChainError(r)) body += " error=" + std::to_string(StatusOf(*e));
    (void)w.Write(body);
    return {};
  }
};

// Load calls this for each server it builds, often several times in one test, while the module
// must be registered once per process. The static flag makes later calls do nothing.
void RegisterRoadTestHandler() {
  static std::once_flag once;
  std::call_once(once, [] { quarn::RegisterModule<RoadTestHandler>(); });
}

// Keeps each loaded app and its context until the test ends, so a Server reference from Load stays
// valid even after further calls to Load.
class ServerRoad : public ::testing::Test {
 protected:
  // A server provisioned from its JSON, in a context of its own.
  Server& Load(std::string_view server_json) {
    RegisterRoadTestHandler();
    std::string json = R"({"servers":{"s":)" + std::string(server_json) + "}}";
    ctxs_.push_back(std::make_unique<testing::TestContext>());
    auto m = ctxs_.back()->ctx.LoadModuleByID("http", json::Raw(json));
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().Message());
    // The returned reference points into this app's Servers map, so the app has to be stored
    // before the local pointer goes away.
    apps_.push_back(std::dynamic_pointer_cast<App>(*m));
    return apps_.back()->Servers.at("s");
  }

  // Builds a plain HTTP/1.x request with no TLS state. Tests for other versions overwrite only
  // proto_major and proto_minor afterwards; the proto string keeps its HTTP/1 text.
  static http::Request Req(std::string method = "GET", std::string host = "example.com", int minor = 1) {
    http::Request r;
    r.method = std::move(method);
    r.host = std::move(host);
    r.proto = "HTTP/1." + std::to_string(minor);
    r.proto_major = 1;
    r.proto_minor = minor;
    r.url.path = "/p";
    r.request_uri = "/p";
    r.remote_addr = "10.0.0.5:4000";
    r.body = http::NoBody::Instance();
    return r;
  }

  // Declared before apps_ on purpose to be kept in this order: members are destroyed in reverse,
  // so the apps go first, while the contexts they were loaded in still exist.
  std::vector<std::unique_ptr<testing::TestContext>> ctxs_;
  std::vector<std::shared_ptr<App>> apps_;
};

// A JSON logger writing to memory, without timestamps.
struct Capture {
  Capture() {
    logger::EncoderConfig cfg = logger::ProductionEncoderConfig();
    cfg.time_key = "";
    // The debug level lets the lowest lines through as well, which the StdlibLogRouter test needs.
    // The writer is shared with the core, so All reads what the logger wrote.
    log = logger::Logger(logger::NewIOCore(logger::NewJSONEncoder(cfg), out, logger::Level::kDebug), {}, "test");
  }
  std::string All() const {
    std::string all;
    for (const auto& l : out->Writes()) all += l;
    return all;
  }
  // The default initializer runs before the constructor body, so the writer already exists when
  // the core is built on it.
  std::shared_ptr<logger::MemoryWriter> out = std::make_shared<logger::MemoryWriter>();
  logger::Logger log;
};

// Its one route has no matchers, so whatever passes the request checks reaches the echo handler.
constexpr char kEcho[] = R"({"routes":[{"handle":[{"handler":"road_test"}]}]})";

TEST_F(ServerRoad, RequestChecks) {
  Server& s = Load(kEcho);
  struct Case {
    const char* name;
    std::string method;
    std::string host;
    int proto_major, proto_minor;
    int want;
  };
  // The dot cases follow the split that HostPart makes. "..:80" splits and leaves "..", which is
  // refused; "..:80:" has two colons, does not split, and passes as a whole. Likewise "[..]:80"
  // yields ".." and gets 400, while "[..]" stays whole with its brackets and gets 200. The method
  // limit lies between 32 and 33 bytes.
  const Case cases[] = {
      {"method of 32 bytes", std::string(32, 'M'), "example.com", 1, 1, 200},
      {"method of 33 bytes", std::string(33, 'M'), "example.com", 1, 1, 405},
      {"empty Host on HTTP/1.1", "GET", "", 1, 1, 400},
      {"empty Host on HTTP/1.0", "GET", "", 1, 0, 200},
      {"empty Host on HTTP/2", "GET", "", 2, 0, 200},
      {"Host of dots", "GET", "...", 1, 1, 400},
      {"Host of dots with a port", "GET", "..:80", 2, 0, 400},
      {"Host with a colon and no port", "GET", "example.com:", 1, 1, 200},
      {"Host with a space", "GET", "exa mple.com", 2, 0, 400},
      {"Host with a byte above 0x7E", "GET", "ex\xc3\xa4mple.com", 2, 0, 400},
      {"bracketed IPv6 Host", "GET", "[::1]:8080", 1, 1, 200},
      {"Host with allowed punctuation", "GET", "a-b_c~d!$&'()*+,;=%.example:1", 2, 0, 200},
      {"Host of only a port", "GET", ":80", 1, 1, 200},
      {"Host of dots with two colons", "GET", "..:80:", 1, 1, 200},
      {"Host of dots then a name after the colon", "GET", "..:a", 1, 1, 400},
      {"Host of a dot and a name", "GET", ".a", 1, 1, 200},
      {"bracketed Host of dots", "GET", "[..]:80", 1, 1, 400},
      {"bracketed Host without a port", "GET", "[..]", 1, 1, 200},
      {"Host with a slash", "GET", "a/b", 1, 1, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = Req(c.method, c.host);
    r.proto_major = c.proto_major;
    r.proto_minor = c.proto_minor;
    testsupport::ResponseRecorder w;
    s.ServeHTTP(w, r);
    // A recorded code of 0 means that no status was written, which a client would see as 200.
    EXPECT_EQ(w.code == 0 ? 200 : w.code, c.want);
    // The echo handler always writes a body when reached, so an empty one also shows that the
    // refusal came before the routes.
    if (c.want != 200) {
      EXPECT_EQ(w.body, "");
    }
    // Checked for refused requests too: the header has to be set before the checks can end the
    // request.
    EXPECT_EQ(w.header.Get("Server"), "Quarn");
  }
}

TEST_F(ServerRoad, ServerHeaderReplacesAnEarlierValue) {
  Server& s = Load(kEcho);
  http::Request r = Req();
  testsupport::ResponseRecorder w;
  w.header.Set("Server", "other");
  w.header.Set("X-Kept", "1");
  s.ServeHTTP(w, r);
  // Comparing the full value list tells replacing from appending, which would have given "other"
  // and "Quarn".
  EXPECT_EQ(w.sent.Values("Server"), std::vector<std::string>{"Quarn"});
  EXPECT_EQ(w.sent.Get("X-Kept"), "1");
}

TEST_F(ServerRoad, HeaderNamesWithUnderscoresOrDots) {
  struct Case {
    const char* name;
    const char* server;  // extra server settings
    std::vector<std::pair<std::string, std::string>> headers;
    const char* want;  // the headers the route saw
  };
  // The names around eight bytes put the character at index 8 and index 16, just past whole blocks
  // of eight, where a block-wise scan could miss it. A repeated allow-listed name loses all its
  // values; the first is not kept. In the last case X_c.d fits the prefix "x_*" but is still
  // dropped, because a name holding both characters passes only through an exact entry such as
  // "x_a.b".
  const Case cases[] = {
      {"no allow-lists", "", {{"X_a", "1"}, {"X.b", "1"}, {"X-C", "1"}}, "[X-C=1;]"},
      {"underscore or dot past the first eight bytes", "",
       {{"Abcdefgh_i", "1"}, {"Abcdefghijklmnop.q", "1"}, {"Abcdefghijklmnopq", "1"}},
       "[Abcdefghijklmnopq=1;]"},
      {"exact underscore entry",
       R"("expected_underscore_headers":["x_custom_id"])",
       {{"X_custom_id", "1"}, {"X_other", "1"}},
       "[X_custom_id=1;]"},
      {"the hyphenated variant is dropped",
       R"("expected_underscore_headers":["x_custom_id"])",
       {{"X-Custom-Id", "spoof"}, {"X-C", "1"}},
       "[X-C=1;]"},
      {"repeated allow-listed values are dropped",
       R"("expected_underscore_headers":["x_custom_id"])",
       {{"X_custom_id", "1"}, {"X_custom_id", "2"}, {"X-C", "1"}},
       "[X-C=1;]"},
      {"prefix rule",
       R"("expected_underscore_headers":["x_trace_*"])",
       {{"X_trace_id", "1"}, {"X-Trace-Id", "1"}, {"X_other", "1"}},
       "[X_trace_id=1;]"},
      {"dot entries", R"("expected_dot_headers":["x.a"])", {{"X.a", "1"}, {"X-A", "1"}, {"X.b", "1"}}, "[X.a=1;]"},
      {"both characters need an exact entry",
       R"("expected_underscore_headers":["x_a.b", "x_*"])",
       {{"X_a.b", "1"}, {"X_c.d", "1"}},
       "[X_a.b=1;]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string server = std::string(R"({"routes":[{"handle":[{"handler":"road_test"}]}])") +
                         (*c.server ? std::string(",") + c.server : std::string()) + "}";
    Server& s = Load(server);
    http::Request r = Req();
    // Add rather than Set, so a name listed twice in a case arrives with two values.
    for (const auto& [k, v] : c.headers) r.header.Add(k, v);
    testsupport::ResponseRecorder w;
    s.ServeHTTP(w, r);
    EXPECT_EQ(w.body, std::string("GET /p ") + c.want);
  }
}

TEST_F(ServerRoad, HandlerErrorsWithoutErrorRoutes) {
  struct Case {
    const char* name;
    const char* handler;
    int want;
  };
  // A status is used only within the three-digit range; 1000 and 42 both become 500, as does an
  // error that carries no status.
  const Case cases[] = {
      {"handler error", R"({"handler":"road_test","fail":404})", 404},
      {"wrapped handler error keeps its status", R"({"handler":"road_test","fail":403,"wrap":true})", 403},
      {"plain error", R"({"handler":"road_test","plain":true})", 500},
      {"status above 999", R"({"handler":"road_test","fail":1000})", 500},
      {"status below 100", R"({"handler":"road_test","fail":42})", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server& s = Load(std::string(R"({"routes":[{"handle":[)") + c.handler + "]}]}");
    http::Request r = Req();
    testsupport::ResponseRecorder w;
    s.ServeHTTP(w, r);
    EXPECT_EQ(w.code, c.want);
    EXPECT_EQ(w.body, "");
  }
}

// The failing handler first turns the request into PATCH /rewritten. The error route must echo GET
// /p again, while X-Changed survives because header edits are not undone.
TEST_F(ServerRoad, ErrorRoutesSeeTheRequestAsReceived) {
  Server& s = Load(R"({"routes":[{"handle":[{"handler":"road_test","fail":404,"rewrite":true}]}],
                       "errors":{"routes":[{"handle":[{"handler":"road_test"}]}]}})");
  http::Request r = Req();
  testsupport::ResponseRecorder w;
  s.ServeHTTP(w, r);
  // Method and URI as received; header changes stay.
  EXPECT_EQ(w.body, "GET /p [X-Changed=1;] error=404");
}

// The error route itself fails with 502, a status no case expects, so a match proves that the
// client gets the first error's status and not the second's.
TEST_F(ServerRoad, FailingErrorRoutesAnswerWithTheFirstStatus) {
  struct Case {
    const char* first;
    int want;
  };
  const Case cases[] = {
      {R"({"handler":"road_test","fail":404})", 404},
      {R"({"handler":"road_test","fail":403,"wrap":true})", 403},
      {R"({"handler":"road_test","plain":true})", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    Server& s = Load(std::string(R"({"routes":[{"handle":[)") + c.first +
                     R"(]}],"errors":{"routes":[{"handle":[{"handler":"road_test","fail":502}]}]}})");
    http::Request r = Req();
    testsupport::ResponseRecorder w;
    s.ServeHTTP(w, r);
    EXPECT_EQ(w.code, c.want);
    EXPECT_EQ(w.body, "");
  }
}

TEST_F(ServerRoad, UnhandledRequestGets200) {
  Server& s = Load("{}");
  http::Request r = Req();
  testsupport::ResponseRecorder w;
  s.ServeHTTP(w, r);
  EXPECT_EQ(w.code, 0);  // nothing written: the protocol server sends 200
  EXPECT_EQ(w.body, "");
}

// The caller owns the request and still holds it after the call, so the state attached for the
// road must be detached again before ServeHTTP returns.
TEST_F(ServerRoad, RequestContextIsRestoredAfterTheRoad) {
  Server& s = Load(kEcho);
  http::Request r = Req();
  testsupport::ResponseRecorder w;
  s.ServeHTTP(w, r);
  EXPECT_EQ(StateOf(r), nullptr);
}

// The abort travels through ServeHTTP as an exception, so both the access-log entry and the
// detaching of the request state have to happen on the throwing path too.
TEST_F(ServerRoad, AnAbortedRequestIsStillLogged) {
  Server& s = Load(R"({"logs":{},"routes":[{"handle":[{"handler":"road_test","abort":true}]}]})");
  Capture cap;
  // Swapped after Load, since provisioning sets the loggers.
  s.access_logger = cap.log;
  http::Request r = Req();
  testsupport::ResponseRecorder w;
  EXPECT_THROW(s.ServeHTTP(w, r), http::AbortHandler);
  EXPECT_EQ(StateOf(r), nullptr);
  EXPECT_NE(cap.All().find(R"("msg":"handled request")"), std::string::npos) << cap.All();
}

TEST_F(ServerRoad, StrictSNI) {
  struct Case {
    const char* host;
    const char* sni;
    int want;
  };
  // The first case shows that the port is removed and letter case ignored before Host and server
  // name are compared.
  const Case cases[] = {
      {"Example.COM:443", "example.com", 200},
      {"example.com", "other.example", 421},
      {"example.com", "", 421},
  };
  Server& s = Load(R"({"strict_sni_host":true,"routes":[{"handle":[{"handler":"road_test"}]}]})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    http::Request r = Req("GET", c.host);
    auto st = std::make_shared<tls::ConnectionState>();
    st->server_name = c.sni;
    r.tls = st;
    testsupport::ResponseRecorder w;
    s.ServeHTTP(w, r);
    EXPECT_EQ(w.code == 0 ? 200 : w.code, c.want);
    // A mismatch also marks the connection for closing, and only a mismatch does: r.close must be
    // true exactly when the answer is 421.
    EXPECT_EQ(r.close, c.want == 421);
  }
  // Without TLS there is nothing to compare.
  http::Request r = Req("GET", "example.com");
  testsupport::ResponseRecorder w;
  s.ServeHTTP(w, r);
  EXPECT_EQ(w.code, 200);
}

// All four values added here are dropped, under three names and for three different reasons, each
// with its own message on the server's general logger.
TEST_F(ServerRoad, LogsOfDroppedHeaderNames) {
  Server& s = Load(R"({"expected_underscore_headers":["x_custom_id"],"routes":[{"handle":[{"handler":"road_test"}]}]})");
  Capture cap;
  s.logger = cap.log;
  http::Request r = Req();
  r.header.Add("X_custom_id", "1");
  r.header.Add("X_custom_id", "2");
  r.header.Add("X_other", "1");
  r.header.Add("X-Custom-Id", "1");
  testsupport::ResponseRecorder w;
  s.ServeHTTP(w, r);
  const std::string all = cap.All();
  // The raw string needs the x delimiter because the message contains a parenthesis followed by a
  // quote, which would end a plain one. Matching the entire line also pins the level and the count
  // of 2.
  EXPECT_NE(all.find(R"x({"level":"warn","logger":"test","msg":"dropping allowlisted underscore header with repeated values (possible spoofing)","header":"X_custom_id","count":2})x"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find(R"("msg":"dropping header containing underscore","header":"X_other")"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("msg":"dropping hyphenated variant of expected underscore/dot header","header":"X-Custom-Id")"),
            std::string::npos)
      << all;
}

// When the error route fails as well, the log line carries both errors: the new one under "error"
// and the original 404 under "first_error".
TEST_F(ServerRoad, LogOfFailingErrorRoutes) {
  Server& s = Load(R"({"routes":[{"handle":[{"handler":"road_test","fail":404}]}],
                       "errors":{"routes":[{"handle":[{"handler":"road_test","plain":true}]}]}})");
  Capture cap;
  s.error_logger = cap.log;
  http::Request r = Req();
  testsupport::ResponseRecorder w;
  s.ServeHTTP(w, r);
  EXPECT_EQ(w.code, 404);
  const std::string all = cap.All();
  EXPECT_NE(all.find(R"("level":"error")"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("msg":"error handling handler error")"), std::string::npos) << all;
  // The search text stops at the opening quote of err_id, so the id's value is left unchecked.
  EXPECT_NE(all.find(R"("error":"plain failure","first_error":{"msg":"boom","status":404,"err_id":")"),
            std::string::npos)
      << all;
}

// Lines that report a panic are logged as errors and the other line as debug. The incoming line's
// own newline is removed from msg; the "\n" expected below ends the JSON entry.
TEST(StdlibLogRouter, PanicsAreErrors) {
  Capture cap;
  auto route = StdlibLogRouter(cap.log);
  route("http: panic serving 1.2.3.4:5: oops\n");
  route("http: TLS handshake error\n");
  const auto lines = cap.out->Writes();
  // An ASSERT, because the indexing below needs both lines to exist.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"level":"error","logger":"test","msg":"http: panic serving 1.2.3.4:5: oops"})" "\n");
  EXPECT_EQ(lines[1], R"({"level":"debug","logger":"test","msg":"http: TLS handshake error"})" "\n");
}

// An underscore does not start a new word in a canonical name, so "x_custom_id" becomes
// X_custom_id, while its hyphenated twin becomes X-Custom-Id. For "x_trace_*" the star is removed
// and the separator before it stays in both prefixes.
TEST(HeaderAliasAllowlist, Forms) {
  auto got = ProvisionHeaderAliasAllowlist({"x_custom_id", "x_trace_*"}, '_', "expected_underscore_headers");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->exact_allow, std::vector<std::string>{"X_custom_id"});
  EXPECT_EQ(got->exact_drop, std::vector<std::string>{"X-Custom-Id"});
  ASSERT_EQ(got->prefix_rules.size(), 1u);
  EXPECT_EQ(got->prefix_rules[0].allow, "X_trace_");
  EXPECT_EQ(got->prefix_rules[0].drop, "X-Trace-");
}

TEST(HostPart, Splits) {
  // Brackets come off only together with a port: "[::1]:80" gives "::1", but "[::1]" stays as it
  // is. A bare "::1" has more than one colon and is not split, while "example.com:" does split,
  // with nothing after the colon.
  const std::pair<const char*, const char*> cases[] = {
      {"example.com:80", "example.com"}, {"example.com", "example.com"}, {"[::1]:80", "::1"},
      {"[::1]", "[::1]"},                {"::1", "::1"},                 {"example.com:", "example.com"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HostPart(in), want) << in;
}

}  // namespace
}  // namespace quarnhttp
