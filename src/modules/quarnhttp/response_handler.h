#pragma once
// ResponseHandler: a response matcher paired with what to do with a matching response
// (a status to use, or routes to run). The handlers that hold these (the reverse
// proxy's response handling, intercept) decide how to apply them.

#include <optional>

#include "modules/quarnhttp/responsewriter.h"
#include "modules/quarnhttp/routes.h"
#include "modules/quarnhttp/weak_string.h"

namespace quarnhttp {

struct ResponseHandler {
  std::optional<ResponseMatcher> Match;
  WeakString StatusCode;
  RouteList Routes;

  QUARN_JSON_FIELDS(ResponseHandler, QUARN_FIELD(Match, "match", json::OmitEmpty),
                    QUARN_FIELD(StatusCode, "status_code", json::OmitEmpty),
                    QUARN_FIELD(Routes, "routes", json::OmitEmpty))

  // Provisions the routes, when there are any.
  Error Provision(quarn::Context ctx);
};

}  // namespace quarnhttp
