#pragma once
// A connected TCP pair on loopback for tests: near is the side the code under
// test holds, far the peer that observes it.

#include <gtest/gtest.h>

#include <memory>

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

}  // namespace testsupport
