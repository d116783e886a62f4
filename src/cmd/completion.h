#pragma once
// Shell completion scripts generated from the command tree.

#include <string>

#include "platform/cli/command.h"
#include "platform/errors/error.h"

namespace quarncmd {

std::string GenBashCompletion(const cli::Command& root);
std::string GenZshCompletion(const cli::Command& root);
std::string GenFishCompletion(const cli::Command& root);
std::string GenPowerShellCompletion(const cli::Command& root);

// The completion command's entry setup: one argument naming the shell.
void SetupCompletion(cli::Command& cmd);

}  // namespace quarncmd
