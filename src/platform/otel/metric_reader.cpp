/*
 * Exports metrics from one worker thread, which sleeps until the interval ends, a flush is
 * requested or a stop is set. Callers change the state under mu_ and signal wake_; the worker
 * publishes each result under the same mutex and signals done_.
 */
#include "platform/otel/metric_reader.h"

#include <chrono>

#include "platform/errors/errorf.h"

namespace otel {

PeriodicMetricReader::PeriodicMetricReader(std::shared_ptr<MetricExporter> exporter, Resource resource, Scope scope,
                                           GatherFunc gather, int64_t interval_ms)
    : exporter_(std::move(exporter)),
      resource_(std::move(resource)),
      scope_(std::move(scope)),
      gather_(std::move(gather)),
      interval_ms_(interval_ms > 0 ? interval_ms : 60000),
      start_unix_nano_(NowUnixNano()) {
  // Started in the body, after every member is initialised, because Run uses them at once.
  worker_ = std::thread([this] { Run(); });
}

// Without a Shutdown before, the thread ends without a last export: what it gathers
// from may already be gone.
PeriodicMetricReader::~PeriodicMetricReader() {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      stopping_ = true;
      final_export_ = false;
    }
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
}

Error PeriodicMetricReader::CollectAndExport() {
  try {
    std::vector<metrics::MetricFamily> families = gather_();
    return exporter_->Export(resource_, scope_, families, start_unix_nano_, NowUnixNano());
  } catch (const std::exception& e) {
    // An exception leaving the thread's function would end the process, so it becomes an ordinary
    // error.
    return errors::New(std::string("exporting metrics: ") + e.what());
  }
}

void PeriodicMetricReader::Run() {
  std::unique_lock lock(mu_);
  auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_ms_);
  while (true) {
    wake_.wait_until(lock, next, [&] { return stopping_ || flush_requested_ > flush_done_; });
    if (stopping_ && !final_export_) break;
    // Both values are taken before unlocking. If request 4 arrives while 3 is being served,
    // flush_done_ becomes 3 and the wait ends at once, so request 4 gets an export that began
    // after it.
    const uint64_t serving = flush_requested_;
    const bool last = stopping_;
    // Exporting can be slow; without the lock held, callers can still enter and time out.
    lock.unlock();
    Error err = CollectAndExport();
    if (err) ReportError(err);
    lock.lock();
    ++exports_;
    last_err_ = err;
    flush_done_ = serving;
    done_.notify_all();
    // Counted from the end of the export, so slow exports never pile up.
    next = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_ms_);
    if (last) break;
  }
  stopped_ = true;
  done_.notify_all();
}

Error PeriodicMetricReader::ForceFlush(int64_t timeout_ms) {
  std::unique_lock lock(mu_);
  if (stopping_) return {};
  const uint64_t ticket = ++flush_requested_;
  wake_.notify_one();
  if (!done_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return flush_done_ >= ticket || stopped_; })) {
    return errors::New("metric reader flush: context deadline exceeded");
  }
  return last_err_;
}

Error PeriodicMetricReader::Shutdown(int64_t timeout_ms) {
  {
    std::unique_lock lock(mu_);
    if (stopping_) return {};
    stopping_ = true;
  }
  wake_.notify_one();
  Error err;
  {
    std::unique_lock lock(mu_);
    if (!done_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return stopped_; })) {
      err = errors::New("metric reader shutdown: context deadline exceeded");
    }
    if (!err) err = last_err_;
  }
  // The last export ends within the exporter's own time-out.
  if (worker_.joinable()) worker_.join();
  return err;
}

uint64_t PeriodicMetricReader::Exports() const {
  std::lock_guard lock(mu_);
  return exports_;
}

}  // namespace otel
