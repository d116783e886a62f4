#pragma once
// The hash-password command's pieces that tests drive directly.

#include <string>
#include <utility>

#include "cmd/command.h"
#include "platform/errors/result.h"

namespace quarnauth {

// One line of a non-terminal input: up to and including the first line feed, which is
// dropped with a carriage return before it; an input without a line feed stays whole.
Result<std::string> ReadPasswordLine(int fd);

std::pair<int, Error> cmdHashPassword(quarncmd::Flags flags);

}  // namespace quarnauth
