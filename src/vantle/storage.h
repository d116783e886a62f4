#pragma once
// The key-value storage contract that certificates, keys, accounts and the other
// TLS assets live in, shared by every instance that points at the same storage.
// Keys are "/"-separated; a key that prefixes other keys acts as a folder.
// Load, Stat and List of a missing key fail with an error for which
// errors::Is(err, vantle::ErrNotExist()) holds.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/result.h"
#include "platform/timeutil/duration.h"
#include "platform/timeutil/time.h"
#include "vantle/os_error.h"

namespace vantle {

struct KeyInfo {
  std::string Key;  // the key as asked
  timeutil::Time Modified;
  int64_t Size = 0;
  bool IsTerminal = false;  // a value (true) or a folder (false)
};

class Storage {
 public:
  virtual ~Storage() = default;

  // Removes the key and, for a folder, everything under it.
  virtual Error Delete(const context::Context& ctx, std::string_view key) = 0;
  // True when the key exists as a value or as a folder.
  virtual bool Exists(const context::Context& ctx, std::string_view key) = 0;
  // The keys under path: direct children, or everything below when recursive.
  virtual Result<std::vector<std::string>> List(const context::Context& ctx, std::string_view path,
                                                bool recursive) = 0;
  virtual Result<std::string> Load(const context::Context& ctx, std::string_view key) = 0;
  // Blocks until this caller holds the named lock, ctx ends (its error) or locking
  // fails. At most one holder per name among all instances sharing the storage.
  virtual Error Lock(const context::Context& ctx, std::string_view name) = 0;
  virtual Result<KeyInfo> Stat(const context::Context& ctx, std::string_view key) = 0;
  // Creates or replaces the value; a failure leaves the old value in place.
  virtual Error Store(const context::Context& ctx, std::string_view key, std::string_view value) = 0;
  // Releases a lock that this caller holds.
  virtual Error Unlock(const context::Context& ctx, std::string_view name) = 0;

  // How log messages show the storage.
  virtual std::string String() const = 0;
  // Stable type name for messages ("*vantle.FileStorage").
  virtual std::string_view TypeName() const = 0;
};

// Optional on a Storage: take a lock without waiting for its holder.
class TryLocker {
 public:
  virtual ~TryLocker() = default;
  // false with no error: someone else holds the lock.
  virtual Result<bool> TryLock(const context::Context& ctx, std::string_view name) = 0;
  virtual Error Unlock(const context::Context& ctx, std::string_view name) = 0;
};

// Optional on a Storage: extend a held lock whose lease expires.
class LockLeaseRenewer {
 public:
  virtual ~LockLeaseRenewer() = default;
  virtual Error RenewLockLease(const context::Context& ctx, std::string_view name, timeutil::Duration lease) = 0;
};

}  // namespace vantle
