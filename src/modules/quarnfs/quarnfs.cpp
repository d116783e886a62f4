/*
 * Keeps one table of file systems per configuration in a process-wide map and fills it from the
 * app's entries. Provision registers each entry and queues its undo step, which Cleanup runs
 * later. Cancelling the context drops the map's own reference to the table.
 */
#include "modules/quarnfs/quarnfs.h"

#include <map>
#include <mutex>

#include "platform/errors/errorf.h"

namespace quarnfs {

namespace {
std::mutex tables_mu;
std::map<const quarn::Config*, std::shared_ptr<fs::FileSystemMap>> tables;
}  // namespace

std::shared_ptr<fs::FileSystemMap> ConfigFileSystems(const quarn::Context& ctx) {
  const quarn::Config* cfg = ctx.cfg();
  std::lock_guard<std::mutex> l(tables_mu);
  auto& slot = tables[cfg];
  if (!slot) {
    slot = std::make_shared<fs::FileSystemMap>();
    // A null configuration gets no callback, so its table stays in the map until the process ends.
    if (cfg) {
      // Only the call that creates the table adds this callback. The pointer serves as a map key
      // and is not dereferenced.
      ctx.OnCancel([cfg] {
        std::lock_guard<std::mutex> l2(tables_mu);
        tables.erase(cfg);
      });
    }
  }
  return slot;
}

quarn::ModuleInfo Filesystems::QuarnModule() const {
  return {"quarn.filesystems", [] { return std::make_shared<Filesystems>(); }};
}

Error Filesystems::Provision(quarn::Context ctx) {
  logger::Logger log = ctx.Logger(*this);
  // Held by the cleanup functions: the configuration may drop its table first.
  std::shared_ptr<fs::FileSystemMap> table = ConfigFileSystems(ctx);
  for (moduleEntry& e : FilesystemList) {
    if (!e.FileSystemRaw.empty()) {
      auto mod = ctx.LoadModule(e, &moduleEntry::FileSystemRaw);
      if (!mod.ok()) return Errorf("loading file system module: %v", mod.error());
      auto fsys = std::dynamic_pointer_cast<fs::FS>(*mod);
      if (!fsys) quarn::Fatal(text::Sprintf("module %s is not a file system", (*mod)->QuarnModule().ID.String()));
      e.fileSystem = std::move(fsys);
    }
    log.Debug("registering fs", logger::String("fs", e.Key));
    // Without a module fileSystem is null, and registering null removes the name from the table.
    table->Register(e.Key, e.fileSystem);
    std::string key = e.Key;
    // Queued entry by entry: if a later module fails to load, defers_ already covers the names
    // registered so far.
    defers_.push_back([log, key, table] {
      log.Debug("unregistering fs", logger::String("fs", key));
      table->Unregister(key);
    });
  }
  return {};
}

Error Filesystems::Cleanup() {
  for (auto& fn : defers_) fn();
  // Releases the captured tables and makes a second Cleanup do nothing.
  defers_.clear();
  return {};
}

void RegisterModules() { quarn::RegisterModule<Filesystems>(); }

}  // namespace quarnfs
