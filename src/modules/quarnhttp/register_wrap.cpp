/*
 * Registers the two listener wrapper types; RegisterModules calls this function.
 */
#include "modules/quarnhttp/listener_wrappers.h"

namespace quarnhttp {

void RegisterWrap() {
  quarn::RegisterModule<TLSPlaceholderWrapper>();
  quarn::RegisterModule<HTTPRedirectListenerWrapper>();
}

}  // namespace quarnhttp
