#pragma once
// Environment files (KEY=VALUE lines) and the printout of the environment.

#include <istream>
#include <map>
#include <string>

#include "cmd/command.h"
#include "platform/errors/result.h"

namespace quarncmd {

Result<std::map<std::string, std::string>> parseEnvFile(std::istream& in);
Error loadEnvFromFile(const std::string& path);
// Loads the files of the list flag "envfile" in order (a value may list several,
// separated by commas).
Error handleEnvFileFlag(Flags flags);
void printEnvironment();

}  // namespace quarncmd
