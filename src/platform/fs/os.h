#pragma once
// Plain operations on the operating system's files, with the error texts the
// rest of the system prints ("open /x: no such file or directory").

#include <string>
#include <string_view>

#include "platform/errors/error.h"

namespace fs {

// "op path: reason", the system's reason for err lower-cased.
Error PathError(std::string_view op, std::string_view path, int err);

// Creates or truncates path with mode (for a new file) and writes data.
Error WriteFile(const std::string& path, std::string_view data, unsigned mode);

// Creates dir and its missing parents, each with mode; an existing directory is fine.
Error MkdirAll(const std::string& dir, unsigned mode);

}  // namespace fs
