#pragma once
// The orderly exit of the process: one exit routine for /stop, interrupts and service
// stop requests; a second interrupt forces the exit.

#include <optional>
#include <string_view>

#include "platform/context/context.h"
#include "platform/logger/logger.h"

namespace quarn {

// Starts the exit routine once; returns when the final shutdown task is started (a
// second caller returns at once).
void exitProcess(const context::Context& ctx, std::optional<logger::Logger> log);
// True once the exit routine has begun.
bool Exiting();
void exitProcessFromSignal(std::string_view sig_name);

// Starts the watcher of SIGINT and SIGTERM (call once, from the foreground commands).
void trapSignalsCrossPlatform();

}  // namespace quarn
