/*
 * Moves finished spans from the threads that call OnEnd to one worker thread, with mu_ guarding
 * the queue, the counters and the stop flag they share. Run sleeps until there is a reason to
 * export and calls ExportOne, which gives up the lock while the exporter works. Progress is a pair
 * of running totals: a flush notes enqueued_ and waits until handled_ catches up. Shutdown stops
 * intake, lets the worker drain the queue, joins it and only then shuts the exporter.
 */
#include "platform/otel/batch_processor.h"

#include <chrono>

#include "platform/errors/errorf.h"

namespace otel {

// Takes the numbers as they come; the constructor brings them into range.
BatchOptions BatchOptions::FromEnv() {
  BatchOptions o;
  o.max_queue_size = static_cast<size_t>(EnvInt("OTEL_BSP_MAX_QUEUE_SIZE", 2048));
  o.max_export_batch_size = static_cast<size_t>(EnvInt("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", 512));
  o.schedule_delay_ms = EnvInt("OTEL_BSP_SCHEDULE_DELAY", 5000);
  o.export_timeout_ms = EnvInt("OTEL_BSP_EXPORT_TIMEOUT", 30000);
  return o;
}

// opts_ is const, so the limits are corrected while it is initialised: a queue of 100 with a batch
// size of 512 gets batches of 100. The worker starts in the body, once every member it reads
// exists.
BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, Resource resource, Scope scope,
                                       BatchOptions opts)
    : exporter_(std::move(exporter)), resource_(std::move(resource)), scope_(std::move(scope)), opts_([&] {
        if (opts.max_queue_size == 0) opts.max_queue_size = 2048;
        if (opts.max_export_batch_size == 0 || opts.max_export_batch_size > opts.max_queue_size) {
          opts.max_export_batch_size = opts.max_queue_size;
        }
        if (opts.schedule_delay_ms <= 0) opts.schedule_delay_ms = 1;
        return opts;
      }()) {
  queue_.reserve(opts_.max_export_batch_size);
  worker_ = std::thread([this] { Run(); });
}

// Joins the worker if nobody called Shutdown before; destroying a joinable std::thread would end
// the process.
BatchSpanProcessor::~BatchSpanProcessor() { (void)Shutdown(opts_.export_timeout_ms); }

void BatchSpanProcessor::OnEnd(SpanData&& span) {
  std::unique_lock lock(mu_);
  if (stopping_ || queue_.size() >= opts_.max_queue_size) {
    ++stats_.dropped;
    return;
  }
  queue_.push_back(std::move(span));
  ++enqueued_;
  // Wake the worker only when a batch is ready: the common span costs no wake-up.
  const bool full = queue_.size() == opts_.max_export_batch_size;
  lock.unlock();
  if (full) wake_.notify_one();
}

// Takes the oldest spans first, so order is kept across batches. The lock is released around the
// export, so OnEnd can go on queueing meanwhile.
void BatchSpanProcessor::ExportOne(std::unique_lock<std::mutex>& lock) {
  std::vector<SpanData> batch;
  if (queue_.size() <= opts_.max_export_batch_size) {
    batch.swap(queue_);
    queue_.reserve(opts_.max_export_batch_size);
  } else {
    auto end = queue_.begin() + static_cast<std::ptrdiff_t>(opts_.max_export_batch_size);
    batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(end));
    queue_.erase(queue_.begin(), end);
  }
  // Only the drops since the last batch are reported, not the running total.
  const uint64_t dropped = stats_.dropped - dropped_reported_;
  dropped_reported_ = stats_.dropped;
  // While a batch is out, queue_ may be empty though work remains; Shutdown waits on this flag
  // too.
  exporting_ = true;
  lock.unlock();

  if (dropped > 0) {
    ReportError(errors::Errorf("dropped %d spans: the export queue was full", static_cast<int64_t>(dropped)));
  }
  Error err;
  try {
    err = exporter_->Export(resource_, scope_, batch);
  } catch (const std::exception& e) {
    // An exception leaving the thread function would terminate the process, so it becomes a failed
    // batch.
    err = errors::New(std::string("exporting spans: ") + e.what());
  }
  if (err) ReportError(err);

  lock.lock();
  exporting_ = false;
  // Failed spans count as handled too, otherwise a flush would wait for them until its time-out.
  handled_ += batch.size();
  (err ? stats_.failed : stats_.exported) += batch.size();
  done_.notify_all();
}

void BatchSpanProcessor::Run() {
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts_.schedule_delay_ms);
  while (true) {
    wake_.wait_until(lock, deadline, [&] {
      return stopping_ || queue_.size() >= opts_.max_export_batch_size || handled_ < flush_target_;
    });
    if (!queue_.empty()) ExportOne(lock);
    // A full batch or a flush that wakes the worker early leaves the deadline where it was.
    if (std::chrono::steady_clock::now() >= deadline) {
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts_.schedule_delay_ms);
    }
    if (stopping_ && queue_.empty()) break;
  }
  done_.notify_all();
}

Error BatchSpanProcessor::ForceFlush(int64_t timeout_ms) {
  std::unique_lock lock(mu_);
  // Spans queued after this point do not prolong the wait.
  const uint64_t target = enqueued_;
  if (stopping_ || handled_ >= target) return {};
  if (flush_target_ < target) flush_target_ = target;
  wake_.notify_one();
  if (!done_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return handled_ >= target; })) {
    return errors::New("span processor flush: context deadline exceeded");
  }
  return {};
}

Error BatchSpanProcessor::Shutdown(int64_t timeout_ms) {
  {
    std::unique_lock lock(mu_);
    if (stopping_) return {};
    stopping_ = true;
    flush_target_ = enqueued_;
  }
  wake_.notify_one();
  Error err;
  {
    std::unique_lock lock(mu_);
    if (!done_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return queue_.empty() && !exporting_; })) {
      err = errors::New("span processor shutdown: context deadline exceeded");
    }
  }
  if (err) {
    // Past the time limit: what is still queued is dropped; the export under way
    // ends within the exporter's own time-out.
    std::lock_guard lock(mu_);
    stats_.dropped += queue_.size();
    queue_.clear();
  }
  // Joined without mu_, which the worker needs to finish.
  if (worker_.joinable()) worker_.join();
  if (Error e = exporter_->Shutdown(); e && !err) err = e;
  return err;
}

BatchSpanProcessor::Stats BatchSpanProcessor::GetStats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace otel
