#include "quarn/instance_id.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/errors/errorf.h"
#include "quarn/dirs.h"

namespace quarn {

namespace {

// "op path: reason" with the reason lower-cased as the system's other messages are.
Error OSError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] + 32);
  return Errorf("%s %s: %s", op, path, reason);
}

// mkdir -p with mode for every directory it makes.
Error MkdirAll(const std::string& dir, mode_t mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return Error();
  std::filesystem::path p(dir);
  if (p.has_parent_path() && p.parent_path() != p) {
    QUARN_RETURN_IF_ERROR(MkdirAll(p.parent_path().string(), mode));
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return OSError("mkdir", dir, errno);
  return Error();
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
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
  return Error();
}

}  // namespace

InstanceIDResult InstanceID() {
  auto dir = AppDataDir();
  if (!dir.ok()) return {uuid::UUID(), dir.error()};
  std::string path = *dir + "/instance.uuid";

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return {uuid::UUID(), OSError("open", path, errno)};
    auto id = uuid::NewRandom();
    if (!id.ok()) return {uuid::UUID(), id.error()};
    if (Error e = MkdirAll(*dir, 0700)) return {*id, e};
    return {*id, WriteFile(path, id->String(), 0600)};
  }
  std::string data;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return {uuid::UUID(), OSError("read", path, e)};
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > 4096) break;  // far longer than any UUID form; the parser refuses it
  }
  ::close(fd);
  auto id = uuid::Parse(data);
  if (!id.ok()) return {uuid::UUID(), id.error()};
  return {*id, Error()};
}

}  // namespace quarn
