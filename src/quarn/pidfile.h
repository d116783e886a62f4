#pragma once
// The PID file: the process ID and "\n", mode 0600, at a path from the command line.

#include <string>
#include <string_view>

#include "platform/errors/error.h"

namespace quarn {

// Writes the PID file (creating or replacing it); on success remembers the path for the
// exit routine. On failure nothing is remembered.
Error PIDFile(std::string_view path);

// The path remembered by the last successful PIDFile, or empty.
std::string PIDFilePath();

}  // namespace quarn
