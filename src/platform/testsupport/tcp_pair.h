#pragma once
// A connected TCP pair on loopback for tests: near is the side the code under
// test holds, far the peer that observes it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/context/context.h"
#include "platform/net/socket.h"

namespace testsupport {

struct TcpPair {
  std::shared_ptr<net::Listener> l;
  std::shared_ptr<net::Conn> near;
  std::shared_ptr<net::Conn> far;
};

inline TcpPair MakeTcpPair() {
  TcpPair p;
  auto l = net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  p.l = *l;
  auto c = net::Dial(context::Background(), "tcp", p.l->Addr().String());
  EXPECT_TRUE(c.ok());
  p.far = *c;
  auto s = p.l->Accept();
  EXPECT_TRUE(s.ok());
  p.near = *s;
  return p;
}

// Reads until n bytes arrived or the connection ends (or fails).
inline std::string ReadN(net::Conn& c, size_t n) {
  std::string got(n, '\0');
  size_t have = 0;
  while (have < n) {
    auto r = c.Read(got.data() + have, n - have);
    if (!r.ok()) break;
    have += *r;
  }
  got.resize(have);
  return got;
}

}  // namespace testsupport
