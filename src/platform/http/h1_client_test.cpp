// The HTTP/1 client against a raw upstream that writes exactly the bytes of
// each case: bodies framed every way, delivered in pieces of several sizes,
// read through buffers small and large; framings open to two readings are
// refused and the connection is not used again.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/http/client.h"
#include "platform/http/transport.h"

namespace http {
namespace {

// A listening socket on a free loopback port; its port goes to *port.
int ListenOnLoopback(int backlog, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, backlog), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Accepts connections on a loopback port; on each, answers every request
// head with the bytes of the answer, written piece bytes at a time, and
// closes the connection after it when close_after.
class RawUpstream {
 public:
  RawUpstream(std::string answer, size_t piece, bool close_after)
      : answer_(std::move(answer)), piece_(piece), close_after_(close_after) {
    fd_ = ListenOnLoopback(16, &port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~RawUpstream() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  int accepted() const { return accepted_.load(); }

 private:
  void Run() {
    std::vector<std::thread> conns;
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      accepted_++;
      conns.emplace_back([this, c] { Serve(c); });
    }
    for (auto& t : conns) t.join();
  }
  void Serve(int c) {
    std::string in;
    char buf[4096];
    while (!stop_) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        in.append(buf, static_cast<size_t>(n));
      }
      in.erase(0, end + 4);
      for (size_t at = 0; at < answer_.size(); at += piece_) {
        std::string_view part = std::string_view(answer_).substr(at, piece_);
        if (::send(c, part.data(), part.size(), MSG_NOSIGNAL) < 0) break;
        if (piece_ < answer_.size()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (close_after_) break;
    }
    ::close(c);
  }

  std::string answer_;
  size_t piece_;
  bool close_after_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::string Chunked(const std::string& body, const std::vector<size_t>& sizes) {
  std::string out;
  size_t at = 0, k = 0;
  while (at < body.size()) {
    size_t n = std::min(sizes[k++ % sizes.size()], body.size() - at);
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx\r\n", n);
    out += hex;
    out.append(body, at, n);
    out += "\r\n";
    at += n;
  }
  return out + "0\r\nX-Check: done\r\n\r\n";
}

// Reads the body with reads of step bytes.
Error ReadIn(Body& b, size_t step, std::string& out) {
  std::string buf(step, '\0');
  for (;;) {
    auto r = b.Read(buf.data(), buf.size());
    if (!r.ok()) return errors::Is(r.error(), net::ErrEOF()) ? Error() : r.error();
    out.append(buf.data(), *r);
  }
}

TEST(H1Client, BodiesOfEveryFramingReadWhole) {
  const std::string big = Pattern(300 << 10);
  struct Case {
    const char* name;
    std::string answer;
    bool until_close;  // the body runs to the end of the connection
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, false},
      {"small chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(big, {1, 100, 3000, 7}), false},
      {"large chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(big, {70000, 17000, 40000}),
       false},
      {"to the end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big, true},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1} << 20, size_t{5000}}) {
      for (size_t step : {size_t{1000}, size_t{64 << 10}}) {
        SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece) + " step " + std::to_string(step));
        RawUpstream up(c.answer, piece, c.until_close);
        Transport t;
        for (int round = 0; round < 2; round++) {
          auto req = NewRequest(context::Background(), "GET", up.URL("/"), nullptr);
          ASSERT_TRUE(req.ok());
          auto r = t.RoundTrip(*req);
          ASSERT_TRUE(r.ok()) << r.error().Message();
          std::string got;
          Error e = ReadIn(*(*r)->body, step, got);
          EXPECT_FALSE(e) << e.Message();
          EXPECT_EQ(got.size(), big.size());
          EXPECT_TRUE(got == big);
          if (std::string(c.name).find("chunks") != std::string::npos) {
            EXPECT_EQ((*r)->trailer.Get("X-Check"), "done");
          }
          (void)(*r)->body->Close();
        }
        // A body up to the end costs its connection; the others leave it for the next request.
        EXPECT_EQ(up.accepted(), c.until_close ? 2 : 1);
      }
    }
  }
}

TEST(H1Client, AmbiguousFramingIsRefused) {
  const char* const answers[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, identity\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length:\r\n 3\r\n\r\nabc",
      "HTTP/1.1 200 OK\r\nX-Folded: a\r\n b\r\nContent-Length: 3\r\n\r\nabc",
      "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc",
      "HTTP/1.1 200 OK\r\nContent-Length : 3\r\n\r\nabc",
  };
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    RawUpstream up(answer, 1 << 20, false);
    Transport t;
    auto req = NewRequest(context::Background(), "GET", up.URL("/"), nullptr);
    ASSERT_TRUE(req.ok());
    auto r = t.RoundTrip(*req);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("malformed HTTP response"), std::string::npos) << r.error().Message();
    EXPECT_EQ(t.OpenConnCount(), 0);
  }
  // A bad chunk size shows in the body, and the connection is given up.
  RawUpstream up("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n-2\r\nxx\r\n0\r\n\r\n", 1 << 20, false);
  Transport t;
  auto req = NewRequest(context::Background(), "GET", up.URL("/"), nullptr);
  ASSERT_TRUE(req.ok());
  auto r = t.RoundTrip(*req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::string got;
  Error e = ReadIn(*(*r)->body, 4096, got);
  EXPECT_NE(e.Message().find("invalid chunk size"), std::string::npos) << e.Message();
  EXPECT_EQ(t.OpenConnCount(), 0);
}

// A small body that came whole with its head ends the exchange at once: the
// connection is idle again before the body is read, the body still reads
// whole (in small reads too), and a closed body reads as closed. A body only
// in part at hand keeps its connection busy until it is read.
TEST(H1Client, SmallBodyAtHandFreesTheConnectionAtOnce) {
  const std::string small = Pattern(300);
  const std::string mid = Pattern(3000);  // beyond what a held body keeps inline
  const std::string large = Pattern(40 << 10);
  struct Case {
    const char* name;
    std::string answer;
    std::string body;
    size_t piece;
    int idle_at_once;  // 1: yes, 0: no, -1: as the pieces happen to come
  };
  const Case cases[] = {
      {"whole", "HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n" + small, small, 1 << 20, 1},
      {"empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", 1 << 20, 1},
      {"whole, larger", "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + mid, mid, 1 << 20, 1},
      {"in pieces", "HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n" + small, small, 40, -1},
      {"large", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n" + large, large,
       1 << 20, 0},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(small, {100}), small, 1 << 20,
       0},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      RawUpstream up(c.answer, c.piece, false);
      Transport t;
      for (int round = 0; round < 2; round++) {
        auto req = NewRequest(context::Background(), "GET", up.URL("/"), nullptr);
        ASSERT_TRUE(req.ok());
        auto r = t.RoundTrip(*req);
        ASSERT_TRUE(r.ok()) << r.error().Message();
        if (c.idle_at_once == 1) {
          EXPECT_EQ(t.IdleConnCount(), 1) << "the exchange ended with the head";
        } else if (c.idle_at_once == 0) {
          EXPECT_EQ(t.IdleConnCount(), 0) << "the body is still to be read from the connection";
        }
        const bool chunked = std::string_view(c.name) == "chunked";
        EXPECT_EQ((*r)->content_length, chunked ? -1 : static_cast<int64_t>(c.body.size()));
        std::string got;
        Error e = ReadIn(*(*r)->body, step, got);
        EXPECT_FALSE(e) << e.Message();
        EXPECT_TRUE(got == c.body) << got.size() << " bytes";
        // Read past its end: the end again.
        char x;
        auto again = (*r)->body->Read(&x, 1);
        ASSERT_FALSE(again.ok());
        EXPECT_TRUE(errors::Is(again.error(), net::ErrEOF()));
        EXPECT_FALSE((*r)->body->Close());
        auto closed = (*r)->body->Read(&x, 1);
        ASSERT_FALSE(closed.ok());
        EXPECT_EQ(t.IdleConnCount(), 1);
      }
      EXPECT_EQ(up.accepted(), 1) << "one connection served both rounds";
    }
  }
  // Closed before it is read: the next Read says so, and the connection
  // (whose exchange ended) serves the next request.
  RawUpstream up("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 1 << 20, false);
  Transport t;
  for (int round = 0; round < 2; round++) {
    auto req = NewRequest(context::Background(), "GET", up.URL("/"), nullptr);
    ASSERT_TRUE(req.ok());
    auto r = t.RoundTrip(*req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_FALSE((*r)->body->Close());
    char buf[8];
    auto rd = (*r)->body->Read(buf, sizeof buf);
    ASSERT_FALSE(rd.ok());
    EXPECT_NE(rd.error().Message().find("read on closed response body"), std::string::npos) << rd.error().Message();
  }
  EXPECT_EQ(up.accepted(), 1);
  EXPECT_EQ(t.IdleConnCount(), 1);
}

// A connection reports to its pool from within the transport's round trip (a
// body that came whole) or later, when its body is read to the end: counted
// once either way, also when the transport went before the body was read.
TEST(H1Client, ConnectionsReportInAndAfterTheRoundTrip) {
  const std::string large = Pattern(64 << 10);
  RawUpstream small_up("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 1 << 20, false);
  RawUpstream large_up("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n" + large,
                       1 << 20, false);
  {
    Transport t;
    for (int i = 0; i < 3; i++) {
      for (const RawUpstream* up : {&small_up, &large_up}) {
        auto req = NewRequest(context::Background(), "GET", up->URL("/"), nullptr);
        ASSERT_TRUE(req.ok());
        auto r = t.RoundTrip(*req);
        ASSERT_TRUE(r.ok()) << r.error().Message();
        std::string got;
        EXPECT_FALSE(ReadIn(*(*r)->body, 4096, got));
        EXPECT_EQ(got, up == &small_up ? std::string("ok") : large);
      }
    }
    EXPECT_EQ(t.IdleConnCount(), 2);
    EXPECT_EQ(t.OpenConnCount(), 2);
  }
  EXPECT_EQ(small_up.accepted(), 1);
  EXPECT_EQ(large_up.accepted(), 1);
  // Held bodies read and let go of on other threads than the one that got them.
  {
    Transport t;
    std::vector<std::shared_ptr<Response>> kept;
    for (int i = 0; i < 100; i++) {
      auto req = NewRequest(context::Background(), "GET", small_up.URL("/"), nullptr);
      ASSERT_TRUE(req.ok());
      auto r = t.RoundTrip(*req);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      kept.push_back(*r);
    }
    std::thread other([&kept] {
      for (auto& r : kept) {
        std::string got;
        EXPECT_FALSE(ReadIn(*r->body, 4096, got));
        EXPECT_EQ(got, "ok");
      }
      kept.clear();
    });
    other.join();
    EXPECT_EQ(t.IdleConnCount(), 1);
  }
  // The transport goes while a body is still to be read: the body reads on to
  // its end, and its connection's report finds no transport to take it.
  std::shared_ptr<Response> resp;
  {
    Transport t;
    auto req = NewRequest(context::Background(), "GET", large_up.URL("/"), nullptr);
    ASSERT_TRUE(req.ok());
    auto r = t.RoundTrip(*req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    resp = *r;
    EXPECT_EQ(t.IdleConnCount(), 0);
  }
  std::string got;
  EXPECT_FALSE(ReadIn(*resp->body, 4096, got));
  EXPECT_TRUE(got == large) << got.size() << " bytes";
  EXPECT_FALSE(resp->body->Close());
}

// Host values checked one after another on a thread (a thread remembers the
// last host it looked at): each is judged on its own bytes, whatever came
// before it, and a refused one sends nothing.
TEST(H1Client, EachHostIsJudgedOnItsOwn) {
  RawUpstream up("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 1 << 20, false);
  struct Case {
    const char* host;  // the Host field ("" : the URL's)
    bool ok;
  };
  const Case cases[] = {
      {"example.com", true}, {"example.com", true},  {"example com", false}, {"example.com", true},
      {"a/b", false},        {"a/b", false},         {"", true},             {"x?y", false},
      {"x#y", false},        {"[::1]:8080", true},   {"host\x7f", false},    {"example.com:81", true},
      {"", true},            {"tab\there", false},   {"example.com", true},
  };
  Transport t;
  for (int round = 0; round < 2; round++) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string("host \"") + c.host + "\"");
      auto req = NewRequest(context::Background(), "GET", up.URL("/"), nullptr);
      ASSERT_TRUE(req.ok());
      req->host = c.host;
      auto r = t.RoundTrip(*req);
      if (c.ok) {
        ASSERT_TRUE(r.ok()) << r.error().Message();
        std::string got;
        EXPECT_FALSE(ReadIn(*(*r)->body, 4096, got));
        EXPECT_EQ(got, "ok");
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().Message(), "http: invalid Host header");
      }
    }
  }
  EXPECT_EQ(up.accepted(), 1);
}

// Reads the body as the proxy's copy does: what is at hand without a wait,
// and a wait only when nothing is. Counts the reads that found nothing.
Error ReadInWithoutWaits(Body& b, size_t step, std::string& out, int* empty) {
  std::string buf(step, '\0');
  for (;;) {
    auto r = b.ReadNoWait(buf.data(), buf.size());
    if (r.ok() && *r == 0) {
      ++*empty;
      b.AwaitInput();
      r = b.Read(buf.data(), buf.size());
    }
    if (!r.ok()) return errors::Is(r.error(), net::ErrEOF()) ? Error() : r.error();
    out.append(buf.data(), *r);
  }
}

TEST(H1Client, BodiesReadWithoutWaitsReadWhole) {
  const std::string big = Pattern(300 << 10);
  const std::string answers[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(big, {70000, 17, 40000}),
  };
  for (const std::string& answer : answers) {
    for (size_t piece : {size_t{1} << 20, size_t{5000}}) {
      for (size_t step : {size_t{1000}, size_t{256 << 10}}) {
        SCOPED_TRACE(answer.substr(0, 40) + " piece " + std::to_string(piece) + " step " + std::to_string(step));
        RawUpstream up(answer, piece, false);
        Transport t;
        for (int round = 0; round < 2; round++) {
          auto req = NewRequest(context::Background(), "GET", up.URL("/"), nullptr);
          ASSERT_TRUE(req.ok());
          auto r = t.RoundTrip(*req);
          ASSERT_TRUE(r.ok()) << r.error().Message();
          std::string got;
          int empty = 0;
          Error e = ReadInWithoutWaits(*(*r)->body, step, got, &empty);
          EXPECT_FALSE(e) << e.Message();
          EXPECT_TRUE(got == big) << got.size();
          (void)(*r)->body->Close();
        }
        EXPECT_EQ(up.accepted(), 1);
      }
    }
  }
}

// Writes a head and the first part of a body, then the rest once let go.
class GatedUpstream {
 public:
  GatedUpstream(std::string first, std::string rest) : first_(std::move(first)), rest_(std::move(rest)) {
    fd_ = ListenOnLoopback(4, &port_);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string in;
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      (void)::send(c, first_.data(), first_.size(), MSG_NOSIGNAL);
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return go_; });
      if (!rest_.empty()) (void)::send(c, rest_.data(), rest_.size(), MSG_NOSIGNAL);
      ::close(c);  // a body of declared length cut short, when rest is too
    });
  }
  ~GatedUpstream() {
    Go();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  void Go() {
    std::lock_guard lk(mu_);
    go_ = true;
    cv_.notify_all();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string first_, rest_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool go_ = false;
  std::thread thread_;
};

TEST(H1Client, ReadNoWaitGivesWhatCameAndNothingBeforeTheRest) {
  const std::string body = Pattern(100 << 10);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // The first part both within the head's read and past it.
  for (size_t first : {size_t{100}, size_t{20000}}) {
    SCOPED_TRACE(first);
    GatedUpstream up(head + body.substr(0, first), body.substr(first));
    Transport t;
    auto req = NewRequest(context::Background(), "GET", up.URL(), nullptr);
    ASSERT_TRUE(req.ok());
    auto r = t.RoundTrip(*req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    Body& b = *(*r)->body;
    std::string buf(256 << 10, '\0'), got;
    // What came, to the last byte, without a wait (the reads may take it in pieces).
    for (int i = 0; got.size() < first && i < 1000; i++) {
      auto n = b.ReadNoWait(buf.data(), buf.size());
      ASSERT_TRUE(n.ok()) << n.error().Message();
      got.append(buf.data(), *n);
      if (*n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(got.size(), first);
    // Nothing more is here: no bytes, no end, no wait.
    auto n = b.ReadNoWait(buf.data(), buf.size());
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(*n, 0u);
    up.Go();
    int empty = 0;
    Error e = ReadInWithoutWaits(b, buf.size(), got, &empty);
    EXPECT_FALSE(e) << e.Message();
    EXPECT_TRUE(got == body) << got.size();
  }
}

TEST(H1Client, BodyCutShortEndsWithAnErrorHoweverItIsRead) {
  const std::string body = Pattern(100 << 10);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // The connection ends within the head's read, past it, and after a pause.
  struct Case {
    size_t first;
    bool pause;
  };
  for (Case c : {Case{100, false}, Case{60000, false}, Case{100, true}}) {
    for (bool nowait : {false, true}) {
      SCOPED_TRACE(std::to_string(c.first) + (c.pause ? " pause" : "") + (nowait ? " nowait" : ""));
      GatedUpstream up(head + body.substr(0, c.first), "");
      if (!c.pause) up.Go();
      Transport t;
      auto req = NewRequest(context::Background(), "GET", up.URL(), nullptr);
      ASSERT_TRUE(req.ok());
      auto r = t.RoundTrip(*req);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      std::thread later;
      if (c.pause) {
        later = std::thread([&up] {
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          up.Go();
        });
      }
      std::string got;
      int empty = 0;
      Error e = nowait ? ReadInWithoutWaits(*(*r)->body, 64 << 10, got, &empty) : ReadIn(*(*r)->body, 64 << 10, got);
      if (later.joinable()) later.join();
      ASSERT_TRUE(e);
      EXPECT_NE(e.Message().find("unexpected EOF"), std::string::npos) << e.Message();
      EXPECT_EQ(got.size(), c.first);
      EXPECT_TRUE(got == body.substr(0, c.first));
      EXPECT_EQ(t.OpenConnCount(), 0);
    }
  }
}

}  // namespace
}  // namespace http
