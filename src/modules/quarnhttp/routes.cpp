/*
 * Loads the modules that routes name and serves requests through the resulting list. Provisioning
 * fills each route with its matchers and handlers; it has to come before compiling, since
 * CompileRoutes copies the list and the walker builds its index from that copy. A request enters
 * Walker::ServeFrom, which finds the next matching route and runs its handlers through links made
 * on the stack. When the last handler calls next, the walk resumes after that route, so later
 * routes are matched against the request as the earlier handlers passed it on. Groups already
 * taken are remembered in the request's state, across these re-entries.
 */
#include "modules/quarnhttp/routes.h"

#include "modules/quarnhttp/metrics.h"

#include <atomic>

#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/route_index.h"
#include "platform/errors/errorf.h"
#include "platform/text/format.h"

namespace quarnhttp {

namespace {

// Shared by all chains in the process; nullptr means no tracing. The release store pairs with the
// acquire load in RunHandlers, so whatever the setter prepared beforehand is visible to the thread
// that calls the function.
std::atomic<HandlerTraceFunc> g_trace{nullptr};

// Debugging form of a matcher: its type and JSON.
std::string MatcherDebug(const quarn::Module& m) {
  auto js = json::Marshal(m);
  return text::Sprintf("&%s%s", m.TypeName(), js.ok() ? *js : std::string("{}"));
}

}  // namespace

void SetHandlerTraceFunc(HandlerTraceFunc fn) { g_trace.store(fn, std::memory_order_release); }

// ---- matcher sets ----

Error MatcherSet::Add(quarn::ModulePtr m) {
  // Both casts yield raw pointers into the module, which stay valid because ref.module keeps it
  // alive. A null module fails both casts and is reported as "<nil>". A module of both kinds gets
  // both pointers, and MatchWithError then uses with_error.
  MatcherRef ref;
  ref.with_error = dynamic_cast<RequestMatcherWithError*>(m.get());
  ref.plain = dynamic_cast<RequestMatcher*>(m.get());
  if (ref.with_error == nullptr && ref.plain == nullptr) {
    return Errorf("decoded module is not a RequestMatcher or RequestMatcherWithError: %s",
                  m ? MatcherDebug(*m) : std::string("<nil>"));
  }
  ref.module = std::move(m);
  matchers.push_back(std::move(ref));
  return {};
}

// The matchers of a set are ANDed: the first false or error ends the test, and a set without
// matchers matches.
Result<bool> MatcherSet::MatchWithError(http::Request& r) const {
  // A set of one matcher of the newer kind (most sets): its answer is the set's.
  if (matchers.size() == 1 && matchers[0].with_error != nullptr) return matchers[0].with_error->MatchWithError(r);
  for (const MatcherRef& m : matchers) {
    if (m.with_error != nullptr) {
      auto res = m.with_error->MatchWithError(r);
      if (!res.ok()) return res.error();
      if (!*res) return false;
      continue;
    }
    if (m.plain != nullptr) {
      if (m.plain->Match(r)) continue;
      // A plain matcher can return just a bool, so it reports failure through this variable. The
      // error is copied out before the variable is reset, as e may point into the value being
      // replaced; without the reset, a later matcher's ordinary false would be taken for this same
      // error.
      if (RequestState* st = StateOf(r)) {
        if (const quarn::AnyValue* v = st->GetVar("matchers.error")) {
          if (const Error* e = v->As<Error>(); e != nullptr && *e) {
            Error err = *e;
            st->SetVar("matchers.error", quarn::AnyValue());
            return err;
          }
        }
      }
      return false;
    }
    return Errorf("matcher is not a RequestMatcher or RequestMatcherWithError: %s",
                  m.module ? MatcherDebug(*m.module) : std::string("<nil>"));
  }
  return true;
}

// An error counts as no match here and is dropped; callers that must tell the two apart need
// MatchWithError.
bool MatcherSet::Match(http::Request& r) const {
  auto res = MatchWithError(r);
  return res.ok() && *res;
}

// The sets are ORed, and no sets at all means a match. An error in one set ends the test, even if
// a later set would have matched.
Result<bool> MatcherSets::AnyMatchWithError(http::Request& r) const {
  if (sets.empty()) return true;
  if (sets.size() == 1) return sets[0].MatchWithError(r);
  for (const MatcherSet& s : sets) {
    auto res = s.MatchWithError(r);
    if (!res.ok() || *res) return res;
  }
  return false;
}

bool MatcherSets::AnyMatch(http::Request& r) const {
  if (sets.empty()) return true;
  for (const MatcherSet& s : sets) {
    auto res = s.MatchWithError(r);
    if (!res.ok()) {
      // The same variable MatcherSet::MatchWithError reads after a plain matcher's false, so a
      // matcher built on this bool form can still pass its error up.
      SetVar(r, "matchers.error", res.error());
      return false;
    }
    if (*res) return true;
  }
  return false;
}

// Each map becomes one set, its matchers tested in the map's name order. Sets are appended, so
// calling this twice on one route would double them.
Error MatcherSets::FromInterface(const std::vector<std::map<std::string, quarn::ModulePtr>>& loaded) {
  for (const auto& m : loaded) {
    MatcherSet set;
    for (const auto& [name, mod] : m) {
      if (Error err = set.Add(mod)) return err;
    }
    sets.push_back(std::move(set));
  }
  return {};
}

// Set boundaries are not shown: two sets of one matcher print like one set of two.
std::string MatcherSets::String() const {
  std::string out = "[";
  for (const MatcherSet& s : sets) {
    for (const MatcherRef& m : s.matchers) {
      out += ' ';
      out += m.module ? MatcherDebug(*m.module) : std::string("<nil>");
    }
  }
  out += "]";
  return out;
}

// ---- routes ----

Error Route::Provision(quarn::Context ctx, Metrics* m) {
  if (Error err = ProvisionMatchers(ctx)) return err;
  return ProvisionHandlers(ctx, m);
}

Error Route::ProvisionMatchers(quarn::Context ctx) {
  auto loaded = ctx.LoadModule(*this, &Route::MatcherSetsRaw);
  if (!loaded.ok()) return Errorf("loading matcher modules: %w", loaded.error());
  return matcher_sets.FromInterface(*loaded);
}

Error Route::AddHandler(quarn::ModulePtr m) {
  auto h = std::dynamic_pointer_cast<MiddlewareHandler>(m);
  if (!h) return Errorf("module %s is not an HTTP handler", m ? m->TypeName() : std::string("<nil>"));
  // The route is named after its first handler. The two lists below must grow together, because
  // RunHandlers uses one index for both.
  if (handlers.empty()) handler_name = std::string(quarn::ModuleID(m->QuarnModule().ID).Name());
  handlers.push_back(std::move(h));
  handler_modules.push_back(std::move(m));
  return {};
}

Error Route::ProvisionHandlers(quarn::Context ctx, Metrics* m) {
  auto loaded = ctx.LoadModule(*this, &Route::HandlersRaw);
  if (!loaded.ok()) return Errorf("loading handler modules: %w", loaded.error());
  for (auto& mod : *loaded) {
    if (Error err = AddHandler(mod)) return Errorf("loading handler modules: %w", err);
  }
  metrics = m;
  if (m != nullptr) {
    if (Error err = m->Init(ctx)) return Errorf("setting up HTTP metrics: %w", err);
  }
  if (!handler_modules.empty()) {
    handler_name = std::string(quarn::ModuleID(handler_modules[0]->QuarnModule().ID).Name());
  }
  // Made after the handlers are loaded because it takes handler_name. Without metrics it stays
  // nullptr, which makes RunRoute skip the observing step.
  instrument = m != nullptr ? std::make_shared<RouteMetrics>(*m, handler_name) : nullptr;
  return {};
}

bool Route::Empty() const {
  return MatcherSetsRaw.empty() && matcher_sets.empty() && HandlersRaw.empty() && handlers.empty() && !Terminal &&
         Group.empty();
}

// Prints the raw configuration, so matchers and handlers added in code do not appear.
std::string Route::String() const {
  std::string match = "[";
  for (size_t i = 0; i < MatcherSetsRaw.size(); i++) {
    if (i > 0) match += ' ';
    match += "map[";
    bool first = true;
    for (const auto& [k, v] : MatcherSetsRaw[i]) {
      if (!first) match += ' ';
      first = false;
      match += k + ":" + std::string(v.view());
    }
    match += "]";
  }
  match += "]";
  std::string handle = "[";
  for (const auto& h : HandlersRaw) {
    handle += ' ';
    handle += h.view();
  }
  handle += "]";
  return text::Sprintf("{Group:\"%s\" MatcherSetsRaw:%s HandlersRaw:%s Terminal:%t}", Group, match, handle, Terminal);
}

// ---- the compiled chain ----

namespace {

// The rest of a matched route's handlers: handler i with its own next link.
Error RunHandlers(const Route& rt, http::ResponseWriter& w, http::Request& r, size_t i, Handler& tail);

// Holds references only and lives on the stack of the call that made it, so a handler must not
// keep its next link after returning.
class HandlerLink final : public Handler {
 public:
  HandlerLink(const Route& rt, size_t i, Handler& tail) : rt_(rt), i_(i), tail_(tail) {}
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r) override { return RunHandlers(rt_, w, r, i_, tail_); }

 private:
  const Route& rt_;
  size_t i_;
  Handler& tail_;
};

// With handlers A, B and C, A gets a link to 1, B a link to 2, and C gets tail itself. The first
// test is therefore true just for a route without handlers, which passes the request straight on.
Error RunHandlers(const Route& rt, http::ResponseWriter& w, http::Request& r, size_t i, Handler& tail) {
  if (i >= rt.handlers.size()) return tail.ServeHTTP(w, r);
  if (HandlerTraceFunc trace = g_trace.load(std::memory_order_acquire)) trace(r, *rt.handler_modules[i]);
  if (i + 1 == rt.handlers.size()) return rt.handlers[i]->ServeHTTP(w, r, tail);
  HandlerLink next(rt, i + 1, tail);
  return rt.handlers[i]->ServeHTTP(w, r, next);
}

// A matched route's handlers from the first, observed when the app has metrics.
Error RunRoute(const Route& rt, http::ResponseWriter& w, http::Request& r, Handler& tail) {
  if (rt.instrument == nullptr) return RunHandlers(rt, w, r, 0, tail);
  // Wraps the whole handler list as one next link, so the instrument surrounds all of it rather
  // than a single handler.
  HandlerLink first(rt, 0, tail);
  return rt.instrument->ServeHTTP(w, r, first);
}

}  // namespace

// Routes are walked in a loop (a thousand routes that do not match cost no stack); a
// matched route's next link continues the walk after it. A long list with host or path
// matchers walks only the routes its index names for the request.
class CompiledRoutes::Walker {
 public:
  explicit Walker(RouteList routes) : routes_(std::move(routes)), index_(RouteIndex::Build(routes_)) {}

  Error ServeFrom(http::ResponseWriter& w, http::Request& r, size_t i, Handler& next) const {
    RequestState* st = nullptr;
    bool st_looked = false;
    // Made anew on each entry, because a handler may have changed the host or path before calling
    // next.
    const RouteIndex::Cursor cursor = index_ ? index_->Start(r) : RouteIndex::Cursor::Every();
    bool proven = false;  // the index has shown that route i matches
    // Next gives SIZE_MAX when no candidate is left, which also fails the bound. Without an index
    // it returns its argument, so the loop steps through the list one by one.
    for (i = cursor.Next(i, proven); i < routes_.size(); i = cursor.Next(i + 1, proven)) {
      const Route& rt = routes_[i];
      if (!rt.Group.empty()) {
        if (!st_looked) {
          st = StateOf(r);
          st_looked = true;
        }
        // Tested before the matchers: if routes 3 and 13 share a group and 3 has matched, 13 is
        // skipped unmatched. Without request state, groups exclude nothing.
        if (st != nullptr && st->GroupTaken(rt.Group)) continue;
      }
      if (!proven && !rt.matcher_sets.empty()) {
        auto m = rt.matcher_sets.AnyMatchWithError(r);
        if (!m.ok()) return m.error();
        if (!*m) continue;
      }
      // Taken after the match, so that a route that fails leaves the group open, and before the
      // handlers run, since their next link walks the later routes of the group.
      if (!rt.Group.empty() && st != nullptr) st->TakeGroup(rt.Group);
      if (rt.Terminal) {
        TerminalTail tail(r);
        return RunRoute(rt, w, r, tail);
      }
      // Nothing follows the last route, so its handlers get next directly instead of a walk that
      // would find no route.
      if (i + 1 == routes_.size()) return RunRoute(rt, w, r, next);
      // Stack depth grows with the matched routes that pass the request on, not with the length of
      // the list.
      Continue rest(*this, i + 1, next);
      return RunRoute(rt, w, r, rest);
    }
    return next.ServeHTTP(w, r);
  }

 private:
  class Continue final : public Handler {
   public:
    Continue(const Walker& walker, size_t from, Handler& next) : walker_(walker), from_(from), next_(next) {}
    Error ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
      return walker_.ServeFrom(w, r, from_, next_);
    }

   private:
    const Walker& walker_;
    size_t from_;
    Handler& next_;
  };

  // What follows a terminal route: the error chain's status when the request that
  // entered the route is in error handling, else the unhandled answer. Looked up only
  // when a handler calls it, which most never do.
  class TerminalTail final : public Handler {
   public:
    explicit TerminalTail(const http::Request& entered) : entered_(entered) {}
    Error ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
      return (HandlerChainError(entered_) != nullptr ? ErrorStatusHandler() : UnhandledHandler()).ServeHTTP(w, r);
    }

   private:
    const http::Request& entered_;
  };

  // Must stay declared before index_: members are initialised in this order, and Build reads this
  // list. The index names routes by position, so the list must not change afterwards.
  RouteList routes_;
  std::unique_ptr<const RouteIndex> index_;  // nullptr for short lists
};

CompiledRoutes::CompiledRoutes(RouteList routes) : walker_(std::make_shared<const Walker>(std::move(routes))) {}

Error CompiledRoutes::ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) const {
  return walker_->ServeFrom(w, r, 0, next);
}

namespace {

// A compiled list with its next link fixed.
class RouteChain final : public Handler {
 public:
  // Owns both the routes and the next handler, which the walk and its links merely refer to. next
  // must not be null, as serving dereferences it.
  RouteChain(RouteList routes, std::shared_ptr<Handler> next) : routes_(std::move(routes)), next_(std::move(next)) {}
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r) override { return routes_.ServeHTTP(w, r, *next_); }

 private:
  CompiledRoutes routes_;
  std::shared_ptr<Handler> next_;
};

}  // namespace

// Compiles a copy of the route, so later changes to this object's fields do not reach the chain.
std::shared_ptr<Handler> Route::Compile(std::shared_ptr<Handler> next) const {
  return std::make_shared<RouteChain>(RouteList{*this}, std::move(next));
}

std::shared_ptr<Handler> CompileRoutes(const RouteList& routes, std::shared_ptr<Handler> next) {
  if (routes.empty()) return next;
  return std::make_shared<RouteChain>(routes, std::move(next));
}

// The deleter does nothing: the caller must keep h alive for as long as any copy of the pointer is
// used.
std::shared_ptr<Handler> Unowned(Handler& h) { return std::shared_ptr<Handler>(&h, [](Handler*) {}); }

// Stops at the first failure and prefixes its zero-based position, as in "route 3: loading matcher
// modules: ...". Routes before it stay provisioned.
Error ProvisionRouteMatchers(RouteList& routes, quarn::Context ctx) {
  for (size_t i = 0; i < routes.size(); i++) {
    if (Error err = routes[i].ProvisionMatchers(ctx)) return Errorf("route %d: %w", static_cast<int64_t>(i), err);
  }
  return {};
}

Error ProvisionRouteHandlers(RouteList& routes, quarn::Context ctx, Metrics* m) {
  for (size_t i = 0; i < routes.size(); i++) {
    if (Error err = routes[i].ProvisionHandlers(ctx, m)) return Errorf("route %d: %w", static_cast<int64_t>(i), err);
  }
  return {};
}

// Matchers of the whole list are loaded before any handler, so a bad matcher in the last route
// fails before the first handler is loaded. The null metrics leave these routes without an
// instrument.
Error ProvisionRoutes(RouteList& routes, quarn::Context ctx) {
  if (Error err = ProvisionRouteMatchers(routes, ctx)) return err;
  return ProvisionRouteHandlers(routes, ctx, nullptr);
}

}  // namespace quarnhttp
