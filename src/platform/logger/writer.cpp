#include "platform/logger/writer.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "platform/errors/errorf.h"
#include "platform/task/blocking.h"

namespace logger {

namespace {

// Entries at least this large are written off the event loops.
constexpr size_t kLargeEntry = 64 << 10;

class FdWriter final : public Writer {
 public:
  FdWriter(int fd, bool owned, bool std_stream) : fd_(fd), owned_(owned), std_(std_stream) {
    struct stat st;
    regular_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  }
  ~FdWriter() override {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }

  errors::Error Write(std::string_view p) override {
    if (regular_) {
      // Each entry is one write(2); the kernel keeps writes to a regular file whole
      // and in order, so writers need not queue behind one another (which would hand
      // event loops off under load). The lock only keeps Close out.
      std::shared_lock<std::shared_mutex> lock(close_mu_);
      if (fd_ < 0) return errors::New("write: file already closed");
      if (task::OnLoop() && p.size() >= kLargeEntry) task::BeforeLongWork();
      return WriteAll(p);
    }
    task::LockHandingOff(mu_);
    std::lock_guard<std::mutex> lock(mu_, std::adopt_lock);
    if (fd_ < 0) return errors::New("write: file already closed");
    if (task::OnLoop()) HandOffIfSlow(p.size());
    return WriteAll(p);
  }

  errors::Error Sync() override {
    // Standard streams are unbuffered descriptors, often terminals or pipes that
    // cannot be synced; nothing to do for them.
    if (std_) return {};
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0 && ::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
      return Errorf("sync: %s", std::strerror(errno));
    }
    return {};
  }

  errors::Error Close() override {
    if (!owned_) return {};
    std::unique_lock<std::shared_mutex> files(close_mu_);
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Errorf("close: %s", std::strerror(errno));
    return {};
  }

 private:
  errors::Error WriteAll(std::string_view p) const {
    while (!p.empty()) {
      ssize_t n = ::write(fd_, p.data(), p.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errorf("write: %s", std::strerror(errno));
      }
      p.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // A loop thread writes inline only what cannot stall it: a small entry to a
  // regular file, or to a pipe or terminal that has room now (a full pipe
  // blocks the write until its reader catches up).
  void HandOffIfSlow(size_t n) const {
    if (n >= kLargeEntry) return task::BeforeLongWork();
    if (regular_) return;
    struct pollfd pfd{fd_, POLLOUT, 0};
    if (::poll(&pfd, 1, 0) != 1 || !(pfd.revents & POLLOUT)) task::BeforeBlocking();
  }

  std::mutex mu_;               // pipes and terminals: one entry at a time
  std::shared_mutex close_mu_;  // regular files: writers share it, Close takes it alone
  int fd_;
  bool owned_;
  bool std_;
  bool regular_ = false;
};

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
  static const std::shared_ptr<Writer> w = std::make_shared<FdWriter>(STDERR_FILENO, false, true);
  return w;
}

const std::shared_ptr<Writer>& Stdout() {
  static const std::shared_ptr<Writer> w = std::make_shared<FdWriter>(STDOUT_FILENO, false, true);
  return w;
}

const std::shared_ptr<Writer>& Discard() {
  static const std::shared_ptr<Writer> w = std::make_shared<DiscardWriter>();
  return w;
}

std::shared_ptr<Writer> NewFdWriter(int fd, bool owned) {
  return std::make_shared<FdWriter>(fd, owned, false);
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
