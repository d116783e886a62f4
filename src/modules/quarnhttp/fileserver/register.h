#pragma once

#include "cmd/command.h"
#include "platform/json/json.h"

namespace fileserver {

// The modules, the file() CEL function, the file-server command and the file_server
// and try_files directives.
void RegisterModules();

// The configuration the file-server command's flags describe.
Result<json::Value> FileServerConfig(quarncmd::Flags flags);

}  // namespace fileserver
