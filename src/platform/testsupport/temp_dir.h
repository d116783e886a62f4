#pragma once
// For tests only: fresh directories and files of this run's own, so that copies of
// a test binary running side by side never share files, and removed again so that
// runs leave nothing behind.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

namespace temp_dir_internal {

// The folder every test directory and file goes under, without a trailing slash.
inline std::string Base() {
  std::string base = ::testing::TempDir();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

// A new directory base/prefix-XXXXXX (empty when it cannot be made).
inline std::string Make(const std::string& prefix) {
  std::string tmpl = Base() + "/" + prefix + "-XXXXXX";
  const char* made = ::mkdtemp(tmpl.data());
  return made != nullptr ? tmpl : std::string();
}

// Removes path and all it holds; a path already gone, or one that cannot be removed,
// is left as it is.
inline void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Directories removed when the list goes, each only by the process that added it:
// a forked child that calls exit() leaves its parent's directories alone, and its
// own are removed when it ends. Get() is the list of the whole process, which goes
// when the process ends.
class AtExit {
 public:
  static AtExit& Get() {
    static AtExit at_exit;
    return at_exit;
  }
  void Add(std::string path) {
    std::lock_guard<std::mutex> lock(mu_);
    paths_.emplace_back(::getpid(), std::move(path));
  }
  ~AtExit() {
    const pid_t self = ::getpid();
    for (const auto& [owner, path] : paths_) {
      if (owner == self) RemoveTree(path);
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<pid_t, std::string>> paths_;
};

}  // namespace temp_dir_internal

// A new directory under the test temp dir whose name starts with prefix; it lives
// until the test process ends, which removes it with all it holds.
inline std::string MakeTempDir(const std::string& prefix) {
  std::string dir = temp_dir_internal::Make(prefix);
  if (!dir.empty()) temp_dir_internal::AtExit::Get().Add(dir);
  return dir;
}

// A new directory under the test temp dir whose name starts with prefix, removed
// with all it holds when the object goes (only by the process that made it).
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) : path_(temp_dir_internal::Make(prefix)) {}
  ~TempDir() {
    if (::getpid() == owner_) temp_dir_internal::RemoveTree(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of name inside the directory.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  pid_t owner_ = ::getpid();
};

// A new file base/prefix-XXXXXX<suffix> made by mkstemp, open for writing through
// fd() until Close(); closed and unlinked when the object goes.
class TempFile {
 public:
  explicit TempFile(const std::string& prefix, const std::string& suffix = "") {
    path_ = temp_dir_internal::Base() + "/" + prefix + "-XXXXXX" + suffix;
    fd_ = ::mkstemps(path_.data(), static_cast<int>(suffix.size()));
    if (fd_ < 0) path_.clear();
  }
  ~TempFile() {
    Close();
    if (!path_.empty() && ::getpid() == owner_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
  pid_t owner_ = ::getpid();
};

}  // namespace testsupport
