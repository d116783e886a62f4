/*
 * Keeps open log writers in one process-wide pool with a reference count for each key, so that
 * logs with the same key share one writer. Open takes a reference and Release gives one back, so a
 * successful Open needs one Release to match. The last Release leads to Destruct, which closes the
 * writer.
 */
#include "quarn/log_writer_pool.h"

#include "quarn/usage_pool.h"

namespace quarn::logpool {

namespace {

// What the pool keeps: the writer, closed when the last reference goes.
class writerDestructor final : public Destructor {
 public:
  explicit writerDestructor(std::shared_ptr<logger::Writer> w) : w_(std::move(w)) {}
  Error Destruct() override { return w_->Close(); }
  const std::shared_ptr<logger::Writer>& writer() const { return w_; }

 private:
  std::shared_ptr<logger::Writer> w_;
};

UsagePool& Pool() {
  static UsagePool* pool = new UsagePool();  // outlives every configuration
  return *pool;
}

}  // namespace

Result<std::pair<std::shared_ptr<logger::Writer>, bool>> Open(std::string_view key,
                                                              const Opener& open) {
  PoolLoad got = Pool().LoadOrNew(key, [&]() -> Result<PoolValue> {
    auto w = open();
    if (!w.ok()) return w.error();
    return PoolValue(std::make_shared<writerDestructor>(*w));
  });
  if (got.err) return got.err;
  auto wd = got.value.As<writerDestructor>();
  if (!wd) return errors::New("log writer pool: entry is not a writer");
  // loaded means the key was already there, so its negation says that this call opened the writer.
  return std::make_pair(wd->writer(), !got.loaded);
}

Released Release(std::string_view key) {
  PoolDelete d = Pool().Delete(key);
  return {d.deleted, d.err};
}

int32_t References(std::string_view key) { return Pool().References(key).first; }

}  // namespace quarn::logpool
