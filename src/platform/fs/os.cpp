/*
 * Gives failed system calls one error form, "op path: reason", and uses it while writing whole
 * files and creating directory chains.
 */
#include "platform/fs/os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/errors/errorf.h"

namespace fs {

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // Only a leading ASCII capital changes: 'N' (78) plus 32 is 'n' (110).
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] + 32);
  return Errorf("%s %s: %s", op, path, reason);
}

Error WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return PathError("open", path, errno);
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return PathError("write", path, e);
    }
    // A write may take only part of the data; the loop continues from there.
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return PathError("close", path, errno);
  return {};
}

Error MkdirAll(const std::string& dir, unsigned mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  std::filesystem::path p(dir);
  // Parents come first: "a/b" creates "a", then "a/b". The root is its own parent, which ends the
  // recursion.
  if (p.has_parent_path() && p.parent_path() != p) {
    if (Error e = MkdirAll(p.parent_path().string(), mode)) return e;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  return {};
}

}  // namespace fs
