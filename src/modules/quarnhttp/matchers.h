#pragma once
// Every request matcher module of the http app (namespace http.matchers).

#include "modules/quarnhttp/host_matcher.h"
#include "modules/quarnhttp/ip_matchers.h"
#include "modules/quarnhttp/path_matcher.h"
#include "modules/quarnhttp/path_normalize.h"
#include "modules/quarnhttp/regexp_matchers.h"
#include "modules/quarnhttp/request_matchers.h"
#include "modules/quarnhttp/tls_not_matchers.h"
#include "modules/quarnhttp/vars_matchers.h"

namespace quarnhttp {

// Registers every matcher module above (called by RegisterModules).
void RegisterMatchers();

}  // namespace quarnhttp
