/*
 * Runs the Transport and the Client over real loopback sockets against an nginx child process, the
 * engine's own server, and small Python peers with scripted behaviour. Connection reuse is proved
 * by comparing the transport's pool counts with what the server saw, so responses are read to
 * their end and closed before the counts are checked. Request bodies that trickle, or that the
 * test feeds by hand, control framing and timing. Many engine cases run the same steps over
 * HTTP/1.1 and cleartext HTTP/2 against one server that speaks both. Cases that need nginx or
 * Python skip themselves when the helper does not come up.
 */
#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/http/h2_server.h"
#include "platform/http/h1_server.h"
#include "platform/net/conn.h"
#include "platform/testsupport/command.h"
#include "platform/testsupport/temp_dir.h"
#include "platform/tls/tls.h"

namespace http {
namespace {

using namespace std::chrono_literals;

using testsupport::CommandOutput;

// Reads to the end before closing, which is what lets an HTTP/1 connection go back to the pool and
// fills the trailer. Without err a read failure is dropped, and the caller just sees the bytes
// that came before it.
std::string ReadBody(Response& r, Error* err = nullptr) {
  std::string out;
  Error e = ReadAll(*r.body, out);
  if (err) *err = e;
  (void)r.body->Close();
  return out;
}

// Binds port 0 so that the kernel picks a port, then closes the listener and returns the number.
// Nothing holds the port afterwards, which is also what the refused-connection case relies on.
int FreePort() {
  auto l = net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  std::string a = (*l)->Addr().String();
  (void)(*l)->Close();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

// Tries to connect up to 200 times with 25 ms between attempts, so a port that refuses connections
// is given up after about 5 s. The probe connection is closed at once and carries no request.
bool WaitPort(int port) {
  for (int i = 0; i < 200; i++) {
    auto c = net::Dial(context::Background(), "tcp", "127.0.0.1:" + std::to_string(port));
    if (c.ok()) {
      (void)(*c)->Close();
      return true;
    }
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// The engine's own server on a loopback port, HTTP/1.1 and (with h2c) cleartext
// HTTP/2; counts the connections it accepted and closed.
struct EngineServer {
  // Handler, connection hook and HTTP/2 set-up are in place before the serving thread starts. The
  // listener is bound here in the constructor, so a test may connect as soon as it returns: early
  // connections wait in the listen queue, and no polling of the port is needed.
  explicit EngineServer(std::function<void(ResponseWriter&, Request&)> fn, bool with_h2c = false,
                        timeutil::Duration idle_timeout = {}) {
    srv.handler = std::make_shared<HandlerFunc>(std::move(fn));
    srv.idle_timeout = idle_timeout;
    // Runs on the server's side while the test thread reads the counters, hence the atomics below.
    srv.conn_state = [this](net::Conn&, ConnState s) {
      if (s == ConnState::kNew) accepted++;
      if (s == ConnState::kClosed) closed++;
    };
    if (with_h2c) {
      h2.options.h2c = true;
      // An Error is true when it holds a failure, so EXPECT_FALSE checks that the set-up
      // succeeded.
      EXPECT_FALSE(h2.ConfigureServer(srv, nullptr));
    }
    auto l = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    listener = *l;
    url = "http://" + listener->Addr().String();
    serve = std::thread([this] { (void)srv.Serve(listener); });
  }
  // Closing srv makes Serve return, which lets the join finish. The join cannot be left out:
  // destroying a std::thread that is still joinable terminates the process.
  ~EngineServer() {
    srv.Close();
    h2.Close();
    serve.join();
  }
  // Declared first, so it outlives srv, whose connections call into it.
  H2Server h2;
  Server srv;
  std::shared_ptr<net::Listener> listener;
  std::string url;
  std::thread serve;
  std::atomic<int> accepted{0};
  std::atomic<int> closed{0};
};

// A bad URL or method is recorded as a test failure and an empty Request is returned. The ASSERT
// macros cannot be used here, since they return without a value and so need a function returning
// void.
Request MustRequest(std::string_view method, const std::string& url, std::shared_ptr<Body> body = nullptr,
                    const context::Context& ctx = context::Background()) {
  auto r = NewRequest(ctx, method, url, std::move(body));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
  return r.ok() ? std::move(*r) : Request();
}

// A body of unknown length handed out a few bytes at a time (forces chunked framing).
class TrickleBody final : public Body {
 public:
  // NewRequest does not know this type, so content_length becomes -1. step bounds the size of a
  // single read: the default of 7 splits a 9-byte body into reads of 7 and 2.
  explicit TrickleBody(std::string data, size_t step = 7) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(char* buf, size_t len) override {
    // Counted before the end-of-data check, so even a read that gives nothing shows up. A count of
    // 0 therefore proves that the transport did not touch the body.
    reads++;
    if (pos_ >= data_.size()) return net::ErrEOF();
    size_t n = std::min({len, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Atomic because the transport may read the body on another thread than the one checking the
  // count.
  std::atomic<int> reads{0};

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

// The same seed gives the same bytes on each run, since the standard fixes the output of mt19937.
// A lost, repeated or reordered piece of a transfer shows up in the comparison, which repeating
// text could hide.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// ---------------------------------------------------------------------------
// nginx on loopback

struct Nginx {
  testsupport::TempDir tmp{"quarn-client-nginx"};  // removed once nginx is stopped
  // Stays empty when nginx is not installed; the destructor takes that to mean there is nothing to
  // stop.
  std::filesystem::path dir;
  int port = 0;      // HTTP/1.1
  int tls_port = 0;  // HTTP/2 over TLS
  std::string cert_pem;
  bool ok = false;
  pid_t pid = -1;

  // Writes a certificate and a configuration into the temporary directory, starts nginx on two
  // free ports and waits until both accept connections. Returning early leaves ok false, and the
  // nginx tests skip themselves on that.
  Nginx() {
    if (CommandOutput("command -v nginx").empty()) return;
    dir = tmp.path();
    std::filesystem::create_directories(dir / "logs");
    std::filesystem::create_directories(dir / "www");
    port = FreePort();
    tls_port = FreePort();
    std::string d = dir.string();
    testsupport::SelfSignedCert(d);
    std::ifstream cf(dir / "cert.pem");
    // The certificate is self-signed, so the same PEM serves as the trusted root in the tests that
    // connect over TLS.
    cert_pem.assign(std::istreambuf_iterator<char>(cf), {});
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // nginx is started. Started as root, nginx would otherwise run its workers as an unprivileged
    // user, so "user root" keeps the temporary directory within their reach. The temp paths are
    // set so that nginx writes below this directory, and /conn reports the connection's serial and
    // its request count.
    std::ofstream(dir / "nginx.conf") << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\n"
                                         "error_log " << d << "/logs/error.log error;\n"
                                         "pid " << d << "/nginx.pid;\n"
                                         "events { worker_connections 256; }\n"
                                         "http {\n"
                                         "  access_log off;\n"
                                         "  keepalive_timeout 60s;\n"
                                         "  client_body_temp_path " << d << "/body;\n"
                                         "  proxy_temp_path " << d << "/proxy;\n"
                                         "  fastcgi_temp_path " << d << "/fastcgi;\n"
                                         "  uwsgi_temp_path " << d << "/uwsgi;\n"
                                         "  scgi_temp_path " << d << "/scgi;\n"
                                         "  client_max_body_size 64m;\n"
                                         "  gzip on; gzip_types text/plain; gzip_min_length 0;\n"
                                         "  server {\n"
                                         "    listen 127.0.0.1:" << port << ";\n"
                                         "    listen 127.0.0.1:" << tls_port << " ssl http2;\n"
                                         "    ssl_certificate " << d << "/cert.pem;\n"
                                         "    ssl_certificate_key " << d << "/key.pem;\n"
                                         "    root " << d << "/www;\n"
                                         "    location /conn { default_type text/plain; "
                                         "return 200 \"$connection $connection_requests $server_protocol\"; }\n"
                                         "    location /up/ { dav_methods PUT; create_full_put_path on; }\n"
                                         "    location /small/ { client_max_body_size 1k; dav_methods PUT; }\n"
                                         "  }\n"
                                         "}\n";
    // Built before the fork, so the child only sets its death signal and replaces itself with
    // nginx.
    std::string conf = d + "/nginx.conf";
    pid = fork();
    if (pid == 0) {
      // Goes down with the test process even when that one is killed.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      // "daemon off" keeps nginx as the direct child. Otherwise it would detach, and pid would
      // name a process that had already ended, of no use for the later signal and wait.
      execlp("nginx", "nginx", "-p", d.c_str(), "-c", conf.c_str(), "-g", "daemon off;", nullptr);
      // Reached only when exec failed. _exit skips the exit handlers and stdio buffers inherited
      // from the test process, which must run and be flushed just once, in the parent.
      _exit(127);
    }
    // False when the fork failed or either port stays closed, for example because nginx rejected
    // its configuration.
    ok = pid > 0 && WaitPort(port) && WaitPort(tls_port);
  }
  // Waits for the process after signalling it, so nginx no longer uses the directory when tmp is
  // destroyed; members go after this body has run.
  ~Nginx() {
    if (dir.empty()) return;
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // The transport takes the TLS server name from the URL, so requests go by "localhost", the name
  // the dial hook in the HTTP/2 case sets by hand.
  std::string TLSURL(const std::string& path) const {
    return "https://localhost:" + std::to_string(tls_port) + path;
  }
};

// Starts nginx on first use and shares it among the tests, so its files and connection serials
// carry over from one test to the next. The pointer is a static, which lets the lambda given to
// atexit use it without capturing it.
Nginx& SharedNginx() {
  static Nginx* n = new Nginx();  // stopped at exit by the atexit below
  static bool registered = [] {
    std::atexit([] { delete n; });
    return true;
  }();
  (void)registered;
  return *n;
}

// nginx names the connection that served each request, so reuse is checked from the server's side
// as well as from the pool's counts.
TEST(ClientNginx, KeepAliveReusesOneConnection) {
  Nginx& ng = SharedNginx();
  if (!ng.ok) GTEST_SKIP() << "nginx not available";
  auto t = std::make_shared<Transport>();
  Client c;
  c.transport = t;
  std::set<std::string> conns;
  for (int i = 1; i <= 4; i++) {
    Request req = MustRequest("GET", ng.URL("/conn"));
    auto r = c.Do(req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ((*r)->status_code, 200);
    EXPECT_EQ((*r)->status, "200 OK");
    EXPECT_EQ((*r)->proto, "HTTP/1.1");
    std::string body = ReadBody(**r);
    // "<connection serial> <requests on it> HTTP/1.1"
    auto sp = body.find(' ');
    // A second connection would add a second serial to the set.
    conns.insert(body.substr(0, sp));
    // The request counter must go up with the loop: the third pass expects "3 HTTP/1.1" after the
    // serial.
    EXPECT_EQ(body.substr(sp + 1), std::to_string(i) + " HTTP/1.1") << body;
  }
  EXPECT_EQ(conns.size(), 1u);
  EXPECT_EQ(t->OpenConnCount(), 1);
  EXPECT_EQ(t->IdleConnCount(), 1);
  // The count is checked right after this call, so closing must take the connections out of it
  // before returning.
  t->CloseIdleConnections();
  EXPECT_EQ(t->OpenConnCount(), 0);
}

// Sends 5 MiB with a known length and again in chunks, compares the file nginx stored, then
// fetches it with GET and HEAD. The upload, the download and the bodyless answer must all leave
// the connection reusable.
TEST(ClientNginx, UploadsLargeBodiesAndHead) {
  Nginx& ng = SharedNginx();
  if (!ng.ok) GTEST_SKIP() << "nginx not available";
  auto t = std::make_shared<Transport>();
  // With compression on, the transport would ask for gzip, and the Content-Length checks below
  // could no longer count on the plain file's size.
  t->disable_compression = true;
  Client c;
  c.transport = t;
  const std::string big = RandomBytes(5 << 20, 7);
  struct Case {
    const char* name;
    bool chunked;
  };
  for (const Case& tc : {Case{"known-length", false}, Case{"chunked", true}}) {
    SCOPED_TRACE(tc.name);
    static int run = 0;  // a new file each run, so that PUT creates it
    std::string file = std::string(tc.name) + "-" + std::to_string(++run) + ".bin";
    std::string path = "/up/" + file;
    std::shared_ptr<Body> body =
        tc.chunked ? std::shared_ptr<Body>(std::make_shared<TrickleBody>(big, 100000)) : std::make_shared<StringBody>(big);
    Request put = MustRequest("PUT", ng.URL(path), body);
    // -1 is what selects chunked framing; the string body announces its 5242880 bytes.
    EXPECT_EQ(put.content_length, tc.chunked ? -1 : static_cast<int64_t>(big.size()));
    auto r = c.Do(put);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ((*r)->status_code, 201);
    ReadBody(**r);
    // nginx stores a PUT under its root plus the URL path, so /up/x.bin becomes www/up/x.bin.
    std::ifstream f(ng.dir / "www" / "up" / file, std::ios::binary);
    std::string stored((std::istreambuf_iterator<char>(f)), {});
    // Compared with == inside EXPECT_TRUE, so that a failure prints the size and not megabytes of
    // random bytes.
    EXPECT_TRUE(stored == big) << "stored " << stored.size() << " bytes";

    // Download it again, then HEAD: no body, the length of the GET's body.
    Request get = MustRequest("GET", ng.URL(path));
    auto g = c.Do(get);
    ASSERT_TRUE(g.ok()) << g.error().Message();
    EXPECT_EQ((*g)->content_length, static_cast<int64_t>(big.size()));
    EXPECT_TRUE(ReadBody(**g) == big);
    Request head = MustRequest("HEAD", ng.URL(path));
    auto h = c.Do(head);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    EXPECT_EQ((*h)->content_length, static_cast<int64_t>(big.size()));
    // HEAD announces the full length but carries no body; a client that waited for those bytes
    // would hang here.
    EXPECT_EQ(ReadBody(**h), "");
  }
  // Everything above went over the one kept-alive connection.
  Request req = MustRequest("GET", ng.URL("/conn"));
  auto r = c.Do(req);
  ASSERT_TRUE(r.ok());
  std::string body = ReadBody(**r);
  // Two passes of PUT, GET and HEAD make 6 requests, so this one is the seventh on the connection.
  EXPECT_NE(body.find(" 7 HTTP/1.1"), std::string::npos) << body;
  t->CloseIdleConnections();
}

TEST(ClientNginx, StreamsLargeUploadsOverTLS) {
  Nginx& ng = SharedNginx();
  if (!ng.ok) GTEST_SKIP() << "nginx not available";
  // Custom TLS settings keep HTTP/1.1: the body goes out on one thread while
  // another reads the same TLS connection.
  auto t = std::make_shared<Transport>();
  t->tls_config = std::make_shared<tls::Config>();
  t->tls_config->root_cas = std::make_shared<tls::CertPool>();
  // Without this root the self-signed certificate would fail verification and no request would go
  // out.
  ASSERT_TRUE(t->tls_config->root_cas->AppendCertsFromPEM(ng.cert_pem));
  const std::string big = RandomBytes(3 << 20, 11);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "known length");
    static int run = 0;
    std::string file = "tls-" + std::to_string(++run) + ".bin";
    // In steps of 50000 the 3145728 bytes take 63 reads, so the chunked upload is made of many
    // writes on the TLS connection.
    std::shared_ptr<Body> body = chunked ? std::shared_ptr<Body>(std::make_shared<TrickleBody>(big, 50000))
                                         : std::make_shared<StringBody>(big);
    Request put = MustRequest("PUT", ng.TLSURL("/up/" + file), body);
    auto r = t->RoundTrip(put);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ((*r)->proto, "HTTP/1.1");
    EXPECT_EQ((*r)->status_code, 201);
    ReadBody(**r);
    std::ifstream f(ng.dir / "www" / "up" / file, std::ios::binary);
    std::string stored((std::istreambuf_iterator<char>(f)), {});
    EXPECT_TRUE(stored == big) << "stored " << stored.size() << " bytes";
  }
  EXPECT_EQ(t->OpenConnCount(), 1) << "both uploads went over one kept-alive connection";
  t->CloseIdleConnections();
}

// The location takes at most 1 KiB, so nginx can refuse the 32 MiB upload from its Content-Length
// alone. The transport has to report that answer even when the rest of the body can no longer be
// written.
TEST(ClientNginx, EarlyAnswerToALargeUpload) {
  Nginx& ng = SharedNginx();
  if (!ng.ok) GTEST_SKIP() << "nginx not available";
  auto t = std::make_shared<Transport>();
  Request put = MustRequest("PUT", ng.URL("/small/x.bin"), std::make_shared<StringBody>(std::string(32 << 20, 'x')));
  auto r = t->RoundTrip(put);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->status_code, 413);
  ReadBody(**r);
}

// The same early refusal from the engine's server: the handler answers without reading the body
// and asks for the connection to be closed. A write error on the upload must not hide the 413.
TEST(ClientEngine, EarlyAnswerToALargeUpload) {
  EngineServer s([](ResponseWriter& w, Request&) {
    w.Header().Set("Connection", "close");
    w.WriteHeader(413);
  });
  auto t = std::make_shared<Transport>();
  Request put = MustRequest("PUT", s.url + "/", std::make_shared<StringBody>(std::string(32 << 20, 'x')));
  auto r = t->RoundTrip(put);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->status_code, 413);
  ReadBody(**r);
}

// Tells an encoding the transport asked for itself, which it removes again, from one the caller
// asked for, which it must hand over untouched.
TEST(ClientNginx, TransparentGzipOnlyWhenWeAskedForIt) {
  Nginx& ng = SharedNginx();
  if (!ng.ok) GTEST_SKIP() << "nginx not available";
  std::string text;
  for (int i = 0; i < 2000; i++) text += "line " + std::to_string(i) + " of some compressible text\n";
  std::ofstream(ng.dir / "www" / "text.txt") << text;
  struct Case {
    const char* name;
    bool disable;
    const char* accept;  // set by the caller
    bool want_uncompressed;
    bool want_plain_body;
  };
  // The first two cases give the same plain text by different ways: compressed and unpacked by the
  // transport, or not compressed at all. Only the uncompressed flag tells them apart.
  for (const Case& tc : {Case{"transport asks", false, nullptr, true, true},
                         Case{"compression off", true, nullptr, false, true},
                         Case{"caller asks", false, "gzip", false, false}}) {
    SCOPED_TRACE(tc.name);
    auto t = std::make_shared<Transport>();
    t->disable_compression = tc.disable;
    Request req = MustRequest("GET", ng.URL("/text.txt"));
    // Setting the field by hand makes the caller responsible for decoding, so the gzip bytes and
    // the Content-Encoding header must both survive.
    if (tc.accept) req.header.Set("Accept-Encoding", tc.accept);
    auto r = t->RoundTrip(req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ((*r)->uncompressed, tc.want_uncompressed);
    std::string body = ReadBody(**r);
    if (tc.want_plain_body) {
      EXPECT_TRUE(body == text) << body.size();
      // After unpacking, the header must go too, or the caller would try to decode plain text.
      EXPECT_EQ((*r)->header.Get("Content-Encoding"), "");
    } else {
      EXPECT_EQ((*r)->header.Get("Content-Encoding"), "gzip");
      EXPECT_NE(body, text);
    }
  }
}

// Sixteen requests start together while no connection exists yet. They must end up on one HTTP/2
// session and not leave one connection per thread.
TEST(ClientNginx, Http2OverTLSSharesOneSession) {
  Nginx& ng = SharedNginx();
  if (!ng.ok) GTEST_SKIP() << "nginx not available";
  auto t = std::make_shared<Transport>();
  t->tls_config = std::make_shared<tls::Config>();
  t->tls_config->root_cas = std::make_shared<tls::CertPool>();
  ASSERT_TRUE(t->tls_config->root_cas->AppendCertsFromPEM(ng.cert_pem));
  t->force_attempt_http2 = true;

  std::vector<std::thread> th;
  std::mutex mu;
  std::vector<std::string> bodies;
  std::vector<std::string> errs;
  for (int i = 0; i < 16; i++) {
    th.emplace_back([&] {
      Request req = MustRequest("GET", ng.TLSURL("/conn"));
      auto r = t->RoundTrip(req);
      // Taken after the round trip, so the requests themselves still overlap; it guards the two
      // vectors.
      std::lock_guard<std::mutex> lk(mu);
      if (!r.ok()) {
        errs.push_back(r.error().Message());
        return;
      }
      EXPECT_EQ((*r)->proto, "HTTP/2.0");
      EXPECT_EQ((*r)->proto_major, 2);
      // In a thread's lambda ASSERT leaves just that lambda; the test goes on with the bodies the
      // other threads collected.
      ASSERT_NE((*r)->tls, nullptr);
      EXPECT_EQ((*r)->tls->negotiated_protocol, "h2");
      bodies.push_back(ReadBody(**r));
    });
  }
  for (auto& x : th) x.join();
  ASSERT_TRUE(errs.empty()) << errs[0];
  std::set<std::string> conns;
  for (const std::string& b : bodies) {
    EXPECT_NE(b.find("HTTP/2.0"), std::string::npos) << b;
    // The text before the first space is nginx's connection serial, the same for requests that
    // share a session.
    conns.insert(b.substr(0, b.find(' ')));
  }
  EXPECT_EQ(conns.size(), 1u) << "all requests on one HTTP/2 connection";
  EXPECT_EQ(t->OpenConnCount(), 1);

  // A large download over the session (flow control beyond the initial windows).
  const std::string big = RandomBytes(3 << 20, 11);
  std::ofstream(ng.dir / "www" / "h2big.bin", std::ios::binary) << big;
  Request req = MustRequest("GET", ng.TLSURL("/h2big.bin"));
  auto r = t->RoundTrip(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(ReadBody(**r) == big);

  // A TLS dial hook doing its own handshake: the protocol it agreed is used.
  auto hooked = std::make_shared<Transport>();
  std::atomic<int> dials{0};
  auto roots = t->tls_config->root_cas;
  // With this hook the transport leaves the whole handshake to it, so the roots, the server name
  // and the protocol list have to be set here. If "h2" were not offered, the connection would
  // speak HTTP/1.1.
  hooked->dial_tls = [&](const context::Context& ctx, std::string_view network,
                         std::string_view addr) -> Result<std::shared_ptr<net::Conn>> {
    dials++;
    auto cfg = std::make_shared<tls::Config>();
    cfg->root_cas = roots;
    cfg->server_name = "localhost";
    cfg->next_protos = {"h2", "http/1.1"};
    auto c = tls::Dial(ctx, net::Dialer{}, network, addr, cfg);
    if (!c.ok()) return c.error();
    return std::shared_ptr<net::Conn>(*c);
  };
  for (int i = 0; i < 2; i++) {
    Request hreq = MustRequest("GET", ng.TLSURL("/conn"));
    auto hr = hooked->RoundTrip(hreq);
    ASSERT_TRUE(hr.ok()) << hr.error().Message();
    EXPECT_EQ((*hr)->proto, "HTTP/2.0");
    EXPECT_NE(ReadBody(**hr).find("HTTP/2.0"), std::string::npos);
  }
  // The second request found the session the first one had dialled, so a connection made by the
  // hook is pooled like an ordinary one.
  EXPECT_EQ(dials.load(), 1);

  // An untrusted certificate is refused.
  auto plain = std::make_shared<Transport>();
  Request bad = MustRequest("GET", ng.TLSURL("/conn"));
  // This transport has no added root, so the self-signed certificate fails verification and the
  // request ends in an error instead of a response.
  auto br = plain->RoundTrip(bad);
  EXPECT_FALSE(br.ok());
}

// ---------------------------------------------------------------------------
// the engine's own server

// Ticket keys set on the caller's TLS config after the HTTP/2 set-up still
// encrypt the tickets: a second server holding only those keys resumes them.
TEST(ClientEngine, TicketKeysSetAfterHttp2SetupAreUsed) {
  const testsupport::TempDir tmp("quarn-client-tickets");
  std::filesystem::path dir = tmp.path();
  const std::string d = dir.string();
  testsupport::SelfSignedCert(d);
  auto cert = tls::Certificate::LoadX509KeyPair(d + "/cert.pem", d + "/key.pem");
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  std::ifstream cf(dir / "cert.pem");
  std::string cert_pem(std::istreambuf_iterator<char>(cf), {});
  const std::string key(32, 'k');

  struct TLSServer {
    // keys_after_setup decides whether the ticket key is set before or after ConfigureServer
    // receives the config. In the second order the change to cfg has to reach a server that is
    // already configured.
    TLSServer(const tls::Certificate& c, const std::string& ticket_key, bool keys_after_setup) {
      srv.handler = std::make_shared<HandlerFunc>([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
      auto cfg = std::make_shared<tls::Config>();
      cfg->certificates = {c};
      cfg->next_protos = {"h2", "http/1.1"};
      if (!keys_after_setup) {
        EXPECT_FALSE(cfg->SetSessionTicketKeys({ticket_key}));
      }
      EXPECT_FALSE(h2.ConfigureServer(srv, cfg));
      if (keys_after_setup) {
        EXPECT_FALSE(cfg->SetSessionTicketKeys({ticket_key}));
      }
      auto l = net::Listen("tcp", "127.0.0.1:0");
      EXPECT_TRUE(l.ok());
      listener = *l;
      addr = listener->Addr().String();
      url = "https://localhost:" + addr.substr(addr.rfind(':') + 1) + "/";
      serve = std::thread([this] { (void)srv.Serve(listener); });
    }
    ~TLSServer() {
      srv.Close();
      serve.join();
    }
    Server srv;
    H2Server h2;
    std::shared_ptr<net::Listener> listener;
    std::string url, addr;
    std::thread serve;
  };

  auto client_cfg = std::make_shared<tls::Config>();
  client_cfg->root_cas = std::make_shared<tls::CertPool>();
  ASSERT_TRUE(client_cfg->root_cas->AppendCertsFromPEM(cert_pem));
  // Shared by the transports that fetch creates: the ticket stored while talking to the first
  // server is offered to the second. Both are addressed as localhost, on different ports.
  client_cfg->client_session_cache = std::make_shared<tls::ClientSessionCache>();
  // Makes a new transport for each call, so no pooled connection can take the place of a
  // handshake. Returns whether that handshake resumed an earlier session.
  auto fetch = [&](const TLSServer& s) -> bool {
    auto t = std::make_shared<Transport>();
    t->tls_config = client_cfg;
    t->force_attempt_http2 = true;
    std::string addr = s.addr;
    // Dials the server's numeric address while the URL, and with it the TLS name, stays localhost.
    t->dial = [addr](const context::Context& ctx, std::string_view network,
                     std::string_view) -> Result<std::shared_ptr<net::Conn>> { return net::Dial(ctx, network, addr); };
    Request req = MustRequest("GET", s.url);
    auto r = t->RoundTrip(req);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (!r.ok()) return false;
    EXPECT_EQ(ReadBody(**r), "ok");
    return (*r)->tls && (*r)->tls->did_resume;
  };
  {
    TLSServer first(*cert, key, /*keys_after_setup=*/true);
    // The cache is still empty, so this is a full handshake; it leaves behind the ticket used
    // below.
    EXPECT_FALSE(fetch(first));
  }
  TLSServer second(*cert, key, /*keys_after_setup=*/false);
  // The first server is gone by now. Its ticket can be opened here just because both were given
  // the same 32-byte key.
  EXPECT_TRUE(fetch(second)) << "the ticket was not made with the keys set on the caller's config";
}

struct Proto {
  const char* name;
  bool h2c;
};
const Proto kProtos[] = {{"http/1.1", false}, {"h2c", true}};

std::shared_ptr<Transport> NewTransport(bool h2c) {
  auto t = std::make_shared<Transport>();
  t->h2c = h2c;
  return t;
}

// Eight requests start together on a transport that speaks HTTP/2 from the first byte. One
// accepted connection and overlapping handlers show that they were multiplexed and not queued one
// after another.
TEST(ClientEngine, H2cPriorKnowledgeMultiplexes) {
  std::atomic<int> inflight{0};
  std::atomic<int> max_inflight{0};
  EngineServer s(
      [&](ResponseWriter& w, Request& r) {
        int n = ++inflight;
        int m = max_inflight.load();
        // Raises the maximum without a lock. A failed exchange loads the current value into m, so
        // the loop ends either when n was stored or when another handler had already recorded as
        // many.
        while (n > m && !max_inflight.compare_exchange_weak(m, n)) {
        }
        (void)context::Sleep(r.ctx, timeutil::Millisecond * 100);
        --inflight;
        w.Header().Set("Content-Type", "text/plain");
        (void)w.Write(r.proto);
      },
      true);
  auto t = NewTransport(true);
  std::vector<std::thread> th;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; i++) {
    th.emplace_back([&] {
      Request req = MustRequest("GET", s.url + "/x");
      auto r = t->RoundTrip(req);
      if (!r.ok()) {
        ADD_FAILURE() << r.error().Message();
        return;
      }
      EXPECT_EQ((*r)->proto, "HTTP/2.0");
      EXPECT_EQ(ReadBody(**r), "HTTP/2.0");
      ok++;
    });
  }
  for (auto& x : th) x.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(s.accepted.load(), 1);
  EXPECT_GT(max_inflight.load(), 1) << "requests ran concurrently on the session";
}

// Sends 6 MiB to a handler that reads it completely before echoing it. Over HTTP/2 the transfer
// stalls in either direction unless the receiver keeps reopening the flow-control windows.
TEST(ClientEngine, LargeBodiesBothWays) {
  EngineServer s(
      [](ResponseWriter& w, Request& r) {
        std::string body;
        if (Error e = ReadAll(*r.body, body)) {
          // Turns a failed read into a status the test checks, instead of an echo that is merely
          // too short.
          w.WriteHeader(500);
          return;
        }
        (void)w.Write(body);  // echoed, beyond every flow-control window
      },
      true);
  const std::string big = RandomBytes(6 << 20, 3);
  for (const Proto& p : kProtos) {
    for (bool known_length : {true, false}) {
      SCOPED_TRACE(std::string(p.name) + (known_length ? " known length" : " unknown length"));
      auto t = NewTransport(p.h2c);
      std::shared_ptr<Body> body = known_length ? std::shared_ptr<Body>(std::make_shared<StringBody>(big))
                                                : std::make_shared<TrickleBody>(big, 50000);
      Request req = MustRequest("POST", s.url + "/echo", body);
      auto r = t->RoundTrip(req);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ((*r)->status_code, 200);
      Error e;
      // The error is fetched separately, so a body that broke off is not mistaken for one that
      // ended normally.
      std::string got = ReadBody(**r, &e);
      EXPECT_FALSE(e) << e.Message();
      EXPECT_TRUE(got == big) << got.size();
    }
  }
}

// A Close from one thread must wake a Read that waits in another, for both protocols.
TEST(ClientEngine, ClosingABodyEarlyFromAnotherThread) {
  EngineServer s(
      [](ResponseWriter& w, Request& r) {
        (void)w.Write("start ");
        ResponseController(w).Flush();
        // Holds the response open for at most a second, and ends sooner when the client goes away.
        r.ctx.WaitFor(timeutil::Second);
      },
      true);
  for (const Proto& p : kProtos) {
    SCOPED_TRACE(p.name);
    auto t = NewTransport(p.h2c);
    Request req = MustRequest("GET", s.url + "/");
    auto r = t->RoundTrip(req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    char buf[64];
    auto n = (*r)->body->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    std::shared_ptr<Body> body = (*r)->body;
    // The lambda keeps its own reference to the body, and the 100 ms pause gives the second Read
    // time to be waiting when Close comes.
    std::thread closer([body] {
      std::this_thread::sleep_for(100ms);
      (void)body->Close();
    });
    auto start = std::chrono::steady_clock::now();
    auto n2 = body->Read(buf, sizeof buf);
    closer.join();
    EXPECT_FALSE(n2.ok());
    // The handler would finish by itself after a second. Less than 900 ms means that Close ended
    // the read, not the end of the response.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_FALSE(body->Read(buf, sizeof buf).ok());
    if (!p.h2c) {
      // An unfinished HTTP/1 exchange cannot be resumed: the connection is gone.
      EXPECT_EQ(t->OpenConnCount(), 0);
    }
    EXPECT_EQ(t->IdleConnCount(), 0);
  }
}

// After each of these exchanges the client must know, from the status and the method, that no body
// follows. Waiting for one would hang, and misjudging the end would spoil the connection for the
// next request.
TEST(ClientEngine, ResponsesWithoutBodyKeepTheConnection) {
  EngineServer s([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/204") {
      w.WriteHeader(204);
    } else if (r.url.path == "/304") {
      w.WriteHeader(304);
    } else {
      // Announced for HEAD as well, where the handler writes nothing.
      w.Header().Set("Content-Length", "11");
      (void)w.Write(r.method == "HEAD" ? "" : "hello world");
    }
  });
  auto t = NewTransport(false);
  struct Case {
    const char* method;
    const char* path;
    int status;
    int64_t length;
    const char* body;
  };
  // The length is what the response announces, not what is read: HEAD / gives 11 with an empty
  // body. GET with 204 or 304 gives 0, and HEAD with 204, where nothing is announced, gives -1.
  const Case cases[] = {
      {"GET", "/204", 204, 0, ""},  {"GET", "/304", 304, 0, ""},     {"HEAD", "/", 200, 11, ""},
      {"GET", "/", 200, 11, "hello world"}, {"HEAD", "/204", 204, -1, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path);
    Request req = MustRequest(tc.method, s.url + tc.path);
    auto r = t->RoundTrip(req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ((*r)->status_code, tc.status);
    EXPECT_EQ((*r)->content_length, tc.length);
    EXPECT_EQ(ReadBody(**r), tc.body);
  }
  EXPECT_EQ(s.accepted.load(), 1) << "every exchange left the connection reusable";
}

// With two streams allowed per session, five parallel requests must open further connections
// instead of exceeding the limit or failing.
TEST(ClientEngine, RespectsThePeersStreamLimit) {
  std::mutex mu;
  std::map<std::string, int> inflight;  // per client connection
  int worst = 0;
  EngineServer s(
      [&](ResponseWriter& w, Request& r) {
        {
          std::lock_guard<std::mutex> lk(mu);
          // remote_addr differs per client connection, so worst ends up as the highest number of
          // requests that ran together on any single one.
          worst = std::max(worst, ++inflight[r.remote_addr]);
        }
        if (r.url.path == "/slow") (void)context::Sleep(r.ctx, timeutil::Millisecond * 200);
        {
          std::lock_guard<std::mutex> lk(mu);
          --inflight[r.remote_addr];
        }
        (void)w.Write("ok");
      },
      true);
  // Set before the first request, so that the session it opens already announces the limit.
  s.h2.options.max_concurrent_streams = 2;
  auto t = NewTransport(true);
  {
    // The first exchange brings the server's settings.
    Request req = MustRequest("GET", s.url + "/");
    auto r = t->RoundTrip(req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ReadBody(**r);
  }
  std::vector<std::thread> th;
  std::atomic<int> ok{0};
  for (int i = 0; i < 5; i++) {
    th.emplace_back([&] {
      Request req = MustRequest("GET", s.url + "/slow");
      auto r = t->RoundTrip(req);
      if (r.ok() && ReadBody(**r) == "ok") ok++;
    });
  }
  for (auto& x : th) x.join();
  EXPECT_EQ(ok.load(), 5);
  // Checks the limit per connection; the total running at once may be higher, spread over several
  // sessions.
  EXPECT_LE(worst, 2);
  // Full sessions made the transport open more connections, but no more than
  // five requests two at a time need (how many overlapped depends on timing).
  EXPECT_GE(s.accepted.load(), 2);
  EXPECT_LE(s.accepted.load(), 3);
}

// Two 103 responses come before the final one. Each must reach the hook with the header it was
// sent with, and neither may leak into the final response.
TEST(ClientEngine, InformationalResponsesReachTheTrace) {
  EngineServer s(
      [](ResponseWriter& w, Request&) {
        w.Header().Set("Link", "</a.css>; rel=preload");
        w.WriteHeader(103);
        w.Header().Set("Link", "</b.js>; rel=preload");
        w.WriteHeader(103);
        // The handler's header map is kept between the informational responses, so the field has
        // to be removed or the final response would carry it too.
        w.Header().Del("Link");
        (void)w.Write("final");
      },
      true);
  for (const Proto& p : kProtos) {
    SCOPED_TRACE(p.name);
    auto t = NewTransport(p.h2c);
    auto trace = std::make_shared<ClientTrace>();
    std::vector<std::string> seen;
    trace->got_1xx = [&](int code, const Header& h) {
      seen.push_back(std::to_string(code) + " " + std::string(h.Get("Link")));
      // An empty Error tells the transport to go on to the next response.
      return Error();
    };
    Request req = MustRequest("GET", s.url + "/", nullptr, WithClientTrace(context::Background(), trace));
    auto r = t->RoundTrip(req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ((*r)->status_code, 200);
    EXPECT_EQ(ReadBody(**r), "final");
    EXPECT_EQ((*r)->header.Get("Link"), "");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "103 </a.css>; rel=preload");
    EXPECT_EQ(seen[1], "103 </b.js>; rel=preload");

    // An error from the callback aborts the request.
    trace->got_1xx = [](int, const Header&) { return errors::New("no early hints here"); };
    Request req2 = MustRequest("GET", s.url + "/", nullptr, WithClientTrace(context::Background(), trace));
    auto r2 = t->RoundTrip(req2);
    ASSERT_FALSE(r2.ok());
    // The transport hands back the hook's own error; the operation and URL would be put in front
    // by Client.
    EXPECT_EQ(r2.error().Message(), "no early hints here");
  }
}

// Sends a trailer with the request and expects another with the response, each readable once its
// body has been read to the end.
TEST(ClientEngine, TrailersBothWays) {
  EngineServer s(
      [](ResponseWriter& w, Request& r) {
        std::string body;
        Error e = ReadAll(*r.body, body);
        // Announces the name before the header goes out; the value set after the body is then sent
        // as a trailer.
        w.Header().Set("Trailer", "X-Body-Len");
        // Valid here because ReadAll has already reached the end of the request body, where the
        // trailer arrives.
        w.Header().Set("X-Got-Trailer", std::string(r.trailer.Get("X-Checksum")));
        (void)w.Write(e ? "read error" : body);
        w.Header().Set("X-Body-Len", std::to_string(body.size()));
      },
      true);
  for (const Proto& p : kProtos) {
    SCOPED_TRACE(p.name);
    auto t = NewTransport(p.h2c);
    Request req = MustRequest("POST", s.url + "/", std::make_shared<StringBody>("hello trailers"));
    // Has to be set before RoundTrip, which is when the trailer values to send are settled.
    req.trailer.Set("X-Checksum", "abc123");
    auto r = t->RoundTrip(req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ((*r)->header.Get("X-Got-Trailer"), "abc123");
    EXPECT_EQ((*r)->trailer.Get("X-Body-Len"), "") << "trailer values come with the end of the body";
    EXPECT_EQ(ReadBody(**r), "hello trailers");
    // "hello trailers" has 14 bytes, as counted by the handler.
    EXPECT_EQ((*r)->trailer.Get("X-Body-Len"), "14");
    // Dropped by the caller, the response is freed: nothing of the exchange
    // (its stream, its body) keeps it alive.
    std::weak_ptr<Response> dropped = *r;
    (*r).reset();
    EXPECT_TRUE(dropped.expired());
  }
}

// The handler stays silent for a second while the transport allows 200 ms for the headers.
TEST(ClientEngine, ResponseHeaderTimeout) {
  EngineServer s(
      [](ResponseWriter& w, Request& r) {
        (void)context::Sleep(r.ctx, timeutil::Second);
        (void)w.Write("late");
      },
      true);
  for (const Proto& p : kProtos) {
    // Without a body, and with one sent alongside the response (the time-out
    // runs from its end).
    for (bool with_body : {false, true}) {
      SCOPED_TRACE(std::string(p.name) + (with_body ? " with a body" : ""));
      auto t = NewTransport(p.h2c);
      t->response_header_timeout = timeutil::Millisecond * 200;
      Request req = with_body ? MustRequest("POST", s.url + "/", std::make_shared<TrickleBody>("some body"))
                              : MustRequest("GET", s.url + "/");
      auto start = std::chrono::steady_clock::now();
      auto r = t->RoundTrip(req);
      auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(errors::Is(r.error(), ErrResponseHeaderTimeout())) << r.error().Message();
      EXPECT_EQ(r.error().Message(), "net/http: timeout awaiting response headers");
      // Well under the handler's second, so the time-out ended the call and not the late answer.
      // The lower bound of 150 ms leaves slack below the configured 200 ms but still catches a
      // transport that gives up at once.
      EXPECT_LT(took, 900ms);
      EXPECT_GE(took, 150ms);
    }
  }
}

// Cancels the request's context while a body read waits. The read must fail with the context's
// error, an HTTP/2 handler must notice, and the transport must still serve another request.
TEST(ClientEngine, CancelMidBody) {
  // HTTP/2 handlers that saw their stream end. Shared with the handlers: the
  // last one may see its end after the test is over.
  auto saw_cancel = std::make_shared<std::atomic<int>>(0);
  EngineServer s(
      [saw_cancel](ResponseWriter& w, Request& r) {
        (void)w.Write("first part ");
        ResponseController(w).Flush();
        // Until the client goes away (or a while).
        if (r.ctx.WaitFor(timeutil::Second) && r.proto == "HTTP/2.0") (*saw_cancel)++;
      },
      true);
  for (const Proto& p : kProtos) {
    SCOPED_TRACE(p.name);
    auto t = NewTransport(p.h2c);
    auto [ctx, cancel] = context::WithCancel(context::Background());
    Request req = MustRequest("GET", s.url + "/", nullptr, ctx);
    auto r = t->RoundTrip(req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    char buf[64];
    auto n = (*r)->body->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf, *n), "first part ");
    // The init capture copies the cancel function; before C++20 a lambda cannot capture a
    // structured binding directly.
    std::thread canceller([c = cancel] {
      std::this_thread::sleep_for(100ms);
      c();
    });
    auto start = std::chrono::steady_clock::now();
    auto n2 = (*r)->body->Read(buf, sizeof buf);
    canceller.join();
    ASSERT_FALSE(n2.ok());
    // The cause must be the cancellation itself, not the closed socket or reset stream that
    // carried it out.
    EXPECT_TRUE(errors::Is(n2.error(), context::Canceled())) << n2.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    (void)(*r)->body->Close();
    if (p.h2c) {
      // The stream was reset: the handler's context ended at once.
      for (int i = 0; i < 50 && saw_cancel->load() == 0; i++) std::this_thread::sleep_for(10ms);
      // The polling lasts about half a second, less than the handler's own one-second wait.
      // HTTP/1.1 handlers are not counted, so the pass before this one leaves the counter at 0.
      EXPECT_EQ(saw_cancel->load(), 1);
    }
    // The transport keeps working for other requests.
    Request again = MustRequest("GET", s.url + "/", nullptr);
    auto [c2, cancel2] = context::WithTimeout(context::Background(), timeutil::Millisecond * 300);
    // Replaces the background context the request was built with. The handler flushes its first
    // part at once, so the headers arrive in time and the 300 ms run out during the body read.
    again.ctx = c2;
    auto r2 = t->RoundTrip(again);
    ASSERT_TRUE(r2.ok()) << r2.error().Message();
    Error e;
    std::string b = ReadBody(**r2, &e);
    EXPECT_TRUE(errors::Is(e, context::DeadlineExceeded())) << e.Message();
    cancel2();
  }
}

// The context's end racing the exchange's own end, the transport (and so the
// connection) dropped at once: the hook that closes the socket must be done
// with the connection before it goes, and the outcome is whole or cancelled.
TEST(ClientEngine, CancelRacingTheEndOfTheExchange) {
  EngineServer s([](ResponseWriter& w, Request&) { (void)w.Write("whole body"); });
  for (int i = 0; i < 200; i++) {
    auto t = NewTransport(false);
    auto [ctx, cancel] = context::WithCancel(context::Background());
    Request req = MustRequest("GET", s.url + "/", nullptr, ctx);
    std::thread canceller([c = cancel, i] {
      // Odd rounds give up the processor first, which shifts the moment of the cancel relative to
      // the exchange.
      if (i % 2) std::this_thread::yield();
      c();
    });
    auto r = t->RoundTrip(req);
    Error e;
    std::string b;
    if (r.ok()) b = ReadBody(**r, &e);
    canceller.join();
    // Success must mean the complete body; a shortened one without an error would fail the
    // comparison.
    if (r.ok() && !e) {
      EXPECT_EQ(b, "whole body");
    } else {
      // The cancel may strike before the headers or during the body, so the error is taken from
      // whichever step failed.
      const Error& err = r.ok() ? e : r.error();
      EXPECT_TRUE(errors::Is(err, context::Canceled())) << err.Message();
    }
    if (r.ok()) (void)(*r)->body->Close();
    // Overwriting r drops the response, and with it the body, before the transport itself goes.
    r = errors::New("dropped");
    t.reset();
  }
}

// The handler sends nothing until the request goes away or a second has passed, so the 150 ms
// deadline expires before any response header exists.
TEST(ClientEngine, CancelWhileWaitingForHeaders) {
  EngineServer s([](ResponseWriter&, Request& r) { r.ctx.WaitFor(timeutil::Second); }, true);
  for (const Proto& p : kProtos) {
    SCOPED_TRACE(p.name);
    auto t = NewTransport(p.h2c);
    auto [ctx, cancel] = context::WithTimeout(context::Background(), timeutil::Millisecond * 150);
    Request req = MustRequest("GET", s.url + "/", nullptr, ctx);
    auto r = t->RoundTrip(req);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(errors::Is(r.error(), context::DeadlineExceeded())) << r.error().Message();
    cancel();
  }
}

// Three requests compete for the single connection allowed. One holds it while its handler waits
// for release, and the other two have to queue in the transport.
TEST(ClientEngine, MaxConnsPerHostWaitsForAFreeConnection) {
  std::atomic<bool> release{false};
  std::atomic<int> served{0};
  EngineServer s([&](ResponseWriter& w, Request&) {
    while (!release.load()) std::this_thread::sleep_for(5ms);
    served++;
    (void)w.Write("ok");
  });
  auto t = NewTransport(false);
  t->max_conns_per_host = 1;
  std::vector<std::thread> th;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; i++) {
    th.emplace_back([&] {
      Request req = MustRequest("GET", s.url + "/");
      auto r = t->RoundTrip(req);
      if (r.ok() && ReadBody(**r) == "ok") ok++;
    });
  }
  // Time for the three threads to reach the pool; a limit that did not hold would show a second
  // accepted connection here.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s.accepted.load(), 1);
  EXPECT_EQ(t->OpenConnCount(), 1);
  // A waiting request gives up when its context ends.
  {
    // A fourth request joins the queue and leaves it when its deadline passes. It must not reach
    // the server, which is why served ends at 3.
    auto [ctx, cancel] = context::WithTimeout(context::Background(), timeutil::Millisecond * 100);
    Request req = MustRequest("GET", s.url + "/", nullptr, ctx);
    auto r = t->RoundTrip(req);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(errors::Is(r.error(), context::DeadlineExceeded())) << r.error().Message();
    cancel();
  }
  // Lets the handlers finish; joining the threads before this would wait forever.
  release = true;
  for (auto& x : th) x.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(served.load(), 3);
  EXPECT_EQ(s.accepted.load(), 1) << "the waiting requests took the freed connection";
}

// Many threads at once on one pool, as the loops of a proxy are: every request
// succeeds, the limits hold throughout, and once all are done the connections
// left are exactly the idle ones (none lost or counted twice by the lock's
// take-and-give-back under contention).
TEST(ClientEngine, ContendedPoolKeepsItsCounts) {
  EngineServer s([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  struct Case {
    const char* name;
    int max_idle_per_host;
    int max_conns_per_host;
  };
  // In the first case connections are unlimited but just three may stay idle, so surplus ones are
  // closed on return. In the second, eight threads share three connections and have to wait for
  // one another.
  for (const Case& c : {Case{"idle limit below the threads", 3, 0}, Case{"connection limit", 8, 3}}) {
    SCOPED_TRACE(c.name);
    auto t = NewTransport(false);
    t->max_idle_conns_per_host = c.max_idle_per_host;
    t->max_conns_per_host = c.max_conns_per_host;
    constexpr int kThreads = 8, kEach = 200;
    std::atomic<int> ok{0}, over{0};
    std::vector<std::thread> th;
    for (int i = 0; i < kThreads; i++) {
      th.emplace_back([&] {
        for (int k = 0; k < kEach; k++) {
          Request req = MustRequest("GET", s.url + "/");
          auto r = t->RoundTrip(req);
          if (r.ok() && ReadBody(**r) == "ok") ok++;
          // Sampled by each thread after its own request, while the others are still taking and
          // returning connections, so a limit exceeded for a moment can be caught too.
          if (c.max_conns_per_host > 0 && t->OpenConnCount() > c.max_conns_per_host) over++;
          if (t->IdleConnCount() > c.max_idle_per_host) over++;
        }
      });
    }
    for (auto& x : th) x.join();
    // 8 threads with 200 requests each make 1600 successes.
    EXPECT_EQ(ok.load(), kThreads * kEach);
    EXPECT_EQ(over.load(), 0);
    EXPECT_GE(t->IdleConnCount(), 1);
    EXPECT_LE(t->IdleConnCount(), c.max_idle_per_host);
    // With no request running, an open connection that is not idle would be one the pool lost
    // track of, and the opposite would be one counted twice.
    EXPECT_EQ(t->IdleConnCount(), t->OpenConnCount()) << "every connection left is idle and counted once";
    t->CloseIdleConnections();
    EXPECT_EQ(t->OpenConnCount(), 0);
    EXPECT_EQ(t->IdleConnCount(), 0);
  }
}

// A connection left idle for 150 ms must be closed by the transport without a further request to
// trigger it, and the server must see it go.
TEST(ClientEngine, IdleTimeoutClosesPooledConnections) {
  EngineServer s([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, true);
  for (const Proto& p : kProtos) {
    SCOPED_TRACE(p.name);
    // The server lives through both passes, so the closing is measured against the count before
    // this one.
    int closed_before = s.closed.load();
    auto t = NewTransport(p.h2c);
    t->idle_conn_timeout = timeutil::Millisecond * 150;
    Request req = MustRequest("GET", s.url + "/");
    auto r = t->RoundTrip(req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(ReadBody(**r), "ok");
    EXPECT_EQ(t->OpenConnCount(), 1);
    for (int i = 0; i < 100 && t->OpenConnCount() > 0; i++) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(t->OpenConnCount(), 0);
    if (p.h2c) {
      // For HTTP/2 the server is asked for its live sessions, not for closed connections.
      for (int i = 0; i < 100 && s.h2.SessionCount() > 0; i++) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(s.h2.SessionCount(), 0) << "the server saw the session end";
    } else {
      for (int i = 0; i < 100 && s.closed.load() == closed_before; i++) std::this_thread::sleep_for(10ms);
      EXPECT_GT(s.closed.load(), closed_before) << "the server saw the connection close";
    }
  }
}

TEST(ClientEngine, IdleSweepClosesEachConnectionAfterItsOwnIdleTime) {
  // Two pooled connections that went idle at different times: the older one
  // closes first, the newer one still later (one sweep re-arms for it).
  EngineServer s1([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, true);
  EngineServer s2([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, true);
  auto t = NewTransport(false);
  t->idle_conn_timeout = timeutil::Millisecond * 400;
  // Returns nothing, so the ASSERT macro may be used inside it.
  auto get = [&](const std::string& url) {
    Request req = MustRequest("GET", url + "/");
    auto r = t->RoundTrip(req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(ReadBody(**r), "ok");
  };
  auto start = std::chrono::steady_clock::now();
  get(s1.url);
  std::this_thread::sleep_until(start + 250ms);
  get(s2.url);
  EXPECT_EQ(t->OpenConnCount(), 2);
  std::this_thread::sleep_until(start + 520ms);
  // The first connection goes idle near 0 ms and is due at 400, the second near 250 ms and is due
  // at 650. At 520 ms just the second may be left.
  EXPECT_EQ(t->OpenConnCount(), 1) << "the first connection outlived its idle time, or the second went early";
  for (int i = 0; i < 100 && t->OpenConnCount() > 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(t->OpenConnCount(), 0);

  // Reused before its time is up, a connection starts a new idle time.
  int accepted = s1.accepted.load();
  get(s1.url);
  std::this_thread::sleep_for(300ms);
  get(s1.url);
  // The third request comes about 600 ms after the first, beyond the 400 ms limit, but no single
  // pause exceeds 300 ms. One new accepted connection therefore shows that each use restarted the
  // idle time.
  std::this_thread::sleep_for(300ms);
  get(s1.url);
  EXPECT_EQ(s1.accepted.load(), accepted + 1) << "a connection in use again was closed as idle";
}

// Three parallel requests fill the pool beyond its limits, then a fourth shows whether something
// was kept. A case that pools at least one connection stays at 3 accepted; a case that pools none
// needs a fourth.
TEST(ClientEngine, IdleLimitsAndConnectionClose) {
  struct Case {
    const char* name;
    int per_host;
    int max_idle;
    bool no_keep_alive;
    const char* path;
    int want_idle;      // pooled after three parallel requests
    int want_accepted;  // after those three and one more in sequence
  };
  const Case cases[] = {
      {"per-host limit 1", 1, 100, false, "/", 1, 3},
      {"default per-host limit 2", 0, 100, false, "/", 2, 3},
      {"overall limit 1", 5, 1, false, "/", 1, 3},
      {"keep-alive off", 2, 100, true, "/", 0, 4},
      {"server says close", 2, 100, false, "/close", 0, 4},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::atomic<int> arrived{0};
    EngineServer s([&](ResponseWriter& w, Request& r) {
      // Hold the first three until all have arrived, so that they use three connections.
      arrived++;
      // Gives up after about a second so that a lost request cannot hang the test. The fourth
      // request does not wait here, as arrived is already past 3.
      for (int i = 0; i < 200 && arrived.load() < 3; i++) (void)context::Sleep(r.ctx, timeutil::Millisecond * 5);
      if (r.url.path == "/close") w.Header().Set("Connection", "close");
      // Reports back whether the client asked for the close. With keep-alive off it must; when the
      // server is the one closing, it must not.
      w.Header().Set("X-Close-Asked", r.close ? "yes" : "no");
      (void)w.Write("ok");
    });
    auto t = NewTransport(false);
    t->max_idle_conns_per_host = tc.per_host;
    t->max_idle_conns = tc.max_idle;
    t->disable_keep_alives = tc.no_keep_alive;
    std::vector<std::thread> th;
    for (int i = 0; i < 3; i++) {
      th.emplace_back([&] {
        Request req = MustRequest("GET", s.url + tc.path);
        auto r = t->RoundTrip(req);
        ASSERT_TRUE(r.ok()) << r.error().Message();
        EXPECT_EQ((*r)->header.Get("X-Close-Asked"), tc.no_keep_alive ? "yes" : "no");
        EXPECT_EQ(ReadBody(**r), "ok");
      });
    }
    for (auto& x : th) x.join();
    EXPECT_EQ(s.accepted.load(), 3);
    EXPECT_EQ(t->IdleConnCount(), tc.want_idle);
    // Equal to the idle count: connections over the limit must be closed, not just left out of the
    // pool.
    EXPECT_EQ(t->OpenConnCount(), tc.want_idle);
    Request req = MustRequest("GET", s.url + tc.path);
    auto r = t->RoundTrip(req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(ReadBody(**r), "ok");
    EXPECT_EQ(s.accepted.load(), tc.want_accepted);
  }
}

// The pooled connection is already closed on the server's side when the second request picks it. A
// GET may be repeated, so the transport has to try again on a new connection without the caller
// noticing.
TEST(ClientEngine, RetriesIdempotentRequestWhenServerClosedIdleConnection) {
  // The server drops keep-alive connections idle for 100 ms.
  EngineServer s([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, false, timeutil::Millisecond * 100);
  auto t = NewTransport(false);
  Request req = MustRequest("GET", s.url + "/");
  auto r = t->RoundTrip(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ReadBody(**r), "ok");
  EXPECT_EQ(t->IdleConnCount(), 1);
  for (int i = 0; i < 100 && s.closed.load() == 0; i++) std::this_thread::sleep_for(10ms);
  // Makes sure the stale state really exists; otherwise the second request could simply succeed on
  // the old connection.
  ASSERT_EQ(s.closed.load(), 1);
  auto trace = std::make_shared<ClientTrace>();
  std::vector<bool> reused;
  // Called for each connection chosen, so the failed attempt and the retry leave one entry each.
  trace->got_conn = [&](bool re) { reused.push_back(re); };
  Request again = MustRequest("GET", s.url + "/", nullptr, WithClientTrace(context::Background(), trace));
  auto r2 = t->RoundTrip(again);
  ASSERT_TRUE(r2.ok()) << r2.error().Message();
  EXPECT_EQ(ReadBody(**r2), "ok");
  EXPECT_EQ(s.accepted.load(), 2);
  ASSERT_EQ(reused.size(), 2u);
  EXPECT_TRUE(reused[0]) << "the stale pooled connection was tried first";
  EXPECT_FALSE(reused[1]);
}

// Makes t dial the server at url and note, for each dial, the dialling data its
// context carries.
void RecordDialArgs(Transport& t, const std::string& url, std::vector<const void*>& dialled_with) {
  // The URL without its scheme is the address to dial, copied into the hook. The list is held by
  // reference and has no lock, so it must outlive the transport's dialling and suits requests made
  // one at a time.
  t.dial = [addr = url.substr(std::strlen("http://")), &dialled_with](
               const context::Context& ctx, std::string_view network,
               std::string_view) -> Result<std::shared_ptr<net::Conn>> {
    dialled_with.push_back(DialArgOf(ctx));
    return net::Dial(ctx, network, addr);
  };
}

// A round trip's trace and dialling data ride on the request: the trace hears of
// every round trip (and wins over one in the context), the dial hook gets the data
// only when the round trip dials, and neither outlives the request's use of them.
TEST(ClientEngine, TraceAndDialArgTravelOnTheRequest) {
  EngineServer s([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  auto t = NewTransport(false);
  std::vector<const void*> dialled_with;
  RecordDialArgs(*t, s.url, dialled_with);
  // Their addresses are what is compared; the values are not read.
  const int first_arg = 1, second_arg = 2;
  struct Case {
    const char* name;
    const void* dial_arg;
    bool context_trace_too;
    bool want_reused;
  };
  const Case cases[] = {
      {"first dials with its data", &first_arg, false, false},
      {"a reused connection dials nothing", &second_arg, true, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto on_request = std::make_shared<ClientTrace>();
    std::vector<bool> reused;
    on_request->got_conn = [&](bool re) { reused.push_back(re); };
    auto in_context = std::make_shared<ClientTrace>();
    int context_calls = 0;
    // Must stay at 0: it would count if the transport preferred the context's trace, or told both.
    in_context->got_conn = [&](bool) { context_calls++; };
    Request req = MustRequest("GET", s.url + "/", nullptr,
                              tc.context_trace_too ? WithClientTrace(context::Background(), in_context)
                                                   : context::Background());
    req.trace = on_request;
    req.dial_arg = tc.dial_arg;
    auto r = t->RoundTrip(req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(ReadBody(**r), "ok");
    ASSERT_EQ(reused.size(), 1u);
    EXPECT_EQ(reused[0], tc.want_reused);
    EXPECT_EQ(context_calls, 0) << "the request's own trace is the one told";
    // Reset has to let go of both, or a reused Request would carry the old hooks and dialling data
    // into its next exchange.
    req.Reset();
    EXPECT_EQ(req.trace, nullptr);
    EXPECT_EQ(req.dial_arg, nullptr);
  }
  ASSERT_EQ(dialled_with.size(), 1u);
  // Two requests but one dial, made with the first one's data; the second request's pointer was
  // not needed.
  EXPECT_EQ(dialled_with[0], &first_arg);
  EXPECT_EQ(DialArgOf(context::Background()), nullptr);
}

// A redirect is the same request going on: its next hop keeps the trace and the
// dialling data, as it keeps the context.
TEST(ClientEngine, RedirectKeepsTheRequestsTraceAndDialArg) {
  EngineServer s([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/from") {
      w.Header().Set("Location", "/to");
      w.WriteHeader(302);
      return;
    }
    (void)w.Write("ok");
  });
  auto t = NewTransport(false);
  t->disable_keep_alives = true;  // each hop dials
  std::vector<const void*> dialled_with;
  RecordDialArgs(*t, s.url, dialled_with);
  Client c;
  c.transport = t;
  // Any function that returns no error allows the redirect; without one set, the 302 itself would
  // be returned.
  c.check_redirect = [](Request&, const std::vector<Request*>&) -> Error { return {}; };
  auto trace = std::make_shared<ClientTrace>();
  int conns = 0;
  trace->got_conn = [&](bool) { conns++; };
  const int arg = 1;
  Request req = MustRequest("GET", s.url + "/from");
  req.trace = trace;
  req.dial_arg = &arg;
  auto r = c.Do(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ReadBody(**r), "ok");
  EXPECT_EQ(conns, 2);
  // One entry per hop. Client::Do builds the next request field by field, so these two have to be
  // copied there explicitly.
  EXPECT_EQ(dialled_with, (std::vector<const void*>{&arg, &arg}));
}

// With "Expect: 100-continue" the body is held back until the server asks for it. The handler that
// reads the body gets it; the one that refuses right away must not cause a single read of it.
TEST(ClientEngine, ExpectContinue) {
  EngineServer s([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/reject") {
      w.WriteHeader(417);
      return;
    }
    std::string body;
    (void)ReadAll(*r.body, body);
    (void)w.Write(body);
  });
  auto t = NewTransport(false);
  // Longer than the 3 s bound checked below, so finishing earlier shows that an answer released
  // the wait and not the timer.
  t->expect_continue_timeout = timeutil::Second * 5;
  struct Case {
    const char* path;
    int status;
    bool body_sent;
  };
  for (const Case& tc : {Case{"/accept", 200, true}, Case{"/reject", 417, false}}) {
    SCOPED_TRACE(tc.path);
    auto body = std::make_shared<TrickleBody>("payload bytes", 100);
    Request req = MustRequest("PUT", s.url + tc.path, body);
    req.header.Set("Expect", "100-continue");
    auto trace = std::make_shared<ClientTrace>();
    std::atomic<int> continues{0};
    trace->got_100_continue = [&] { continues++; };
    req.ctx = WithClientTrace(context::Background(), trace);
    auto start = std::chrono::steady_clock::now();
    auto r = t->RoundTrip(req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "did not wait out the timeout";
    EXPECT_EQ((*r)->status_code, tc.status);
    std::string got = ReadBody(**r);
    if (tc.body_sent) {
      EXPECT_EQ(got, "payload bytes");
      // A body sent because the timer ran out would arrive as well, but without this hook being
      // called.
      EXPECT_EQ(continues.load(), 1);
    } else {
      EXPECT_EQ(body->reads.load(), 0) << "the body stays unsent after a final answer";
    }
  }
}

// A request body the test feeds while the exchange runs. Read waits for the
// next piece, and fails after a few seconds so that a client stuck on it ends.
class PipeBody final : public Body {
 public:
  // Adds to what Read has not yet taken, so pieces sent quickly one after another may come out of
  // a single read.
  void Send(std::string s) {
    std::lock_guard lk(mu_);
    pending_ += s;
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  Result<size_t> Read(char* buf, size_t len) override {
    std::unique_lock lk(mu_);
    // The predicate is checked under the lock before waiting, so a Send, End or Close that came
    // earlier is not missed. False means that 5 s passed with none of them.
    if (!cv_.wait_for(lk, 5s, [&] { return !pending_.empty() || ended_ || closed_; })) {
      return errors::New("test pipe: nothing more to send");
    }
    // Close wins over bytes still pending, which are then not delivered; End, tested after it,
    // lets them go out first.
    if (closed_) return net::ErrClosed();
    if (pending_.empty()) return net::ErrEOF();
    size_t n = std::min(len, pending_.size());
    std::memcpy(buf, pending_.data(), n);
    pending_.erase(0, n);
    return n;
  }
  Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Wakes a Read that waits in the transport's sending thread as well as a test waiting in
    // WaitClosed.
    cv_.notify_all();
    return {};
  }
  // Waits until the client closed the body.
  bool WaitClosed() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  bool ended_ = false;
  bool closed_ = false;
};

// Reads exactly n bytes (fewer when the stream ends or fails first).
template <typename Reader>
std::string ReadExactly(Reader& r, size_t n) {
  // Asks for no more than what is still wanted, so bytes of the following message stay in the
  // stream for the next call. It takes a Body as well as a net::Conn, as both have the same Read.
  std::string got;
  char buf[256];
  while (got.size() < n) {
    auto k = r.Read(buf, std::min(sizeof buf, n - got.size()));
    if (!k.ok()) break;
    got.append(buf, *k);
  }
  return got;
}

TEST(ClientEngine, FullDuplexReadsTheResponseWhileTheBodyIsSent) {
  // Echoes each piece of the request body as it comes.
  EngineServer s([](ResponseWriter& w, Request& r) {
    ResponseController rc(w);
    (void)rc.EnableFullDuplex();
    // Sends the header before any of the body was read, so RoundTrip can return while the upload
    // is still open.
    w.WriteHeader(200);
    (void)rc.Flush();
    char buf[256];
    for (;;) {
      auto n = r.body->Read(buf, sizeof buf);
      if (!n.ok()) break;
      (void)w.Write(std::string_view(buf, *n));
      (void)rc.Flush();
    }
  });
  auto t = NewTransport(false);
  auto pipe = std::make_shared<PipeBody>();
  // Queued before the round trip, so the first piece is there when the transport starts to read
  // the body.
  pipe->Send("ping 1;");
  Request req = MustRequest("POST", s.url + "/echo", pipe);
  auto r = t->RoundTrip(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ((*r)->status_code, 200);
  Body& body = *(*r)->body;
  EXPECT_EQ(ReadExactly(body, 7), "ping 1;");
  // Each piece goes out only once the echo of the one before came back.
  for (int i = 2; i <= 4; i++) {
    std::string m = "ping " + std::to_string(i) + ";";
    pipe->Send(m);
    // Would block if either side held a piece back: the next one is not sent until this echo has
    // arrived.
    EXPECT_EQ(ReadExactly(body, m.size()), m);
  }
  // Ends the request body. The handler's read then stops its loop, and its return ends the
  // response.
  pipe->End();
  Error e;
  EXPECT_EQ(ReadBody(**r, &e), "");
  EXPECT_FALSE(e) << e.Message();
  // The body went out in full: the connection serves the next request.
  Request again = MustRequest("GET", s.url + "/again");
  auto r2 = t->RoundTrip(again);
  ASSERT_TRUE(r2.ok()) << r2.error().Message();
  ReadBody(**r2);
  EXPECT_EQ(s.accepted.load(), 1);
}

TEST(ClientEngine, FailingRequestBodyEndsTheExchange) {
  EngineServer s([](ResponseWriter& w, Request& r) {
    std::string body;
    (void)ReadAll(*r.body, body);
    (void)w.Write(body);
  });
  auto t = NewTransport(false);
  auto pipe = std::make_shared<PipeBody>();
  pipe->Send("some bytes");
  // Read tests for the close before looking at pending data, so even "some bytes" is not sent.
  pipe->Close();  // the next Read fails
  Request req = MustRequest("PUT", s.url + "/", pipe);
  auto r = t->RoundTrip(req);
  ASSERT_FALSE(r.ok());
  // The body's own error is kept after the prefix, so the caller can tell a failing source from a
  // failing connection.
  EXPECT_EQ(r.error().Message(), "http: reading request body: use of closed network connection");
  EXPECT_EQ(t->OpenConnCount(), 0) << "a half-sent request leaves its connection unusable";
}

// After a 101 the connection belongs to the caller. The cases check that bytes which came along
// with the 101 are not lost, that each direction can be ended by itself, and that the request's
// context still governs it.
TEST(ClientEngine, SwitchingProtocolsGivesTheConnectionBothWays) {
  // Switches to an echo protocol: first "hello;", then every byte back, and
  // "bye" once the client ended its side.
  EngineServer s(
      [](ResponseWriter& w, Request& r) {
        // /rogue switches without being asked, for the last case; elsewhere a request without the
        // matching Upgrade gets 426.
        if (r.url.path != "/rogue" && r.header.Get("Upgrade") != "echo") {
          w.WriteHeader(426);
          return;
        }
        auto h = ResponseController(w).Hijack();
        if (!h.ok()) return;
        std::shared_ptr<net::Conn> c = h->conn;
        // The 101 and the first bytes after it in one write: the client reads them together.
        std::string out = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nhello;";
        (void)c->Write(out.data(), out.size());
        char buf[256];
        for (;;) {
          // Fails once the client has closed its writing side; the server can still send, so "bye"
          // goes out after the loop.
          auto n = c->Read(buf, sizeof buf);
          if (!n.ok()) break;
          (void)c->Write(buf, *n);
        }
        (void)c->Write("bye", 3);
        (void)c->Close();
      },
      true);
  struct Case {
    const char* name;
    bool h2c;         // the transport speaks cleartext HTTP/2 by default
    bool via_client;  // through a Client with a time-out
  };
  // HTTP/2 has no 101 response, so the h2c transport must fall back to HTTP/1.1 for this request.
  // The last case checks that Client does not wrap the body for its time-out, which would hide the
  // connection.
  for (const Case& tc : {Case{"http/1.1", false, false}, Case{"h2c transport", true, false},
                         Case{"client with a time-out", false, true}}) {
    SCOPED_TRACE(tc.name);
    auto t = NewTransport(tc.h2c);
    Request req = MustRequest("GET", s.url + "/ws");
    req.header.Set("Connection", "Upgrade");
    req.header.Set("Upgrade", "echo");
    // A Result holds either a value or an error, so it starts as an error until one of the
    // branches assigns it.
    Result<std::shared_ptr<Response>> r = errors::New("not run");
    if (tc.via_client) {
      Client c;
      c.transport = t;
      c.timeout = timeutil::Second * 30;
      r = c.Do(req);
    } else {
      r = t->RoundTrip(req);
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ((*r)->status_code, 101);
    auto conn = std::dynamic_pointer_cast<net::Conn>((*r)->body);
    ASSERT_TRUE(conn) << "the body of a 101 is the connection";
    EXPECT_EQ(t->OpenConnCount(), 0) << "a switched connection leaves the pool";
    // "hello;" came in the same write as the 101, so it has to be served from what the transport
    // had already buffered.
    EXPECT_EQ(ReadExactly(*conn, 6), "hello;");
    for (std::string m : {"abc", "defg"}) {
      ASSERT_TRUE(conn->Write(m.data(), m.size()).ok());
      EXPECT_EQ(ReadExactly(*conn, m.size()), m);
    }
    // Half-closed: our end is done, the server's answer still comes.
    ASSERT_FALSE(conn->CloseWrite());
    std::string rest;
    EXPECT_FALSE(ReadAll(*(*r)->body, rest));
    EXPECT_EQ(rest, "bye");
    EXPECT_FALSE((*r)->body->Close());
  }

  // The request's context ends a switched connection too.
  auto t = NewTransport(false);
  {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    Request req = MustRequest("GET", s.url + "/ws", nullptr, ctx);
    req.header.Set("Connection", "Upgrade");
    req.header.Set("Upgrade", "echo");
    auto r = t->RoundTrip(req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto conn = std::dynamic_pointer_cast<net::Conn>((*r)->body);
    ASSERT_TRUE(conn);
    EXPECT_EQ(ReadExactly(*conn, 6), "hello;");
    (void)conn->SetReadDeadline(net::Clock::now() + 10s);  // a bound, should the context not end it
    // Runs without a pause: the cancel may come before or during the read, and the read has to
    // fail either way.
    std::thread canceller([c = cancel] { c(); });
    char buf[16];
    auto n = conn->Read(buf, sizeof buf);
    canceller.join();
    ASSERT_FALSE(n.ok());
    EXPECT_FALSE(net::IsTimeout(n.error())) << "woken by the context's end, not the deadline";
  }

  // A 101 the request did not ask for is an error, not a connection.
  Request rogue = MustRequest("GET", s.url + "/rogue");
  auto r = t->RoundTrip(rogue);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "net/http: 101 Switching Protocols to a request without Upgrade");
  // Neither the earlier switched connections nor the refused one may still be counted.
  EXPECT_EQ(t->OpenConnCount(), 0);
}

// Covers what Client adds to a round trip, namely the time-out and the operation and URL in front
// of an error, and then requests that must be refused before they are written.
TEST(ClientEngine, ClientTimeoutAndErrors) {
  EngineServer s([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/slow") (void)context::Sleep(r.ctx, timeutil::Second);
    (void)w.Write("ok");
  });
  Client c;
  c.transport = NewTransport(false);
  c.timeout = timeutil::Millisecond * 150;
  Request slow = MustRequest("GET", s.url + "/slow");
  auto r = c.Do(slow);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), context::DeadlineExceeded())) << r.error().Message();
  // rfind with position 0 tests for a prefix. The method is written "Get", as Client names the
  // operation.
  EXPECT_EQ(r.error().Message().rfind("Get \"" + s.url + "/slow\": ", 0), 0u) << r.error().Message();

  Request fast = MustRequest("GET", s.url + "/fast");
  auto ok = c.Do(fast);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ReadBody(**ok), "ok");

  struct Bad {
    const char* method;
    const char* url;
    const char* want;
  };
  // NewRequest accepts these URLs, so the error has to come from sending them.
  for (const Bad& b : {Bad{"GET", "ftp://x/", "unsupported protocol scheme \"ftp\""},
                       Bad{"GET", "http:///path", "http: no Host in request URL"}}) {
    Request req = MustRequest(b.method, b.url);
    auto e = c.Do(req);
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.error().Message().find(b.want), std::string::npos) << e.error().Message();
  }
  // A method must be a token, which cannot contain a space, so NewRequest itself refuses this one.
  EXPECT_FALSE(NewRequest(context::Background(), "BAD METHOD", "http://x/").ok());

  // Nothing that would change the message's framing goes out.
  struct Injection {
    const char* name;
    std::function<void(Request&)> edit;
    const char* want;
  };
  // CR, LF or NUL in a value, name, host, method or trailer could end the line early or add a line
  // of its own. Each edit is made on a finished request, so the check has to happen when it is
  // sent.
  const Injection injections[] = {
      {"value with CRLF", [](Request& r) { r.header.Set("X-A", "a\r\nX-Injected: 1"); },
       "net/http: invalid header field value for \"X-A\""},
      {"value with NUL", [](Request& r) { r.header.Set("X-A", std::string("a\0b", 3)); },
       "net/http: invalid header field value for \"X-A\""},
      // A field given a clean value first, then a bad one of the same length (its
      // bytes overwritten in place) or edited in place, is looked at again.
      {"same-length value with NUL after a clean one",
       [](Request& r) {
         r.header.Set("X-A", "abc");
         // The length is given explicitly, since a plain literal would end at the NUL and leave
         // just "a".
         r.header.Set("X-A", std::string("a\0c", 3));
       },
       "net/http: invalid header field value for \"X-A\""},
      {"value edited in place",
       [](Request& r) {
         r.header.Set("X-A", "abc");
         for (size_t i = 0; i < r.header.Size(); i++) {
           // Writes into the stored value without going through Set, so a verdict remembered from
           // the clean value must not be used.
           if (r.header.At(i).key == "X-A") r.header.MutableValue(i) = "a\r\nX-Injected: 1";
         }
       },
       "net/http: invalid header field value for \"X-A\""},
      {"name with space", [](Request& r) { r.header.Add("X A", "1"); }, "net/http: invalid header field name \"X A\""},
      {"host with CRLF", [](Request& r) { r.host = "example.com\r\nX-Injected: 1"; }, "http: invalid Host header"},
      {"method with space", [](Request& r) { r.method = "GET /evil HTTP/1.1\r\n"; }, "net/http: invalid method"},
      {"trailer with LF", [](Request& r) { r.trailer.Set("X-T", "a\nb"); }, "net/http: invalid trailer field value"},
  };
  for (const Injection& in : injections) {
    SCOPED_TRACE(in.name);
    Request req = MustRequest("GET", s.url + "/fast");
    in.edit(req);
    auto e = c.Do(req);
    ASSERT_FALSE(e.ok());
    // Searched for inside the message, because Client puts the operation and the URL in front of
    // it.
    EXPECT_NE(e.error().Message().find(in.want), std::string::npos) << e.error().Message();
  }

  // Refused connections report the dial error.
  Request refused = MustRequest("GET", "http://127.0.0.1:" + std::to_string(FreePort()) + "/");
  // FreePort has closed its listener, so nothing accepts on that port.
  EXPECT_FALSE(c.Do(refused).ok());
}

// The same POST is sent twice, first through a Client without check_redirect and then through one
// with it; setting the function is what turns following on.
TEST(ClientEngine, FollowsRedirectsOnlyWhenAsked) {
  EngineServer s([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/from") {
      w.Header().Set("Location", "/to");
      w.WriteHeader(302);
      return;
    }
    (void)w.Write("arrived " + r.method);
  });
  Client plain;
  plain.transport = NewTransport(false);
  Request req = MustRequest("POST", s.url + "/from", std::make_shared<StringBody>("x"));
  auto r = plain.Do(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->status_code, 302);
  ReadBody(**r);

  Client follow;
  follow.transport = plain.transport;
  int calls = 0;
  follow.check_redirect = [&](Request&, const std::vector<Request*>& via) {
    calls++;
    // via holds the requests already sent, here the original one, and not the one about to go out.
    EXPECT_EQ(via.size(), 1u);
    return Error();
  };
  // A new body is needed, as the first request has read its own to the end.
  Request req2 = MustRequest("POST", s.url + "/from", std::make_shared<StringBody>("x"));
  auto r2 = follow.Do(req2);
  ASSERT_TRUE(r2.ok()) << r2.error().Message();
  EXPECT_EQ((*r2)->status_code, 200);
  // A 302 turns the POST into a GET without a body; 307 and 308 would keep the method.
  EXPECT_EQ(ReadBody(**r2), "arrived GET");
  EXPECT_EQ(calls, 1);
}

// An HTTP/2 peer (python3-h2) whose first connection answers the first
// request with GOAWAY(last stream 0): the request was not processed and goes
// again on a new connection.
const char kGoAwayPeer[] = R"PY(
import socket, sys, threading
import h2.connection, h2.config, h2.events
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(8)
print(srv.getsockname()[1], flush=True)
count = 0
def serve(sock, n):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    while True:
        data = sock.recv(65536)
        if not data:
            break
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.RequestReceived):
                if n == 1:
                    conn.close_connection(last_stream_id=0)
                    sock.sendall(conn.data_to_send())
                    sock.close()
                    return
                body = ("served on connection %d" % n).encode()
                conn.send_headers(ev.stream_id, [(":status", "200"), ("content-length", str(len(body)))])
                conn.send_data(ev.stream_id, body, end_stream=True)
        sock.sendall(conn.data_to_send())
    sock.close()
while True:
    s, _ = srv.accept()
    count += 1
    threading.Thread(target=serve, args=(s, count), daemon=True).start()
)PY";

// Writes the script to a temporary file, runs it and reads the port it prints as its first line.
// The port stays 0 when the script does not get that far, for example when an import fails, and
// the tests skip on that.
struct PythonPeer {
  pid_t pid = -1;
  int port = 0;
  testsupport::TempFile script{"quarn-client-peer", ".py"};  // unlinked once the peer is stopped
  explicit PythonPeer(const char* code) {
    if (script.fd() < 0) return;
    (void)!write(script.fd(), code, std::strlen(code));
    script.Close();
    int pfd[2];
    if (pipe(pfd) != 0) return;
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      // Makes the pipe the child's standard output, which is where the script prints its port.
      dup2(pfd[1], 1);
      close(pfd[0]);
      execl("/usr/bin/python3", "python3", script.path().c_str(), nullptr);
      _exit(127);
    }
    // The parent must give up its copy of the write end. Otherwise the read below would not see
    // the end of the pipe when the child dies without printing, and would wait forever.
    close(pfd[1]);
    std::string line;
    char ch;
    while (read(pfd[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    close(pfd[0]);
    if (!line.empty()) port = std::atoi(line.c_str());
  }
  // Also runs for a peer that failed to start: its process still has to be waited for, or it would
  // stay behind as a zombie.
  ~PythonPeer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST(ClientPeer, GoAwayBeforeProcessingRetriesOnANewConnection) {
  PythonPeer peer(kGoAwayPeer);
  if (peer.port == 0) GTEST_SKIP() << "python3-h2 not available";
  auto t = NewTransport(true);
  Request req = MustRequest("GET", "http://127.0.0.1:" + std::to_string(peer.port) + "/");
  auto r = t->RoundTrip(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->status_code, 200);
  // The script numbers its connections, and the first closes without serving anything. The caller
  // sees one successful round trip.
  EXPECT_EQ(ReadBody(**r), "served on connection 2");
  // The connection that went away left the pool.
  for (int i = 0; i < 100 && t->OpenConnCount() > 1; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(t->OpenConnCount(), 1);
}

// An HTTP/1.1 server that answers the request head alone, without reading
// the body: 413 with "Connection: close" (then it ends its side), or on
// /keep a 200 that leaves the connection open. Either way it drains what
// still comes until the client goes.
const char kEarlyAnswerPeer[] = R"PY(
import socket, threading
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(8)
print(srv.getsockname()[1], flush=True)
def serve(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return
        data += chunk
    if data.startswith(b"PUT /keep "):
        s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nearly")
    else:
        s.sendall(b"HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 9\r\nConnection: close\r\n\r\ntoo large")
        s.shutdown(socket.SHUT_WR)
    s.settimeout(10)
    try:
        while s.recv(65536):
            pass
    except OSError:
        pass
    s.close()
while True:
    s, _ = srv.accept()
    threading.Thread(target=serve, args=(s,), daemon=True).start()
)PY";

// The answer arrives while the upload is still waiting for more input. The transport has to
// deliver it complete and stop the upload by closing the body.
TEST(ClientPeer, EarlyAnswerStopsAStreamingUpload) {
  PythonPeer peer(kEarlyAnswerPeer);
  if (peer.port == 0) GTEST_SKIP() << "python3 not available";
  struct Case {
    const char* path;
    int status;
    const char* body;
  };
  for (const Case& tc : {Case{"/close", 413, "too large"}, Case{"/keep", 200, "early"}}) {
    SCOPED_TRACE(tc.path);
    auto t = NewTransport(false);
    auto pipe = std::make_shared<PipeBody>();
    // End is not called, so the sending side stays blocked in Read until the client closes the
    // pipe or the pipe's own 5 s run out.
    pipe->Send("the start of a body that never ends;");
    Request req = MustRequest("PUT", "http://127.0.0.1:" + std::to_string(peer.port) + tc.path, pipe);
    auto r = t->RoundTrip(req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ((*r)->status_code, tc.status);
    Error e;
    EXPECT_EQ(ReadBody(**r, &e), tc.body);
    EXPECT_FALSE(e) << e.Message();
    // Closing may happen on the transport's side after the response was read, so the test waits
    // for it instead of checking a flag once.
    EXPECT_TRUE(pipe->WaitClosed()) << "the client stopped sending the body";
    // Half a request went out: the connection cannot carry another one.
    EXPECT_EQ(t->OpenConnCount(), 0);
  }
}

// An HTTP/2 peer that completes the handshake, then goes silent: it never
// answers a request nor a PING.
const char kSilentPeer[] = R"PY(
import socket
import h2.connection, h2.config
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(8)
print(srv.getsockname()[1], flush=True)
held = []
while True:
    s, _ = srv.accept()
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    s.sendall(conn.data_to_send())
    held.append(s)
)PY";

// No context deadline or header time-out is set, so the unanswered ping is what must end the
// request.
TEST(ClientPeer, PingFindsADeadHttp2Connection) {
  PythonPeer peer(kSilentPeer);
  if (peer.port == 0) GTEST_SKIP() << "python3-h2 not available";
  auto t = NewTransport(true);
  t->h2_read_idle_timeout = timeutil::Millisecond * 150;
  t->h2_ping_timeout = timeutil::Millisecond * 150;
  Request req = MustRequest("GET", "http://127.0.0.1:" + std::to_string(peer.port) + "/");
  auto start = std::chrono::steady_clock::now();
  auto r = t->RoundTrip(req);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(net::IsTimeout(r.error())) << r.error().Message();
  // 150 ms without frames and 150 ms without an answer to the ping make about 300 ms; 250 leaves
  // some slack. The upper bound allows for a slow machine.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  for (int i = 0; i < 100 && t->OpenConnCount() > 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(t->OpenConnCount(), 0);
}

}  // namespace
}  // namespace http
