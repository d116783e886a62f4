/*
 * Tests the header parser and encoder on bytes in memory, then the listener over real loopback
 * connections. The parser tests cover fixed headers, every truncation of valid ones, and random
 * damage; the encoder is checked by parsing what it wrote. The listener tests share a fixture that
 * starts a wrapped listener, connects a client and reads from the accepted side. Since a header is
 * examined only at the first read, those tests read before they look at addresses. The deadline
 * tests use short header timeouts and longer sleeps, so they depend on real time.
 */
#include "platform/proxyproto/proxyproto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "platform/net/conn.h"

namespace proxyproto {
namespace {

// Builds a v2 header whose length field always matches body, so the malformed cases must get their
// faults from the body or the leading bytes. The default ver_cmd 0x21 is version 2 with a command
// other than LOCAL. A zero family byte has to be passed as a view with an explicit length, because
// a plain "\0" literal would give an empty one.
std::string V2(std::string_view addr_fam, std::string body, uint8_t ver_cmd = 0x21) {
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h.push_back(static_cast<char>(ver_cmd));
  h.append(addr_fam);
  h.push_back(static_cast<char>(body.size() >> 8));
  h.push_back(static_cast<char>(body.size() & 0xff));
  return h + body;
}

std::string V2Inet(std::string tlvs = "") {
  std::string b = {char(192), char(0), char(2), char(1), char(10), char(0), char(0), char(1), char(0x30), char(0x39),
                   char(0x01), char(0xbb)};
  return V2("\x11", b + tlvs);
}

TEST(Parse, Headers) {
  // Source address in bytes 0 to 15, destination in 16 to 31, then the two ports, high byte first:
  // 80 and 81.
  std::string v6body(36, '\0');
  v6body[15] = 1;   // ::1
  v6body[16] = char(0x20);
  v6body[17] = 1;   // 2001::
  v6body[32] = 0;
  v6body[33] = 80;
  v6body[34] = 0;
  v6body[35] = 81;
  std::string unixbody(216, '\0');
  std::memcpy(unixbody.data(), "/run/a.sock", 11);
  // The second path starts at 108, the fixed width of the first; the zero bytes behind each text
  // end it.
  std::memcpy(unixbody.data() + 108, "/run/b.sock", 11);
  struct Case {
    const char* name;
    std::string data;
    ParseStatus status;
    size_t consumed;
    std::string source;  // empty: no addresses
  } cases[] = {
      {"v1 tcp4", "PROXY TCP4 192.0.2.1 10.0.0.1 12345 443\r\nGET /", ParseStatus::kDone, 41, "192.0.2.1:12345"},
      {"v1 tcp6", "PROXY TCP6 2001:db8::1 ::1 1 2\r\n", ParseStatus::kDone, 32, "[2001:db8::1]:1"},
      {"v1 unknown", "PROXY UNKNOWN\r\n", ParseStatus::kDone, 15, ""},
      {"v1 unknown with addresses", "PROXY UNKNOWN ff 1 2 3\r\n", ParseStatus::kDone, 24, ""},
      {"v1 family mismatch", "PROXY TCP4 2001:db8::1 ::1 1 2\r\n", ParseStatus::kInvalid, 0, ""},
      {"v1 port too big", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 1\r\n", ParseStatus::kInvalid, 0, ""},
      {"v1 leading zero port", "PROXY TCP4 1.2.3.4 5.6.7.8 080 1\r\n", ParseStatus::kInvalid, 0, ""},
      {"v1 extra field", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", ParseStatus::kInvalid, 0, ""},
      {"v1 double space", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", ParseStatus::kInvalid, 0, ""},
      {"v1 bare LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", ParseStatus::kInvalid, 0, ""},
      {"v1 too long", "PROXY TCP4 " + std::string(120, '1'), ParseStatus::kInvalid, 0, ""},
      {"v1 udp", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", ParseStatus::kInvalid, 0, ""},
      {"v2 inet", V2Inet() + "rest", ParseStatus::kDone, 28, "192.0.2.1:12345"},
      {"v2 inet with TLVs", V2Inet(std::string("\x04\x00\x02xy", 5)), ParseStatus::kDone, 33, "192.0.2.1:12345"},
      {"v2 inet6", V2("\x21", v6body), ParseStatus::kDone, 52, "[::1]:80"},
      {"v2 unix", V2("\x31", unixbody), ParseStatus::kDone, 232, "/run/a.sock"},
      {"v2 local", V2(std::string_view("\0", 1), "", 0x20), ParseStatus::kDone, 16, ""},
      {"v2 local with addresses", V2("\x11", std::string(12, '\1'), 0x20), ParseStatus::kDone, 28, ""},
      {"v2 unspec family", V2(std::string_view("\0", 1), "abc"), ParseStatus::kDone, 19, ""},
      {"v2 version 1", V2("\x11", std::string(12, '\0'), 0x11), ParseStatus::kInvalid, 0, ""},
      {"v2 command 2", V2("\x11", std::string(12, '\0'), 0x22), ParseStatus::kInvalid, 0, ""},
      {"v2 family 4", V2("\x41", std::string(12, '\0')), ParseStatus::kInvalid, 0, ""},
      {"v2 too short for inet", V2("\x11", std::string(11, '\0')), ParseStatus::kInvalid, 0, ""},
      {"v2 TLV overruns", V2Inet(std::string("\x04\x00\x09xy", 5)), ParseStatus::kInvalid, 0, ""},
      {"v2 TLV stub", V2Inet(std::string("\x04\x00", 2)), ParseStatus::kInvalid, 0, ""},
      {"plain HTTP", "GET / HTTP/1.1\r\n", ParseStatus::kNotProxy, 0, ""},
      {"TLS hello", "\x16\x03\x01\x02\x00", ParseStatus::kNotProxy, 0, ""},
      {"PROX then other", "PROXX", ParseStatus::kNotProxy, 0, ""},
      {"empty", "", ParseStatus::kNeedMore, 0, ""},
  };
  for (const Case& c : cases) {
    ParseResult r = Parse(c.data);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err.Message();
    // Only a complete header has a length and addresses to compare; for the other statuses the
    // case's consumed and source are not looked at.
    if (c.status != ParseStatus::kDone) continue;
    EXPECT_EQ(r.consumed, c.consumed) << c.name;
    // LOCAL, UNKNOWN and unspecified headers are complete yet must offer no usable address, which
    // the cases mark with an empty source.
    EXPECT_EQ(r.header.has_addresses && !r.header.local, !c.source.empty()) << c.name;
    if (!c.source.empty()) {
      EXPECT_EQ(r.header.source.address, c.source) << c.name;
    }
  }
}

// Every proper prefix of a valid header asks for more; no prefix is taken as complete.
TEST(Parse, TruncatedHeadersNeedMore) {
  const std::string headers[] = {"PROXY TCP4 192.0.2.1 10.0.0.1 12345 443\r\n", V2Inet(),
                                 V2Inet(std::string("\x04\x00\x02xy", 5))};
  for (const std::string& h : headers) {
    // Starts at zero bytes and stops one short of the full header. For v1 even a missing LF alone
    // must keep the parser waiting; for v2 the announced length decides.
    for (size_t n = 0; n < h.size(); n++) {
      ParseResult r = Parse(std::string_view(h).substr(0, n));
      EXPECT_EQ(r.status, ParseStatus::kNeedMore) << n << " bytes of " << h.size();
    }
    EXPECT_EQ(Parse(h).status, ParseStatus::kDone);
  }
}

// Random damage to valid headers: the parser never reads past its input, never claims
// more than it was given, and every address it gives is well formed.
TEST(Parse, SurvivesHostileBytes) {
  // A fixed seed, so a failing run can be repeated with the same inputs.
  std::mt19937 rng(12345);
  const std::string seeds[] = {"PROXY TCP4 192.0.2.1 10.0.0.1 12345 443\r\n", "PROXY TCP6 ::1 ::2 1 2\r\n", V2Inet(),
                               V2("\x31", std::string(216, 'a')), V2Inet(std::string("\x04\x00\x02xy", 5))};
  for (int i = 0; i < 20000; i++) {
    std::string s = seeds[rng() % std::size(seeds)];
    int edits = 1 + rng() % 4;
    // Stops once the string is empty, since the edits below take a remainder by its size.
    for (int e = 0; e < edits && !s.empty(); e++) {
      switch (rng() % 4) {
        case 0: s[rng() % s.size()] = static_cast<char>(rng()); break;
        // Always shortens: the new size is between 0 and one less than the old.
        case 1: s.resize(rng() % s.size()); break;
        // The added 1 lets the byte also land behind the last one.
        case 2: s.insert(rng() % (s.size() + 1), 1, static_cast<char>(rng())); break;
        case 3: s += std::string(rng() % 64, static_cast<char>(rng())); break;
      }
    }
    ParseResult r = Parse(s);
    if (r.status == ParseStatus::kDone) {
      // The listener cuts its gathered bytes at consumed, and substr throws when the position is
      // past the end.
      ASSERT_LE(r.consumed, s.size());
      // Unix paths are left out because they carry no port and so need no colon.
      if (r.header.has_addresses && !r.header.local && r.header.source.network == "tcp") {
        ASSERT_NE(r.header.source.address.rfind(':'), std::string::npos);
      }
    }
    if (r.status == ParseStatus::kInvalid) {
      // The listener passes this error on as the result of its read. An empty one would look like
      // success, and the read would go on to a replay connection that was never made.
      ASSERT_TRUE(r.err);
    }
  }
}

TEST(Encode, RoundTrips) {
  // The addresses are written in the form the parser gives back, brackets and shortened IPv6
  // included, so they can be compared as text.
  struct Case {
    int version;
    std::string src, dst, network;
  } cases[] = {{1, "192.0.2.1:1", "10.0.0.1:2", "tcp"},
               {1, "[2001:db8::1]:1", "[::1]:2", "tcp"},
               {2, "192.0.2.1:1", "10.0.0.1:2", "tcp"},
               {2, "[2001:db8::1]:1", "[::1]:2", "tcp"},
               {2, "/a.sock", "/b.sock", "unix"}};
  for (const Case& c : cases) {
    Header h;
    h.version = c.version;
    h.has_addresses = true;
    h.source = {c.network, c.src};
    h.destination = {c.network, c.dst};
    Result<std::string> enc = Encode(h);
    ASSERT_TRUE(enc.ok()) << enc.error().Message();
    ParseResult r = Parse(*enc);
    ASSERT_EQ(r.status, ParseStatus::kDone) << c.src;
    // Equal sizes show that the length written covers the whole output, with nothing left over as
    // payload.
    EXPECT_EQ(r.consumed, enc->size());
    EXPECT_EQ(r.header.source.address, c.src);
    EXPECT_EQ(r.header.destination.address, c.dst);
  }
}

// ---- the listener, over loopback ----

struct Pair {
  std::shared_ptr<net::Conn> server;  // as the wrapped listener gave it
  int client = -1;
};

// Start puts a listener in ln_, and Connect needs it there. The client end is kept in client_, so
// a test can write or read on it later; a further Start or Connect replaces the earlier listener
// or client.
class ListenerTest : public ::testing::Test {
 protected:
  void Start(Policy policy, timeutil::Duration timeout = {}) {
    // Port 0 lets the system choose a free one; Connect asks the listener for the address it got.
    auto l = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    ListenerOptions o;
    o.header_timeout = timeout;
    o.policy = [policy](const net::Addr&, const net::Addr&) -> Result<Policy> { return policy; };
    ln_ = NewListener(*l, o);
  }
  void TearDown() override {
    if (ln_) (void)ln_->Close();
  }
  // Connects, sends data, and accepts.
  Pair Connect(std::string_view data) {
    Pair p;
    // Dialing before accepting works in a single thread because the system completes the TCP
    // handshake for a listening socket on its own. The data is also sent before the accept, so it
    // may already be waiting at the first read.
    auto c = net::Dial(context::Background(), "tcp", ln_->Addr().String());
    EXPECT_TRUE(c.ok());
    if (!data.empty()) {
      EXPECT_TRUE((*c)->Write(data.data(), data.size()).ok());
    }
    client_ = *c;
    auto a = ln_->Accept();
    EXPECT_TRUE(a.ok());
    p.server = *a;
    return p;
  }
  // Makes one read, so it may return less than the peer sent. A failure gives an empty string and,
  // if asked for, the error. The 5 seconds keep a broken test from hanging; while a header is
  // awaited, its own deadline still applies if it is earlier.
  std::string ReadSome(net::Conn& c, Error* err = nullptr) {
    char buf[256];
    (void)c.SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
    Result<size_t> n = c.Read(buf, sizeof buf);
    if (!n.ok()) {
      if (err) *err = n.error();
      return {};
    }
    return std::string(buf, *n);
  }
  std::shared_ptr<net::Listener> ln_;
  std::shared_ptr<net::Conn> client_;
};

TEST_F(ListenerTest, PoliciesWithAndWithoutAHeader) {
  const std::string hdr = "PROXY TCP4 203.0.113.7 10.0.0.1 4321 80\r\n";
  struct Case {
    const char* name;
    Policy policy;
    bool send_header;
    bool fails;
    bool header_address;
  } cases[] = {
      {"use with", Policy::kUse, true, false, true},
      {"use without", Policy::kUse, false, false, false},
      {"ignore with", Policy::kIgnore, true, false, false},
      {"reject with", Policy::kReject, true, true, false},
      {"reject without", Policy::kReject, false, false, false},
      {"require with", Policy::kRequire, true, false, true},
      {"require without", Policy::kRequire, false, true, false},
  };
  for (const Case& c : cases) {
    Start(c.policy);
    // Header and payload go out in one write, so the bytes gathered behind the header must come
    // back to the reader. Without a header, the "h" already rules out both signatures and no
    // timeout is waited for.
    Pair p = Connect((c.send_header ? hdr : "") + "hello");
    Error err;
    std::string got = ReadSome(*p.server, &err);
    if (c.fails) {
      EXPECT_TRUE(err) << c.name;
      if (c.policy == Policy::kReject) {
        // The exact error matters here, not just a failure: it tells a refused header from a
        // broken connection.
        EXPECT_TRUE(errors::Is(err, ErrHeaderNotAllowed())) << c.name;
      }
      if (c.policy == Policy::kRequire) {
        EXPECT_TRUE(errors::Is(err, ErrNoProxyProtocol())) << c.name;
      }
    } else {
      EXPECT_EQ(got, "hello") << c.name << ": " << err.Message();
      std::string remote;
      // Must come after the read: until the header is decided, the connection reports the address
      // of its real peer.
      p.server->RemoteAddrString(remote);
      if (c.header_address) {
        EXPECT_EQ(remote, "203.0.113.7:4321") << c.name;
        EXPECT_EQ(p.server->LocalAddr().String(), "10.0.0.1:80") << c.name;
      } else {
        // The client's port is chosen by the system, so only the host part can be checked.
        EXPECT_TRUE(remote.starts_with("127.0.0.1:")) << c.name << ": " << remote;
      }
    }
    (void)ln_->Close();
  }
}

TEST_F(ListenerTest, SkipPassesTheConnectionUntouched) {
  Start(Policy::kSkip);
  const std::string hdr = "PROXY TCP4 203.0.113.7 10.0.0.1 4321 80\r\n";
  Pair p = Connect(hdr);
  std::string got;
  // TCP may deliver the bytes in several reads. An empty result means a read failed and ends the
  // loop, leaving the comparison to report it.
  while (got.size() < hdr.size()) {
    std::string s = ReadSome(*p.server);
    if (s.empty()) break;
    got += s;
  }
  EXPECT_EQ(got, hdr);
}

TEST_F(ListenerTest, HeaderInPiecesAndWithoutWaitingReads) {
  Start(Policy::kUse);
  Pair p = Connect("");
  const std::string hdr = V2Inet() + "after";
  char buf[64];
  // Nothing yet: a read without waiting gives 0 instead of blocking.
  Result<size_t> n = p.server->ReadAvailable(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  // Ten bytes are less than the 12-byte signature, so the parser can neither accept nor rule out a
  // header and the read must still give 0.
  ASSERT_TRUE(client_->Write(hdr.data(), 10).ok());
  // Gives the bytes time to arrive, so the next read meets a partial signature rather than an
  // empty socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  n = p.server->ReadAvailable(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  ASSERT_TRUE(client_->Write(hdr.data() + 10, hdr.size() - 10).ok());
  // The blocking read continues from the ten bytes gathered by the earlier call; had they been
  // lost, the rest would not parse as a header.
  EXPECT_EQ(ReadSome(*p.server), "after");
  EXPECT_EQ(p.server->RemoteAddr().String(), "192.0.2.1:12345");
}

TEST_F(ListenerTest, SilentPeerCountsAsWithoutHeaderAtTheDeadline) {
  Start(Policy::kUse, timeutil::Duration(std::chrono::milliseconds(100)));
  Pair p = Connect("");
  // The client writes from its own thread because the read below blocks. It waits 300 ms, well
  // past the 100 ms header deadline.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)client_->Write("late", 4);
  });
  // Also shows that the reader's own 5-second deadline is put back once the header's has passed;
  // otherwise this read would end before the bytes come.
  EXPECT_EQ(ReadSome(*p.server), "late");  // no header: the bytes are the connection's
  // A std::thread that is still joinable when destroyed ends the program.
  late.join();
}

TEST_F(ListenerTest, StalledHeaderFailsAndIsClosedAtTheDeadline) {
  Start(Policy::kUse, timeutil::Duration(std::chrono::milliseconds(100)));
  // The complete "PROXY " prefix makes this a begun header, so even kUse must fail it instead of
  // handing the bytes over as payload.
  Pair p = Connect("PROXY TCP4 1.2.3.4");
  Error err;
  ReadSome(*p.server, &err);
  // Either the read's timeout or the timer's close may come first, and they give different errors,
  // so only the failure itself is checked.
  EXPECT_TRUE(err);
  // A required header that never came: the connection is closed by the timer even
  // when nobody reads it (as when it is parked on an event loop).
  Start(Policy::kRequire, timeutil::Duration(std::chrono::milliseconds(100)));
  // q has to stay alive through the sleep: the timer holds only a weak reference and would do
  // nothing for a connection that is already gone.
  Pair q = Connect("");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  char buf[8];
  (void)client_->SetReadDeadline(net::Clock::now() + std::chrono::seconds(2));
  Result<size_t> n = client_->Read(buf, sizeof buf);
  EXPECT_FALSE(n.ok());  // the server side went away
  // A timeout would mean that the 2-second limit set here ran out with the connection still open.
  EXPECT_FALSE(net::IsTimeout(n.error())) << n.error().Message();
}

TEST_F(ListenerTest, PolicyErrorDropsOnlyThatConnection) {
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::atomic<int> calls{0}, drops{0};
  ListenerOptions o;
  o.policy = [&](const net::Addr&, const net::Addr&) -> Result<Policy> {
    // Only the first connection gets the error; later ones are accepted with kUse.
    if (calls++ == 0) return errors::New("no address");
    return Policy::kUse;
  };
  o.on_drop = [&](const Error&) { drops++; };
  ln_ = NewListener(*l, o);
  // Dialed one after the other, so that c1 is the first to meet the policy. Only c2 sends a byte,
  // which tells the two apart.
  auto c1 = net::Dial(context::Background(), "tcp", ln_->Addr().String());
  auto c2 = net::Dial(context::Background(), "tcp", ln_->Addr().String());
  ASSERT_TRUE(c1.ok() && c2.ok());
  ASSERT_TRUE((*c2)->Write("x", 1).ok());
  auto a = ln_->Accept();  // the first was dropped; the second comes through
  ASSERT_TRUE(a.ok());
  // "x" begins neither signature, so it is passed through at once.
  EXPECT_EQ(ReadSome(**a), "x");
  // Two connections reached the policy and one was refused, so the callback must have run exactly
  // once.
  EXPECT_EQ(drops.load(), 1);
}

}  // namespace
}  // namespace proxyproto
