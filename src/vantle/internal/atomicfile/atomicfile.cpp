/*
 * Implements the file that replaces its target in one step. newFile creates a hidden temporary
 * file beside the target and hands its descriptor to an AtomicFile; writes go there until Close
 * renames it into place or Cancel removes it. closed_ marks the end of both paths and is guarded
 * by mu_, so the descriptor is closed once and not used afterwards.
 */
#include "vantle/internal/atomicfile/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "platform/errors/errorf.h"
#include "vantle/os_error.h"

namespace atomicfile {
namespace {

Error Closed() {
  static const Error err = errors::New("file is closed");
  return err;
}

// Owns the descriptor and the temporary file until Close or Cancel; whichever runs first settles
// the outcome.
class AtomicFile final : public File {
 public:
  AtomicFile(std::string target, std::string temp, int fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}

  // Has no effect after Close or Cancel; otherwise it removes the temporary file. An error cannot
  // be reported from here and is dropped.
  ~AtomicFile() override { (void)Cancel(); }

  Result<std::size_t> Write(std::string_view data) override {
    std::shared_lock lock(mu_);
    if (closed_) return Closed();
    std::size_t done = 0;
    // write may accept only part of the data: if 4 of 10 bytes are taken, done becomes 4 and the
    // next call offers the other 6.
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        // A signal interrupted the call before anything was written, so the same range is tried
        // again.
        if (errno == EINTR) continue;
        return vantle::PathError("write", temp_, errno);
      }
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  // Reads at the descriptor's current position, which writes move as well. A result of 0 means end
  // of file.
  Result<std::size_t> Read(char* buf, std::size_t len) override {
    std::shared_lock lock(mu_);
    if (closed_) return Closed();
    for (;;) {
      ssize_t n = ::read(fd_, buf, len);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return vantle::PathError("read", temp_, errno);
    }
  }

  Error Close() override {
    std::unique_lock lock(mu_);
    if (closed_) return Error();
    // Set before the steps that can fail, so a failed Close cannot be repeated and a later Cancel
    // does nothing. Each failure path below therefore has to remove the temporary file itself.
    closed_ = true;
    // The content must reach the disk before the rename; otherwise a crash could leave the
    // target's name on incomplete data.
    if (::fsync(fd_) != 0) {
      Error err = Errorf("failed to sync temp file %q: %w", temp_, vantle::PathError("sync", temp_, errno));
      ::close(fd_);
      ::unlink(temp_.c_str());
      return err;
    }
    if (::close(fd_) != 0) {
      Error err = Errorf("failed to close temp file %q: %w", temp_, vantle::PathError("close", temp_, errno));
      ::unlink(temp_.c_str());
      return err;
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      // Saved because the unlink that follows may overwrite errno.
      int e = errno;
      ::unlink(temp_.c_str());
      return Errorf("failed to rename %q to %q: %w", temp_, target_, vantle::PathError("rename", temp_, e));
    }
    return Error();
  }

  Error Cancel() override {
    std::unique_lock lock(mu_);
    if (closed_) return Error();
    closed_ = true;
    ::close(fd_);
    if (::unlink(temp_.c_str()) != 0) return vantle::PathError("remove", temp_, errno);
    return Error();
  }

 private:
  std::string target_;
  std::string temp_;
  int fd_;
  bool closed_ = false;
  std::shared_mutex mu_;  // reads and writes share it; Close and Cancel exclude them
};

}  // namespace

Result<std::unique_ptr<File>> newFile(std::string_view target, mode_t mode) {
  std::string t(target);
  std::string dir, base;
  if (auto slash = t.rfind('/'); slash == std::string::npos) {
    dir = ".";
    base = t;
  } else {
    // The root keeps its slash: "/x" gives dir "/" and base "x", while "a/b" gives "a" and "b". A
    // bare name uses ".".
    dir = slash == 0 ? "/" : t.substr(0, slash);
    base = t.substr(slash + 1);
  }
  // Same folder as the target, so that the rename stays on one file system.
  std::string temp = dir + (dir.back() == '/' ? "" : "/") + "." + base + ".tmp" + "XXXXXX";
  // Replaces the six X characters in temp with a unique suffix, so several writers of one target
  // get separate files. O_CLOEXEC keeps the descriptor out of programs started by exec.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    return Errorf("failed to create temp file: %w", vantle::PathError("open", temp, errno));
  }
  // mkostemp creates the file with mode 0600; fchmod sets the requested mode exactly, without the
  // umask.
  if (::fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return Errorf("failed to change temp file permissions: %w", vantle::PathError("chmod", temp, e));
  }
  return std::unique_ptr<File>(new AtomicFile(std::move(t), std::move(temp), fd));
}

}  // namespace atomicfile
