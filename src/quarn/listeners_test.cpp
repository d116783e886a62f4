#include "quarn/listeners.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/net/socket.h"
#include "platform/testsupport/loop_accepting.h"
#include "platform/testsupport/temp_dir.h"
#include "platform/text/format.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<net::Listener> MustListen(const NetworkAddress& a, uint64_t offset = 0) {
  auto v = a.Listen(context::Background(), offset, ListenConfig{});
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().Message());
  if (!v.ok()) return nullptr;
  auto l = AsStreamListener(*v);
  EXPECT_NE(l, nullptr);
  return l;
}

// The port of a bound address text ("127.0.0.1:40123"). Listening on port 0 lets the
// system choose; wrappers of one pool key (port 0 too) share that socket.
uint64_t PortOf(const std::string& addr) { return std::stoull(addr.substr(addr.rfind(':') + 1)); }

bool IsFakeClosed(const Error& e) { return errors::Is(e, ErrFakeClosed()); }


// Two wrappers over one socket, for TCP and unix stream sockets alike.
struct Family {
  std::string name;
  std::function<NetworkAddress()> make;
  std::function<Result<std::shared_ptr<net::Conn>>(const net::Listener&)> dial;
};

std::vector<Family> Families(const std::string& dir) {
  return {
      {"tcp",
       [] { return NetworkAddress{"tcp", "127.0.0.1", 0, 0}; },
       [](const net::Listener& l) { return net::Dial(context::Background(), "tcp", l.Addr().String()); }},
      {"unix",
       [dir] { return NetworkAddress{"unix", dir + "/s.sock", 0, 0}; },
       [](const net::Listener& l) { return net::Dial(context::Background(), "unix", l.Addr().String()); }},
  };
}

TEST(SharedListenersTest, FakeCloseWakesOnlyItsOwnAccept) {
  const testsupport::TempDir tmp("quarn-listeners");
  const std::string& dir = tmp.path();
  for (const Family& f : Families(dir)) {
    SCOPED_TRACE(f.name);
    NetworkAddress a = f.make();
    a.EndPort = a.StartPort;
    auto first = MustListen(a);
    auto second = MustListen(a);
    ASSERT_TRUE(first && second);
    std::string key_addr = a.IsUnixNetwork() ? a.Host : a.JoinHostPort(0);
    EXPECT_EQ(ListenerUsage(a.Network, key_addr), 2);

    // Both wrappers wait; closing the first ends only its Accept, with the fake-close error.
    auto pending_first = std::async(std::launch::async, [&] { return first->Accept(); });
    auto pending_second = std::async(std::launch::async, [&] { return second->Accept(); });
    std::this_thread::sleep_for(50ms);
    first->Close();
    ASSERT_EQ(pending_first.wait_for(2s), std::future_status::ready) << "closed wrapper's Accept stayed blocked";
    auto r1 = pending_first.get();
    ASSERT_FALSE(r1.ok());
    EXPECT_TRUE(IsFakeClosed(r1.error())) << r1.error().Message();
    EXPECT_TRUE(r1.error().Message().starts_with("accept " + a.Network + " ")) << r1.error().Message();
    EXPECT_EQ(ListenerUsage(a.Network, key_addr), 1);

    // The live wrapper is still waiting (no spurious time-out) and takes the next connection.
    EXPECT_EQ(pending_second.wait_for(100ms), std::future_status::timeout);
    auto client = f.dial(*second);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    ASSERT_EQ(pending_second.wait_for(2s), std::future_status::ready);
    auto r2 = pending_second.get();
    ASSERT_TRUE(r2.ok()) << r2.error().Message();
    (*r2)->Close();
    (*client)->Close();

    // A closed wrapper fails at once, without touching the socket.
    auto again = first->Accept();
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(IsFakeClosed(again.error()));
    EXPECT_TRUE(first->Close().IsNil());  // idempotent, no error

    // The last wrapper's Close closes the socket.
    const std::string bound = second->Addr().String();
    second->Close();
    EXPECT_EQ(ListenerUsage(a.Network, key_addr), 0);
    if (a.IsUnixNetwork()) {
      EXPECT_FALSE(std::filesystem::exists(a.Host));
    } else {
      auto refused = net::Dial(context::Background(), "tcp", bound);
      EXPECT_FALSE(refused.ok());
    }
  }
}

TEST(SharedListenersTest, WrappersAcceptOnTheLoopsUntilTheirOwnClose) {
  NetworkAddress a{"tcp", "127.0.0.1", 0, 0};
  auto first = MustListen(a);
  auto second = MustListen(a);  // the same pooled socket
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->Addr(), second->Addr());
  EXPECT_EQ(ListenerUsage("tcp", "127.0.0.1:0"), 2);
  testsupport::LoopAccepting on_first(first), on_second(second);
  std::vector<std::shared_ptr<net::Conn>> clients;
  auto dial = [&](int n) {
    for (int i = 0; i < n; i++) {
      auto c = net::Dial(context::Background(), "tcp", first->Addr().String());
      ASSERT_TRUE(c.ok());
      clients.push_back(*c);
    }
  };
  auto accepted = [&] { return on_first.Count() + on_second.Count(); };
  auto wait_accepted = [&](size_t n) {
    for (int i = 0; i < 2000 && accepted() < n; i++) std::this_thread::sleep_for(5ms);
    return accepted() == n;
  };
  dial(20);
  ASSERT_TRUE(wait_accepted(20));
  EXPECT_EQ(on_first.off_loop.load() + on_second.off_loop.load(), 0);  // all on loop threads

  // Closing one wrapper ends its accepting with the fake-close error; the
  // socket stays open and the other wrapper takes every new connection.
  ASSERT_FALSE(first->Close());
  ASSERT_TRUE(on_first.WaitReturned());
  EXPECT_TRUE(IsFakeClosed(on_first.result)) << on_first.result.Message();
  EXPECT_TRUE(errors::Is(on_first.result, net::ErrClosed()));  // servers stop on it
  size_t first_had = on_first.Count();
  EXPECT_FALSE(on_second.returned.load());
  dial(5);
  ASSERT_TRUE(wait_accepted(25));
  EXPECT_EQ(on_first.Count(), first_had);
  auto again = first->AcceptOnLoops(context::Background(), [](std::shared_ptr<net::Conn>) {});
  EXPECT_TRUE(IsFakeClosed(again));

  ASSERT_FALSE(second->Close());
  ASSERT_TRUE(on_second.WaitReturned());
  EXPECT_TRUE(IsFakeClosed(on_second.result)) << on_second.result.Message();
  EXPECT_EQ(ListenerUsage("tcp", "127.0.0.1:0"), 0);
}

TEST(SharedListenersTest, ClosingFollowerWhileAnotherLeads) {
  // Whichever wrapper happens to wait in the socket, closing the other one must not
  // disturb it: repeat with the roles swapped.
  for (int order = 0; order < 2; ++order) {
    SCOPED_TRACE(order);
    NetworkAddress a{"tcp", "127.0.0.1", 0, 0};
    auto x = MustListen(a);
    auto y = MustListen(a);
    auto& closing = x;
    auto& live = y;
    // order 0: the live wrapper waits first; order 1: the closing one does.
    std::future<Result<std::shared_ptr<net::Conn>>> live_accept, closing_accept;
    if (order == 0) live_accept = std::async(std::launch::async, [&] { return live->Accept(); });
    std::this_thread::sleep_for(30ms);
    closing_accept = std::async(std::launch::async, [&] { return closing->Accept(); });
    std::this_thread::sleep_for(30ms);
    if (order == 1) live_accept = std::async(std::launch::async, [&] { return live->Accept(); });
    std::this_thread::sleep_for(30ms);
    closing->Close();
    ASSERT_EQ(closing_accept.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(IsFakeClosed(closing_accept.get().error()));
    EXPECT_EQ(live_accept.wait_for(100ms), std::future_status::timeout);
    auto c = net::Dial(context::Background(), "tcp", live->Addr().String());
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(live_accept.wait_for(2s), std::future_status::ready);
    auto got = live_accept.get();
    EXPECT_TRUE(got.ok()) << got.error().Message();
    live->Close();
  }
}

TEST(SharedListenersTest, DroppedWrapperGivesBackItsReference) {
  NetworkAddress a{"tcp", "127.0.0.1", 0, 0};
  auto keep = MustListen(a);
  {
    auto dropped = MustListen(a);
    EXPECT_EQ(ListenerUsage("tcp", a.JoinHostPort(0)), 2);
  }
  EXPECT_EQ(ListenerUsage("tcp", a.JoinHostPort(0)), 1);
  keep->Close();
  EXPECT_EQ(ListenerUsage("tcp", a.JoinHostPort(0)), 0);
}

TEST(SharedListenersTest, KeysSeparateNetworks) {
  NetworkAddress tcp4{"tcp4", "127.0.0.1", 0, 0};
  auto a = MustListen(tcp4);
  ASSERT_TRUE(a);
  const uint64_t port = PortOf(a->Addr().String());
  NetworkAddress tcp{"tcp", "127.0.0.1", port, port};
  // Same port, other key: a second socket, which the kernel refuses while the first lives.
  auto b = tcp.Listen(context::Background(), 0, ListenConfig{});
  EXPECT_FALSE(b.ok());
  EXPECT_EQ(ListenerUsage("tcp4", tcp4.JoinHostPort(0)), 1);
  EXPECT_EQ(ListenerUsage("tcp", tcp.JoinHostPort(0)), 0);  // the failed listen left nothing
  a->Close();

  // All interfaces (empty host): keyed as ":port", reachable on loopback.
  NetworkAddress any{"tcp", "", 0, 0};
  auto w = MustListen(any);
  ASSERT_TRUE(w);
  EXPECT_EQ(ListenerUsage("tcp", ":0"), 1);
  auto c = net::Dial(context::Background(), "tcp", "127.0.0.1:" + std::to_string(PortOf(w->Addr().String())));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto got = w->Accept();
  EXPECT_TRUE(got.ok());
  w->Close();
}

TEST(SharedListenersTest, ListenAllRollsBackOnFailure) {
  // Three consecutive free ports below the ephemeral range (busy with other tests'
  // outgoing connections), then the last one occupied elsewhere.
  uint64_t base = 0;
  std::shared_ptr<net::Listener> blocker;
  std::srand(static_cast<unsigned>(getpid()));
  for (int tries = 0; tries < 50 && !blocker; ++tries) {
    base = 20000 + static_cast<uint64_t>(std::rand() % 10000);
    bool free = true;
    for (uint64_t p = base; p < base + 2 && free; ++p) {
      auto probe = net::Listen("tcp", "127.0.0.1:" + std::to_string(p));
      free = probe.ok();
      if (probe.ok()) (*probe)->Close();
    }
    if (!free) continue;
    auto l = net::Listen("tcp", "127.0.0.1:" + std::to_string(base + 2));
    if (l.ok()) blocker = *l;
  }
  ASSERT_TRUE(blocker);
  NetworkAddress a{"tcp", "127.0.0.1", base, base + 2};
  auto all = a.ListenAll(context::Background(), ListenConfig{});
  ASSERT_FALSE(all.ok());
  for (uint64_t p = base; p <= base + 2; ++p) {
    EXPECT_EQ(ListenerUsage("tcp", a.At(p - base).JoinHostPort(0)), 0) << p;
  }
  // The ports it opened are free again.
  auto again = net::Listen("tcp", "127.0.0.1:" + std::to_string(base));
  EXPECT_TRUE(again.ok());
  if (again.ok()) (*again)->Close();

  // A cancelled context: nothing opened stays.
  blocker->Close();
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  auto cancelled = a.ListenAll(ctx, ListenConfig{});
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(errors::Is(cancelled.error(), context::Canceled()));
  EXPECT_EQ(ListenerUsage("tcp", a.JoinHostPort(0)), 0);

  // Success gives one wrapper per port, in order.
  auto ok = a.ListenAll(context::Background(), ListenConfig{});
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  ASSERT_EQ(ok->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(AsStreamListener((*ok)[i])->Addr().String(), a.JoinHostPort(i));
    (*ok)[i]->Close();
  }
}

TEST(SharedListenersTest, UnixSocketFiles) {
  const testsupport::TempDir tmp("quarn-listeners");
  const std::string& dir = tmp.path();
  std::string path = dir + "/app.sock";

  // A file left by a dead process (nobody listens): removed, then listened on.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::strcpy(sun.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
    ::close(fd);  // the file stays behind
    ASSERT_TRUE(std::filesystem::exists(path));
  }
  auto parsed = ParseNetworkAddress("unix/" + path + "|0660");
  ASSERT_TRUE(parsed.ok());
  auto l = MustListen(*parsed);
  ASSERT_TRUE(l);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // Another process listening on a path: the in-use error. (The same path in this
  // process shares the pooled socket instead.)
  std::string other = dir + "/other.sock";
  auto foreign = net::Listen("unix", other);
  ASSERT_TRUE(foreign.ok());
  auto busy = NetworkAddress{"unix", other, 0, 0}.Listen(context::Background(), 0, ListenConfig{});
  ASSERT_FALSE(busy.ok());
  EXPECT_NE(busy.error().Message().find("cannot reuse socket " + other + ": unix socket is already in use"),
            std::string::npos)
      << busy.error().Message();
  (*foreign)->Close();

  // Shared within the process; the mode is set again by the second caller.
  auto parsed2 = ParseNetworkAddress("unix/" + path + "|0600");
  auto l2 = MustListen(*parsed2);
  ASSERT_TRUE(l2);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ListenerUsage("unix", path), 2);
  l->Close();
  l2->Close();
}

TEST(SharedListenersTest, FdNetworks) {
  auto raw = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(raw.ok());
  auto* sl = dynamic_cast<net::SocketListener*>(raw->get());
  ASSERT_NE(sl, nullptr);
  int fd = sl->Fd();
  std::string hex = text::Sprintf("0x%x", fd);
  auto by_dec = MustListen(NetworkAddress{"fd", std::to_string(fd), 0, 0});
  auto by_hex = MustListen(NetworkAddress{"fd", hex, 0, 0});
  ASSERT_TRUE(by_dec && by_hex);
  EXPECT_EQ(ListenerUsage("fd", std::to_string(fd)), 1);
  EXPECT_EQ(ListenerUsage("fd", hex), 1);
  auto c = net::Dial(context::Background(), "tcp", (*raw)->Addr().String());
  ASSERT_TRUE(c.ok());
  auto got = by_dec->Accept();
  EXPECT_TRUE(got.ok());
  by_dec->Close();
  by_hex->Close();
  (*raw)->Close();

  auto bad = NetworkAddress{"fd", "x1", 0, 0}.Listen(context::Background(), 0, ListenConfig{});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("invalid file descriptor: ")) << bad.error().Message();
  auto invalid = NetworkAddress{"fd", "0xffffffffffffffff", 0, 0}.Listen(context::Background(), 0, ListenConfig{});
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().Message(), "invalid socket file descriptor: 18446744073709551615");
}

TEST(SharedListenersTest, PacketWrappers) {
  NetworkAddress a{"udp", "127.0.0.1", 0, 0};
  auto v1 = a.Listen(context::Background(), 0, ListenConfig{});
  auto v2 = a.Listen(context::Background(), 0, ListenConfig{});
  ASSERT_TRUE(v1.ok() && v2.ok());
  auto p1 = AsPacketConn(*v1);
  auto p2 = AsPacketConn(*v2);
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(AsStreamListener(*v1), nullptr);
  EXPECT_EQ(ListenerUsage("udp", a.JoinHostPort(0)), 2);

  // Datagrams reach the shared socket through either wrapper.
  auto sender = a.At(0);
  // (Another network, so another pool key: a socket of its own.)
  auto other_v = NetworkAddress{"udp4", "127.0.0.1", 0, 0}.At(0).Listen(context::Background(), 0, ListenConfig{});
  ASSERT_TRUE(other_v.ok());
  auto out = AsPacketConn(*other_v);
  ASSERT_TRUE(out->WriteTo("hi", 2, p1->LocalAddr()).ok());
  char buf[16];
  auto r = p2->ReadFrom(buf, sizeof buf);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(std::string(buf, r->n), "hi");

  // A pending read of a closed wrapper returns with nothing; the next gives the error.
  auto pending = std::async(std::launch::async, [&] { return p1->ReadFrom(buf, sizeof buf); });
  std::this_thread::sleep_for(50ms);
  p1->Close();
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  auto pr = pending.get();
  ASSERT_TRUE(pr.ok()) << pr.error().Message();
  EXPECT_EQ(pr->n, 0u);
  auto next = p1->ReadFrom(buf, sizeof buf);
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(IsFakeClosed(next.error()));
  EXPECT_TRUE(next.error().Message().starts_with("readfrom udp ")) << next.error().Message();
  EXPECT_EQ(ListenerUsage("udp", a.JoinHostPort(0)), 1);
  EXPECT_EQ(p2->Unwrap(), p2->Unwrap()->Unwrap());
  p2->Close();
  out->Close();
  EXPECT_EQ(ListenerUsage("udp", a.JoinHostPort(0)), 0);
}

}  // namespace
}  // namespace quarn
