#include "platform/http/h2_server.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <map>
#include <mutex>
#include <set>

#include "platform/context/context.h"
#include "platform/http/client.h"
#include "platform/net/conn.h"
#include "platform/net/event_loops.h"
#include "platform/task/blocking.h"
#include "platform/task/fiber.h"
#include "platform/task/pool.h"
#include "platform/testsupport/command.h"
#include "platform/testsupport/temp_dir.h"
#include "platform/testsupport/tls_cert.h"
#include "platform/tls/tls.h"

namespace http {
namespace {

// An h2c server on a loopback port (or TLS, when setup gives a config);
// peers are real clients (nghttp, curl, python3-h2, openssl).
struct H2TestServer {
  explicit H2TestServer(std::function<void(ResponseWriter&, Request&)> fn,
                        const std::function<void(Server&, H2Server&)>& setup = nullptr,
                        tls::ConfigPtr tls_config = nullptr) {
    srv.handler = std::make_shared<HandlerFunc>(std::move(fn));
    h2.options.h2c = tls_config == nullptr;
    if (setup) setup(srv, h2);
    EXPECT_FALSE(h2.ConfigureServer(srv, tls_config));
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
  // Declared first, so it outlives srv, whose connections call into it.
  H2Server h2;
  Server srv;
  std::shared_ptr<net::Listener> listener;
  std::string addr;
  std::thread serve;
};

// A raw HTTP/2 client: frames written and read by hand, so that it can do what
// a well-behaved client library refuses (a new stream after GOAWAY).
class RawClient {
 public:
  struct Frame {
    uint8_t type = 0;
    uint8_t flags = 0;
    int32_t stream = 0;
    std::string payload;
  };
  static constexpr uint8_t kData = 0, kHeaders = 1, kRst = 3, kSettings = 4, kPushPromise = 5, kGoAway = 7;

  // settings: (identifier, value) pairs sent in the first SETTINGS frame.
  explicit RawClient(const std::string& addr, const std::vector<std::pair<uint16_t, uint32_t>>& settings = {}) {
    auto c = net::Dial(context::Background(), "tcp", addr);
    EXPECT_TRUE(c.ok());
    if (c.ok()) conn_ = *c;
    nghttp2_hd_deflate_new(&deflater_, 4096);
    nghttp2_hd_inflate_new(&inflater_);
    Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    Settings(settings);
  }

  // A request header block; with end_stream false a body follows (Data).
  void Open(int32_t id, const std::string& method, const std::string& path, bool end_stream) {
    nghttp2_nv nv[] = {Nv(":method", method), Nv(":scheme", "http"), Nv(":path", path),
                       Nv(":authority", "localhost")};
    SendFrame(kHeaders, (end_stream ? 0x1 : 0) | 0x4, id, Deflate(nv, 4));
  }
  // A header block of exactly these fields, in this order (pseudo-headers
  // included): what a client library would refuse to send goes out as well.
  using FieldList = std::vector<std::pair<std::string, std::string>>;
  void Block(int32_t id, const FieldList& fields, bool end_stream) {
    std::vector<nghttp2_nv> nv;
    for (const auto& [k, v] : fields) {
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    SendFrame(kHeaders, (end_stream ? 0x1 : 0) | 0x4, id, Deflate(nv.data(), nv.size()));
  }
  // A GET with fields of its own after the pseudo-headers.
  void GetWith(int32_t id, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<nghttp2_nv> nv = {Nv(":method", "GET"), Nv(":scheme", "http"), Nv(":path", "/"),
                                  Nv(":authority", "localhost")};
    for (const auto& [k, v] : fields) {
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    SendFrame(kHeaders, 0x1 | 0x4, id, Deflate(nv.data(), nv.size()));
  }
  void Trailers(int32_t id) {
    nghttp2_nv nv[] = {Nv("x-trailer", "1")};
    SendFrame(kHeaders, 0x1 | 0x4, id, Deflate(nv, 1));
  }
  void Data(int32_t id, std::string_view payload, bool end_stream) {
    SendFrame(kData, end_stream ? 0x1 : 0, id, payload);
  }
  // The error code of an RST_STREAM or GOAWAY frame.
  static uint32_t ErrorCode(const Frame& f) {
    if (f.type == kRst && f.payload.size() >= 4) return Be32(f.payload.data());
    if (f.type == kGoAway && f.payload.size() >= 8) return Be32(f.payload.data() + 4);
    return 0xffffffff;
  }
  ~RawClient() {
    nghttp2_hd_deflate_del(deflater_);
    nghttp2_hd_inflate_del(inflater_);
    if (conn_) conn_->Close();
  }

  void Get(int32_t id, const std::string& path) { Open(id, "GET", path, true); }
  void Reset(int32_t id, uint32_t code = 0x8) {
    std::string p;
    for (int sh = 24; sh >= 0; sh -= 8) p.push_back(static_cast<char>(code >> sh));
    SendFrame(kRst, 0, id, p);
  }

  // The next frame other than SETTINGS (acknowledged here), or nothing once
  // the connection ended or stayed silent for the timeout.
  std::optional<Frame> Next(timeutil::Duration timeout = timeutil::Second * 5) {
    if (!conn_) return std::nullopt;
    (void)conn_->SetReadDeadline(net::Clock::now() + timeout.Chrono());
    for (;;) {
      if (!Fill(9)) return std::nullopt;
      size_t len = (static_cast<uint8_t>(buf_[0]) << 16) | (static_cast<uint8_t>(buf_[1]) << 8) |
                   static_cast<uint8_t>(buf_[2]);
      if (!Fill(9 + len)) return std::nullopt;
      Frame f;
      f.type = static_cast<uint8_t>(buf_[3]);
      f.flags = static_cast<uint8_t>(buf_[4]);
      f.stream = static_cast<int32_t>(Be32(buf_.data() + 5) & 0x7fffffff);
      f.payload = buf_.substr(9, len);
      buf_.erase(0, 9 + len);
      if (f.type == kSettings) {
        if (!(f.flags & 0x1)) SendFrame(kSettings, 0x1, 0, "");
        continue;
      }
      return f;
    }
  }

  // The ":status" of a HEADERS frame.
  std::string Status(const Frame& f) {
    std::string status;
    auto* in = reinterpret_cast<const uint8_t*>(f.payload.data());
    size_t left = f.payload.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (n < 0) return "inflate error";
      in += n;
      left -= static_cast<size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        if (name == ":status") status.assign(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return status;
      }
      if (n == 0 && left == 0) return status;
    }
  }

  // The fields of a HEADERS or PUSH_PROMISE frame's block (the decoder's
  // table follows every block, so each one is to be decoded in order).
  std::vector<std::pair<std::string, std::string>> Fields(const Frame& f) {
    std::vector<std::pair<std::string, std::string>> out;
    auto* in = reinterpret_cast<const uint8_t*>(f.payload.data());
    size_t left = f.payload.size();
    if (f.type == kPushPromise) {
      if (left < 4) return out;
      in += 4;
      left -= 4;
    }
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (n < 0) {
        out.emplace_back("inflate error", "");
        return out;
      }
      in += n;
      left -= static_cast<size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        out.emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                         std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return out;
      }
      if (n == 0 && left == 0) return out;
    }
  }
  // A SETTINGS frame (the first one is sent on connecting).
  void Settings(const std::vector<std::pair<uint16_t, uint32_t>>& settings) {
    std::string payload;
    for (auto [id, v] : settings) {
      payload.push_back(static_cast<char>(id >> 8));
      payload.push_back(static_cast<char>(id));
      for (int sh = 24; sh >= 0; sh -= 8) payload.push_back(static_cast<char>(v >> sh));
    }
    SendFrame(kSettings, 0, 0, payload);
  }

  static uint32_t Be32(const char* p) {
    auto* u = reinterpret_cast<const uint8_t*>(p);
    return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
  }

 private:
  std::string Deflate(nghttp2_nv* nv, size_t n) {
    std::string block(nghttp2_hd_deflate_bound(deflater_, nv, n), '\0');
    ssize_t len = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(block.data()), block.size(), nv, n);
    EXPECT_GT(len, 0);
    block.resize(len > 0 ? static_cast<size_t>(len) : 0);
    return block;
  }
  static nghttp2_nv Nv(const char* name, std::string_view value) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), std::strlen(name), value.size(),
            NGHTTP2_NV_FLAG_NONE};
  }
  void Send(std::string_view b) {
    if (tap) tap->append(b);
    if (conn_) (void)conn_->Write(b.data(), b.size());
  }

 public:
  // When set, every byte sent after the connection preface and the first
  // SETTINGS is copied here too (for a second peer to read).
  std::string* tap = nullptr;

 private:
  void SendFrame(uint8_t type, uint8_t flags, int32_t id, std::string_view payload) {
    std::string f;
    f.push_back(static_cast<char>(payload.size() >> 16));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size()));
    f.push_back(static_cast<char>(type));
    f.push_back(static_cast<char>(flags));
    for (int sh = 24; sh >= 0; sh -= 8) f.push_back(static_cast<char>(static_cast<uint32_t>(id) >> sh));
    f.append(payload);
    Send(f);
  }
  bool Fill(size_t n) {
    char tmp[16384];
    while (buf_.size() < n) {
      auto r = conn_->Read(tmp, sizeof tmp);
      if (!r.ok() || *r == 0) return false;
      buf_.append(tmp, *r);
    }
    return true;
  }

  std::shared_ptr<net::Conn> conn_;
  std::string buf_;
  nghttp2_hd_deflater* deflater_ = nullptr;
  nghttp2_hd_inflater* inflater_ = nullptr;
};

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
  std::string out = testsupport::CommandOutput("nghttp -v -t 5 http://" + ts.addr + "/early 2>&1");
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
  testsupport::CommandOutput("curl -s --max-time 1 --http2-prior-knowledge http://" + ts.addr + "/ 2>&1");
  EXPECT_TRUE(started);
  for (int i = 0; i < 200 && !canceled; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(canceled);
}

// Streams whose handlers park on the loop (as proxied requests wait for their
// upstream) and finish in any order: every response arrives whole on its own
// stream, round after round on one connection (streams, their contexts and
// their map entries reused), and a stream the peer resets mid-park gets its
// context cancelled while the next request on a reused stream starts live.
TEST(H2Server, ParkedStreamsAnswerRoundAfterRoundWithLiveContexts) {
  std::atomic<int> dead_at_start{0};
  std::atomic<int> reset_canceled{0};
  H2TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.ctx.Done()) dead_at_start++;
    if (r.url.path == "/reset") {
      w.WriteHeader(200);
      ResponseController(w).Flush();
      if (r.ctx.WaitFor(timeutil::Second * 10)) reset_canceled++;
      return;
    }
    int n = std::atoi(r.url.path.c_str() + 1);
    {
      task::FiberYieldScope may_park;
      // Later streams first: the responses complete out of order.
      int64_t ms = 1 + (9 - n % 10) * 2;
      if (task::FiberCanYield()) {
        task::FiberSleep(ms * 1000000);
      } else {
        task::BeforeBlocking();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      }
    }
    w.Header().Set("X-Stream", r.url.path);
    (void)w.Write("body of " + r.url.path + " " + std::string(static_cast<size_t>(n) * 100, 'x'));
  });
  RawClient c(ts.addr);
  int32_t id = 1;
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::map<int32_t, std::string> want;
    int32_t reset_id = 0;
    for (int i = 0; i < 10; i++, id += 2) {
      c.Get(id, "/" + std::to_string(i));
      want[id] = "body of /" + std::to_string(i) + " " + std::string(static_cast<size_t>(i) * 100, 'x');
    }
    if (round == 1) {
      reset_id = id;
      id += 2;
      c.Get(reset_id, "/reset");
    }
    std::map<int32_t, std::string> bodies;
    std::map<int32_t, std::string> status;
    std::set<int32_t> ended;
    bool reset_sent = false;
    while (ended.size() < want.size() || (reset_id != 0 && !reset_sent)) {
      auto f = c.Next();
      ASSERT_TRUE(f.has_value()) << "ended " << ended.size();
      if (f->stream == reset_id) {
        if (f->type == RawClient::kHeaders && !reset_sent) {
          c.Reset(reset_id);
          reset_sent = true;
        }
        continue;
      }
      ASSERT_TRUE(want.count(f->stream)) << "frame on stream " << f->stream;
      if (f->type == RawClient::kHeaders) status[f->stream] = c.Status(*f);
      if (f->type == RawClient::kData) bodies[f->stream] += f->payload;
      if ((f->type == RawClient::kHeaders || f->type == RawClient::kData) && (f->flags & 0x1)) ended.insert(f->stream);
      ASSERT_NE(f->type, RawClient::kRst) << "stream " << f->stream;
      ASSERT_NE(f->type, RawClient::kGoAway);
    }
    for (const auto& [sid, body] : want) {
      EXPECT_EQ(status[sid], "200") << sid;
      EXPECT_EQ(bodies[sid], body) << sid;
    }
    if (round == 1) {
      EXPECT_TRUE(reset_sent);
      for (int i = 0; i < 200 && reset_canceled == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(reset_canceled, 1);
    }
  }
  EXPECT_EQ(dead_at_start, 0);
}

TEST(H2Server, RequestBodyStreamsToTheHandler) {
  H2TestServer ts([](ResponseWriter& w, Request& r) {
    std::string body;
    Error e = ReadAll(*r.body, body);
    size_t nonzero = std::count_if(body.begin(), body.end(), [](char c) { return c != '\0'; });
    (void)w.Write(e ? e.Message() : std::to_string(body.size()) + " " + std::to_string(nonzero));
  });
  struct Case {
    std::string name;
    std::string source;
    std::string want;
  };
  std::vector<Case> cases = {
      // Larger than both receive windows: the peer can only finish because
      // the handler's reads give credit back.
      {"body larger than the windows", "head -c 5000000 /dev/zero", "5000000 0"},
      // Arrives whole with its header: served by the connection's thread.
      {"small body", "printf 'hello'", "5 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = testsupport::CommandOutput(c.source + " | curl -s --max-time 10 --http2-prior-knowledge --data-binary @- http://" +
                              ts.addr + "/ 2>&1");
    EXPECT_EQ(out, c.want);
  }
}

TEST(H2Server, ShutdownSendsGoAwayAndFinishesInFlightStreams) {
  std::atomic<bool> started{false};
  H2TestServer ts([&](ResponseWriter& w, Request&) {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)w.Write("done");
  });
  std::string out;
  std::thread client([&] { out = testsupport::CommandOutput("nghttp -v -t 5 http://" + ts.addr + "/ 2>&1"); });
  for (int i = 0; i < 200 && !started; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(started);
  ts.h2.Shutdown();
  client.join();
  size_t goaway = out.find("recv GOAWAY");
  EXPECT_NE(goaway, std::string::npos) << out;
  EXPECT_NE(out.find("done"), std::string::npos) << out;
  EXPECT_NE(out.find(":status: 200"), std::string::npos) << out;
}

TEST(H2Server, InlineHandlerThatBlocksHandsTheConnectionOver) {
  // Requests without a body run on the connection's own thread. Each case
  // blocks the first stream's handler until the second stream (same
  // connection) made progress; without a hand-off the connection stalls.
  struct Case {
    std::string name;
    std::string nghttp_flags;
    std::string first, second;
    size_t want_bytes;
  };
  const size_t big = 1 << 20;
  std::vector<Case> cases = {
      {"waits for another stream's handler", "", "/wait", "/release", 4 + 7},
      {"response larger than the peer's windows", "-w 16 -W 16", "/big", "/small", big + 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    task::WaitGroup gate;
    gate.Add(1);
    std::atomic<bool> released{false};
    auto release = [&] {
      if (!released.exchange(true)) gate.Done();
    };
    H2TestServer ts([&](ResponseWriter& w, Request& r) {
      if (r.url.path == "/wait") {
        gate.Wait();
        (void)w.Write("wait");
      } else if (r.url.path == "/release") {
        release();
        (void)w.Write("release");
      } else if (r.url.path == "/big") {
        std::string chunk(16 << 10, 'x');
        for (size_t n = 0; n < big; n += chunk.size()) {
          if (!w.Write(chunk).ok()) return;
        }
      } else {
        (void)w.Write("small");
      }
    });
    std::string base = "http://" + ts.addr;
    std::string out = testsupport::CommandOutput("nghttp -t 5 " + c.nghttp_flags + " " + base + c.first + " " + base + c.second +
                              " 2>&1");
    release();  // a stalled connection leaves the first handler waiting
    EXPECT_EQ(out.size(), c.want_bytes) << out.substr(0, 300);
    if (c.first == "/wait") {
      EXPECT_NE(out.find("wait"), std::string::npos) << out;
      EXPECT_NE(out.find("release"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find("small"), std::string::npos) << out.substr(0, 300);
      EXPECT_EQ(std::count(out.begin(), out.end(), 'x'), static_cast<long>(big));
    }
  }
}

TEST(H2Server, ServerShutdownFinishesInFlightStreamsAndRefusesNewOnes) {
  std::atomic<bool> started{false};
  std::atomic<int> late{0};
  H2TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.url.path == "/late") {
      late++;
      (void)w.Write("late");
      return;
    }
    started = true;
    (void)context::Sleep(r.ctx, timeutil::Millisecond * 300);
    (void)w.Write("slow done");
  });
  RawClient c(ts.addr);
  c.Get(1, "/slow");
  for (int i = 0; i < 400 && !started; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(started);
  Error shutdown_err = errors::New("not returned");
  std::thread shut([&] {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), timeutil::Second * 5);
    shutdown_err = ts.srv.Shutdown(ctx);
    cancel();
  });
  std::string status, body;
  bool goaway = false, late_answered = false;
  uint32_t last_stream = 0;
  while (auto f = c.Next()) {
    if (f->type == RawClient::kGoAway && !goaway) {
      goaway = true;
      last_stream = RawClient::Be32(f->payload.data()) & 0x7fffffff;
      c.Get(3, "/late");  // after GOAWAY: must not be served
    }
    if (f->stream == 1 && f->type == RawClient::kHeaders) status = c.Status(*f);
    if (f->stream == 1 && f->type == RawClient::kData) body += f->payload;
    if (f->stream == 3) late_answered = true;
  }
  shut.join();
  EXPECT_TRUE(goaway);
  EXPECT_EQ(last_stream, 1u);
  EXPECT_EQ(status, "200");
  EXPECT_EQ(body, "slow done");
  EXPECT_FALSE(late_answered);
  EXPECT_EQ(late.load(), 0);
  EXPECT_FALSE(shutdown_err) << shutdown_err.Message();
  EXPECT_EQ(ts.h2.SessionCount(), 0);
}

TEST(H2Server, ServerShutdownEndsWithItsContextAndCloseCutsTheStream) {
  std::atomic<bool> started{false};
  std::atomic<bool> canceled{false};
  H2TestServer ts([&](ResponseWriter& w, Request& r) {
    started = true;
    if (r.ctx.WaitFor(timeutil::Second * 10)) canceled = true;
    (void)w.Write("too late");
  });
  RawClient c(ts.addr);
  c.Get(1, "/slow");
  for (int i = 0; i < 400 && !started; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(started);

  auto [ctx, cancel] = context::WithTimeout(context::Background(), timeutil::Millisecond * 100);
  auto t0 = std::chrono::steady_clock::now();
  Error err = ts.srv.Shutdown(ctx);
  cancel();
  EXPECT_TRUE(errors::Is(err, context::DeadlineExceeded())) << (err ? err.Message() : "no error");
  EXPECT_EQ(ts.h2.SessionCount(), 1) << "the stream is still running";

  ASSERT_FALSE(ts.srv.Close());
  bool goaway = false, answered = false;
  while (auto f = c.Next()) {
    if (f->type == RawClient::kGoAway) goaway = true;
    if (f->stream == 1 && (f->type == RawClient::kHeaders || f->type == RawClient::kData)) answered = true;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << "Close must not wait";
  EXPECT_TRUE(goaway);
  EXPECT_FALSE(answered);
  for (int i = 0; i < 400 && !canceled; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(canceled) << "the handler's context ends with the session";
  for (int i = 0; i < 400 && ts.h2.SessionCount() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ts.h2.SessionCount(), 0);
}


// Polls cond until it holds or about ten seconds passed.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Reads frames until stream id ends (END_STREAM or RST_STREAM) or the
// connection does; gives its status, body and reset code (or 0xffffffff).
struct StreamResult {
  std::string status, body;
  uint32_t reset = 0xffffffff;
  bool ended = false;
};
StreamResult ReadStream(RawClient& c, int32_t id, std::map<int32_t, StreamResult>* others = nullptr) {
  std::map<int32_t, StreamResult> local;
  auto& all = others ? *others : local;
  while (!all[id].ended) {
    auto f = c.Next();
    if (!f) break;
    StreamResult& r = all[f->stream];
    if (f->type == RawClient::kHeaders && r.status.empty()) r.status = c.Status(*f);
    if (f->type == RawClient::kData) r.body += f->payload;
    if (f->type == RawClient::kRst) {
      r.reset = RawClient::ErrorCode(*f);
      r.ended = true;
    }
    if ((f->type == RawClient::kHeaders || f->type == RawClient::kData) && (f->flags & 0x1)) r.ended = true;
  }
  return all[id];
}

TEST(H2Server, IdleSessionsParkOnTheLoopsAndEndAtTheIdleTimeout) {
  H2TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("ok"); },
                  [](Server& srv, H2Server&) { srv.idle_timeout = timeutil::Millisecond * 600; });
  int64_t parked_before = net::EventLoops::Default().Parked();
  int64_t threads_before = task::PoolThreads();
  constexpr int kSessions = 200;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kSessions; i++) {
    clients.push_back(std::make_unique<RawClient>(ts.addr));
    clients.back()->Get(1, "/");
    ASSERT_EQ(ReadStream(*clients.back(), 1).body, "ok");
  }
  // Every session waits in a loop; none holds a thread.
  EXPECT_TRUE(Eventually([&] { return net::EventLoops::Default().Parked() - parked_before >= kSessions; }))
      << net::EventLoops::Default().Parked() - parked_before;
  EXPECT_LT(task::PoolThreads() - threads_before, kSessions / 4);
  EXPECT_EQ(ts.h2.SessionCount(), kSessions);
  // Then the idle time-out wakes each: GOAWAY, and the connection ends.
  for (auto& c : clients) {
    std::optional<uint32_t> goaway;
    while (auto f = c->Next()) {
      if (f->type == RawClient::kGoAway) goaway = RawClient::ErrorCode(*f);
    }
    EXPECT_EQ(goaway, std::optional<uint32_t>(0u));
  }
  EXPECT_TRUE(Eventually([&] { return ts.h2.SessionCount() == 0; }));
}

TEST(H2Server, HandlersWaitingForTheirBodyAreBounded) {
  struct Case {
    std::string name;
    int per_conn, total, conns, streams;
  };
  std::vector<Case> cases = {
      {"per session", 2, 1000, 1, 5},
      {"over all sessions", 1000, 3, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    int running = 0, most = 0;
    std::map<std::string, int> per_session;
    int most_per_session = 0;
    H2TestServer ts(
        [&](ResponseWriter& w, Request& r) {
          if (r.method == "GET") {
            (void)w.Write("canary");
            return;
          }
          {
            std::lock_guard lock(mu);
            most = std::max(most, ++running);
            most_per_session = std::max(most_per_session, ++per_session[r.remote_addr]);
          }
          std::string body;
          Error e = ReadAll(*r.body, body);
          {
            std::lock_guard lock(mu);
            running--;
            per_session[r.remote_addr]--;
          }
          (void)w.Write(e ? e.Message() : std::to_string(body.size()));
        },
        [&](Server&, H2Server& h2) {
          h2.options.max_body_handlers_per_conn = c.per_conn;
          h2.options.max_body_handlers = c.total;
        });
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < c.conns; i++) {
      clients.push_back(std::make_unique<RawClient>(ts.addr));
      for (int k = 0; k < c.streams; k++) {
        clients.back()->Open(1 + 2 * k, "POST", "/upload", false);
        clients.back()->Data(1 + 2 * k, "x", false);
      }
    }
    int bound = std::min(c.per_conn * c.conns, c.total);
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return running == bound;
    }));
    // The rest of the server is served meanwhile (and the handlers of an
    // unbounded server would all have started by then).
    RawClient canary(ts.addr);
    canary.Get(1, "/");
    EXPECT_EQ(ReadStream(canary, 1).body, "canary");
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(most, bound);
      EXPECT_LE(most_per_session, c.per_conn);
    }
    // Every upload finishes once its body has come.
    for (auto& cl : clients) {
      for (int k = 0; k < c.streams; k++) cl->Data(1 + 2 * k, "yz", true);
    }
    for (auto& cl : clients) {
      std::map<int32_t, StreamResult> got;
      for (int k = 0; k < c.streams; k++) EXPECT_EQ(ReadStream(*cl, 1 + 2 * k, &got).body, "3") << k;
    }
  }
}

TEST(H2Server, StreamsWhoseBodyStopsEndAtTheReadTimeout) {
  // One slot per session: stream 1 holds it, so stream 3 waits for one and is
  // refused when its time is up; on another session a handler's body read
  // times out.
  H2TestServer ts(
      [](ResponseWriter& w, Request& r) {
        if (r.url.path == "/hold") {
          (void)r.ctx.WaitFor(timeutil::Second * 3);
          return;
        }
        std::string body;
        Error e = ReadAll(*r.body, body);
        w.WriteHeader(e && net::IsTimeout(e) ? 408 : 200);
        (void)w.Write(e ? e.Message() : body);
      },
      [](Server& srv, H2Server& h2) {
        srv.read_timeout = timeutil::Millisecond * 300;
        h2.options.max_body_handlers_per_conn = 1;
      });
  RawClient c(ts.addr);
  c.Open(1, "POST", "/hold", false);
  c.Data(1, "part", false);
  c.Open(3, "POST", "/", false);
  c.Data(3, "part", false);
  RawClient other(ts.addr);
  other.Open(1, "POST", "/", false);
  other.Data(1, "part", false);
  StreamResult waited = ReadStream(c, 3);
  EXPECT_EQ(waited.reset, 7u) << "REFUSED_STREAM; status " << waited.status;
  StreamResult read = ReadStream(other, 1);
  EXPECT_EQ(read.status, "408") << read.body;
}

TEST(H2Server, StreamDeadlinesThroughTheResponseController) {
  // Each case blocks the handler in a body read or a response write (the
  // client sends no body and announces an empty window); the deadline comes
  // from the server's time-outs or is set from another thread meanwhile.
  struct Case {
    std::string name;
    bool write;
    bool from_controller;
  };
  std::vector<Case> cases = {
      {"read deadline set while blocked", false, true},
      {"write deadline set while blocked", true, true},
      {"server read_timeout", false, false},
      {"server write_timeout", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::string outcome;
    H2TestServer ts(
        [&](ResponseWriter& w, Request& r) {
          std::thread setter;
          if (c.from_controller) {
            setter = std::thread([&w, &c] {
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
              ResponseController rc(w);
              Error e = c.write ? rc.SetWriteDeadline(net::Clock::now()) : rc.SetReadDeadline(net::Clock::now());
              EXPECT_FALSE(e) << e.Message();
            });
          }
          Error err;
          if (c.write) {
            std::string chunk(16 << 10, 'x');
            for (int i = 0; i < 1000 && !err; i++) {
              auto n = w.Write(chunk);
              if (!n.ok()) err = n.error();
            }
          } else {
            std::string body;
            err = ReadAll(*r.body, body);
          }
          if (setter.joinable()) setter.join();
          std::lock_guard lock(mu);
          outcome = err ? (net::IsTimeout(err) ? "timeout" : err.Message()) : "done";
          if (!c.write) (void)w.Write(outcome);
        },
        [&](Server& srv, H2Server&) {
          if (c.from_controller) return;
          (c.write ? srv.write_timeout : srv.read_timeout) = timeutil::Millisecond * 200;
        });
    // Writes block at once on an empty window (SETTINGS_INITIAL_WINDOW_SIZE 0).
    RawClient cl(ts.addr, c.write ? std::vector<std::pair<uint16_t, uint32_t>>{{0x4, 0}}
                                  : std::vector<std::pair<uint16_t, uint32_t>>{});
    cl.Open(1, c.write ? "GET" : "POST", "/", c.write);
    StreamResult got = ReadStream(cl, 1);
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return !outcome.empty();
    }));
    std::lock_guard lock(mu);
    EXPECT_EQ(outcome, "timeout");
    if (c.write) {
      EXPECT_EQ(got.reset, 2u) << "INTERNAL_ERROR";
    } else {
      EXPECT_EQ(got.body, "timeout");
    }
  }
}

TEST(H2Server, StreamIdentifiersOnlyGoUp) {
  // (frames after a first request on stream 3 has been answered; expected GOAWAY code or none)
  struct Case {
    std::string name;
    std::function<void(RawClient&)> then;
    std::optional<uint32_t> goaway;
  };
  std::vector<Case> cases = {
      {"a lower identifier", [](RawClient& c) { c.Get(1, "/"); }, 1u},
      {"the same identifier again", [](RawClient& c) { c.Get(3, "/"); }, 1u},
      // Trailers on a stream the server reset (it answered before the body
      // ended): the peer could not know; ignored.
      {"trailers after our reset",
       [](RawClient& c) {
         c.Open(5, "POST", "/", false);
         ReadStream(c, 5);
         c.Trailers(5);
         c.Get(7, "/");
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
    RawClient cl(ts.addr);
    cl.Get(3, "/");
    ASSERT_EQ(ReadStream(cl, 3).body, "ok");
    c.then(cl);
    std::optional<uint32_t> goaway;
    bool answered_after = false;
    while (auto f = cl.Next(timeutil::Second * 2)) {
      if (f->type == RawClient::kGoAway) goaway = RawClient::ErrorCode(*f);
      if (f->stream == 7 && f->type == RawClient::kData) answered_after = true;
    }
    EXPECT_EQ(goaway, c.goaway);
    if (!c.goaway) {
      EXPECT_TRUE(answered_after);
    }
  }
}

TEST(H2Server, ConnStateSeesOneConnectionFromNewToClosedAndRequestsTheirLocalAddress) {
  const testsupport::TempDir tmp("quarn-h2-state");
  const std::string& dir = tmp.path();
  auto cert = testsupport::LoadSelfSignedCert(dir);
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  auto cfg = std::make_shared<tls::Config>();
  cfg->certificates = {*cert};
  struct Case {
    std::string name;
    tls::ConfigPtr tls;
    std::string curl_args;
  };
  std::vector<Case> cases = {
      {"h2c by prior knowledge", nullptr, "--http2-prior-knowledge http://"},
      {"TLS", cfg, "-k --http2 https://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::map<const net::Conn*, std::vector<std::string>> seen;
    H2TestServer ts([](ResponseWriter& w, Request& r) { (void)w.Write(r.local_addr); },
                    [&](Server& srv, H2Server&) {
                      srv.conn_state = [&](net::Conn& conn, ConnState st) {
                        std::lock_guard lock(mu);
                        auto& v = seen[&conn];
                        if (v.empty() || v.back() != ConnStateName(st)) v.emplace_back(ConnStateName(st));
                      };
                    },
                    c.tls);
    // The request carries the address it came to.
    std::string out = testsupport::CommandOutput("curl -s --max-time 5 " + c.curl_args + ts.addr + "/ 2>&1");
    EXPECT_EQ(out, ts.addr);
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return !seen.empty() && !seen.begin()->second.empty() && seen.begin()->second.back() == "closed";
    }));
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    const auto& states = seen.begin()->second;
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states.front(), "new");
    EXPECT_NE(std::find(states.begin(), states.end(), "active"), states.end());
    EXPECT_EQ(states.back(), "closed");
  }
}


TEST(H2Server, ALPNOffersExactlyTheConfiguredProtocols) {
  const testsupport::TempDir tmp("quarn-h2-alpn");
  const std::string& dir = tmp.path();
  auto cert = testsupport::LoadSelfSignedCert(dir);
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  struct Case {
    std::vector<std::string> server;
    std::string client;  // openssl s_client -alpn
    std::string want;    // its report
  };
  std::vector<Case> cases = {
      {{"h2"}, "h2,http/1.1", "ALPN protocol: h2"},
      {{"h2"}, "http/1.1", "No ALPN negotiated"},
      {{"http/1.1"}, "h2,http/1.1", "ALPN protocol: http/1.1"},
      {{"http/1.1"}, "h2", "no application protocol"},
      {{}, "h2,http/1.1", "ALPN protocol: h2"},
      {{}, "http/1.1", "ALPN protocol: http/1.1"},
  };
  for (const auto& c : cases) {
    std::string server;
    for (const auto& p : c.server) server += p + " ";
    SCOPED_TRACE("server [" + server + "], client " + c.client);
    auto cfg = std::make_shared<tls::Config>();
    cfg->certificates = {*cert};
    cfg->next_protos = c.server;
    H2TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, nullptr, cfg);
    std::string out = testsupport::CommandOutput("openssl s_client -connect " + ts.addr + " -alpn " + c.client +
                                                 " </dev/null 2>&1");
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
  }
}


// Runs a python3-h2 script (under /usr/bin/python3, where Debian's package
// is) with the given arguments; its standard output and error.
std::string RunPython(const std::string& script, const std::string& args) {
  const testsupport::TempDir dir("quarn-h2-py");
  std::string path = dir / "peer.py";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return "cannot write script";
  std::fwrite(script.data(), 1, script.size(), f);
  std::fclose(f);
  std::string out = testsupport::CommandOutput("timeout 20 /usr/bin/python3 " + path + " " + args + " 2>&1");
  return out;
}

bool HavePythonH2() {
  return testsupport::CommandOutput("/usr/bin/python3 -c 'import h2.connection; print(1)' 2>/dev/null") == "1\n";
}

// A GET of "/" with push enabled or not; prints each promise and each
// stream's status and body once the page and every promised stream ended.
constexpr std::string_view kPushClient = R"(
import socket, sys
import h2.config, h2.connection, h2.events, h2.settings
host, port = sys.argv[1].rsplit(":", 1)
push = sys.argv[2] == "1"
s = socket.create_connection((host, int(port)), 10)
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
c.initiate_connection()
c.update_settings({h2.settings.SettingCodes.ENABLE_PUSH: 1 if push else 0})
c.send_headers(1, [(":method", "GET"), (":path", "/"), (":scheme", "http"), (":authority", "localhost")],
               end_stream=True)
s.sendall(c.data_to_send())
status, body, open_streams = {}, {}, {1}
while open_streams:
    data = s.recv(65536)
    if not data:
        break
    for ev in c.receive_data(data):
        if isinstance(ev, h2.events.PushedStreamReceived):
            h = dict(ev.headers)
            print("promise", ev.pushed_stream_id, h[b":method"].decode(), h[b":path"].decode(),
                  h.get(b"x-pushed", b"").decode())
            open_streams.add(ev.pushed_stream_id)
        elif isinstance(ev, h2.events.ResponseReceived):
            status[ev.stream_id] = dict(ev.headers)[b":status"].decode()
        elif isinstance(ev, h2.events.DataReceived):
            body[ev.stream_id] = body.get(ev.stream_id, b"") + ev.data
            c.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)):
            open_streams.discard(ev.stream_id)
    s.sendall(c.data_to_send())
for sid in sorted(status):
    print("stream", sid, status[sid], body.get(sid, b"").decode())
)";

// Response headers that wait in the library's queue while their stream goes
// away: a promised response held back by the client's limit of one stream is
// reset before it could leave, and its stream serves the next request with a
// longer header at once. The response sent afterwards must carry its own
// header (nothing of the withdrawn one, whose stream may even be reused), and
// a connection that ends with such a response queued ends cleanly.
TEST(H2Server, QueuedResponseHeadersWhoseStreamIsResetAndReused) {
  H2TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.url.path == "/page") {
      (void)ResponseController(w).Push("/a", nullptr);
      (void)ResponseController(w).Push("/b", nullptr);
      (void)w.Write("page");
      return;
    }
    // A header whose size differs per path, so that a reused stream's buffer
    // has to grow.
    size_t pad = r.url.path == "/c" ? 3000 : r.url.path.size() * 10;
    w.Header().Set("X-Stream", r.url.path);
    w.Header().Set("X-Pad", std::string(pad, r.url.path.back()));
    (void)w.Write("body of " + r.url.path);
  });
  constexpr uint16_t kEnablePush = 0x2, kMaxStreams = 0x3, kWindow = 0x4;
  for (bool end_early : {false, true}) {
    SCOPED_TRACE(end_early ? "connection ends with the response queued" : "stream reused");
    // No flow-control window: responses send their header and wait with their body.
    RawClient c(ts.addr, {{kEnablePush, 1}, {kMaxStreams, 1}, {kWindow, 0}});
    c.Get(1, "/page");
    std::map<int32_t, std::vector<std::pair<std::string, std::string>>> headers;
    std::map<int32_t, std::string> bodies;
    std::set<int32_t> promised, ended;
    auto take = [&](const RawClient::Frame& f) {
      if (f.type == RawClient::kPushPromise) {
        c.Fields(f);
        promised.insert(static_cast<int32_t>(RawClient::Be32(f.payload.data()) & 0x7fffffff));
      } else if (f.type == RawClient::kHeaders) {
        headers[f.stream] = c.Fields(f);
      } else if (f.type == RawClient::kData) {
        bodies[f.stream] += f.payload;
      }
      if ((f.type == RawClient::kHeaders || f.type == RawClient::kData) && (f.flags & 0x1)) ended.insert(f.stream);
    };
    // Both promises, the page's header and the first promised response's
    // header (the second one waits for the client's one stream).
    while (!(promised.size() == 2 && headers.count(1) && headers.count(2))) {
      auto f = c.Next();
      ASSERT_TRUE(f.has_value());
      ASSERT_NE(f->type, RawClient::kGoAway);
      take(*f);
    }
    ASSERT_EQ(promised, (std::set<int32_t>{2, 4}));
    EXPECT_EQ(headers.count(4), 0u);
    if (end_early) continue;  // the client goes with the response of 4 queued
    c.Reset(4);
    c.Get(3, "/c");
    c.Reset(2);
    c.Settings({{kWindow, 65535}});
    while (!(ended.count(1) && ended.count(3))) {
      auto f = c.Next();
      ASSERT_TRUE(f.has_value()) << "ended " << ended.size();
      ASSERT_NE(f->type, RawClient::kGoAway);
      if (f->type == RawClient::kRst) continue;
      ASSERT_TRUE(f->stream == 1 || f->stream == 3) << "frame " << int(f->type) << " on stream " << f->stream;
      take(*f);
    }
    std::vector<std::pair<std::string, std::string>> want = {
        {":status", "200"}, {"x-pad", std::string(3000, 'c')}, {"x-stream", "/c"}, {"content-length", "10"},
        {"content-type", "text/plain; charset=utf-8"}};
    auto got = headers[3];
    std::sort(want.begin() + 1, want.end());
    std::sort(got.begin() + (got.empty() ? 0 : 1), got.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(bodies[3], "body of /c");
    EXPECT_EQ(bodies[1], "page");
  }
  // The server goes on serving after the connection that ended early.
  RawClient c(ts.addr);
  c.Get(1, "/d");
  std::vector<std::pair<std::string, std::string>> got;
  for (;;) {
    auto f = c.Next();
    ASSERT_TRUE(f.has_value());
    if (f->type == RawClient::kHeaders) {
      got = c.Fields(*f);
      break;
    }
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{":status", "200"}));
}

// A handler may still be running after its session ended (its context ended
// with the connection, and it takes a moment to return): the server it runs
// for, whose handler and fields it uses, stays until it has returned.
TEST(H2Server, ServerStaysUntilTheHandlersOfItsSessionsReturn) {
  std::atomic<bool> started{false};
  std::atomic<bool> returned{false};
  bool returned_first = false;
  {
    auto ts = std::make_unique<H2TestServer>([&](ResponseWriter& w, Request& r) {
      w.WriteHeader(200);
      ResponseController(w).Flush();
      started = true;
      (void)r.ctx.WaitFor(timeutil::Second * 10);
      task::BeforeBlocking();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      returned = true;
    });
    RawClient c(ts->addr);
    c.Get(1, "/");
    for (int i = 0; i < 500 && !started; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(started);
    ts.reset();  // closes the connection, then destroys the servers
    returned_first = returned.load();
  }
  EXPECT_TRUE(returned_first) << "the servers went while a handler of theirs still ran";
}

TEST(H2Server, ServerPush) {
  if (!HavePythonH2()) GTEST_SKIP() << "python3-h2 not available";
  struct Case {
    std::string name;
    bool client_push;
    std::string want;
    std::string push_result;
  };
  std::vector<Case> cases = {
      {"push enabled", true, "promise 2 GET /style.css 1\nstream 1 200 page\nstream 2 200 css /style.css\n", "ok"},
      {"push disabled by the client", false, "stream 1 200 page\n", "not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::string push_result;
    H2TestServer ts([&](ResponseWriter& w, Request& r) {
      if (r.url.path == "/style.css") {
        std::string body = "css " + r.url.path;
        if (r.header.Get("X-Pushed") != "1") body += " without its header";
        (void)w.Write(body);
        return;
      }
      PushOptions opts;
      opts.header.Set("X-Pushed", "1");
      Error e = ResponseController(w).Push("/style.css", &opts);
      {
        std::lock_guard lock(mu);
        push_result = !e ? "ok" : errors::Is(e, ErrNotSupported()) ? "not supported" : e.Message();
      }
      (void)w.Write("page");
    });
    EXPECT_EQ(RunPython(std::string(kPushClient), ts.addr + (c.client_push ? " 1" : " 0")), c.want);
    std::lock_guard lock(mu);
    EXPECT_EQ(push_result, c.push_result);
  }
}


// Extended CONNECT to "/chat" with ":protocol: websocket" once the server's
// settings allow it; sends each argument and prints what comes back, then
// ends its side and prints how the stream ended.
constexpr std::string_view kConnectClient = R"(
import socket, sys
import h2.config, h2.connection, h2.events, h2.settings
host, port = sys.argv[1].rsplit(":", 1)
s = socket.create_connection((host, int(port)), 10)
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
c.initiate_connection()
s.sendall(c.data_to_send())
events = []
def wait(pred):
    while True:
        for i, ev in enumerate(events):
            if pred(ev):
                del events[i]
                return ev
        data = s.recv(65536)
        if not data:
            return None
        for ev in c.receive_data(data):
            if isinstance(ev, h2.events.DataReceived):
                c.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            events.append(ev)
        s.sendall(c.data_to_send())
ev = wait(lambda e: isinstance(e, h2.events.RemoteSettingsChanged))
enabled = c.remote_settings.get(h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL, 0)
print("enabled", enabled)
c.send_headers(1, [(":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "http"), (":path", "/chat"),
                   (":authority", "localhost")])
s.sendall(c.data_to_send())
ev = wait(lambda e: isinstance(e, (h2.events.ResponseReceived, h2.events.StreamReset)))
print("status", dict(ev.headers)[b":status"].decode() if isinstance(ev, h2.events.ResponseReceived) else "reset")
for msg in sys.argv[2:]:
    c.send_data(1, msg.encode())
    s.sendall(c.data_to_send())
    got = b""
    while len(got) < len(msg):
        ev = wait(lambda e: isinstance(e, (h2.events.DataReceived, h2.events.StreamReset, h2.events.StreamEnded)))
        if not isinstance(ev, h2.events.DataReceived):
            break
        got += ev.data
    print("echo", got.decode())
c.end_stream(1)
s.sendall(c.data_to_send())
ev = wait(lambda e: isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset)))
print("end", type(ev).__name__)
)";

// A request body fed by the test while the request runs.
class PipeBody final : public Body {
 public:
  void Send(std::string_view b) {
    std::lock_guard lock(mu_);
    buf_.append(b);
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }
  Result<size_t> Read(char* buf, size_t len) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !buf_.empty() || eof_; });
    if (buf_.empty()) return net::ErrEOF();
    size_t n = std::min(len, buf_.size());
    std::memcpy(buf, buf_.data(), n);
    buf_.erase(0, n);
    return n;
  }
  Error Close() override {
    End();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  bool eof_ = false;
};

TEST(H2Server, ExtendedConnectBothWays) {
  // The handler answers an extended CONNECT and echoes what comes until the
  // client ends its side.
  std::mutex mu;
  std::string seen;
  H2TestServer ts([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      seen = r.method + " " + r.url.path + " " + std::string(r.header.Get(":protocol"));
    }
    if (r.method != "CONNECT") {
      w.WriteHeader(400);
      return;
    }
    w.WriteHeader(200);
    ResponseController(w).Flush();
    char buf[4096];
    for (;;) {
      auto n = r.body->Read(buf, sizeof buf);
      if (!n.ok()) break;
      (void)w.Write(std::string_view(buf, *n));
      ResponseController(w).Flush();
    }
  });

  // A python3-h2 peer.
  if (HavePythonH2()) {
    EXPECT_EQ(RunPython(std::string(kConnectClient), ts.addr + " hello world"),
              "enabled 1\nstatus 200\necho hello\necho world\nend StreamEnded\n");
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, "CONNECT /chat websocket");
  }

  // The engine's own client, bytes going both ways on the one stream.
  Transport t;
  t.h2c = true;
  auto body = std::make_shared<PipeBody>();
  auto req = NewRequest(context::Background(), "CONNECT", "http://" + ts.addr + "/chat", body);
  ASSERT_TRUE(req.ok()) << req.error().Message();
  req->header.Set(":protocol", "websocket");
  auto resp = t.RoundTrip(*req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->status_code, 200);
  EXPECT_EQ((*resp)->proto_major, 2);
  for (std::string msg : {"ping", "pong"}) {
    body->Send(msg);
    std::string got;
    char buf[64];
    while (got.size() < msg.size()) {
      auto n = (*resp)->body->Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok()) << n.error().Message();
      got.append(buf, *n);
    }
    EXPECT_EQ(got, msg);
  }
  body->End();
  char buf[64];
  auto n = (*resp)->body->Read(buf, sizeof buf);
  EXPECT_FALSE(n.ok());
  EXPECT_TRUE(errors::Is(n.error(), net::ErrEOF())) << n.error().Message();
  (void)(*resp)->body->Close();
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, "CONNECT /chat websocket");
}

// Response field names go out in lower case whatever their length (the
// lowering works a word at a time, the last word overlapping the one before
// it): every length from 1 to 24, with the bytes next to 'A' and 'Z' that
// stay as they are; values keep their case.
TEST(H2Server, ResponseFieldNamesOfEveryLengthInLowerCase) {
  const std::string alphabet = "AzZa^_`~0-9.!#$%&'*+|Bq";
  std::vector<std::string> names;
  for (size_t len = 1; len <= 24; len++) {
    std::string n;
    for (size_t i = 0; i < len; i++) n.push_back(alphabet[(i * 7 + len) % alphabet.size()]);
    n[0] = static_cast<char>('A' + len % 26);  // unique first byte, so no two names fold together
    if (len > 1) n[1] = "0123456789ABCDEFGHIJKLMNO"[len];
    names.push_back(n);
  }
  H2TestServer ts([&](ResponseWriter& w, Request&) {
    for (const auto& n : names) w.Header().Add(n, "Value-" + n);
    (void)w.Write("ok");
  });
  RawClient cl(ts.addr);
  cl.Get(1, "/");
  std::optional<RawClient::Frame> f;
  while ((f = cl.Next()) && f->type != RawClient::kHeaders) {
  }
  ASSERT_TRUE(f.has_value());
  std::map<std::string, std::string> got;
  for (auto& [k, v] : cl.Fields(*f)) got[k] = v;
  for (const auto& n : names) {
    std::string lower = n;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    SCOPED_TRACE(n);
    ASSERT_TRUE(got.count(lower)) << "missing " << lower;
    // The value as the header holds it (its key canonicalized).
    std::string want = "Value-" + n;
    EXPECT_EQ(got[lower], want);
  }
}

// A handler's deadline on a stream the peer has reset fails with the stream
// closed (the setter takes no lock, so it must still see the close), and one
// set on a live stream lets the handler finish.
TEST(H2Server, DeadlineOnAClosedStreamFails) {
  std::mutex mu;
  std::vector<std::string> outcomes;
  H2TestServer ts([&](ResponseWriter& w, Request& r) {
    ResponseController rc(w);
    Error live = rc.SetWriteDeadline(net::Clock::now() + std::chrono::seconds(30));
    if (r.url.path == "/reset") (void)r.ctx.WaitFor(timeutil::Second * 10);
    Error after = rc.SetWriteDeadline(net::Clock::now() + std::chrono::seconds(30));
    Error read_after = rc.SetReadDeadline(net::Clock::now() + std::chrono::seconds(30));
    std::lock_guard lock(mu);
    outcomes.push_back(r.url.path + (live ? " live:" + live.Message() : " live:ok") +
                       (after ? " after:" + after.Message() : " after:ok") +
                       (read_after ? " read:" + read_after.Message() : " read:ok"));
    if (r.url.path != "/reset") (void)w.Write("ok");
  });
  RawClient cl(ts.addr);
  cl.Get(1, "/reset");
  ASSERT_TRUE(Eventually([&] { return ts.h2.SessionCount() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cl.Reset(1);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return outcomes.size() == 1;
  }));
  cl.Get(3, "/live");
  StreamResult res = ReadStream(cl, 3);
  EXPECT_EQ(res.body, "ok");
  std::lock_guard lock(mu);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0], "/reset live:ok after:http2: stream closed read:http2: stream closed");
  EXPECT_EQ(outcomes[1], "/live live:ok after:ok read:ok");
}

// What the response's header block carries, by the fields the handler set:
// connection-specific fields never go, keys with the trailer prefix wait for
// the trailers, a Content-Type recorded empty is neither sent nor sniffed, a
// declared trailer takes the Content-Length away, and look-alike keys of the
// same lengths are sent as they are.
TEST(H2Server, ResponseHeaderBlockByTheFieldsSet) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> set;  // value "" marks a field recorded empty
    std::vector<std::string> want;                          // "name: value" in the header block, in order
  };
  std::vector<Case> cases = {
      {"connection-specific dropped",
       {{"Connection", "close"}, {"Keep-Alive", "timeout=5"}, {"Proxy-Connection", "x"},
        {"Transfer-Encoding", "chunked"}, {"Upgrade", "foo"}, {"X-A", "1"}},
       {":status: 200", "x-a: 1", "content-length: 4", "content-type: text/plain; charset=utf-8"}},
      {"look-alikes of the same lengths sent",
       {{"Upgrades", "1"}, {"Connectio", "2"}, {"Keep-Alivf", "3"}, {"Content-Typo", "4"},
        {"Content-Lengtx", "5"}, {"Proxy-Connectiox", "6"}, {"Transfer-Encodinx", "7"}, {"Trailers", "8"}},
       {":status: 200", "upgrades: 1", "connectio: 2", "keep-alivf: 3", "content-typo: 4", "content-lengtx: 5",
        "proxy-connectiox: 6", "transfer-encodinx: 7", "trailers: 8", "content-length: 4",
        "content-type: text/plain; charset=utf-8"}},
      {"own length and type kept",
       {{"Content-Type", "application/x-test"}, {"Content-Length", "4"}},
       {":status: 200", "content-type: application/x-test", "content-length: 4"}},
      {"type recorded empty: not sniffed",
       {{"Content-Type", ""}, {"X-B", "2"}},
       {":status: 200", "x-b: 2", "content-length: 4"}},
      {"trailer prefix and a declared trailer",
       {{"Trailer", "X-Sum"}, {"Trailer:X-Late", "yes"}, {"X-C", "3"}},
       {":status: 200", "trailer: X-Sum", "x-c: 3", "content-type: text/plain; charset=utf-8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2TestServer ts([&](ResponseWriter& w, Request&) {
      for (const auto& [k, v] : c.set) {
        if (v.empty()) {
          w.Header().SetEmpty(k);
        } else {
          w.Header().Add(k, v);
        }
      }
      (void)w.Write("body");
    });
    RawClient cl(ts.addr);
    cl.Get(1, "/");
    std::optional<RawClient::Frame> f;
    while ((f = cl.Next()) && f->type != RawClient::kHeaders) {
    }
    ASSERT_TRUE(f.has_value());
    std::vector<std::string> got;
    for (auto& [k, v] : cl.Fields(*f)) got.push_back(k + ": " + v);
    EXPECT_EQ(got, c.want);
  }
}

// Request fields reach the handler under the keys Header::Add gives them
// (canonical: upper case at the start and after each dash), whatever their
// length, on a fresh stream and on a reused one whose fields held other keys.
TEST(H2Server, RequestFieldKeysCanonicalOnFreshAndReusedStreams) {
  std::vector<std::vector<std::pair<std::string, std::string>>> rounds = {
      {{"accept", "*/*"}, {"x-foo-bar", "1"}, {"a", "2"}, {"x--y", "3"}, {"-x", "4"}, {"x-", "5"}},
      {{"x-foo-bar", "6"}, {"accept", "7"}, {"x-1a-b2", "8"}, {std::string(64, 'k'), "9"},
       {std::string(30, 'q') + "-" + std::string(35, 'r'), "10"}},
      {{"user-agent", "t"}, {"accept-encoding", "gzip"}, {"x-a_b.c~d", "11"}},
  };
  std::mutex mu;
  std::vector<std::vector<std::pair<std::string, std::string>>> seen;
  H2TestServer ts([&](ResponseWriter& w, Request& r) {
    std::vector<std::pair<std::string, std::string>> fields;
    for (size_t i = 0; i < r.header.Size(); i++) fields.emplace_back(r.header.At(i).key, r.header.At(i).value);
    {
      std::lock_guard lock(mu);
      seen.push_back(fields);
    }
    (void)w.Write("ok");
  });
  RawClient cl(ts.addr);
  for (size_t i = 0; i < rounds.size(); i++) {
    auto id = static_cast<int32_t>(1 + 2 * i);
    cl.GetWith(id, rounds[i]);
    ASSERT_EQ(ReadStream(cl, id).body, "ok");
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), rounds.size());
  for (size_t i = 0; i < rounds.size(); i++) {
    Header want;
    for (const auto& [k, v] : rounds[i]) want.Add(k, v);
    std::vector<std::pair<std::string, std::string>> w;
    for (size_t j = 0; j < want.Size(); j++) w.emplace_back(want.At(j).key, want.At(j).value);
    EXPECT_EQ(seen[i], w) << "round " << i;
  }
  EXPECT_EQ(seen[0][1].first, "X-Foo-Bar");
  EXPECT_EQ(seen[0][3].first, "X--Y");
  EXPECT_EQ(seen[0][4].first, "-X");
}

// Each request carries the connection's addresses, also on a stream reused
// after a handler changed its request's.
TEST(H2Server, ReusedStreamsCarryTheConnectionsAddresses) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  H2TestServer ts([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      seen.emplace_back(r.remote_addr, r.local_addr);
    }
    r.remote_addr = "192.0.2.1:1";
    r.local_addr = "192.0.2.2:2";
    (void)w.Write("ok");
  });
  RawClient cl(ts.addr);
  for (int32_t id = 1; id <= 7; id += 2) {
    cl.Get(id, "/");
    ASSERT_EQ(ReadStream(cl, id).body, "ok");
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& [remote, local] : seen) {
    EXPECT_EQ(local, ts.addr);
    EXPECT_EQ(remote, seen[0].first);
    EXPECT_TRUE(remote.starts_with("127.0.0.1:")) << remote;
  }
}

// Input that reaches a parked-before session while its inline handlers run
// (after the read that brought their requests left the socket empty) is
// served: the session's next look at the socket must not miss it.
TEST(H2Server, InputArrivingWhileInlineHandlersRunIsServed) {
  struct Case {
    const char* name;
    bool with_body;  // the request sent meanwhile has a body in a DATA frame of its own
  };
  const Case cases[] = {{"complete request", false}, {"request and its body", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient* client = nullptr;
    std::atomic<bool> sent{false};
    H2TestServer ts([&](ResponseWriter& w, Request& r) {
      if (r.url.path == "/send") {
        // Written from here, the frames are in the server's socket before
        // this handler returns.
        if (c.with_body) {
          client->Open(5, "POST", "/echo", false);
          client->Data(5, "payload", true);
        } else {
          client->Get(5, "/echo");
        }
        sent = true;
      }
      std::string body = "path " + r.url.path;
      if (r.body) {
        char buf[64];
        for (;;) {
          auto n = r.body->Read(buf, sizeof buf);
          if (!n.ok() || *n == 0) break;
          body.append(buf, *n);
        }
      }
      (void)w.Write(body);
    });
    RawClient cl(ts.addr);
    client = &cl;
    // A first round trip: the session has parked on a loop once.
    cl.Get(1, "/warm");
    ASSERT_EQ(ReadStream(cl, 1).body, "path /warm");
    std::map<int32_t, StreamResult> all;
    cl.Get(3, "/send");
    EXPECT_EQ(ReadStream(cl, 3, &all).body, "path /send");
    EXPECT_TRUE(sent);
    EXPECT_EQ(ReadStream(cl, 5, &all).body, c.with_body ? "path /echopayload" : "path /echo");
  }
}

// Requests the protocol calls malformed (a field name or value with bytes it
// may not hold included) are refused with a stream error of PROTOCOL_ERROR
// before any handler sees them, and so is a body that does not add up to its
// Content-Length; the connection goes on.
TEST(H2Server, MalformedRequestsAreReset) {
  using Fields = RawClient::FieldList;
  H2TestServer ts([](ResponseWriter& w, Request& r) {
    std::string body;
    Error e = ReadAll(*r.body, body);
    std::string out = r.method + " " + r.request_uri + " host=" + r.host + " len=" + std::to_string(body.size());
    if (e) out += " err";
    for (size_t i = 0; i < r.header.Size(); i++) out += " " + r.header.At(i).key + "=" + r.header.At(i).value;
    for (size_t i = 0; i < r.trailer.Size(); i++) out += " t:" + r.trailer.At(i).key + "=" + r.trailer.At(i).value;
    (void)w.Write(out);
  });
  const Fields get = {{":method", "GET"}, {":scheme", "http"}, {":path", "/p"}, {":authority", "a.test"}};
  auto with = [&](Fields extra) {
    Fields f = get;
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  };
  auto without = [&](std::string_view name) {
    Fields f;
    for (const auto& kv : get)
      if (kv.first != name) f.push_back(kv);
    return f;
  };
  struct Case {
    const char* name;
    Fields fields;
    std::vector<std::string> data;  // DATA frames after the header block, the last ends the stream
    Fields trailers;                // sent after the data when not empty (ending the stream)
    std::string want;               // the handler's answer, or "reset"
  };
  const Case cases[] = {
      {"plain", get, {}, {}, "GET /p host=a.test len=0"},
      {"host field for the authority", {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {"host", "h.test"}},
       {}, {}, "GET / host=h.test len=0"},
      {"te trailers", with({{"te", "trailers"}}), {}, {}, "GET /p host=a.test len=0 Te=trailers"},
      {"asterisk with OPTIONS",
       {{":method", "OPTIONS"}, {":scheme", "http"}, {":path", "*"}, {":authority", "a.test"}}, {}, {},
       "OPTIONS * host=a.test len=0"},
      {"value with a control byte", with({{"x-a", "1"}, {"x-bad", "a\x01z"}, {"x-b", "2"}}), {}, {}, "reset"},
      {"value with a leading space", with({{"x-bad", " v"}, {"x-b", "2"}}), {}, {}, "reset"},
      {"value with a trailing tab", with({{"x-bad", "v\t"}}), {}, {}, "reset"},
      {"value with a line feed", with({{"x-bad", "a\nb"}}), {}, {}, "reset"},
      {"value with a delete", with({{"x-bad", "a\x7f"}}), {}, {}, "reset"},
      {"value with inner space and high bytes kept", with({{"x-v", "a b\t\xc3\xa9"}}), {}, {},
       "GET /p host=a.test len=0 X-V=a b\t\xc3\xa9"},
      {"name with a byte outside tokens", with({{"x@y", "1"}, {"x-b", "2"}}), {}, {}, "reset"},
      {"empty name", with({{"", "1"}, {"x-b", "2"}}), {}, {}, "reset"},
      {"name of a colon alone", with({{":", "1"}}), {}, {}, "reset"},
      {"empty value kept", with({{"x-e", ""}}), {}, {}, "GET /p host=a.test len=0 X-E="},
      {"cookie crumbs joined", with({{"cookie", "a=1"}, {"cookie", "b=2"}}), {}, {},
       "GET /p host=a.test len=0 Cookie=a=1; b=2"},
      {"CONNECT", {{":method", "CONNECT"}, {":authority", "a.test:443"}}, {}, {}, "CONNECT  host=a.test:443 len=0"},
      {"extended CONNECT",
       {{":method", "CONNECT"}, {":protocol", "websocket"}, {":scheme", "http"}, {":path", "/ws"},
        {":authority", "a.test"}},
       {}, {}, "CONNECT /ws host=a.test len=0 :protocol=websocket"},
      {"body matching its length", with({{"content-length", "5"}}), {"ab", "cde"}, {},
       "GET /p host=a.test len=5 Content-Length=5"},
      {"body with trailers", with({{"content-length", "2"}}), {"ab"}, {{"x-t", "1"}},
       "GET /p host=a.test len=2 Content-Length=2 t:X-T=1"},
      {"missing method", without(":method"), {}, {}, "reset"},
      {"missing scheme", without(":scheme"), {}, {}, "reset"},
      {"missing path", without(":path"), {}, {}, "reset"},
      {"missing authority and host", without(":authority"), {}, {}, "reset"},
      {"method twice", with({{":method", "GET"}}), {}, {}, "reset"},
      {"path twice", with({{":path", "/q"}}), {}, {}, "reset"},
      {"scheme twice", with({{":scheme", "http"}}), {}, {}, "reset"},
      {"authority twice", with({{":authority", "b.test"}}), {}, {}, "reset"},
      {"host twice", with({{"host", "a.test"}, {"host", "a.test"}}), {}, {}, "reset"},
      {"empty path",
       {{":method", "GET"}, {":scheme", "http"}, {":path", ""}, {":authority", "a.test"}}, {}, {}, "reset"},
      {"empty method",
       {{":method", ""}, {":scheme", "http"}, {":path", "/"}, {":authority", "a.test"}}, {}, {}, "reset"},
      {"empty authority",
       {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", ""}}, {}, {}, "reset"},
      {"empty host", {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {"host", ""}}, {}, {}, "reset"},
      {"unknown pseudo-header", with({{":foo", "1"}}), {}, {}, "reset"},
      {"pseudo-header after a field",
       {{":method", "GET"}, {":scheme", "http"}, {"x-a", "1"}, {":path", "/"}, {":authority", "a.test"}}, {}, {},
       "reset"},
      {"pseudo-header with a bad byte",
       {{":method", "GET"}, {":scheme", "http"}, {":path", "/a b"}, {":authority", "a.test"}}, {}, {}, "reset"},
      {"upper-case name", with({{"X-Foo", "1"}}), {}, {}, "reset"},
      {"upper-case pseudo-header",
       {{":method", "GET"}, {":scheme", "http"}, {":Path", "/"}, {":authority", "a.test"}}, {}, {}, "reset"},
      {"connection", with({{"connection", "close"}}), {}, {}, "reset"},
      {"keep-alive", with({{"keep-alive", "1"}}), {}, {}, "reset"},
      {"proxy-connection", with({{"proxy-connection", "1"}}), {}, {}, "reset"},
      {"transfer-encoding", with({{"transfer-encoding", "chunked"}}), {}, {}, "reset"},
      {"upgrade", with({{"upgrade", "h2c"}}), {}, {}, "reset"},
      {"te other than trailers", with({{"te", "gzip"}}), {}, {}, "reset"},
      {"content-length not a number", with({{"content-length", "1x"}}), {"a"}, {}, "reset"},
      {"content-length twice", with({{"content-length", "1"}, {"content-length", "1"}}), {"a"}, {}, "reset"},
      {"path not absolute", {{":method", "GET"}, {":scheme", "http"}, {":path", "p"}, {":authority", "a.test"}},
       {}, {}, "reset"},
      {"asterisk without OPTIONS",
       {{":method", "GET"}, {":scheme", "http"}, {":path", "*"}, {":authority", "a.test"}}, {}, {}, "reset"},
      {"method with a space",
       {{":method", "G T"}, {":scheme", "http"}, {":path", "/"}, {":authority", "a.test"}}, {}, {}, "reset"},
      {"scheme not a scheme",
       {{":method", "GET"}, {":scheme", "1http"}, {":path", "/"}, {":authority", "a.test"}}, {}, {}, "reset"},
      {"authority with a space",
       {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "a b"}}, {}, {}, "reset"},
      {"protocol without CONNECT", with({{":protocol", "websocket"}}), {}, {}, "reset"},
      {"CONNECT with a path",
       {{":method", "CONNECT"}, {":scheme", "http"}, {":path", "/"}, {":authority", "a.test:443"}}, {}, {}, "reset"},
      {"CONNECT without authority", {{":method", "CONNECT"}}, {}, {}, "reset"},
      {"extended CONNECT without a path",
       {{":method", "CONNECT"}, {":protocol", "websocket"}, {":scheme", "http"}, {":authority", "a.test"}}, {}, {},
       "reset"},
      {"extended CONNECT without authority",
       {{":method", "CONNECT"}, {":protocol", "websocket"}, {":scheme", "http"}, {":path", "/ws"}, {"host", "a"}},
       {}, {}, "reset"},
      {"protocol twice",
       {{":method", "CONNECT"}, {":protocol", "websocket"}, {":protocol", "websocket"}, {":scheme", "http"},
        {":path", "/ws"}, {":authority", "a.test"}},
       {}, {}, "reset"},
      {"body shorter than its length", with({{"content-length", "5"}}), {"ab"}, {}, "reset"},
      {"body longer than its length", with({{"content-length", "2"}}), {"a", "bcd"}, {}, "reset"},
      {"body with no length past an empty one", with({{"content-length", "0"}}), {"a"}, {}, "reset"},
      {"pseudo-header in trailers", with({{"content-length", "1"}}), {"a"}, {{":path", "/"}}, "reset"},
  };
  RawClient cl(ts.addr);
  int32_t id = 1;
  for (const Case& c : cases) {
    bool has_body = !c.data.empty() || !c.trailers.empty();
    cl.Block(id, c.fields, !has_body);
    for (size_t i = 0; i < c.data.size(); i++) {
      cl.Data(id, c.data[i], i + 1 == c.data.size() && c.trailers.empty());
    }
    if (!c.trailers.empty()) cl.Block(id, c.trailers, true);
    StreamResult r = ReadStream(cl, id);
    if (std::string_view(c.want) == "reset") {
      EXPECT_EQ(r.reset, uint32_t{NGHTTP2_PROTOCOL_ERROR}) << c.name << ": status " << r.status << " " << r.body;
    } else {
      EXPECT_EQ(r.status, "200") << c.name << ": reset " << r.reset;
      EXPECT_EQ(r.body, c.want) << c.name;
    }
    id += 2;
  }
  // The connection survived every stream error.
  cl.Block(id, get, true);
  EXPECT_EQ(ReadStream(cl, id).body, "GET /p host=a.test len=0");
}

// The library's own request checks as the reference: a server session of it
// with them on reads the very bytes sent to ours, for requests of random
// fields (pseudo-headers and regular ones, well and ill formed, in random
// order, with and without a body, its length and trailers), and every
// request ours serves it accepts, every one ours resets it resets.
TEST(H2Server, RequestChecksAgreeWithTheLibrarys) {
  H2TestServer ts([](ResponseWriter& w, Request& r) {
    std::string body;
    (void)ReadAll(*r.body, body);
    (void)w.Write("ok");
  });
  struct Reference {
    std::set<int32_t> reset, complete;
    nghttp2_session* ses = nullptr;
    Reference() {
      nghttp2_session_callbacks* cb;
      nghttp2_session_callbacks_new(&cb);
      nghttp2_session_callbacks_set_on_frame_recv_callback(
          cb, [](nghttp2_session*, const nghttp2_frame* f, void* p) {
            if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
                (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
              static_cast<Reference*>(p)->complete.insert(f->hd.stream_id);
            }
            return 0;
          });
      nghttp2_session_callbacks_set_on_frame_send_callback(
          cb, [](nghttp2_session*, const nghttp2_frame* f, void* p) {
            if (f->hd.type == NGHTTP2_RST_STREAM) static_cast<Reference*>(p)->reset.insert(f->hd.stream_id);
            return 0;
          });
      nghttp2_session_server_new(&ses, cb, this);
      nghttp2_session_callbacks_del(cb);
      nghttp2_settings_entry iv[2] = {{NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
                                      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20}};
      nghttp2_submit_settings(ses, NGHTTP2_FLAG_NONE, iv, 2);
      Feed(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9));
    }
    ~Reference() { nghttp2_session_del(ses); }
    void Feed(const std::string& b) {
      ASSERT_EQ(nghttp2_session_mem_recv(ses, reinterpret_cast<const uint8_t*>(b.data()), b.size()),
                static_cast<ssize_t>(b.size()));
      const uint8_t* out;
      while (nghttp2_session_mem_send(ses, &out) > 0) {
      }
    }
  } ref;

  using Fields = RawClient::FieldList;
  std::mt19937 rng(20261220);
  auto pick = [&](const auto& pool) { return pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng)]; };
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  const std::vector<std::string> methods = {"GET", "GET", "POST", "HEAD", "OPTIONS", "CONNECT", "G T", "", "get"};
  const std::vector<std::string> paths = {"/", "/a?b=c", "*", "p", "", "/a b", "/\x7f", "/\xc3\xa9", "http://x/"};
  const std::vector<std::string> schemes = {"http", "https", "HTTP", "ftp", "1x", "", "a+b.c-d", "h\x01"};
  const std::vector<std::string> authorities = {"a.test", "a.test:8080", "[::1]:1", "", "a b", "u@h", "a\"b"};
  const std::vector<std::string> pseudo = {":method", ":path", ":scheme", ":authority", ":protocol", ":status",
                                           ":foo", ":"};
  const std::vector<std::string> names = {"x-a", "accept", "user-agent", "cookie", "host", "content-length", "te",
                                          "connection", "keep-alive", "proxy-connection", "transfer-encoding",
                                          "upgrade", "X-Up", "x@y", "", "x_y", "priority", std::string(70, 'n')};
  const std::vector<std::string> values = {"v", "", "a b", " v", "v ", "\tv", "a\tb", "a\x01" "b", "a\x7f", "\xff",
                                           "trailers", "TRAILERS", "gzip", "0", "3", "12", "1x", "a.test", "a b"};
  RawClient cl(ts.addr);
  std::string sent;
  cl.tap = &sent;
  int32_t id = 1;
  int served = 0, resets = 0;
  for (int round = 0; round < 400; round++, id += 2) {
    Fields f;
    // Mostly the four pseudo-headers a request needs, now and then one more,
    // one less or one twice; then regular fields, a pseudo-header among them
    // at times.
    Fields ps = {{":method", pick(methods)}, {":scheme", pick(schemes)}, {":path", pick(paths)},
                 {":authority", pick(authorities)}};
    if (chance(50)) {
      ps[0].second = "GET";
      ps[1].second = "http";
      ps[2].second = "/";
      ps[3].second = "a.test";
    }
    if (chance(15)) ps.push_back({pick(pseudo), chance(50) ? "websocket" : pick(values)});
    if (chance(15)) ps.erase(ps.begin() + std::uniform_int_distribution<int>(0, static_cast<int>(ps.size()) - 1)(rng));
    std::shuffle(ps.begin(), ps.end(), rng);
    f = ps;
    int regular = std::uniform_int_distribution<int>(0, 4)(rng);
    for (int i = 0; i < regular; i++) {
      std::string v = pick(values);
      if (chance(60)) v = "v";
      f.push_back({chance(50) ? "x-a" : pick(names), v});
    }
    if (chance(5)) f.push_back({pick(pseudo), "/"});
    std::vector<std::string> data;
    if (chance(40)) {
      int pieces = std::uniform_int_distribution<int>(1, 3)(rng);
      for (int i = 0; i < pieces; i++) data.push_back(std::string(std::uniform_int_distribution<int>(0, 4)(rng), 'd'));
    }
    Fields trailers;
    if (!data.empty() && chance(30)) trailers.push_back({chance(80) ? "x-t" : pick(pseudo), chance(80) ? "1" : pick(values)});
    const bool has_body = !data.empty() || !trailers.empty();
    sent.clear();
    cl.Block(id, f, !has_body);
    for (size_t i = 0; i < data.size(); i++) cl.Data(id, data[i], i + 1 == data.size() && trailers.empty());
    if (!trailers.empty()) cl.Block(id, trailers, true);
    ref.Feed(sent);
    StreamResult r = ReadStream(cl, id);
    std::string what;
    for (const auto& [k, v] : f) what += " [" + k + ": " + v + "]";
    what += " data " + std::to_string(data.size()) + " trailers " + std::to_string(trailers.size());
    if (ref.reset.count(id)) {
      resets++;
      EXPECT_EQ(r.reset, uint32_t{NGHTTP2_PROTOCOL_ERROR}) << "round " << round << what;
    } else {
      served++;
      EXPECT_TRUE(ref.complete.count(id)) << "round " << round << what;
      // A target that is not a path (allowed with other schemes than http)
      // our request parsing refuses on its own.
      bool target_refused = false;
      for (const auto& [k, v] : f) target_refused |= k == ":path" && v == "p";
      if (target_refused) {
        EXPECT_EQ(r.reset, uint32_t{NGHTTP2_PROTOCOL_ERROR}) << "round " << round << what;
      } else {
        EXPECT_EQ(r.status, "200") << "round " << round << " reset " << r.reset << what;
      }
    }
  }
  // Both outcomes came up often enough for the comparison to mean something.
  EXPECT_GT(served, 50);
  EXPECT_GT(resets, 50);
}

}  // namespace
}  // namespace http
