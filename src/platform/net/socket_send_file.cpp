// SocketConn::SendFile: file bytes to the socket with sendfile(2), never
// through user space.

#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/errors/errorf.h"
#include "platform/net/socket.h"

namespace net {

namespace internal {

// sendfile has no MSG_NOSIGNAL: a peer that closed its end would raise SIGPIPE,
// whose default action ends the process. A handler that does nothing makes the call
// fail with EPIPE instead; unlike ignoring the signal it is not inherited by programs
// the process starts. A handler someone else installed is left alone.
void NoSigpipeDeath() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction cur {};
    if (::sigaction(SIGPIPE, nullptr, &cur) != 0 || cur.sa_handler != SIG_DFL) return;
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    (void)::sigaction(SIGPIPE, &sa, nullptr);
  });
}

}  // namespace internal

Result<size_t> SocketConn::SendFile(int fd, int64_t offset, size_t len) { return Send(fd, offset, len, true); }

Result<size_t> SocketConn::SendFileNoWait(int fd, int64_t offset, size_t len) { return Send(fd, offset, len, false); }

Result<size_t> SocketConn::Send(int fd, int64_t offset, size_t len, bool wait) {
  if (offset < 0) return errors::New("sendfile: negative offset");
  internal::NoSigpipeDeath();
  if (!st_.Enter()) return ErrClosed();
  if (len == 0) {
    st_.Leave();
    return size_t{0};
  }
  constexpr size_t kMaxPerCall = 0x7ffff000;  // the kernel's own cap on one call
  off_t off = static_cast<off_t>(offset);
  size_t sent = 0;
  Error err;
  while (sent < len) {
    ssize_t n = ::sendfile(st_.fd(), fd, &off, std::min(len - sent, kMaxPerCall));
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      err = errors::New("sendfile: unexpected EOF");  // the file is shorter than asked
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (!wait) break;
      if ((err = st_.Wait(POLLOUT))) break;
      continue;
    }
    // Sources sendfile cannot read at an offset (pipes, some special files): copy instead.
    if (sent == 0 && (errno == EINVAL || errno == ENOSYS || errno == ESPIPE)) {
      err = ErrSendFileUnsupported();
    } else {
      err = Errorf("sendfile: %s", std::strerror(errno));
    }
    break;
  }
  st_.Leave();
  if (err) return err;
  return sent;
}

}  // namespace net
