#pragma once
// Destinations of encoded entries. Each Write gets one whole entry; writers that may be
// shared between threads take a lock of their own per write, so entries never interleave.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/logger/fn_ref.h"

namespace logger {

class JSONOut;
class LoopBatcher;

// Appends one whole entry to the output it is given.
using AppendFn = FnRef<JSONOut>;

class Writer {
 public:
  virtual ~Writer() = default;
  virtual errors::Error Write(std::string_view p) = 0;
  // Writes the entry that append appends, straight into the place it is written from
  // (the batch the calling thread gathers), so that it is not copied there: nullopt
  // when this writer cannot take it so now (append has not run), and the caller then
  // encodes the entry and calls Write. append must not log or wait.
  virtual std::optional<errors::Error> WriteInPlace(AppendFn append) {
    (void)append;
    return std::nullopt;
  }
  // The batcher WriteInPlace gathers entries into on event loops, when that is all it
  // does there (an entry too large for a batch going to Write): a caller that holds
  // this writer may gather into it itself. nullptr when there is none.
  virtual LoopBatcher* InPlaceBatcher() { return nullptr; }
  virtual errors::Error Sync() { return {}; }
  virtual errors::Error Close() { return {}; }
};

// The process's standard streams (one locked writer each; Close does nothing).
const std::shared_ptr<Writer>& Stderr();
const std::shared_ptr<Writer>& Stdout();
// Drops the bytes.
const std::shared_ptr<Writer>& Discard();

// Writes to a file descriptor under a lock; Close closes it when owned.
std::shared_ptr<Writer> NewFdWriter(int fd, bool owned);

// Serialises calls to w.
std::shared_ptr<Writer> Locked(std::shared_ptr<Writer> w);

// Keeps what is written, one string per Write (tests and small captures).
class MemoryWriter final : public Writer {
 public:
  errors::Error Write(std::string_view p) override;
  std::vector<std::string> Writes() const;
  std::string Text() const;
  void Reset();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

}  // namespace logger
