// Splice: bytes from one socket to another through a pipe, never through user
// space. The pipes are kept per thread between uses.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/errors/errorf.h"
#include "platform/net/socket.h"

namespace net {

namespace {

struct Pipe {
  int r = -1;
  int w = -1;
  void CloseBoth() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    r = w = -1;
  }
};

// Empty pipes for the thread's next splices. A splice may park its fiber with
// bytes in its pipe while another fiber of the thread splices: each takes a
// pipe of its own, given back empty (one left holding bytes is closed).
class PipePool {
 public:
  // A splice from a later thread-exit destructor gets a pipe of its own.
  ~PipePool() {
    gone_ = true;
    for (Pipe& p : free_) p.CloseBoth();
    free_.clear();
  }
  bool Take(Pipe& out) {
    if (!gone_ && !free_.empty()) {
      out = free_.back();
      free_.pop_back();
      return true;
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    // The default size: a larger one saves no calls (bodies go in chunks of
    // 64 KiB) and counts against the user's pipe allowance.
    out.r = fds[0];
    out.w = fds[1];
    return true;
  }
  void Give(Pipe p) {
    if (gone_ || free_.size() >= kKeep) {
      p.CloseBoth();
      return;
    }
    free_.push_back(p);
  }

 private:
  static constexpr size_t kKeep = 8;
  std::vector<Pipe> free_;
  bool gone_ = false;
};

thread_local PipePool t_pipes;

Error SpliceErr(int err) { return Errorf("splice: %s", std::strerror(err)); }

}  // namespace

SpliceResult Splice(Conn& src_conn, Conn& dst_conn, size_t len, bool until_idle) {
  SpliceResult res;
  SocketConn* src = src_conn.PlainSocket();
  SocketConn* dst = dst_conn.PlainSocket();
  if (src == nullptr || dst == nullptr || src == dst || *src->remote_net_ != "tcp" ||
      *dst->remote_net_ != "tcp") {
    res.err = ErrSpliceUnsupported();
    return res;
  }
  if (len == 0) return res;
  if (!src->st_.Enter()) {
    res.err = ErrClosed();
    res.source_failed = true;
    return res;
  }
  if (!dst->st_.Enter()) {
    src->st_.Leave();
    res.err = ErrClosed();
    return res;
  }
  Pipe pipe;
  if (!t_pipes.Take(pipe)) {
    dst->st_.Leave();
    src->st_.Leave();
    res.err = ErrSpliceUnsupported();  // out of descriptors: the copy still works
    return res;
  }
  internal::NoSigpipeDeath();
  const int sfd = src->st_.fd();
  const int dfd = dst->st_.fd();
  size_t in_pipe = 0;
  bool src_ended = false;
  while (res.n < len || in_pipe > 0) {
    // Fill the pipe while the source has bytes at hand.
    if (!src_ended && res.n + in_pipe < len) {
      ssize_t n = ::splice(sfd, nullptr, pipe.w, nullptr, len - res.n - in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        in_pipe += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) {
        src_ended = true;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN) {
        // Nothing at hand (or the pipe is full): what the pipe holds goes
        // first; an empty pipe waits for the source.
        if (in_pipe == 0) {
          if (until_idle && res.n > 0) break;
          if (Error e = src->st_.Wait(POLLIN)) {
            res.err = std::move(e);
            res.source_failed = true;
            break;
          }
          continue;
        }
      } else {
        res.err = res.n == 0 && in_pipe == 0 && errno == EINVAL ? ErrSpliceUnsupported() : SpliceErr(errno);
        res.source_failed = true;
        break;
      }
    }
    if (in_pipe == 0) {
      if (src_ended) {
        res.err = ErrEOF();
        res.source_failed = true;
        break;
      }
      continue;
    }
    ssize_t n = ::splice(pipe.r, nullptr, dfd, nullptr, in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      in_pipe -= static_cast<size_t>(n);
      res.n += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (Error e = dst->st_.Wait(POLLOUT)) {
        res.err = std::move(e);
        break;
      }
      continue;
    }
    res.err = n == 0 ? errors::New("splice: connection took no bytes") : SpliceErr(errno);
    break;
  }
  // A pipe left holding bytes is not reused: they belong to no one now.
  if (in_pipe == 0) {
    t_pipes.Give(pipe);
  } else {
    pipe.CloseBoth();
  }
  // What follows in the source is looked for, not taken to be announced.
  src->drained_.store(false, std::memory_order_relaxed);
  dst->st_.Leave();
  src->st_.Leave();
  return res;
}

}  // namespace net
