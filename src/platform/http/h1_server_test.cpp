/*
 * Drives http::Server over real TCP, Unix and TLS connections and checks the raw bytes a client
 * gets, the request a handler sees and the connection states reported. Typically a TestServer runs
 * Serve on its own thread, and the test dials it, sends literal HTTP text with Send and collects
 * the answer with ReadUntil or ReadToEnd. Handlers and hooks run on the server's threads, so what
 * they record is read under a mutex, through an atomic, or after the client has seen the answer or
 * the end. Locals that handlers use are declared before the TestServer, because its destructor
 * waits for connection tasks that may still touch them.
 */
#include "platform/http/h1_server.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/net/event_loops.h"
#include "platform/net/socket.h"
#include "platform/task/blocking.h"
#include "platform/task/pool.h"
#include "platform/testsupport/command.h"
#include "platform/testsupport/tls_cert.h"
#include "platform/testsupport/pass_through_writer.h"
#include "platform/testsupport/temp_dir.h"

namespace http {
namespace {

using namespace std::chrono_literals;

// A server on a loopback port with a handler given per test.
struct TestServer {
  // Installs the default hooks, then lets configure change the server, then listens and starts
  // serving. Everything on srv has to be set before the thread starts, since Serve and the
  // connection tasks read those fields without a lock.
  explicit TestServer(std::function<void(ResponseWriter&, Request&)> fn, std::string network = "tcp",
                      std::string address = "127.0.0.1:0", std::function<void(Server&)> configure = nullptr) {
    srv.handler = std::make_shared<HandlerFunc>(std::move(fn));
    // Runs on whichever thread serves the connection, so the list is guarded. The view is copied
    // into a string because the message need not outlive the call.
    srv.error_log = [this](std::string_view m) {
      std::lock_guard lock(mu);
      logs.emplace_back(m);
    };
    srv.conn_state = [this](net::Conn&, ConnState s) {
      std::lock_guard lock(mu);
      states.emplace_back(ConnStateName(s));
    };
    // Comes after the default hooks so that a test can replace them. A test that sets its own
    // conn_state leaves the states list here empty.
    if (configure) configure(srv);
    auto l = net::Listen(network, address);
    EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().Message());
    listener = *l;
    // Port 0 lets the system pick a free port, so the address to dial is known only by asking the
    // listener.
    addr = listener->Addr().String();
    net_ = network;
    // Serve blocks until the server is shut down or closed, hence the thread. It writes serve_err
    // as it ends, so serve_err may be read only after joining.
    serve = std::thread([this] { serve_err = srv.Serve(listener); });
  }
  ~TestServer() {
    // Close has to come before the join: it closes the listener, which is what makes Serve return.
    // In the other order the join would wait for ever.
    srv.Close();
    serve.join();
  }
  // Connects a client with a deadline of 10s for the whole connection, so a server that never
  // answers makes a read fail instead of hanging the test.
  std::shared_ptr<net::Conn> Dial() {
    auto c = net::Dial(context::Background(), net_, addr);
    EXPECT_TRUE(c.ok());
    (*c)->SetDeadline(net::Clock::now() + 10s);
    return *c;
  }
  // Gives a copy taken under the lock, so that a test can walk it while the server may still be
  // logging.
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu);
    return logs;
  }

  // The hooks' targets come first so that they outlive the server, whose
  // destructor waits for the connection tasks that call the hooks.
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<std::string> states;
  std::shared_ptr<net::Listener> listener;
  std::string addr;
  std::string net_;
  std::thread serve;
  Error serve_err;
  Server srv;
};

// The assertion returns from this helper only. The calling test goes on after a failed write, and
// its later checks run too.
void Send(net::Conn& c, std::string_view s) { ASSERT_TRUE(c.Write(s.data(), s.size()).ok()); }

// Reads until needle has arrived (true) or the connection ends (false).
bool ReadUntil(net::Conn& c, std::string& got, std::string_view needle) {
  char buf[4096];
  // Searches everything gathered so far, so a needle split over two reads is found. It also means
  // that a needle already in got ends the wait without a read: callers that expect a second,
  // similar answer clear or trim got first. Bytes that arrive behind the needle stay in got.
  while (got.find(needle) == std::string::npos) {
    auto n = c.Read(buf, sizeof buf);
    // An orderly end and an expired deadline both come out as false, so callers look at what was
    // gathered rather than at the reason.
    if (!n.ok()) return false;
    got.append(buf, *n);
  }
  return true;
}

std::string ReadToEnd(net::Conn& c) {
  std::string got;
  // The length is given because the needle starts with a zero byte: a view made from the pointer
  // alone would be empty, and an empty needle is found at once. The 7 counts both zero bytes and
  // the five letters.
  ReadUntil(c, got, std::string_view("\0never\0", 7));
  return got;
}

// A one-shot latch for holding a handler.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  // Stays true once set, so a Wait that starts after Open returns at once and the order of the two
  // calls does not matter.
  bool open = false;
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    // Handlers may run on an event loop: hand it off before blocking, as the
    // platform's own waits do.
    task::BeforeBlocking();
    std::unique_lock lock(mu);
    // The predicate covers spurious wake-ups and an Open that came before the wait.
    cv.wait(lock, [&] { return open; });
  }
};

// Sends one request with mixed-case names, a repeated field and an escaped slash, and compares the
// parsed fields after the connection has ended.
TEST(Server, RequestFields) {
  // A copy made in the handler, because the request itself belongs to the server and is looked at
  // here after the handler has returned.
  Request seen;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    seen = r;
    std::string body;
    // An Error converts to true when it holds one, so EXPECT_FALSE around a call means that it
    // succeeded. The tests below use the same form.
    EXPECT_FALSE(ReadAll(*r.body, body));
    (void)w.Write(body);
  });
  auto c = ts.Dial();
  Send(*c, "POST /a%2Fb/c?x=1&y=%20 HTTP/1.1\r\nHost: example.com:8080\r\nx-custom: v1\r\nX-CUSTOM: v2\r\n"
           "user-AGENT: ua\r\nwww-authenticate: w\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  std::string got = ReadToEnd(*c);
  EXPECT_NE(got.find("\r\n\r\nabc"), std::string::npos) << got;
  EXPECT_EQ(seen.method, "POST");
  // Decoding turns %2F into a slash that looks like the real separators. Only raw_path still shows
  // that "a%2Fb" was one segment.
  EXPECT_EQ(seen.url.path, "/a/b/c");
  EXPECT_EQ(seen.url.raw_path, "/a%2Fb/c");
  EXPECT_EQ(seen.url.raw_query, "x=1&y=%20");
  EXPECT_EQ(seen.request_uri, "/a%2Fb/c?x=1&y=%20");
  EXPECT_EQ(seen.host, "example.com:8080");
  // The host is taken out of the header and kept in seen.host alone, which is also why it is
  // missing from the key list below.
  EXPECT_FALSE(seen.header.Has("Host"));
  EXPECT_EQ(seen.header.Values("X-Custom"), (std::vector<std::string>{"v1", "v2"}));
  // Known and unknown names alike are stored under their canonical keys.
  std::vector<std::string> keys;
  for (size_t i = 0; i < seen.header.Size(); i++) keys.push_back(seen.header.At(i).key);
  // Fields keep the order of arrival and a repeated name keeps one entry per line, so X-Custom
  // stands here twice.
  EXPECT_EQ(keys, (std::vector<std::string>{"X-Custom", "X-Custom", "User-Agent", "Www-Authenticate", "Content-Length",
                                            "Connection"}));
  EXPECT_EQ(seen.proto, "HTTP/1.1");
  EXPECT_EQ(seen.content_length, 3);
  EXPECT_TRUE(seen.close);
  // The two ends see the same pair of addresses mirrored: the server's remote address is the
  // client's local one.
  EXPECT_EQ(seen.remote_addr, c->LocalAddr().String());
  EXPECT_EQ(seen.local_addr, ts.addr);
  EXPECT_TRUE(seen.ctx.Done()) << "request context ends when the handler returns";
}

// Checks the addresses a handler sees when the server listens on a Unix socket instead of TCP.
TEST(Server, UnixPeerIsAt) {
  const testsupport::TempDir tmp("quarn-http-test");
  ASSERT_FALSE(tmp.path().empty());
  std::string remote, local;
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        remote = r.remote_addr;
        local = r.local_addr;
      },
      "unix", tmp / "s.sock");
  auto c = ts.Dial();
  Send(*c, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  std::string got = ReadToEnd(*c);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got;
  // The client's socket is not bound to a path, so it has no name to show and the server puts "@"
  // in its place. The local side is the path that was listened on.
  EXPECT_EQ(remote, "@");
  EXPECT_EQ(local, tmp / "s.sock");
}

// Follows one response through all its stages: an informational header, the final header, two
// separately sent chunks, and trailers both declared and late.
TEST(Server, InformationalTrailersAndFlush) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    w.Header().Set("Link", "</style.css>; rel=preload");
    // A 1xx status goes out at once with the fields set so far and leaves the final header open,
    // so the handler can go on and answer 200 implicitly with its first Write.
    w.WriteHeader(103);
    // Taken out again so that the final header does not repeat a field meant for the early one.
    w.Header().Del("Link");
    w.Header().Set("Trailer", "X-Sum");
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("part1");
    // Pushes out the header and the first piece. This is why the body is expected as two chunks of
    // 5 bytes, part1 and part2, rather than one of 10.
    ResponseController(w).Flush();
    (void)w.Write("part2");
    w.Header().Set("X-Sum", "42");
    // A trailer that the Trailer field did not announce is marked by this key prefix. The prefix
    // is for the server only: on the wire the name is plain X-Late.
    w.Header().Set(std::string(kTrailerPrefix) + "X-Late", "yes");
  });
  auto c = ts.Dial();
  Send(*c, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string got;
  ASSERT_TRUE(ReadUntil(*c, got, "0\r\n")) << got;
  ASSERT_TRUE(ReadUntil(*c, got, "\r\n\r\n" + std::string())) << got;
  // The blank line behind the 103 header already satisfied the wait above, so the last trailer is
  // awaited by its own text before anything is compared.
  ReadUntil(*c, got, "X-Late: yes\r\n\r\n");
  // rfind with position 0 can match only at the very start, so this checks a prefix without
  // searching the rest of the answer.
  EXPECT_EQ(got.rfind("HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u)
      << got;
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("Trailer:X-Late"), std::string::npos) << got;
  EXPECT_NE(got.find("5\r\npart1\r\n5\r\npart2\r\n0\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Sum: 42\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Late: yes\r\n\r\n"), std::string::npos) << got;
}

// Sends bytes right behind the request header and expects a handler that takes the connection over
// to receive them as buffered data.
TEST(Server, HijackHandsOverBufferedBytes) {
  std::string buffered;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    auto h = ResponseController(w).Hijack();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    buffered = h->buffered;
    std::string reply = "raw:" + h->buffered;
    (void)h->conn->Write(reply.data(), reply.size());
    // After the hijack the connection is the handler's to close. The client's ReadToEnd returns
    // because of this call.
    h->conn->Close();
    // After hijacking, the writer refuses.
    EXPECT_TRUE(errors::Is(w.Write("x").error(), ErrHijacked()));
  });
  auto c = ts.Dial();
  Send(*c, "GET /upgrade HTTP/1.1\r\nHost: a\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\nEXTRA");
  std::string got = ReadToEnd(*c);
  EXPECT_EQ(got, "raw:EXTRA");
  EXPECT_EQ(buffered, "EXTRA");
  std::lock_guard lock(ts.mu);
  EXPECT_NE(std::find(ts.states.begin(), ts.states.end(), "hijacked"), ts.states.end());
}

// Checks that a handler that aborts and one that throws both end the connection without a single
// response byte, and that they differ in what is logged.
TEST(Server, AbortAndExceptionCloseWithoutResponse) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    // Abort leaves the handler by itself, so the throw below is reached for the other path only.
    // Were it reached for both, two messages would be logged instead of one.
    if (r.url.path == "/abort") Abort();
    throw std::runtime_error("boom");
  });
  for (std::string path : {"/abort", "/throw"}) {
    auto c = ts.Dial();
    Send(*c, "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(ReadToEnd(*c), "") << path;
  }
  auto logs = ts.Logs();
  ASSERT_EQ(logs.size(), 1u);  // the abort is not a fault
  EXPECT_NE(logs[0].find("http: panic serving"), std::string::npos);
  EXPECT_NE(logs[0].find("boom"), std::string::npos);
}

// Uses a response controller on a wrapped writer, so each call has to find its way through the
// wrapper to the server's own writer.
TEST(Server, ReadDeadlineFromHandlerThroughWrappers) {
  TestServer ts([](ResponseWriter& w0, Request& r) {
    testsupport::PassThroughWriter w(w0);
    ResponseController rc(w);
    EXPECT_FALSE(rc.SetReadDeadline(net::Clock::now() + 100ms));
    std::string body;
    // Ten bytes are declared and two are sent, so this read waits for the other eight until the
    // deadline of 100ms ends it with a time-out.
    Error e = ReadAll(*r.body, body);
    EXPECT_TRUE(net::IsTimeout(e)) << e.Message();
    EXPECT_FALSE(rc.EnableFullDuplex());
    w.WriteHeader(408);
  });
  auto c = ts.Dial();
  Send(*c, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nab");
  std::string got = ReadToEnd(*c);
  EXPECT_EQ(got.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << got;
  // The rest of the body never came, so the server cannot tell where a next request would start
  // and ends the connection after the answer.
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
}

TEST(Server, ResponseFraming) {
  // Each want text must occur somewhere in the raw response and no absent text may. Lengths are
  // counted from the bytes written: "<html><body>" gives 12. For HEAD the 5 of "hello" is still
  // announced though the body is dropped. In the last case CR and LF each turn into a space, so
  // two spaces stand before Set-Cookie and no new line begins.
  struct Case {
    const char* name;
    std::function<void(ResponseWriter&)> handler;
    const char* method;
    std::vector<std::string> want;
    std::vector<std::string> absent;
  } cases[] = {
      {"small body gets a length and a sniffed type",
       [](ResponseWriter& w) { (void)w.Write("<html><body>"); },
       "GET",
       {"Content-Length: 12\r\n", "Content-Type: text/html; charset=utf-8\r\n"},
       {"chunked"}},
      {"empty content type marker stops sniffing",
       [](ResponseWriter& w) {
         // Leaves the field present but without a value. That stops the type from being sniffed,
         // and no Content-Type line is sent at all.
         w.Header().SetEmpty("Content-Type");
         (void)w.Write("<html><body>");
       },
       "GET",
       {"Content-Length: 12\r\n"},
       {"Content-Type"}},
      {"no body: no length guess for 204", [](ResponseWriter& w) { w.WriteHeader(204); }, "GET",
       {"HTTP/1.1 204 No Content\r\n"}, {"Content-Length", "chunked"}},
      {"declared length is kept",
       [](ResponseWriter& w) {
         w.Header().Set("Content-Length", "5");
         (void)w.Write(std::string(5, 'x'));
       },
       "GET",
       {"Content-Length: 5\r\n", "\r\n\r\nxxxxx"},
       {"chunked"}},
      {"head has the length but no body", [](ResponseWriter& w) { (void)w.Write("hello"); }, "HEAD",
       {"Content-Length: 5\r\n"}, {"hello"}},
      {"header values cannot split the header",
       [](ResponseWriter& w) { w.Header().Set("X-A", "a\r\nSet-Cookie: evil"); },
       "GET",
       {"X-A: a  Set-Cookie: evil\r\n"},
       {"\r\nSet-Cookie"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestServer ts([&](ResponseWriter& w, Request&) { tc.handler(w); });
    auto c = ts.Dial();
    // Asking for close lets ReadToEnd collect the whole response, whatever its framing, without
    // working out where it ends.
    Send(*c, std::string(tc.method) + " / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    std::string got = ReadToEnd(*c);
    for (const auto& s : tc.want) EXPECT_NE(got.find(s), std::string::npos) << got;
    for (const auto& s : tc.absent) EXPECT_EQ(got.find(s), std::string::npos) << got;
  }
}

// Content-Length values at the edges of what a signed length holds: the
// largest is served, anything beyond is refused before the handler runs and
// before a 100 Continue invites the body.
TEST(Server, ContentLengthEdgeValues) {
  // The accepted maximum is 2^63-1, and one more is already refused. The larger values would look
  // harmless if the parser wrapped: in 64 bits 18446744073709551616, which is 2^64, would become
  // 0, and 18446744073709551615 would become -1 when signed.
  struct Case {
    const char* value;
    const char* expect;  // Expect header, or null
    const char* want_status;
    // Here -2 means that the handler must not have run: it is the value seen starts with, and no
    // row expects it as a parsed length.
    int64_t want_length;  // seen by the handler when it runs
  } cases[] = {
      {"0", nullptr, "HTTP/1.1 200 ", 0},
      {"3", nullptr, "HTTP/1.1 200 ", 3},
      {"9223372036854775807", nullptr, "HTTP/1.1 200 ", INT64_MAX},
      {"9223372036854775808", nullptr, "HTTP/1.1 400 ", -2},
      {"9223372036854775808", "100-continue", "HTTP/1.1 400 ", -2},
      {"18446744073709551615", nullptr, "HTTP/1.1 400 ", -2},
      {"18446744073709551616", nullptr, "HTTP/1.1 400 ", -2},
      {"99999999999999999999999", "100-continue", "HTTP/1.1 400 ", -2},
      {"-1", nullptr, "HTTP/1.1 400 ", -2},
      {"0x10", nullptr, "HTTP/1.1 400 ", -2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    std::atomic<int64_t> seen{-2};
    TestServer ts([&](ResponseWriter& w, Request& r) {
      seen = r.content_length;
      (void)w.Write("ok");
    });
    auto c = ts.Dial();
    std::string req = std::string("POST / HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: ") + tc.value +
                      "\r\n";
    if (tc.expect) req += std::string("Expect: ") + tc.expect + "\r\n";
    req += "\r\n";
    // Only this row sends its body. The row with the largest length sends none and still gets its
    // 200, because the handler answers without reading.
    if (std::string_view(tc.value) == "3") req += "abc";
    Send(*c, req);
    std::string got = ReadToEnd(*c);
    EXPECT_EQ(got.rfind(tc.want_status, 0), 0u) << got;
    // Holds for every row, but it matters for the two that send Expect: the refusal has to come
    // before the client is invited to send.
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
    EXPECT_EQ(seen.load(), tc.want_length);
  }
}

// Large length-delimited bodies are read in large pieces straight into the
// handler's buffer: the bytes come through whole, a request pipelined right
// behind the body is served next, and a body cut short is an error.
TEST(Server, LargeBodiesReadInLargePiecesKeepTheirBytesAndTheNextRequest) {
  // Guards the three lists, which handlers fill on the server's threads while the test reads them
  // between requests.
  std::mutex mu;
  std::vector<std::string> bodies;
  std::vector<size_t> largest;
  std::vector<std::string> errors_seen;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    std::string got;
    size_t big = 0;
    // Far larger than the 4096 bytes checked for below, so that a large read is possible at all.
    std::vector<char> buf(256 << 10);
    for (;;) {
      auto n = r.body->Read(buf.data(), buf.size());
      if (!n.ok()) {
        // The end of the body is the normal way out of the loop. Anything else, such as a body cut
        // short, is noted for the check at the end.
        if (!errors::Is(n.error(), net::ErrEOF())) {
          std::lock_guard lock(mu);
          errors_seen.push_back(n.error().Message());
        }
        break;
      }
      big = std::max(big, *n);
      got.append(buf.data(), *n);
    }
    {
      std::lock_guard lock(mu);
      // Recorded even when the read failed, so the cut body shows up with the bytes that did
      // arrive. It is done before the answer is written, so a client that has seen the answer
      // finds the entry.
      bodies.push_back(got);
      largest.push_back(big);
    }
    (void)w.Write("ok");
  });
  std::string body(3 << 20, '\0');
  // Since 7919 leaves 15 when divided by 26, neighbouring letters differ by 15 places: a, p, e and
  // so on. A piece that is lost, repeated or swapped then shows up in the comparison, unless it
  // shifts the text by a multiple of 26.
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>('a' + (i * 7919) % 26);
  auto c = ts.Dial();
  std::string reqs = "POST /1 HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
                     "POST /2 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
  // A thread of its own sends the 3 MiB, so the answers are read while the body is still on its
  // way and neither side has to hold all of it.
  std::thread writer([&] { Send(*c, reqs); });
  std::string got = ReadToEnd(*c);
  writer.join();
  EXPECT_EQ(got.find("HTTP/1.1 200 "), 0u) << got.substr(0, 200);
  // Starting at offset 10 passes over the first status line, which begins at 0, so a match can
  // only be a second response.
  EXPECT_NE(got.find("HTTP/1.1 200 ", 10), std::string::npos) << "the pipelined request was served";
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_TRUE(bodies[0] == body) << "the large body arrived intact";
    EXPECT_EQ(bodies[1], "hello");
    // The largest single read shows how the body was fetched. Had it gone through the connection's
    // buffer, no read could have given more than that buffer holds.
    EXPECT_GT(largest[0], size_t{4096}) << "read in pieces larger than the connection's buffer";
    EXPECT_TRUE(errors_seen.empty());
  }

  // A body that ends before its declared length is an error, not a short success.
  auto c2 = ts.Dial();
  // Sends half of what it declares. Closing only the write side then tells the server that no more
  // will come, while the client can still read the answer.
  Send(*c2, "POST /3 HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" + std::string(50000, 'x'));
  (void)c2->CloseWrite();
  (void)ReadToEnd(*c2);
  std::lock_guard lock(mu);
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[2].size(), 50000u);
  ASSERT_EQ(errors_seen.size(), 1u);
  EXPECT_NE(errors_seen[0].find("unexpected EOF"), std::string::npos) << errors_seen[0];
}

// Full duplex: one thread reads the request body while the handler's thread
// streams the response, in lock step with a client that sends each piece only
// after the previous one came back (run under ThreadSanitizer too).
TEST(Server, FullDuplexEchoesWhileTheBodyArrives) {
  constexpr int kRounds = 20;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    ResponseController rc(w);
    // Switched on before the reader starts, since from then on the body is read on one thread
    // while the response is written on another.
    ASSERT_FALSE(rc.EnableFullDuplex());
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> pieces;
    bool ended = false;
    std::thread reader([&] {
      char buf[256];
      for (;;) {
        // Read without holding the lock, as it may wait for the client. The lock is taken only to
        // store the result, so the writing side can work in the meantime.
        auto n = r.body->Read(buf, sizeof buf);
        std::lock_guard lock(mu);
        if (!n.ok()) {
          EXPECT_TRUE(errors::Is(n.error(), net::ErrEOF())) << n.error().Message();
          // Set under the same lock as pieces, so the writing side cannot see the end and miss a
          // piece stored before it.
          ended = true;
        } else {
          pieces.emplace_back(buf, *n);
        }
        cv.notify_one();
        if (ended) return;
      }
    });
    w.Header().Set("Content-Type", "text/plain");
    for (;;) {
      std::vector<std::string> got;
      bool done;
      {
        // A plain condition variable does not tell the platform that this thread will block, so
        // the event loop is handed over by hand first. This comes before the lock is taken.
        task::BeforeBlocking();
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return ended || !pieces.empty(); });
        // Takes the whole batch at once, so the network writes below run without the lock and
        // never hold up the reader.
        got.swap(pieces);
        // Read together with the batch: when the end and last pieces arrive at the same time,
        // those pieces are still written before the loop stops.
        done = ended;
      }
      for (const auto& p : got) EXPECT_TRUE(w.Write("echo:" + p + ";").ok());
      // The client sends its next piece only after this echo has arrived, so text left in the
      // response buffer would stop both sides.
      EXPECT_FALSE(rc.Flush());
      if (done) break;
    }
    // The reader uses locals of this handler and the request body, so it has to finish before the
    // handler returns.
    reader.join();
  });
  auto c = ts.Dial();
  Send(*c, "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n");
  std::string got;
  // The client holds its body back until this arrives. The server sends it on account of the
  // Expect field, ahead of the final header.
  ASSERT_TRUE(ReadUntil(*c, got, "HTTP/1.1 100 Continue\r\n\r\n")) << got;
  for (int i = 0; i < kRounds; i++) {
    std::string piece = "ping-" + std::to_string(i);
    char size[16];
    // A chunk's size is written in hexadecimal: "ping-0" has 6 bytes and gives "6", and "ping-10"
    // gives "7".
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    Send(*c, size + piece + "\r\n");
    // Keeps the lock step: the next piece goes out only once this one has come back whole, up to
    // its closing semicolon.
    ASSERT_TRUE(ReadUntil(*c, got, "echo:" + piece + ";")) << got;
  }
  Send(*c, "0\r\n\r\n");
  ASSERT_TRUE(ReadUntil(*c, got, "\r\n0\r\n\r\n")) << got;
  EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
  // The search starts at the final status line, so the early 100 Continue, which is expected, does
  // not count.
  EXPECT_EQ(got.find("100 Continue", got.find("200 OK")), std::string::npos) << "100 Continue after the final header";

  // The connection is kept and serves the next request as usual.
  Send(*c, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nConnection: close\r\n\r\nlast");
  std::string next = ReadToEnd(*c);
  EXPECT_NE(next.find("echo:last;"), std::string::npos) << next;
}

// A body read waiting on another thread (a proxy sending the body upstream)
// ends when the body is closed, or when the handler returns, instead of
// holding the connection until the client sends more.
TEST(Server, BodyReadOnAnotherThreadEndsOnCloseOrHandlerReturn) {
  for (bool close_body : {true, false}) {
    SCOPED_TRACE(close_body ? "closed by the handler" : "handler returned");
    // Lets the handler go on only after the first read has returned, so that the other thread is
    // at, or about to start, its second read when the body is stopped.
    Latch first_piece;
    std::promise<Error> reader_done;
    std::thread reader;
    TestServer ts([&](ResponseWriter& w, Request& r) {
      // The lambda takes its own copy of the body handle, because in the second pass it still
      // reads after the handler has returned. The latch and promise it uses by reference belong to
      // the test.
      reader = std::thread([&, body = r.body] {
        char buf[64];
        auto n = body->Read(buf, sizeof buf);
        // Opened before the result is looked at, so a failed first read cannot leave the handler
        // waiting.
        first_piece.Open();
        if (!n.ok()) return reader_done.set_value(n.error());
        n = body->Read(buf, sizeof buf);  // the client sends no more
        // A read that succeeds is turned into an empty Error, which makes the check below fail:
        // success is the wrong result here.
        reader_done.set_value(n.ok() ? Error() : n.error());
      });
      first_piece.Wait();
      if (close_body) {
        EXPECT_FALSE(r.body->Close());
      }
      w.WriteHeader(413);
    });
    auto c = ts.Dial();
    // Of the 100 bytes declared only 5 are sent, so the second read has nothing to return and can
    // end only by being stopped.
    Send(*c, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nfirst");
    auto done = reader_done.get_future();
    // Waits for a limited time, so a read that is never released shows up as a failure with a
    // message rather than as a hang.
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the body read still waits";
    EXPECT_TRUE(done.get()) << "the read after the stop must fail";
    std::string got = ReadToEnd(*c);
    EXPECT_EQ(got.rfind("HTTP/1.1 413 ", 0), 0u) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    // Joined in each pass, since destroying a thread object that is still joinable ends the
    // program. The handler set it long before its answer was read above.
    reader.join();
  }
}

TEST(Server, WritingMoreThanDeclaredFails) {
  Error err;
  TestServer ts([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "2");
    (void)w.Write("ab");
    // The two bytes of "ab" have used up the declared length, so this third byte is refused and
    // must not reach the client. The handler keeps the error for the check after the connection
    // has ended.
    err = w.Write("c").error();
  });
  auto c = ts.Dial();
  Send(*c, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  std::string got = ReadToEnd(*c);
  EXPECT_NE(got.find("\r\n\r\nab"), std::string::npos);
  EXPECT_EQ(got.find("abc"), std::string::npos);
  EXPECT_EQ(err.Message(), "http: wrote more than the declared Content-Length");
}

// A Host holding a byte no host name or address has is refused, wherever the
// byte stands in it.
TEST(Server, MalformedHostIsRefused) {
  // The refused byte stands at different offsets: 0 in "/ab", 1 in "a b", 16 behind the letters a
  // to p. A check that looked at only part of the value would let some of these through. The
  // fourth row holds punctuation that must stay allowed.
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"x", true},
      {"example.com:8080", true},
      {"[::1]:80", true},
      {"a-b_c.d~e!f$g&h'i(j)k*l+m,n;o=p%41", true},
      {"a b", false},
      {"/ab", false},
      {"a/bc", false},
      {"abc?", false},
      {"abcd#", false},
      {"abcde\"", false},
      {"abcdefgh<", false},
      {"abcdefg>", false},
      {"abcdefghijk\\", false},
      {"^abcdefghijkl", false},
      {"abcd`efgh", false},
      {"abcdefghijklm{", false},
      {"abcdefghijklmn|", false},
      {"abcdefghijklmnop}", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host);
    TestServer ts([&](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
    auto c = ts.Dial();
    Send(*c, std::string("GET / HTTP/1.1\r\nHost: ") + tc.host + "\r\nConnection: close\r\n\r\n");
    std::string got = ReadToEnd(*c);
    if (tc.ok) {
      EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
    } else {
      EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << got;
      EXPECT_NE(got.find("malformed Host header"), std::string::npos) << got;
    }
  }
}

// The header a response goes out with, field by field in order, with the Date's
// value left out (it changes by the second).
std::vector<std::string> HeaderLines(const std::string& response) {
  std::vector<std::string> lines;
  size_t end = response.find("\r\n\r\n");
  // Finds the end of the status line, so the status itself is not listed. In "HTTP/1.1 200
  // OK\r\nA: 1\r\n\r\n" at starts at 15, the first line taken is "A: 1", and at then becomes 21,
  // which equals end and stops the loop.
  size_t at = response.find("\r\n");
  while (at != std::string::npos && at < end) {
    size_t next = response.find("\r\n", at + 2);
    std::string line = response.substr(at + 2, next - at - 2);
    // Keeps the place of the Date field without its value, so a date set by the handler also
    // appears as plain "Date".
    if (line.rfind("Date: ", 0) == 0) line = "Date";
    lines.push_back(line);
    at = next;
  }
  return lines;
}

// The fields the server adds (length, sniffed type, date, framing, connection)
// come after the handler's in a fixed order, and replace a field of the
// handler's in its place; the same whether the header goes out with the whole
// body at the end or before the body is complete.
TEST(Server, AddedResponseFieldsKeepTheirOrder) {
  // Larger than the 4096 bytes up to which a body is held back, so its header leaves before the
  // handler is done and the length cannot be known yet.
  const std::string big(5000, 'b');
  struct Case {
    const char* name;
    const char* request;
    std::function<void(ResponseWriter&)> handler;
    // The complete list of header lines in order, so an extra, missing or moved field fails as
    // well.
    std::vector<std::string> want;
  } cases[] = {
      {"small body", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](ResponseWriter& w) {
         w.Header().Set("X-A", "1");
         (void)w.Write("hello");
       },
       {"X-A: 1", "Content-Length: 5", "Content-Type: text/plain; charset=utf-8", "Date"}},
      {"typed body", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](ResponseWriter& w) {
         w.Header().Set("Content-Type", "text/x");
         (void)w.Write("hello");
       },
       {"Content-Type: text/x", "Content-Length: 5", "Date"}},
      {"handler's date and length", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](ResponseWriter& w) {
         w.Header().Set("Date", "yesterday");
         w.Header().Set("Content-Length", "5");
         w.Header().Set("X-B", "2");
         (void)w.Write("hello");
       },
       {"Date", "Content-Length: 5", "X-B: 2", "Content-Type: text/plain; charset=utf-8"}},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n\r\n",
       [](ResponseWriter& w) { (void)w.Write("hello"); },
       {"Content-Length: 5", "Content-Type: text/plain; charset=utf-8", "Date", "Connection: keep-alive"}},
      {"close asked for", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       [](ResponseWriter& w) { (void)w.Write("hello"); },
       {"Content-Length: 5", "Content-Type: text/plain; charset=utf-8", "Date", "Connection: close"}},
      {"handler's connection field replaced in place", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       [](ResponseWriter& w) {
         // The request asked for close, so the handler's value is overwritten where it stands,
         // ahead of X-C, instead of a second Connection line being added at the end.
         w.Header().Set("Connection", "upgrade");
         w.Header().Set("X-C", "3");
         (void)w.Write("hello");
       },
       {"Connection: close", "X-C: 3", "Content-Length: 5", "Content-Type: text/plain; charset=utf-8", "Date"}},
      {"empty body", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", [](ResponseWriter& w) { w.WriteHeader(200); },
       {"Content-Length: 0", "Date"}},
      {"no content", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](ResponseWriter& w) {
         // A 204 has no body and carries no length, so even this explicit zero is left out and
         // only the date remains.
         w.Header().Set("Content-Length", "0");
         w.WriteHeader(204);
       },
       {"Date"}},
      {"large body goes out chunked before it ends", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [&](ResponseWriter& w) {
         w.Header().Set("X-A", "1");
         (void)w.Write(big);
       },
       {"X-A: 1", "Content-Type: text/plain; charset=utf-8", "Date", "Transfer-Encoding: chunked"}},
      {"flushed header", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](ResponseWriter& w) {
         // Declaring the length is what keeps this response from being chunked: the flush sends
         // the header when only "he" of the five bytes has been written.
         w.Header().Set("Content-Length", "5");
         (void)w.Write("he");
         (void)ResponseController(w).Flush();
         (void)w.Write("llo");
       },
       {"Content-Length: 5", "Content-Type: text/plain; charset=utf-8", "Date"}},
      {"declared trailer", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       [](ResponseWriter& w) {
         w.Header().Set("Trailer", "X-T");
         (void)w.Write("hello");
         // Set after the Write but before the header has gone out, as the small body is still held
         // back. That is why X-T is expected among the header lines here. The declared trailer
         // also makes the response chunked.
         w.Header().Set("X-T", "done");
       },
       {"Trailer: X-T", "X-T: done", "Content-Type: text/plain; charset=utf-8", "Date", "Transfer-Encoding: chunked"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestServer ts([&](ResponseWriter& w, Request&) { tc.handler(w); });
    auto c = ts.Dial();
    Send(*c, tc.request);
    std::string got;
    // Waits for the header only. Most of these requests leave the connection open, so there would
    // be no end to read to.
    ASSERT_TRUE(ReadUntil(*c, got, "\r\n\r\n")) << got;
    std::vector<std::string> lines = HeaderLines(got);
    EXPECT_EQ(lines, tc.want) << got;
  }
}

// Bodies held back until the handler returns go out whole behind their header,
// at every size up to the buffer's, one response after another on a connection.
TEST(Server, HeldBodiesGoOutWhole) {
  // The values lie on both sides of 256 and go up to 4096, so a change of method at either limit
  // meets a size just below, at or above it.
  const std::vector<size_t> sizes = {1, 255, 256, 257, 1024, 4095, 4096};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    // The path carries the wanted size, so "/257" asks for 257 bytes.
    const size_t n = std::stoul(r.url.path.substr(1));
    std::string body(n, 'x');
    for (size_t i = 0; i < n; i++) body[i] = static_cast<char>('a' + i % 26);
    (void)w.Write(body);
  });
  auto c = ts.Dial();
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    Send(*c, "GET /" + std::to_string(n) + " HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string want(n, 'x');
    for (size_t i = 0; i < n; i++) want[i] = static_cast<char>('a' + i % 26);
    std::string got;
    ASSERT_TRUE(ReadUntil(*c, got, "\r\n\r\n"));
    const size_t body_at = got.find("\r\n\r\n") + 4;
    EXPECT_NE(got.find("\r\nContent-Length: " + std::to_string(n) + "\r\n"), std::string::npos) << got;
    char buf[8192];
    // The connection stays open for the next size, so the body is read by count. The header read
    // may already have brought some or all of it.
    while (got.size() < body_at + n) {
      auto r = c->Read(buf, sizeof buf);
      ASSERT_TRUE(r.ok());
      got.append(buf, *r);
    }
    // Compares everything behind the header, so surplus bytes fail as well as missing ones.
    EXPECT_EQ(got.substr(body_at), want);
  }
}

// Held bodies of pipelined requests: each response, whole, follows the one before
// in order, whether it goes out at once or gathers behind the next, and the last
// (its connection closing) goes out before the close.
TEST(Server, HeldBodiesOfPipelinedRequestsKeepTheirOrder) {
  // Both the handler and the test build bodies with this, so they agree byte for byte. Starting at
  // another letter gives neighbouring responses different contents. For late letters the sum runs
  // past 'z', which does no harm because both sides compute the same value.
  auto body_of = [](size_t n, char first) {
    std::string b(n, 'x');
    for (size_t i = 0; i < n; i++) b[i] = static_cast<char>(first + i % 26);
    return b;
  };
  TestServer ts([&](ResponseWriter& w, Request& r) {
    // The path holds a letter and a size: "/b1024" gives p[1] as 'b' and 1024 from the rest.
    const std::string_view p = r.url.path;
    (void)w.Write(body_of(std::stoul(std::string(p.substr(2))), p[1]));
  });
  struct Case {
    std::vector<size_t> sizes;
    bool close_last;
  };
  const std::vector<Case> cases = {
      {{300, 1024, 4096, 257, 2000}, false},
      {{257, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 600},
       true},
      {{1024}, true},
      {{10, 1024, 20, 4096}, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.sizes.size());
    auto c = ts.Dial();
    std::string reqs;
    for (size_t i = 0; i < tc.sizes.size(); i++) {
      const bool last = i + 1 == tc.sizes.size();
      reqs += "GET /" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(tc.sizes[i]) +
              " HTTP/1.1\r\nHost: a\r\n" + (last && tc.close_last ? "Connection: close\r\n" : "") + "\r\n";
    }
    // All requests go out in one write, so the server can find the next one in its buffer while it
    // answers the one before.
    Send(*c, reqs);
    std::string got;
    // Marks where the current response starts in got. Nothing is ever removed from got, since a
    // read can bring the end of one response together with the start of the next.
    size_t at = 0;
    char buf[16384];
    for (size_t i = 0; i < tc.sizes.size(); i++) {
      SCOPED_TRACE(i);
      const size_t n = tc.sizes[i];
      size_t head_end;
      // Searches from at, so blank lines of earlier responses are not found again.
      while ((head_end = got.find("\r\n\r\n", at)) == std::string::npos) {
        auto r = c->Read(buf, sizeof buf);
        ASSERT_TRUE(r.ok());
        got.append(buf, *r);
      }
      const std::string head = got.substr(at, head_end - at);
      EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
      EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(n) + "\r\n") , std::string::npos) << head;
      const bool last = i + 1 == tc.sizes.size();
      // Only the last response may announce the close, and only when its request asked for it. An
      // earlier one would tell the client to drop the answers that follow.
      EXPECT_EQ(head.find("Connection: close") != std::string::npos, last && tc.close_last) << head;
      while (got.size() < head_end + 4 + n) {
        auto r = c->Read(buf, sizeof buf);
        ASSERT_TRUE(r.ok());
        got.append(buf, *r);
      }
      EXPECT_EQ(got.substr(head_end + 4, n), body_of(n, static_cast<char>('a' + i % 26)));
      // The next response has to begin exactly here: 4 for the blank line, then the n bytes of the
      // body.
      at = head_end + 4 + n;
    }
    if (tc.close_last) {
      got += ReadToEnd(*c);
      // Nothing may follow the last response before the connection ends.
      EXPECT_EQ(got.size(), at);
    }
  }
}

// A Content-Length the handler sets is the response's length when it is plain
// decimal digits within a signed 64-bit length (leading zeros allowed); any
// other value is logged and dropped, and the length is worked out instead.
TEST(Server, DeclaredResponseLengths) {
  // The body is "hello", so every valid row spells 5. The long row of zeros shows that the number
  // of digits does not decide, only the value does. Of the refused rows, 9223372036854775808 is
  // one more than the largest signed length.
  struct Case {
    const char* value;
    bool valid;
  } cases[] = {
      {"5", true},
      {"005", true},
      {"00000000000000000000005", true},
      {"-5", false},
      {"+5", false},
      {"5 ", false},
      {"5x", false},
      {"0x5", false},
      {"9223372036854775808", false},
      {"99999999999999999999", false},
      {"184467440737095516150", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    TestServer ts([&](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Length", tc.value);
      (void)w.Write("hello");
    });
    auto c = ts.Dial();
    Send(*c, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string got;
    ASSERT_TRUE(ReadUntil(*c, got, "hello")) << got;
    std::vector<std::string> logs = ts.Logs();
    if (tc.valid) {
      // A valid value is sent as the handler wrote it: "005" is not shortened to "5".
      EXPECT_NE(got.find(std::string("\r\nContent-Length: ") + tc.value + "\r\n"), std::string::npos) << got;
      EXPECT_TRUE(logs.empty());
    } else {
      // With the handler's value dropped, the length is counted from the body that was held back.
      EXPECT_NE(got.find("\r\nContent-Length: 5\r\n"), std::string::npos) << got;
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0], std::string("http: invalid Content-Length of \"") + tc.value + "\"");
    }
    // Either way the response is whole: the connection serves another.
    got.clear();
    // Works only because got was cleared first: the earlier "hello" would otherwise satisfy the
    // wait without a second answer.
    Send(*c, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(ReadUntil(*c, got, "hello")) << got;
  }
  // The largest length is taken: the response falls short of it, so the
  // connection ends after it.
  TestServer ts([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "9223372036854775807");
    (void)w.Write("hello");
  });
  auto c = ts.Dial();
  Send(*c, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string got = ReadToEnd(*c);
  EXPECT_NE(got.find("\r\nContent-Length: 9223372036854775807\r\n"), std::string::npos) << got;
  EXPECT_TRUE(ts.Logs().empty());
}

// Holds one connection idle and one inside its handler, then starts Shutdown and checks that the
// first is closed at once while the second gets its whole answer.
TEST(Server, GracefulShutdownFinishesActiveAndClosesIdle) {
  Latch entered, release;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.url.path == "/slow") {
      entered.Open();
      release.Wait();
    }
    (void)w.Write("done");
  });
  // An idle keep-alive connection, parked after its request.
  auto idle = ts.Dial();
  Send(*idle, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string idle_got;
  ASSERT_TRUE(ReadUntil(*idle, idle_got, "done"));
  // The answer can reach the client before the server has marked the connection idle, so it is
  // given a moment to get there.
  std::this_thread::sleep_for(50ms);
  // An active request.
  auto active = ts.Dial();
  Send(*active, "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
  entered.Wait();

  std::atomic<bool> shut{false};
  Error shutdown_err;
  // Shutdown returns only when the slow handler is done, and that handler is released further down
  // by this thread, so the call needs a thread of its own.
  std::thread t([&] {
    shutdown_err = ts.srv.Shutdown(context::Background());
    shut = true;
  });
  // The idle one is closed promptly; the active one is not cut.
  EXPECT_EQ(ReadToEnd(*idle), "");
  std::this_thread::sleep_for(100ms);
  // Well after the idle connection has gone, Shutdown must still be waiting for the one held by
  // the latch.
  EXPECT_FALSE(shut.load());
  // New connections are refused once the listener is closed.
  EXPECT_FALSE(net::Dial(context::Background(), "tcp", ts.addr).ok());
  release.Open();
  std::string got = ReadToEnd(*active);
  t.join();
  EXPECT_TRUE(shut.load());
  EXPECT_FALSE(shutdown_err);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  // Answered during shutdown, the response tells the client not to use the connection again,
  // although the request did not ask for that.
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.size() >= 4 && got.substr(got.size() - 4) == "done") << got;
  EXPECT_EQ(ts.srv.ConnCount(), 0);
  // Serve has to have returned before serve_err may be read.
  ts.serve.join();
  // The destructor joins serve again, and joining a thread that was already joined throws, so a
  // new thread that ends at once takes its place.
  ts.serve = std::thread([] {});
  EXPECT_TRUE(errors::Is(ts.serve_err, ErrServerClosed()));
  std::lock_guard lock(ts.mu);
  for (const char* s : {"new", "active", "idle", "closed"}) {
    EXPECT_NE(std::find(ts.states.begin(), ts.states.end(), s), ts.states.end()) << s;
  }
}

// A client that has just connected when Shutdown starts (an endpoint being
// replaced under it) still gets its first request answered; one that stays
// silent is closed after a few seconds and does not hold Shutdown longer.
TEST(Server, ShutdownServesFreshConnectionsAndClosesSilentOnes) {
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, "tcp", "127.0.0.1:0",
                [](Server& s) { s.new_conn_grace = timeutil::Second; });
  auto silent = ts.Dial();
  auto late = ts.Dial();
  // Waits, for at most half a second, until the server tracks both connections. One still queued
  // at the listener when it closes would not be part of this test.
  for (int i = 0; i < 100 && ts.srv.ConnCount() < 2; i++) std::this_thread::sleep_for(5ms);
  auto start = net::Clock::now();
  Error shutdown_err;
  std::thread shutdown([&] {
    // The limit of 10s is only a guard. Shutdown is expected to finish by itself once the grace of
    // one second is over.
    auto [ctx, cancel] = context::WithTimeout(context::Background(), timeutil::Second * 10);
    shutdown_err = ts.srv.Shutdown(ctx);
    cancel();
  });
  // Puts the late request after the start of Shutdown but well within the grace.
  std::this_thread::sleep_for(200ms);
  Send(*late, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string got = ReadToEnd(*late);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("\r\n\r\nok"), std::string::npos) << got;
  EXPECT_EQ(ReadToEnd(*silent), "");
  shutdown.join();
  EXPECT_FALSE(shutdown_err);
  // Shutdown has to wait out the silent connection's grace of one second, with some slack below
  // it. The upper bound lies under the default grace of 5s, so it also shows that the configured
  // value was used.
  EXPECT_GE(net::Clock::now() - start, 900ms);
  EXPECT_LT(net::Clock::now() - start, 3s);
}

// Keeps a handler blocked for longer than the context allows and expects Shutdown to return the
// context's error instead of waiting on.
TEST(Server, ShutdownGivesUpAtContextEnd) {
  Latch entered, release;
  TestServer ts([&](ResponseWriter& w, Request&) {
    entered.Open();
    release.Wait();
  });
  auto c = ts.Dial();
  Send(*c, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  entered.Wait();
  auto [ctx, cancel] = context::WithTimeout(context::Background(), timeutil::Millisecond * 100);
  Error e = ts.srv.Shutdown(ctx);
  EXPECT_TRUE(errors::Is(e, context::DeadlineExceeded())) << e.Message();
  // Must happen before ts goes out of scope: the server's destructor waits for the connection
  // tasks, and this handler ends only when the latch opens.
  release.Open();
  cancel();
}

TEST(Server, ManyParkedConnectionsWakeAndAnswer) {
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  std::vector<std::shared_ptr<net::Conn>> conns;
  for (int i = 0; i < 50; i++) conns.push_back(ts.Dial());
  for (int round = 0; round < 3; round++) {
    // All requests are sent before any answer is read, so the parked connections wake at about the
    // same time.
    for (auto& c : conns) Send(*c, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    for (auto& c : conns) {
      std::string got;
      ASSERT_TRUE(ReadUntil(*c, got, "\r\n\r\nok")) << got;
    }
    std::this_thread::sleep_for(50ms);  // longer than the brief wait: all park
  }
  // Every client is still on its first connection: none was dropped between the rounds.
  EXPECT_EQ(ts.srv.ConnCount(), 50);
}

// Spreads new connections over n event loops for one test.
struct LoopsForTest {
  // The loops belong to the whole process, not to one server. The tests declare this object before
  // their server, so the server is gone by the time the destructor changes the number again.
  explicit LoopsForTest(int n) { net::EventLoops::Default().SetLoops(n); }
  ~LoopsForTest() { net::EventLoops::Default().SetLoops(0); }
};

TEST(Server, HandlerThatBlocksDoesNotStallItsLoop) {
  LoopsForTest one_loop(1);
  struct Case {
    const char* name;
    std::string slow_request;  // sent on the first connection; its handler blocks
  };
  const Case cases[] = {
      {"wait on the request context", "GET /sleep HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"read a body that arrives late", "POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\n\r\nabc"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::atomic<bool> entered{false};
    TestServer ts([&](ResponseWriter& w, Request& r) {
      if (r.url.path == "/sleep") {
        // Set before the wait, so the test starts measuring only when the handler is already
        // inside.
        entered = true;
        (void)r.ctx.WaitFor(timeutil::Millisecond * 1500);
      } else if (r.url.path == "/body") {
        entered = true;
        std::string body;
        EXPECT_FALSE(ReadAll(*r.body, body));
        (void)w.Write(body);
        // The body is the whole answer here; going on would add "ok" to it.
        return;
      }
      (void)w.Write("ok");
    });
    auto slow = ts.Dial();
    auto fast = ts.Dial();
    Send(*slow, tc.slow_request);
    // Polls for up to a second, 200 times 5ms, instead of trusting one fixed pause.
    for (int i = 0; i < 200 && !entered.load(); i++) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(entered.load());
    // Both connections share the one loop; the blocked handler must not hold
    // the other's requests.
    auto start = net::Clock::now();
    for (int i = 0; i < 5; i++) {
      Send(*fast, "GET /fast HTTP/1.1\r\nHost: a\r\n\r\n");
      std::string got;
      ASSERT_TRUE(ReadUntil(*fast, got, "\r\n\r\nok")) << got;
    }
    // The sleeping handler waits 1500ms, so if it held the only loop these five requests could not
    // be done in 700ms. The handler reading a body would hold the loop even longer, as its last
    // bytes are sent only afterwards.
    EXPECT_LT(net::Clock::now() - start, 700ms);
    if (tc.slow_request.find("/body") != std::string::npos) {
      std::this_thread::sleep_for(100ms);
      // The missing three of the six bytes. The answer "abcdef" shows that the part read before
      // the hand-off and the part read after it were joined correctly.
      Send(*slow, "def");
      std::string got;
      ASSERT_TRUE(ReadUntil(*slow, got, "\r\n\r\nabcdef")) << got;
    } else {
      std::string got;
      ASSERT_TRUE(ReadUntil(*slow, got, "\r\n\r\nok")) << got;
    }
    // Afterwards the slow connection is served by its loop again.
    Send(*slow, "GET /fast HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string got;
    ASSERT_TRUE(ReadUntil(*slow, got, "\r\n\r\nok")) << got;
  }
}

// A client that goes away while its request runs ends the request's context
// (a proxy stops its upstream request then); a client that half-closes after
// pipelining another request still gets both answers.
TEST(Server, ClientHangupEndsTheRequestContext) {
  std::atomic<int> entered{0};
  std::atomic<bool> saw_cancel{false};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.url.path == "/wait") {
      entered++;
      // Gives true if the context ended before the time was up. The short form leaves 600ms in
      // which the half-close below can take effect; the long form cannot run out within the limit
      // checked for the hang-up.
      bool ended = r.ctx.WaitFor(r.url.raw_query == "short" ? timeutil::Millisecond * 600 : timeutil::Second * 5);
      if (ended) saw_cancel = true;
    }
    (void)w.Write("ok");
  });
  // Served once through the loop first, so that the connection is registered there.
  auto c = ts.Dial();
  Send(*c, "GET /first HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string got;
  ASSERT_TRUE(ReadUntil(*c, got, "\r\n\r\nok")) << got;
  Send(*c, "GET /wait HTTP/1.1\r\nHost: a\r\n\r\n");
  for (int i = 0; i < 400 && entered.load() == 0; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(entered.load(), 1);
  auto start = net::Clock::now();
  (void)c->Close();
  for (int i = 0; i < 400 && !saw_cancel.load(); i++) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(saw_cancel.load());
  // The handler's own wait lasts 5s, so an end within 2s can only come from the closed connection.
  EXPECT_LT(net::Clock::now() - start, 2s);

  // Pipelined, then the write side closed: both requests are answered.
  saw_cancel = false;
  auto p = ts.Dial();
  Send(*p, "GET /first HTTP/1.1\r\nHost: a\r\n\r\n");
  got.clear();
  ASSERT_TRUE(ReadUntil(*p, got, "\r\n\r\nok")) << got;
  // Half-closing is done on the descriptor itself, which only the socket connection gives access
  // to.
  auto* sc = dynamic_cast<net::SocketConn*>(p.get());
  ASSERT_NE(sc, nullptr);
  // Both requests go out in one write, so the second is already waiting when the server notices
  // that the client has stopped sending.
  Send(*p, "GET /wait?short HTTP/1.1\r\nHost: a\r\n\r\nGET /last HTTP/1.1\r\nHost: a\r\n\r\n");
  for (int i = 0; i < 400 && entered.load() == 1; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(entered.load(), 2);
  ASSERT_EQ(::shutdown(sc->PollFd(), SHUT_WR), 0);
  // Checked halfway through the handler's 600ms, when an end of the context caused by the
  // half-close would already have shown.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(saw_cancel.load()) << "a pipelined request was waiting";
  got.clear();
  EXPECT_TRUE(ReadUntil(*p, got, "\r\n\r\nok")) << got;
  // Cuts off the first answer, 6 being the length of the text searched for. The second may already
  // be in got, so clearing all of it could lose it.
  got.erase(0, got.find("\r\n\r\nok") + 6);
  EXPECT_TRUE(ReadUntil(*p, got, "\r\n\r\nok")) << got;
  EXPECT_FALSE(saw_cancel.load());
}

TEST(Server, ManyKeepAliveConnectionsShareFewThreads) {
  LoopsForTest two_loops(2);
  std::mutex mu;
  // Collects the distinct threads that handlers ran on. Its size is what tells serving on the
  // loops apart from a thread per connection.
  std::set<std::thread::id> handler_threads;
  TestServer ts([&](ResponseWriter& w, Request&) {
    {
      std::lock_guard lock(mu);
      handler_threads.insert(std::this_thread::get_id());
    }
    (void)w.Write("ok");
  });
  constexpr int kConns = 200;
  std::vector<std::shared_ptr<net::Conn>> conns;
  for (int i = 0; i < kConns; i++) conns.push_back(ts.Dial());
  int64_t threads_before = task::PoolThreads();
  int64_t threads_max = threads_before;
  for (int round = 0; round < 5; round++) {
    // Every connection has a request in flight at once.
    for (auto& c : conns) Send(*c, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    // Sampled while requests are in flight, when extra threads would exist, and again after the
    // answers.
    threads_max = std::max(threads_max, task::PoolThreads());
    for (auto& c : conns) {
      std::string got;
      ASSERT_TRUE(ReadUntil(*c, got, "\r\n\r\nok")) << got;
    }
    threads_max = std::max(threads_max, task::PoolThreads());
  }
  EXPECT_EQ(ts.srv.ConnCount(), kConns);
  // Served inline by the two loops (a rare hand-off may add a thread), not
  // by a thread per connection.
  std::lock_guard lock(mu);
  // Two loops were asked for, so the limit leaves room for two more threads with 200 connections.
  EXPECT_LE(handler_threads.size(), 4u);
  EXPECT_LE(threads_max - threads_before, 8);
}

TEST(Server, ShutdownAndCloseWithConnectionsParkedInLoops) {
  LoopsForTest two_loops(2);
  for (bool graceful : {true, false}) {
    SCOPED_TRACE(graceful ? "Shutdown" : "Close");
    // The loops are shared by the process and may hold connections from elsewhere, so the counts
    // below are taken relative to this one.
    int64_t parked_before = net::EventLoops::Default().Parked();
    // Silent connections get a short grace for their first request.
    auto ts = std::make_unique<TestServer>([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, "tcp",
                                           "127.0.0.1:0",
                                           [](Server& s) { s.new_conn_grace = timeutil::Millisecond * 300; });
    std::vector<std::shared_ptr<net::Conn>> used, silent;
    for (int i = 0; i < 40; i++) {
      used.push_back(ts->Dial());
      Send(*used.back(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
      std::string got;
      ASSERT_TRUE(ReadUntil(*used.back(), got, "\r\n\r\nok")) << got;
    }
    for (int i = 0; i < 10; i++) silent.push_back(ts->Dial());
    for (int i = 0; i < 200 && ts->srv.ConnCount() < 50; i++) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(ts->srv.ConnCount(), 50);
    // A connection is counted by the server before it is parked, so reaching 50 above does not yet
    // mean that all are waiting in the loops.
    for (int i = 0; i < 200 && net::EventLoops::Default().Parked() < parked_before + 50; i++) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(net::EventLoops::Default().Parked(), parked_before + 50);
    auto start = net::Clock::now();
    if (graceful) {
      auto [ctx, cancel] = context::WithTimeout(context::Background(), timeutil::Second * 5);
      EXPECT_FALSE(ts->srv.Shutdown(ctx));
      cancel();
    } else {
      EXPECT_FALSE(ts->srv.Close());
    }
    for (auto* group : {&used, &silent}) {
      for (auto& c : *group) EXPECT_EQ(ReadToEnd(*c), "");
    }
    // Must cover the grace of 300ms for the silent ones but stays well under the default of 5s, so
    // it would fail if the configured grace were ignored.
    EXPECT_LT(net::Clock::now() - start, 2s);
    EXPECT_EQ(ts->srv.ConnCount(), 0);
    EXPECT_EQ(net::EventLoops::Default().Parked(), parked_before);
    {
      std::lock_guard lock(ts->mu);
      // One "closed" for each of the 40 used and 10 silent connections: none is left out and none
      // is reported twice.
      EXPECT_EQ(std::count(ts->states.begin(), ts->states.end(), "closed"), 50);
    }
    ts.reset();  // waits for every connection task
  }
}

TEST(Server, TimeOutsOfConnectionsParkedInLoops) {
  struct Case {
    const char* name;
    bool send_first_request;  // idle after a request, or silent from the start
  };
  for (const Case& tc : {Case{"idle time-out", true}, Case{"header time-out of the first request", false}}) {
    SCOPED_TRACE(tc.name);
    TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, "tcp", "127.0.0.1:0", [](Server& s) {
      // Both limits are 300ms, so the two cases share the same bounds. Which limit applies depends
      // on whether a request was served first.
      s.idle_timeout = timeutil::Millisecond * 300;
      s.read_header_timeout = timeutil::Millisecond * 300;
    });
    auto c = ts.Dial();
    auto start = net::Clock::now();
    if (tc.send_first_request) {
      Send(*c, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
      std::string got;
      ASSERT_TRUE(ReadUntil(*c, got, "\r\n\r\nok")) << got;
      // The idle time runs from the end of the request, so the clock starts again once the answer
      // is here.
      start = net::Clock::now();
    }
    EXPECT_EQ(ReadToEnd(*c), "");
    auto took = net::Clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 1500ms);
    // The client can see the end before the server has removed the connection from its set, so the
    // count is polled.
    for (int i = 0; i < 100 && ts.srv.ConnCount() > 0; i++) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ts.srv.ConnCount(), 0);
  }
}

}  // namespace
}  // namespace http

namespace http {
namespace {

// TLS run by the server (tls_config): handshakes step on the loops. Clients
// stalled mid-handshake hold nothing up and are cut at the header deadline;
// a real client is served meanwhile, over the connection's TLS state.
TEST(Server, TLSHandshakesOnTheLoopsCutStalledClients) {
  const testsupport::TempDir tmp("quarn-server-tls");
  const std::string& dir = tmp.path();
  auto cert = testsupport::LoadSelfSignedCert(dir);
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  auto cfg = std::make_shared<tls::Config>();
  cfg->certificates = {*cert};
  cfg->next_protos = {"http/1.1"};
  ASSERT_FALSE(cfg->Build());
  std::atomic<int> handed{0};
  TestServer ts(
      [](ResponseWriter& w, Request& r) {
        (void)w.Write(r.tls ? "tls " + r.tls->negotiated_protocol : std::string("plain"));
      },
      "tcp", "127.0.0.1:0",
      [&](Server& s) {
        s.tls_config = cfg;
        // This is the deadline that cuts the stalled clients. It has to leave enough time for the
        // real client to be served before it runs out.
        s.read_header_timeout = timeutil::Second * 3;
        s.after_handshake = [&](std::shared_ptr<net::Conn>&, ConnInfo& info) {
          if (info.tls) handed++;
          // True lets HTTP/1 serving go on with the TLS connection.
          return true;
        };
      });

  // Stalled: a TLS record header and nothing more, or nothing at all.
  std::vector<std::shared_ptr<net::Conn>> stalled;
  for (int i = 0; i < 32; i++) {
    auto c = ts.Dial();
    // The length is given because the last byte is zero and would be lost if the text were taken
    // up to its first zero byte. The odd-numbered clients send nothing.
    if (i % 2 == 0) Send(*c, std::string("\x16\x03\x01\x02\x00", 5));
    stalled.push_back(c);
  }

  auto raw = ts.Dial();
  auto client_cfg = std::make_shared<tls::Config>();
  // The server's certificate is self-signed, so normal verification would fail.
  client_cfg->insecure_skip_verify = true;
  client_cfg->next_protos = {"http/1.1"};
  auto tc = tls::ClientWithServerName(raw, client_cfg, "localhost");
  ASSERT_FALSE(tc->Handshake());
  Send(*tc, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got;
  char buf[512];
  while (got.find("tls http/1.1") == std::string::npos) {
    auto n = tc->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().Message() << " after " << got;
    got.append(buf, *n);
  }
  // Only the real client got through its handshake, so the hook ran once for 33 connections.
  EXPECT_EQ(handed.load(), 1);
  // Served while the stalled ones still wait for their deadline: had they held
  // the loop, the real client would have been answered only after they were cut.
  for (auto& c : stalled) {
    (void)c->SetReadDeadline(net::Clock::now() + 1ms);
    // A time-out within the 1ms means that the connection is open and silent, as it should be. An
    // end of stream fails too, but not as a time-out, and shows that the client was already cut.
    auto n = c->Read(buf, sizeof buf);
    EXPECT_TRUE(!n.ok() && net::IsTimeout(n.error())) << "a real client waited behind stalled handshakes";
  }

  // The stalled ones are closed at the header deadline.
  for (auto& c : stalled) {
    (void)c->SetReadDeadline(net::Clock::now() + 10s);
    auto n = c->Read(buf, sizeof buf);
    EXPECT_FALSE(n.ok() && *n > 0 && buf[0] != 0x15) << "expected the connection to end";
    // Now the meaning is reversed: after the header deadline a read that still times out, even
    // with 10s to wait, means that the server never closed the connection.
    EXPECT_FALSE(!n.ok() && net::IsTimeout(n.error())) << "still open after the header deadline";
  }
}

}  // namespace
}  // namespace http

namespace http {
namespace {

// The conn_state hook's view of one connection: which object it was given and
// the states in order. Waits on the last state instead of sleeping.
struct StateLog {
  std::mutex mu;
  std::condition_variable cv;
  // Holds addresses that are compared and never followed, so they may outlive the connections. A
  // size of 1 means that every call was given the same object.
  std::set<const net::Conn*> conns;
  std::vector<std::string> states;
  void Record(net::Conn& c, ConnState s) {
    std::lock_guard lock(mu);
    conns.insert(&c);
    states.emplace_back(ConnStateName(s));
    cv.notify_all();
  }
  // The states once one of the final ones came (or what came within 10s).
  std::vector<std::string> WaitEnd() {
    std::unique_lock lock(mu);
    // If the final state does not come in time, what was recorded is returned anyway, so the
    // comparison in the test shows which state is missing.
    cv.wait_for(lock, 10s, [&] {
      return !states.empty() && (states.back() == "closed" || states.back() == "hijacked");
    });
    return states;
  }
};

std::shared_ptr<tls::Config> ServerTLSConfig(const std::string& dir) {
  auto cert = testsupport::LoadSelfSignedCert(dir);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that gives one. The certificate is therefore tested again before use.
  EXPECT_TRUE(cert.ok()) << (cert.ok() ? "" : cert.error().Message());
  auto cfg = std::make_shared<tls::Config>();
  if (cert.ok()) cfg->certificates = {*cert};
  cfg->next_protos = {"http/1.1"};
  EXPECT_FALSE(cfg->Build());
  return cfg;
}

// Wraps a dialled connection and completes the handshake, so the caller can send and read HTTP
// text as on a plain one.
std::shared_ptr<net::Conn> ClientTLS(std::shared_ptr<net::Conn> raw) {
  auto cfg = std::make_shared<tls::Config>();
  cfg->insecure_skip_verify = true;
  cfg->next_protos = {"http/1.1"};
  auto c = tls::ClientWithServerName(std::move(raw), cfg, "localhost");
  EXPECT_FALSE(c->Handshake());
  return c;
}

// Every state of a connection reaches conn_state with the same object, the
// connection as accepted, however it is served: plain, TLS run by the server,
// TLS wrapped by prepare_conn, hijacked, or closed or taken over by a hook.
TEST(Server, ConnStateSeesOneIdentityPerConnection) {
  const testsupport::TempDir tmp("quarn-server-states");
  const std::string& dir = tmp.path();
  auto tls_cfg = ServerTLSConfig(dir);
  // The second request asks for close, so the connection passes through idle once, between the
  // two, and goes from active straight to closed at the end.
  const std::vector<std::string> two_requests = {"GET /a HTTP/1.1\r\nHost: a\r\n\r\n",
                                                "GET /b HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"};
  struct Case {
    const char* name;
    std::function<void(Server&)> configure;
    bool client_tls;
    std::vector<std::string> requests;  // each sent once the previous one was answered
    std::vector<std::string> want;
  } cases[] = {
      {"plain keep-alive", nullptr, false, two_requests,
       {"new", "active", "idle", "active", "closed"}},
      {"TLS run by the server", [&](Server& s) { s.tls_config = tls_cfg; }, true, two_requests,
       {"new", "active", "idle", "active", "closed"}},
      {"TLS wrapped by prepare_conn",
       [&](Server& s) {
         s.prepare_conn = [&](std::shared_ptr<net::Conn>& c, ConnInfo& info) {
           auto t = tls::Server(c, tls_cfg);
           if (t->Handshake()) return true;  // fails at the first read
           info.tls = std::make_shared<const tls::ConnectionState>(t->GetConnectionState());
           // Replaces the connection that HTTP/1 goes on reading from. conn_state must still be
           // given the accepted one underneath.
           c = t;
           return true;
         };
       },
       true, two_requests, {"new", "active", "idle", "active", "closed"}},
      {"hijacked", nullptr, false, {"GET /hijack HTTP/1.1\r\nHost: a\r\n\r\n"}, {"new", "active", "hijacked"}},
      {"closed by after_handshake",
       [&](Server& s) {
         s.tls_config = tls_cfg;
         s.after_handshake = [](std::shared_ptr<net::Conn>& c, ConnInfo& info) {
           c->Close();
           // Tells the server that the hook closed the connection rather than handing it over, so
           // the server reports the closed state itself.
           info.closed = true;
           return false;
         };
       },
       true, {}, {"new", "closed"}},
      {"taken over by after_handshake",
       [&](Server& s) {
         s.tls_config = tls_cfg;
         s.after_handshake = [&s](std::shared_ptr<net::Conn>& c, ConnInfo& info) {
           // Another protocol serves it and reports its states itself.
           task::Go([&s, c, accepted = info.accepted] {
             // From here on the hook's task owns the reporting. It uses the accepted connection,
             // not the TLS one in c, or the log would see a second object.
             s.conn_state(*accepted, ConnState::kActive);
             std::string_view resp = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
             (void)c->Write(resp.data(), resp.size());
             c->Close();
             // Reported last, after the close. WaitEnd waits for this state, so the server
             // referred to by s is still alive when the hook is called.
             s.conn_state(*accepted, ConnState::kClosed);
           });
           return false;
         };
       },
       true, {}, {"new", "active", "closed"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    StateLog log;
    TestServer ts(
        [&](ResponseWriter& w, Request& r) {
          // Returning without writing gives an empty 200, so for these requests the blank line
          // behind the header is the end of the answer.
          if (r.url.path != "/hijack") return;
          auto h = ResponseController(w).Hijack();
          ASSERT_TRUE(h.ok());
          std::string_view resp = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
          (void)h->conn->Write(resp.data(), resp.size());
          h->conn->Close();
        },
        "tcp", "127.0.0.1:0",
        [&](Server& s) {
          if (tc.configure) tc.configure(s);
          // Set after the case's own settings and in place of the TestServer's hook, so every
          // state goes to this log. The takeover task finds it through the server when it runs.
          s.conn_state = [&log](net::Conn& c, ConnState st) { log.Record(c, st); };
        });
    std::shared_ptr<net::Conn> c = ts.Dial();
    if (tc.client_tls) c = ClientTLS(c);
    for (size_t i = 0; i < tc.requests.size(); i++) {
      Send(*c, tc.requests[i]);
      std::string got;
      if (i + 1 < tc.requests.size()) {
        // Waiting for the answer before the next request is sent makes the connection pass through
        // idle in between. With both sent at once, that state might not appear.
        ASSERT_TRUE(ReadUntil(*c, got, "\r\n\r\n")) << got;
      } else {
        got = ReadToEnd(*c);
      }
      EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got;
    }
    if (tc.requests.empty()) (void)ReadToEnd(*c);  // the hook ends it
    // Waits for the final state, because the client can see the connection end before the hook has
    // been called for it.
    EXPECT_EQ(log.WaitEnd(), tc.want);
    std::lock_guard lock(log.mu);
    EXPECT_EQ(log.conns.size(), 1u) << "conn_state saw several objects for one connection";
  }
}

}  // namespace
}  // namespace http
