#pragma once
// The periodic metric reader: a thread of its own gathers the registry's families
// every interval and hands them to the exporter; a flush collects and exports at
// once, and shut-down exports a last time and stops.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/metrics/metrics.h"
#include "platform/otel/exporters.h"
#include "platform/otel/trace.h"

namespace otel {

class PeriodicMetricReader {
 public:
  using GatherFunc = std::function<std::vector<metrics::MetricFamily>()>;

  // interval_ms: OTEL_METRIC_EXPORT_INTERVAL (60000 by default).
  PeriodicMetricReader(std::shared_ptr<MetricExporter> exporter, Resource resource, Scope scope, GatherFunc gather,
                       int64_t interval_ms);
  // Stops the thread; exports nothing more unless Shutdown ran.
  ~PeriodicMetricReader();
  PeriodicMetricReader(const PeriodicMetricReader&) = delete;
  PeriodicMetricReader& operator=(const PeriodicMetricReader&) = delete;

  // Collects and exports now; waits for that export, at most timeout_ms.
  Error ForceFlush(int64_t timeout_ms);
  // A last export, then the thread ends; later calls do nothing.
  Error Shutdown(int64_t timeout_ms);

  const Resource& resource() const { return resource_; }
  uint64_t Exports() const;

 private:
  void Run();
  Error CollectAndExport();

  std::shared_ptr<MetricExporter> exporter_;
  const Resource resource_;
  const Scope scope_;
  GatherFunc gather_;
  const int64_t interval_ms_;
  const int64_t start_unix_nano_;

  mutable std::mutex mu_;
  std::condition_variable wake_, done_;
  uint64_t flush_requested_ = 0, flush_done_ = 0;
  uint64_t exports_ = 0;
  Error last_err_;
  bool stopping_ = false, stopped_ = false;
  bool final_export_ = true;
  std::thread worker_;
};

}  // namespace otel
