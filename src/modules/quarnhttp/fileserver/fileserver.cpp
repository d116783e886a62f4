#include "modules/quarnhttp/fileserver/fileserver.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>

#include "modules/quarnfs/quarnfs.h"
#include "modules/quarnhttp/fileserver/browse.h"
#include "modules/quarnhttp/glob.h"
#include "modules/quarnhttp/paths.h"
#include "modules/quarnhttp/request_state.h"
#include "platform/errors/errorf.h"
#include "platform/fs/os.h"
#include "platform/http/date.h"
#include "platform/http/file_sender.h"
#include "platform/http/mime.h"
#include "platform/http/redirect.h"
#include "platform/http/static_content.h"
#include "platform/http/token.h"
#include "platform/memory/same_bytes.h"
#include "platform/slashpath/slashpath.h"
#include "platform/task/blocking.h"
#include "quarn/dirs.h"
#include "quarn/lifecycle.h"
#include "vantle/file_storage.h"

namespace fileserver {

// Both classes are final: an object's exact type tells what a cast to either
// would give, without the walk through the class hierarchy.
static_assert(std::is_final_v<fs::OsFS> && std::is_final_v<fs::wrapperFs>);
fs::OsFS* AsOsFS(fs::FS& fsys) {
  const std::type_info& type = typeid(fsys);
  if (type == typeid(fs::wrapperFs)) {
    fs::FS* inner = static_cast<fs::wrapperFs&>(fsys).Inner().get();
    return inner != nullptr && typeid(*inner) == typeid(fs::OsFS) ? static_cast<fs::OsFS*>(inner) : nullptr;
  }
  return type == typeid(fs::OsFS) ? static_cast<fs::OsFS*>(&fsys) : nullptr;
}

namespace {

FileErrorKind KindOfErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:  // a path through a file names nothing
      return FileErrorKind::kNotExist;
    case EACCES:
    case EPERM:
      return FileErrorKind::kPermission;
    case ENAMETOOLONG:
    case ELOOP:
    case EINVAL:
      return FileErrorKind::kInvalid;
    default:
      return FileErrorKind::kOther;
  }
}

// Errors of other file systems come as text.
FileErrorKind KindOfError(const Error& err) {
  const std::string msg = err.Message();
  if (msg.find("no such file or directory") != std::string::npos || msg.find("not a directory") != std::string::npos ||
      msg.find("file does not exist") != std::string::npos) {
    return FileErrorKind::kNotExist;
  }
  if (msg.find("permission denied") != std::string::npos) return FileErrorKind::kPermission;
  return FileErrorKind::kInvalid;
}

fs::FileInfo InfoOf(const std::string& name, const struct stat& st) {
  fs::FileInfo fi;
  size_t slash = name.rfind('/');
  fi.name = slash == std::string::npos ? name : name.substr(slash + 1);
  fi.size = st.st_size;
  fi.mode = st.st_mode & 07777;
  fi.mod_time = timeutil::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  fi.is_dir = S_ISDIR(st.st_mode);
  return fi;
}

std::string Base36(uint64_t v) {
  char buf[16];
  int i = sizeof buf;
  do {
    int d = static_cast<int>(v % 36);
    buf[--i] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    v /= 36;
  } while (v != 0);
  return std::string(buf + i, sizeof buf - i);
}

bool UnsetTime(const timeutil::Time& t) {
  int64_t s = t.Unix();
  return s == 0 || s == 1;
}

// The last element of a slash path: "." for "", "/" for only slashes.
std::string_view LastElem(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

bool HasPlaceholder(std::string_view s) { return s.find('{') != std::string_view::npos; }

// The request's variable name as text, "" when unset; state is the request's (null
// for a request without one).
std::string VarString(quarnhttp::RequestState* state, std::string_view name) {
  const quarn::AnyValue* v = state != nullptr ? state->GetVar(name) : nullptr;
  return v == nullptr || v->IsNone() ? std::string() : quarn::ToString(*v);
}

// statusOverrideResponseWriter: every status it is given becomes code.
class StatusOverrideWriter final : public quarnhttp::ResponseWriterWrapper {
 public:
  StatusOverrideWriter(http::ResponseWriter& w, int code) : ResponseWriterWrapper(w), code_(code) {}
  void WriteHeader(int) override { w_->WriteHeader(code_); }

 private:
  int code_;
};

class Closer {
 public:
  explicit Closer(std::shared_ptr<fs::File> f) : f_(std::move(f)) {}
  ~Closer() {
    if (f_) (void)f_->Close();
  }

 private:
  std::shared_ptr<fs::File> f_;
};

}  // namespace

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = o.fd;
    o.fd = -1;
    data = std::move(o.data);
    cached = std::move(o.cached);
    info = std::move(o.info);
    deferred = o.deferred;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

namespace {
Result<fs::FileInfo> StatOsName(const std::string& name, FileError* fe);
}  // namespace

Result<fs::FileInfo> StatFile(fs::FS& fsys, const std::string& name, FileError* fe) {
  if (AsOsFS(fsys) != nullptr) return StatOsName(name, fe);
  auto f = fsys.Open(name);
  if (!f.ok()) {
    if (fe) *fe = FileError{KindOfError(f.error()), f.error()};
    return f.error();
  }
  Closer closer(*f);
  auto info = (*f)->Stat();
  if (!info.ok() && fe) *fe = FileError{KindOfError(info.error()), info.error()};
  return info;
}

namespace {

// Files kept per thread (no lock), checked against the file's metadata on every use;
// a change of content, mode or owner changes one of them. On event-loop threads a
// name's metadata (or that it is missing) is taken again from the stat made for it
// earlier while the coarse clock has not moved on: a change made on disk is seen
// within one tick of that clock (a few milliseconds), whatever the loop served
// meanwhile. Small files keep their content; larger ones, on event-loop threads (a
// bounded set of threads that serve all the time), their open descriptor. A
// descriptor kept for a file that was replaced or deleted goes with the entry: when a
// stat shows the change, when the entry is pushed out, or after it was not used for a
// while.
constexpr int64_t kCacheFileMax = 32 * 1024;
constexpr size_t kCacheBytesMax = 2 * 1024 * 1024;
constexpr size_t kCacheEntriesMax = 512;
// Open descriptors: per thread at most this many (fewer under a low descriptor limit,
// which connections need more), of files up to this size (what a deleted file can
// keep from being freed is bounded), closed once unused this long.
constexpr size_t kCacheFdsMax = 64;
constexpr int64_t kCacheFdFileMax = 1024 * 1024;
constexpr int64_t kCacheFdIdleSeconds = 10;
// Names whose stat a clock tick remembers (more are stat'ed each time).
constexpr size_t kSeenMax = 32;

bool SameStat(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

size_t CacheFdsMax() {
  static const size_t max = [] {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return size_t{8};
    if (rl.rlim_cur == RLIM_INFINITY) return kCacheFdsMax;
    return std::min<size_t>(kCacheFdsMax, static_cast<size_t>(rl.rlim_cur / 128));
  }();
  return max;
}

int64_t NowSeconds() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return ts.tv_sec;
}

// The coarse clock's reading: it moves on once per kernel tick.
int64_t CoarseTick() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

// What serving a file needs that stays the same while its metadata does.
struct CachedFile {
  struct stat st {};
  std::string content;  // a small file
  int fd = -1;          // a larger one, kept open
  std::string etag;
  std::string last_modified;
  std::string_view ctype;  // by the name's extension ("" when it has none known)
  fs::FileInfo info;       // what st says, as OpenFile holds it
  CachedFile() = default;
  CachedFile(const CachedFile&) = delete;
  CachedFile& operator=(const CachedFile&) = delete;
  ~CachedFile() {
    if (fd >= 0) ::close(fd);
  }
};

int OpenFile::Fd() const { return fd >= 0 ? fd : cached ? cached->fd : -1; }
const fs::FileInfo& OpenFile::Info() const { return cached ? cached->info : info; }
std::string_view OpenFile::Content() const {
  return cached ? std::string_view(cached->content) : std::string_view(data);
}
std::string_view OpenFile::CachedEtag() const { return cached ? std::string_view(cached->etag) : std::string_view(); }
std::string_view OpenFile::CachedLastModified() const {
  return cached ? std::string_view(cached->last_modified) : std::string_view();
}

namespace {

class FileCache {
 public:
  // What a stat of a name found earlier in this clock tick.
  struct Seen {
    std::string name;
    struct stat st {};
    int err = 0;  // the stat's errno, 0 when it succeeded
    // The cache entry st matched (null: none), kept for the tick.
    std::shared_ptr<const CachedFile> file;
  };
  // name's stat from earlier in the given clock tick; null when there is none. What
  // an earlier tick remembered is forgotten.
  const Seen* Recent(const std::string& name, int64_t tick) {
    if (n_seen_ == 0) return nullptr;
    if (tick != seen_tick_) {
      Forget();
      return nullptr;
    }
    for (size_t i = 0; i < n_seen_; i++) {
      const std::string& s = seen_[i].name;
      if (s.size() == name.size() && std::memcmp(s.data(), name.data(), name.size()) == 0) return &seen_[i];
    }
    return nullptr;
  }
  // Remembers what a stat of name found in the clock tick tick (st null: it failed
  // with err) until the clock moves on.
  void Remember(const std::string& name, const struct stat* st, int err, std::shared_ptr<const CachedFile> file,
                int64_t tick) {
    if (tick != seen_tick_) {
      Forget();
      seen_tick_ = tick;
    }
    Seen* slot = nullptr;
    for (size_t i = 0; i < n_seen_ && slot == nullptr; i++) {
      if (seen_[i].name == name) slot = &seen_[i];
    }
    if (slot == nullptr) {
      if (n_seen_ == kSeenMax) return;
      if (n_seen_ == seen_.size()) seen_.emplace_back();
      slot = &seen_[n_seen_++];
      slot->name.assign(name);
    }
    if (st != nullptr) slot->st = *st;
    slot->err = st != nullptr ? 0 : err;
    slot->file = std::move(file);
  }
  // The stats of the tick are forgotten (their names' strings are kept for reuse).
  void Forget() {
    for (size_t i = 0; i < n_seen_; i++) seen_[i].file.reset();
    n_seen_ = 0;
  }
  std::shared_ptr<const CachedFile> Get(const std::string& name, const struct stat& st) {
    if (m_.empty()) return nullptr;
    auto it = m_.find(name);
    if (it == m_.end()) return nullptr;
    if (!SameStat(it->second.file->st, st)) {
      Erase(it);
      return nullptr;
    }
    std::shared_ptr<const CachedFile> file = it->second.file;
    if (fds_ > 0) {
      const int64_t now = NowSeconds();
      if (file->fd >= 0) it->second.used = now;
      if (now - swept_ >= 1) Sweep(now);
    }
    return file;
  }
  // A name that no longer stats loses its entry (and a descriptor kept for it).
  void Drop(const std::string& name) {
    if (m_.empty()) return;
    auto it = m_.find(name);
    if (it != m_.end()) Erase(it);
  }
  bool HasRoomForFd() {
    const size_t max = CacheFdsMax();
    if (max == 0) return false;
    if (fds_ < max) return true;
    Sweep(NowSeconds());
    if (fds_ < max) return true;
    for (auto it = m_.begin(); it != m_.end(); ++it) {
      if (it->second.file->fd >= 0) {
        Erase(it);
        return true;
      }
    }
    return false;
  }
  void Put(const std::string& name, std::shared_ptr<const CachedFile> file) {
    Drop(name);
    const size_t size = file->content.size();
    while (!m_.empty() && (m_.size() >= kCacheEntriesMax || bytes_ + size > kCacheBytesMax)) Erase(m_.begin());
    bytes_ += size;
    if (file->fd >= 0) fds_++;
    m_.emplace(name, Slot{std::move(file), NowSeconds()});
  }

 private:
  struct Slot {
    std::shared_ptr<const CachedFile> file;
    int64_t used;  // when a kept descriptor was last used
  };
  using Map = std::unordered_map<std::string, Slot>;

  void Erase(Map::iterator it) {
    bytes_ -= it->second.file->content.size();
    if (it->second.file->fd >= 0) fds_--;
    m_.erase(it);
  }
  void Sweep(int64_t now) {
    swept_ = now;
    if (fds_ == 0) return;
    for (auto it = m_.begin(); it != m_.end();) {
      if (it->second.file->fd >= 0 && now - it->second.used >= kCacheFdIdleSeconds) {
        auto next = std::next(it);
        Erase(it);
        it = next;
      } else {
        ++it;
      }
    }
  }

  Map m_;
  size_t bytes_ = 0;
  size_t fds_ = 0;
  int64_t swept_ = 0;
  std::vector<Seen> seen_;  // [0, n_seen_) are this tick's
  size_t n_seen_ = 0;
  int64_t seen_tick_ = 0;
};

FileCache& ThreadCache() {
  thread_local FileCache cache;
  return cache;
}

Error FailWith(FileError* fe, std::string_view op, const std::string& name, int e) {
  Error err = fs::PathError(op, name, e);
  if (fe) *fe = FileError{KindOfErrno(e), err};
  return err;
}

std::shared_ptr<CachedFile> NewCached(const struct stat& st, const fs::FileInfo& info) {
  auto c = std::make_shared<CachedFile>();
  c->st = st;
  c->etag = calculateEtag(info);
  if (!UnsetTime(info.mod_time)) c->last_modified = http::FormatHTTPDate(info.mod_time);
  c->ctype = http::TypeByExtension(http::Ext(info.name));
  c->info = info;
  return c;
}

// The regular file name on the operating system's file system, opened into out (empty
// before, and left empty on failure): st holds what the descriptor refers to. A small
// file is read into the cache (and served from memory), a larger one kept open in it
// where descriptors are kept. Filled in place: the request's own OpenFile, not a
// result to move out of.
Error OpenOsFileInto(const std::string& name, struct stat& st, FileError* fe, OpenFile& out) {
  // Not blocking on a FIFO put in place since the stat (regular files ignore the
  // flag); whatever it is, the body is sent only from a regular file.
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return FailWith(fe, "open", name, errno);
  // What the descriptor holds, which the name may no longer be: its size is the one
  // sent.
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return FailWith(fe, "stat", name, e);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    out.info = InfoOf(name, st);
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return FailWith(fe, "open", name, ENOENT);
  }
  out.fd = fd;
  out.info = InfoOf(name, st);
  if (st.st_size <= kCacheFileMax) {
    auto entry = NewCached(st, out.info);
    entry->content.assign(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < entry->content.size()) {
      ssize_t n = ::pread(fd, entry->content.data() + got, entry->content.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // A file that changed while it was read is served from its descriptor instead.
    struct stat after {};
    if (got == entry->content.size() && ::fstat(fd, &after) == 0 && SameStat(after, st)) {
      ThreadCache().Put(name, entry);
      out.cached = std::move(entry);
      ::close(out.fd);
      out.fd = -1;
    }
    return {};
  }
  if (st.st_size <= kCacheFdFileMax && task::OnLoop() && ThreadCache().HasRoomForFd()) {
    auto entry = NewCached(st, out.info);
    entry->fd = out.fd;
    out.fd = -1;
    ThreadCache().Put(name, entry);
    out.cached = std::move(entry);
  }
  return {};
}

Result<OpenFile> OpenOsFile(const std::string& name, struct stat& st, FileError* fe) {
  OpenFile out;
  if (Error e = OpenOsFileInto(name, st, fe, out)) return e;
  return out;
}

}  // namespace

namespace {
// Files of other file systems are read whole.
Result<OpenFile> OpenOther(fs::FS& fsys, const std::string& name, FileError* fe);
}  // namespace

namespace {

// OpenFileIn on the operating system's file system once st holds name's metadata,
// into out as OpenOsFileInto.
Error OpenStattedInto(const std::string& name, struct stat& st, FileError* fe, bool defer_large, OpenFile& out) {
  if (S_ISDIR(st.st_mode)) {
    out.info = InfoOf(name, st);
    return {};
  }
  if (!S_ISREG(st.st_mode)) return FailWith(fe, "open", name, ENOENT);
  if (auto hit = ThreadCache().Get(name, st)) {
    out.cached = std::move(hit);  // its metadata is st's
    return {};
  }
  // A file the cache would keep open is opened now: it is served from there next
  // time, whether it or a sidecar is chosen.
  if (defer_large && st.st_size > kCacheFileMax && !(st.st_size <= kCacheFdFileMax && task::OnLoop())) {
    out.info = InfoOf(name, st);
    out.deferred = true;
    return {};
  }
  return OpenOsFileInto(name, st, fe, out);
}

}  // namespace

namespace {

const Error& MissingName() {
  static const Error e = errors::New("file does not exist");
  return e;
}

// OpenFileIn on the operating system's file system, into out as OpenOsFileInto. A
// name that does not exist (or lies below a file) gives an error, and with missing
// set nothing built for it (the common case of a sidecar that is not there).
Error OpenOsNameInto(const std::string& name, FileError* fe, bool defer_large, OpenFile& out,
                     bool* missing = nullptr) {
  FileCache& cache = ThreadCache();
  // Off loops every use stats: those threads serve now and then, not all the time.
  const int64_t tick = task::OnLoop() ? CoarseTick() : -1;
  struct stat st {};
  if (const FileCache::Seen* seen = tick >= 0 ? cache.Recent(name, tick) : nullptr) {
    if (seen->err != 0) {
      if (missing != nullptr && (seen->err == ENOENT || seen->err == ENOTDIR)) {
        *missing = true;
        return MissingName();
      }
      return FailWith(fe, "stat", name, seen->err);
    }
    if (seen->file && S_ISREG(seen->st.st_mode)) {
      out.cached = seen->file;  // its metadata is seen->st's
      return {};
    }
    st = seen->st;
  } else if (::stat(name.c_str(), &st) != 0) {
    const int e = errno;
    cache.Drop(name);
    if (tick >= 0) cache.Remember(name, nullptr, e, nullptr, tick);
    if (missing != nullptr && (e == ENOENT || e == ENOTDIR)) {
      *missing = true;
      return MissingName();
    }
    return FailWith(fe, "stat", name, e);
  }
  Error err = OpenStattedInto(name, st, fe, defer_large, out);
  if (tick >= 0) cache.Remember(name, &st, 0, err ? nullptr : out.cached, tick);
  return err;
}

Result<OpenFile> OpenOsName(const std::string& name, FileError* fe, bool defer_large) {
  OpenFile out;
  if (Error e = OpenOsNameInto(name, fe, defer_large, out)) return e;
  return out;
}

}  // namespace

namespace {

// stat(2) of name on the operating system's file system, its errno (0 when it
// succeeded): on a loop, what a stat of the name found earlier in the coarse
// clock's tick (here or when a file was opened) stands for this one, as for the
// files served. What it found is left where it is: st points at the tick's
// remembered stat (valid until the next stat) or at buf.
int StatOsRef(const std::string& name, struct stat& buf, const struct stat*& st) {
  const int64_t tick = task::OnLoop() ? CoarseTick() : -1;
  FileCache& cache = ThreadCache();
  if (const FileCache::Seen* seen = tick >= 0 ? cache.Recent(name, tick) : nullptr) {
    st = &seen->st;
    return seen->err;
  }
  st = &buf;
  if (::stat(name.c_str(), &buf) != 0) {
    const int e = errno;
    if (tick >= 0) cache.Remember(name, nullptr, e, nullptr, tick);
    return e;
  }
  if (tick >= 0) cache.Remember(name, &buf, 0, nullptr, tick);
  return 0;
}

// StatOsRef with what it found in st.
int StatOsRaw(const std::string& name, struct stat& st) {
  const struct stat* found = nullptr;
  const int e = StatOsRef(name, st, found);
  if (e == 0 && found != &st) st = *found;
  return e;
}

Result<fs::FileInfo> StatOsName(const std::string& name, FileError* fe) {
  struct stat st {};
  if (int e = StatOsRaw(name, st); e != 0) return FailWith(fe, "stat", name, e);
  return InfoOf(name, st);
}

}  // namespace

bool StatExists(fs::FS& fsys, const std::string& name, bool& is_dir) {
  if (AsOsFS(fsys) == nullptr) {
    Result<fs::FileInfo> info = StatFile(fsys, name, nullptr);
    if (!info.ok()) return false;
    is_dir = info->is_dir;
    return true;
  }
  struct stat buf;
  const struct stat* st = nullptr;
  if (StatOsRef(name, buf, st) != 0) return false;
  is_dir = S_ISDIR(st->st_mode);
  return true;
}

Result<OpenFile> OpenFileIn(fs::FS& fsys, const std::string& name, FileError* fe, bool defer_large) {
  if (AsOsFS(fsys) != nullptr) return OpenOsName(name, fe, defer_large);
  return OpenOther(fsys, name, fe);
}

namespace {

// A sidecar that may well be missing, opened into out (empty before, and left empty
// on failure) with OpenFileIn's rules; a name that does not exist gives false with
// nothing built for the error (the common case of a file without that sidecar),
// anything else true with err what the opening gave.
bool OpenSidecar(fs::FS& fsys, bool os, const std::string& name, OpenFile& out, Error& err, FileError& fe) {
  if (os) {
    bool missing = false;
    err = OpenOsNameInto(name, &fe, false, out, &missing);
    return !missing;
  }
  Result<OpenFile> other = OpenOther(fsys, name, &fe);
  if (other.ok()) {
    out = *std::move(other);
  } else {
    err = other.error();
  }
  return true;
}

// The common case of OpenFileIn on the operating system's file system, without the
// result's moves: a regular file that a stat in this clock tick found in the cache.
// False (out untouched) for anything else.
bool RecentFile(const std::string& name, OpenFile& out) {
  if (!task::OnLoop()) return false;
  const FileCache::Seen* seen = ThreadCache().Recent(name, CoarseTick());
  if (seen == nullptr || seen->err != 0 || !seen->file || !S_ISREG(seen->st.st_mode)) return false;
  out.cached = seen->file;  // its metadata is seen->st's
  return true;
}

// OpenFileIn where whether fsys is the operating system's file system is known.
Result<OpenFile> OpenIn(fs::FS& fsys, bool os, const std::string& name, FileError* fe, bool defer_large) {
  return os ? OpenOsName(name, fe, defer_large) : OpenOther(fsys, name, fe);
}

}  // namespace

Result<OpenFile> OpenDeferred(fs::FS& fsys, const std::string& name, FileError* fe) {
  if (AsOsFS(fsys) == nullptr) return OpenOther(fsys, name, fe);
  struct stat st {};
  return OpenOsFile(name, st, fe);
}

namespace {

Result<OpenFile> OpenOther(fs::FS& fsys, const std::string& name, FileError* fe) {
  OpenFile out;
  auto f = fsys.Open(name);
  if (!f.ok()) {
    if (fe) *fe = FileError{KindOfError(f.error()), f.error()};
    return f.error();
  }
  Closer closer(*f);
  auto info = (*f)->Stat();
  if (!info.ok()) {
    if (fe) *fe = FileError{KindOfError(info.error()), info.error()};
    return info.error();
  }
  out.info = *info;
  if (!info->is_dir) {
    char buf[16384];
    for (;;) {
      auto n = (*f)->Read(buf, sizeof buf);
      if (!n.ok()) {
        if (fe) *fe = FileError{FileErrorKind::kOther, n.error()};
        return n.error();
      }
      if (*n == 0) break;
      out.data.append(buf, *n);
    }
  }
  return out;
}

}  // namespace

std::string calculateEtag(const fs::FileInfo& info) {
  if (UnsetTime(info.mod_time)) return {};
  int64_t ns = info.mod_time.UnixNano();
  std::string t = "\"";
  if (ns < 0) {
    t += '-';
    t += Base36(static_cast<uint64_t>(0) - static_cast<uint64_t>(ns));
  } else {
    t += Base36(static_cast<uint64_t>(ns));
  }
  t += '-';
  t += Base36(static_cast<uint64_t>(info.size));
  t += '"';
  return t;
}

bool IsValidEntityTag(std::string_view s) {
  if (s.starts_with("W/")) s.remove_prefix(2);
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (unsigned char c : s.substr(1, s.size() - 2)) {
    if (c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80) continue;
    return false;
  }
  return true;
}

std::string AbsPath(std::string_view p, std::string_view cwd) {
  if (!p.empty() && p.front() == '/') return slashpath::Clean(p);
  std::string joined(cwd);
  joined += '/';
  joined += p;
  return slashpath::Clean(joined);
}

namespace {

// A hide entry without pattern characters matches only itself.
bool IsLiteralPattern(std::string_view h) { return h.find_first_of("*?[\\") == std::string_view::npos; }

bool GlobOrEqual(std::string_view h, std::string_view s, bool literal) {
  return literal ? h == s : quarnhttp::GlobMatch(h, s);
}

// Whether the absolute, clean name has any component that the name pattern h matches.
bool ComponentMatches(std::string_view h, std::string_view abs, bool lit) {
  std::string_view rest = abs;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view comp = rest.substr(0, slash);
    if (!comp.empty() && GlobOrEqual(h, comp, lit)) return true;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return false;
}

// Whether the absolute, clean name abs is hidden by the entry h.
bool HiddenByEntry(std::string_view h, std::string_view abs, bool lit) {
  if (h.find('/') == std::string_view::npos) {
    // A name pattern: any one component.
    if (ComponentMatches(h, abs, lit)) return true;
  } else if (abs.starts_with(h) && abs.size() > h.size() && (abs[h.size()] == '/' || h.back() == '/')) {
    return true;
  }
  return GlobOrEqual(h, abs, lit);
}

// Clean already unless relative or with "/." or "//" in it.
bool CleanAbsolute(std::string_view name) {
  bool clean = !name.empty() && name.front() == '/';
  for (size_t i = 0; clean;) {
    const void* slash = std::memchr(name.data() + i, '/', name.size() - i);
    if (slash == nullptr) break;
    i = static_cast<size_t>(static_cast<const char*>(slash) - name.data()) + 1;
    clean = i == name.size() || (name[i] != '.' && name[i] != '/');
  }
  return clean;
}

}  // namespace

// Whether p is "/" and one or more path elements, none empty, "." or "..", a final
// slash allowed: appended to a clean root, it gives a clean name below it.
bool CleanRequestPath(std::string_view p) {
  if (p.size() < 2 || p[0] != '/') return false;
  const char* const end = p.data() + p.size();
  const char* seg = p.data() + 1;  // where the current element starts
  for (;;) {
    const char* slash = static_cast<const char*>(std::memchr(seg, '/', static_cast<size_t>(end - seg)));
    const char* stop = slash != nullptr ? slash : end;
    const size_t len = static_cast<size_t>(stop - seg);
    if (len == 0) return slash == nullptr;  // "//" is not clean, a final slash is
    if (seg[0] == '.' && (len == 1 || (len == 2 && seg[1] == '.'))) return false;
    if (slash == nullptr) return true;
    seg = slash + 1;
  }
}

namespace {

// fileHidden with, when literal is not null, literal[i] saying whether hide[i] has no
// pattern characters.
bool HiddenBy(std::string_view name, const std::vector<std::string>& hide, std::string_view cwd,
              const uint8_t* literal) {
  if (hide.empty()) return false;
  std::string abs_buf;
  std::string_view abs = name;
  if (!CleanAbsolute(name)) {
    abs_buf = AbsPath(name, cwd);
    abs = abs_buf;
  }
  for (size_t k = 0; k < hide.size(); k++) {
    if (HiddenByEntry(hide[k], abs, literal != nullptr && literal[k] != 0)) return true;
  }
  return false;
}

}  // namespace

bool fileHidden(std::string_view name, const std::vector<std::string>& hide, std::string_view cwd) {
  return HiddenBy(name, hide, cwd, nullptr);
}

bool FileServer::hidden(std::string_view name, const std::vector<std::string>& hide, bool clean_below_root) const {
  const bool known = &hide == &Hide && hide_literal_.size() == Hide.size();
  if (!known) return HiddenBy(name, hide, cwd_, nullptr);
  // Below the fixed root, what the root's part of the name decides was worked out
  // once: only the part below it is looked at.
  const size_t root_len = hide_root_.size();
  if (hide_plan_.size() == Hide.size() && name.size() > root_len + 1 &&
      (clean_below_root || (name[root_len] == '/' && name.starts_with(hide_root_) &&
                            CleanRequestPath(name.substr(root_len))))) {
    const std::string_view below = name.substr(root_len + 1);
    for (size_t k = 0; k < Hide.size(); k++) {
      const bool lit = hide_literal_[k] != 0;
      switch (hide_plan_[k]) {
        case HidePlan::kNever:
          continue;
        case HidePlan::kAlways:
          return true;
        case HidePlan::kBelow:
          if (ComponentMatches(Hide[k], below, lit) || (!lit && GlobOrEqual(Hide[k], name, false))) return true;
          continue;
        case HidePlan::kWhole:
          if (HiddenByEntry(Hide[k], name, lit)) return true;
          continue;
      }
    }
    return false;
  }
  return HiddenBy(name, hide, cwd_, hide_literal_.data());
}

void FileServer::PlanHiding() {
  hide_plan_.clear();
  hide_root_.clear();
  if (hide_placeholders_ || HasPlaceholder(Root) || Root.empty() || Root.front() != '/' || Root == "/" ||
      slashpath::Clean(Root) != Root) {
    return;
  }
  // A name below the root is root + "/" + more; an entry's answer for it may depend on
  // the root alone.
  const std::string probe = Root + "/";
  for (size_t k = 0; k < Hide.size(); k++) {
    const std::string& h = Hide[k];
    const bool lit = hide_literal_[k] != 0;
    HidePlan plan = HidePlan::kWhole;
    if (h.find('/') == std::string::npos) {
      // Any of the root's components matching hides all below it.
      plan = ComponentMatches(h, Root, lit) ? HidePlan::kAlways : HidePlan::kBelow;
    } else if (lit) {
      if (h.size() <= Root.size()) {
        // Decided by the root and the slash after it.
        plan = HiddenByEntry(h, probe + "x", true) ? HidePlan::kAlways : HidePlan::kNever;
      } else if (!h.starts_with(probe)) {
        plan = HidePlan::kNever;  // no name below the root starts with it
      }
    }
    hide_plan_.push_back(plan);
  }
  hide_root_ = Root;
}

bool possibleWindowsShortNamePart(std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c > 127) continue;
    if (std::string_view("$%'-_@~`!(){}^#&").find(static_cast<char>(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

namespace {
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}
}  // namespace

bool hasWindowsShortName(std::string_view path) {
  while (!path.empty()) {
    size_t sep = path.find_first_of("/\\");
    std::string_view comp = path.substr(0, sep);
    path = sep == std::string_view::npos ? std::string_view() : path.substr(sep + 1);
    while (!comp.empty() && (comp.back() == '.' || comp.back() == ' ')) comp.remove_suffix(1);
    if (comp.empty()) continue;
    size_t dot = comp.find('.');
    std::string_view base = comp.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : comp.substr(dot + 1);
    if (CodePoints(base) > 8 || CodePoints(ext) > 3) continue;
    if (!possibleWindowsShortNamePart(base) || !possibleWindowsShortNamePart(ext)) continue;
    size_t tilde = base.rfind('~');
    if (tilde == std::string_view::npos || tilde == 0 || tilde == base.size() - 1) continue;
    std::string_view digits = base.substr(tilde + 1);
    bool all_digits = true;
    for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
    if (all_digits) return true;
  }
  return false;
}

quarn::ModuleInfo FileServer::QuarnModule() const {
  return {"http.handlers.file_server", [] { return std::make_shared<FileServer>(); }};
}

Error FileServer::Provision(quarn::Context ctx) {
  logger_ = ctx.Logger(*this);
  fsmap_ = quarnfs::ConfigFileSystems(ctx);
  if (!fsmap_) fsmap_ = std::make_shared<fs::FileSystemMap>();
  if (FileSystem.empty()) FileSystem = "{http.vars.fs}";
  if (Root.empty()) Root = "{http.vars.root}";
  if (!IndexNames) IndexNames = std::vector<std::string>{"index.html", "index.txt"};
  char buf[4096];
  cwd_ = ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string("/");

  // The server's own data (private keys, ACME accounts) is never served, whatever the
  // form of its directory.
  auto hide_dir = [&](const std::string& dir) {
    if (dir.empty()) return;
    std::string abs = AbsPath(dir, cwd_);
    for (const std::string& h : Hide) {
      if (h == abs) return;
    }
    Hide.push_back(std::move(abs));
  };
  if (auto data = quarn::AppDataDir(); data.ok()) hide_dir(*data);
  std::shared_ptr<vantle::Storage> storage = ctx.cfg() != nullptr ? ctx.cfg()->storage : nullptr;
  if (!storage) storage = quarn::DefaultStorage();
  if (auto* fstore = dynamic_cast<vantle::FileStorage*>(storage.get())) hide_dir(fstore->Path);

  for (std::string& h : Hide) {
    if (!HasPlaceholder(h) && h.find('/') != std::string::npos) h = AbsPath(h, cwd_);
    if (HasPlaceholder(h)) hide_placeholders_ = true;
  }
  hide_literal_.clear();
  for (const std::string& h : Hide) hide_literal_.push_back(IsLiteralPattern(h) ? 1 : 0);
  PlanHiding();

  if (!PrecompressedRaw.empty()) {
    auto mods = ctx.LoadModule(*this, &FileServer::PrecompressedRaw);
    if (!mods.ok()) return errors::Errorf("loading encoder modules: %v", mods.error());
    for (auto& [name, mod] : *mods) {
      auto* p = dynamic_cast<const encode::Precompressed*>(mod.get());
      if (p == nullptr) return errors::Errorf("module %s is not precompressor", name);
      std::string token = p->AcceptEncoding();
      if (token.empty()) return errors::New("precompressor does not specify an Accept-Encoding value");
      if (p->Suffix().empty()) return errors::New("precompressor does not specify a Suffix value");
      if (precompressors_.contains(token)) return errors::Errorf("precompressor already added: %s", token);
      precompressors_.emplace(token, Sidecar{std::shared_ptr<const encode::Precompressed>(mod, p), p->Suffix()});
    }
  }

  if (Browse) {
    const std::vector<std::string>& s = Browse->SortOptions;
    for (size_t i = 0; i < s.size(); i++) {
      if (i == 0 && s[0] != "name" && s[0] != "namedirfirst" && s[0] != "size" && s[0] != "time") {
        return errors::Errorf("the first option must be one of the following: %s, %s, %s, %s, but got %s", "name",
                              "namedirfirst", "size", "time", s[0]);
      }
      if (i == 1 && s[1] != "asc" && s[1] != "desc") {
        return errors::Errorf("the second option must be one of the following: %s, %s, but got %s", "asc", "desc",
                              s[1]);
      }
      if (i == 2) return errors::Errorf("only max 2 sort options are allowed, but got %d", int64_t{3});
    }
  }
  root_is_var_ = Root == "{http.vars.root}";
  root_clean_ = !HasPlaceholder(Root) && Root.size() > 1 && Root.front() == '/' && slashpath::Clean(Root) == Root;
  fs_is_var_ = FileSystem == "{http.vars.fs}";
  return {};
}

std::vector<std::string> FileServer::transformHidePaths(const quarn::Replacer& repl) const {
  std::vector<std::string> out;
  out.reserve(Hide.size());
  for (const std::string& h : Hide) {
    std::string v = repl.ReplaceAll(h, "");
    if (v.find('/') != std::string::npos) v = AbsPath(v, cwd_);
    out.push_back(std::move(v));
  }
  return out;
}

const std::vector<std::string>& FileServer::HideList(http::Request& r, std::vector<std::string>& scratch) const {
  if (!hide_placeholders_) return Hide;
  scratch = transformHidePaths(quarnhttp::GetReplacer(r));
  return scratch;
}

Result<OpenFile> FileServer::openFile(fs::FS& fsys, const std::string& name, http::ResponseWriter& w) const {
  FileError fe;
  return answerOpenError(OpenFileIn(fsys, name, &fe), fe, name, w);
}

Result<OpenFile> FileServer::openDeferred(fs::FS& fsys, const std::string& name, http::ResponseWriter& w) const {
  FileError fe;
  return answerOpenError(OpenDeferred(fsys, name, &fe), fe, name, w);
}

Result<OpenFile> FileServer::answerOpenError(Result<OpenFile> f, const FileError& fe, const std::string& name,
                                             http::ResponseWriter& w) const {
  if (f.ok()) return f;
  const bool debug = logger_.Enabled(logger::Level::kDebug);
  switch (fe.kind) {
    case FileErrorKind::kNotExist:
      if (debug) logger_.Debug("file not found", logger::String("filename", name), logger::Err(fe.err));
      return quarnhttp::HTTPError(404, fe.err);
    case FileErrorKind::kPermission:
      if (debug) logger_.Debug("permission denied", logger::String("filename", name), logger::Err(fe.err));
      return quarnhttp::HTTPError(403, fe.err);
    default: {
      thread_local std::minstd_rand rng(std::random_device{}());
      int backoff = 2 + static_cast<int>(rng() % 3);
      w.Header().Set("Retry-After", std::to_string(backoff));
      if (debug) {
        logger_.Debug("retry after backoff", logger::String("filename", name), logger::Int("backoff", backoff),
                      logger::Err(fe.err));
      }
      return quarnhttp::HTTPError(503, fe.err);
    }
  }
}

Error FileServer::notFound(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) const {
  if (PassThru) return next.ServeHTTP(w, r);
  return quarnhttp::HTTPError(404);
}

void FileServer::redirect(http::ResponseWriter& w, http::Request& r, std::string target) const {
  size_t drop = 0;
  while (target.size() - drop >= 2 && target[drop] == '/' && target[drop + 1] == '/') drop++;
  target.erase(0, drop);
  if (!r.url.raw_query.empty()) {
    target += '?';
    target += r.url.raw_query;
  }
  http::Redirect(w, r, target, 308);
}

Result<std::string> FileServer::etagFromFile(fs::FS& fsys, const std::string& name) const {
  for (const std::string& ext : EtagFileExtensions) {
    const std::string file = name + ext;
    FileError fe;
    Result<OpenFile> f = OpenFileIn(fsys, file, &fe);
    std::string content;
    if (f.ok() && f->Fd() >= 0) {
      char buf[1024];
      for (;;) {
        // At an offset: a descriptor kept in the cache is shared.
        ssize_t n = ::pread(f->Fd(), buf, sizeof buf, static_cast<off_t>(content.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errors::Errorf("cannot read etag from file %s: %v", file, fs::PathError("read", file, errno));
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
        if (content.size() > 4096) break;
      }
    } else if (f.ok()) {
      content = std::string(f->Content());
    } else if (fe.kind == FileErrorKind::kNotExist) {
      continue;
    } else {
      return errors::Errorf("cannot read etag from file %s: %v", file, fe.err);
    }
    std::string tag;
    for (char c : content) {
      if (c != '\n') tag += c;
    }
    // A tag goes into a response header: anything else than one entity tag is refused.
    if (!IsValidEntityTag(tag)) return errors::Errorf("invalid entity tag in file %s", file);
    return tag;
  }
  return std::string();
}

bool FileServer::MayAcceptSidecar(const http::Header& h) const {
  // An encoding the client accepts is named in its Accept-Encoding: when no sidecar's
  // name is in there (in any case), none can be chosen and the list is not parsed.
  for (size_t i = 0; i < h.Size(); i++) {
    const http::Header::Field& f = h.At(i);
    if (f.no_values || std::string_view(f.key) != std::string_view("Accept-Encoding")) continue;
    for (const auto& [token, sidecar] : precompressors_) {
      if (token.empty() || token.size() > f.value.size()) continue;
      for (size_t at = 0; at + token.size() <= f.value.size(); at++) {
        size_t j = 0;
        while (j < token.size() && http::LowerASCII(f.value[at + j]) == http::LowerASCII(token[j])) j++;
        if (j == token.size()) return true;
      }
    }
  }
  return false;
}

namespace {

// A file name whose storage is kept per thread from one request to the next (most
// names are too long to fit in a string without storage of its own): moved out of
// the thread's spare when a request starts and moved back when it ends, so that a
// request running meanwhile on the thread (another fiber, a nested handler) finds
// the spare empty and takes storage of its own. Taken and given back in calls of
// their own: the thread may be another one by the end of the request.
class ScratchName {
 public:
  ScratchName() : s_(Take()) {}
  ~ScratchName() { Give(std::move(s_)); }
  ScratchName(const ScratchName&) = delete;
  ScratchName& operator=(const ScratchName&) = delete;
  std::string& get() { return s_; }

 private:
  static std::string& Spare() {
    thread_local std::string spare;
    return spare;
  }
  [[gnu::noinline]] static std::string Take() { return std::move(Spare()); }
  [[gnu::noinline]] static void Give(std::string s) {
    if (s.capacity() > 4096) return;
    std::string& spare = Spare();
    if (spare.capacity() >= s.capacity()) return;
    s.clear();
    spare = std::move(s);
  }

  std::string s_;
};

}  // namespace

Error FileServer::ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) {
  const bool debug = logger_.Enabled(logger::Level::kDebug);
  const std::string& req_path = r.url.path;
  // A NUL would cut the name short in the system call: it never names a file.
  if (req_path.find('\0') != std::string::npos) return quarnhttp::HTTPError(400, errors::New("illegal NUL in path"));
#ifdef _WIN32
  if (req_path.find(':') != std::string::npos) return quarnhttp::HTTPError(400, errors::New("illegal ADS path"));
  if (hasWindowsShortName(req_path)) return quarnhttp::HTTPError(400, errors::New("illegal short name"));
#endif

  std::vector<std::string> hide_scratch;
  const std::vector<std::string>& hide = HideList(r, hide_scratch);
  // Looked up once for the variables and the request as received.
  quarnhttp::RequestState* const state = quarnhttp::StateOf(r);

  std::string root_scratch;
  const std::string* rootp = &Root;
  if (root_is_var_) {
    root_scratch = VarString(state, "root");
    if (root_scratch.empty()) root_scratch = ".";
    rootp = &root_scratch;
  } else if (HasPlaceholder(Root)) {
    root_scratch = quarnhttp::GetReplacer(r).ReplaceAll(Root, ".");
    rootp = &root_scratch;
  }
  const std::string& root = *rootp;
  const std::string fs_name = fs_is_var_ ? VarString(state, "fs")
                              : HasPlaceholder(FileSystem) ? quarnhttp::GetReplacer(r).ReplaceAll(FileSystem, "")
                                                           : FileSystem;
  // The file system first named is remembered: the map's lock and the shared count
  // would be touched by every core on every request otherwise.
  const KnownFS* known = known_fs_.load(std::memory_order_acquire);
  fs::FS* fsys = known != nullptr && known->name == fs_name ? known->fs.get() : nullptr;
  bool os_fs = fsys != nullptr && known->os;
  std::shared_ptr<fs::FS> fs_ref;
  if (fsys == nullptr) {
    auto [found_fs, found] = fsmap_->Get(fs_name);
    if (!found || !found_fs) return quarnhttp::HTTPError(404, errors::New("filesystem not found"));
    fs_ref = std::move(found_fs);
    fsys = fs_ref.get();
    os_fs = AsOsFS(*fsys) != nullptr;
    if (known == nullptr) {
      std::lock_guard lock(known_fs_mu_);
      if (!known_fs_keep_) {
        known_fs_keep_ = std::make_unique<const KnownFS>(KnownFS{fs_name, fs_ref, os_fs});
        known_fs_.store(known_fs_keep_.get(), std::memory_order_release);
      }
    }
  }

  // Below the fixed, clean root a clean request path is simply appended.
  ScratchName filename_storage;
  std::string& filename = filename_storage.get();
  filename.clear();
  // filename is Root, a slash and clean path elements.
  bool clean_below_root = false;
  if (rootp == &Root && root_clean_ && CleanRequestPath(req_path)) {
    filename.reserve(Root.size() + req_path.size());
    filename.append(Root).append(req_path);
    // Planned for this root (it is the same unless changed since): inline for the
    // usual short root, where operator== calls memcmp.
    clean_below_root = hide_root_.size() == Root.size() && memory::SameBytes(hide_root_.data(), Root.data(), Root.size());
  } else {
    filename = quarnhttp::SanitizedPathJoin(root, req_path);
  }
  if (filename.size() > 1 && filename.back() == '/') filename.pop_back();
  if (debug) {
    logger_.Debug("sanitized path join", logger::String("site_root", root), logger::String("fs", fs_name),
                  logger::String("request_path", req_path), logger::String("result", filename));
  }

  // Open first: one open and fstat give what a stat would, and the descriptor is kept
  // for the body.
  FileError fe;
  // A large file is opened only once no sidecar is chosen instead of it.
  const bool may_take_sidecar = !precompressors_.empty() && MayAcceptSidecar(r.header);
  // Filled in place on the operating system's file system (the usual case), without
  // a result to move out of.
  OpenFile file;
  Error open_err;
  if (!os_fs) {
    Result<OpenFile> opened = OpenOther(*fsys, filename, &fe);
    if (opened.ok()) {
      file = *std::move(opened);
    } else {
      open_err = opened.error();
    }
  } else if (!RecentFile(filename, file)) {
    open_err = OpenOsNameInto(filename, &fe, may_take_sidecar, file);
  }
  if (open_err) {
    switch (fe.kind) {
      case FileErrorKind::kNotExist:
        return notFound(w, r, next);
      case FileErrorKind::kInvalid:
        return quarnhttp::HTTPError(400, fe.err);
      case FileErrorKind::kPermission: {
        // A directory that can be stat'ed but not read may still hold a readable index.
        Result<fs::FileInfo> st = StatFile(*fsys, filename, nullptr);
        if (!st.ok() || !st->is_dir) return quarnhttp::HTTPError(403, fe.err);
        file.info = *st;  // the failed open left file empty
        break;
      }
      default:
        return quarnhttp::HTTPError(500, fe.err);
    }
  }

  bool implicit_index = false;
  if (file.Info().is_dir && IndexNames && !IndexNames->empty()) {
    for (const std::string& idx_tmpl : *IndexNames) {
      std::string idx = HasPlaceholder(idx_tmpl) ? quarnhttp::GetReplacer(r).ReplaceAll(idx_tmpl, "") : idx_tmpl;
      std::string candidate = quarnhttp::SanitizedPathJoin(filename, idx);
      if (hidden(candidate, hide)) {
        if (debug) {
          logger_.Debug("hiding index file", logger::String("filename", candidate),
                        logger::Strings("files_to_hide", hide));
        }
        continue;
      }
      FileError ife;
      Result<OpenFile> f = OpenIn(*fsys, os_fs, candidate, &ife, may_take_sidecar);
      if (!f.ok()) {
        if (ife.kind == FileErrorKind::kNotExist) continue;
        if (ife.kind == FileErrorKind::kPermission) return quarnhttp::HTTPError(403, ife.err);
        continue;
      }
      if (debug) logger_.Debug("located index file", logger::String("filename", candidate));
      filename = std::move(candidate);
      clean_below_root = false;
      file = *std::move(f);
      implicit_index = true;
      break;
    }
  }

  if (file.Info().is_dir) {
    if (debug) {
      logger_.Debug("no index file in directory", logger::String("path", filename),
                    logger::Strings("index_filenames", IndexNames ? *IndexNames : std::vector<std::string>{}));
    }
    if (Browse && !hidden(filename, hide)) {
      BrowseParams params{filename, root, [&](const std::string& path) { return fileHidden(path, hide, cwd_); },
                          logger_};
      Error err = ServeBrowse(*Browse, params, w, r);
      // A directory that went away meanwhile is a missing file like any other.
      if (const quarnhttp::HandlerError* he = quarnhttp::FindHandlerError(err); he && he->StatusCode == 404) {
        return notFound(w, r, next);
      }
      return err;
    }
    return notFound(w, r, next);
  }

  if (hidden(filename, hide, clean_below_root)) {
    if (debug) logger_.Debug("hiding file", logger::String("filename", filename), logger::Strings("files_to_hide", hide));
    return notFound(w, r, next);
  }

  if (!CanonicalURIs.has_value() || *CanonicalURIs) {
    const http::URL& orig_url = state != nullptr ? state->original.url : r.url;
    std::string_view orig_decoded = orig_url.path;
    const bool trailing = orig_decoded.ends_with('/');
    // Unrewritten (the usual case), the two paths are one.
    if (implicit_index != trailing && (orig_decoded == req_path || LastElem(orig_decoded) == LastElem(req_path))) {
      // The escaped form: a decoded path could read as a query, or break the header.
      std::string orig = orig_url.EscapedPath();
      if (implicit_index && !orig.ends_with('/')) {
        std::string to = orig + "/";
        if (debug) {
          logger_.Debug("redirecting to canonical URI (adding trailing slash for directory",
                        logger::String("from_path", orig), logger::String("to_path", to));
        }
        redirect(w, r, std::move(to));
        return {};
      }
      if (!implicit_index && orig.ends_with('/')) {
        std::string to = orig.substr(0, orig.size() - 1);
        if (debug) {
          logger_.Debug("redirecting to canonical URI (removing trailing slash for file",
                        logger::String("from_path", orig), logger::String("to_path", to));
        }
        redirect(w, r, std::move(to));
        return {};
      }
    }
  }

  http::Header& h = w.Header();
  // A tag set before (copied: the header changes below), or one of the files' own
  // (a view of the cache entry the open file holds, or of etag_buf). Whether the
  // header holds a tag or a type already is seen in one pass over it.
  bool etag_present = false, ctype_present = false, encoding_present = false, length_present = false;
  std::string etag_buf;
  for (size_t i = 0; i < h.Size(); i++) {
    const http::Header::Field& f = h.At(i);
    const std::string_view k = f.key;
    switch (k.size()) {
      case 4:
        if (k == "Etag") {
          if (!etag_present && !f.no_values) etag_buf = f.value;
          etag_present = true;
        }
        break;
      case 12:
        ctype_present |= k == "Content-Type";
        break;
      case 14:
        length_present |= k == "Content-Length";
        break;
      case 16:
        encoding_present |= k == "Content-Encoding";
        break;
      default:
        break;
    }
  }
  std::string_view etag = etag_buf;
  h.AddCanonical("Vary", "Accept-Encoding");

  // Precompressed sidecars, in the client's order of preference.
  // Made only where one may be chosen.
  std::optional<OpenFile> sidecar_slot;
  bool have_sidecar = false;
  if (may_take_sidecar) {
    OpenFile& sidecar = sidecar_slot.emplace();
    // Kept per thread (nothing in this loop waits, so no other request runs between
    // filling and last use): most requests allocate nothing here.
    thread_local std::vector<std::string> tokens;
    thread_local std::string comp_name;
    encode::AcceptedEncodingsInto(r, PrecompressedOrder, tokens);
    for (const std::string& token : tokens) {
      auto it = precompressors_.find(token);
      if (it == precompressors_.end()) continue;
      comp_name.assign(filename);
      comp_name += it->second.suffix;
      // A suffix without a slash leaves the last element a clean one.
      if (hidden(comp_name, hide, clean_below_root && it->second.suffix.find('/') == std::string::npos)) continue;
      // sidecar is empty here: a failed open leaves it so, and a directory is taken out.
      if (!os_fs || !RecentFile(comp_name, sidecar)) {
        FileError sfe;
        Error serr;
        if (!OpenSidecar(*fsys, os_fs, comp_name, sidecar, serr, sfe)) {
          if (debug) logger_.Debug("precompressed file not accessible", logger::String("filename", comp_name));
          continue;
        }
        if (serr) {
          if (sfe.kind != FileErrorKind::kNotExist && sfe.kind != FileErrorKind::kPermission) {
            if (sfe.kind == FileErrorKind::kOther) {
              logger_.Warn("opening precompressed file failed", logger::String("filename", comp_name),
                           logger::Err(sfe.err));
              thread_local std::minstd_rand rng(std::random_device{}());
              h.Set("Retry-After", std::to_string(2 + static_cast<int>(rng() % 3)));
              return quarnhttp::HTTPError(503, sfe.err);
            }
          }
          if (debug) {
            logger_.Debug("precompressed file not accessible", logger::String("filename", comp_name),
                          logger::Err(sfe.err));
          }
          continue;
        }
        if (sidecar.Info().is_dir) {
          if (debug) logger_.Debug("precompressed file not accessible", logger::String("filename", comp_name));
          sidecar = OpenFile();
          continue;
        }
      }
      if (debug) logger_.Debug("opening compressed sidecar file", logger::String("filename", comp_name));
      have_sidecar = true;
      if (encoding_present) {
        h.SetCanonical("Content-Encoding", token);
      } else {
        h.AddCanonical("Content-Encoding", token);
      }
      if (!r.header.HasCanonical("Range")) {
        char len[24];
        const std::string_view n(len, std::to_chars(len, len + sizeof len, sidecar.Info().size).ptr);
        if (length_present) {
          h.SetCanonical("Content-Length", n);
        } else {
          h.AddCanonical("Content-Length", n);
        }
      }
      if (etag.empty() && !EtagFileExtensions.empty()) {
        Result<std::string> t = etagFromFile(*fsys, comp_name);
        if (!t.ok()) return t.error();
        etag_buf = *std::move(t);
        etag = etag_buf;
      }
      if (etag.empty()) {
        if (sidecar.cached) {
          etag = sidecar.CachedEtag();
        } else {
          etag_buf = calculateEtag(sidecar.Info());
          etag = etag_buf;
        }
      }
      break;
    }
  }
  if (!have_sidecar) {
    if (debug) logger_.Debug("opening file", logger::String("filename", filename));
    if (file.deferred) {
      Result<OpenFile> f = openDeferred(*fsys, filename, w);
      if (!f.ok()) {
        if (quarnhttp::StatusOf(f.error()) == 404) return notFound(w, r, next);
        return f.error();
      }
      file = *std::move(f);
    }
    if (etag.empty() && !EtagFileExtensions.empty()) {
      Result<std::string> t = etagFromFile(*fsys, filename);
      if (!t.ok()) return t.error();
      etag_buf = *std::move(t);
      etag = etag_buf;
    }
    if (etag.empty()) {
      if (file.cached) {
        etag = file.CachedEtag();
      } else {
        etag_buf = calculateEtag(file.Info());
        etag = etag_buf;
      }
    }
  }

  const Error* chain_err = quarnhttp::HandlerChainError(r);
  if (r.method != "GET" && r.method != "HEAD" && chain_err == nullptr) {
    h.Add("Allow", "GET, HEAD");
    return quarnhttp::HTTPError(405);
  }
  if (!etag.empty()) {
    if (etag_present) {
      h.SetCanonical("Etag", etag);
    } else {
      h.AddCanonical("Etag", etag);
    }
  }
  if (!ctype_present) {
    std::string_view ctype = file.cached ? file.cached->ctype : http::TypeByExtension(http::Ext(filename));
    if (ctype.empty()) {
      h.SetEmpty("Content-Type");
    } else {
      h.AddCanonical("Content-Type", ctype);
    }
  }

  int status = 0;
  if (chain_err != nullptr) {
    const quarnhttp::HandlerError* he = quarnhttp::FindHandlerError(*chain_err);
    status = he != nullptr && he->StatusCode >= 1 ? he->StatusCode : 500;
  }
  if (!StatusCode.empty()) {
    std::string code = quarnhttp::GetReplacer(r).ReplaceAll(StatusCode.String(), "");
    int64_t v = 0;
    if (!quarnhttp::ParseDecimalInt(code, v)) {
      return quarnhttp::HTTPError(500, errors::Errorf("strconv.Atoi: parsing %q: invalid syntax", code));
    }
    status = static_cast<int>(v);
  }

  OpenFile& content = have_sidecar ? *sidecar_slot : file;
  const int content_fd = content.Fd();
  http::FileReaderAt file_reader(content_fd);
  http::StringReaderAt mem_reader(content.Content());
  http::StaticContent sc;
  sc.name = filename;
  sc.mod_time = UnsetTime(file.Info().mod_time) ? timeutil::Time() : file.Info().mod_time;
  sc.last_modified = file.CachedLastModified();
  sc.etag = etag;
  sc.etag_in_header = true;
  sc.size = content_fd >= 0 ? content.Info().size : static_cast<int64_t>(content.Content().size());
  sc.content = content_fd >= 0 ? static_cast<http::ReaderAt*>(&file_reader) : &mem_reader;
  sc.in_memory = content_fd < 0;
  if (sc.in_memory) sc.bytes = content.Content();
  // Opened here as a regular file (or kept open so by the cache), and held until
  // this returns: the connection need not ask what it is.
  std::optional<http::RegularFileScope> regular;
  if (content_fd >= 0) regular.emplace(content_fd);
  if (status > 0) {
    StatusOverrideWriter ow(w, status);
    http::ServeStaticContent(ow, r, sc);
  } else {
    http::ServeStaticContent(w, r, sc);
  }
  return {};
}

}  // namespace fileserver
