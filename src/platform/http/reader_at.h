#pragma once
// Random-access byte sources, as ranged responses are cut from them.

#include <cstdint>
#include <string_view>

#include "platform/errors/result.h"

namespace http {

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads up to len bytes at off; fewer only at the end (0 past it).
  virtual Result<size_t> ReadAt(char* buf, size_t len, int64_t off) = 0;
  // An open file holding the same bytes, for writers that send files
  // themselves; -1 when there is none.
  virtual int FileDescriptor() const { return -1; }
};

// An open file, read with pread (its offset is left alone); not owned.
class FileReaderAt final : public ReaderAt {
 public:
  explicit FileReaderAt(int fd) : fd_(fd) {}
  Result<size_t> ReadAt(char* buf, size_t len, int64_t off) override;
  int FileDescriptor() const override { return fd_; }

 private:
  int fd_;
};

// Bytes in memory; not owned.
class StringReaderAt final : public ReaderAt {
 public:
  explicit StringReaderAt(std::string_view data) : data_(data) {}
  Result<size_t> ReadAt(char* buf, size_t len, int64_t off) override;
  std::string_view Bytes() const { return data_; }

 private:
  std::string_view data_;
};

}  // namespace http
