/*
 * Registers four handler types in one call; RegisterModules lists the same four itself and does
 * not come through here.
 */
#include "modules/quarnhttp/register_hand.h"

#include "modules/quarnhttp/errorhandler.h"
#include "modules/quarnhttp/staticresp.h"
#include "modules/quarnhttp/subroute.h"
#include "modules/quarnhttp/vars.h"

namespace quarnhttp {

void RegisterHand() {
  quarn::RegisterModule<StaticResponse>();
  quarn::RegisterModule<StaticError>();
  quarn::RegisterModule<Subroute>();
  quarn::RegisterModule<VarsMiddleware>();
}

}  // namespace quarnhttp
