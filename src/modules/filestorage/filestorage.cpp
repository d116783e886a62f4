/*
 * Turns a configured folder path into a vantle::FileStorage. Root is filled from JSON or by
 * UnmarshalQuarnfile, and VantleStorage reads it afterwards, falling back on quarn::AppDataDir().
 */
#include "modules/filestorage/filestorage.h"

#include "platform/errors/errorf.h"
#include "quarn/dirs.h"
#include "vantle/file_storage.h"

namespace filestorage {

quarn::ModuleInfo FileStorage::QuarnModule() const {
  return {"quarn.storage.file_system", [] { return std::make_shared<FileStorage>(); }};
}

Result<std::shared_ptr<vantle::Storage>> FileStorage::VantleStorage() {
  std::string root = Root;
  if (root.empty()) {
    // An empty root would put keys (and lock files) wherever the process was started.
    auto data_dir = quarn::AppDataDir();
    if (!data_dir.ok()) return Errorf("file storage without root: %w", data_dir.error());
    root = *data_dir;
  }
  return std::shared_ptr<vantle::Storage>(std::make_shared<vantle::FileStorage>(std::move(root)));
}

Error FileStorage::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  if (!d.Next()) return d.Err("expected tokens");
  // The inline root is optional here because the block may supply it; a second argument is an
  // error.
  if (d.NextArg()) Root = d.Val();
  if (d.NextArg()) return d.ArgErr();
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    std::string option = d.Val();
    if (option == "root") {
      if (!d.NextArg()) return d.ArgErr();
      // Catches both a repeated root line and a root given inline and again in the block.
      if (!Root.empty()) return d.Err("root already set");
      Root = d.Val();
      if (d.NextArg()) return d.ArgErr();
    } else {
      return d.Errf("unrecognized parameter '%s'", option);
    }
  }
  // Stricter than VantleStorage, which accepts an empty Root: naming the module in a Quarnfile
  // requires a path.
  if (Root.empty()) return d.Err("missing root path (to use default, omit storage config entirely)");
  return Error();
}

void RegisterModules() { quarn::RegisterModule<FileStorage>(); }

}  // namespace filestorage
