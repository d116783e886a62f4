#include "register.h"

#include <mutex>

#include "cmd/command.h"
#include "cmd/run.h"
#include "modules/filestorage/filestorage.h"
#include "quarn/admin.h"
#include "quarn/logging.h"
#include "quarnconfig/quarnfile/register.h"

void RegisterAll() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Each package's registration function is called here, in dependency order.
    quarn::RegisterLogging();  // first: the default logger exists before anything logs
    quarn::RegisterAdmin();
    quarncmd::RegisterCommands();  // first of the packages that register commands
    quarncmd::RegisterLifecycleCommands();
    filestorage::RegisterModules();
    quarnfile::RegisterModules();
  });
}
