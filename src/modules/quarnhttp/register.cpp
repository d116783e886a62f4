/*
 * Sets up the whole package in one call. It adds the app, the matchers, the handlers and the IP
 * source as modules, then the respond command and, through RegisterWrap, the listener wrappers.
 * The handler types are listed here directly, not taken from RegisterHand.
 */
#include "modules/quarnhttp/register.h"

#include "modules/quarnhttp/app.h"
#include "modules/quarnhttp/errorhandler.h"
#include "modules/quarnhttp/expression.h"
#include "modules/quarnhttp/invoke.h"
#include "modules/quarnhttp/ip_sources.h"
#include "modules/quarnhttp/listener_wrappers.h"
#include "modules/quarnhttp/matchers.h"
#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/respond.h"
#include "modules/quarnhttp/server.h"
#include "modules/quarnhttp/staticresp.h"
#include "modules/quarnhttp/subroute.h"
#include "modules/quarnhttp/url_pattern_matcher.h"
#include "modules/quarnhttp/vars.h"
#include "quarn/modules.h"

namespace quarnhttp {

void RegisterModules() {
  quarn::RegisterModule<App>();
  RegisterMatchers();
  quarn::RegisterModule<MatchURLPattern>();
  quarn::RegisterModule<MatchExpression>();
  quarn::RegisterModule<StaticResponse>();
  quarn::RegisterModule<StaticError>();
  quarn::RegisterModule<Subroute>();
  quarn::RegisterModule<Invoke>();
  quarn::RegisterModule<VarsMiddleware>();
  quarn::RegisterModule<StaticIPRange>();
  RegisterRespondCommand();
  RegisterWrap();
  // Adds no module: it sets the hook that finds the replacer of the RequestState held in a
  // context, and gives null for a context that holds none.
  InstallContextReplacerResolver();
}

}  // namespace quarnhttp
