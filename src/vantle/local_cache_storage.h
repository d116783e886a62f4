#pragma once
// localCacheStorage keeps a second copy of values in a local storage: stores and
// successful loads are copied there, and loads may be answered from it first. Every
// other operation (Exists, List, Stat, Lock, Unlock) is the primary's. Failures of the
// local copy never fail an operation; they are logged at WARN.

#include <memory>

#include "platform/logger/logger.h"
#include "vantle/storage.h"

namespace vantle {

class localCacheStorage final : public Storage {
 public:
  localCacheStorage(std::shared_ptr<Storage> primary, std::shared_ptr<Storage> local, bool read_local,
                    logger::Logger log)
      : primary_(std::move(primary)), local_(std::move(local)), readLocal_(read_local), logger_(std::move(log)) {}

  Error Delete(const context::Context& ctx, std::string_view key) override;
  bool Exists(const context::Context& ctx, std::string_view key) override { return primary_->Exists(ctx, key); }
  Result<std::vector<std::string>> List(const context::Context& ctx, std::string_view path,
                                        bool recursive) override {
    return primary_->List(ctx, path, recursive);
  }
  Result<std::string> Load(const context::Context& ctx, std::string_view key) override;
  Error Lock(const context::Context& ctx, std::string_view name) override { return primary_->Lock(ctx, name); }
  Result<KeyInfo> Stat(const context::Context& ctx, std::string_view key) override {
    return primary_->Stat(ctx, key);
  }
  Error Store(const context::Context& ctx, std::string_view key, std::string_view value) override;
  Error Unlock(const context::Context& ctx, std::string_view name) override { return primary_->Unlock(ctx, name); }

  std::string String() const override { return primary_->String(); }
  bool ReadsLocalFirst() const { return readLocal_; }
  std::string_view TypeName() const override { return "*vantle.localCacheStorage"; }

 private:
  void cacheLocally(const context::Context& ctx, std::string_view key, std::string_view value);

  std::shared_ptr<Storage> primary_;
  std::shared_ptr<Storage> local_;
  bool readLocal_;
  logger::Logger logger_;
};

}  // namespace vantle
