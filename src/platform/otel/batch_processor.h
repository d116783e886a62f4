#pragma once
// The batching span processor: finished spans go into a bounded queue (a span that
// finds it full is dropped and counted, the request never waits), and one thread of
// its own exports them in batches when a batch is full, when the schedule delay has
// passed, on a flush and at shut-down.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/otel/trace.h"

namespace otel {

struct BatchOptions {
  size_t max_queue_size = 2048;        // OTEL_BSP_MAX_QUEUE_SIZE
  size_t max_export_batch_size = 512;  // OTEL_BSP_MAX_EXPORT_BATCH_SIZE (at most the queue size)
  int64_t schedule_delay_ms = 5000;    // OTEL_BSP_SCHEDULE_DELAY
  int64_t export_timeout_ms = 30000;   // OTEL_BSP_EXPORT_TIMEOUT

  static BatchOptions FromEnv();
};

class BatchSpanProcessor final : public SpanProcessor {
 public:
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, Resource resource, Scope scope, BatchOptions opts);
  ~BatchSpanProcessor() override;

  void OnEnd(SpanData&& span) override;
  Error ForceFlush(int64_t timeout_ms) override;
  Error Shutdown(int64_t timeout_ms) override;

  struct Stats {
    uint64_t exported = 0;  // spans whose batch the exporter accepted
    uint64_t failed = 0;    // spans whose batch failed to export
    uint64_t dropped = 0;   // spans refused because the queue was full (or after shut-down)
  };
  Stats GetStats() const;

 private:
  void Run();
  // Exports up to one batch taken from the queue; lock is held on entry and exit.
  void ExportOne(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<SpanExporter> exporter_;
  const Resource resource_;
  const Scope scope_;
  const BatchOptions opts_;

  mutable std::mutex mu_;
  std::condition_variable wake_;  // the worker: batch full, flush, shut-down
  std::condition_variable done_;  // flushers: the worker made progress
  std::vector<SpanData> queue_;
  uint64_t enqueued_ = 0;         // spans ever queued
  uint64_t handled_ = 0;          // spans ever taken out and exported (or failed)
  uint64_t flush_target_ = 0;     // export at once until handled_ reaches this
  bool stopping_ = false;
  bool exporting_ = false;
  Stats stats_;
  uint64_t dropped_reported_ = 0;
  std::thread worker_;
};

}  // namespace otel
