#pragma once
// A log file that rolls: rotated by size, after an interval and at clock marks, its
// backups named by time and reason, compressed and pruned in the background.
//
// Entries written on event-loop threads are gathered per thread and written in batches
// (loop_batch.h), as for plain files; a batch is never split across a rotation.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors/result.h"
#include "platform/logger/writer.h"
#include "platform/timeutil/duration.h"

namespace logger {

struct RollingOptions {
  enum class Compression : uint8_t { kNone, kGzip, kZstd };

  std::string filename;
  int64_t max_size = 100 << 20;  // bytes
  int max_backups = 10;          // 0: no limit
  int max_age_days = 90;         // 0: no limit
  bool local_time = false;
  Compression compression = Compression::kGzip;
  timeutil::Duration interval;                 // <= 0: never
  std::string backup_time_format;              // reference-time layout; "" for the default
  std::vector<int64_t> roll_minutes;           // minute marks of every hour
  std::vector<std::string> roll_at;            // "HH:MM" marks of every day
  uint32_t mode = 0;  // 0: the bits of the file replaced, or 0600 for a new one
};

// The default backup time layout.
inline constexpr const char* kDefaultBackupTimeFormat = "2006-01-02T15-04-05.000";

// One rolling writer per file: two openings of the same file (by any path) share it,
// with the options of the first; it closes when the last of them closes.
Result<std::shared_ptr<Writer>> OpenRollingWriter(RollingOptions opts);

}  // namespace logger
