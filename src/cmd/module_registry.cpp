/*
 * Adapts the core's module registry to the command line; the look-up only confirms that an ID
 * exists, as the path is fixed.
 */
#include "cmd/module_registry.h"

#include "cmd/build_info.h"
#include "quarn/modules.h"

namespace quarncmd {

std::vector<std::string> registeredModuleIDs() { return quarn::Modules(); }

Result<std::string> modulePackagePath(const std::string& id) {
  Result<quarn::ModuleInfo> info = quarn::GetModule(id);
  if (!info.ok()) return info.error();
  return std::string(kCoreModulePath);
}

}  // namespace quarncmd
