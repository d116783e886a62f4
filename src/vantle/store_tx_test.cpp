/*
 * Runs storeTx on an in-memory storage that can be told to fail at one chosen Store or one chosen
 * Load, then checks the values left behind and, for failed stores, the order of the undo. The fake
 * logs its successful writes in one list, so a test can cut off the stores of the forward pass and
 * compare the rest with the expected undo steps. Each run needs a new storage object, because the
 * Store counter also runs on through the undo.
 */
#include "vantle/store_tx.h"

#include <gtest/gtest.h>

#include <map>

namespace vantle {
namespace {

// An in-memory storage whose n-th Store (1-based) fails, and that logs its writes.
class FlakyStorage final : public Storage {
 public:
  Error Delete(const context::Context&, std::string_view key) override {
    ops.push_back("delete " + std::string(key));
    // Erasing a missing key does nothing, yet the call is logged and succeeds.
    values.erase(std::string(key));
    return Error();
  }
  bool Exists(const context::Context&, std::string_view key) override { return values.count(std::string(key)); }
  Result<std::vector<std::string>> List(const context::Context&, std::string_view, bool) override {
    return std::vector<std::string>{};
  }
  Result<std::string> Load(const context::Context&, std::string_view key) override {
    // Any error other than ErrNotExist makes storeTx stop and undo instead of treating the key as
    // new.
    if (std::string(key) == unreadable) return errors::New("disk on fire");
    auto it = values.find(std::string(key));
    if (it == values.end()) return ErrNotExist();
    return it->second;
  }
  Error Lock(const context::Context&, std::string_view) override { return Error(); }
  Result<KeyInfo> Stat(const context::Context&, std::string_view) override { return ErrNotExist(); }
  Error Store(const context::Context&, std::string_view key, std::string_view value) override {
    // Stores made by the undo count too: with fail_at = 3, restoring two old values makes calls 4
    // and 5, which succeed.
    ++stores;
    // Returning before the log and the map are touched means a failed Store leaves no trace in
    // either.
    if (stores == fail_at) return errors::New("store failed: " + std::string(key));
    ops.push_back("store " + std::string(key) + "=" + std::string(value));
    values[std::string(key)] = std::string(value);
    return Error();
  }
  Error Unlock(const context::Context&, std::string_view) override { return Error(); }
  std::string String() const override { return "Flaky"; }
  std::string_view TypeName() const override { return "*vantle.FlakyStorage"; }

  int stores = 0;
  // The counter is at least 1 when compared, so -1 lets each Store succeed.
  int fail_at = -1;
  std::string unreadable;
  std::map<std::string, std::string> values;
  std::vector<std::string> ops;
};

// The order matters to the expected undo: when a.json fails, a.crt is undone before a.key.
const std::vector<KeyValue> kUnit = {{"a.key", "K2"}, {"a.crt", "C2"}, {"a.json", "M2"}};

TEST(StoreTx, AllStored) {
  FlakyStorage s;
  ASSERT_FALSE(storeTx(context::Context(), s, kUnit));
  EXPECT_EQ(s.values, (std::map<std::string, std::string>{{"a.crt", "C2"}, {"a.json", "M2"}, {"a.key", "K2"}}));
}

TEST(StoreTx, FailureUndoesInReverseOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> before;
    int fail_at;
    std::vector<std::string> undo_ops;  // after the successful stores
  };
  const Case cases[] = {
      {"new keys are deleted", {}, 3, {"delete a.crt", "delete a.key"}},
      {"replaced values come back",
       {{"a.key", "K1"}, {"a.crt", "C1"}, {"a.json", "M1"}},
       3,
       {"store a.crt=C1", "store a.key=K1"}},
      {"mixed", {{"a.crt", "C1"}}, 3, {"store a.crt=C1", "delete a.key"}},
      {"first store fails: nothing to undo", {{"a.key", "K1"}}, 1, {}},
  };
  for (const auto& c : cases) {
    FlakyStorage s;
    s.values = c.before;
    s.fail_at = c.fail_at;
    Error err = storeTx(context::Context(), s, kUnit);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), "store failed: " + kUnit[c.fail_at - 1].key) << c.name;
    EXPECT_EQ(s.values, c.before) << c.name;
    // The log starts with fail_at - 1 successful stores: for 3, two entries are skipped and the
    // undo begins at the third.
    std::vector<std::string> undo(s.ops.begin() + (c.fail_at - 1), s.ops.end());
    EXPECT_EQ(undo, c.undo_ops) << c.name;
  }
}

TEST(StoreTx, UnreadableOldValueIsNotOverwritten) {
  FlakyStorage s;
  s.values = {{"a.crt", "C1"}};
  s.unreadable = "a.crt";
  // a.key is stored first as a new key; reading a.crt then fails, and the undo deletes a.key
  // again, which leaves just C1.
  Error err = storeTx(context::Context(), s, kUnit);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "reading previous value of a.crt: disk on fire");
  EXPECT_EQ(s.values, (std::map<std::string, std::string>{{"a.crt", "C1"}}));
}

}  // namespace
}  // namespace vantle
