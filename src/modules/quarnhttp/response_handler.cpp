/*
 * Readies a response handler's routes; having none counts as success.
 */
#include "modules/quarnhttp/response_handler.h"

namespace quarnhttp {

Error ResponseHandler::Provision(quarn::Context ctx) {
  if (Routes.empty()) return {};
  return ProvisionRoutes(Routes, std::move(ctx));
}

}  // namespace quarnhttp
