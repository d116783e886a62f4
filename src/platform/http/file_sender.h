#pragma once
// Sending response bodies from files. A writer that can hand a file's bytes
// to the kernel (sendfile on a plain connection) offers FileSender; every
// other writer gets the bytes read and written in chunks.
//
// FileSender is not found through Unwrapper: a wrapper that changes, buffers
// or counts body bytes must see them. A wrapper whose Write passes bytes on
// unchanged offers it by forwarding to SendFileRange on the writer it wraps.

#include <cstdint>

#include "platform/errors/result.h"
#include "platform/http/feature_cast.h"
#include "platform/http/reader_at.h"
#include "platform/http/response.h"

namespace http {

class FileSender {
 public:
  virtual ~FileSender() = default;
  // Sends len bytes of the open file fd from offset as body bytes, as Write
  // would (the header first). Gives len, or an error; ErrNotSupported with
  // nothing sent when this writer cannot do it now (the caller copies instead).
  virtual Result<int64_t> SendFile(int fd, int64_t offset, int64_t len) = 0;
  // SendFile without waiting for the connection: sends what it takes now, up to
  // len (0 when it takes nothing). ErrNotSupported, with nothing sent, when this
  // writer cannot (the caller uses SendFile). Writers that pass bytes on to
  // another writer say ErrNotSupported unless they check what this bypasses.
  virtual Result<int64_t> SendFileNoWait(int fd, int64_t offset, int64_t len) { return ErrNotSupported(); }
};

// dynamic_cast<FileSender*>(&w), without a search of the writer's classes on
// every call (see FeatureCast).
inline FileSender* AsFileSender(ResponseWriter& w) { return FeatureCast<FileSender>(w); }

// Writes len bytes of the open file fd from offset to w: through w's
// FileSender when it has one, else read and written in chunks. A file that
// ends early gives "unexpected EOF".
Result<int64_t> SendFileRange(ResponseWriter& w, int fd, int64_t offset, int64_t len);

// The same from any source: a file goes through SendFileRange.
Result<int64_t> CopyRange(ResponseWriter& w, ReaderAt& src, int64_t offset, int64_t len);

// While one lives, sends from fd on the calling thread may take it as an open
// regular file without asking the kernel: its maker opened it and checked it,
// and keeps it open until the scope ends (so the number cannot come to name
// anything else meanwhile).
class RegularFileScope {
 public:
  explicit RegularFileScope(int fd);
  ~RegularFileScope();
  RegularFileScope(const RegularFileScope&) = delete;
  RegularFileScope& operator=(const RegularFileScope&) = delete;
  // Whether a scope of this thread vouches for fd now.
  static bool Vouches(int fd);

 private:
  int fd_;
};

// Reading a file this large stalls an event loop: hand it off first.
inline constexpr int64_t kInlineFileBytes = 256 * 1024;

}  // namespace http
