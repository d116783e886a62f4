/*
 * Adds the logging encoders, field filters and writers to the module registry, so that a
 * configuration can name them by module ID; registering only makes the types known and opens no
 * file or connection.
 */
#include "modules/logging/register.h"

#include "modules/logging/append_encoder.h"
#include "modules/logging/encoders.h"
#include "modules/logging/field_filters.h"
#include "modules/logging/file_writer.h"
#include "modules/logging/filter_encoder.h"
#include "modules/logging/journald_encoder.h"
#include "modules/logging/net_writer.h"

namespace logging {

void RegisterModules() {
  quarn::RegisterModule<JSONEncoder>();
  quarn::RegisterModule<ConsoleEncoder>();
  quarn::RegisterModule<MockCore>();
  quarn::RegisterModule<FilterEncoder>();
  RegisterFieldFilters();
  quarn::RegisterModule<AppendEncoder>();
  quarn::RegisterModule<JournaldEncoder>();
  quarn::RegisterModule<FileWriter>();
  quarn::RegisterModule<NetWriter>();
}

}  // namespace logging
