#include "quarn/pidfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/errors/errorf.h"

namespace quarn {

namespace {

std::mutex& PathMu() {
  static std::mutex mu;
  return mu;
}
std::string& Remembered() {
  static std::string path;
  return path;
}

// "op path: reason" with the reason lower-cased as the system's other messages are.
Error OSError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] + 32);
  return Errorf("%s %s: %s", op, path, reason);
}

}  // namespace

Error PIDFile(std::string_view path_view) {
  std::string path(path_view);
  std::string data = std::to_string(::getpid()) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return OSError("open", path, errno);
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return OSError("write", path, e);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return OSError("close", path, errno);
  std::lock_guard<std::mutex> lock(PathMu());
  Remembered() = std::move(path);
  return Error();
}

std::string PIDFilePath() {
  std::lock_guard<std::mutex> lock(PathMu());
  return Remembered();
}

}  // namespace quarn
