#pragma once
// Warnings of the Quarnfile reader go through one replaceable sink, so that the
// program can route them to its logger and tests can observe them.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quarnfile {

struct LogEntry {
  std::string logger;  // "" for the default logger, "quarnfile" for the named one
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

using LogSink = std::function<void(const LogEntry&)>;

// Installs a sink (nullptr restores the default, which writes to standard error); gives the previous one.
LogSink SetLogSink(LogSink sink);

void logWarn(LogEntry entry);

}  // namespace quarnfile
