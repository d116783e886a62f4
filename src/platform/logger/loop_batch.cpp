#include "platform/logger/loop_batch.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "platform/task/blocking.h"

namespace logger {

namespace {

std::atomic<uint64_t> next_batcher_id{1};

}  // namespace

// One thread for the whole process writes the batches that nothing else has written
// within kLoopBatchDelay. It sleeps while no batcher holds entries.
class LoopBatchFlusher {
 public:
  static LoopBatchFlusher& Get() {
    // Never destroyed: loops may gather until the process ends.
    static LoopBatchFlusher* f = new LoopBatchFlusher();
    return *f;
  }

  void Add(std::weak_ptr<LoopBatcher> b) {
    std::lock_guard<std::mutex> lock(mu_);
    armed_.push_back(std::move(b));
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
      // A process that ends normally writes what is still gathered.
      std::atexit([] { Get().FlushNow(); });
    }
    cv_.notify_one();
  }

 private:
  // Writes every armed batcher's entries now.
  void FlushNow() {
    std::lock_guard<std::mutex> round(round_mu_);
    std::vector<std::weak_ptr<LoopBatcher>> due;
    {
      std::lock_guard<std::mutex> lock(mu_);
      due.swap(armed_);
    }
    FlushAll(due);
  }

  static void FlushAll(const std::vector<std::weak_ptr<LoopBatcher>>& due) {
    for (const auto& w : due) {
      if (std::shared_ptr<LoopBatcher> b = w.lock()) {
        // Entries gathered after this store arm the batcher again.
        b->armed_.store(false);
        b->Flush();
      }
    }
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !armed_.empty(); });
      // Entries armed meanwhile wait for the next round.
      cv_.wait_for(lock, kLoopBatchDelay, [] { return false; });
      lock.unlock();
      FlushNow();
      lock.lock();
    }
  }

  std::mutex round_mu_;  // a round of writing: the exit's waits for the thread's
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::weak_ptr<LoopBatcher>> armed_;
  bool started_ = false;
};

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
    for (Owned& o : list) {
      if (std::shared_ptr<LoopBatcher> b = o.alive.lock()) b->Adopt(o.buf);
    }
  }
  static ThreadBuffers& Get() {
    thread_local ThreadBuffers own;
    return own;
  }
};

std::shared_ptr<LoopBatcher> LoopBatcher::New(size_t limit, WriteOut write_out) {
  return std::make_shared<LoopBatcher>(limit, std::move(write_out));
}

LoopBatcher::LoopBatcher(size_t limit, WriteOut write_out)
    : limit_(limit), write_out_(std::move(write_out)), id_(next_batcher_id.fetch_add(1)) {}

LoopBatcher::Buffer* LoopBatcher::FindOwn() {
  for (Owned& o : ThreadBuffers::Get().list) {
    if (o.batcher == this && o.id == id_) return o.buf.get();
  }
  return nullptr;
}

LoopBatcher::Buffer& LoopBatcher::Own() {
  if (Buffer* b = FindOwn()) return *b;
  std::vector<Owned>& list = ThreadBuffers::Get().list;
  // Buffers of batchers that are gone (a replaced configuration's) are dropped here.
  std::erase_if(list, [](const Owned& o) { return o.alive.expired(); });
  auto buf = std::make_shared<Buffer>();
  {
    std::lock_guard<std::mutex> lock(bufs_mu_);
    bufs_.push_back(buf);
  }
  list.push_back({this, id_, weak_from_this(), buf});
  return *list.back().buf;
}

bool LoopBatcher::Gather(std::string_view p) {
  if (p.size() > limit_) return false;
  Buffer& b = Own();
  {
    std::lock_guard<std::mutex> lock(b.mu);
    // Closed: nothing would write this buffer out any more.
    if (closed_.load()) return false;
    if (b.bytes.size() + p.size() <= limit_) {
      const bool was_empty = b.bytes.empty();
      b.bytes.append(p);
      if (was_empty) Arm();
      return true;
    }
  }
  // A full batch is a large write: the loop goes on elsewhere while this thread writes
  // it, then starts the next batch with p.
  task::BeforeLongWork();
  std::lock_guard<std::mutex> out(out_mu_);
  WriteOutLocked(b);
  std::lock_guard<std::mutex> lock(b.mu);
  if (closed_.load()) return false;
  b.bytes.append(p);
  Arm();
  return true;
}

void LoopBatcher::FlushOwn() {
  Buffer* b = FindOwn();
  if (b == nullptr) return;
  std::lock_guard<std::mutex> out(out_mu_);
  WriteOutLocked(*b);
}

void LoopBatcher::Flush() {
  std::vector<std::shared_ptr<Buffer>> bufs;
  {
    std::lock_guard<std::mutex> lock(bufs_mu_);
    bufs = bufs_;
  }
  std::lock_guard<std::mutex> out(out_mu_);
  for (const auto& b : bufs) WriteOutLocked(*b);
}

void LoopBatcher::Close() {
  // Gather reads the flag under the buffer's lock, and Flush takes every buffer's lock
  // after this store: an entry is either in a buffer that Flush writes or refused.
  closed_.store(true);
  Flush();
}

void LoopBatcher::Drain(const WriteOut& sink) {
  closed_.store(true);
  std::vector<std::shared_ptr<Buffer>> bufs;
  {
    std::lock_guard<std::mutex> lock(bufs_mu_);
    bufs = bufs_;
  }
  std::lock_guard<std::mutex> out(out_mu_);
  for (const auto& b : bufs) WriteOutLocked(*b, sink);
}

void LoopBatcher::WriteOutLocked(Buffer& b, const WriteOut& sink) {
  std::string out;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    if (b.bytes.empty()) return;
    out.swap(b.bytes);
    b.bytes.swap(b.spare);
  }
  sink(out);
  if (out.capacity() > 2 * limit_) return;
  out.clear();
  std::lock_guard<std::mutex> lock(b.mu);
  if (b.spare.capacity() < out.capacity()) b.spare.swap(out);
}

void LoopBatcher::Arm() {
  if (armed_.load(std::memory_order_relaxed) || armed_.exchange(true)) return;
  LoopBatchFlusher::Get().Add(weak_from_this());
}

void LoopBatcher::Adopt(const std::shared_ptr<Buffer>& b) {
  {
    std::lock_guard<std::mutex> out(out_mu_);
    WriteOutLocked(*b);
  }
  std::lock_guard<std::mutex> lock(bufs_mu_);
  std::erase(bufs_, b);
}

}  // namespace logger
