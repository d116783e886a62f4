/*
 * Runs a named route of the serving server as part of the current chain; for the server noted at
 * provisioning, the route is looked up and compiled once and then shared by later requests.
 */
#include "modules/quarnhttp/invoke.h"

#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/server.h"
#include "platform/errors/errorf.h"

namespace quarnhttp {

namespace {

const Route* FindNamedRoute(const Server& srv, const std::string& name) {
  auto it = srv.NamedRoutes.find(name);
  return it == srv.NamedRoutes.end() ? nullptr : &it->second;
}

}  // namespace

quarn::ModuleInfo Invoke::QuarnModule() const {
  return {"http.handlers.invoke", [] { return std::make_shared<Invoke>(); }};
}

Error Invoke::Provision(quarn::Context ctx) {
  // Without a server in the context server_ stays null, and requests take the compile-per-request
  // path.
  if (auto* srv = ctx.StdContext().ValueAs<Server*>(ServerCtxKey())) server_ = *srv;
  return {};
}

Error Invoke::ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) {
  Server* srv = ServerOf(r);
  if (srv == nullptr) return Errorf("invoke: no server serves this request");
  if (srv == server_) {
    Compiled& c = *compiled_;
    // Concurrent first requests wait here for a single compile. A failed lookup is remembered as
    // well: route stays empty and later requests get the same error.
    std::call_once(c.once, [&] {
      if (const Route* rt = FindNamedRoute(*srv, Name)) c.route.emplace(RouteList{*rt});
    });
    if (!c.route) return Errorf("invoke: route '%s' not found", Name);
    return c.route->ServeHTTP(w, r, next);
  }
  // Served by a server it was not provisioned for (built in code): compile for this request.
  const Route* rt = FindNamedRoute(*srv, Name);
  if (rt == nullptr) return Errorf("invoke: route '%s' not found", Name);
  return CompiledRoutes(RouteList{*rt}).ServeHTTP(w, r, next);
}

}  // namespace quarnhttp
