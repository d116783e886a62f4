#pragma once
// For tests only: an HTTP/1 server on a loopback port with a handler given
// per test, closed (and waited for) when it goes out of scope.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http/h1_server.h"
#include "platform/net/conn.h"

namespace testsupport {

struct HttpTestServer {
  explicit HttpTestServer(std::function<void(http::ResponseWriter&, http::Request&)> fn,
                          const std::function<void(http::Server&)>& configure = nullptr) {
    srv.handler = std::make_shared<http::HandlerFunc>(std::move(fn));
    if (configure) configure(srv);
    auto l = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    addr = (*l)->Addr().String();
    serve = std::thread([this, l = *l] { (void)srv.Serve(l); });
  }
  ~HttpTestServer() {
    srv.Close();
    serve.join();
  }
  std::shared_ptr<net::Conn> Dial() {
    auto c = net::Dial(context::Background(), "tcp", addr);
    EXPECT_TRUE(c.ok());
    (void)(*c)->SetDeadline(net::Clock::now() + std::chrono::seconds(20));
    return *c;
  }

  std::string addr;  // "127.0.0.1:port"
  std::thread serve;
  http::Server srv;
};

}  // namespace testsupport
