#pragma once
// The status that the service manager sees. On Linux the service manager is systemd,
// reached through the notify socket named by NOTIFY_SOCKET; without it the status is
// only recorded.

#include <cstdint>
#include <string>

#include "platform/errors/error.h"

namespace notify {

enum State : uint32_t { kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4 };
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;

struct Status {
  uint32_t State = kStartPending;
  uint32_t Accepts = 0;
  uint32_t CheckPoint = 0;
  uint32_t WaitHint = 0;
  uint32_t ProcessId = 0;
  uint32_t Win32ExitCode = 0;
  uint32_t ServiceSpecificExitCode = 0;
  bool operator==(const Status&) const = default;
};

// Start-pending before a configuration change.
void Reloading();
// Running, accepting stop and shutdown, after every load.
void Ready();
// A failed change: a brief stop-pending with the exit code.
void Error(const errors::Error& err, uint32_t exit_code);
// The process is exiting; afterwards only stop-pending and stopped records are reported.
void Stopping();

// The most recent status recorded.
Status LastStatus();
// Forgets the stopping flag and the last status (tests).
void ResetForTest();

}  // namespace notify
