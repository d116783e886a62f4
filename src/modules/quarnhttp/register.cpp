#include "modules/quarnhttp/register.h"

#include "modules/quarnhttp/app.h"
#include "modules/quarnhttp/ip_sources.h"
#include "quarn/modules.h"

namespace quarnhttp {

void RegisterModules() {
  quarn::RegisterModule<App>();
  quarn::RegisterModule<StaticIPRange>();
}

}  // namespace quarnhttp
