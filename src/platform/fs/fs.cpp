/*
 * Serves files from the operating system and keeps a locked table of named file systems. Opening
 * yields an OsFile that owns its descriptor, and failed system calls become PathError values.
 * Register and Unregister change the table under an exclusive lock and move a version counter.
 * Lookup answers repeats from a per-thread copy while map, version and name are unchanged, and
 * otherwise goes through Get, which takes the lock.
 */
#include "platform/fs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/errors/errorf.h"
#include "platform/fs/os.h"

namespace fs {

namespace {

// Trailing slashes go first: "/a/b/" becomes "/a/b", and the part after the last slash is "b". The
// root stays "/", because the loop keeps one character and a single character is returned whole.
std::string_view Base(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos || name.size() == 1 ? name : name.substr(slash + 1);
}

FileInfo InfoOf(std::string_view name, const struct stat& st) {
  FileInfo fi;
  fi.name = std::string(Base(name));
  fi.size = st.st_size;
  // Drops the file type bits, which is_dir reports instead; setuid, setgid and sticky stay along
  // with the permissions.
  fi.mode = st.st_mode & 07777;
  fi.mod_time = timeutil::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  fi.is_dir = S_ISDIR(st.st_mode);
  return fi;
}

class OsFile final : public File {
 public:
  OsFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OsFile() override { (void)Close(); }
  Result<size_t> Read(char* buf, size_t len) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf, len);
      if (n >= 0) return static_cast<size_t>(n);
      // A read interrupted by a signal before any data arrived is tried again.
      if (errno != EINTR) return PathError("read", name_, errno);
    }
  }
  Result<FileInfo> Stat() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return PathError("stat", name_, errno);
    return InfoOf(name_, st);
  }
  Error Close() override {
    if (fd_ < 0) return errors::New("close " + name_ + ": file already closed");
    ::close(fd_);
    // Marks the file closed, so a second Close, or the destructor after an explicit one, cannot
    // close a descriptor number that has since been reused.
    fd_ = -1;
    return {};
  }

 private:
  int fd_;
  std::string name_;
};

}  // namespace

Result<std::shared_ptr<File>> OsFS::Open(std::string_view name) {
  std::string n(name);
  int fd = ::open(n.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", name, errno);
  return std::shared_ptr<File>(std::make_shared<OsFile>(fd, std::move(n)));
}

Result<FileInfo> OsFS::Stat(std::string_view name) const {
  struct stat st {};
  if (::stat(std::string(name).c_str(), &st) != 0) return PathError("stat", name, errno);
  return InfoOf(name, st);
}

Result<std::vector<FileInfo>> OsFS::ReadDir(std::string_view name) const {
  std::string dir(name);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return PathError("open", name, errno);
  std::vector<FileInfo> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    // Links are not followed, so a link to a directory is listed with is_dir false. An entry that
    // cannot be examined, for example one removed since readdir, is left out without failing the
    // listing.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(InfoOf(n, st));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

Result<std::string> OsFS::ReadFile(std::string_view name) const {
  // Open is not const, so this const method goes through a local OsFS, which has no state to
  // differ.
  OsFS self;
  auto f = self.Open(name);
  if (!f.ok()) return f.error();
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = (*f)->Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

const std::shared_ptr<wrapperFs>& DefaultFS() {
  static const std::shared_ptr<wrapperFs> def = std::make_shared<wrapperFs>("default", std::make_shared<OsFS>());
  return def;
}

namespace {
std::string_view Normal(std::string_view name) { return name.empty() ? std::string_view("default") : name; }

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

std::shared_ptr<FS> FileSystemMap::Default() { return Get("default").first; }

std::pair<std::shared_ptr<FS>, bool> FileSystemMap::Get(std::string_view name) {
  name = Normal(name);
  const std::string_view key = TrimSpace(name);
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    if (auto it = m_.find(key); it != m_.end()) return {it->second, true};
  }
  if (name != "default") return {nullptr, false};
  std::unique_lock<std::shared_mutex> l(mu_);
  // Another thread may have registered "default" after the shared lock was released; try_emplace
  // then keeps that entry.
  auto [it, inserted] = m_.try_emplace("default", DefaultFS());
  return {it->second, true};
}

uint64_t FileSystemMap::NextId() {
  static std::atomic<uint64_t> next{1};
  // Only uniqueness matters, so relaxed order is enough. Ids start at 1, which leaves 0 to mean no
  // map in Lookup.
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::pair<FS*, bool> FileSystemMap::Lookup(std::string_view name) {
  struct Last {
    uint64_t map = 0, version = 0;
    std::string name;
    std::shared_ptr<FS> fsys;
    bool found = false;
  };
  // One slot per thread, shared by all maps: using two maps in turn misses each time. Its
  // shared_ptr keeps the returned file system alive even after another thread unregisters it.
  thread_local Last last;
  // Read before Get. If the map changes in between, the result is stored under the old version and
  // the next Lookup fetches again; reading it afterwards could label an old result as current.
  const uint64_t version = version_.load(std::memory_order_acquire);
  if (last.map == id_ && last.version == version && last.name == name) return {last.fsys.get(), last.found};
  auto [fsys, found] = Get(name);
  last.map = id_;
  last.version = version;
  last.name.assign(name);
  last.fsys = std::move(fsys);
  last.found = found;
  return {last.fsys.get(), last.found};
}

void FileSystemMap::Register(std::string_view name, std::shared_ptr<FS> fsys) {
  name = Normal(name);
  if (!fsys) {
    Unregister(name);
    return;
  }
  auto entry = std::make_shared<wrapperFs>(std::string(name), std::move(fsys));
  std::unique_lock<std::shared_mutex> l(mu_);
  m_.insert_or_assign(std::string(name), std::move(entry));
  version_.fetch_add(1, std::memory_order_release);
}

void FileSystemMap::Unregister(std::string_view name) {
  name = Normal(name);
  std::unique_lock<std::shared_mutex> l(mu_);
  // Moves even when the name turns out to be absent, which costs other threads no more than a
  // fresh Get.
  version_.fetch_add(1, std::memory_order_release);
  if (name == "default") {
    m_.insert_or_assign(std::string("default"), DefaultFS());
    return;
  }
  if (auto it = m_.find(name); it != m_.end()) m_.erase(it);
}

}  // namespace fs
