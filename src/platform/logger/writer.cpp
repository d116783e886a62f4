#include "platform/logger/writer.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "platform/errors/errorf.h"
#include "platform/logger/loop_batch.h"
#include "platform/task/blocking.h"

namespace logger {

namespace {

// Entries at least this large are written off the event loops.
constexpr size_t kLargeEntry = 64 << 10;

class FdWriter final : public Writer, public std::enable_shared_from_this<FdWriter> {
 public:
  FdWriter(int fd, bool owned, bool std_stream) : fd_(fd), owned_(owned), std_(std_stream) {
    struct stat st;
    regular_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  }
  ~FdWriter() override {
    // What loops still hold goes out before the descriptor closes.
    if (batcher_) {
      batcher_->Drain([this](std::span<const std::string_view> batches) {
        if (fd_ >= 0) (void)WriteAllFd(fd_, batches);
      });
    }
    if (owned_ && fd_ >= 0) ::close(fd_);
  }

  errors::Error Write(std::string_view p) override {
    if (regular_) {
      // On an event loop, entries to a regular file are gathered per thread and
      // written in batches (loop_batch.h): under load, one write per entry makes the
      // loops queue on the file's position lock in the kernel. Entries stay whole
      // and, per thread, in order.
      if (task::OnLoop() && batcher_->Gather(p)) return {};
      if (task::OnLoop()) task::BeforeLongWork();
      batcher_->FlushOwn();
      // Elsewhere each entry is one write(2); the kernel keeps writes to a regular
      // file whole and in order. The shared lock only keeps Close out.
      std::shared_lock<std::shared_mutex> lock(close_mu_);
      if (fd_ < 0 || closing_) return errors::New("write: file already closed");
      return WriteAll(p);
    }
    task::LockHandingOff(mu_);
    std::lock_guard<std::mutex> lock(mu_, std::adopt_lock);
    if (fd_ < 0) return errors::New("write: file already closed");
    if (task::OnLoop()) HandOffIfSlow(p.size());
    return WriteAll(p);
  }

  std::optional<errors::Error> WriteInPlace(AppendFn append) override {
    if (!regular_ || !task::OnLoop()) return std::nullopt;
    std::string spill;
    if (batcher_->GatherWith(append, spill)) return errors::Error{};
    if (spill.empty()) return std::nullopt;
    return Write(spill);
  }

  LoopBatcher* InPlaceBatcher() override { return regular_ ? batcher_.get() : nullptr; }

  errors::Error Sync() override {
    // Standard streams are unbuffered descriptors, often terminals or pipes that
    // cannot be synced; nothing to do for them.
    if (regular_) batcher_->Flush();
    if (std_) return {};
    std::shared_lock<std::shared_mutex> files(close_mu_);
    if (fd_ >= 0 && ::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
      return Errorf("sync: %s", std::strerror(errno));
    }
    return {};
  }

  errors::Error Close() override {
    // What loops gathered is written first, so no accepted entry is lost; a
    // descriptor this writer does not own stays open for later entries.
    if (regular_) {
      if (owned_) {
        batcher_->Close();
      } else {
        batcher_->Flush();
      }
    }
    if (!owned_) return {};
    std::unique_lock<std::shared_mutex> files(close_mu_);
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0 || closing_) return {};
    closing_ = true;
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Errorf("close: %s", std::strerror(errno));
    return {};
  }

 private:
  friend std::shared_ptr<FdWriter> MakeFdWriter(int fd, bool owned, bool std_stream);

  // Made once the writer is shared (the batcher refers back to it weakly).
  void Start() {
    if (!regular_) return;
    batcher_ = LoopBatcher::New(kLargeEntry, [weak = weak_from_this()](std::span<const std::string_view> batches) {
      std::shared_ptr<FdWriter> w = weak.lock();
      if (!w) return;
      std::shared_lock<std::shared_mutex> files(w->close_mu_);
      // A batch that cannot be written has no caller left to tell.
      if (w->fd_ >= 0) (void)WriteAllFd(w->fd_, batches);
    });
  }

  errors::Error WriteAll(std::string_view p) const { return WriteAllFd(fd_, std::span<const std::string_view>(&p, 1)); }

  // A loop thread writes inline only what cannot stall it: a small entry to a
  // pipe or terminal that has room now (a full pipe blocks the write until its
  // reader catches up).
  void HandOffIfSlow(size_t n) const {
    if (n >= kLargeEntry) return task::BeforeLongWork();
    struct pollfd pfd{fd_, POLLOUT, 0};
    if (::poll(&pfd, 1, 0) != 1 || !(pfd.revents & POLLOUT)) task::BeforeBlocking();
  }

  std::mutex mu_;               // pipes and terminals: one entry at a time; batch counts
  std::shared_mutex close_mu_;  // regular files: writers share it, Close takes it alone
  int fd_;
  bool owned_;
  bool std_;
  bool regular_ = false;
  bool closing_ = false;  // set with both locks held
  std::shared_ptr<LoopBatcher> batcher_;  // regular files
};

std::shared_ptr<FdWriter> MakeFdWriter(int fd, bool owned, bool std_stream) {
  auto w = std::make_shared<FdWriter>(fd, owned, std_stream);
  w->Start();
  return w;
}

class DiscardWriter final : public Writer {
 public:
  errors::Error Write(std::string_view) override { return {}; }
};

class LockedWriter final : public Writer {
 public:
  explicit LockedWriter(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  errors::Error Write(std::string_view p) override {
    task::LockHandingOff(mu_);
    std::lock_guard<std::mutex> lock(mu_, std::adopt_lock);
    return w_->Write(p);
  }
  errors::Error Sync() override {
    std::lock_guard<std::mutex> lock(mu_);
    return w_->Sync();
  }
  errors::Error Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    return w_->Close();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Writer> w_;
};

}  // namespace

const std::shared_ptr<Writer>& Stderr() {
  static const std::shared_ptr<Writer> w = MakeFdWriter(STDERR_FILENO, false, true);
  return w;
}

const std::shared_ptr<Writer>& Stdout() {
  static const std::shared_ptr<Writer> w = MakeFdWriter(STDOUT_FILENO, false, true);
  return w;
}

const std::shared_ptr<Writer>& Discard() {
  static const std::shared_ptr<Writer> w = std::make_shared<DiscardWriter>();
  return w;
}

std::shared_ptr<Writer> NewFdWriter(int fd, bool owned) {
  return MakeFdWriter(fd, owned, false);
}

std::shared_ptr<Writer> Locked(std::shared_ptr<Writer> w) {
  return std::make_shared<LockedWriter>(std::move(w));
}

errors::Error MemoryWriter::Write(std::string_view p) {
  std::lock_guard<std::mutex> lock(mu_);
  writes_.emplace_back(p);
  return {};
}

std::vector<std::string> MemoryWriter::Writes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return writes_;
}

std::string MemoryWriter::Text() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const auto& w : writes_) out += w;
  return out;
}

void MemoryWriter::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  writes_.clear();
}

}  // namespace logger
