/*
 * Remembers which storage locks this process holds, so that those still held at exit can be
 * released. A lock enters the table only after the storage has granted it and leaves only after
 * the storage has released it. Code should lock and unlock through these functions, since
 * CleanUpOwnLocks knows no others.
 */
#include "vantle/held_locks.h"

#include <map>
#include <mutex>

#include "platform/errors/errorf.h"

namespace vantle {
namespace {

struct HeldLocks {
  std::mutex mu;
  // The shared_ptr keeps a storage alive while a lock on it is recorded. std::less<> allows
  // lookups by string_view without building a string.
  std::map<std::string, std::shared_ptr<Storage>, std::less<>> by_name;
};

HeldLocks& held_locks() {
  static HeldLocks* h = new HeldLocks();  // used by the exit routine, late in the process
  return *h;
}

}  // namespace

void recordHeldLock(std::string_view name, const std::shared_ptr<Storage>& storage) {
  std::lock_guard lock(held_locks().mu);
  held_locks().by_name.insert_or_assign(std::string(name), storage);
}

Error acquireLock(const context::Context& ctx, const std::shared_ptr<Storage>& storage, std::string_view name) {
  Error err = storage->Lock(ctx, name);
  // Recorded after Lock returns, so the table's mutex isn't held while waiting for the storage.
  if (!err) recordHeldLock(name, storage);
  return err;
}

Result<bool> tryAcquireLock(const context::Context& ctx, const std::shared_ptr<Storage>& storage,
                            std::string_view name) {
  auto* locker = dynamic_cast<TryLocker*>(storage.get());
  if (!locker) return Errorf("%s does not implement TryLocker", storage->TypeName());
  Result<bool> obtained = locker->TryLock(ctx, name);
  // A result of false means that the lock wasn't obtained; it is no error and must not be
  // recorded.
  if (obtained.ok() && *obtained) recordHeldLock(name, storage);
  return obtained;
}

Error releaseLock(const context::Context& ctx, const std::shared_ptr<Storage>& storage, std::string_view name) {
  // Unlocking has to work even when the caller's operation was cancelled, or the lock would stay
  // behind. If it fails, the entry is kept for the clean-up at exit.
  Error err = storage->Unlock(context::WithoutCancel(ctx), name);
  if (!err) {
    std::lock_guard lock(held_locks().mu);
    auto it = held_locks().by_name.find(name);
    if (it != held_locks().by_name.end()) held_locks().by_name.erase(it);
  }
  return err;
}

// The mutex is held across the Unlock calls, so a storage's Unlock must not call back into these
// functions. A failed entry stays in the table and the loop goes on to the rest.
void CleanUpOwnLocks(const context::Context& ctx, const logger::Logger& log) {
  std::lock_guard lock(held_locks().mu);
  auto& table = held_locks().by_name;
  for (auto it = table.begin(); it != table.end();) {
    Error err = it->second->Unlock(ctx, it->first);
    if (err) {
      log.Error("unable to clean up lock in storage backend", logger::String("storage", it->second->String()),
                logger::String("lock_key", it->first), logger::Err(err));
      ++it;
    } else {
      it = table.erase(it);
    }
  }
}

std::vector<std::string> HeldLockNames() {
  std::lock_guard lock(held_locks().mu);
  std::vector<std::string> names;
  names.reserve(held_locks().by_name.size());
  for (const auto& [name, storage] : held_locks().by_name) names.push_back(name);
  return names;
}

}  // namespace vantle
