#include "vantle/default_storage.h"

#include <mutex>

#include "vantle/file_storage.h"

namespace vantle {
namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<Storage> storage;
};

State& state() {
  static State* s = new State();  // read by tasks that may outlive static destruction
  return *s;
}

std::shared_ptr<Storage> LibraryDefault() { return std::make_shared<FileStorage>(dataDir()); }

}  // namespace

std::shared_ptr<Storage> DefaultStorage() {
  std::lock_guard lock(state().mu);
  if (!state().storage) state().storage = LibraryDefault();
  return state().storage;
}

std::shared_ptr<Storage> SetDefaultStorage(std::shared_ptr<Storage> storage) {
  if (!storage) storage = LibraryDefault();
  std::lock_guard lock(state().mu);
  std::shared_ptr<Storage> previous = std::move(state().storage);
  state().storage = std::move(storage);
  return previous ? previous : LibraryDefault();
}

}  // namespace vantle
