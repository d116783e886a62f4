#pragma once
// HTTPErrorConfig: the error routes of a server or a subroute, run when the main
// routes return an error (the request then carries it, see WithError).

#include "modules/quarnhttp/routes.h"
#include "platform/json/json.h"

namespace quarnhttp {

struct HTTPErrorConfig {
  RouteList Routes;
  QUARN_JSON_FIELDS(HTTPErrorConfig, QUARN_FIELD(Routes, "routes", json::OmitEmpty))
};

}  // namespace quarnhttp
