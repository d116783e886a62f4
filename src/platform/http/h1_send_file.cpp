// Http1Conn::SendFile: file bodies handed to the kernel (sendfile) on
// connections that allow it, framed like any other body.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <typeinfo>

#include "platform/errors/errorf.h"
#include "platform/http/h1_conn.h"
#include "platform/task/blocking.h"

namespace http::h1 {

Error Http1Conn::StartFileBody(int fd, int64_t& offset, int64_t& len, bool no_wait) {
  if (hijacked_) return ErrHijacked();
  if (handler_done_) return errors::New("http: response already finished");
  if (offset < 0 || len < 0) return errors::New("http: negative file range");
  // Small bodies are cheaper copied (they go out with the header in one
  // write); layers that must see the bytes (TLS) and files sendfile cannot
  // read are copied by the caller.
  if (len <= static_cast<int64_t>(kOutFlushSize)) return ErrNotSupported();
  // A body sent in pieces (each under its own write deadline) is checked once;
  // a file its sender vouches for is not asked about.
  if (fd != sendfile_fd_) {
    if (!conn_->SendFile(fd, 0, 0).ok()) return ErrNotSupported();
    struct stat st {};
    if (!RegularFileScope::Vouches(fd) && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) return ErrNotSupported();
    sendfile_fd_ = fd;
  }
  if (!wrote_header_) WriteHeader(200);
  if (!body_allowed_) return ErrBodyNotAllowed();
  if (a_->declared_length >= 0 && a_->written + len > a_->declared_length) {
    return errors::New("http: wrote more than the declared Content-Length");
  }
  // Without waiting, a body whose framing depends on the count sent (chunks), or
  // whose type is still to be sniffed, is left to SendFile.
  const bool sniff = !committed_ && !a_->resp_header.HasCanonical("Content-Type");
  if (no_wait && (committed_ ? chunked_ : (a_->declared_length < 0 || sniff))) return ErrNotSupported();
  if (sniff) {
    // The type is sniffed from the first bytes: they go through Write.
    char head[512];
    ssize_t n;
    do {
      n = ::pread(fd, head, sizeof head, offset);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return ErrNotSupported();  // nothing sent yet: let the caller copy and report
    Result<size_t> w = Write(std::string_view(head, static_cast<size_t>(n)));
    if (!w.ok()) return w.error();
    offset += n;
    len -= n;
  }
  const bool committing = !committed_;
  if (!committed_) CommitHeader(false);
  if (head_) return {};
  if (len > kInlineFileBytes) task::BeforeLongWork();  // reading that much stalls a loop
  // The whole body in this one call, right after its header (the usual file):
  // the header goes out marked as having more to follow, so that it waits in
  // the socket for the file's first bytes, and the file's last piece sends
  // them together; no cork to set and take off.
  if (!corked_ && committing && !chunked_ && a_->declared_length >= 0 && a_->written + len == a_->declared_length &&
      SendHeadBeforeFile()) {
    return {};
  }
  // Corked, the header leaves in the same segments as the file's first bytes
  // instead of a packet of its own, and the pieces of a body sent in several
  // calls leave in full segments; the cork comes off when the handler is done
  // or flushes (Uncork).
  if (!corked_) {
    const int sock = conn_->PollFd();
    const int on = 1;
    corked_ = sock >= 0 && ::setsockopt(sock, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
  }
  return {};
}

Result<int64_t> Http1Conn::SendFile(int fd, int64_t offset, int64_t len) {
  const int64_t total = len;
  if (Error e = StartFileBody(fd, offset, len, false)) return e;
  a_->written += len;
  if (head_) return total;
  if (chunked_) {
    char hdr[24];
    auto r = std::to_chars(hdr, hdr + sizeof hdr - 2, static_cast<uint64_t>(len), 16);
    *r.ptr++ = '\r';
    *r.ptr++ = '\n';
    a_->out.append(hdr, r.ptr);
  }
  Error err = WriteOut();
  if (!err) {
    Result<size_t> n = conn_->SendFile(fd, offset, static_cast<size_t>(len));
    if (!n.ok()) err = n.error();
  }
  if (err) {
    Uncork();
    close_after_ = true;  // the body is cut short: the framing is lost
    return err;
  }
  if (chunked_) a_->out.append("\r\n", 2);
  return total;
}

Result<int64_t> Http1Conn::SendFileNoWait(int fd, int64_t offset, int64_t len) {
  if (Error e = StartFileBody(fd, offset, len, true)) return e;
  if (head_) {
    a_->written += len;
    return len;
  }
  Error err = WriteOut();
  Result<size_t> n = size_t{0};
  if (!err) {
    n = conn_->SendFileNoWait(fd, offset, static_cast<size_t>(len));
    if (!n.ok()) err = n.error();
  }
  if (err) {
    Uncork();
    close_after_ = true;
    return err;
  }
  a_->written += static_cast<int64_t>(*n);
  return static_cast<int64_t>(*n);
}

net::SpliceResult Http1Conn::SpliceBody(net::Conn& src, int64_t len) {
  net::SpliceResult res;
  res.err = ErrNotSupported();
  // Framing of our own (chunks), a header still to be decided (its length or
  // type from the first bytes), the full-duplex turns or a HEAD leave the bytes
  // to Write. So does a socket below another layer (TLS).
  if (hijacked_ || handler_done_ || head_ || duplex_.load(std::memory_order_relaxed)) return res;
  if (!wrote_header_) WriteHeader(200);
  if (!body_allowed_ || (committed_ && chunked_)) return res;
  if (!committed_ && (a_->declared_length < 0 || !a_->resp_header.HasCanonical("Content-Type"))) return res;
  if (a_->declared_length >= 0 && (len < 0 || a_->written + len > a_->declared_length)) return res;
  if (conn_->PlainSocket() == nullptr || src.PlainSocket() == nullptr) return res;
  if (!committed_) CommitHeader(false);
  res.err = {};
  if (len == 0) return res;
  if (Error e = WriteOut()) {
    res.err = std::move(e);
    return res;
  }
  res = net::Splice(src, *conn_, len < 0 ? SIZE_MAX : static_cast<size_t>(len));
  // Sockets the kernel cannot splice between (not TCP): the header went, the body is Write's.
  if (res.n == 0 && errors::Is(res.err, net::ErrSpliceUnsupported())) {
    res.err = ErrNotSupported();
    res.source_failed = false;
    return res;
  }
  a_->written += static_cast<int64_t>(res.n);
  // Cut short, the body's framing is lost (a body that runs to the
  // connection's end closes it anyway).
  if (res.err) close_after_ = true;
  return res;
}

bool Http1Conn::SendHeadBeforeFile() {
  // In full duplex the socket's writes take turns: left to WriteOut.
  if (a_->out.empty() || duplex_.load(std::memory_order_relaxed)) return false;
  // The socket itself: SendFile goes there too, so nothing above it changes bytes.
  const int sock = conn_->PollFd();
  if (sock < 0) return false;
  ssize_t n;
  do {
    n = ::send(sock, a_->out.data(), a_->out.size(), MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // A full socket (or an error, which WriteOut reports) leaves the rest to WriteOut.
  if (n <= 0) return false;
  a_->out.erase(0, static_cast<size_t>(n));
  return a_->out.empty();
}

void Http1Conn::Uncork() {
  if (!corked_) return;
  corked_ = false;
  const int sock = conn_->PollFd();
  const int off = 0;
  if (sock >= 0) (void)::setsockopt(sock, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
}

}  // namespace http::h1
