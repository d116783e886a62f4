/*
 * Checks how a server answers questions about its protocols and listen addresses, and that
 * connection hooks run in order. The table tests share one shape: each row gets a new Server, sets
 * its public fields directly and compares one query's result, so no row sees another's state. The
 * last test instead opens a loopback socket, because the hooks take a real connection as an
 * argument.
 */
#include <gtest/gtest.h>

#include "modules/quarnhttp/server.h"

namespace quarnhttp {
namespace {

using Protos = std::vector<std::string>;

// An empty string in an entry stands for the defaults: the server's own list, or h1, h2, h3 when
// that is empty. Named protocols come first wherever the empty string sits, and duplicates drop
// out: {"h2", "", "h2c"} over {"h1", "h2"} gives h2, h2c, h1.
TEST(ServerProtocols, ListenerProtocolsWithDefaults) {
  struct Case {
    Protos server;  // the server's protocols
    Protos entry;   // one listen_protocols entry
    Protos want;
  };
  const Case cases[] = {
      {{}, {}, {"h1", "h2", "h3"}},
      {{"h1", "h2"}, {}, {"h1", "h2"}},
      {{}, {"h2"}, {"h2"}},
      {{}, {"h3", ""}, {"h3", "h1", "h2"}},
      {{"h2c", "h1"}, {""}, {"h2c", "h1"}},
      {{"h1", "h2"}, {"h2", "", "h2c"}, {"h2", "h2c", "h1"}},
  };
  for (const Case& c : cases) {
    Server s;
    s.Protocols = c.server;
    EXPECT_EQ(s.listenerProtocolsWithDefaults(c.entry), c.want);
  }
}

// An absent listen_protocols falls back to the server's list, while a present but empty one
// enables nothing, so even h1 is then refused.
TEST(ServerProtocols, Protocol) {
  struct Case {
    Protos protocols;
    std::optional<std::vector<std::optional<Protos>>> listen_protocols;
    const char* proto;
    bool want;
  };
  const Case cases[] = {
      {{"h1"}, std::nullopt, "h2", false},
      {{"h1"}, std::nullopt, "h1", true},
      {{}, std::nullopt, "h3", true},
      {{}, std::nullopt, "h2c", false},
      {{"H1"}, std::nullopt, "h1", false},  // names compare exactly
      // Only through the expansion of each entry: the null entry gives the defaults.
      {{"h1", "h2"}, std::vector<std::optional<Protos>>{Protos{"h3"}, std::nullopt}, "h1", true},
      {{"h1", "h2"}, std::vector<std::optional<Protos>>{Protos{"h3"}}, "h1", false},
      {{"h1"}, std::vector<std::optional<Protos>>{}, "h1", false},
  };
  for (const Case& c : cases) {
    Server s;
    s.Protocols = c.protocols;
    s.ListenProtocols = c.listen_protocols;
    EXPECT_EQ(s.protocol(c.proto), c.want) << c.proto;
  }
}

// Addresses that fail to parse count as no port at all, and so does an empty list. The range
// :80-443 yields false for port 80.
TEST(ServerProtocols, ListenersUseAnyPortOtherThan) {
  struct Case {
    Protos listen;
    uint64_t port;
    bool want;
  };
  const Case cases[] = {
      {{":80"}, 80, false},
      {{":80", ":8080"}, 80, true},
      {{":80-443"}, 80, false},
      {{"not a valid address:x"}, 80, false},
      {{}, 80, false},
  };
  for (const Case& c : cases) {
    Server s;
    s.Listen = c.listen;
    EXPECT_EQ(s.listenersUseAnyPortOtherThan(c.port), c.want) << ::testing::PrintToString(c.listen);
  }
}

TEST(ServerProtocols, HasListenerAddress) {
  struct Case {
    Protos listen;
    const char* addr;
    bool want;
  };
  const Case cases[] = {
      {{":400-500"}, ":443", true},
      {{"udp/:443"}, ":443", false},
      {{":443-444"}, ":443-444", false},
      {{":443"}, "127.0.0.1:443", false},
      {{"127.0.0.1:443"}, "127.0.0.1:443", true},
      {{":443"}, "x:y:z", false},
  };
  for (const Case& c : cases) {
    Server s;
    s.Listen = c.listen;
    EXPECT_EQ(s.hasListenerAddress(c.addr), c.want) << c.addr;
  }
}

TEST(ServerProtocols, HTTP3Network) {
  const std::pair<const char*, const char*> ok[] = {{"tcp", "udp"},   {"TCP", "udp"},   {"tcp4", "udp4"},
                                                   {"tcp6", "udp6"}, {"udp", "udp"},   {"udp6", "udp6"},
                                                   {"unixgram", "unixgram"}, {"fdgram", "fdgram"}};
  for (const auto& [in, want] : ok) {
    auto got = getHTTP3Network(in);
    ASSERT_TRUE(got.ok()) << in;
    EXPECT_EQ(*got, want);
  }
  // The error keeps the caller's spelling, which the capitalised "Unix" row pins down.
  for (const char* bad : {"unix", "fd", "Unix"}) {
    auto got = getHTTP3Network(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), std::string("network '") + bad + "' cannot handle HTTP/3 connections");
  }
}

TEST(ServerProtocols, ConnectionHooksRunInRegistrationOrder) {
  static const char kKey[] = "trail";
  Server s;
  // Builds a hook that extends the trail found in the context it receives, so the final string
  // spells out the order in which the hooks ran.
  auto append = [](std::string piece) {
    return [piece](const context::Context& ctx, net::Conn&) {
      std::string trail;
      if (auto* t = ctx.ValueAs<std::string>(kKey)) trail = *t;
      return context::WithValue(ctx, kKey, trail + piece);
    };
  };
  s.RegisterConnContext(append("A"));
  s.RegisterConnContext(append("B"));
  std::string states;
  s.RegisterConnState([&](net::Conn&, http::ConnState st) { states += "1" + std::string(http::ConnStateName(st)); });
  s.RegisterConnState([&](net::Conn&, http::ConnState st) { states += "2" + std::string(http::ConnStateName(st)); });

  http::Server ps;
  // What Start sets first (the TLS-state hook) runs before the registered ones.
  ps.conn_context = append("T");
  s.configureServer(ps);

  // Port 0 lets the system pick a free port. Nothing calls Accept: the kernel completes the TCP
  // handshake for a listening socket, which is enough for Dial to succeed.
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  auto conn = net::Dial(context::Background(), "tcp", (*ln)->Addr().String());
  ASSERT_TRUE(conn.ok());
  context::Context got = ps.conn_context(context::Background(), **conn);
  ASSERT_NE(got.ValueAs<std::string>(kKey), nullptr);
  EXPECT_EQ(*got.ValueAs<std::string>(kKey), "TAB");
  ps.conn_state(**conn, http::ConnState::kNew);
  EXPECT_EQ(states, "1new2new");
}

}  // namespace
}  // namespace quarnhttp
