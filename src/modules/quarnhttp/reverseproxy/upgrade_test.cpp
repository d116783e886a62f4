/*
 * Checks how the proxy hands a client over to an upstream that answered 101, for HTTP/1.1 upgrades
 * and for extended CONNECT. The response tests pass a request, a canned 101 and a recording writer
 * to finalizeResponse, then look at the status, headers and bytes that come out. Where bytes must
 * flow, the proxy holds the near end of a TCP pair and the test plays the peer on the far end.
 * There finalizeResponse blocks until the stream ends, so it runs on a second thread and the test
 * must end the stream before joining.
 */
#include "modules/quarnhttp/reverseproxy/upgrade.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/reverseproxy/reverseproxy.h"
#include "modules/quarnhttp/test_support.h"
#include "platform/net/socket.h"
#include "platform/testsupport/tcp_pair.h"
#include "platform/text/base64.h"

namespace reverseproxy {
namespace {

using namespace std::chrono_literals;
using quarnhttp::testing::StatefulRequest;

using Pair = testsupport::TcpPair;
Pair MakePair() { return testsupport::MakeTcpPair(); }

// Loops because TCP may deliver one write in several pieces. On the 5 second deadline, an error or
// the end of the stream it returns the shorter text gathered so far, so a stalled proxy shows up
// as a failed comparison and not as a hang.
std::string ReadN(net::Conn& c, size_t n) {
  (void)c.SetReadDeadline(net::Clock::now() + 5s);
  std::string got;
  char buf[256];
  while (got.size() < n) {
    // Asking for no more than the missing bytes leaves later data in the socket for a following
    // call.
    auto r = c.Read(buf, std::min(sizeof buf, n - got.size()));
    if (!r.ok()) break;
    got.append(buf, *r);
  }
  return got;
}

// An upstream body that is a connection: records whether it was closed.
class FakeUpstream final : public http::Body, public net::Conn {
 public:
  // One override serves both bases, Body and Conn. The immediate end means a copy from this
  // upstream finishes without data.
  Result<size_t> Read(char*, size_t) override { return net::ErrEOF(); }
  Result<size_t> Write(const char*, size_t n) override { return n; }
  Error Close() override {
    closed = true;
    return {};
  }
  Error CloseWrite() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(net::Deadline) override { return {}; }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  bool closed = false;
};

// The body of a 101 over a real connection, as the client transport gives it.
class SwitchedBody final : public http::Body, public net::Conn {
 public:
  // Shares the connection with the pair it came from, so a Close through this body acts on the
  // very socket whose far end the test holds.
  explicit SwitchedBody(std::shared_ptr<net::Conn> c) : c_(std::move(c)) {}
  Result<size_t> Read(char* b, size_t n) override { return c_->Read(b, n); }
  Result<size_t> Write(const char* b, size_t n) override { return c_->Write(b, n); }
  Error Close() override { return c_->Close(); }
  Error CloseWrite() override { return c_->CloseWrite(); }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetDeadline(net::Deadline t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<net::Conn> c_;
};

// A writer that records status and body (safe to read while a copy task writes),
// flushes, and hands over a connection when one is given.
class Writer final : public http::ResponseWriter, public http::Flusher, public http::Hijacker {
 public:
  http::Header& Header() override { return header; }
  Result<size_t> Write(std::string_view d) override {
    std::lock_guard lk(mu);
    // A body write without an earlier WriteHeader counts as 200, as in an ordinary HTTP server. A
    // code still at 0 therefore means that neither a status nor a body reached the client.
    if (code == 0) code = 200;
    body.append(d);
    cv.notify_all();
    return d.size();
  }
  void WriteHeader(int status) override {
    std::lock_guard lk(mu);
    // The first status wins; a later call changes neither the code nor the header snapshot.
    if (code != 0) return;
    code = status;
    // Copied at this moment, so that changes made to the live header afterwards do not show up in
    // what the client was sent.
    sent = header;
  }
  Error FlushError() override { return {}; }
  Result<http::Hijacked> Hijack() override {
    // Without a connection the takeover fails, which lets a test observe the status alone with no
    // stream behind it.
    if (!hijack) return errors::New("not hijackable in this test");
    http::Hijacked h;
    h.conn = hijack;
    h.buffered = early;
    return h;
  }
  // Waits at most 5 seconds and then returns whatever has arrived, so a missing reply fails the
  // caller's comparison.
  std::string WaitBody(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 5s, [&] { return body.size() >= n; });
    return body;
  }

  // Guards body, code and sent, which the proxy's thread may write while the test reads them.
  // After that thread is joined they can be read without it.
  std::mutex mu;
  std::condition_variable cv;
  http::Header header, sent;
  std::string body;
  int code = 0;
  std::shared_ptr<net::Conn> hijack;
  std::string early;
};

// A request stream: a few chunks, then the end, or (open) blocking until closed.
class StreamBody final : public http::Body {
 public:
  explicit StreamBody(std::vector<std::string> chunks, bool open) : chunks_(std::move(chunks)), open_(open) {}
  // Gives out one chunk per call, and queued chunks come before the end or closed state is looked
  // at. A chunk has to fit the caller's buffer, because the index moves on whatever the length
  // copied.
  Result<size_t> Read(char* buf, size_t len) override {
    std::unique_lock lk(mu_);
    if (next_ < chunks_.size()) {
      const std::string& c = chunks_[next_++];
      size_t n = std::min(len, c.size());
      std::memcpy(buf, c.data(), n);
      return n;
    }
    // An open stream parks the reader here until Close wakes it, like a client that is connected
    // but silent. The wait releases the mutex, without which Close could not set the flag.
    if (open_) cv_.wait(lk, [&] { return closed_; });
    return closed_ ? net::ErrClosed() : net::ErrEOF();
  }
  Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> chunks_;
  size_t next_ = 0;
  bool open_;
  bool closed_ = false;
};

// The key of a header field as spelled in the map ("" when absent).
std::string Spelling(const http::Header& h, std::string_view canonicalLower) {
  // Walks the raw entries to return the key exactly as stored. The name passed in must already be
  // lower case, since only the stored key is folded.
  for (size_t i = 0; i < h.Size(); i++) {
    std::string k = h.At(i).key;
    std::string lower = k;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == canonicalLower) return k;
  }
  return "";
}

// The accept field starts in the "Sec-Websocket-" spelling so that a test can see it rewritten.
// Its value is fixed and not computed from the request's key.
http::Response Upgrade101(std::string_view upgrade, std::shared_ptr<http::Body> body) {
  http::Response res;
  res.status_code = 101;
  res.header.Set("Connection", "Upgrade");
  res.header.Set("Upgrade", upgrade);
  res.header.Set("Sec-Websocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  res.body = std::move(body);
  return res;
}

TEST(UpgradeResponse, ProtocolChecks) {
  struct Case {
    const char* name;
    const char* requested;
    const char* offered;
    bool switched;  // the status was written to the client
  };
  // The first row must pass because protocol names compare without regard to case. The others must
  // be refused: a different name, a tab (0x09) below the printable range, 0x7F just above it, and
  // a name that merely begins with the requested one.
  const Case cases[] = {
      {"the same protocol in another case", "WebSocket", "websocket", true},
      {"h2c offered to a WebSocket request", "websocket", "h2c", false},
      {"a tab inside the offered protocol", "websocket", "web\tsocket", false},
      {"a byte above 0x7E", "websocket", "websocket\x7f", false},
      {"a longer protocol", "websocket", "websocketx", false},
  };
  for (const Case& c : cases) {
    Handler h;
    Writer w;  // not hijackable: a switched stream stops right after the status
    http::Request req;
    req.proto_major = 1;
    req.header.Set("Connection", "Upgrade");
    req.header.Set("Upgrade", c.requested);
    auto up = std::make_shared<FakeUpstream>();
    http::Response res = Upgrade101(c.offered, up);
    h.finalizeResponse(w, req, res, quarnhttp::GetReplacer(req), std::chrono::steady_clock::now(), logger::Logger());
    EXPECT_EQ(w.code, c.switched ? 101 : 0) << c.name;
    // Holds for refused and accepted rows alike: the upstream connection must not outlive the
    // call.
    EXPECT_TRUE(up->closed) << c.name;
    EXPECT_TRUE(w.body.empty()) << c.name;
    if (c.switched) {
      EXPECT_EQ(Spelling(w.sent, "sec-websocket-accept"), "Sec-WebSocket-Accept") << c.name;
      // The client gets the upstream's spelling, not the "WebSocket" it asked for in the first
      // row.
      EXPECT_EQ(w.sent.Get("Upgrade"), "websocket") << c.name;
    }
  }
}

// StreamBody is a Body but not a Conn, so there is no way to send client bytes upstream. The
// switch has to be given up before any status is written, hence the code of 0.
TEST(UpgradeResponse, NonWritableBodyWritesNothing) {
  Handler h;
  Writer w;
  http::Request req;
  req.header.Set("Connection", "Upgrade");
  req.header.Set("Upgrade", "websocket");
  auto body = std::make_shared<StreamBody>(std::vector<std::string>{}, false);
  http::Response res = Upgrade101("websocket", body);
  h.finalizeResponse(w, req, res, quarnhttp::GetReplacer(req), std::chrono::steady_clock::now(), logger::Logger());
  EXPECT_EQ(w.code, 0);
}

TEST(UpgradeResponse, EarlyClientBytesReachTheUpstreamFirst) {
  Handler h;
  Pair client = MakePair(), upstream = MakePair();
  Writer w;
  w.hijack = client.near;
  // Stands for bytes the server had already read past the request head when the connection was
  // taken over. They are no longer in the socket, so the proxy has to forward them itself.
  w.early = "early-frame";
  http::Request req;
  req.proto_major = 1;
  req.header.Set("Connection", "Upgrade");
  req.header.Set("Upgrade", "websocket");
  http::Response res = Upgrade101("websocket", std::make_shared<SwitchedBody>(upstream.near));
  std::thread t([&] {
    h.finalizeResponse(w, req, res, quarnhttp::GetReplacer(req), std::chrono::steady_clock::now(),
                       logger::Logger());
  });
  ASSERT_TRUE(client.far->Write("later", 5).ok());
  // 11 buffered bytes plus the 5 of "later" make 16. The order matters: had the socket copy
  // started first, "later" could overtake the early bytes.
  EXPECT_EQ(ReadN(*upstream.far, 16), "early-framelater");
  ASSERT_TRUE(upstream.far->Write("back", 4).ok());
  EXPECT_EQ(ReadN(*client.far, 4), "back");
  // Both sides end: the stream is over.
  (void)upstream.far->Close();
  (void)client.far->Close();
  t.join();
  EXPECT_EQ(w.code, 101);
}

TEST(ExtendedConnect, BecomesAnHTTP1Upgrade) {
  StatefulRequest sr;
  http::Request& r = sr.req;
  r.proto_major = 2;
  r.method = "CONNECT";
  r.header.Set(":protocol", "websocket");
  r.header.Set("Sec-WebSocket-Version", "13");
  // Starts as an unknown length, so the 0 checked below shows that the conversion reset it along
  // with the body.
  r.content_length = -1;
  r.body = std::make_shared<StreamBody>(std::vector<std::string>{}, false);
  ASSERT_TRUE(isExtendedConnectWebsocket(r));
  toUpgradeRequest(r);
  EXPECT_EQ(r.method, "GET");
  EXPECT_FALSE(r.header.Has(":protocol"));
  EXPECT_EQ(r.header.Get("Upgrade"), "websocket");
  EXPECT_EQ(r.header.Get("Connection"), "Upgrade");
  EXPECT_EQ(r.content_length, 0);
  EXPECT_TRUE(isWebsocket(r));
  auto key = text::Base64StdDecode(r.header.Get("Sec-WebSocket-Key"));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->size(), 16u);
  EXPECT_NE(newWebSocketKey(), newWebSocketKey());
  // The client's stream must survive the conversion, since the request body itself is emptied.
  EXPECT_NE(quarnhttp::GetVar(r, "extended_connect_websocket_body"), nullptr);

  struct Case {
    int major;
    const char* method;
    const char* protocol;
    bool want;
  };
  // The first four rows each break one condition: the HTTP version, the method, a missing protocol
  // and another protocol. The last shows that HTTP/3 counts as well as HTTP/2.
  const Case others[] = {{1, "CONNECT", "websocket", false},
                         {2, "GET", "websocket", false},
                         {2, "CONNECT", "", false},
                         {2, "CONNECT", "h2c", false},
                         {3, "CONNECT", "websocket", true}};
  for (const Case& c : others) {
    http::Request o;
    o.proto_major = c.major;
    o.method = c.method;
    if (*c.protocol) o.header.Set(":protocol", c.protocol);
    EXPECT_EQ(isExtendedConnectWebsocket(o), c.want) << c.major << " " << c.method << " " << c.protocol;
  }
}

TEST(ExtendedConnect, StreamsBothWaysAsA200) {
  Handler h;
  Pair upstream = MakePair();
  Writer w;
  StatefulRequest sr;
  http::Request& r = sr.req;
  r.proto_major = 2;
  r.method = "CONNECT";
  r.header.Set(":protocol", "websocket");
  // Open, so after its one chunk the client side stays pending and cannot end the stream by
  // itself. The test keeps its own reference to inspect the stream after the request has given it
  // up.
  auto clientStream = std::make_shared<StreamBody>(std::vector<std::string>{"from-client"}, true);
  r.body = clientStream;
  toUpgradeRequest(r);
  http::Response res = Upgrade101("websocket", std::make_shared<SwitchedBody>(upstream.near));
  std::thread t([&] {
    h.finalizeResponse(w, r, res, quarnhttp::GetReplacer(r), std::chrono::steady_clock::now(), logger::Logger());
  });
  EXPECT_EQ(ReadN(*upstream.far, 11), "from-client");
  ASSERT_TRUE(upstream.far->Write("from-upstream", 13).ok());
  EXPECT_EQ(w.WaitBody(13), "from-upstream");
  {
    std::lock_guard lk(w.mu);
    // HTTP/2 has no 101 status and forbids connection-specific fields, so the upstream's switch
    // reaches the client as a plain 200 without them.
    EXPECT_EQ(w.code, 200);
    EXPECT_FALSE(w.sent.Has("Upgrade"));
    EXPECT_FALSE(w.sent.Has("Connection"));
    EXPECT_EQ(Spelling(w.sent, "sec-websocket-accept"), "");
  }
  // The upstream's end cannot be half-closed towards an HTTP/2 stream: it ends the
  // whole stream, the client's request stream included.
  (void)upstream.far->Close();
  // Returns only once the client's blocked Read has been released, which takes a Close on the
  // request stream.
  t.join();
  char b;
  // The sole chunk is already consumed, so this fails at once with the closed error; on a stream
  // still open it would block.
  EXPECT_FALSE(clientStream->Read(&b, 1).ok());
}

}  // namespace
}  // namespace reverseproxy
