#pragma once
// FileStorage keeps every key as a file under one root folder and coordinates
// instances (and tasks of one process) through lock files in "locks". It holds no
// state besides its root: any number of values may point at one folder.
//
// A lock file records its owner: Unlock removes only a lock file this process
// created and still owns, and the refresher that keeps a lock fresh stops as soon
// as the file at its path belongs to someone else. Removing a lock file (stale, or
// by its owner) happens under flock on that very file after checking that its name
// still names it, so that waiters racing over one stale file never remove the fresh
// lock one of them has just created.

#include <string>
#include <string_view>

#include "vantle/storage.h"

namespace vantle {

class FileStorage final : public Storage, public TryLocker {
 public:
  FileStorage() = default;
  explicit FileStorage(std::string path) : Path(std::move(path)) {}

  std::string Path;

  // The file of a key under Path; ".." parts of the key stop at Path.
  std::string Filename(std::string_view key) const;

  Error Delete(const context::Context& ctx, std::string_view key) override;
  bool Exists(const context::Context& ctx, std::string_view key) override;
  Result<std::vector<std::string>> List(const context::Context& ctx, std::string_view prefix,
                                        bool recursive) override;
  Result<std::string> Load(const context::Context& ctx, std::string_view key) override;
  Error Lock(const context::Context& ctx, std::string_view name) override;
  Result<KeyInfo> Stat(const context::Context& ctx, std::string_view key) override;
  Error Store(const context::Context& ctx, std::string_view key, std::string_view value) override;
  Error Unlock(const context::Context& ctx, std::string_view name) override;
  Result<bool> TryLock(const context::Context& ctx, std::string_view name) override;

  // "FileStorage:" followed by Path.
  std::string String() const override;
  std::string_view TypeName() const override { return "*vantle.FileStorage"; }

  // The lock file of a lock name: Path/locks/Safe(name).lock.
  std::string lockFilename(std::string_view name) const;

 private:
  Result<bool> obtainLock(const context::Context& ctx, std::string_view name, int attempts);
};

// Given by Unlock when the lock file of the name exists but this process does not
// own it (it was never taken here, or it went stale and another holder took it).
// Wraps ErrNotExist(): from this process's point of view the lock does not exist.
const Error& ErrLockNotHeld();

// The token this process writes as the owner of its lock files.
const std::string& ProcessLockOwner();

// HOME; else HOMEDRIVE followed by HOMEPATH; else USERPROFILE; else ".".
std::string homeDir();
// The library's own default folder: XDG_DATA_HOME (or homeDir/.local/share) joined with "vantle".
std::string dataDir();

}  // namespace vantle
