#include "platform/http/h2_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/net/conn.h"

namespace http {
namespace {

// An h2c server on a loopback port; peers are real clients (nghttp, curl).
struct H2TestServer {
  explicit H2TestServer(std::function<void(ResponseWriter&, Request&)> fn) {
    srv.handler = std::make_shared<HandlerFunc>(std::move(fn));
    h2.options.h2c = true;
    EXPECT_FALSE(h2.ConfigureServer(srv, nullptr));
    auto l = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    listener = *l;
    addr = listener->Addr().String();
    serve = std::thread([this] { (void)srv.Serve(listener); });
  }
  ~H2TestServer() {
    srv.Close();
    h2.Close();
    serve.join();
  }
  Server srv;
  H2Server h2;
  std::shared_ptr<net::Listener> listener;
  std::string addr;
  std::thread serve;
};

std::string RunPeer(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

TEST(H2Server, TrailersAndInformationalResponses) {
  H2TestServer ts([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/early") {
      w.Header().Set("Link", "</style.css>; rel=preload");
      w.WriteHeader(103);
      w.Header().Del("Link");
    }
    w.Header().Set("Trailer", "X-Sum");
    (void)w.Write("body");
    w.Header().Set("X-Sum", "42");
    w.Header().Set(std::string(kTrailerPrefix) + "X-Late", "yes");
  });
  std::string out = RunPeer("nghttp -v -t 5 http://" + ts.addr + "/early 2>&1");
  size_t early = out.find(":status: 103");
  size_t final_status = out.find(":status: 200");
  size_t data = out.find("recv DATA frame");
  size_t sum = out.find("x-sum: 42");
  ASSERT_NE(early, std::string::npos) << out;
  ASSERT_NE(final_status, std::string::npos) << out;
  EXPECT_LT(early, final_status);
  ASSERT_NE(sum, std::string::npos) << out;
  EXPECT_LT(data, sum) << "trailers come after the body\n" << out;
  EXPECT_NE(out.find("x-late: yes"), std::string::npos) << out;
  EXPECT_EQ(out.find("content-length"), std::string::npos) << "no length with trailers\n" << out;
}

TEST(H2Server, PeerGoingAwayCancelsTheRequestContext) {
  std::atomic<bool> canceled{false};
  std::atomic<bool> started{false};
  H2TestServer ts([&](ResponseWriter& w, Request& r) {
    w.WriteHeader(200);
    ResponseController(w).Flush();
    started = true;
    if (r.ctx.WaitFor(timeutil::Second * 10)) canceled = true;
  });
  RunPeer("curl -s --max-time 1 --http2-prior-knowledge http://" + ts.addr + "/ 2>&1");
  EXPECT_TRUE(started);
  for (int i = 0; i < 200 && !canceled; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(canceled);
}

TEST(H2Server, RequestBodyStreamsToTheHandler) {
  // The body is larger than both receive windows: the peer can only finish
  // because the handler's reads give credit back.
  H2TestServer ts([](ResponseWriter& w, Request& r) {
    std::string body;
    Error e = ReadAll(*r.body, body);
    (void)w.Write(e ? e.Message() : std::to_string(body.size()));
  });
  std::string out = RunPeer("head -c 5000000 /dev/zero | curl -s --max-time 10 --http2-prior-knowledge "
                        "--data-binary @- http://" + ts.addr + "/ 2>&1");
  EXPECT_EQ(out, "5000000");
}

TEST(H2Server, ShutdownSendsGoAwayAndFinishesInFlightStreams) {
  std::atomic<bool> started{false};
  H2TestServer ts([&](ResponseWriter& w, Request&) {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)w.Write("done");
  });
  std::string out;
  std::thread client([&] { out = RunPeer("nghttp -v -t 5 http://" + ts.addr + "/ 2>&1"); });
  for (int i = 0; i < 200 && !started; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(started);
  ts.h2.Shutdown();
  client.join();
  size_t goaway = out.find("recv GOAWAY");
  EXPECT_NE(goaway, std::string::npos) << out;
  EXPECT_NE(out.find("done"), std::string::npos) << out;
  EXPECT_NE(out.find(":status: 200"), std::string::npos) << out;
}

}  // namespace
}  // namespace http
