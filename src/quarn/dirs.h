#pragma once
// The process's configuration and data directories. Without XDG_CONFIG_HOME/XDG_DATA_HOME
// or HOME there is no directory: callers get an error and refuse, rather than writing
// into whatever the working directory happens to be.

#include <string>

#include "platform/errors/result.h"

namespace quarn {

// HOME; else HOMEDRIVE followed by HOMEPATH; else USERPROFILE (possibly empty).
std::string homeDirUnsafe();

// XDG_CONFIG_HOME/quarn, else $HOME/.config/quarn. Holds the autosave file.
Result<std::string> AppConfigDir();

// XDG_DATA_HOME/quarn, else $HOME/.local/share/quarn. Holds the default storage and
// "instance.uuid".
Result<std::string> AppDataDir();

}  // namespace quarn
