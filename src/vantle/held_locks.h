#pragma once
// The process-wide table of storage locks this process obtained through acquireLock
// or tryAcquireLock, so that the exit routine can release what is left
// (CleanUpOwnLocks). One entry per lock name; a later entry replaces an earlier one.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/logger/logger.h"
#include "vantle/storage.h"

namespace vantle {

// Lock of the storage; on success the name is recorded. Lock's error as it is.
Error acquireLock(const context::Context& ctx, const std::shared_ptr<Storage>& storage, std::string_view name);

// TryLock when the storage is a TryLocker ("%T does not implement TryLocker" otherwise).
Result<bool> tryAcquireLock(const context::Context& ctx, const std::shared_ptr<Storage>& storage,
                            std::string_view name);

// Unlock with a context that is never cancelled, so that a lock is released also after
// the caller's own context ended. The entry is removed only on success.
Error releaseLock(const context::Context& ctx, const std::shared_ptr<Storage>& storage, std::string_view name);

// Records name -> storage (the certificate manager's lock-lease renewal uses it).
void recordHeldLock(std::string_view name, const std::shared_ptr<Storage>& storage);

// Unlocks every recorded lock; failures are logged at ERROR and their entries stay.
void CleanUpOwnLocks(const context::Context& ctx, const logger::Logger& log);

// The names recorded now, sorted (diagnostics and tests).
std::vector<std::string> HeldLockNames();

}  // namespace vantle
