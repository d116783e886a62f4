#pragma once
// Read-only file systems over "/"-separated names, the operating system's one, and the
// table of named file systems that one configuration keeps.

#include <cstdint>
#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/result.h"
#include "platform/timeutil/time.h"

namespace fs {

struct FileInfo {
  std::string name;  // base name
  int64_t size = 0;
  uint32_t mode = 0;  // permission bits
  timeutil::Time mod_time;
  bool is_dir = false;
};

class File {
 public:
  virtual ~File() = default;
  // At least one byte, 0 at the end, or an error.
  virtual Result<size_t> Read(char* buf, size_t len) = 0;
  virtual Result<FileInfo> Stat() = 0;
  virtual Error Close() = 0;
};

// A read-only file system; Open is its one required operation.
class FS {
 public:
  virtual ~FS() = default;
  virtual Result<std::shared_ptr<File>> Open(std::string_view name) = 0;
};

// The operating system's file system: names are passed to it unchanged (absolute, or
// relative to the working directory).
class OsFS final : public FS {
 public:
  Result<std::shared_ptr<File>> Open(std::string_view name) override;
  Result<FileInfo> Stat(std::string_view name) const;
  // Entries sorted by name.
  Result<std::vector<FileInfo>> ReadDir(std::string_view name) const;
  Result<std::string> ReadFile(std::string_view name) const;
};

// Named file systems of one configuration.
class FileSystems {
 public:
  virtual ~FileSystems() = default;
  virtual std::shared_ptr<FS> Default() = 0;
  // (none, false) for a name never registered.
  virtual std::pair<std::shared_ptr<FS>, bool> Get(std::string_view name) = 0;
  virtual void Register(std::string_view name, std::shared_ptr<FS> fsys) = 0;
  virtual void Unregister(std::string_view name) = 0;
};

// A map entry: its key and the file system it forwards Open to.
class wrapperFs final : public FS {
 public:
  wrapperFs(std::string key, std::shared_ptr<FS> fsys) : key_(std::move(key)), fs_(std::move(fsys)) {}
  Result<std::shared_ptr<File>> Open(std::string_view name) override { return fs_->Open(name); }
  const std::string& Key() const { return key_; }
  const std::shared_ptr<FS>& Inner() const { return fs_; }

 private:
  std::string key_;
  std::shared_ptr<FS> fs_;
};

// The "default" entry around OsFS, shared by every map.
const std::shared_ptr<wrapperFs>& DefaultFS();

// Safe for any number of tasks at once; "" means "default", which stands for the
// operating system's file system unless something else is registered under it.
class FileSystemMap final : public FileSystems {
 public:
  std::shared_ptr<FS> Default() override;
  std::pair<std::shared_ptr<FS>, bool> Get(std::string_view name) override;
  void Register(std::string_view name, std::shared_ptr<FS> fsys) override;
  void Unregister(std::string_view name) override;
  // Get for the request path, without its lock and reference count: what the
  // calling thread's last look-up in this map found, while the map has not
  // changed since. The file system stays valid until the thread's next Lookup.
  std::pair<FS*, bool> Lookup(std::string_view name);

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<wrapperFs>, std::less<>> m_;
  const uint64_t id_ = NextId();       // never reused, unlike the map's address
  std::atomic<uint64_t> version_{0};  // moves with every change of m_
  static uint64_t NextId();
};

}  // namespace fs
