/*
 * Runs the registration function of each package from one explicit list, once per process. The
 * calls run in the order of the lines, so a package has to stand below those it depends on. When
 * RegisterAll returns normally, the whole list has run, whichever thread ran it.
 */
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
#include "modules/quarnhttp/encode/encode.h"
#include "modules/quarnhttp/fileserver/register.h"
#include "modules/quarnhttp/headers/headers.h"
#include "modules/quarnhttp/intercept/intercept.h"
#include "modules/quarnhttp/logging/log_append.h"
#include "modules/quarnhttp/map/map.h"
#include "modules/quarnhttp/proxyprotocol/proxyprotocol.h"
#include "modules/quarnhttp/push/push.h"
#include "modules/quarnhttp/quarnauth/quarnauth.h"
#include "modules/quarnhttp/register.h"
#include "modules/quarnhttp/requestbody/requestbody.h"
#include "modules/quarnhttp/reverseproxy/fastcgi/transport.h"
#include "modules/quarnhttp/reverseproxy/forwardauth/forwardauth.h"
#include "modules/quarnhttp/reverseproxy/register.h"
#include "modules/quarnhttp/reverseproxy/upstreams_dynamic.h"
#include "modules/quarnhttp/rewrite/rewrite.h"
#include "modules/quarnhttp/templates/templates.h"
#include "modules/quarnhttp/timeouts/timeouts.h"
#include "modules/quarnhttp/tracing/tracing.h"
#include "quarn/admin.h"
#include "quarn/logging.h"
#include "quarnconfig/httpquarnfile/register.h"
#include "quarnconfig/quarnconfig.h"
#include "quarnconfig/quarnfile/register.h"

void RegisterAll() {
  static std::once_flag once;
  // A concurrent caller blocks here until the running pass ends; later calls return at once. If a
  // registration throws, the flag stays unset and the next call starts again from the top,
  // repeating those that had succeeded. None of these functions may call RegisterAll, since
  // re-entering the same flag deadlocks.
  std::call_once(once, [] {
    // Each package's registration function is called here, in dependency order.
    quarn::RegisterLogging();  // first: the default logger exists before anything logs
    quarn::RegisterAdmin();
    quarncmd::RegisterCommands();  // first of the packages that register commands
    quarncmd::RegisterLifecycleCommands();
    quarncmd::RegisterStorageCommands();
    quarncmd::RegisterConfigCommands();
    filestorage::RegisterModules();
    // Installs the warning sink, which writes through quarn::Log(), so it belongs after
    // RegisterLogging.
    quarnfile::RegisterModules();
    quarnconfig::RegisterModules();
    quarnevents::RegisterModules();
    metrics::RegisterModules();
    quarnfs::RegisterModules();
    network::RegisterModules();
    quarnhttp::RegisterModules();
    reverseproxy::RegisterModules();
    tracing::RegisterModules();
    quarnauth::RegisterModules();
    requestbody::RegisterModules();
    timeouts::RegisterModules();
    proxyprotocol::RegisterModules();
    encode::RegisterModules();
    fileserver::RegisterModules();
    // A second entry point of the reverseproxy package; RegisterModules above does not stand in
    // for it in this list.
    reverseproxy::RegisterDynamicUpstreams();
    fastcgi::RegisterModules();
    forwardauth::RegisterModules();
    templates::RegisterModules();
    logging::RegisterModules();
    headers::RegisterModules();
    rewrite::RegisterModules();
    intercept::RegisterModules();
    maphandler::RegisterModules();
    // A different function from logging::RegisterModules above: the namespace here is nested in
    // quarnhttp.
    quarnhttp::logging::RegisterModules();
    push::RegisterModules();
    httpquarnfile::RegisterModules();  // after the handler modules its directives name
  });
}
