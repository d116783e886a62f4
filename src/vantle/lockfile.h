#pragma once
// Lock file contents and timing. A lock file holds one JSON object and a line feed:
// {"created": RFC 3339 time, "updated": RFC 3339 time, "owner": holder token}.
// Readers take the first JSON value and ignore members they do not know.

#include <string>
#include <string_view>

#include "platform/errors/result.h"
#include "platform/timeutil/duration.h"
#include "platform/timeutil/time.h"

namespace vantle {

struct LockMeta {
  timeutil::Time created;  // the zero Time when absent
  timeutil::Time updated;
  std::string owner;  // token of the holder; empty in files of writers that record none
};

// The file's bytes: the JSON object and a line feed.
std::string EncodeLockMeta(const LockMeta& meta);

// Given when the file holds nothing but white space (like reading past the end).
const Error& ErrEmptyLockfile();
Result<LockMeta> DecodeLockMeta(std::string_view data);

// Stale when strictly more than stale_after has passed since "updated" (or "created"
// when "updated" is zero); two zero times are always stale.
bool fileLockIsStale(const LockMeta& meta, const timeutil::Time& now, timeutil::Duration stale_after);

// Lock timing, process-wide. Tests shorten it; production keeps the defaults.
struct LockTiming {
  timeutil::Duration stale_after = timeutil::Second * 10;
  timeutil::Duration refresh_every = timeutil::Second * 5;
  timeutil::Duration poll_held = timeutil::Second;
  timeutil::Duration poll_empty = timeutil::Millisecond * 250;
};
LockTiming GetLockTiming();
void SetLockTiming(const LockTiming& timing);

}  // namespace vantle
