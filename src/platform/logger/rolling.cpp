/*
 * Writes log entries to a file that rotates by size, by age and at clock marks, and prunes and
 * compresses the backups. Handles opened on the same file share one writer, counted by handle; the
 * last Close ends it. On an event loop an entry goes to the batcher, whose batches come back
 * through a callback; elsewhere it goes straight to the file. Both paths meet under mu_, where
 * rotation is decided before bytes are written. One background thread rotates at marks even when
 * nothing is logged, another handles backups. Batcher calls that write must be made without mu_,
 * and work_mu_ may be taken under mu_ but not the reverse.
 */
#include "platform/logger/rolling.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/errors/errorf.h"
#include "platform/logger/loop_batch.h"
#include "platform/task/blocking.h"
#include "platform/timeutil/time.h"

namespace logger {

namespace {

// A loop's gathered entries are written once they reach this size (or the file's size
// limit), and at the latest kLoopBatchDelay after the first of them.
constexpr size_t kBatchLimit = 64 << 10;

// Writes to stderr directly instead of logging: Work calls this with mu_ held, which a log entry
// bound for the same file would need again.
void Warn(const std::string& msg) {
  std::string line = "rolling log writer: " + msg + "\n";
  (void)::write(STDERR_FILENO, line.data(), line.size());
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Uses lstat, so a symbolic link whose target is gone still counts as a name in use.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Wraps a single piece for the span version; p is a parameter, so the span over it holds for the
// whole call.
Error WriteAllFd(int fd, std::string_view p) {
  return logger::WriteAllFd(fd, std::span<const std::string_view>(&p, 1));
}

// Clock marks as seconds within their period (an hour or a day).
struct Marks {
  std::vector<int64_t> hourly;  // seconds after the hour
  std::vector<int64_t> daily;   // seconds after midnight

  bool empty() const { return hourly.empty() && daily.empty(); }
};

// Turns the options into sorted marks without duplicates: roll_minutes 30, 0, 30 give hourly 0,
// 1800, and roll_at "06:30" gives daily 23400. A bad value is warned about and skipped, and the
// rest still apply.
Marks ParseMarks(const RollingOptions& o) {
  Marks m;
  for (int64_t minute : o.roll_minutes) {
    if (minute < 0 || minute > 59) {
      Warn("ignoring roll_minutes value " + std::to_string(minute) + ": not a minute from 0 to 59");
      continue;
    }
    m.hourly.push_back(minute * 60);
  }
  for (const std::string& at : o.roll_at) {
    size_t colon = at.find(':');
    int h = -1, mi = -1;
    bool ok = colon != std::string::npos;
    if (ok) {
      auto r1 = std::from_chars(at.data(), at.data() + colon, h);
      auto r2 = std::from_chars(at.data() + colon + 1, at.data() + at.size(), mi);
      // Both numbers must use up their whole side of the colon: "6:30" passes, while "6x:30",
      // ":30" and "6:" do not.
      ok = r1.ec == std::errc() && r1.ptr == at.data() + colon && r2.ec == std::errc() &&
           r2.ptr == at.data() + at.size() && colon > 0 && colon + 1 < at.size() && h >= 0 && h <= 23 &&
           mi >= 0 && mi <= 59;
    }
    if (!ok) {
      Warn("ignoring roll_at value '" + at + "': not HH:MM");
      continue;
    }
    m.daily.push_back(static_cast<int64_t>(h) * 3600 + mi * 60);
  }
  for (auto* v : {&m.hourly, &m.daily}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  return m;
}

// A rotated file found on disk, with the time read from its name rather than from the file system.
struct Backup {
  std::string name;
  timeutil::Time time;
  bool compressed = false;
};

// Writes to a temporary name and renames it when complete, so that dst never names a half-written
// file. Src is removed only after the rename: when reading, compressing or writing fails, the
// plain backup is still there for a later Mill to try again.
Error CompressFile(const std::string& src, const std::string& dst, RollingOptions::Compression c) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errorf("open %s: %s", src, std::strerror(errno));
  struct stat st;
  ::fstat(in, &st);
  const std::string tmp = dst + ".tmp";
  // The umask narrows the mode given here, so fchmod sets it once more: the compressed backup
  // keeps the permissions of the plain one.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    ::close(in);
    return Errorf("open %s: %s", tmp, std::strerror(errno));
  }
  ::fchmod(out, st.st_mode & 0777);
  Error err;
  std::vector<char> buf(1 << 16), obuf(1 << 16);
  if (c == RollingOptions::Compression::kGzip) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    for (bool done = false; !done && !err;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0) {
        err = Errorf("read %s: %s", src, std::strerror(errno));
        break;
      }
      // Reading zero bytes means the end of the source. That round still runs, without input, to
      // finish the stream, so an empty source also gives a complete gzip file.
      done = n == 0;
      zs.next_in = reinterpret_cast<Bytef*>(buf.data());
      zs.avail_in = static_cast<uInt>(n);
      // A full output buffer may mean that zlib holds more, so deflate is called again until it
      // leaves room in the buffer.
      do {
        zs.next_out = reinterpret_cast<Bytef*>(obuf.data());
        zs.avail_out = static_cast<uInt>(obuf.size());
        deflate(&zs, done ? Z_FINISH : Z_NO_FLUSH);
        err = WriteAllFd(out, std::string_view(obuf.data(), obuf.size() - zs.avail_out));
      } while (!err && zs.avail_out == 0);
    }
    deflateEnd(&zs);
  } else {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // The frame records its size, so readers can size their buffer from it.
    ZSTD_CCtx_setPledgedSrcSize(cctx, static_cast<unsigned long long>(st.st_size));
    for (bool done = false; !done && !err;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0) {
        err = Errorf("read %s: %s", src, std::strerror(errno));
        break;
      }
      done = n == 0;
      ZSTD_inBuffer ib{buf.data(), static_cast<size_t>(n), 0};
      size_t remaining;
      // Before the end, a round is over once its input is consumed, though zstd may hold output
      // back. In the last round the result is the number of bytes left to flush, so the loop goes
      // on until it is 0.
      do {
        ZSTD_outBuffer ob{obuf.data(), obuf.size(), 0};
        remaining = ZSTD_compressStream2(cctx, &ob, &ib, done ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(remaining)) {
          err = Errorf("zstd: %s", ZSTD_getErrorName(remaining));
          break;
        }
        err = WriteAllFd(out, std::string_view(obuf.data(), ob.pos));
      } while (!err && (done ? remaining != 0 : ib.pos < ib.size));
    }
    ZSTD_freeCCtx(cctx);
  }
  ::close(in);
  if (::close(out) != 0 && !err) err = Errorf("close %s: %s", tmp, std::strerror(errno));
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return Errorf("rename %s: %s", tmp, std::strerror(errno));
  ::unlink(src.c_str());
  return {};
}

// The writer behind all handles on one file. It must be owned by a shared_ptr, and Start must run
// before the first write, because the batcher is made there.
class RollingFile : public std::enable_shared_from_this<RollingFile> {
 public:
  RollingFile(RollingOptions o, std::string key) : o_(std::move(o)), key_(std::move(key)), marks_(ParseMarks(o_)) {
    dir_ = DirOf(o_.filename);
    std::string base = BaseOf(o_.filename);
    size_t dot = base.rfind('.');
    // The extension starts at the last dot: "app.log" gives stem "app" and ext ".log", and a name
    // without a dot has an empty ext. BackupName puts the stamp between the two, and ListBackups
    // takes names apart the same way.
    ext_ = dot == std::string::npos ? std::string() : base.substr(dot);
    stem_ = base.substr(0, base.size() - ext_.size());
    layout_ = o_.backup_time_format.empty() ? kDefaultBackupTimeFormat : o_.backup_time_format;
    // A layout that cannot read back what it printed would make backups unsortable.
    timeutil::Time probe = timeutil::Time::Date(2021, 3, 4, 5, 6, 7, 8000000, timeutil::Location::UTCLoc());
    auto back = timeutil::Parse(layout_, probe.Format(layout_));
    // A layout with only a date fails here: it reads back as midnight, so the Unix seconds differ
    // from those of 05:06:07. One that prints seconds but no fraction passes.
    if (!back.ok() || back->Format(layout_) != probe.Format(layout_) || back->Unix() != probe.Unix()) {
      Warn("backup_time_format '" + layout_ + "' does not read back its own times; using the default");
      layout_ = kDefaultBackupTimeFormat;
    }
    // Started last, since the threads read the marks, the names and the layout set above.
    worker_ = std::thread([this] { Work(); });
    miller_ = std::thread([this] { MillWork(); });
  }

  ~RollingFile() { Stop(); }

  const std::string& key() const { return key_; }

  // False once the last handle has closed it: the caller then makes a new one.
  bool Acquire() {
    std::lock_guard<std::mutex> lock(mu_);
    if (released_) return false;
    ++handles_;
    return true;
  }

  // The last handle closes the file and ends the background work.
  Error Release() {
    int fd = -1;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The last handle stays counted while the batcher closes. Were it dropped here, WriteLocked
      // would see no handles and close the file after each write.
      if (handles_ > 1) {
        --handles_;
        return {};
      }
    }
    // From now on loops write their entries straight away; what they gathered before
    // is written here.
    batcher_->Close();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (--handles_ > 0) {
        // Acquired again meanwhile: the file stays open.
        batcher_->Reopen();
        return {};
      }
      // Set in the same locked section that found no handles left, so Acquire either came earlier
      // and was counted, or fails from here on.
      released_ = true;
      fd = fd_;
      fd_ = -1;
    }
    Stop();
    if (fd >= 0 && ::close(fd) != 0) return Errorf("close: %s", std::strerror(errno));
    return {};
  }

  // Made once the file is shared (the batcher refers back to it weakly).
  void Start() {
    // A batch always fits in one file, so a rotation never splits it.
    const size_t limit = std::min<size_t>(kBatchLimit, static_cast<size_t>(o_.max_size));
    // The file owns the batcher, so a shared pointer captured here would form a cycle and keep
    // both alive for good. The callback locks mu_, which is why Release, Write and Sync call the
    // batcher before they take it.
    batcher_ = LoopBatcher::New(limit, [weak = weak_from_this()](std::span<const std::string_view> batches) {
      std::shared_ptr<RollingFile> f = weak.lock();
      if (!f) return;
      std::lock_guard<std::mutex> lock(f->mu_);
      // A batch that cannot be written has no caller left to tell.
      (void)f->WriteLocked(batches);
    });
  }

  Error Write(std::string_view p) {
    // Refused up front: an entry larger than max_size would not fit even in a file just rotated.
    if (static_cast<int64_t>(p.size()) > o_.max_size) {
      return Errorf("write length %d exceeds maximum file size %d", static_cast<int64_t>(p.size()), o_.max_size);
    }
    if (task::OnLoop() && batcher_->Gather(p)) return {};
    if (task::OnLoop()) task::BeforeLongWork();
    // What this thread gathered goes first, so that its entries keep their order.
    batcher_->FlushOwn();
    std::lock_guard<std::mutex> lock(mu_);
    return WriteLocked(std::span<const std::string_view>(&p, 1));
  }

  LoopBatcher* batcher() const { return batcher_.get(); }

  // Has three outcomes. A gathered entry gives an empty Error. Off a loop, or with the batcher
  // closed, append has not run and nullopt leaves the entry to the caller. An entry too large for
  // a batch has already been built in spill, so it goes through Write.
  std::optional<Error> WriteInPlace(AppendFn append) {
    if (!task::OnLoop()) return std::nullopt;
    std::string spill;
    if (batcher_->GatherWith(append, spill)) return Error{};
    if (spill.empty()) return std::nullopt;
    return Write(spill);
  }

  Error Sync() {
    batcher_->Flush();
    std::lock_guard<std::mutex> lock(mu_);
    // fsync gives EINVAL for descriptors that do not support it, such as a pipe, and that does not
    // count as a failure. With no file open there is nothing to sync.
    if (fd_ >= 0 && ::fsync(fd_) != 0 && errno != EINVAL) return Errorf("sync: %s", std::strerror(errno));
    return {};
  }

 private:
  timeutil::Time Now() const {
    timeutil::Time t = timeutil::Time::Now().Round0();
    return o_.local_time ? t.Local() : t.UTC();
  }

  // Writes one entry, or batches in order, rotating first when it is due (mu_ held).
  // Batches that fit in the file one after another go in one write; a rotation comes
  // only between batches. The first error is returned; later batches are still tried.
  Error WriteLocked(std::span<const std::string_view> batches) {
    Error first_err;
    for (size_t i = 0; i < batches.size();) {
      const std::string_view p = batches[i];
      if (p.empty()) {
        ++i;
        continue;
      }
      Error err = PrepareLocked(p.size());
      if (!err) {
        int64_t run = static_cast<int64_t>(p.size());
        size_t end = i + 1;
        // Extends the run while the file has room. With max_size 100, size_ 60 and batches of 20,
        // 15 and 10, the first two go in one write (95); the third would make 105, so the next
        // turn rotates before writing it.
        while (end < batches.size() && size_ + run + static_cast<int64_t>(batches[end].size()) <= o_.max_size) {
          run += static_cast<int64_t>(batches[end].size());
          ++end;
        }
        err = logger::WriteAllFd(fd_, batches.subspan(i, end - i));
        size_ += run;
        i = end;
      } else {
        ++i;
      }
      if (err && !first_err) first_err = std::move(err);
    }
    if (handles_ <= 0 && fd_ >= 0) {
      // Written after Close: the file is opened for this one write.
      ::close(fd_);
      fd_ = -1;
    }
    return first_err;
  }

  // Opens the file, or rotates it when that is due, for n bytes to follow (mu_ held).
  Error PrepareLocked(size_t n) {
    const timeutil::Time now = Now();
    if (fd_ < 0) return OpenFile(n, now);
    if (o_.interval.ns > 0 && now.Sub(last_rotation_).ns >= o_.interval.ns) {
      QUARN_RETURN_IF_ERROR(Rotate("time", now));
    }
    if (MarkPassed(now)) QUARN_RETURN_IF_ERROR(Rotate("time", now));
    if (size_ + static_cast<int64_t>(n) > o_.max_size) QUARN_RETURN_IF_ERROR(Rotate("size", now));
    return {};
  }

  // Opens the file at the first write, rotating it first when this entry would not fit.
  Error OpenFile(size_t n, const timeutil::Time& now) {
    const bool first = !opened_once_;
    opened_once_ = true;
    // The interval and the marks count from the first write, so a mark that passed before it
    // causes no rotation.
    if (first) last_rotation_ = now;
    struct stat st;
    if (::stat(o_.filename.c_str(), &st) == 0) {
      // A file left by an earlier run counts in full: with max_size 100, an existing 95 bytes and
      // an entry of 10 rotate before anything is appended.
      if (st.st_size + static_cast<int64_t>(n) > o_.max_size) {
        return Rotate("size", now);
      }
      int fd = ::open(o_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      // A file that exists but cannot be opened for appending is moved aside, and logging goes on
      // in a new one.
      if (fd < 0) return Rotate("initial", now);
      fd_ = fd;
      size_ = st.st_size;
      if (first) RequestMill();
      return {};
    }
    QUARN_RETURN_IF_ERROR(CreateFile(o_.mode != 0 ? o_.mode : 0600));
    if (first) RequestMill();
    return {};
  }

  // Truncates what is there, so callers come here only when stat found no file or after it was
  // renamed away.
  Error CreateFile(uint32_t mode) {
    int fd = ::open(o_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode & 07777);
    if (fd < 0) return Errorf("open %s: %s", o_.filename, std::strerror(errno));
    ::fchmod(fd, mode & 07777);  // the umask does not narrow the configured mode
    fd_ = fd;
    size_ = 0;
    return {};
  }

  // For "logs/app.log" a size rotation gives "logs/app-<stamp>-size.log", and a second one with
  // the same stamp "logs/app-<stamp>-size_1.log". Compressed names are checked too: once a backup
  // is compressed its plain name is free again, and reusing it would later replace the compressed
  // file.
  std::string BackupName(const timeutil::Time& t, std::string_view reason) const {
    const std::string stamp = t.Format(layout_);
    for (int i = 0;; ++i) {
      std::string name = dir_ + "/" + stem_ + "-" + stamp + "-" + std::string(reason);
      if (i > 0) name += "_" + std::to_string(i);
      name += ext_;
      if (i >= 10000 || (!Exists(name) && !Exists(name + ".gz") && !Exists(name + ".zst"))) return name;
    }
  }

  // Needs mu_ held. The descriptor is closed before the rename, so nothing more is appended to the
  // backup and its size holds still for compression.
  Error Rotate(std::string_view reason, const timeutil::Time& now) {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    // The new file keeps the configured mode, else that of the file it replaces.
    uint32_t mode = o_.mode != 0 ? o_.mode : 0600;
    struct stat st;
    if (::stat(o_.filename.c_str(), &st) == 0) {
      if (o_.mode == 0) mode = st.st_mode & 0777;
      const std::string backup = BackupName(now, reason);
      // On failure fd_ stays -1 and last_rotation_ is unchanged, so the next write reopens the
      // file by its name.
      if (::rename(o_.filename.c_str(), backup.c_str()) != 0) {
        return Errorf("rotating %s: %s", o_.filename, std::strerror(errno));
      }
    }
    last_rotation_ = now;
    QUARN_RETURN_IF_ERROR(CreateFile(mode));
    RequestMill();
    return {};
  }

  // Seconds of the wall clock (in the backups' zone) and the zone offset.
  int64_t Offset(const timeutil::Time& t) const { return o_.local_time ? t.ZoneOffset() : 0; }

  // The latest mark at or before t, as Unix seconds; INT64_MIN when none.
  int64_t LatestMark(const timeutil::Time& t) const {
    const int64_t off = Offset(t);
    const int64_t wall = t.Unix() + off;
    int64_t best = INT64_MIN;
    auto consider = [&](const std::vector<int64_t>& marks, int64_t period) {
      // The double remainder rounds down for times before 1970 as well, where % alone gives a
      // negative result.
      const int64_t start = wall - ((wall % period) + period) % period;
      for (int64_t m : marks) {
        int64_t c = start + m;
        if (c > wall) c -= period;
        best = std::max(best, c - off);
      }
    };
    consider(marks_.hourly, 3600);
    consider(marks_.daily, 86400);
    return best;
  }

  // The first mark strictly after t: at exactly 10:30 with a mark at minute 30 it gives 11:30,
  // while LatestMark gives 10:30. Work therefore does not wait again for the mark it just woke at.
  int64_t NextMark(const timeutil::Time& t) const {
    const int64_t off = Offset(t);
    const int64_t wall = t.Unix() + off;
    int64_t best = INT64_MAX;
    auto consider = [&](const std::vector<int64_t>& marks, int64_t period) {
      const int64_t start = wall - ((wall % period) + period) % period;
      for (int64_t m : marks) {
        int64_t c = start + m;
        if (c <= wall) c += period;
        best = std::min(best, c - off);
      }
    };
    consider(marks_.hourly, 3600);
    consider(marks_.daily, 86400);
    return best;
  }

  // True when a mark lies between the last rotation and now. Work and a writer may both notice the
  // same mark; whichever takes mu_ first rotates and moves last_rotation_ past it, so the other
  // finds nothing due.
  bool MarkPassed(const timeutil::Time& now) const {
    if (marks_.empty()) return false;
    const int64_t mark = LatestMark(now);
    return mark != INT64_MIN && mark * 1000000000 > last_rotation_.UnixNano();
  }

  void RequestMill() {
    std::lock_guard<std::mutex> lock(work_mu_);
    mill_ = true;
    mill_cv_.notify_one();
  }

  // Runs from Release and again from the destructor; stopping_ makes the second call return at
  // once. Setting it under work_mu_ keeps a thread from missing the wakeup between its check and
  // its wait.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(work_mu_);
      if (stopping_) return;
      stopping_ = true;
      work_cv_.notify_one();
      mill_cv_.notify_one();
    }
    // The joins below may take long: a Mill in progress is not interrupted.
    task::BeforeBlocking();
    for (std::thread* t : {&worker_, &miller_}) {
      if (!t->joinable()) continue;
      if (t->get_id() == std::this_thread::get_id()) {
        t->detach();
      } else {
        t->join();
      }
    }
  }

  // Compresses and prunes backups. Compressing a large backup takes a CPU for seconds:
  // this thread runs at the lowest priority, so that it uses what serving leaves idle.
  void MillWork() {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    std::unique_lock<std::mutex> lock(work_mu_);
    while (!stopping_) {
      if (mill_) {
        // Cleared before the pass, so a rotation during Mill asks for another one, while several
        // requests before it are met by a single pass.
        mill_ = false;
        lock.unlock();
        Mill();
        lock.lock();
        continue;
      }
      mill_cv_.wait(lock);
    }
  }

  // Rotates at clock marks.
  void Work() {
    std::unique_lock<std::mutex> lock(work_mu_);
    while (!stopping_) {
      // Without marks NextMark gives INT64_MAX, which would overflow as a clock time, so the
      // thread just waits to be stopped.
      if (marks_.empty()) {
        work_cv_.wait(lock);
        continue;
      }
      const int64_t next = NextMark(Now());
      auto when = std::chrono::system_clock::time_point(std::chrono::seconds(next));
      if (work_cv_.wait_until(lock, when) == std::cv_status::timeout && !stopping_) {
        // Released before mu_ is taken: a writer that rotates holds mu_ and then takes work_mu_ in
        // RequestMill, so the opposite order here could deadlock.
        lock.unlock();
        {
          std::lock_guard<std::mutex> file_lock(mu_);
          const timeutil::Time now = Now();
          if (fd_ >= 0 && MarkPassed(now)) {
            if (Error err = Rotate("time", now)) Warn(err.Message());
          }
        }
        lock.lock();
      }
    }
  }

  // Recognizes backups by undoing BackupName: prefix, compression suffix, extension, reason, then
  // a stamp that must parse. Names that fail a step are left out, so Mill does not delete them.
  // The result is newest first.
  std::vector<Backup> ListBackups() const {
    std::vector<Backup> out;
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) return out;
    const std::string prefix = stem_ + "-";
    const timeutil::Location loc = o_.local_time ? timeutil::Location::LocalLoc() : timeutil::Location::UTCLoc();
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (!name.starts_with(prefix)) continue;
      std::string_view rest = std::string_view(name).substr(prefix.size());
      Backup b;
      for (std::string_view z : {".gz", ".zst"}) {
        if (rest.ends_with(z)) {
          rest.remove_suffix(z.size());
          b.compressed = true;
          break;
        }
      }
      if (!rest.ends_with(ext_)) continue;
      rest.remove_suffix(ext_.size());
      // The last dash separates the reason, because the stamp may contain dashes itself. The
      // reason is matched by its start, so that "size_1" is accepted too.
      size_t dash = rest.rfind('-');
      if (dash == std::string_view::npos) continue;
      std::string_view reason = rest.substr(dash + 1);
      if (!reason.starts_with("size") && !reason.starts_with("time") && !reason.starts_with("initial")) continue;
      auto t = timeutil::ParseInLocation(layout_, rest.substr(0, dash), loc);
      if (!t.ok()) continue;
      b.name = dir_ + "/" + name;
      b.time = *t;
      out.push_back(std::move(b));
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) { return b.time.Before(a.time); });
    return out;
  }

  // Prunes first, then compresses what is kept, so that no work goes into a backup about to be
  // deleted.
  void Mill() {
    std::vector<Backup> backups = ListBackups();
    const timeutil::Time cutoff = timeutil::Time::Now().Add(timeutil::Duration(-int64_t{o_.max_age_days} * 86400 * 1000000000));
    std::vector<Backup> keep;
    int distinct = 0;
    const timeutil::Time* last = nullptr;
    for (const Backup& b : backups) {
      // Backups with equal times count once, such as a plain file and its compressed copy. With
      // max_backups 2 and times 9, 9, 8, 7 the count runs 1, 1, 2, 3, and only the last is
      // removed.
      if (last == nullptr || !last->Equal(b.time)) ++distinct;
      last = &b.time;
      const bool too_many = o_.max_backups > 0 && distinct > o_.max_backups;
      const bool too_old = o_.max_age_days > 0 && b.time.Before(cutoff);
      if (too_many || too_old) {
        if (::unlink(b.name.c_str()) != 0 && errno != ENOENT) Warn("removing " + b.name + ": " + std::strerror(errno));
      } else {
        keep.push_back(b);
      }
    }
    if (o_.compression == RollingOptions::Compression::kNone) return;
    const std::string suffix = o_.compression == RollingOptions::Compression::kGzip ? ".gz" : ".zst";
    for (const Backup& b : keep) {
      if (b.compressed) continue;
      if (Error err = CompressFile(b.name, b.name + suffix, o_.compression)) Warn(err.Message());
    }
  }

  const RollingOptions o_;
  const std::string key_;
  // Declared after o_, from which the constructor parses it: members are initialized in order of
  // declaration.
  const Marks marks_;
  std::string dir_, stem_, ext_, layout_;

  std::mutex mu_;  // the file: writes, rotations
  // -1 while no file is open: before the first write, after a failed rotation and after the last
  // handle is released.
  int fd_ = -1;
  // Bytes in the open file, including those found in it when it was opened; kept here so that a
  // write needs no stat.
  int64_t size_ = 0;
  int handles_ = 0;
  bool released_ = false;
  bool opened_once_ = false;
  // Moved forward only once the old file is out of the way; the interval and the marks are both
  // measured from it.
  timeutil::Time last_rotation_;

  std::shared_ptr<LoopBatcher> batcher_;

  std::mutex work_mu_;  // the background work's flags
  std::condition_variable work_cv_;
  std::condition_variable mill_cv_;
  bool mill_ = false;
  bool stopping_ = false;
  std::thread worker_;
  std::thread miller_;
};

// The open rolling files by identity, so that two paths to one file share a writer.
std::mutex registry_mu;
std::map<std::string, std::weak_ptr<RollingFile>>& Registry() {
  // Allocated once and not destroyed, so that a handle closed while the process exits still finds
  // the map.
  static auto* r = new std::map<std::string, std::weak_ptr<RollingFile>>;
  return *r;
}

// Resolves the directory and not the file, which may not exist yet. Paths that reach one directory
// through links or "." get the same key; if the directory cannot be resolved, the name is used as
// given.
std::string IdentityOf(const std::string& filename) {
  char buf[PATH_MAX];
  std::string dir = DirOf(filename);
  if (::realpath(dir.c_str(), buf) != nullptr) return std::string(buf) + "/" + BaseOf(filename);
  return filename;
}

// One opener's share of a RollingFile. Close gives the share back once however often it is called,
// the destructor included, so the file's handle count stays right.
class RollingHandle final : public Writer {
 public:
  explicit RollingHandle(std::shared_ptr<RollingFile> f) : f_(std::move(f)) {}
  ~RollingHandle() override { (void)Close(); }

  errors::Error Write(std::string_view p) override { return f_->Write(p); }
  std::optional<errors::Error> WriteInPlace(AppendFn append) override { return f_->WriteInPlace(append); }
  LoopBatcher* InPlaceBatcher() override { return f_->batcher(); }
  errors::Error Sync() override { return f_->Sync(); }
  errors::Error Close() override {
    if (closed_.exchange(true)) return {};
    Error err = f_->Release();
    std::lock_guard<std::mutex> lock(registry_mu);
    auto it = Registry().find(f_->key());
    if (it != Registry().end() && it->second.expired()) Registry().erase(it);
    return err;
  }

 private:
  std::shared_ptr<RollingFile> f_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// When the file is already open, the new handle joins the existing writer and these options are
// not used: those of the first opener stay in force. A max_size of zero or less becomes 100 MiB.
Result<std::shared_ptr<Writer>> OpenRollingWriter(RollingOptions opts) {
  if (opts.max_size <= 0) opts.max_size = 100 << 20;
  std::string key = IdentityOf(opts.filename);
  std::shared_ptr<RollingFile> file;
  {
    std::lock_guard<std::mutex> lock(registry_mu);
    auto& slot = Registry()[key];
    file = slot.lock();
    // Acquire fails for a writer whose last handle has closed but which is still referenced; a new
    // one then takes its slot. The registry lock is held throughout, so two openers of one path
    // cannot each make a writer.
    if (!file || !file->Acquire()) {
      file = std::make_shared<RollingFile>(std::move(opts), key);
      file->Start();
      file->Acquire();
      slot = file;
    }
  }
  return std::shared_ptr<Writer>(std::make_shared<RollingHandle>(std::move(file)));
}

}  // namespace logger
