#include "modules/quarnhttp/register.h"

#include "modules/quarnhttp/app.h"
#include "quarn/modules.h"

namespace quarnhttp {

void RegisterModules() {
  quarn::RegisterModule<App>();
}

}  // namespace quarnhttp
