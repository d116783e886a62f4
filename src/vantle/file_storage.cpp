#include "vantle/file_storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "platform/errors/errorf.h"
#include "platform/task/pool.h"
#include "vantle/internal/atomicfile/atomicfile.h"
#include "platform/slashpath/slashpath.h"
#include "vantle/keys.h"
#include "vantle/lockfile.h"
#include "vantle/log.h"

namespace vantle {
namespace {

// ---- small file helpers ----

std::string DirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p with the given mode for every folder it creates.
Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", path, ENOTDIR);
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    QUARN_RETURN_IF_ERROR(MkdirAll(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Another writer may have made it meanwhile.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", path, e);
  }
  return Error();
}

// Reads up to limit bytes; size_hint (the file's size when known) saves regrowing.
Result<std::string> ReadFd(int fd, const std::string& path, std::size_t limit, std::size_t size_hint = 0) {
  std::string data;
  std::size_t len = 0;
  data.resize(std::min(limit, std::max<std::size_t>(size_hint + 1, 512)));
  while (len < limit) {
    if (len == data.size()) data.resize(std::min(limit, data.size() * 2));
    ssize_t n = ::read(fd, data.data() + len, data.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  data.resize(len);
  return data;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  struct stat st;
  std::size_t hint = (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ? static_cast<std::size_t>(st.st_size) : 0;
  auto data = ReadFd(fd, path, SIZE_MAX, hint);
  ::close(fd);
  return data;
}

Error WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

// Removes path and everything under it; a missing path is no error.
Error RemoveAll(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error();
    return PathError("lstat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
      if (errno == ENOENT) return Error();
      return PathError("open", path, errno);
    }
    std::vector<std::string> names;
    while (struct dirent* ent = ::readdir(dir)) {
      std::string_view n = ent->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    ::closedir(dir);
    for (const auto& n : names) QUARN_RETURN_IF_ERROR(RemoveAll(path + "/" + n));
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return PathError("unlinkat", path, errno);
    return Error();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("unlinkat", path, errno);
  return Error();
}

Result<std::vector<std::string>> SortedNames(const std::string& dir_path) {
  DIR* dir = ::opendir(dir_path.c_str());
  if (!dir) return PathError("open", dir_path, errno);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// ---- flock on lock files ----
//
// Every removal of a lock file by name happens under an exclusive flock on that file,
// after checking that the name still names it. Without that, two waiters that both
// found the same stale file could each remove "it", the second removing the fresh lock
// the first had just created in its place, and both would hold the lock.
//
// Writers of a lock file (its creator, its refresher) write under the exclusive flock
// and waiters read under the shared one, so that a waiter never reads a live holder's
// file empty or cut short and takes it for a crashed holder's.

enum class Flock { kHeld, kBusy, kUnsupported };

Flock TryFlock(int fd, int mode = LOCK_EX) {
  for (;;) {
    if (::flock(fd, mode | LOCK_NB) == 0) return Flock::kHeld;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Flock::kBusy;
    return Flock::kUnsupported;  // a file system without flock: remove unguarded
  }
}

// Whether path still names the file open as fd.
bool StillNames(int fd, const std::string& path) {
  struct stat open_st, path_st;
  if (::fstat(fd, &open_st) != 0 || ::lstat(path.c_str(), &path_st) != 0) return false;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// ---- lock ownership within this process ----

// One lock file this process created and (as far as it knows) still owns.
struct HeldFile {
  std::mutex mu;  // serialises the refresher's pass with Unlock's check-and-remove
  std::string owner;
  bool released = false;
  context::CancelFunc stop_refresher;
};

struct OwnedLocks {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<HeldFile>, std::less<>> by_path;
};

OwnedLocks& owned_locks() {
  static OwnedLocks* o = new OwnedLocks();  // refreshers may outlive static destruction
  return *o;
}

std::shared_ptr<HeldFile> FindHeld(const std::string& path) {
  std::lock_guard lock(owned_locks().mu);
  auto it = owned_locks().by_path.find(path);
  return it == owned_locks().by_path.end() ? nullptr : it->second;
}

// Forgets held unless a newer entry took its place. Call with held->mu locked.
void ForgetHeld(const std::string& path, const std::shared_ptr<HeldFile>& held) {
  held->released = true;
  if (held->stop_refresher) held->stop_refresher();
  std::lock_guard lock(owned_locks().mu);
  auto it = owned_locks().by_path.find(path);
  if (it != owned_locks().by_path.end() && it->second == held) owned_locks().by_path.erase(it);
}

std::string NewOwnerToken() {
  static std::atomic<uint64_t> seq{0};
  return ProcessLockOwner() + "/" + std::to_string(seq.fetch_add(1) + 1);
}

// ---- lock file maintenance ----

struct Freshness {
  bool done;
  Error err;
};

// Rewrites "updated" of the lock file when it is still owned by owner.
Freshness updateLockfileFreshness(const context::Context& ctx, const std::string& path, const std::string& owner) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {true, Error()};  // released
    return {true, PathError("open", path, errno)};
  }
  FdCloser closer{fd};
  // Readers and stale-removers hold the flock for microseconds.
  Flock flocked;
  while ((flocked = TryFlock(fd)) == Flock::kBusy) {
    if (context::Sleep(ctx, timeutil::Millisecond)) return {true, Error()};  // unlocked
  }
  // Removed as stale meanwhile: whatever stands there now is not ours.
  if (flocked == Flock::kHeld && !StillNames(fd, path)) return {true, Error()};
  auto data = ReadFd(fd, path, 2048);
  if (!data.ok()) return {true, data.error()};
  auto meta = DecodeLockMeta(*data);
  if (!meta.ok()) return {true, meta.error()};
  // Another holder's file now stands at this path: it is not ours to refresh.
  if (meta->owner != owner) return {true, Error()};
  if (::lseek(fd, 0, SEEK_SET) != 0) return {true, PathError("seek", path, errno)};
  meta->updated = timeutil::Time::Now();
  // Overwritten first and cut to length after, never cut to zero first: a holder
  // killed in between leaves a whole object (a longer old one leaves a tail after
  // it, which readers skip), not an empty file that waiters take over at once.
  const std::string content = EncodeLockMeta(*meta);
  if (Error err = WriteAll(fd, path, content)) return {false, err};
  if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) return {true, PathError("truncate", path, errno)};
  // The flush is slow and needs no flock: waiters may read the new content already.
  if (flocked == Flock::kHeld) ::flock(fd, LOCK_UN);
  if (::fsync(fd) != 0) return {false, PathError("sync", path, errno)};
  return {false, Error()};
}

// The task's stack where a failure was caught, at most 128 KiB of it.
std::string Stack() {
  std::string stack = logger::TakeStacktrace(1);
  if (stack.size() > 128 * 1024) stack.resize(128 * 1024);
  return stack;
}

void keepLockfileFresh(const std::string& path, const std::shared_ptr<HeldFile>& held, const context::Context& ctx) {
  try {
    for (;;) {
      if (context::Sleep(ctx, GetLockTiming().refresh_every)) return;  // unlocked
      std::unique_lock lock(held->mu);
      if (held->released) return;
      Freshness f = updateLockfileFreshness(ctx, path, held->owner);
      if (f.err) {
        lock.unlock();
        DefaultLogger().Error(
            text::Sprintf("Keeping lock file fresh: %v - terminating lock maintenance (lockfile: %s)", f.err, path));
        return;
      }
      if (f.done) {
        // Released elsewhere or taken over: this process no longer holds it.
        ForgetHeld(path, held);
        return;
      }
    }
  } catch (const std::exception& e) {
    DefaultLogger().Error(text::Sprintf("active locking: %v\n%s", e.what(), Stack()));
  } catch (...) {
    DefaultLogger().Error(text::Sprintf("active locking: %v\n%s", "unknown failure", Stack()));
  }
}

// Creates the lock file exclusively; on success this process owns it and keeps it fresh.
Error createLockfile(const context::Context& ctx, const std::string& path) {
  (void)MkdirAll(DirName(path), 0700);  // a failure shows in the open below
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return PathError("open", path, errno);
  // Written under flock, so that a waiter that takes this still-empty file for a
  // crashed holder's cannot remove it between our check and our write.
  Flock flocked;
  while ((flocked = TryFlock(fd)) == Flock::kBusy) {
    if (context::Sleep(ctx, timeutil::Millisecond)) break;
  }
  if (flocked == Flock::kHeld && !StillNames(fd, path)) {
    // Removed as an empty lock file before we could write it: someone else's turn.
    ::close(fd);
    return PathError("open", path, EEXIST);
  }
  auto held = std::make_shared<HeldFile>();
  held->owner = NewOwnerToken();
  LockMeta meta;
  meta.created = timeutil::Time::Now().Round0();
  meta.updated = meta.created;
  meta.owner = held->owner;
  Error err = WriteAll(fd, path, EncodeLockMeta(meta));
  // Whole now: waiters may read it while it is flushed.
  if (!err && flocked == Flock::kHeld) ::flock(fd, LOCK_UN);
  if (!err && ::fsync(fd) != 0) err = PathError("sync", path, errno);
  ::close(fd);
  if (err) return err;

  auto [refresh_ctx, cancel] = context::WithCancel(context::Background());
  held->stop_refresher = cancel;
  std::shared_ptr<HeldFile> previous;
  {
    std::lock_guard lock(owned_locks().mu);
    auto& slot = owned_locks().by_path[path];
    previous = std::move(slot);
    slot = held;
  }
  if (previous) {
    // A lock of ours that went stale and was taken away before: it is gone for good.
    std::lock_guard lock(previous->mu);
    previous->released = true;
    if (previous->stop_refresher) previous->stop_refresher();
  }
  task::Go([path, held, ctx = refresh_ctx] { keepLockfileFresh(path, held, ctx); });
  return Error();
}

}  // namespace

const Error& ErrLockNotHeld() {
  static const Error err = errors::Wrap("lock file is not held by this process", ErrNotExist());
  return err;
}

const std::string& ProcessLockOwner() {
  static const std::string owner = [] {
    char host[256] = {0};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    std::random_device rd;
    uint64_t r = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    return text::Sprintf("%s:%d:%016x", host, static_cast<long long>(::getpid()), r);
  }();
  return owner;
}

std::string homeDir() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  if (std::string home = env("HOME"); !home.empty()) return home;
  std::string drive = env("HOMEDRIVE"), path = env("HOMEPATH");
  if (!drive.empty() && !path.empty()) return drive + path;
  if (std::string profile = env("USERPROFILE"); !profile.empty()) return profile;
  return ".";
}

std::string dataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base = (xdg && *xdg) ? std::string(xdg) : slashpath::Join({homeDir(), ".local", "share"});
  return slashpath::Join({base, "vantle"});
}

std::string FileStorage::Filename(std::string_view key) const {
  // Rooted cleaning first, so that ".." parts of a key stop at Path.
  std::string rooted = "/";
  rooted.append(key);
  std::string rel = slashpath::Clean(rooted).substr(1);
  if (Path.empty()) return rel.empty() ? "." : rel;
  return slashpath::Join({Path, rel});
}

std::string FileStorage::String() const { return "FileStorage:" + Path; }

std::string FileStorage::lockFilename(std::string_view name) const {
  std::string file = Safe(name);
  file.append(".lock");
  return slashpath::Join({Path.empty() ? std::string_view(".") : std::string_view(Path), "locks", file});
}

bool FileStorage::Exists(const context::Context&, std::string_view key) {
  struct stat st;
  if (::stat(Filename(key).c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

Error FileStorage::Store(const context::Context&, std::string_view key, std::string_view value) {
  std::string filename = Filename(key);
  QUARN_RETURN_IF_ERROR(MkdirAll(DirName(filename), 0700));
  auto file = atomicfile::newFile(filename, 0600);
  if (!file.ok()) return file.error();
  auto written = (*file)->Write(value);
  if (!written.ok()) {
    (void)(*file)->Cancel();
    return written.error();
  }
  return (*file)->Close();
}

Result<std::string> FileStorage::Load(const context::Context&, std::string_view key) {
  return ReadFile(Filename(key));
}

Error FileStorage::Delete(const context::Context&, std::string_view key) { return RemoveAll(Filename(key)); }

Result<KeyInfo> FileStorage::Stat(const context::Context&, std::string_view key) {
  std::string filename = Filename(key);
  struct stat st;
  if (::stat(filename.c_str(), &st) != 0) return PathError("stat", filename, errno);
  KeyInfo info;
  info.Key = std::string(key);
  info.Modified = timeutil::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  info.Size = st.st_size;
  info.IsTerminal = !S_ISDIR(st.st_mode);
  return info;
}

Result<std::vector<std::string>> FileStorage::List(const context::Context& ctx, std::string_view prefix,
                                                   bool recursive) {
  const std::string root = Filename(prefix);
  std::vector<std::string> keys;
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return PathError("lstat", root, errno);
  if (!S_ISDIR(st.st_mode)) return keys;

  // Depth first, entries of each folder in lexical order.
  struct Walker {
    const context::Context& ctx;
    std::string_view prefix;
    bool recursive;
    std::vector<std::string>& keys;

    Error Walk(const std::string& dir, const std::string& rel) {
      auto names = SortedNames(dir);
      if (!names.ok()) return names.error();
      for (const std::string& name : *names) {
        if (ctx.Done()) return ctx.Err();
        std::string path = dir + "/" + name;
        std::string child_rel = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return PathError("lstat", path, errno);
        keys.push_back(slashpath::Join({prefix, child_rel}));
        if (S_ISDIR(st.st_mode) && recursive) QUARN_RETURN_IF_ERROR(Walk(path, child_rel));
      }
      return Error();
    }
  };
  Walker walker{ctx, prefix, recursive, keys};
  if (Error err = walker.Walk(root, "")) return err;
  return keys;
}

Error FileStorage::Lock(const context::Context& ctx, std::string_view name) {
  auto obtained = obtainLock(ctx, name, -1);
  if (!obtained.ok()) return obtained.error();
  return Error();
}

Result<bool> FileStorage::TryLock(const context::Context& ctx, std::string_view name) {
  return obtainLock(ctx, name, 2);
}

Result<bool> FileStorage::obtainLock(const context::Context& ctx, std::string_view name, int attempts) {
  const std::string filename = lockFilename(name);
  const LockTiming timing = GetLockTiming();
  int empty_reads = 0;
  for (int pass = 0; attempts < 0 || pass < attempts; ++pass) {
    Error err = createLockfile(ctx, filename);
    if (!err) return true;
    if (!errors::Is(err, ErrExist())) return Errorf("creating lock file: %v", err);

    int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == ENOENT) continue;  // released in between
      return Errorf("accessing lock file: %v", PathError("open", filename, e));
    }
    FdCloser closer{fd};
    Flock shared = TryFlock(fd, LOCK_SH);
    if (shared == Flock::kBusy) {
      // Its creator or its holder is writing it (or a waiter removing it): look again.
      if (Error werr = context::Sleep(ctx, timing.poll_empty)) return werr;
      continue;
    }
    auto data = ReadFd(fd, filename, 64 * 1024);
    // Not held across the waits below, which would hold up the holder's refresh.
    if (shared == Flock::kHeld) ::flock(fd, LOCK_UN);
    if (!data.ok()) return Errorf("accessing lock file: %v", data.error());
    LockMeta meta;
    auto decoded = DecodeLockMeta(*data);
    if (decoded.ok()) {
      meta = std::move(*decoded);
    } else if (errors::Is(decoded.error(), ErrEmptyLockfile())) {
      // Empty: its creator may still be writing it, or crashed right after creating it.
      if (++empty_reads < 8) {
        if (Error werr = context::Sleep(ctx, timing.poll_empty)) return werr;
        continue;
      }
      DefaultLogger().Info(
          text::Sprintf("[%s] %s: Empty lockfile (%v) - likely previous process crashed or storage medium "
                        "failure; treating as stale",
                        String(), filename, decoded.error()));
    } else if ((attempts < 0 || pass + 1 < attempts) && ++empty_reads < 8) {
      // Caught mid-rewrite (its holder refreshes it in place): look again
      // while attempts are left.
      if (Error werr = context::Sleep(ctx, timing.poll_empty)) return werr;
      continue;
    } else {
      return Errorf("decoding lockfile contents: %w", decoded.error());
    }

    if (fileLockIsStale(meta, timeutil::Time::Now(), timing.stale_after)) {
      switch (TryFlock(fd)) {
        case Flock::kBusy:
          // Another waiter or the holder is deciding about this very file.
          if (Error werr = context::Sleep(ctx, timing.poll_empty)) return werr;
          continue;
        case Flock::kHeld: {
          // Judge again what the file holds now: its holder may have refreshed it.
          if (::lseek(fd, 0, SEEK_SET) != 0) continue;
          auto now_data = ReadFd(fd, filename, 64 * 1024);
          if (!now_data.ok()) continue;
          auto now_meta = DecodeLockMeta(*now_data);
          if (now_meta.ok() ? !fileLockIsStale(*now_meta, timeutil::Time::Now(), timing.stale_after)
                            : !errors::Is(now_meta.error(), ErrEmptyLockfile())) {
            continue;
          }
          break;
        }
        case Flock::kUnsupported:
          break;
      }
      if (!StillNames(fd, filename)) continue;  // already removed, maybe replaced by a new lock
      DefaultLogger().Info(
          text::Sprintf("[%s] Lock for '%s' is stale (created: %s, last update: %s); removing then retrying: %s",
                        String(), name, meta.created.String(), meta.updated.String(), filename));
      if (::unlink(filename.c_str()) != 0 && errno != ENOENT) {
        return Errorf("unable to delete stale lockfile; deadlocked: %w", PathError("remove", filename, errno));
      }
      continue;
    }
    if (Error werr = context::Sleep(ctx, timing.poll_held)) return werr;
  }
  return false;
}

Error FileStorage::Unlock(const context::Context& ctx, std::string_view name) {
  const std::string filename = lockFilename(name);
  std::shared_ptr<HeldFile> held = FindHeld(filename);
  auto not_held = [&] {
    return Error::Make("remove " + filename + ": " + ErrLockNotHeld().Message(), {ErrLockNotHeld()});
  };
  if (!held) {
    struct stat st;
    if (::lstat(filename.c_str(), &st) != 0) return PathError("remove", filename, errno);
    return not_held();
  }
  std::lock_guard lock(held->mu);
  int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    ForgetHeld(filename, held);
    return PathError(e == ENOENT ? "remove" : "open", filename, e);
  }
  FdCloser closer{fd};
  // A waiter may be deciding whether this file is stale; let it finish (microseconds).
  while (TryFlock(fd) == Flock::kBusy) {
    if (context::Sleep(ctx, timeutil::Millisecond)) break;
  }
  auto data = ReadFd(fd, filename, 64 * 1024);
  auto meta = data.ok() ? DecodeLockMeta(*data) : Result<LockMeta>(data.error());
  if (!meta.ok() || meta->owner != held->owner) {
    // Ours went stale and another holder took it: never remove their lock.
    ForgetHeld(filename, held);
    return not_held();
  }
  if (!StillNames(fd, filename)) {
    // Removed as stale while we looked; whatever stands there now is not ours.
    ForgetHeld(filename, held);
    struct stat st;
    if (::lstat(filename.c_str(), &st) != 0) return PathError("remove", filename, errno);
    return not_held();
  }
  int rc = ::unlink(filename.c_str());
  int e = errno;
  ForgetHeld(filename, held);
  if (rc != 0) return PathError("remove", filename, e);
  return Error();
}

}  // namespace vantle
