#pragma once
// Routes: matcher sets that decide whether a route applies, and the handlers it runs.
// A route list is provisioned once and compiled into one Handler chain; per request a
// matched route runs its handlers through links built on the stack (no allocation).

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "modules/quarnhttp/handler.h"
#include "platform/errors/result.h"
#include "platform/json/json.h"
#include "quarn/context.h"
#include "quarn/modules.h"

namespace quarnhttp {

struct Metrics;  // the app's request metrics
class RouteMetrics;

// A matcher that can fail; every matcher module of http.matchers implements it.
class RequestMatcherWithError {
 public:
  virtual ~RequestMatcherWithError() = default;
  virtual Result<bool> MatchWithError(http::Request& r) = 0;
};

// The older form: reports an error by storing it in the request variable
// "matchers.error" and returning false.
class RequestMatcher {
 public:
  virtual ~RequestMatcher() = default;
  virtual bool Match(http::Request& r) = 0;
};

// One provisioned matcher with its interfaces looked up once.
struct MatcherRef {
  quarn::ModulePtr module;
  RequestMatcherWithError* with_error = nullptr;
  RequestMatcher* plain = nullptr;
};

// Matches when all of its matchers match (an empty set matches).
class MatcherSet {
 public:
  std::vector<MatcherRef> matchers;

  Result<bool> MatchWithError(http::Request& r) const;
  bool Match(http::Request& r) const;
  // Appends a matcher; fails when it is neither kind of matcher.
  Error Add(quarn::ModulePtr m);
};

// Matches when any set matches; an empty list matches every request.
class MatcherSets {
 public:
  std::vector<MatcherSet> sets;

  Result<bool> AnyMatchWithError(http::Request& r) const;
  bool AnyMatch(http::Request& r) const;
  // Appends one set per loaded map.
  Error FromInterface(const std::vector<std::map<std::string, quarn::ModulePtr>>& loaded);
  bool empty() const { return sets.empty(); }
  std::string String() const;
};

struct Route {
  std::string Group;
  std::vector<quarn::ModuleMap> MatcherSetsRaw;
  std::vector<json::Raw> HandlersRaw;
  bool Terminal = false;

  QUARN_JSON_FIELDS(Route, QUARN_FIELD(Group, "group", json::OmitEmpty),
                    QUARN_MODULE_FIELD(MatcherSetsRaw, "match", "namespace=http.matchers"),
                    QUARN_MODULE_FIELD(HandlersRaw, "handle", "namespace=http.handlers inline_key=handler"),
                    QUARN_FIELD(Terminal, "terminal", json::OmitEmpty))

  // ---- provisioned (not in JSON) ----
  MatcherSets matcher_sets;
  std::vector<std::shared_ptr<MiddlewareHandler>> handlers;
  std::vector<quarn::ModulePtr> handler_modules;  // keeps the instances alive, same order
  Metrics* metrics = nullptr;
  std::string handler_name;  // module name of the first handler
  std::shared_ptr<RouteMetrics> instrument;  // with metrics: observes the route's requests

  Error Provision(quarn::Context ctx, Metrics* metrics = nullptr);
  Error ProvisionMatchers(quarn::Context ctx);
  Error ProvisionHandlers(quarn::Context ctx, Metrics* metrics = nullptr);
  // Appends an already provisioned handler module (routes built in code).
  Error AddHandler(quarn::ModulePtr m);

  bool Empty() const;
  std::string String() const;

  // The chain of this one route in front of next.
  std::shared_ptr<Handler> Compile(std::shared_ptr<Handler> next) const;
};

using RouteList = std::vector<Route>;

// Each failure is wrapped "route %d: %v".
Error ProvisionRoutes(RouteList& routes, quarn::Context ctx);  // matchers, then handlers
Error ProvisionRouteMatchers(RouteList& routes, quarn::Context ctx);
Error ProvisionRouteHandlers(RouteList& routes, quarn::Context ctx, Metrics* metrics = nullptr);

// The chain of the routes in front of next (next itself for an empty list). The chain
// keeps its own copy of the routes.
std::shared_ptr<Handler> CompileRoutes(const RouteList& routes, std::shared_ptr<Handler> next);

// A route list compiled once whose next link is given per request: what a handler that
// runs routes inside its own chain position keeps (subroute, invoke). Shared by every
// request at once; keeps its own copy of the routes.
class CompiledRoutes {
 public:
  explicit CompiledRoutes(RouteList routes);
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) const;

 private:
  class Walker;
  std::shared_ptr<const Walker> walker_;
};

// A Handler that does not own the shared terminal handlers (UnhandledHandler and
// ErrorStatusHandler live for the whole process).
std::shared_ptr<Handler> Unowned(Handler& h);

// Called before each handler runs, when set: the server's trace log (a debug entry
// named after the handler's module when its logs enable tracing).
using HandlerTraceFunc = void (*)(http::Request& r, const quarn::Module& handler);
void SetHandlerTraceFunc(HandlerTraceFunc fn);

}  // namespace quarnhttp
