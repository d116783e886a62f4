#pragma once
// The app quarn.filesystems: registers the configuration's file system modules
// (namespace quarn.fs) under names in the configuration's table of file systems.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/logger/logger.h"
#include "quarn/context.h"
#include "quarn/modules.h"

namespace quarnfs {

// The table of named file systems of the configuration ctx provisions, made empty on
// first use and dropped when the configuration is unloaded. Command-line contexts
// (without a configuration) share one table.
std::shared_ptr<fs::FileSystemMap> ConfigFileSystems(const quarn::Context& ctx);

struct moduleEntry {
  std::string Key;
  json::Raw FileSystemRaw;

  QUARN_JSON_FIELDS(moduleEntry, QUARN_FIELD(Key, "name", json::OmitEmpty),
                    QUARN_MODULE_FIELD(FileSystemRaw, "file_system", "namespace=quarn.fs inline_key=backend"))

  std::shared_ptr<fs::FS> fileSystem;
};

class Filesystems final : public quarn::Module,
                          public quarn::App,
                          public quarn::Provisioner,
                          public quarn::CleanerUpper {
 public:
  std::vector<moduleEntry> FilesystemList;

  QUARN_JSON_FIELDS(Filesystems, QUARN_FIELD(FilesystemList, "filesystems"))

  quarn::ModuleInfo QuarnModule() const override;
  Error Provision(quarn::Context ctx) override;
  Error Start() override { return {}; }
  Error Stop() override { return {}; }
  Error Cleanup() override;

 private:
  std::vector<std::function<void()>> defers_;
};

void RegisterModules();

}  // namespace quarnfs
