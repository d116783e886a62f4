#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "platform/net/socket.h"
#include "platform/net/wrapper.h"
#include "platform/testsupport/tcp_pair.h"

namespace net {
namespace {

using namespace std::chrono_literals;

// Two TCP connections on loopback: bytes written to `in` arrive at `src`;
// what is spliced to `dst` arrives at `out`.
struct Relay {
  testsupport::TcpPair a = testsupport::MakeTcpPair();
  testsupport::TcpPair b = testsupport::MakeTcpPair();
  std::shared_ptr<Conn>& in = a.far;
  std::shared_ptr<Conn>& src = a.near;
  std::shared_ptr<Conn>& dst = b.near;
  std::shared_ptr<Conn>& out = b.far;
};

std::string Bytes(size_t n) {
  std::mt19937 rng(static_cast<unsigned>(n));
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

using testsupport::ReadN;

int OpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (::readdir(d) != nullptr) n++;
  ::closedir(d);
  return n;
}

TEST(SocketSplice, MovesExactlyTheLengthAskedAndLeavesWhatFollows) {
  // Sizes around a pipe's and a socket buffer's capacity; the writer sends
  // more than is asked, and the rest must stay in the source.
  for (size_t len : {size_t{1}, size_t{65536}, size_t{256 * 1024 + 1}, size_t{3 * 1024 * 1024 + 17}}) {
    SCOPED_TRACE(len);
    Relay r;
    const std::string data = Bytes(len);
    const std::string after = "next message";
    std::thread writer([&] {
      EXPECT_TRUE(r.in->Write(data.data(), data.size()).ok());
      EXPECT_TRUE(r.in->Write(after.data(), after.size()).ok());
    });
    std::string got;
    std::thread reader([&] { got = ReadN(*r.out, len); });
    SpliceResult res = Splice(*r.src, *r.dst, len);
    writer.join();
    reader.join();
    EXPECT_FALSE(res.err) << res.err.Message();
    EXPECT_EQ(res.n, len);
    EXPECT_TRUE(got == data);
    EXPECT_EQ(ReadN(*r.src, after.size()), after);
  }
}

TEST(SocketSplice, UntilIdleReturnsWithWhatCameLikeARead) {
  Relay r;
  const std::string first = Bytes(70000), second = Bytes(1000);
  // The first bytes are waited for; then it returns with them, not waiting
  // for the length asked.
  std::thread writer([&] {
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(r.in->Write(first.data(), first.size()).ok());
  });
  SpliceResult res = Splice(*r.src, *r.dst, 1 << 20, true);
  writer.join();
  EXPECT_FALSE(res.err) << res.err.Message();
  ASSERT_GT(res.n, 0u);
  size_t moved = res.n;
  while (moved < first.size()) {
    res = Splice(*r.src, *r.dst, 1 << 20, true);
    ASSERT_FALSE(res.err) << res.err.Message();
    moved += res.n;
  }
  EXPECT_EQ(moved, first.size());
  EXPECT_TRUE(ReadN(*r.out, first.size()) == first);
  // Never more than asked: the rest stays in the source.
  ASSERT_TRUE(r.in->Write(second.data(), second.size()).ok());
  res = Splice(*r.src, *r.dst, 10, true);
  EXPECT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(res.n, 10u);
  EXPECT_EQ(ReadN(*r.out, 10), second.substr(0, 10));
  EXPECT_EQ(ReadN(*r.src, second.size() - 10), second.substr(10));
}

TEST(SocketSplice, EndsOfEitherSide) {
  struct Case {
    const char* name;
    bool close_source;  // else the destination's peer goes away
  };
  for (const Case& c : {Case{"source ends early", true}, Case{"destination peer gone", false}}) {
    SCOPED_TRACE(c.name);
    Relay r;
    const std::string data = Bytes(100000);
    ASSERT_TRUE(r.in->Write(data.data(), data.size()).ok());
    if (c.close_source) {
      ASSERT_FALSE(r.in->Close());
    } else {
      // A reset rather than a FIN: the next write to it fails at once.
      const int fd = r.out->PollFd();
      linger lg{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      ASSERT_FALSE(r.out->Close());
    }
    std::string got;
    std::thread reader;
    if (c.close_source) reader = std::thread([&] { got = ReadN(*r.out, data.size()); });
    SpliceResult res = Splice(*r.src, *r.dst, 1 << 30);
    if (reader.joinable()) reader.join();
    ASSERT_TRUE(res.err);
    EXPECT_EQ(res.source_failed, c.close_source);
    if (c.close_source) {
      EXPECT_TRUE(errors::Is(res.err, ErrEOF())) << res.err.Message();
      EXPECT_EQ(res.n, data.size());
      EXPECT_TRUE(got == data);
    } else {
      EXPECT_LT(res.n, size_t{1} << 30);
    }
  }
}

TEST(SocketSplice, WaitsEndAtDeadlinesAndClose) {
  {
    SCOPED_TRACE("source read deadline");
    Relay r;
    ASSERT_FALSE(r.src->SetReadDeadline(Clock::now() + 50ms));
    SpliceResult res = Splice(*r.src, *r.dst, 10);
    EXPECT_TRUE(res.source_failed);
    EXPECT_TRUE(IsTimeout(res.err)) << res.err.Message();
    EXPECT_EQ(res.n, 0u);
  }
  {
    SCOPED_TRACE("destination write deadline");
    Relay r;
    // The client never reads: once its buffers are full the splice waits to write.
    const std::string data = Bytes(16 << 20);
    std::thread writer([&] { (void)r.in->Write(data.data(), data.size()); });
    ASSERT_FALSE(r.dst->SetWriteDeadline(Clock::now() + 200ms));
    SpliceResult res = Splice(*r.src, *r.dst, data.size());
    EXPECT_FALSE(res.source_failed);
    EXPECT_TRUE(IsTimeout(res.err)) << res.err.Message();
    EXPECT_GT(res.n, 0u);
    EXPECT_LT(res.n, data.size());
    (void)r.in->Close();
    (void)r.src->Close();
    writer.join();
  }
  {
    SCOPED_TRACE("close from another thread");
    Relay r;
    std::thread closer([&] {
      std::this_thread::sleep_for(50ms);
      (void)r.src->Close();
    });
    SpliceResult res = Splice(*r.src, *r.dst, 10);
    closer.join();
    EXPECT_TRUE(res.source_failed);
    EXPECT_TRUE(errors::Is(res.err, ErrClosed())) << res.err.Message();
  }
}

TEST(SocketSplice, RefusesWhatIsNotTwoPlainTcpSockets) {
  Relay r;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  SocketConn unix_a(sv[0], Addr{"unix", "@"}, Addr{"unix", "@"});
  SocketConn unix_b(sv[1], Addr{"unix", "@"}, Addr{"unix", "@"});
  ConnWrapper wrapped(r.dst);
  struct Case {
    const char* name;
    Conn* src;
    Conn* dst;
  };
  for (const Case& c : {Case{"unix source", &unix_a, r.dst.get()}, Case{"unix destination", r.src.get(), &unix_b},
                        Case{"wrapped destination", r.src.get(), &wrapped}, Case{"same socket", r.src.get(), r.src.get()}}) {
    SCOPED_TRACE(c.name);
    SpliceResult res = Splice(*c.src, *c.dst, 10);
    EXPECT_TRUE(errors::Is(res.err, ErrSpliceUnsupported())) << res.err.Message();
    EXPECT_EQ(res.n, 0u);
  }
}

// Splices into a destination whose peer has reset: the bytes taken are left in the pipe.
void FailedSplice() {
  Relay r;
  const std::string data = Bytes(200000);
  ASSERT_TRUE(r.in->Write(data.data(), data.size()).ok());
  const int fd = r.out->PollFd();
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ASSERT_FALSE(r.out->Close());
  SpliceResult res = Splice(*r.src, *r.dst, data.size());
  EXPECT_TRUE(res.err);
  EXPECT_FALSE(res.source_failed);
}

TEST(SocketSplice, PipesAreKeptOnlyEmpty) {
  // A pipe an error leaves holding bytes is closed; one a splice empties is
  // kept for the thread's next splice.
  FailedSplice();
  const int before = OpenFds();
  for (int i = 0; i < 20; i++) FailedSplice();
  EXPECT_EQ(OpenFds(), before);
  for (int i = 0; i < 5; i++) {
    Relay r;
    ASSERT_TRUE(r.in->Write("x", 1).ok());
    ASSERT_FALSE(Splice(*r.src, *r.dst, 1).err);
    EXPECT_EQ(ReadN(*r.out, 1), "x");
  }
  EXPECT_EQ(OpenFds(), before + 2);
}

}  // namespace
}  // namespace net
