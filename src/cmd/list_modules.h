#pragma once
// Classification of the registered modules by the build component that provides
// them, and the two listings of `list-modules` (text and JSON).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/build_info.h"
#include "platform/errors/result.h"

namespace quarncmd {

struct moduleInfo {
  std::string quarnModuleID;
  std::optional<Dependency> dependency;
  Error err;  // set only for unknown modules
};

struct ModuleLists {
  std::vector<moduleInfo> standard;
  std::vector<moduleInfo> nonstandard;
  std::vector<moduleInfo> unknown;
};

// Gives the package path of a registered module, or the look-up error.
using PackagePathFunc = std::function<Result<std::string>(const std::string& id)>;

// Sorts ids (already in sorted order) into the three lists: a look-up failure makes
// a module unknown; a package path equal to or below the core module path makes it
// standard. Its dependency is the build component with the longest path equal to
// the package path or a prefix of it followed by "/" (first of equal lengths).
ModuleLists classifyModules(const std::vector<std::string>& ids, const PackagePathFunc& package_of,
                            const BuildRecord& record);

// The registered modules, classified; "no build info" without a build record.
Result<ModuleLists> getModules();

// The text listing of `list-modules`.
std::string formatModuleList(const ModuleLists& lists, bool packages, bool versions,
                             bool skip_standard);
// The JSON listing: a list of {"module_name", "module_type", "version", "package_url"},
// indented by two blanks.
Result<std::string> formatModuleListJSON(const ModuleLists& lists, bool skip_standard);

}  // namespace quarncmd
