/*
 * Sends file ranges with SendFile between the two ends of a unix socket pair and checks what
 * arrives and which error ends a send that cannot finish. TempFile supplies the bytes on disk and
 * in memory, so the received text can be compared with the source. Sends larger than the socket
 * buffers need either a reader thread running beside them or something that ends the wait: a write
 * deadline or a Close.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/net/socket.h"
#include "platform/testsupport/tcp_pair.h"
#include "platform/testsupport/temp_dir.h"

namespace net {
namespace {

using namespace std::chrono_literals;

// A temporary file with n pseudo-random bytes, opened for reading.
struct TempFile {
  // The size seeds the generator, so a given n produces the same bytes on each run and a failure
  // can be repeated.
  explicit TempFile(size_t n) {
    file.Close();  // written again below through the path
    std::mt19937 rng(static_cast<unsigned>(n));
    data.resize(n);
    for (char& c : data) c = static_cast<char>(rng());
    // The unnamed stream is destroyed at the end of this statement, which flushes the data before
    // the file is opened for reading.
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(n));
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~TempFile() { ::close(fd); }
  testsupport::TempFile file{"quarn-sendfile"};  // unlinked when it goes
  std::filesystem::path path = file.path();
  std::string data;
  int fd = -1;
};

// A connected pair of stream sockets.
std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Pair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // Each SocketConn owns its descriptor and makes it non-blocking, so a full buffer shows up as
  // EAGAIN and the send waits in FdState::Wait.
  return {std::make_shared<SocketConn>(sv[0], Addr{"unix", "@"}, Addr{"unix", "@"}),
          std::make_shared<SocketConn>(sv[1], Addr{"unix", "@"}, Addr{"unix", "@"})};
}

using testsupport::ReadN;

TEST(SocketSendFile, SendsTheRangeAcrossFullSocketBuffers) {
  TempFile f(3 * 1024 * 1024 + 17);  // far more than a socket buffer holds
  auto [a, b] = Pair();
  const int64_t off = 1000;
  // The range skips 1000 bytes at each end of the file, so a wrong offset or length shows in the
  // comparison.
  const size_t len = f.data.size() - 2000;
  std::string got;
  // The reader must run during the send, which has no deadline and would otherwise wait forever on
  // a full buffer.
  std::thread reader([&, b = b] { got = ReadN(*b, len); });
  auto n = a->SendFile(f.fd, off, len);
  reader.join();
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, len);
  EXPECT_TRUE(got == f.data.substr(off, len));
  EXPECT_EQ(::lseek(f.fd, 0, SEEK_CUR), 0);  // the file's offset is untouched
}

TEST(SocketSendFile, StopsAtTheWriteDeadline) {
  TempFile f(8 * 1024 * 1024);
  auto [a, b] = Pair();  // nobody reads b
  ASSERT_FALSE(a->SetWriteDeadline(Clock::now() + 100ms));
  // Part of the file has gone out by then, but an error replaces the count in the result.
  auto n = a->SendFile(f.fd, 0, f.data.size());
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(IsTimeout(n.error()));
}

TEST(SocketSendFile, CloseWakesABlockedSend) {
  TempFile f(8 * 1024 * 1024);
  auto [a, b] = Pair();
  std::thread closer([a = a, b = b] {
    (void)b->WaitReadable();  // the send has begun (and soon fills the buffer)
    a->Close();
  });
  auto n = a->SendFile(f.fd, 0, f.data.size());
  closer.join();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(errors::Is(n.error(), ErrClosed()));
}

TEST(SocketSendFile, FileShorterThanAskedIsAnError) {
  TempFile f(100);
  auto [a, b] = Pair();
  // Asks for bytes 50 to 149 of a 100-byte file: the first 50 go out, then sendfile returns 0,
  // which becomes the error.
  auto n = a->SendFile(f.fd, 50, 100);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(ReadN(*b, 50), f.data.substr(50));
}

TEST(SocketSendFile, UnsupportedSourcesAndLayersSayUnsupported) {
  auto [a, b] = Pair();
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(::write(p[1], "abc", 3), 3);
  // Passing an offset for a pipe fails with ESPIPE before anything is sent, the case Send maps to
  // ErrSendFileUnsupported.
  auto from_pipe = a->SendFile(p[0], 0, 3);  // sendfile needs a seekable source
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_FALSE(from_pipe.ok());
  EXPECT_TRUE(errors::Is(from_pipe.error(), ErrSendFileUnsupported()));

  // A layer without a socket of its own inherits the refusal.
  struct Layer final : Conn {
    Result<size_t> Read(char*, size_t) override { return ErrEOF(); }
    Result<size_t> Write(const char*, size_t len) override { return len; }
    Error Close() override { return {}; }
    Error CloseWrite() override { return {}; }
    Addr LocalAddr() const override { return {}; }
    Addr RemoteAddr() const override { return {}; }
    Error SetDeadline(Deadline) override { return {}; }
    Error SetReadDeadline(Deadline) override { return {}; }
    Error SetWriteDeadline(Deadline) override { return {}; }
  } layer;
  TempFile f(10);
  auto n = layer.SendFile(f.fd, 0, 10);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(errors::Is(n.error(), ErrSendFileUnsupported()));
}

}  // namespace
}  // namespace net
