/*
 * These tests open real loopback connections through the wrapped listeners and check both ends.
 * Connect supplies most of them with a pair, in which the server end went through the wrapper and
 * the client end is a plain socket. A test writes on the client, then looks at what the server's
 * read returns and at what the client gets back. The curl tests instead run whole servers behind
 * the wrappers, and they are skipped where curl is absent.
 */
#include "modules/quarnhttp/listener_wrappers.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/h1_server.h"
#include "platform/net/wrapper.h"
#include "platform/testsupport/command.h"
#include "platform/testsupport/temp_dir.h"
#include "platform/testsupport/tls_cert.h"

namespace quarnhttp {
namespace {

using std::chrono::seconds;

// The shell's own lookup prints where the tool is, and its error output is dropped, so empty
// output means the tool is not there. The name goes into the command unquoted, so it has to be a
// plain word.
bool Have(const std::string& tool) {
  return !testsupport::CommandOutput("command -v " + tool + " 2>/dev/null").empty();
}

// A loopback listener with one connection: the server side through the wrapped
// listener, the client side plain.
struct Pair {
  std::shared_ptr<net::Conn> server;
  std::shared_ptr<net::Conn> client;
};

// Accept blocks until a client arrives, so it runs on its own thread while this one dials. The
// thread writes p.server, and the join below must come before anything reads that field. On
// failure an end stays null, which is why callers assert both ends first.
Pair Connect(const std::function<std::shared_ptr<net::Listener>(std::shared_ptr<net::Listener>)>& wrap) {
  Pair p;
  auto l = net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  if (!l.ok()) return p;
  std::shared_ptr<net::Listener> wrapped = wrap(*l);
  std::thread acc([&] {
    auto c = wrapped->Accept();
    EXPECT_TRUE(c.ok());
    if (c.ok()) p.server = *c;
  });
  // The dial goes to the address of the inner listener, where port 0 has been replaced by the port
  // the system chose.
  auto c = net::Dial(context::Background(), "tcp", (*l)->Addr().String());
  EXPECT_TRUE(c.ok());
  acc.join();
  (*l)->Close();
  if (c.ok()) p.client = *c;
  // With a deadline on both ends, a wrapper that waits wrongly shows up as a failed read after 20
  // seconds instead of a hanging test.
  if (p.client) (void)p.client->SetDeadline(net::Clock::now() + seconds(20));
  if (p.server) (void)p.server->SetDeadline(net::Clock::now() + seconds(20));
  return p;
}

// Any failed read ends the loop, whether it is the end of the stream or the deadline, so the
// caller gets the bytes but not the reason.
std::string ReadToEnd(net::Conn& c) {
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok()) return got;
    got.append(buf, *n);
  }
}

// Reads until want bytes arrived or the connection ends.
std::string ReadN(net::Conn& c, size_t want) {
  std::string got;
  char buf[4096];
  while (got.size() < want) {
    // The request is capped at what is still missing, so the result never exceeds want: with 4 of
    // 10 bytes read, at most 6 more are asked for.
    auto n = c.Read(buf, std::min(sizeof buf, want - got.size()));
    if (!n.ok()) break;
    got.append(buf, *n);
  }
  return got;
}

// The wrapper is a local that is gone when this returns, so the listener it makes must carry the
// limit itself and not refer back to the wrapper.
std::shared_ptr<net::Listener> Redirecting(std::shared_ptr<net::Listener> l, int64_t max_header_bytes = 0) {
  HTTPRedirectListenerWrapper w;
  w.MaxHeaderBytes = max_header_bytes;
  return w.WrapListener(std::move(l));
}

TEST(HTTPRedirectConnTest, FirstBytesDecide) {
  const std::string big(300, 'a');
  struct Case {
    std::string name;
    std::vector<std::string> sends;  // client writes, in order
    int64_t max_header_bytes;
    std::string read_err;   // the server's first read; empty: the bytes pass
    std::string answer;     // what the client receives before the end
  };
  // The TLS case gives its length of 10 explicitly, because the literal holds a zero byte that
  // would otherwise cut the string after three bytes. In the limit case the X-Big value alone is
  // 300 bytes against a limit of 100, so the header cannot fit.
  std::vector<Case> cases = {
      {"GET redirected",
       {"GET /a?b=1 HTTP/1.1\r\nHost: example.test\r\nUser-Agent: x\r\n\r\n"},
       0,
       "redirected HTTP request on HTTPS port",
       "HTTP/1.0 308 Permanent Redirect\r\nLocation: https://example.test/a?b=1\r\nContent-Length: 0\r\n\r\n"},
      {"port kept, split across writes",
       {"PO", "ST /form HTTP/1.1\r\nHo", "st: example.test:8443\r\nContent-Length: 3\r\n", "\r\nabc"},
       0,
       "redirected HTTP request on HTTPS port",
       "HTTP/1.0 308 Permanent Redirect\r\nLocation: https://example.test:8443/form\r\nContent-Length: 0\r\n\r\n"},
      {"HEAD and PUT", {"HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n"}, 0, "redirected HTTP request on HTTPS port",
       "HTTP/1.0 308 Permanent Redirect\r\nLocation: https://h/x\r\nContent-Length: 0\r\n\r\n"},
      {"header over the limit", {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n"}, 100,
       "couldn't read HTTP request", ""},
      {"not HTTP after all", {"GET /\x01 nonsense\r\n\r\n"}, 0, "couldn't read HTTP request", ""},
      {"DELETE is not recognised", {"DELETE /x HTTP/1.1\r\nHost: h\r\n\r\n"}, 0, "", ""},
      {"a TLS hello passes", {std::string("\x16\x03\x01\x00\x05hello", 10)}, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = Connect([&](auto l) { return Redirecting(std::move(l), c.max_header_bytes); });
    ASSERT_TRUE(p.server && p.client);
    // The client writes on a thread of its own so that the server's first read is already waiting
    // while the pieces come in.
    std::thread sender([&] {
      for (const std::string& s : c.sends) {
        ASSERT_TRUE(p.client->Write(s.data(), s.size()).ok());
        // The pause makes it likely that each piece arrives separately. In the split POST case the
        // wrapper then first sees only "PO", too little to decide on.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::string all;
    for (const std::string& s : c.sends) all += s;
    if (c.read_err.empty()) {
      // Everything the client sent comes through, the peeked bytes first.
      std::string got = ReadN(*p.server, all.size());
      EXPECT_EQ(got, all);
      sender.join();
    } else {
      char buf[64];
      auto n = p.server->Read(buf, sizeof buf);
      sender.join();
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(n.error().Message(), c.read_err);
      // The server end is closed before the client reads to the end; otherwise ReadToEnd could
      // wait for the deadline. An empty expected answer means that the client was cut off without
      // a reply.
      p.server->Close();
      EXPECT_EQ(ReadToEnd(*p.client), c.answer);
    }
    p.server->Close();
    p.client->Close();
  }
}

TEST(HTTPRedirectConnTest, AStalledPlainRequestIsNotWaitedForever) {
  Pair p = Connect([](auto l) { return Redirecting(std::move(l)); });
  ASSERT_TRUE(p.server && p.client);
  ASSERT_FALSE(p.server->SetDeadline(net::Deadline{}));  // nothing but the wrapper's own bound
  // The text starts like a GET request, so it is recognised as HTTP, but its header never ends.
  const std::string partial = "GET / HTTP/1.1\r\nHost";
  ASSERT_TRUE(p.client->Write(partial.data(), partial.size()).ok());
  // The read runs asynchronously so that the test can limit its own wait to 60 seconds.
  auto read = std::async(std::launch::async, [&] {
    char buf[16];
    return p.server->Read(buf, sizeof buf);
  });
  if (read.wait_for(seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the read still waits for the rest of the request";
    // Closing the connection is meant to make the stuck read return. Without it, read.get() below
    // would block for as long as the read does.
    p.server->Close();
  }
  Result<size_t> n = read.get();
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Message(), "couldn't read HTTP request");
  p.server->Close();
  p.client->Close();
}

// ReadAvailable reports 0 bytes, not an error, while there is nothing to hand out. That must hold
// with nothing sent and also with 2 of the 5 deciding bytes peeked, so a loop can go back to
// waiting.
TEST(HTTPRedirectConnTest, PeekingDoesNotWaitOnALoop) {
  Pair p = Connect([](auto l) { return Redirecting(std::move(l)); });
  ASSERT_TRUE(p.server && p.client);
  char buf[64];
  auto n = p.server->ReadAvailable(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  ASSERT_TRUE(p.client->Write("\x16\x03", 2).ok());
  ASSERT_FALSE(p.server->WaitReadable());
  n = p.server->ReadAvailable(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u) << "decided on fewer than 5 bytes";
  // The two peeked bytes cannot be handed out yet, so they must not be announced as buffered data.
  EXPECT_FALSE(p.server->HasBuffered());
  ASSERT_TRUE(p.client->Write("\x01\x00\x05", 3).ok());
  std::string got;
  while (got.size() < 5) {
    // The client sends nothing after the fifth byte, so this wait must also return for bytes the
    // wrapper already holds. With reads of at most 2 bytes, the five take at least three rounds.
    ASSERT_FALSE(p.server->WaitReadable());
    n = p.server->ReadAvailable(buf, 2);
    ASSERT_TRUE(n.ok());
    got.append(buf, *n);
  }
  EXPECT_EQ(got, std::string("\x16\x03\x01\x00\x05", 5));
  p.server->Close();
  p.client->Close();
}

// An HTTP/1 server that terminates TLS itself, on a listener wrapped as configured.
struct TLSServer {
  explicit TLSServer(std::shared_ptr<net::Listener> l, tls::ConfigPtr cfg) {
    srv.handler = std::make_shared<http::HandlerFunc>([](http::ResponseWriter& w, http::Request& r) {
      (void)w.Write("served " + r.url.RequestURI());
    });
    srv.tls_config = std::move(cfg);
    port = l->Addr().String().substr(l->Addr().String().rfind(':') + 1);
    // Serve blocks until the server is closed, so it gets a thread. That thread uses this object
    // through its pointer, so the object must stay in place until the destructor has joined it.
    serve = std::thread([this, l] { (void)srv.Serve(l); });
  }
  ~TLSServer() {
    // Close has to come before the join, since it is what makes Serve return. A thread still
    // joinable at its destruction would end the program.
    srv.Close();
    serve.join();
  }
  http::Server srv;
  std::string port;
  std::thread serve;
};

class TLSPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Have("curl")) GTEST_SKIP() << "curl not available";
    auto cert = testsupport::LoadSelfSignedCert(dir_);
    ASSERT_TRUE(cert.ok());
    auto cfg = std::make_shared<tls::Config>();
    cfg->certificates = {*cert};
    // Offering only this protocol keeps curl on HTTP/1.1 over TLS.
    cfg->next_protos = {"http/1.1"};
    ASSERT_FALSE(cfg->Build());
    cfg_ = cfg;
  }
  testsupport::TempDir tmp_{"quarn-redirect-test"};
  // Members are initialised in the order they are declared, so tmp_ must stay above dir_, which
  // takes its path.
  std::string dir_ = tmp_.path();
  tls::ConfigPtr cfg_;
};

TEST_F(TLSPortTest, PlainHTTPIsRedirectedAndTLSServed) {
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  TLSServer ts(Redirecting(*l), cfg_);
  std::string base = "curl -s --max-time 20 ";
  // Curl does not follow redirects unless told to, so with -i the output shows the 308 and its
  // headers.
  std::string plain = testsupport::CommandOutput(base + "-i -H 'Host: example.test' 'http://127.0.0.1:" + ts.port +
                                                 "/a?b=1'");
  EXPECT_NE(plain.find("HTTP/1.0 308 Permanent Redirect"), std::string::npos) << plain;
  EXPECT_NE(plain.find("Location: https://example.test/a?b=1"), std::string::npos) << plain;
  // Without a Host override curl names the address itself.
  std::string loc = testsupport::CommandOutput(base + "-o /dev/null -w '%{redirect_url}' http://127.0.0.1:" + ts.port +
                                               "/p");
  EXPECT_EQ(loc, "https://127.0.0.1:" + ts.port + "/p");
  // TLS clients are served, by the server's own handshake on its loops.
  for (int i = 0; i < 3; i++) {
    // The certificate is self-signed, so curl needs -k to accept it.
    EXPECT_EQ(testsupport::CommandOutput(base + "-k https://127.0.0.1:" + ts.port + "/x?y=" + std::to_string(i)),
              "served /x?y=" + std::to_string(i));
  }
  // A method the wrapper does not recognise fails like a bad handshake: no answer.
  std::string del = testsupport::CommandOutput(base + "-X DELETE -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                                               ts.port + "/d");
  // Curl prints 000 as the status when it received no HTTP response at all.
  EXPECT_EQ(del, "000");
}

TEST_F(TLSPortTest, TLSBelowTheServerThroughWrappers) {
  // socket -> http_redirect -> TLS listener -> preface check: the TLS state is found
  // beneath the wrapper above it.
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto tls_l = tls::NewListener(Redirecting(*l), cfg_);
  HTTP2ListenerOptions opts;
  opts.use_tls = true;
  opts.use_h1 = true;
  opts.use_h2 = false;
  auto top = NewHTTP2Listener(tls_l, opts);
  // The accepting side runs on a thread because curl blocks this one until it has its answer.
  std::thread acc([&] {
    auto c = top->Accept();
    ASSERT_TRUE(c.ok());
    // The TLS connection itself passes unwrapped.
    EXPECT_NE(dynamic_cast<tls::Conn*>(c->get()), nullptr);
    EXPECT_EQ(FindTLSConn(**c), c->get());
    char buf[256];
    auto n = (*c)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    // The response is written by hand, so Content-Length has to match the two bytes of "ok".
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    ASSERT_TRUE((*c)->Write(resp.data(), resp.size()).ok());
    (*c)->Close();
  });
  std::string port = (*l)->Addr().String().substr((*l)->Addr().String().rfind(':') + 1);
  EXPECT_EQ(testsupport::CommandOutput("curl -s -k --max-time 20 https://127.0.0.1:" + port + "/"), "ok");
  acc.join();
  top->Close();
}

// A wrapper that adds nothing, for building chains.
class Passing final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
};

TEST(FindTLSConnTest, ThroughWrappers) {
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto c = net::Dial(context::Background(), "tcp", (*l)->Addr().String());
  ASSERT_TRUE(c.ok());
  // Two layers are used so that a search looking through just one wrapper would fail.
  auto plain = std::make_shared<Passing>(std::make_shared<Passing>(*c));
  EXPECT_EQ(FindTLSConn(*plain), nullptr);
  auto cfg = std::make_shared<tls::Config>();
  // No handshake takes place, so an empty configuration is enough: only the identity of the found
  // object matters.
  std::shared_ptr<tls::Conn> t = tls::Server(*c, cfg);
  auto above = std::make_shared<Passing>(std::make_shared<Passing>(t));
  EXPECT_EQ(FindTLSConn(*above), t.get());
  (*c)->Close();
  (*l)->Close();
}

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

TEST(HTTP2ListenerTest, PrefaceCheck) {
  struct Case {
    std::string name;
    bool h1, h2;
    std::vector<std::string> sends;
    bool ended;  // the server side reads end of stream and the connection is closed
  };
  // The length of 9 is needed because the literal begins with a zero byte and would otherwise give
  // an empty string.
  const std::string settings_frame("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  std::vector<Case> cases = {
      {"h2c only, HTTP/1 ends at once", false, true, {"GET / HTTP/1.1\r\nHost: x\r\n\r\n"}, true},
      {"h2c only, preface and frame in one packet", false, true, {kPreface + settings_frame}, false},
      {"h2c only, preface in pieces", false, true, {"PRI * HT", "TP/2.0\r\n\r\nSM\r\n\r\n", settings_frame}, false},
      {"h2c only, departs late", false, true, {"PRI * HTTP/2.0\r\n\r\nXX"}, true},
      {"h1 only, full preface ends", true, false, {kPreface}, true},
      {"h1 only, preface in pieces ends", true, false, {"PRI * HTTP/2", ".0\r\n\r\nSM\r\n\r\n"}, true},
      {"h1 only, preface cut short passes", true, false, {"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n"}, false},
      {"h1 only, HTTP/1 passes", true, false, {"GET / HTTP/1.1\r\nHost: x\r\n\r\n"}, false},
      {"both, no check", true, true, {kPreface}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTP2ListenerOptions opts;
    opts.use_h1 = c.h1;
    opts.use_h2 = c.h2;
    Pair p = Connect([&](auto l) { return NewHTTP2Listener(std::move(l), opts); });
    ASSERT_TRUE(p.server && p.client);
    if (c.h1 && c.h2) {
      EXPECT_EQ(dynamic_cast<net::ConnWrapper*>(p.server.get()), nullptr) << "wrapped needlessly";
    }
    // Until the first bytes decide, a splice must not go past the check.
    if (!(c.h1 && c.h2)) {
      // A null socket tells a caller that it cannot bypass this layer yet.
      EXPECT_EQ(p.server->PlainSocket(), nullptr);
    }
    std::string all;
    for (const std::string& s : c.sends) all += s;
    std::string got;
    bool ended = false;
    // Writes and reads alternate, so bytes that match the preface must be passed on before the
    // verdict. In the h1 case in pieces, all 12 bytes of "PRI * HTTP/2" have to come through
    // before the rest is sent and ends the connection.
    for (const std::string& s : c.sends) {
      ASSERT_TRUE(p.client->Write(s.data(), s.size()).ok());
      // Read what this write brought (the check decides as the bytes come).
      size_t want = got.size() + s.size();
      while (got.size() < want) {
        char buf[128];
        auto n = p.server->Read(buf, sizeof buf);
        if (!n.ok()) {
          // A rejected connection must look like an ordinary end of stream to the server, not like
          // some other failure.
          EXPECT_TRUE(errors::Is(n.error(), net::ErrEOF())) << n.error().Message();
          ended = true;
          break;
        }
        got.append(buf, *n);
      }
      if (ended) break;
    }
    EXPECT_EQ(ended, c.ended);
    if (c.ended) {
      // Closed by the check: the client sees the end.
      EXPECT_EQ(ReadToEnd(*p.client), "");
    } else {
      EXPECT_EQ(got, all);
      // Decided: every byte passes as it is, so splicing may skip the layer.
      EXPECT_NE(p.server->PlainSocket(), nullptr);
    }
    p.server->Close();
    p.client->Close();
  }
}

TEST(HTTP2ListenerTest, HTTP1ServedThroughTheCheckOnTheLoops) {
  if (!Have("curl")) GTEST_SKIP() << "curl not available";
  // An HTTP/1-only server behind the check: connections are parked and served through
  // it; h2c with prior knowledge gets no answer.
  http::Server srv;
  srv.handler = std::make_shared<http::HandlerFunc>([](http::ResponseWriter& w, http::Request&) { (void)w.Write("h1"); });
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string addr = (*l)->Addr().String();
  HTTP2ListenerOptions opts;
  opts.use_h1 = true;
  // The wrapped listener is moved into the thread's closure, which keeps it alive while Serve
  // runs. The server is captured by reference and must outlive the join.
  std::thread serve([&, top = NewHTTP2Listener(*l, opts)] { (void)srv.Serve(top); });
  std::string base = "curl -s --max-time 20 ";
  EXPECT_EQ(testsupport::CommandOutput(base + "http://" + addr + "/"), "h1");
  EXPECT_EQ(testsupport::CommandOutput(base + "--http2-prior-knowledge -o /dev/null -w '%{http_code}' http://" + addr + "/"),
            "000");
  // A second plain request shows that ending the HTTP/2 connection did not stop the server from
  // accepting others.
  EXPECT_EQ(testsupport::CommandOutput(base + "http://" + addr + "/"), "h1");
  srv.Close();
  serve.join();
}

TEST(ListenerWrapperModulesTest, PlaceholderAndJSON) {
  TLSPlaceholderWrapper tls;
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // The same pointer comes back, so the placeholder adds no layer.
  EXPECT_EQ(tls.WrapListener(*l), *l);
  EXPECT_EQ(tls.QuarnModule().ID.String(), "quarn.listeners.tls");
  HTTPRedirectListenerWrapper r;
  EXPECT_EQ(r.QuarnModule().ID.String(), "quarn.listeners.http_redirect");
  // Unmarshal returns an error that is true on failure, so ASSERT_FALSE means that parsing
  // succeeded.
  ASSERT_FALSE(json::Unmarshal(R"({"max_header_bytes":4096})", r));
  EXPECT_EQ(r.MaxHeaderBytes, 4096);
  (*l)->Close();
}

}  // namespace
}  // namespace quarnhttp
