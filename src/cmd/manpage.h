#pragma once
// Manual pages (roff, man(7) macros) generated from the command tree.

#include <string>

#include "platform/cli/command.h"
#include "platform/errors/error.h"

namespace quarncmd {

struct ManHeader {
  std::string title = "Quarn";
  std::string section = "8";
  std::string date;  // empty: today
};

// The page of one command.
std::string GenManPage(const cli::Command& cmd, const ManHeader& header);
// One page per available command from cmd down, named by the command path joined with
// "-" plus "." and the section.
Error GenManTree(const cli::Command& cmd, const ManHeader& header, const std::string& dir);

// The manpage command's entry setup.
void SetupManpage(cli::Command& cmd);

}  // namespace quarncmd
