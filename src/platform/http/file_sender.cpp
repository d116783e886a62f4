#include "platform/http/file_sender.h"

#include <algorithm>
#include <memory>
#include <typeinfo>

#include "platform/errors/errorf.h"
#include "platform/task/blocking.h"

namespace http {

namespace {

const Error& ErrUnexpectedEOF() {
  static const Error e = errors::New("unexpected EOF");
  return e;
}

Result<int64_t> CopyInChunks(ResponseWriter& w, ReaderAt& src, int64_t offset, int64_t len) {
  // Small bodies (the common case) copy through the stack, large ones through
  // a bigger buffer that saves calls.
  constexpr int64_t kSmall = 16 * 1024, kChunk = 64 * 1024;
  char small[kSmall];
  std::unique_ptr<char[]> large;
  char* buf = small;
  int64_t chunk = kSmall;
  if (len > kSmall) {
    large.reset(new char[kChunk]);
    buf = large.get();
    chunk = kChunk;
  }
  int64_t done = 0;
  while (done < len) {
    size_t want = static_cast<size_t>(std::min(len - done, chunk));
    Result<size_t> n = src.ReadAt(buf, want, offset + done);
    if (!n.ok()) return n.error();
    if (*n == 0) return ErrUnexpectedEOF();
    Result<size_t> m = w.Write(std::string_view(buf, *n));
    if (!m.ok()) return m.error();
    done += static_cast<int64_t>(*n);
  }
  return done;
}

// The descriptor the innermost live scope of this thread vouches for, -1 for none.
// Requests that take turns on one thread (fibers) may each open a scope: a scope
// clears only its own descriptor, so one ending never leaves another's behind
// (at worst a later send checks the file itself).
thread_local int t_regular_fd = -1;

}  // namespace

RegularFileScope::RegularFileScope(int fd) : fd_(fd) { t_regular_fd = fd; }

RegularFileScope::~RegularFileScope() {
  if (t_regular_fd == fd_) t_regular_fd = -1;
}

bool RegularFileScope::Vouches(int fd) { return fd >= 0 && t_regular_fd == fd; }

Result<int64_t> SendFileRange(ResponseWriter& w, int fd, int64_t offset, int64_t len) {
  if (offset < 0 || len < 0) return errors::New("http: negative file range");
  if (len == 0) return int64_t{0};
  if (auto* s = AsFileSender(w)) {
    Result<int64_t> n = s->SendFile(fd, offset, len);
    if (n.ok() || !errors::Is(n.error(), ErrNotSupported())) return n;
  }
  if (len > kInlineFileBytes) task::BeforeLongWork();
  FileReaderAt file(fd);
  return CopyInChunks(w, file, offset, len);
}

Result<int64_t> CopyRange(ResponseWriter& w, ReaderAt& src, int64_t offset, int64_t len) {
  if (src.FileDescriptor() >= 0) return SendFileRange(w, src.FileDescriptor(), offset, len);
  if (offset < 0 || len < 0) return errors::New("http: negative range");
  if (len == 0) return int64_t{0};
  // Bytes in memory go in one write: the writer frames and sends them at once.
  if (auto* mem = dynamic_cast<StringReaderAt*>(&src)) {
    std::string_view b = mem->Bytes();
    if (offset > static_cast<int64_t>(b.size()) || len > static_cast<int64_t>(b.size()) - offset) {
      return errors::New("unexpected EOF");
    }
    Result<size_t> n = w.Write(b.substr(static_cast<size_t>(offset), static_cast<size_t>(len)));
    if (!n.ok()) return n.error();
    return static_cast<int64_t>(*n);
  }
  return CopyInChunks(w, src, offset, len);
}

}  // namespace http
