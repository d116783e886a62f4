#pragma once
// Fatal programming errors: the message is logged at FATAL and the process ends with
// exit code 1. Until the logging package installs its hook, the message goes to
// standard error as "[FATAL] message".

#include <string_view>

namespace quarn {

[[noreturn]] void Fatal(std::string_view message);

// Lets the logging package route fatal messages through the default logger. The hook
// writes the message; Fatal still ends the process afterwards.
using FatalHook = void (*)(std::string_view message);
// Gives the hook it replaces.
FatalHook SetFatalHook(FatalHook hook);

// The standard log: plain lines for messages that have no logger of their own (failed
// clean-ups). Until the logging package installs its hook, lines go to standard error
// with a date and time in front.
void StdLog(std::string_view line);
using StdLogHook = void (*)(std::string_view line);
// Gives the hook it replaces.
StdLogHook SetStdLogHook(StdLogHook hook);

}  // namespace quarn
