// SocketConn::SendFile: file bytes to the socket with sendfile(2), never
// through user space.

#include <poll.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/errors/errorf.h"
#include "platform/net/socket.h"

namespace net {

Result<size_t> SocketConn::SendFile(int fd, int64_t offset, size_t len) {
  if (offset < 0) return errors::New("sendfile: negative offset");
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
