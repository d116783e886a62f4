#include "platform/logger/loop_batch.h"

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/errors/errorf.h"
#include "platform/task/blocking.h"
#include "platform/task/spin_lock.h"

namespace logger {

namespace {

std::atomic<uint64_t> next_batcher_id{1};

}  // namespace

// One thread for the whole process writes the batches loops have filled, as soon as
// they are full, and the ones that nothing else has written within kLoopBatchDelay.
// It sleeps while no batcher holds entries.
class LoopBatchFlusher {
 public:
  static LoopBatchFlusher& Get() {
    // Never destroyed: loops may gather until the process ends.
    static LoopBatchFlusher* f = new LoopBatchFlusher();
    return *f;
  }

  // b holds entries: they are to be written within kLoopBatchDelay.
  void Arm(std::weak_ptr<LoopBatcher> b) {
    std::lock_guard<std::mutex> lock(mu_);
    StartLocked();
    if (armed_.empty()) armed_since_ = std::chrono::steady_clock::now();
    armed_.push_back(std::move(b));
    cv_.notify_one();
  }

  // b has a full batch queued: it is to be written now.
  void Urge(std::weak_ptr<LoopBatcher> b) {
    std::lock_guard<std::mutex> lock(mu_);
    StartLocked();
    urgent_.push_back(std::move(b));
    cv_.notify_one();
  }

  // Writes every armed batcher's entries now.
  void FlushNow() {
    std::lock_guard<std::mutex> round(round_mu_);
    std::vector<std::weak_ptr<LoopBatcher>> due;
    {
      std::lock_guard<std::mutex> lock(mu_);
      due.swap(armed_);
      for (auto& u : urgent_) due.push_back(std::move(u));
      urgent_.clear();
    }
    for (const auto& w : due) {
      if (std::shared_ptr<LoopBatcher> b = w.lock()) {
        // Entries gathered after this store arm the batcher again.
        b->armed_.store(false);
        b->Flush();
      }
    }
  }

 private:
  void StartLocked() {
    if (started_) return;
    started_ = true;
    std::thread([this] { Run(); }).detach();
    // A process that ends normally writes what is still gathered.
    std::atexit([] { Get().FlushNow(); });
  }

  void WriteUrgent() {
    std::lock_guard<std::mutex> round(round_mu_);
    std::vector<std::weak_ptr<LoopBatcher>> due;
    {
      std::lock_guard<std::mutex> lock(mu_);
      due.swap(urgent_);
    }
    for (const auto& w : due) {
      if (std::shared_ptr<LoopBatcher> b = w.lock()) b->WriteQueued();
    }
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (!urgent_.empty()) {
        lock.unlock();
        WriteUrgent();
        lock.lock();
        continue;
      }
      if (armed_.empty()) {
        cv_.wait(lock, [&] { return !urgent_.empty() || !armed_.empty(); });
        continue;
      }
      if (cv_.wait_until(lock, armed_since_ + kLoopBatchDelay, [&] { return !urgent_.empty(); })) continue;
      lock.unlock();
      FlushNow();
      lock.lock();
    }
  }

  std::mutex round_mu_;  // a round of writing: the exit's waits for the thread's
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::weak_ptr<LoopBatcher>> armed_;
  std::chrono::steady_clock::time_point armed_since_;
  std::vector<std::weak_ptr<LoopBatcher>> urgent_;
  bool started_ = false;
};

void FlushLoopBatches() { LoopBatchFlusher::Get().FlushNow(); }

errors::Error WriteAllFd(int fd, std::span<const std::string_view> pieces) {
  constexpr size_t kMaxIov = 64;
  std::array<iovec, kMaxIov> iov;
  size_t next = 0;  // the first piece with bytes left
  size_t skip = 0;  // the bytes of that piece already written
  while (next < pieces.size()) {
    // From the first piece with bytes left, as many as an iovec array takes.
    size_t first = next;
    size_t count = 0;
    for (size_t i = first; i < pieces.size() && count < kMaxIov; ++i) {
      std::string_view p = pieces[i];
      if (i == first) p.remove_prefix(skip);
      if (p.empty()) continue;
      iov[count++] = {const_cast<char*>(p.data()), p.size()};
    }
    if (count == 0) return {};
    ssize_t n = ::writev(fd, iov.data(), static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Errorf("write: %s", std::strerror(errno));
    }
    // Find where the write stopped.
    size_t left = static_cast<size_t>(n);
    size_t i = first;
    for (; i < pieces.size(); ++i) {
      const size_t avail = pieces[i].size() - (i == first ? skip : 0);
      if (left < avail) break;
      left -= avail;
    }
    skip = i == first ? skip + left : left;
    next = i;
  }
  return {};
}

namespace {

// The entry of the thread's list that Own found last (a plain pointer: reading it costs
// no check of a thread-local object's construction). Own resets it whenever it changes
// the list.
struct LastOwned {
  const void* batcher = nullptr;
  uint64_t id = 0;
  const void* entry = nullptr;  // the list's shared_ptr<Buffer>
};
thread_local LastOwned t_last_owned;

}  // namespace

// The calling thread's buffers, one per batcher it gathered for.
struct LoopBatcher::Owned {
  const LoopBatcher* batcher;
  uint64_t id;
  std::weak_ptr<LoopBatcher> alive;
  std::shared_ptr<Buffer> buf;
};

struct LoopBatcher::ThreadBuffers {
  std::vector<Owned> list;
  ~ThreadBuffers() {
    t_last_owned = {};
    for (Owned& o : list) {
      if (std::shared_ptr<LoopBatcher> b = o.alive.lock()) b->Adopt(o.buf);
    }
  }
  static ThreadBuffers& Get() {
    thread_local ThreadBuffers own;
    return own;
  }
};

std::shared_ptr<LoopBatcher> LoopBatcher::New(size_t limit, WriteOut write_out, size_t max_queued) {
  return std::make_shared<LoopBatcher>(limit, std::move(write_out), max_queued);
}

LoopBatcher::LoopBatcher(size_t limit, WriteOut write_out, size_t max_queued)
    : limit_(limit),
      max_queued_(max_queued),
      write_out_(std::move(write_out)),
      id_(next_batcher_id.fetch_add(1)) {}

LoopBatcher::Buffer* LoopBatcher::FindOwn() {
  for (Owned& o : ThreadBuffers::Get().list) {
    if (o.batcher == this && o.id == id_) return o.buf.get();
  }
  return nullptr;
}

const std::shared_ptr<LoopBatcher::Buffer>& LoopBatcher::Own() {
  LastOwned& last = t_last_owned;
  if (last.batcher == this && last.id == id_) return *static_cast<const std::shared_ptr<Buffer>*>(last.entry);
  std::vector<Owned>& list = ThreadBuffers::Get().list;
  for (Owned& o : list) {
    if (o.batcher == this && o.id == id_) {
      last = {this, id_, &o.buf};
      return o.buf;
    }
  }
  // Buffers of batchers that are gone (a replaced configuration's) are dropped here.
  std::erase_if(list, [](const Owned& o) { return o.alive.expired(); });
  auto buf = std::make_shared<Buffer>();
  {
    std::lock_guard<std::mutex> lock(bufs_mu_);
    bufs_.push_back(buf);
  }
  list.push_back({this, id_, weak_from_this(), buf});
  last = {this, id_, &list.back().buf};
  return list.back().buf;
}

bool LoopBatcher::Gather(std::string_view p) {
  if (p.size() > limit_) return false;
  const std::shared_ptr<Buffer>& own = Own();
  Buffer& b = *own;
  Queued full{{}, 0, {}};
  size_t queued = 0;
  {
    std::lock_guard<task::SpinLock> lock(b.mu);
    // Closed: nothing would write this buffer out any more.
    if (closed_.load()) return false;
    if (b.used + p.size() > limit_) {
      // The batch is full: it goes to the flusher, and p starts the next one.
      TakeSpare(b);
      b.TakeInto(full.bytes, full.len);
      full.from = own;
      queued = Queue(std::move(full));
    }
    if (b.used == 0 && queued == 0) Arm();
    if (b.bytes.size() < b.used + p.size()) b.bytes.resize(std::max(b.used + p.size(), limit_));
    std::memcpy(b.bytes.data() + b.used, p.data(), p.size());
    b.used += p.size();
  }
  if (queued != 0) AfterQueued(queued);
  return true;
}

bool LoopBatcher::GatherWith(AppendFn append, std::string& spill) {
  // Room past the batch's end, so that an entry is written without growing the string
  // (which would clear the bytes it adds) each time.
  constexpr size_t kRoom = 4096;
  const std::shared_ptr<Buffer>& own = Own();
  Buffer& b = *own;
  size_t queued = 0;
  {
    std::lock_guard<task::SpinLock> lock(b.mu);
    if (closed_.load()) return false;
    const size_t start = b.used;
    if (b.bytes.size() < start + kRoom) [[unlikely]] b.bytes.resize(std::max(limit_, start) + kRoom);
    size_t end;
    {
      JSONOut out(b.bytes, start, JSONOut::KeepRoom{});
      append(out);
      end = out.size();
    }
    const size_t n = end - start;
    if (n == 0) return true;
    if (n > limit_) [[unlikely]] {
      spill.assign(b.bytes.data() + start, n);
      return false;
    }
    if (end > limit_) [[unlikely]] {
      queued = StartNextBatch(own, start, n, limit_ + kRoom);
    } else {
      b.used = end;
      if (start == 0) Arm();
    }
  }
  if (queued != 0) AfterQueued(queued);
  return true;
}

size_t LoopBatcher::StartNextBatch(const std::shared_ptr<Buffer>& own, size_t start, size_t n, size_t room) {
  // The batch is full: what came before goes to the flusher, the entry starts the next
  // one (its bytes move once, at each batch's end only).
  Buffer& b = *own;
  TakeSpare(b);
  if (b.spare.size() < std::max(room, n)) b.spare.resize(std::max(room, n));
  std::memcpy(b.spare.data(), b.bytes.data() + start, n);
  b.used = start;
  Queued full{{}, 0, own};
  b.TakeInto(full.bytes, full.len);
  b.used = n;
  return Queue(std::move(full));
}

size_t LoopBatcher::Queue(Queued full) {
  std::lock_guard<std::mutex> lock(queue_mu_);
  full.seq = ++queued_seq_;
  queue_.push_back(std::move(full));
  return queue_.size();
}

void LoopBatcher::AfterQueued(size_t queued) {
  if (queued <= max_queued_) {
    // A few full batches wait for the flusher's next round or for the ones that follow
    // them (then the flusher is woken once for all).
    if (queued >= std::min(kWakeQueued, max_queued_) && !urged_.load(std::memory_order_relaxed) &&
        !urged_.exchange(true)) {
      LoopBatchFlusher::Get().Urge(weak_from_this());
    }
    return;
  }
  // The file does not keep up: this thread writes the queue itself, the loop going on
  // elsewhere meanwhile.
  task::BeforeLongWork();
  std::lock_guard<std::mutex> out(out_mu_);
  WriteQueuedLocked(write_out_);
}

void LoopBatcher::WriteTaken(std::string& storage, size_t len, Buffer* from, const WriteOut& sink) {
  const std::string_view batch(storage.data(), len);
  sink(std::span<const std::string_view>(&batch, 1));
  GiveBack(storage, from);
}

void LoopBatcher::GiveBack(std::string& storage, Buffer* from) {
  if (storage.capacity() > 2 * limit_ + 8192 || storage.size() < limit_) return;
  if (from != nullptr) {
    std::lock_guard<task::SpinLock> lock(from->mu);
    from->GiveBack(storage);
    if (storage.size() < limit_) return;  // taken (what it holds now is smaller)
  }
  std::lock_guard<std::mutex> lock(queue_mu_);
  if (free_.size() < kMaxBatchesPerWrite) free_.push_back(std::move(storage));
}

void LoopBatcher::TakeSpare(Buffer& b) {
  if (b.spare.size() >= limit_) return;
  std::lock_guard<std::mutex> lock(queue_mu_);
  if (free_.empty()) return;
  b.spare.swap(free_.back());
  free_.pop_back();
}

void LoopBatcher::WriteQueued() {
  std::lock_guard<std::mutex> out(out_mu_);
  WriteQueuedLocked(write_out_);
}

void LoopBatcher::WriteQueuedLocked(const WriteOut& sink, uint64_t upto) {
  // Batches queued from now on may wake the flusher again.
  urged_.store(false);
  std::array<Queued, kMaxBatchesPerWrite> taken;
  std::array<std::string_view, kMaxBatchesPerWrite> views;
  for (;;) {
    size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(queue_mu_);
      while (n < taken.size() && !queue_.empty() && queue_.front().seq <= upto) {
        taken[n] = std::move(queue_.front());
        queue_.pop_front();
        views[n] = std::string_view(taken[n].bytes.data(), taken[n].len);
        ++n;
      }
    }
    if (n == 0) return;
    sink(std::span<const std::string_view>(views.data(), n));
    for (size_t i = 0; i < n; ++i) {
      std::shared_ptr<Buffer> from = taken[i].from.lock();
      GiveBack(taken[i].bytes, from.get());
      taken[i] = Queued{{}, 0, {}};
    }
  }
}

void LoopBatcher::FlushOwn() {
  Buffer* b = FindOwn();
  if (b == nullptr) return;
  std::lock_guard<std::mutex> out(out_mu_);
  WriteQueuedLocked(write_out_);
  WriteOutLocked(*b, write_out_);
}

void LoopBatcher::Flush() { Drain(write_out_, false); }

void LoopBatcher::Close() {
  // Gather reads the flag under the buffer's lock, and Flush takes every buffer's lock
  // after this store: an entry is either in a buffer that Flush writes or refused.
  closed_.store(true);
  Flush();
}

void LoopBatcher::Drain(const WriteOut& sink) {
  closed_.store(true);
  Drain(sink, true);
}

void LoopBatcher::Drain(const WriteOut& sink, bool) {
  std::vector<std::shared_ptr<Buffer>> bufs;
  {
    std::lock_guard<std::mutex> lock(bufs_mu_);
    bufs = bufs_;
  }
  std::lock_guard<std::mutex> out(out_mu_);
  // Full batches are older than what the buffers hold.
  WriteQueuedLocked(sink);
  for (const auto& b : bufs) WriteOutLocked(*b, sink);
}

void LoopBatcher::WriteOutLocked(Buffer& b, const WriteOut& sink) {
  std::string out;
  size_t len;
  uint64_t before;
  {
    std::lock_guard<task::SpinLock> lock(b.mu);
    if (b.empty()) return;
    b.TakeInto(out, len);
    // The batches this buffer filled before went to the queue (under this lock) before
    // what it holds now was gathered: they go first, and the ones it fills from now on
    // after it.
    std::lock_guard<std::mutex> q(queue_mu_);
    before = queued_seq_;
  }
  WriteQueuedLocked(sink, before);
  WriteTaken(out, len, &b, sink);
}

void LoopBatcher::Arm() {
  if (armed_.load(std::memory_order_relaxed) || armed_.exchange(true)) return;
  LoopBatchFlusher::Get().Arm(weak_from_this());
}

void LoopBatcher::Adopt(const std::shared_ptr<Buffer>& b) {
  {
    std::lock_guard<std::mutex> out(out_mu_);
    WriteQueuedLocked(write_out_);
    WriteOutLocked(*b, write_out_);
  }
  std::lock_guard<std::mutex> lock(bufs_mu_);
  std::erase(bufs_, b);
}

}  // namespace logger
