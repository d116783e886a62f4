/*
 * Reads the stored UUID, or makes and saves one when the file is absent. Any other open, read or
 * parse failure is returned with a nil UUID and leaves the file as it is, so a damaged identity is
 * not silently replaced.
 */
#include "quarn/instance_id.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/errors/errorf.h"
#include "platform/fs/os.h"
#include "quarn/dirs.h"

namespace quarn {


InstanceIDResult InstanceID() {
  auto dir = AppDataDir();
  if (!dir.ok()) return {uuid::UUID(), dir.error()};
  std::string path = *dir + "/instance.uuid";

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return {uuid::UUID(), fs::PathError("open", path, errno)};
    auto id = uuid::NewRandom();
    if (!id.ok()) return {uuid::UUID(), id.error()};
    // From here on the new UUID is returned with any error, so the caller can still use it for
    // this run.
    if (Error e = fs::MkdirAll(*dir, 0700)) return {*id, e};
    return {*id, fs::WriteFile(path, id->String(), 0600)};
  }
  std::string data;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may change errno.
      int e = errno;
      ::close(fd);
      return {uuid::UUID(), fs::PathError("read", path, e)};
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
