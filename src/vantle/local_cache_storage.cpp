/*
 * Puts a local copy in front of a primary storage. The primary decides the result of each Store
 * and Delete, while trouble with the local copy is only logged. Values reach the local side after
 * the primary has delivered or accepted them.
 */
#include "vantle/local_cache_storage.h"

namespace vantle {

Result<std::string> localCacheStorage::Load(const context::Context& ctx, std::string_view key) {
  // When local reads are off, the value comes from the primary but still refreshes the local copy
  // below.
  if (readLocal_) {
    Result<std::string> cached = local_->Load(ctx, key);
    if (cached.ok()) return cached;
    // A plain miss is expected and stays silent.
    if (!errors::Is(cached.error(), ErrNotExist())) {
      logger_.Warn("loading from local cache; falling back to storage", logger::String("key", key),
                   logger::Err(cached.error()));
    }
  }
  Result<std::string> value = primary_->Load(ctx, key);
  if (!value.ok()) return value;
  cacheLocally(ctx, key, *value);
  return value;
}

Error localCacheStorage::Store(const context::Context& ctx, std::string_view key, std::string_view value) {
  // Returns early on failure, so the local copy never receives a value the primary refused.
  QUARN_RETURN_IF_ERROR(primary_->Store(ctx, key, value));
  cacheLocally(ctx, key, value);
  return Error();
}

Error localCacheStorage::Delete(const context::Context& ctx, std::string_view key) {
  Error err = primary_->Delete(ctx, key);
  // Runs even if the primary failed, so that a later Load does not serve the local copy.
  if (Error local_err = local_->Delete(ctx, key); local_err && !errors::Is(local_err, ErrNotExist())) {
    logger_.Warn("deleting from local cache", logger::String("key", key), logger::Err(local_err));
  }
  return err;
}

void localCacheStorage::cacheLocally(const context::Context& ctx, std::string_view key, std::string_view value) {
  if (Error err = local_->Store(ctx, key, value)) {
    logger_.Warn("storing in local cache", logger::String("key", key), logger::Err(err));
  }
}

}  // namespace vantle
