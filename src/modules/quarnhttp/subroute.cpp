/*
 * Runs a nested route list in one handler position and passes its failure to the error routes, if
 * there are some. Provision compiles both lists ahead; without it, ServeHTTP compiles them for
 * each request.
 */
#include "modules/quarnhttp/subroute.h"

#include "modules/quarnhttp/request_state.h"
#include "platform/errors/errorf.h"

namespace quarnhttp {

quarn::ModuleInfo Subroute::QuarnModule() const {
  return {"http.handlers.subroute", [] { return std::make_shared<Subroute>(); }};
}

Error Subroute::Provision(quarn::Context ctx) {
  if (Error err = ProvisionRoutes(Routes, ctx)) return Errorf("setting up subroutes: %w", err);
  if (Errors) {
    if (Error err = ProvisionRoutes(Errors->Routes, ctx)) return Errorf("setting up error subroutes: %w", err);
  }
  // Compiled only after both lists provisioned, so a failure returns before either is set.
  routes_.emplace(Routes);
  if (Errors) errors_.emplace(Errors->Routes);
  return {};
}

Error Subroute::ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) {
  const CompiledRoutes* routes = routes_ ? &*routes_ : nullptr;
  const CompiledRoutes* errs = errors_ ? &*errors_ : nullptr;
  // Built in code without provisioning (its routes came provisioned): compile them now.
  std::optional<CompiledRoutes> own_routes, own_errs;
  if (routes == nullptr) {
    routes = &own_routes.emplace(Routes);
    if (Errors) errs = &own_errs.emplace(Errors->Routes);
  }
  Error err = routes->ServeHTTP(w, r, next);
  if (!err || !errs) return err;
  // next ran inside the routes, so errors of later handlers arrive here too.
  http::Request er = WithError(r, err);
  return errs->ServeHTTP(w, er, next);
}

}  // namespace quarnhttp
