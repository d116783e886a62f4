/*
 * Runs localCacheStorage against two in-memory storages and reads its log entries back as text. A
 * test seeds the maps or sets fail flags on one side, makes a call through a wrapper built by the
 * fixture, then looks at both maps, the load counter and the log. The two storages and the log
 * writer are shared by the wrappers a fixture makes, so contents and warnings carry over from one
 * step to the next. Between them the tests fix the split of duties: a local failure shows only in
 * the log, while a primary failure reaches the caller.
 */
#include "vantle/local_cache_storage.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>

#include "platform/logger/encoder.h"
#include "platform/logger/writer.h"

namespace vantle {
namespace {

// In-memory storage; each operation can be made to fail.
class MemStorage final : public Storage {
 public:
  // The name goes into String() and into the error texts, so a failed expectation or a logged
  // error shows which of the two storages it came from.
  explicit MemStorage(std::string name) : name_(std::move(name)) {}
  Error Delete(const context::Context&, std::string_view key) override {
    // The flag is looked at before the map is touched, so a delete that fails leaves the value in
    // place.
    if (fail_delete) return errors::New(name_ + " delete failed");
    values.erase(std::string(key));
    return Error();
  }
  bool Exists(const context::Context&, std::string_view key) override { return values.count(std::string(key)); }
  Result<std::vector<std::string>> List(const context::Context&, std::string_view, bool) override {
    std::vector<std::string> keys;
    for (const auto& [k, v] : values) keys.push_back(k);
    return keys;
  }
  Result<std::string> Load(const context::Context&, std::string_view key) override {
    // Counted before the fail flag is checked, so loads that fail or find nothing count as well.
    ++loads;
    if (fail_load) return errors::New(name_ + " load failed");
    auto it = values.find(std::string(key));
    // A missing key gives ErrNotExist and not a plain failure. The tests rely on the difference: a
    // local miss logs nothing, while a failed local load logs a warning.
    if (it == values.end()) return ErrNotExist();
    return it->second;
  }
  Error Lock(const context::Context&, std::string_view name) override {
    // Records the name so that a test can tell which of the two storages was asked for the lock.
    locked.push_back(std::string(name));
    return Error();
  }
  Result<KeyInfo> Stat(const context::Context&, std::string_view key) override {
    return KeyInfo{std::string(key), {}, 0, true};
  }
  Error Store(const context::Context&, std::string_view key, std::string_view value) override {
    if (fail_store) return errors::New(name_ + " store failed");
    values[std::string(key)] = std::string(value);
    return Error();
  }
  Error Unlock(const context::Context&, std::string_view) override { return Error(); }
  std::string String() const override { return name_; }
  std::string_view TypeName() const override { return "*vantle.MemStorage"; }

  std::map<std::string, std::string> values;
  std::vector<std::string> locked;
  bool fail_load = false, fail_store = false, fail_delete = false;
  int loads = 0;

 private:
  std::string name_;
};

struct Fixture {
  std::shared_ptr<MemStorage> primary = std::make_shared<MemStorage>("primary");
  std::shared_ptr<MemStorage> local = std::make_shared<MemStorage>("local");
  std::shared_ptr<logger::MemoryWriter> writer = std::make_shared<logger::MemoryWriter>();
  context::Context ctx;

  // Every wrapper made here uses the same storages and writer. A test can therefore switch
  // read_local halfway and still see what the earlier wrapper stored.
  localCacheStorage Make(bool read_local) {
    // The core takes entries from debug level up, so an empty Warnings() means that nothing was
    // logged at debug or above, not just that no warning was.
    return localCacheStorage(primary, local, read_local,
                             logger::Logger(logger::NewIOCore(logger::NewJSONEncoder(logger::ProductionEncoderConfig()),
                                                              writer, logger::Level::kDebug)));
  }
  // "level msg key error" of each entry.
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& line : writer->Writes()) {
      // at() throws when a member is missing, so an entry without "key" or "error" fails the test
      // instead of giving a shortened line.
      auto o = boost::json::parse(line).as_object();
      out.push_back(std::string(o.at("level").as_string()) + " " + std::string(o.at("msg").as_string()) + " " +
                    std::string(o.at("key").as_string()) + " " + std::string(o.at("error").as_string()));
    }
    return out;
  }
};

TEST(LocalCacheStorage, LoadPrefersLocalCopyWhenAsked) {
  Fixture f;
  f.primary->values["k"] = "primary value";
  f.local->values["k"] = "local value";
  EXPECT_EQ(*f.Make(true).Load(f.ctx, "k"), "local value");
  // The zero shows that the primary was not asked at all, which the returned value alone would not
  // prove.
  EXPECT_EQ(f.primary->loads, 0);
  // With read_local off the local copy is passed over, although it exists, and is then
  // overwritten: "local value" becomes "primary value".
  EXPECT_EQ(*f.Make(false).Load(f.ctx, "k"), "primary value");
  // The primary's value was copied to the local storage.
  EXPECT_EQ(f.local->values["k"], "primary value");
  EXPECT_TRUE(f.Warnings().empty());
}

TEST(LocalCacheStorage, LocalFailuresOnlyWarn) {
  Fixture f;
  f.primary->values["k"] = "v";
  auto s = f.Make(true);
  // Missing locally: quietly from the primary, then cached.
  EXPECT_EQ(*s.Load(f.ctx, "k"), "v");
  EXPECT_EQ(f.local->values["k"], "v");
  EXPECT_TRUE(f.Warnings().empty());

  // From here on every load, store and delete on the local side fails, while the primary goes on
  // working.
  f.local->fail_load = true;
  f.local->fail_store = true;
  f.local->fail_delete = true;
  // This one call leaves two warnings: the local load fails, and after the primary has answered,
  // copying the value back fails too.
  EXPECT_EQ(*s.Load(f.ctx, "k"), "v");
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means that the call
  // succeeded.
  EXPECT_FALSE(s.Store(f.ctx, "k2", "v2"));
  EXPECT_EQ(f.primary->values["k2"], "v2");
  EXPECT_FALSE(s.Delete(f.ctx, "k2"));
  EXPECT_EQ(f.primary->values.count("k2"), 0u);
  // The whole list is compared, in order: three calls give four entries, two for the load of "k"
  // and one each for storing and deleting "k2".
  EXPECT_EQ(f.Warnings(), (std::vector<std::string>{
                              "warn loading from local cache; falling back to storage k local load failed",
                              "warn storing in local cache k local store failed",
                              "warn storing in local cache k2 local store failed",
                              "warn deleting from local cache k2 local delete failed",
                          }));
}

TEST(LocalCacheStorage, PrimaryFailuresAreReturnedAndNotCached) {
  Fixture f;
  auto s = f.Make(false);
  auto missing = s.Load(f.ctx, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotExist()));
  f.primary->fail_store = true;
  EXPECT_TRUE(s.Store(f.ctx, "k", "v"));
  // A value the primary refused must not be kept locally, or a local-first load could later return
  // something that was never stored.
  EXPECT_TRUE(f.local->values.empty());
  f.primary->fail_delete = true;
  // Put into the map directly, because the Store above failed and so left nothing there to delete.
  f.local->values["k"] = "v";
  EXPECT_TRUE(s.Delete(f.ctx, "k"));
  EXPECT_TRUE(f.local->values.empty());  // the local copy goes regardless

  // Locks and listings are the primary's; it is no TryLocker.
  ASSERT_FALSE(s.Lock(f.ctx, "issue_cert_x"));
  EXPECT_EQ(f.primary->locked, std::vector<std::string>{"issue_cert_x"});
  EXPECT_TRUE(f.local->locked.empty());
  // The object is viewed as a plain Storage, the way a caller holding only the interface would
  // probe it for TryLocker.
  EXPECT_EQ(dynamic_cast<TryLocker*>(static_cast<Storage*>(&s)), nullptr);
  EXPECT_EQ(s.String(), "primary");
}

}  // namespace
}  // namespace vantle
