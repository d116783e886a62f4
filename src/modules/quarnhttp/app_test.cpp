/*
 * Takes an http app through its life and checks what a user would see at each stage. The
 * provisioning tests pass a JSON configuration to LoadApp, then compare either the error text or
 * the fields of the resulting servers. The lifecycle tests go on to Start, speak to the server
 * over a loopback socket, and check what stop and Cleanup leave behind. They listen on port 0, so
 * the system picks a free port, and read the real address back from the listener.
 */
#include "modules/quarnhttp/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "modules/quarnhttp/test_support.h"
#include "platform/net/conn.h"

namespace quarnhttp {
namespace {

using ::testing::HasSubstr;

// Decodes, provisions and validates an http app from its JSON, as a configuration load does.
Result<std::shared_ptr<App>> LoadApp(testing::TestContext& tc, std::string_view json) {
  auto m = tc.ctx.LoadModuleByID("http", json::Raw(std::string(json)));
  // The error is passed on unchanged, because the tests compare its text.
  if (!m.ok()) return m.error();
  // The cast gives null for a module of another type, even though the result is then ok.
  return std::dynamic_pointer_cast<App>(*m);
}

// Each configuration holds one mistake, and the load itself must fail on it, before anything is
// started. The variable is unset first so that the placeholder case does not depend on the
// environment the tests run in.
TEST(HTTPAppProvision, RefusesBadServerSettings) {
  testing::RegisterTestModules();
  ::unsetenv("QUARN_TEST_SURELY_UNSET_PORT");
  struct Case {
    const char* name;
    const char* json;
    const char* want;  // the message, as the user sees it
  };
  // The protocols case has two lists for three addresses, hence "2 != 3". The range 8440-8450
  // contains the configured port 8443, and 8000-8002 contains 8001, so both checks must look
  // inside ranges and not just compare address text. Messages that end in ": " stop where the text
  // of an inner error begins.
  const Case cases[] = {
      {"listen protocols count",
       R"({"servers":{"s":{"listen":[":1",":2",":3"],"listen_protocols":[["h1"],["h2"]]}}})",
       "server s: listener protocols count does not match address count: 2 != 3"},
      {"empty placeholder in listen", R"({"servers":{"s":{"listen":[":{env.QUARN_TEST_SURELY_UNSET_PORT}"]}}})",
       "server s, listener 0: evaluated placeholder {env.QUARN_TEST_SURELY_UNSET_PORT} is empty"},
      {"underscore entry without underscore", R"({"servers":{"s":{"expected_underscore_headers":["x-custom"]}}})",
       "server s: expected_underscore_headers: entry \"x-custom\" does not contain a '_'"},
      {"star inside", R"({"servers":{"s":{"expected_underscore_headers":["x_*_id"]}}})",
       "server s: expected_underscore_headers: entry \"x_*_id\" has '*' in an invalid position (only a trailing '*' "
       "is allowed)"},
      {"non-ASCII entry", R"({"servers":{"s":{"expected_underscore_headers":["x_\u00e9"]}}})",
       "server s: expected_underscore_headers: entry \"x_\u00e9\" contains non-ASCII characters"},
      {"dot entry without dot", R"({"servers":{"s":{"expected_dot_headers":["x_y"]}}})",
       "server s: expected_dot_headers: entry \"x_y\" does not contain a '.'"},
      {"TLS policies without the tls app", R"({"servers":{"s":{"tls_connection_policies":[{}]}}})",
       "server s: TLS connection policies need the tls app, which is not available in this build"},
      {"the HTTPS port without the tls app", R"({"servers":{"s":{"listen":[":443"]}}})",
       "server s: listening on the HTTPS port 443 needs automatic HTTPS and the tls app"},
      {"the configured HTTPS port", R"({"https_port":8443,"servers":{"s":{"listen":[":8440-8450"]}}})",
       "server s: listening on the HTTPS port 8443 needs automatic HTTPS and the tls app"},
      {"TLS placeholder first", R"({"servers":{"s":{"listener_wrappers":[{"wrapper":"tls"}]}}})",
       "it is unnecessary to specify the TLS listener wrapper in the first position because that is the default"},
      {"TLS placeholder twice",
       R"({"servers":{"s":{"listener_wrappers":[{"wrapper":"http_redirect"},{"wrapper":"tls"},{"wrapper":"tls"}]}}})",
       "TLS listener wrapper can only be specified once"},
      {"unknown handler in the second route",
       R"({"servers":{"s":{"routes":[{},{"handle":[{"handler":"surely_not_a_handler"}]}]}}})",
       "server s: setting up route handlers: route 1: loading handler modules: "},
      {"unknown handler in an error route",
       R"({"servers":{"s":{"errors":{"routes":[{"handle":[{"handler":"surely_not_a_handler"}]}]}}}})",
       "server s: setting up error handling routes: route 0: "},
      {"unknown handler in a named route",
       R"({"servers":{"s":{"named_routes":{"n":{"handle":[{"handler":"surely_not_a_handler"}]}}}}})",
       "server s: setting up named route 'n' handlers: "},
      {"repeated listener", R"({"servers":{"a":{"listen":[":8444"]},"b":{"listen":[":8444"]}}})",
       "server b: listener address repeated: tcp/:8444 (already claimed by server 'a')"},
      {"overlapping port ranges", R"({"servers":{"a":{"listen":[":8000-8002"]},"b":{"listen":[":8001"]}}})",
       "server b: listener address repeated: tcp/:8001 (already claimed by server 'a')"},
      {"listener that does not parse", R"({"servers":{"a":{"listen":[":80-70x"]}}})",
       "invalid listener address ':80-70x': "},
      {"logger name with a port", R"({"servers":{"s":{"logs":{"logger_names":{"example.com:80":"x"}}}}})",
       "server s: logger name must not have a port: example.com:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context for each case keeps one load apart from the next.
    testing::TestContext tc;
    auto app = LoadApp(tc, c.json);
    // This has to be an ASSERT: the next line reads the error, which a successful load does not
    // have. It also ends the whole test, so later cases do not run after such a failure.
    ASSERT_FALSE(app.ok());
    // A substring is enough, since several expected messages are only the beginning or the middle
    // of the full text.
    EXPECT_THAT(app.error().Message(), HasSubstr(c.want));
  }
}

// The counterpart of the repeated listener cases above: the same port on tcp and udp, a port just
// past the end of a range (8003 after 8000-8002), and one port on two different addresses.
TEST(HTTPAppProvision, AcceptsListenersThatDoNotConflict) {
  // The first configuration turns automatic HTTPS off because port 443 would otherwise be refused
  // before the tcp and udp addresses could be shown to coexist.
  const char* cases[] = {
      R"({"servers":{"a":{"listen":[":443"],"automatic_https":{"disable":true}},
          "b":{"listen":["udp/:443"],"automatic_https":{"disable":true}}}})",
      R"({"servers":{"a":{"listen":[":8000-8002"]},"b":{"listen":[":8003"]}}})",
      R"({"servers":{"a":{"listen":["127.0.0.1:80"]},"b":{"listen":["127.0.0.2:80"]}}})",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    testing::TestContext tc;
    auto app = LoadApp(tc, json);
    // The message is only evaluated when the expectation fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(app.ok()) << app.error().Message();
  }
}

// Server "d" sets nothing but its address and shows the defaults. Server "s" sets most fields and
// shows which given values are kept, replaced or expanded.
TEST(HTTPAppProvision, FillsDefaults) {
  testing::TestContext tc;
  auto app = LoadApp(tc, R"({"servers":{
      "d":{"listen":[":0"]},
      "s":{"listen":["127.0.0.1:0","127.0.0.1:1"],"max_header_bytes":-5,"read_idle_timeout":-1,"write_idle_timeout":"3s",
           "idle_timeout":"7s","max_write_chunk":100,"protocols":["h1","h2"],
           "listen_protocols":[["h3",""],null],"client_ip_headers":["X-Real-IP"],
           "listener_wrappers":[{"wrapper":"http_redirect"}]}}})");
  ASSERT_TRUE(app.ok()) << app.error().Message();
  const Server& d = (*app)->Servers.at("d");
  EXPECT_EQ(d.name, "d");
  EXPECT_EQ(d.MaxHeaderBytes, 16384);
  EXPECT_EQ(d.IdleTimeout, quarn::Duration(timeutil::Minute.ns * 5));
  EXPECT_EQ(d.ReadHeaderTimeout, quarn::Duration(timeutil::Minute.ns));
  EXPECT_EQ(d.ReadIdleTimeout, quarn::Duration(timeutil::Minute.ns));
  EXPECT_EQ(d.WriteIdleTimeout, quarn::Duration(timeutil::Minute.ns));
  EXPECT_EQ(d.MaxWriteChunk, 65536);
  EXPECT_EQ(d.Protocols, (std::vector<std::string>{"h1", "h2", "h3"}));
  EXPECT_EQ(d.ClientIPHeaders, (std::vector<std::string>{"X-Forwarded-For"}));
  // With no wrappers configured, not even the TLS placeholder is added, unlike for server "s"
  // below.
  EXPECT_TRUE(d.listener_wrappers.empty());
  // Stays unset, which is distinct from an explicit false.
  EXPECT_FALSE(d.StrictSNIHost.has_value());
  EXPECT_FALSE(d.has_access_logger);

  const Server& s = (*app)->Servers.at("s");
  // The given -5 is replaced by the default, while the negative read idle timeout on the next line
  // is kept.
  EXPECT_EQ(s.MaxHeaderBytes, 16384);
  EXPECT_EQ(s.ReadIdleTimeout, quarn::Duration(-1));  // below 0: off, kept as given
  EXPECT_EQ(s.WriteIdleTimeout, quarn::Duration(timeutil::Second.ns * 3));
  EXPECT_EQ(s.IdleTimeout, quarn::Duration(timeutil::Second.ns * 7));
  EXPECT_EQ(s.MaxWriteChunk, 100);
  EXPECT_EQ(s.ClientIPHeaders, (std::vector<std::string>{"X-Real-IP"}));
  ASSERT_TRUE(s.ListenProtocols.has_value());
  ASSERT_EQ(s.ListenProtocols->size(), 2u);
  // The empty string stands for the server's own protocols: ["h3",""] with protocols h1 and h2
  // becomes h3, h1, h2.
  EXPECT_EQ((*s.ListenProtocols)[0], (std::vector<std::string>{"h3", "h1", "h2"}));
  // A null entry stays unset. It still counts as an entry, so two entries match the two addresses.
  EXPECT_FALSE((*s.ListenProtocols)[1].has_value());
  // A wrapper list without the TLS placeholder gets one in front.
  ASSERT_EQ(s.listener_wrappers.size(), 2u);
  // The added placeholder takes index 0 and moves the configured http_redirect wrapper to index 1.
  EXPECT_EQ(s.tls_placeholder_index, 0u);
  ASSERT_NE(s.listener_wrappers[0], nullptr);
  EXPECT_EQ(s.listener_wrappers[0]->QuarnModule().ID.String(), "quarn.listeners.tls");
  EXPECT_EQ(s.listener_wrappers[1]->QuarnModule().ID.String(), "quarn.listeners.http_redirect");
}

// A placeholder that comes after another wrapper is accepted where it stands: the list keeps its
// two entries and the index is 1, not 0.
TEST(HTTPAppProvision, KeepsAPlacedTLSPlaceholder) {
  testing::TestContext tc;
  auto app = LoadApp(
      tc, R"({"servers":{"s":{"listener_wrappers":[{"wrapper":"http_redirect"},{"wrapper":"tls"}]}}})");
  ASSERT_TRUE(app.ok()) << app.error().Message();
  const Server& s = (*app)->Servers.at("s");
  ASSERT_EQ(s.listener_wrappers.size(), 2u);
  EXPECT_EQ(s.tls_placeholder_index, 1u);
}

TEST(HTTPAppProvision, ExpandsListenPlaceholders) {
  ::setenv("QUARN_TEST_APP_PORT", "8123", 1);
  testing::TestContext tc;
  // The variable exists only during the load, so the expanded address checked below must have been
  // produced then. It is unset before the assertions because a failed ASSERT leaves the test at
  // once.
  auto app = LoadApp(tc, R"({"servers":{"s":{"listen":["127.0.0.1:{env.QUARN_TEST_APP_PORT}"]}}})");
  ::unsetenv("QUARN_TEST_APP_PORT");
  ASSERT_TRUE(app.ok()) << app.error().Message();
  EXPECT_EQ((*app)->Servers.at("s").Listen, (std::vector<std::string>{"127.0.0.1:8123"}));
}

// One request over a new connection; the whole answer (the server closes after it).
std::string RoundTrip(const std::string& addr, std::string_view request) {
  auto c = net::Dial(context::Background(), "tcp", addr);
  // A failed dial is returned as text, so that it shows up in the caller's failed comparison. The
  // deadline set next bounds the write and the reads together: a server that never closes fails
  // the test instead of hanging it.
  if (!c.ok()) return "dial: " + c.error().Message();
  (void)(*c)->SetDeadline(net::Clock::now() + std::chrono::seconds(20));
  (void)(*c)->Write(request.data(), request.size());
  std::string out;
  char buf[4096];
  // Reads until a read fails, be it from the server closing or from the deadline. The request must
  // therefore ask for the connection to be closed.
  for (;;) {
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n.ok()) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(HTTPAppLifecycle, StartServesStopClosesAndRunsStopHooks) {
  testing::TestContext tc;
  auto app = LoadApp(tc, R"({"grace_period":"5s","servers":{"s":{"listen":["127.0.0.1:0"],
      "routes":[{"handle":[{"handler":"static_response","status_code":203,"body":"hi"}]}]}}})");
  ASSERT_TRUE(app.ok()) << app.error().Message();
  Server& s = (*app)->Servers.at("s");
  // The hooks capture this by reference, so it has to live until stop has run them.
  std::vector<std::string> hooks;
  // Fails on purpose, to show that the second hook still runs. The deadline it looks for comes
  // from the configured grace period.
  s.RegisterOnStop([&](const context::Context& ctx) -> Error {
    hooks.push_back(ctx.GetDeadline() ? "first with deadline" : "first");
    return errors::New("hook failed");
  });
  s.RegisterOnStop([&](const context::Context&) -> Error {
    hooks.push_back("second");
    return {};
  });

  // An Error is true when it holds a failure, so ASSERT_FALSE here means that Start succeeded.
  ASSERT_FALSE((*app)->Start());
  ASSERT_EQ(s.Listeners().size(), 1u);
  // Copied into a string because the address is dialled again after stop, when the listener is
  // closed.
  const std::string addr = s.Listeners()[0]->Addr().String();
  std::string resp = RoundTrip(addr, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(resp, HasSubstr("HTTP/1.1 203 "));
  EXPECT_THAT(resp, HasSubstr("\r\nServer: Quarn\r\n"));

  // The result holds no error although the first hook returned one.
  EXPECT_FALSE((*app)->stop(/*exiting=*/true));
  // A failing hook is logged and the next still runs, with the grace context.
  EXPECT_EQ(hooks, (std::vector<std::string>{"first with deadline", "second"}));
  auto c = net::Dial(context::Background(), "tcp", addr);
  EXPECT_FALSE(c.ok()) << "the listener is still open after stop";
  // Cleanup after Stop does nothing more.
  EXPECT_FALSE((*app)->Cleanup());
  // Still two entries: Cleanup did not run the hooks a second time.
  EXPECT_EQ(hooks.size(), 2u);
}

TEST(HTTPAppLifecycle, StartFailsOnABusyAddress) {
  // Holds the port until the end of the test, so the app cannot bind it.
  auto busy = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(busy.ok());
  const std::string addr = (*busy)->Addr().String();
  testing::TestContext tc;
  auto app = LoadApp(tc, R"({"servers":{"s":{"listen":[")" + addr + R"("]}}})");
  // Loading succeeds because the address is well formed; the conflict only appears when Start
  // tries to listen.
  ASSERT_TRUE(app.ok()) << app.error().Message();
  Error err = (*app)->Start();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("listening on " + addr + ": "));
  // Cleanup must also succeed after a Start that failed.
  EXPECT_FALSE((*app)->Cleanup());
}

}  // namespace
}  // namespace quarnhttp
