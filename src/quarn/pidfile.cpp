/*
 * Writes this process's ID to a file and, behind a mutex, keeps the path of the last successful
 * write for later callers.
 */
#include "quarn/pidfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/errors/errorf.h"
#include "platform/fs/os.h"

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

}  // namespace

Error PIDFile(std::string_view path_view) {
  std::string path(path_view);
  std::string data = std::to_string(::getpid()) + "\n";
  // Returning before the lock is what leaves an earlier path in place on failure.
  if (Error e = fs::WriteFile(path, data, 0600)) return e;
  std::lock_guard<std::mutex> lock(PathMu());
  Remembered() = std::move(path);
  return Error();
}

std::string PIDFilePath() {
  std::lock_guard<std::mutex> lock(PathMu());
  return Remembered();
}

}  // namespace quarn
