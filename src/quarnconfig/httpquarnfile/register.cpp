/*
 * Plugs the HTTP server type into the config layer under the adapter name "quarnfile", then runs
 * the registration functions for directives and options.
 */
#include "quarnconfig/httpquarnfile/register.h"

#include <memory>

#include "quarnconfig/httpquarnfile/builtins.h"
#include "quarnconfig/httpquarnfile/logs.h"
#include "quarnconfig/httpquarnfile/options.h"
#include "quarnconfig/httpquarnfile/servertype.h"
#include "quarnconfig/quarnconfig.h"

namespace httpquarnfile {

void RegisterModules() {
  // The adapter shares ownership of the ServerType created here.
  quarnconfig::RegisterAdapter("quarnfile",
                               std::make_shared<quarnconfig::QuarnfileAdapter>(std::make_shared<ServerType>()));
  RegisterBuiltinDirectives();
  RegisterLogDirectives();
  RegisterGlobalOptions();
}

}  // namespace httpquarnfile
