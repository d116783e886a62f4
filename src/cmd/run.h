#pragma once
// The run and start commands, and the registration of the lifecycle commands
// (run, start, stop, reload).

#include <memory>
#include <string>
#include <utility>

#include "cmd/command.h"
#include "platform/errors/error.h"
#include "platform/net/conn.h"

namespace quarncmd {

std::pair<int, Error> cmdRun(Flags flags);
std::pair<int, Error> cmdStart(Flags flags);

// Reads up to 32 bytes and compares them with expected; closes conn in every case.
Error handlePingbackConn(const std::shared_ptr<net::Conn>& conn, const std::string& expected);

void RegisterLifecycleCommands();

}  // namespace quarncmd
