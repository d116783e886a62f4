/*
 * Assembles routes in two steps. buildSubroute turns the values of a block's directives into one
 * subroute: it checks and sorts them if an order is given, assigns groups, flattens nested
 * subroutes and lets consolidateRoutes merge neighbours. appendSubrouteToRouteList then adds such
 * a subroute to a server's list, either route by route or wrapped in one route that carries the
 * site's matchers.
 */
#include "quarnconfig/httpquarnfile/subroutes.h"

#include <algorithm>

#include "platform/errors/errorf.h"
#include "quarnconfig/httpquarnfile/listeners.h"
#include "quarnconfig/quarnconfig.h"

namespace httpquarnfile {

bool matcherSetsEqual(const std::vector<quarn::ModuleMap>& a, const std::vector<quarn::ModuleMap>& b) {
  return a == b;
}

// values is taken by value because it is sorted and its routes are moved out. The counter comes
// from the caller, so blocks sharing it draw their group names from the same source.
Result<std::shared_ptr<quarnhttp::Subroute>> buildSubroute(std::vector<ConfigValue> values, const counter& groups,
                                                           const std::vector<std::string>* order) {
  if (order) {
    for (const auto& v : values) {
      if (std::find(order->begin(), order->end(), v.directive) == order->end()) {
        return Errorf(
            "directive '%s' is not an ordered HTTP handler, so it cannot be used here - try placing within a route "
            "block or using the order global option",
            v.directive);
      }
    }
    sortRoutes(values, *order);
  }
  auto subroute = std::make_shared<quarnhttp::Subroute>();

  // Sibling routes of these directives exclude each other.
  std::map<std::string, std::string> groupNames;
  // A group is drawn for handle and root from the second value on, for rewrite in any case, even
  // with none present. Two handles and one root give a group to handle and rewrite, but not to
  // root.
  for (const char* dir : {"handle", "rewrite", "root"}) {
    int count = 0;
    for (const auto& v : values) {
      if (v.directive == dir && ++count == 2) break;
    }
    if (count > 1 || std::string_view(dir) == "rewrite") groupNames[dir] = groups.nextGroup();
  }

  for (auto& v : values) {
    if (auto* r = std::any_cast<quarnhttp::Route>(&v.Value)) {
      if (v.directive == "handle" || v.directive == "rewrite" || v.directive == "root") {
        // Overwrites whatever group the route had; a lone handle or root ends up with none.
        r->Group = groupNames.count(v.directive) ? groupNames[v.directive] : "";
      }
      subroute->Routes.push_back(std::move(*r));
    } else if (auto* s = std::any_cast<quarnhttp::Subroute>(&v.Value)) {
      // Flattening below keeps just the routes, so a subroute with error routes is refused instead
      // of losing them.
      if (s->Errors) {
        return errors::New("found subroute with more than just routes; perhaps it should have been wrapped in a route?");
      }
      for (auto& r2 : s->Routes) subroute->Routes.push_back(std::move(r2));
    }
  }
  subroute->Routes = consolidateRoutes(std::move(subroute->Routes));
  return subroute;
}

// Merges a route into its predecessor when matchers, Terminal and Group agree, appending its
// handlers in order. Equal routes further apart stay separate, since merging them would move
// handlers past the routes between.
quarnhttp::RouteList consolidateRoutes(quarnhttp::RouteList routes) {
  for (std::size_t i = 0; i + 1 < routes.size();) {
    quarnhttp::Route& a = routes[i];
    quarnhttp::Route& b = routes[i + 1];
    if (matcherSetsEqual(a.MatcherSetsRaw, b.MatcherSetsRaw) && a.Terminal == b.Terminal && a.Group == b.Group) {
      for (auto& h : b.HandlersRaw) a.HandlersRaw.push_back(std::move(h));
      // i stays put after a merge, so the grown route is compared with its new neighbour: three
      // equal routes collapse into one in two rounds. The erase invalidates b, which is taken
      // afresh each time.
      routes.erase(routes.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    } else {
      ++i;
    }
  }
  return routes;
}

void appendSubrouteToRouteList(quarnhttp::RouteList& list, const quarnhttp::Subroute& subroute,
                               const std::vector<quarn::ModuleMap>& matcherSets, const sbAddrAssociation& p,
                               Warnings* warnings) {
  const bool hasErrors = subroute.Errors && !subroute.Errors->Routes.empty();
  if (matcherSets.empty() && subroute.Routes.empty() && !hasErrors) return;

  bool wrap = true;
  // A site without matchers that is alone on its addresses needs no wrapper, unless one of its
  // routes matches on host.
  if (matcherSets.empty() && p.serverBlocks.size() == 1) {
    wrap = std::any_of(subroute.Routes.begin(), subroute.Routes.end(), [](const quarnhttp::Route& r) {
      return std::any_of(r.MatcherSetsRaw.begin(), r.MatcherSetsRaw.end(),
                         [](const quarn::ModuleMap& m) { return m.count("host") > 0; });
    });
  }
  if (!wrap) {
    for (const auto& r : subroute.Routes) list.push_back(r);
    return;
  }
  quarnhttp::Route route;
  route.Terminal = true;
  route.MatcherSetsRaw = matcherSets;
  // A site with matchers but no routes still gets its terminal route, just without a handler.
  if (!subroute.Routes.empty() || hasErrors) {
    route.HandlersRaw.emplace_back(quarnconfig::JSONModuleObject(subroute, "handler", "subroute", warnings));
  }
  if (!route.MatcherSetsRaw.empty() || !route.HandlersRaw.empty()) list.push_back(std::move(route));
}

}  // namespace httpquarnfile
