#include "register.h"

#include <mutex>

#include "cmd/command.h"
#include "cmd/config_commands.h"
#include "cmd/run.h"
#include "cmd/storage.h"
#include "modules/filestorage/filestorage.h"
#include "modules/internal/network/network.h"
#include "modules/logging/register.h"
#include "modules/metrics/metrics.h"
#include "modules/quarnevents/app.h"
#include "modules/quarnfs/quarnfs.h"
#include "modules/quarnhttp/register.h"
#include "modules/quarnhttp/templates/templates.h"
#include "quarn/admin.h"
#include "quarn/logging.h"
#include "quarnconfig/httpquarnfile/register.h"
#include "quarnconfig/quarnconfig.h"
#include "quarnconfig/quarnfile/register.h"

void RegisterAll() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Each package's registration function is called here, in dependency order.
    quarn::RegisterLogging();  // first: the default logger exists before anything logs
    quarn::RegisterAdmin();
    quarncmd::RegisterCommands();  // first of the packages that register commands
    quarncmd::RegisterLifecycleCommands();
    quarncmd::RegisterStorageCommands();
    quarncmd::RegisterConfigCommands();
    filestorage::RegisterModules();
    quarnfile::RegisterModules();
    quarnconfig::RegisterModules();
    quarnevents::RegisterModules();
    metrics::RegisterModules();
    quarnfs::RegisterModules();
    network::RegisterModules();
    quarnhttp::RegisterModules();
    templates::RegisterModules();
    logging::RegisterModules();
    httpquarnfile::RegisterModules();  // after the handler modules its directives name
  });
}
