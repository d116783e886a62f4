/*
 * Checks the socket layer against real loopback TCP and unix sockets rather than fakes. Most tests
 * get a listener with one dialed and one accepted connection from MakePair, then read, write, move
 * deadlines or close from other threads and look at which error comes back. Later tests cover
 * dialing, address splitting, accepting on the event loops and parking waiters there. Sleeps give
 * other threads time to block or bytes time to arrive; where an outcome may come late, the test
 * polls for it with a bound.
 */
#include "platform/net/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net/conn.h"
#include "platform/net/event_loops.h"
#include "platform/testsupport/loop_accepting.h"
#include "platform/testsupport/temp_dir.h"

namespace net {
namespace {

using namespace std::chrono_literals;

// The listener is kept beside its connections so that tests can compare addresses with it, or
// close it while an Accept is blocked.
struct Pair {
  std::shared_ptr<Listener> l;
  std::shared_ptr<Conn> client;
  std::shared_ptr<Conn> server;
};

// Listens, dials and accepts on one thread: the kernel completes the connection in the listen
// queue, so Dial does not need an Accept running.
Pair MakePair(std::string_view network, std::string_view address) {
  Pair p;
  auto l = Listen(network, address);
  EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().Message());
  p.l = *l;
  // The address is read back from the listener because port 0 lets the kernel choose the real
  // port.
  auto c = Dial(context::Background(), network, p.l->Addr().String());
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Message());
  p.client = *c;
  auto s = p.l->Accept();
  EXPECT_TRUE(s.ok());
  p.server = *s;
  return p;
}

// A socket path in a directory of its own, removed when the tests end.
std::string TempSocketPath() {
  const std::string dir = testsupport::MakeTempDir("quarn-net-test");
  EXPECT_FALSE(dir.empty());
  // Only the directory exists at this point; binding the socket creates the file, and would fail
  // if the path were already taken.
  return dir + "/s.sock";
}

TEST(Socket, ReadWriteEofAndAddresses) {
  Pair p = MakePair("tcp", "127.0.0.1:0");
  EXPECT_EQ(p.client->RemoteAddr().String(), p.l->Addr().String());
  EXPECT_EQ(p.server->RemoteAddr().String(), p.client->LocalAddr().String());
  // The empty middle piece adds nothing to the count: 3 + 0 + 2 = 5.
  std::string_view parts[] = {"hel", "", "lo"};
  ASSERT_EQ(*p.client->WriteV(parts, 3), 5u);
  // Ends only the sending direction, so the server still reads the five bytes and then gets
  // ErrEOF, which ends the loop below.
  ASSERT_FALSE(p.client->CloseWrite());
  std::string got;
  char buf[16];
  for (;;) {
    auto n = p.server->Read(buf, sizeof buf);
    if (!n.ok()) {
      EXPECT_TRUE(errors::Is(n.error(), ErrEOF())) << n.error().Message();
      break;
    }
    // A stream keeps no message boundaries, so the pieces are joined until the end instead of
    // expecting one read to return them all.
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello");
}

TEST(Socket, AddressesKeepTheirNetworks) {
  Pair p = MakePair("tcp", "127.0.0.1:0");
  std::string s;
  p.server->LocalAddrString(s);
  EXPECT_EQ(s, p.l->Addr().String());
  EXPECT_EQ(p.server->LocalAddr(), p.l->Addr());
  // The string still holds the local address. When both ports have equally many digits the lengths
  // match, and CopyAddr overwrites it in place.
  p.server->RemoteAddrString(s);
  EXPECT_EQ(s, p.client->LocalAddr().String());
  EXPECT_EQ(p.server->RemoteAddr().Network(), "tcp");

  auto sc = std::dynamic_pointer_cast<SocketConn>(p.server);
  ASSERT_TRUE(sc);
  // The networks include an empty name and ones no socket has, since names are interned and must
  // still come back exactly as given.
  struct Case {
    Addr local, remote;
  } cases[] = {
      {{"tcp", "127.0.0.1:80"}, {"tcp", "[::1]:5000"}},
      {{"unix", "/run/x.sock"}, {"unix", "@"}},
      {{}, {}},
      {{"tcp", "10.0.0.1:1"}, {"unusual-network", "peer"}},
      {{"another-one", "a"}, {"unusual-network", "b"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.remote.network + " " + tc.remote.address);
    sc->SetAddrs(tc.local, tc.remote);
    EXPECT_EQ(sc->LocalAddr(), tc.local);
    EXPECT_EQ(sc->RemoteAddr(), tc.remote);
    // The reused string takes addresses of 10, 1, 0, 4 and 1 characters in turn, so each one
    // differs in length from the last and goes through CopyAddr's assign.
    sc->RemoteAddrString(s);
    EXPECT_EQ(s, tc.remote.address);
  }
}

TEST(Socket, ReadAvailableNeverWaits) {
  Pair p = MakePair("tcp", "127.0.0.1:0");
  char buf[16];
  p.server->SetReadDeadline(Clock::now() + 10s);  // a wait would show as a hang
  auto n = p.server->ReadAvailable(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  ASSERT_TRUE(p.client->Write("abc", 3).ok());
  // Delivery over loopback takes a moment, and a count of 0 only says nothing has come yet, so the
  // read is repeated up to 1000 times.
  for (int i = 0; i < 1000 && n.ok() && *n == 0; i++) {
    std::this_thread::sleep_for(1ms);
    n = p.server->ReadAvailable(buf, sizeof buf);
  }
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "abc");
  EXPECT_TRUE(p.server->Drained());  // a short read emptied the socket
  // 19 bytes against a 16-byte buffer: the first read fills it and leaves 3, the second comes back
  // short and so marks the socket as drained.
  ASSERT_TRUE(p.client->Write("0123456789abcdefXYZ", 19).ok());
  // Lets all 19 bytes arrive first; an early read could come back short and set the drained mark
  // too soon.
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(*p.server->Read(buf, sizeof buf), sizeof buf);
  EXPECT_FALSE(p.server->Drained());  // a full read may have left more
  ASSERT_EQ(*p.server->Read(buf, sizeof buf), 3u);
  EXPECT_TRUE(p.server->Drained());
  ASSERT_FALSE(p.client->CloseWrite());
  // Until the end of the stream arrives, ReadAvailable keeps succeeding with 0; the loop stops at
  // the first error, which must be ErrEOF.
  for (int i = 0; i < 1000 && n.ok(); i++) {
    std::this_thread::sleep_for(1ms);
    n = p.server->ReadAvailable(buf, sizeof buf);
  }
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(errors::Is(n.error(), ErrEOF())) << n.error().Message();
  // The peer's end was already seen, yet after a local Close the error must be ErrClosed and no
  // longer ErrEOF.
  p.server->Close();
  n = p.server->ReadAvailable(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(errors::Is(n.error(), ErrClosed())) << n.error().Message();
}

TEST(Socket, ReadDeadlinePassesAndConnStaysUsable) {
  Pair p = MakePair("tcp", "127.0.0.1:0");
  char buf[8];
  ASSERT_FALSE(p.server->SetReadDeadline(Clock::now() + 50ms));
  auto start = Clock::now();
  auto n = p.server->Read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(IsTimeout(n.error()));
  // The bound is 5 ms below the deadline to leave room for rounding in the timed wait.
  EXPECT_GE(Clock::now() - start, 45ms);
  // An empty Deadline removes the passed one; without this the next read would time out again,
  // even though the connection itself is unharmed.
  ASSERT_FALSE(p.server->SetReadDeadline(Deadline{}));
  ASSERT_TRUE(p.client->Write("x", 1).ok());
  n = p.server->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
}

TEST(Socket, DeadlineMovedWhileBlockedTakesEffect) {
  Pair p = MakePair("tcp", "127.0.0.1:0");
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    // The reader began without a deadline and no data is ever sent, so this change is the only
    // thing that can end its wait.
    p.server->SetReadDeadline(Clock::now() - 1ms);  // already past: wakes the reader
  });
  char buf[8];
  auto start = Clock::now();
  auto n = p.server->Read(buf, sizeof buf);
  t.join();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(IsTimeout(n.error()));
  // The reader should return soon after the 50 ms sleep; two seconds allows for a busy machine.
  EXPECT_LT(Clock::now() - start, 2s);
}

// Setting the deadline a blocked reader already has is no change: the reader
// goes on waiting, and a later real change (none, then a passed one) still
// reaches it.
TEST(Socket, SameDeadlineAgainWhileBlockedKeepsWaiting) {
  Pair p = MakePair("tcp", "127.0.0.1:0");
  const Deadline far = Clock::now() + 10s;
  ASSERT_FALSE(p.server->SetReadDeadline(far));
  std::atomic<bool> returned{false};
  // Written by the reader thread and looked at here only after join, so it needs no lock; the
  // atomic flag is what may be read while the thread runs.
  Result<size_t> n = size_t{0};
  std::thread reader([&] {
    char buf[8];
    n = p.server->Read(buf, sizeof buf);
    returned = true;
  });
  std::this_thread::sleep_for(30ms);
  ASSERT_FALSE(p.server->SetReadDeadline(far));
  // SetDeadline covers both directions, so the read side is given the same value a third time
  // while the write side gets its first.
  ASSERT_FALSE(p.server->SetDeadline(far));
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(returned.load());
  // Going from a deadline to none is a real change, but it must not end the read; the second call
  // repeats the value and changes nothing.
  ASSERT_FALSE(p.server->SetReadDeadline(Deadline{}));
  ASSERT_FALSE(p.server->SetReadDeadline(Deadline{}));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  auto start = Clock::now();
  // Shows that the repeated values did not cut the reader off from later changes: this one has to
  // reach it and end the wait.
  ASSERT_FALSE(p.server->SetReadDeadline(Clock::now() - 1ms));
  reader.join();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(IsTimeout(n.error()));
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(Socket, CloseWakesBlockedReadWriteAndAccept) {
  for (std::string_view network : {"tcp", "unix"}) {
    SCOPED_TRACE(std::string(network));
    std::string addr = network == "tcp" ? "127.0.0.1:0" : TempSocketPath();
    Pair p = MakePair(network, addr);
    std::atomic<int> woke{0};
    // The client sends nothing, so this read can end only through Close.
    std::thread reader([&] {
      char buf[8];
      auto n = p.server->Read(buf, sizeof buf);
      if (!n.ok() && errors::Is(n.error(), ErrClosed())) woke++;
    });
    // The client never reads. The loop offers up to 64 MiB, far more than the socket buffers take,
    // so one of the writes blocks.
    std::thread writer([&] {
      // Fill the socket buffers until the write blocks.
      std::string big(1 << 20, 'x');
      for (int i = 0; i < 64; i++) {
        auto n = p.server->Write(big.data(), big.size());
        if (!n.ok()) {
          if (errors::Is(n.error(), ErrClosed())) woke++;
          return;
        }
      }
    });
    std::thread acceptor([&] {
      auto c = p.l->Accept();
      if (!c.ok() && errors::Is(c.error(), ErrClosed())) woke++;
    });
    // Gives the three threads time to block. One that is late still counts, since a call made
    // after Close also fails with ErrClosed.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(p.server->Close());
    EXPECT_FALSE(p.l->Close());
    reader.join();
    writer.join();
    acceptor.join();
    // One each for the reader, the writer and the acceptor; the first two were blocked on the same
    // descriptor in opposite directions.
    EXPECT_EQ(woke.load(), 3);
    // Second close reports it; calls after close fail at once.
    EXPECT_TRUE(errors::Is(p.server->Close(), ErrClosed()));
    char buf[1];
    EXPECT_TRUE(errors::Is(p.server->Read(buf, 1).error(), ErrClosed()));
    if (network == "unix") {
      struct stat st;
      // Closing a unix listener also removes its socket file, so stat has to fail here.
      EXPECT_NE(::stat(addr.c_str(), &st), 0) << "socket file left behind";
    }
  }
}

TEST(Socket, CloseWakesEveryAccept) {
  for (std::string_view network : {"tcp", "unix"}) {
    SCOPED_TRACE(std::string(network));
    std::string addr = network == "tcp" ? "127.0.0.1:0" : TempSocketPath();
    auto l = Listen(network, addr);
    ASSERT_TRUE(l.ok());
    auto* sl = dynamic_cast<SocketListener*>(l->get());
    ASSERT_NE(sl, nullptr);
    // Several pending Accepts: Close wakes every one.
    std::atomic<int> woke{0};
    std::vector<std::thread> ts;
    // All four threads wait on one descriptor. If Close woke only the first waiter, the joins
    // below would never finish.
    for (int i = 0; i < 4; i++) {
      ts.emplace_back([&] {
        auto r = (*l)->Accept();
        if (!r.ok() && errors::Is(r.error(), ErrClosed())) woke++;
      });
    }
    std::this_thread::sleep_for(50ms);
    (*l)->Close();
    for (auto& t : ts) t.join();
    EXPECT_EQ(woke.load(), 4);
  }
}

TEST(Socket, UnixPermissionBitsAndPeerName) {
  std::string path = TempSocketPath();
  ListenConfig lc;
  // Set before Listen, because the socket file is created there and must come out with this mode.
  lc.unix_mode = 0600;
  auto l = lc.Listen("unix", path);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also carries the file type, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto c = Dial(context::Background(), "unix", path);
  ASSERT_TRUE(c.ok());
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.ok());
  // The dialing socket was never bound to a path, so the peer has no name to give and is reported
  // as "@".
  EXPECT_EQ((*s)->RemoteAddr().String(), "@");
  (*l)->Close();
}

// Accepted connections get no-delay and the listener's keep-alive settings,
// also when those change after the listener was made.
TEST(Socket, AcceptedConnectionsTakeTheListenersOptions) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto* sl = dynamic_cast<SocketListener*>(l->get());
  ASSERT_NE(sl, nullptr);
  // Asks the kernel for the option on the live descriptor. The value starts at -1, which none of
  // the expected settings uses, so a failed call cannot pass for a match.
  auto option = [](const Conn& c, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(c.PollFd(), level, name, &v, &len), 0);
    return v;
  };
  // An expected idle time of -1 or a count of 0 means that option is not compared for the case.
  struct Case {
    const char* name;
    bool set;
    timeutil::Duration idle, interval;
    int count;
    int want_on, want_idle, want_interval;
  };
  // The default case has to come first: SetKeepAlive changes the shared listener, and its settings
  // stay for the cases after it.
  const Case cases[] = {
      {"default", false, {}, {}, 0, 1, 15, 15},
      {"custom", true, timeutil::Second * 37, timeutil::Second * 13, 5, 1, 37, 13},
      {"off", true, timeutil::Duration(-1), {}, 0, 0, -1, -1},
  };
  for (const Case& c : cases) {
    // Called after Listen and before Dial, so the accepted socket must take the values the
    // listener holds at accept time.
    if (c.set) sl->SetKeepAlive(c.idle, c.interval, c.count);
    auto d = Dial(context::Background(), "tcp", (*l)->Addr().String());
    ASSERT_TRUE(d.ok());
    auto s = (*l)->Accept();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(option(**s, IPPROTO_TCP, TCP_NODELAY), 1) << c.name;
    EXPECT_EQ(option(**s, SOL_SOCKET, SO_KEEPALIVE), c.want_on) << c.name;
    if (c.want_idle > 0) {
      EXPECT_EQ(option(**s, IPPROTO_TCP, TCP_KEEPIDLE), c.want_idle) << c.name;
      EXPECT_EQ(option(**s, IPPROTO_TCP, TCP_KEEPINTVL), c.want_interval) << c.name;
    }
    if (c.count > 0) {
      EXPECT_EQ(option(**s, IPPROTO_TCP, TCP_KEEPCNT), c.count) << c.name;
    }
  }
}

TEST(Socket, InheritedListenerDescriptor) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto* sl = dynamic_cast<SocketListener*>(l->get());
  ASSERT_NE(sl, nullptr);
  // Duplicates the descriptor. Both listeners then refer to one kernel socket with one queue, so
  // either can accept a connection dialed to the shared address.
  auto fl = FileListener(sl->Fd());
  ASSERT_TRUE(fl.ok()) << fl.error().Message();
  EXPECT_EQ((*fl)->Addr().String(), (*l)->Addr().String());
  auto c = Dial(context::Background(), "tcp", (*l)->Addr().String());
  ASSERT_TRUE(c.ok());
  auto s = (*fl)->Accept();
  ASSERT_TRUE(s.ok());
  // Closing one wrapper leaves the other working.
  (*fl)->Close();
  auto c2 = Dial(context::Background(), "tcp", (*l)->Addr().String());
  ASSERT_TRUE(c2.ok());
  EXPECT_TRUE((*l)->Accept().ok());
  // A number that is not an open descriptor must give an error instead of a listener.
  EXPECT_FALSE(FileListener(-1).ok());
}

TEST(Socket, DialErrorsAndCancel) {
  // A port nobody listens on.
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // The address is saved before closing: the port was just in use and is now free, so a dial to it
  // should be refused.
  std::string addr = (*l)->Addr().String();
  (*l)->Close();
  auto c = Dial(context::Background(), "tcp", addr);
  EXPECT_FALSE(c.ok());
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // Canceled before the dial starts, so Dial must fail with a context that is already done.
  cancel();
  EXPECT_FALSE(Dial(ctx, "tcp", addr).ok());
  EXPECT_FALSE(Dial(context::Background(), "bogus", addr).ok());
  // The address has no port, so it cannot be split and Listen has to fail.
  EXPECT_FALSE(Listen("tcp", "127.0.0.1").ok());
}

// A dialed connection names the address it connected to and, when asked, its own
// socket's; towards a loopback peer it goes without keep-alive probes. Address
// literals are dialed without a name look-up, and a literal of the wrong family for
// the network still fails.
TEST(Socket, DialedConnectionsAddressesAndOptions) {
  auto option = [](const Conn& c, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(c.PollFd(), level, name, &v, &len), 0);
    return v;
  };
  struct Case {
    const char* name;
    const char* listen;
    const char* network;
  } cases[] = {
      {"ipv4 literal", "127.0.0.1:0", "tcp"},
      {"ipv4 literal, tcp4", "127.0.0.1:0", "tcp4"},
      {"ipv6 literal", "[::1]:0", "tcp"},
      {"ipv6 literal, tcp6", "[::1]:0", "tcp6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = Listen("tcp", c.listen);
    if (!l.ok()) continue;  // no IPv6 loopback here
    const std::string addr = (*l)->Addr().String();
    auto d = Dial(context::Background(), c.network, addr);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    auto s = (*l)->Accept();
    ASSERT_TRUE(s.ok());
    // The remote address is the one dialed, and its network reads "tcp" also when "tcp4" or "tcp6"
    // was asked for.
    EXPECT_EQ((*d)->RemoteAddr().String(), addr);
    EXPECT_EQ((*d)->RemoteAddr().Network(), "tcp");
    std::string local;
    (*d)->LocalAddrString(local);
    // Both ends must agree: the address the dialer reports as its own is the one the accepting
    // side sees as its peer.
    EXPECT_EQ(local, (*s)->RemoteAddr().String());
    EXPECT_EQ((*d)->LocalAddr(), (*s)->RemoteAddr());
    EXPECT_EQ(option(**d, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(option(**d, SOL_SOCKET, SO_KEEPALIVE), 0);
    // A dialer told so leaves Nagle's algorithm on.
    Dialer nagle;
    nagle.no_delay = false;
    auto n = nagle.DialContext(context::Background(), c.network, addr);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    // Takes this second connection off the queue as well, so that the dialer's option is checked
    // on a connection with a live peer.
    auto ns = (*l)->Accept();
    ASSERT_TRUE(ns.ok());
    EXPECT_EQ(option(**n, IPPROTO_TCP, TCP_NODELAY), 0);
  }
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // The port is what follows the last colon; searching from the end also suits IPv6 addresses,
  // which contain colons themselves.
  const std::string port = (*l)->Addr().String().substr((*l)->Addr().String().rfind(':') + 1);
  EXPECT_FALSE(Dial(context::Background(), "tcp6", "127.0.0.1:" + port).ok());
  EXPECT_FALSE(Dial(context::Background(), "tcp4", "[::1]:" + port).ok());
  // A port may be a service name, but an unknown one must fail even though the host is a plain
  // literal.
  EXPECT_FALSE(Dial(context::Background(), "tcp", "127.0.0.1:http-alt-nope").ok());
  auto named = Dial(context::Background(), "tcp4", "localhost:" + port);
  ASSERT_TRUE(named.ok()) << named.error().Message();
  EXPECT_EQ((*named)->RemoteAddr().String(), "127.0.0.1:" + port);
  ASSERT_TRUE((*l)->Accept().ok());
  // The same literal again (a thread keeps the last one it dialed), then under a
  // network it does not fit, then with nothing listening any more.
  for (int i = 0; i < 2; i++) {
    auto again = Dial(context::Background(), "tcp", "127.0.0.1:" + port);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ((*again)->RemoteAddr().String(), "127.0.0.1:" + port);
    ASSERT_TRUE((*l)->Accept().ok());
  }
  // The thread has just dialed this literal successfully; what it kept from that must not let an
  // IPv4 address through under "tcp6".
  EXPECT_FALSE(Dial(context::Background(), "tcp6", "127.0.0.1:" + port).ok());
  ASSERT_FALSE((*l)->Close());
  auto refused = Dial(context::Background(), "tcp", "127.0.0.1:" + port);
  ASSERT_FALSE(refused.ok());
  // Callers see this whole text: the operation, the network, the address, the failed step and the
  // system's reason.
  EXPECT_EQ(refused.error().Message(), "dial tcp 127.0.0.1:" + port + ": connect: Connection refused");
}

TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"a:80", true, "a", "80"},      {"[::1]:443", true, "::1", "443"}, {":8080", true, "", "8080"},
      {"a", false, "", ""},           {"::1:80", false, "", ""},         {"[::1]", false, "", ""},
      // Colons anywhere in and across eight-byte steps, the last one overlapping.
      {"1.2.3.4:", true, "1.2.3.4", ""},
      {"1.2.3.45:6", true, "1.2.3.45", "6"},
      {"127.0.0.1:57674", true, "127.0.0.1", "57674"},
      {"127.0.0.12:57674", true, "127.0.0.12", "57674"},
      {"127.0.0.123:57674", true, "127.0.0.123", "57674"},
      {"abcdefgh:1", true, "abcdefgh", "1"},
      {"abcdefg:12345678", true, "abcdefg", "12345678"},
      {"abcdefgh", false, "", ""},
      {"abcdefghijklmnopq", false, "", ""},
      {"abcdefg:1234567:", false, "", ""},
      {"abcdefg::", false, "", ""},
      {"abcdefghijklmno:p:", false, "", ""},
      {"ab:cdefghijklmnop:", false, "", ""},
      {"a:b:", false, "", ""},
      {"\xba\xba\xba\xba\xba\xba\xba\xba:1", true, "\xba\xba\xba\xba\xba\xba\xba\xba", "1"},
  };
  for (const auto& c : cases) {
    std::string h, p;
    Error e = SplitHostPort(c.in, h, p);
    EXPECT_EQ(!e, c.ok) << c.in;
    // Host and port are compared only after a successful split; their contents after an error are
    // not part of what is tested.
    if (c.ok) {
      EXPECT_EQ(h, c.host);
      EXPECT_EQ(p, c.port);
    }
  }
  // Joining puts back the brackets that splitting removed, because a host containing colons would
  // otherwise be ambiguous.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
}

TEST(Socket, AcceptedConnectionsReportTheirOwnLocalAddress) {
  // A listener on one address lends it to its connections; one on a wildcard
  // must not (the connection's address is the one the client reached).
  struct Case {
    const char* listen;
    const char* dial_host;
  } cases[] = {{"127.0.0.1:0", "127.0.0.1"}, {"0.0.0.0:0", "127.0.0.1"}, {"[::1]:0", "::1"}, {"[::]:0", "::1"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.listen);
    auto l = Listen("tcp", tc.listen);
    if (!l.ok()) continue;  // no IPv6 here
    std::string host, port;
    // Only the port is used from the listener's address. A wildcard host is not the address a
    // client reaches, so dial_host supplies that.
    ASSERT_FALSE(SplitHostPort((*l)->Addr().String(), host, port));
    auto c = Dial(context::Background(), "tcp", JoinHostPort(tc.dial_host, port));
    if (!c.ok()) continue;
    auto s = (*l)->Accept();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->LocalAddr().String(), (*c)->RemoteAddr().String());
    EXPECT_EQ((*s)->RemoteAddr().String(), (*c)->LocalAddr().String());
  }
}

TEST(Socket, LoopsAcceptUntilCloseAndHandOverUsableConnections) {
  struct Case {
    const char* network;
    std::string address;
  } cases[] = {
      {"tcp", "127.0.0.1:0"},
      {"unix", testsupport::MakeTempDir("loop-accept") + "/l.sock"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.network);
    auto l = Listen(tc.network, tc.address);
    ASSERT_TRUE(l.ok());
    testsupport::LoopAccepting acc(*l);
    std::vector<std::shared_ptr<Conn>> clients;
    for (int i = 0; i < 40; i++) {
      auto c = Dial(context::Background(), tc.network, (*l)->Addr().String());
      ASSERT_TRUE(c.ok());
      clients.push_back(*c);
    }
    ASSERT_TRUE(acc.WaitCount(clients.size()));
    EXPECT_EQ(acc.off_loop.load(), 0);  // every connection came from a loop thread
    // Each accepted connection is one of the clients' peers, and works.
    for (auto& s : acc.conns) ASSERT_TRUE(s->Write("ok", 2).ok());
    // Each client must receive its own "ok". If one connection were handed over twice and another
    // lost, some client would get nothing and its read would time out after 2 s.
    for (auto& c : clients) {
      char buf[2];
      ASSERT_FALSE(c->SetReadDeadline(Clock::now() + 2s));
      auto n = c->Read(buf, 2);
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(std::string_view(buf, *n), "ok");
    }
    // Having taken every client is no reason to stop: accepting on the loops lasts until the
    // listener is closed.
    EXPECT_FALSE(acc.returned.load());
    ASSERT_FALSE((*l)->Close());
    ASSERT_TRUE(acc.WaitReturned());
    EXPECT_TRUE(errors::Is(acc.result, ErrClosed())) << acc.result.Message();
    // Closed means closed: nobody accepts any more.
    auto late = Dial(context::Background(), tc.network, (*l)->Addr().String());
    EXPECT_FALSE(late.ok());
    EXPECT_EQ(acc.Count(), clients.size());
  }
}

TEST(Socket, SeveralCallersAcceptOnTheLoopsAtOnce) {
  // Two servers on one socket (or two wrappers of a shared one): both take
  // connections on the loops, and Close ends both.
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Both callers join the same listener, so they share one queue and either may get any
  // connection.
  testsupport::LoopAccepting a(*l), b(*l);
  std::vector<std::shared_ptr<Conn>> clients;
  for (int i = 0; i < 40; i++) {
    auto c = Dial(context::Background(), "tcp", (*l)->Addr().String());
    ASSERT_TRUE(c.ok());
    clients.push_back(*c);
  }
  // How the 40 connections are divided is left open, so only the sum is awaited, for up to 2000
  // steps of 5 ms, about 10 s.
  for (int i = 0; i < 2000 && a.Count() + b.Count() < clients.size(); i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(a.Count() + b.Count(), clients.size());
  EXPECT_FALSE(a.returned.load()) << a.result.Message();
  EXPECT_FALSE(b.returned.load()) << b.result.Message();
  // A single Close has to end both calls, each with ErrClosed.
  ASSERT_FALSE((*l)->Close());
  ASSERT_TRUE(a.WaitReturned());
  ASSERT_TRUE(b.WaitReturned());
  EXPECT_TRUE(errors::Is(a.result, ErrClosed())) << a.result.Message();
  EXPECT_TRUE(errors::Is(b.result, ErrClosed())) << b.result.Message();
}

TEST(Socket, CallersLeavingTheLoopsStrandNoConnection) {
  // One caller stays while others come and go (servers replaced by a reload):
  // every connection is taken at once by one of them, also those that arrive
  // while a caller leaves.
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  testsupport::LoopAccepting stays(*l);
  std::vector<std::shared_ptr<Conn>> clients;
  size_t taken_by_leavers = 0;
  for (int i = 0; i < 50; i++) {
    // Each round gets its own context, so canceling it ends only the caller that leaves and not
    // the one that stays.
    auto [ctx, cancel] = context::WithCancel(context::Background());
    testsupport::LoopAccepting leaves(*l, ctx);
    auto c = Dial(context::Background(), "tcp", (*l)->Addr().String());
    ASSERT_TRUE(c.ok());
    clients.push_back(*c);
    // Canceled right after the dial, so the connection may arrive while the caller is leaving.
    // Repeating it 50 times gives that overlap many chances to happen.
    cancel();
    ASSERT_TRUE(leaves.WaitReturned());
    // The count is added only after the call has returned, when the leaving caller can take no
    // more connections.
    taken_by_leavers += leaves.Count();
    for (int j = 0; j < 2000 && stays.Count() + taken_by_leavers < clients.size(); j++) {
      std::this_thread::sleep_for(5ms);
    }
    // After round i there are i + 1 clients, and each must have gone to exactly one of the two
    // callers.
    ASSERT_EQ(stays.Count() + taken_by_leavers, clients.size()) << "connection " << i << " was not taken";
  }
  ASSERT_FALSE((*l)->Close());
  ASSERT_TRUE(stays.WaitReturned());
}

TEST(Socket, LoopAcceptEndsWithItsContextAndLeavesTheListenerOpen) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto [ctx, cancel] = context::WithCancel(context::Background());
  testsupport::LoopAccepting acc(*l, ctx);
  std::this_thread::sleep_for(20ms);
  // Ends the accepting through the context rather than Close, so the result is Canceled and the
  // listener stays open.
  cancel();
  ASSERT_TRUE(acc.WaitReturned());
  EXPECT_TRUE(errors::Is(acc.result, context::Canceled())) << acc.result.Message();
  // The loops let go: a new connection waits for Accept.
  auto c = Dial(context::Background(), "tcp", (*l)->Addr().String());
  ASSERT_TRUE(c.ok());
  std::this_thread::sleep_for(50ms);
  // The first caller must not take the connection after it has returned; it stays in the kernel's
  // queue until Accept below picks it up.
  EXPECT_EQ(acc.Count(), 0u);
  auto s = (*l)->Accept();
  EXPECT_TRUE(s.ok());
}

// In a child process of the death test below: it lowers its descriptor limit.
[[noreturn]] void LoopAcceptErrorChild() {
  // Each failing step exits with its own code from 10 to 16, so the status names the step; 0 means
  // the test passed. Leaving through _Exit runs no destructors.
  auto l = Listen("tcp", "127.0.0.1:0");
  if (!l.ok()) std::_Exit(10);
  {
    // Starts the loops (their descriptors come before the limit).
    auto [ctx, cancel] = context::WithCancel(context::Background());
    testsupport::LoopAccepting warm(*l, ctx);
    std::this_thread::sleep_for(20ms);
    cancel();
    if (!warm.WaitReturned()) std::_Exit(11);
  }
  std::vector<std::shared_ptr<Conn>> clients;
  // The clients connect before the limit is lowered and wait in the listen queue, so there are
  // more connections pending than descriptors left.
  for (int i = 0; i < 8; i++) {
    auto c = Dial(context::Background(), "tcp", (*l)->Addr().String());
    if (!c.ok()) std::_Exit(12);
    clients.push_back(*c);
  }
  // dup returns the lowest free number, which shows where the next descriptors will land.
  int probe = ::dup(0);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // The limit is one above the highest number allowed: with a probe of 20 it becomes 23, so 20 to
  // 22 can still be opened and 23 cannot.
  lim.rlim_cur = static_cast<rlim_t>(probe + 3);  // room for two accepted connections
  ::close(probe);
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) std::_Exit(13);
  testsupport::LoopAccepting acc(*l);
  if (!acc.WaitReturned()) std::_Exit(14);
  // This is the system's text for EMFILE, so the caller learns why accepting stopped.
  if (acc.result.Message().find("Too many open files") == std::string::npos) {
    std::fprintf(stderr, "result: %s\n", acc.result.Message().c_str());
    std::_Exit(15);
  }
  // At least one connection must have been accepted before the descriptors ran out, but fewer than
  // the eight that were waiting.
  std::_Exit(acc.Count() >= 1 && acc.Count() < clients.size() ? 0 : 16);
}

TEST(SocketDeathTest, LoopAcceptReturnsTheAcceptErrorInsteadOfSpinning) {
  // In this style the child starts the test program afresh instead of continuing from a fork of a
  // process whose loop threads may be running. The lowered limit also stays in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LoopAcceptErrorChild(), ::testing::ExitedWithCode(0), "");
}

// Counts the eventfds this process holds by reading where each entry of /proc/self/fd points.
int EventFds() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    // An entry may vanish between listing and reading its link; the error code lets it be skipped
    // instead of throwing.
    if (!ec && target.string() == "anon_inode:[eventfd]") n++;
  }
  return n;
}

TEST(Socket, ThreadsThatBlockedLeaveNoDescriptorBehind) {
  // A blocking call waits on its thread's wake-up descriptor; pooled threads
  // come and go, and theirs must go with them.
  Pair p = MakePair("tcp", "127.0.0.1:0");
  // Counted after the pair is made, so descriptors opened while setting it up belong to the
  // baseline.
  const int before = EventFds();
  ASSERT_FALSE(p.server->SetReadDeadline(Clock::now() + 300ms));
  std::atomic<int> timed_out{0};
  std::vector<std::thread> threads;
  // All 256 threads wait to read on one socket under one deadline. A thread that starts after the
  // deadline has passed times out too, so the count holds either way.
  for (int i = 0; i < 256; i++) {
    threads.emplace_back([&] {
      if (IsTimeout(p.server->WaitReadable())) timed_out++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(timed_out.load(), 256);
  // Other threads of the process may hold one for a moment.
  int after = EventFds();
  // Polls for up to 2 s (400 steps of 5 ms) before the count is taken as final.
  for (int i = 0; i < 400 && after != before; i++) {
    std::this_thread::sleep_for(5ms);
    after = EventFds();
  }
  EXPECT_EQ(after, before);
}

// Records how a parked waiter was woken: -1 not yet, 1 readable, 0 deadline passed. The field is
// atomic because the wake comes from another thread while the test polls it.
struct TestWaiter : EventLoops::Waiter {
  std::atomic<int> result{-1};
  void OnIdleWake(bool readable) override { result = readable ? 1 : 0; }
  // Gives up after about 2 s, and false then means that no wake came.
  bool WaitResult() {
    for (int i = 0; i < 400 && result.load() == -1; i++) std::this_thread::sleep_for(5ms);
    return result.load() != -1;
  }
};

TEST(EventLoops, ReadinessTimeoutAndCancel) {
  auto& poller = EventLoops::Default();
  Pair p = MakePair("tcp", "127.0.0.1:0");
  TestWaiter w;
  ASSERT_TRUE(poller.Park(&w, p.server->PollFd(), Clock::now() + 10s));
  // A waiter can be parked only once at a time; the refused call must leave the first registration
  // working, which the write below shows.
  EXPECT_FALSE(poller.Park(&w, p.server->PollFd(), Clock::now() + 10s));  // already parked
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(w.result.load(), -1);
  ASSERT_TRUE(p.client->Write("x", 1).ok());
  ASSERT_TRUE(w.WaitResult());
  EXPECT_EQ(w.result.load(), 1);
  // Cancel returns true only if it stops the wake; here OnIdleWake has already run.
  EXPECT_FALSE(poller.Cancel(&w));  // already ran

  // Deadline: woken with "not readable"; an earlier deadline than any parked
  // one must not wait for the later one.
  Pair q = MakePair("tcp", "127.0.0.1:0");
  Pair q2 = MakePair("tcp", "127.0.0.1:0");
  TestWaiter late, timed;
  // The 60 s waiter is parked first, so the 50 ms one after it has to shorten a wait already under
  // way.
  ASSERT_TRUE(poller.Park(&late, q2.server->PollFd(), Clock::now() + 60s));
  auto start = Clock::now();
  ASSERT_TRUE(poller.Park(&timed, q.server->PollFd(), Clock::now() + 50ms));
  ASSERT_TRUE(timed.WaitResult());
  EXPECT_EQ(timed.result.load(), 0);
  EXPECT_LT(Clock::now() - start, 1s);
  // Still parked, so Cancel succeeds. It must happen before the function returns, as the waiter
  // lives on this stack.
  EXPECT_TRUE(poller.Cancel(&late));

  // Cancel before anything happens: the waiter is never woken.
  Pair r = MakePair("tcp", "127.0.0.1:0");
  TestWaiter c;
  ASSERT_TRUE(poller.Park(&c, r.server->PollFd(), Clock::now() + 50ms));
  EXPECT_TRUE(poller.Cancel(&c));
  (void)r.client->Write("x", 1);
  // 200 ms is well past the 50 ms deadline and the byte has been sent, so either would have woken
  // a waiter that was still registered.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c.result.load(), -1);
  // Of the four waiters two were woken and two canceled, so none may still be counted as parked.
  EXPECT_EQ(poller.Parked(), 0);
}

}  // namespace
}  // namespace net
