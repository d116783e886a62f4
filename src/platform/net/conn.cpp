/*
 * Supplies the shared error values and the default behaviour of connections and listeners that
 * override little. The errors are function-local statics, built on first use, so the returned
 * references stay valid. Optional operations refuse with an error, letting callers fall back to
 * plain reads, writes and Accept.
 */
#include "platform/net/conn.h"

#include "platform/errors/errorf.h"
#include "platform/net/event_loops.h"

namespace net {

const Error& ErrEOF() {
  static const Error e = errors::Sentinel("EOF");
  return e;
}

const Error& ErrClosed() {
  static const Error e = errors::Sentinel("use of closed network connection");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = errors::Sentinel("i/o timeout");
  return e;
}

const Error& ErrSendFileUnsupported() {
  static const Error e = errors::New("sendfile is not supported by this connection");
  return e;
}

const Error& ErrSpliceUnsupported() {
  static const Error e = errors::New("splice is not supported between these connections");
  return e;
}

const Error& ErrLoopAcceptUnsupported() {
  static const Error e = errors::New("accepting on the event loops is not supported by this listener");
  return e;
}

bool IsTimeout(const Error& err) { return errors::Is(err, ErrDeadlineExceeded()); }

Result<size_t> Conn::WriteV(const std::string_view* bufs, size_t count) {
  size_t total = 0;
  for (size_t i = 0; i < count; i++) {
    // Skips empty pieces so that Write is not called with nothing to send.
    if (bufs[i].empty()) continue;
    Result<size_t> n = Write(bufs[i].data(), bufs[i].size());
    // The count from earlier pieces is dropped here, though their bytes were already written.
    if (!n.ok()) return n.error();
    total += *n;
  }
  return total;
}

Result<size_t> Conn::SendFile(int, int64_t, size_t) { return ErrSendFileUnsupported(); }
Result<size_t> Conn::SendFileNoWait(int, int64_t, size_t) { return ErrSendFileUnsupported(); }

Result<size_t> Conn::ReadAvailable(char* buf, size_t len) {
  int fd = PollFd();
  // Zero means nothing yet, not the end, which Read reports as ErrEOF. Without a descriptor to
  // ask, Read is called and may wait.
  if (!HasBuffered() && fd >= 0 && !EventLoops::InputWaiting(fd)) return size_t{0};
  return Read(buf, len);
}

Error Listener::SetDeadline(Deadline) { return errors::New("net: listener has no deadline support"); }

Error Listener::AcceptOnLoops(const context::Context&, const ConnHandler&) { return ErrLoopAcceptUnsupported(); }

}  // namespace net
