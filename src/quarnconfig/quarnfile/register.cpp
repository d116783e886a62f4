/*
 * Carries the Quarnfile package's warnings to the process logger. The logger is fetched for each
 * entry, not once at registration, and an entry that names a sub-logger is written under that
 * name.
 */
#include "quarnconfig/quarnfile/register.h"

#include <vector>

#include "platform/logger/field.h"
#include "quarn/logging.h"
#include "quarnconfig/quarnfile/log.h"

namespace quarnfile {

namespace {

void toLogger(const LogEntry& entry) {
  logger::Logger log = quarn::Log();
  if (!entry.logger.empty()) log = log.Named(entry.logger);
  std::vector<logger::Field> fields;
  fields.reserve(entry.fields.size());
  for (const auto& [key, value] : entry.fields) fields.push_back(logger::String(key, value));
  log.Write(logger::Level::kWarn, entry.message, fields);
}

}  // namespace

void RegisterModules() { SetLogSink(toLogger); }

}  // namespace quarnfile
