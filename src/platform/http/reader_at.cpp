/*
 * Fills a buffer at an offset from a file or from memory, with a short count only at the end of
 * the data.
 */
#include "platform/http/reader_at.h"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "platform/errors/errorf.h"

namespace http {

Result<size_t> FileReaderAt::ReadAt(char* buf, size_t len, int64_t off) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd_, buf + got, len - got, static_cast<off_t>(off) + static_cast<off_t>(got));
    if (n < 0) {
      // A signal interrupted the call before it read anything; bytes already gathered stay and the
      // read is repeated.
      if (errno == EINTR) continue;
      return Errorf("read: %s", std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Result<size_t> StringReaderAt::ReadAt(char* buf, size_t len, int64_t off) {
  if (off < 0) return errors::New("http: negative offset");
  // Negative offsets are gone by now, so the cast keeps the value.
  if (static_cast<uint64_t>(off) >= data_.size()) return size_t{0};
  size_t n = std::min(len, data_.size() - static_cast<size_t>(off));
  std::memcpy(buf, data_.data() + off, n);
  return n;
}

}  // namespace http
