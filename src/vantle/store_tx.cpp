#include "vantle/store_tx.h"

#include <optional>

#include "platform/errors/errorf.h"

namespace vantle {

Error storeTx(const context::Context& ctx, Storage& storage, const std::vector<KeyValue>& pairs) {
  // What each stored key held before: its old value, or nothing when it was new.
  std::vector<std::optional<std::string>> previous;
  previous.reserve(pairs.size());

  auto undo = [&] {
    for (std::size_t i = previous.size(); i-- > 0;) {
      if (previous[i]) {
        (void)storage.Store(ctx, pairs[i].key, *previous[i]);
      } else {
        (void)storage.Delete(ctx, pairs[i].key);
      }
    }
  };

  for (const KeyValue& kv : pairs) {
    std::optional<std::string> old;
    Result<std::string> loaded = storage.Load(ctx, kv.key);
    if (loaded.ok()) {
      old = std::move(*loaded);
    } else if (!errors::Is(loaded.error(), ErrNotExist())) {
      // Overwriting a value that cannot be read back would make it unrecoverable.
      undo();
      return Errorf("reading previous value of %s: %w", kv.key, loaded.error());
    }
    if (Error err = storage.Store(ctx, kv.key, kv.value)) {
      undo();
      return err;
    }
    previous.push_back(std::move(old));
  }
  return Error();
}

}  // namespace vantle
