#pragma once
// The actions of the built-in commands.

#include <string>
#include <string_view>
#include <utility>

#include "cmd/command.h"

namespace quarncmd {

std::pair<int, Error> cmdVersion(Flags flags);
std::pair<int, Error> cmdBuildInfo(Flags flags);
std::pair<int, Error> cmdListModules(Flags flags);

// The certificate manager's user agent: "Quarn/" and the simple version without
// one leading "v", after the value of USERAGENT and one blank when that is set
// (useragent_env null when unset).
std::string BuildUserAgent(std::string_view simple_version, const char* useragent_env);

// The root command as the default factory makes it.
std::unique_ptr<cli::Command> NewRootCommand();

}  // namespace quarncmd
