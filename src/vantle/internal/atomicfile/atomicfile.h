#pragma once
// A file that appears under its name only whole: writes go to a temporary file in
// the same folder, which Close syncs and renames over the target. Readers of the
// target see the old content or the new, never part of it.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/result.h"

namespace atomicfile {

class File {
 public:
  virtual ~File() = default;
  // Drops the temporary file; the target stays as it was. No-op after Close/Cancel.
  virtual Error Cancel() = 0;
  // Syncs, closes and renames the temporary file over the target. No-op after Close/Cancel.
  virtual Error Close() = 0;
  virtual Result<std::size_t> Read(char* buf, std::size_t len) = 0;
  // Writes all of data or fails.
  virtual Result<std::size_t> Write(std::string_view data) = 0;
};

// Creates the temporary file for target with the given mode. A File destroyed
// without Close is cancelled.
Result<std::unique_ptr<File>> newFile(std::string_view target, mode_t mode);

}  // namespace atomicfile
