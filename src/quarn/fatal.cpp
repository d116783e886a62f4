/*
 * Writes fatal and plain log lines through replaceable hooks, or to standard error while no hook
 * is set. The hooks are atomic pointers, so they can be swapped while other threads log. Fatal
 * ends the process even when its hook returns.
 */
#include "quarn/fatal.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace quarn {

namespace {
std::atomic<FatalHook> fatal_hook{nullptr};
std::atomic<StdLogHook> std_log_hook{nullptr};
}  // namespace

StdLogHook SetStdLogHook(StdLogHook hook) { return std_log_hook.exchange(hook); }

void StdLog(std::string_view line) {
  if (StdLogHook hook = std_log_hook.load()) {
    hook(line);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out(stamp, n);
  out.append(line);
  // Adds a line end only when the text has none, so callers may pass lines either way.
  if (out.empty() || out.back() != '\n') out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

FatalHook SetFatalHook(FatalHook hook) { return fatal_hook.exchange(hook); }

void Fatal(std::string_view message) {
  if (FatalHook hook = fatal_hook.load()) {
    hook(message);
  } else {
    std::string line = "[FATAL] ";
    line.append(message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  // Needed because _exit skips the stdio flush.
  std::fflush(nullptr);
  // Other threads may be serving: end without running static destructors under them.
  ::_exit(1);
}

}  // namespace quarn
