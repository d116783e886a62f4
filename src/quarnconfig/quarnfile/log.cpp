/*
 * Writes warnings to standard error unless a replacement sink is installed; one mutex guards the
 * shared slot.
 */
#include "quarnconfig/quarnfile/log.h"

#include <cstdio>
#include <mutex>

namespace quarnfile {

namespace {
std::mutex sink_mu;
LogSink& sinkSlot() {
  static LogSink sink;
  return sink;
}
}  // namespace

LogSink SetLogSink(LogSink sink) {
  std::lock_guard lock(sink_mu);
  LogSink prev = std::move(sinkSlot());
  sinkSlot() = std::move(sink);
  return prev;
}

void logWarn(LogEntry entry) {
  LogSink sink;
  {
    // Copy the sink under the lock but call it after release, so that a sink may itself warn or
    // call SetLogSink without deadlock.
    std::lock_guard lock(sink_mu);
    sink = sinkSlot();
  }
  if (sink) {
    sink(entry);
    return;
  }
  std::string line = "WARN\t";
  if (!entry.logger.empty()) line += entry.logger + "\t";
  line += entry.message;
  for (const auto& [k, v] : entry.fields) line += "\t" + k + "=" + v;
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace quarnfile
