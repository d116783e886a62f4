#pragma once
// Entries that event loops write to a file, gathered per loop thread and written in
// batches by a background thread: full batches once a few of them wait (several in one
// write), and whatever is held within kLoopBatchDelay, so that a loop neither writes
// nor takes the file's lock per entry, and the file is written in large pieces. (When
// the file falls behind by many batches, the loop is handed off and the thread writes
// them itself.) Entries stay whole and, per
// thread, in order; Flush and Close write what every thread holds, and a thread that
// ends leaves its batch to be written.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/logger/json_out.h"
#include "platform/logger/writer.h"
#include "platform/task/spin_lock.h"

namespace logger {

// How long a gathered entry waits at most before it is written.
inline constexpr std::chrono::milliseconds kLoopBatchDelay{100};

// Writes what every batcher holds now: for a process about to end without running its
// exit handlers (a normal exit writes it anyway).
void FlushLoopBatches();

// Writes all of the pieces to fd, in order, with as few write calls as it takes.
errors::Error WriteAllFd(int fd, std::span<const std::string_view> pieces);

class LoopBatcher : public std::enable_shared_from_this<LoopBatcher> {
 public:
  // write_out writes one or more batches, in order (each a whole number of entries, at
  // most limit bytes); calls to it never overlap.
  using WriteOut = std::function<void(std::span<const std::string_view>)>;
  // Full batches may wait for the background writer up to max_queued of them; past
  // that the file does not keep up, and a loop that fills one more writes the queue
  // itself (handed off first). The default, 32 MiB of 64 KiB batches, outlasts the
  // writer's waits for a CPU on a busy machine and the writes that the kernel holds
  // up for a tenth of a second or more while the disk is busy (a steady log of 60 MB/s
  // fills 8 MiB in 140 ms): while one write is held up, every loop that fills a batch
  // past the limit is handed off and waits behind it, which costs far more than the
  // memory.
  static constexpr size_t kDefaultMaxQueued = 512;
  // Full batches are left to wait until this many are queued (or kLoopBatchDelay
  // passes): the background writer then wakes once for them and writes up to
  // kMaxBatchesPerWrite in one call. Per byte, a file written 64 KiB at a time costs
  // the kernel about twice what it does in pieces of half a megabyte or more.
  static constexpr size_t kWakeQueued = 8;
  static constexpr size_t kMaxBatchesPerWrite = 16;
  static std::shared_ptr<LoopBatcher> New(size_t limit, WriteOut write_out, size_t max_queued = kDefaultMaxQueued);

  // Gathers p for the calling thread. False when it did not (the batcher is closed, or
  // p does not fit in a batch): the caller writes p itself, after FlushOwn.
  bool Gather(std::string_view p);
  // As Gather, for the entry that append appends straight to the calling thread's
  // batch (append runs under the batch's lock: it must not log or wait). False when
  // the entry was not gathered: refused before append ran (closed), or, when spill is
  // not empty, too large for a batch and moved to spill for the caller to write.
  bool GatherWith(AppendFn append, std::string& spill);
  // Writes the calling thread's batch (before it writes an entry of its own directly).
  void FlushOwn();
  // Writes every thread's batch.
  void Flush();
  // Writes every thread's batch; from now on Gather refuses. Reopen undoes it.
  void Close();
  void Reopen() { closed_.store(false); }
  // As Close, writing through sink instead (for an owner that is being destroyed).
  void Drain(const WriteOut& sink);

  // Public for make_shared only: use New.
  LoopBatcher(size_t limit, WriteOut write_out, size_t max_queued);

 private:
  struct Buffer {
    // bytes, used and spare. Taken by the owning thread for each entry and by a
    // writer only to swap storages, so it is seldom contended: a spin lock, which
    // costs the entry less than a mutex.
    task::SpinLock mu;
    // The batch is the first `used` bytes; what follows is room that entries are
    // written into in place (GatherWith), made once per batch.
    std::string bytes;
    size_t used = 0;
    std::string spare;  // the storage of the last batch written, reused

    bool empty() const { return used == 0; }
    // Moves the batch's storage out to out and its length to len, the spare storage
    // taking its place. Storages keep their size (their room) as they go round.
    void TakeInto(std::string& out, size_t& len) {
      out.swap(bytes);
      len = used;
      bytes.swap(spare);
      used = 0;
    }
    // Takes back the storage of a batch that was written, for the next one.
    void GiveBack(std::string& storage) {
      if (spare.size() < storage.size()) spare.swap(storage);
    }
  };
  struct Queued {
    std::string bytes;  // the batch is its first len bytes
    size_t len = 0;
    std::weak_ptr<Buffer> from;  // whose storage it is
    uint64_t seq = 0;            // its place among all batches queued
  };
  struct Owned;
  struct ThreadBuffers;
  friend struct ThreadBuffers;
  friend class LoopBatchFlusher;

  Buffer* FindOwn();
  // Queues a full batch (under the lock of the buffer it came from, so that what the
  // buffer gathers next is never taken out before it); the length of the queue.
  size_t Queue(Queued full);
  // GatherWith's entry of n bytes at start of own's batch goes past the batch's limit:
  // the batch before it is queued and the entry starts the next one (in a storage of at
  // least room bytes). Own's lock held; the length of the queue. Out of the entries'
  // line (once per batch).
  [[gnu::noinline, gnu::cold]] size_t StartNextBatch(const std::shared_ptr<Buffer>& own, size_t start, size_t n,
                                                     size_t room);
  // After Queue, with the buffer's lock released: has the flusher write the queue, or
  // writes it on this thread when it is long.
  void AfterQueued(size_t queued);
  const std::shared_ptr<Buffer>& Own();
  // Writes a batch that was taken out, and gives its storage back to from.
  void WriteTaken(std::string& storage, size_t len, Buffer* from, const WriteOut& sink);
  // Gives the storage of a batch that was written back to from, for its next batch, or
  // to the storages kept for any buffer's.
  void GiveBack(std::string& storage, Buffer* from);
  // Gives b a kept storage for its next batch when it has none (b's lock held): with
  // full batches waiting for the writer, a loop fills several before one comes back.
  void TakeSpare(Buffer& b);
  // Writes out what b holds (out_mu_ held).
  void WriteOutLocked(Buffer& b, const WriteOut& sink);
  // Writes the full batches waiting in the queue, those up to the one numbered upto
  // (out_mu_ held; WriteQueued takes it).
  void WriteQueuedLocked(const WriteOut& sink, uint64_t upto = UINT64_MAX);
  void WriteQueued();
  // Writes the queue, then every buffer, through sink.
  void Drain(const WriteOut& sink, bool);
  // Makes sure the flusher writes pending entries within kLoopBatchDelay.
  void Arm();
  // A thread that ends leaves its batch here.
  void Adopt(const std::shared_ptr<Buffer>& b);

  const size_t limit_;
  const size_t max_queued_;
  const WriteOut write_out_;
  // Unique among all batchers there have been: a thread's buffer for one that is gone
  // is not taken for one made at the same address.
  const uint64_t id_;

  std::mutex out_mu_;  // writing batches out, so that each thread's stay in order
  std::mutex queue_mu_;
  std::deque<Queued> queue_;  // full batches, oldest first
  std::vector<std::string> free_;  // storages of written batches, for the next ones (queue_mu_)
  uint64_t queued_seq_ = 0;   // batches queued so far (queue_mu_)
  std::mutex bufs_mu_;
  std::vector<std::shared_ptr<Buffer>> bufs_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> armed_{false};
  std::atomic<bool> urged_{false};  // the flusher is due to write the queue
};

}  // namespace logger
