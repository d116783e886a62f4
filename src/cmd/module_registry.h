#pragma once
// The command line's view of the module registry.

#include <string>
#include <vector>

#include "platform/errors/result.h"

namespace quarncmd {

// Every registered module ID, sorted.
std::vector<std::string> registeredModuleIDs();

// The package path of the module registered under id, or the registry's look-up
// error. Every module of this executable is compiled from this source tree, so
// each lies in the core module.
Result<std::string> modulePackagePath(const std::string& id);

}  // namespace quarncmd
