#pragma once
// Commands that inspect a configuration without talking to a running instance:
// environ, adapt, validate, fmt, plus the registration of manpage and completion.

#include <string>
#include <utility>

#include "cmd/command.h"
#include "platform/errors/result.h"
#include "platform/logger/logger.h"

namespace quarncmd {

std::pair<int, Error> cmdEnviron(Flags flags);
std::pair<int, Error> cmdAdaptConfig(Flags flags);
std::pair<int, Error> cmdValidateConfig(Flags flags);
std::pair<int, Error> cmdFmt(Flags flags);

// The --config value when set; else "Quarnfile" when that file is in the working
// directory (logged as "using adjacent Quarnfile"); else "".
Result<std::string> configFileWithRespectToDefault(const logger::Logger& log, const std::string& config_flag);

// The "- ", "+ ", "  " line difference fmt --diff prints.
std::string FormatLineDiff(std::string_view input, std::string_view formatted);

void RegisterConfigCommands();

}  // namespace quarncmd
