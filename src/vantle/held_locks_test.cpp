/*
 * Tests the process-wide lock table through acquireLock, tryAcquireLock, releaseLock and
 * CleanUpOwnLocks. A scripted storage shows which context an unlock receives and what a failed
 * unlock leaves behind, while a file storage in a temporary folder supplies real lock files. The
 * table outlives a single case, so the fixture empties it before and after each one, and a case
 * that makes unlocks fail has to let them succeed again before it ends.
 */
#include "vantle/held_locks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "vantle/file_storage.h"
#include "vantle/lockfile.h"
#include "platform/logger/encoder.h"
#include "platform/logger/writer.h"
#include "platform/testsupport/temp_dir.h"
#include <boost/json.hpp>

namespace vantle {
namespace {

namespace fs = std::filesystem;

// A storage without TryLock whose Unlock can be made to fail; records the contexts it saw.
class ScriptedStorage final : public Storage {
 public:
  Error Delete(const context::Context&, std::string_view) override { return Error(); }
  bool Exists(const context::Context&, std::string_view) override { return false; }
  Result<std::vector<std::string>> List(const context::Context&, std::string_view, bool) override {
    return std::vector<std::string>{};
  }
  Result<std::string> Load(const context::Context&, std::string_view) override { return ErrNotExist(); }
  // Fails exactly when the caller's context has ended, so a test provokes a failed acquire by
  // cancelling the context.
  Error Lock(const context::Context& ctx, std::string_view) override { return ctx.Err(); }
  Result<KeyInfo> Stat(const context::Context&, std::string_view) override { return ErrNotExist(); }
  Error Store(const context::Context&, std::string_view, std::string_view) override { return Error(); }
  Error Unlock(const context::Context& ctx, std::string_view name) override {
    // Recorded before the failure check, so that failing unlocks leave a trace too.
    unlock_ctx_done.push_back(ctx.Done());
    if (fail_unlock) return errors::New("unlock failed: " + std::string(name));
    return Error();
  }
  std::string String() const override { return "Scripted"; }
  // The text that takes the place of %T in the "does not implement TryLocker" error.
  std::string_view TypeName() const override { return "*vantle.ScriptedStorage"; }

  bool fail_unlock = false;
  std::vector<bool> unlock_ctx_done;
};

// Gives each case an empty table; ctx_ is a plain context that no case cancels directly, only
// through a derived one.
class HeldLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start each case from an empty table.
    CleanUpOwnLocks(context::Context(), logger::Logger());
    // An entry whose unlock fails stays in the table, so a storage left failing by an earlier case
    // would be noticed here.
    ASSERT_TRUE(HeldLockNames().empty());
  }
  void TearDown() override { CleanUpOwnLocks(context::Context(), logger::Logger()); }
  context::Context ctx_;
};

// Follows two names through the table: both are recorded, a third is refused, one is released and
// the last survives a failed release.
TEST_F(HeldLocksTest, AcquireAndReleaseKeepTheTable) {
  auto storage = std::make_shared<ScriptedStorage>();
  ASSERT_FALSE(acquireLock(ctx_, storage, "issue_cert_a.com"));
  ASSERT_FALSE(acquireLock(ctx_, storage, "issue_cert_b.com"));
  // The names come back sorted, so the comparison does not depend on how the table orders its
  // entries.
  EXPECT_EQ(HeldLockNames(), (std::vector<std::string>{"issue_cert_a.com", "issue_cert_b.com"}));

  // A failed Lock records nothing and gives the storage's error as it is.
  auto [cancelled, cancel] = context::WithCancel(ctx_);
  cancel();
  Error err = acquireLock(cancelled, storage, "issue_cert_c.com");
  EXPECT_TRUE(errors::Is(err, context::Canceled()));
  // Still the two names from before; issue_cert_c.com was not added.
  EXPECT_EQ(HeldLockNames().size(), 2u);

  // Released with a context that is never cancelled, even when the caller's ended.
  ASSERT_FALSE(releaseLock(cancelled, storage, "issue_cert_a.com"));
  // The first Unlock this storage has seen, so index 0 below belongs to issue_cert_a.com.
  ASSERT_EQ(storage->unlock_ctx_done.size(), 1u);
  EXPECT_FALSE(storage->unlock_ctx_done[0]);
  EXPECT_EQ(HeldLockNames(), std::vector<std::string>{"issue_cert_b.com"});

  // A failed release keeps the entry for the exit routine.
  storage->fail_unlock = true;
  // An Error converts to true when it holds a failure, so this expects the release to fail.
  EXPECT_TRUE(releaseLock(ctx_, storage, "issue_cert_b.com"));
  EXPECT_EQ(HeldLockNames(), std::vector<std::string>{"issue_cert_b.com"});
  // The entry for issue_cert_b.com is still recorded; TearDown can remove it only if Unlock works
  // again.
  storage->fail_unlock = false;
}

// ScriptedStorage offers no TryLock, so the attempt ends in an error rather than in a false
// result, and the table stays empty.
TEST_F(HeldLocksTest, TryAcquireNeedsTryLocker) {
  auto storage = std::make_shared<ScriptedStorage>();
  auto r = tryAcquireLock(ctx_, storage, "ari_x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "*vantle.ScriptedStorage does not implement TryLocker");
  EXPECT_TRUE(HeldLockNames().empty());
}

// Uses real lock files to cover an obtained lock, a lock held by someone else, and a cleanup in
// which one unlock succeeds and another fails.
TEST_F(HeldLocksTest, TryAcquireAndCleanUpWithFileStorage) {
  const testsupport::TempDir tmp("vantle-held");
  ASSERT_FALSE(tmp.path().empty());
  const std::string& root = tmp.path();
  auto storage = std::make_shared<FileStorage>(root);

  auto first = tryAcquireLock(ctx_, storage, "ari_1");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // ok() says only that the attempt ran; the bool inside says whether the lock was obtained.
  EXPECT_TRUE(*first);
  EXPECT_EQ(HeldLockNames(), std::vector<std::string>{"ari_1"});

  // Someone else's fresh lock: not obtained, nothing recorded.
  fs::create_directories(root + "/locks");
  {
    LockTiming fast = GetLockTiming();
    // The timing is set through free functions, not on one storage, so the former values are kept
    // and put back once the attempt is over.
    LockTiming saved = fast;
    fast.poll_held = timeutil::Millisecond * 5;
    SetLockTiming(fast);
    FileStorage peer(root);
    // Written with a plain Store, so the lock file exists without passing through the table. Its
    // creation time in 2099 keeps it from counting as an old, abandoned lock.
    ASSERT_TRUE(peer.Store(ctx_, "locks/ari_2.lock", "{\"created\":\"2099-01-01T00:00:00Z\"}\n") == Error());
    auto second = tryAcquireLock(ctx_, storage, "ari_2");
    SetLockTiming(saved);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(*second);
  }
  EXPECT_EQ(HeldLockNames(), std::vector<std::string>{"ari_1"});

  // The exit routine releases what is left; a failure is logged and stays.
  auto failing = std::make_shared<ScriptedStorage>();
  failing->fail_unlock = true;
  // The table now holds locks of two different storages: ari_1 in the file storage and
  // storage_clean in the failing one.
  ASSERT_FALSE(acquireLock(ctx_, failing, "storage_clean"));
  auto writer = std::make_shared<logger::MemoryWriter>();
  CleanUpOwnLocks(ctx_, logger::Logger(logger::NewIOCore(logger::NewJSONEncoder(logger::ProductionEncoderConfig()),
                                                          writer, logger::Level::kDebug)));
  // Only recorded locks are released: the file of ari_1 goes, while that of ari_2, which this
  // process never obtained, stays.
  EXPECT_FALSE(fs::exists(root + "/locks/ari_1.lock"));
  EXPECT_TRUE(fs::exists(root + "/locks/ari_2.lock"));
  EXPECT_EQ(HeldLockNames(), std::vector<std::string>{"storage_clean"});
  auto writes = writer->Writes();
  // One failure gives one log line; the successful release of ari_1 writes nothing, even at debug
  // level.
  ASSERT_EQ(writes.size(), 1u);
  auto entry = boost::json::parse(writes[0]).as_object();
  EXPECT_EQ(entry.at("level"), "error");
  EXPECT_EQ(entry.at("msg"), "unable to clean up lock in storage backend");
  EXPECT_EQ(entry.at("storage"), "Scripted");
  EXPECT_EQ(entry.at("lock_key"), "storage_clean");
  EXPECT_EQ(entry.at("error"), "unlock failed: storage_clean");
  // Lets TearDown unlock storage_clean, which would otherwise remain for the next case.
  failing->fail_unlock = false;
}

}  // namespace
}  // namespace vantle
