#pragma once
// Building a block's routes into one subroute, merging neighbouring routes, and adding
// a site's subroute to its server's routes.

#include <optional>
#include <vector>

#include "modules/quarnhttp/subroute.h"
#include "quarnconfig/httpquarnfile/directives.h"

namespace httpquarnfile {

struct sbAddrAssociation;

// With an order the values are checked against it and sorted; without one (the route
// directive) they keep their written order.
Result<std::shared_ptr<quarnhttp::Subroute>> buildSubroute(std::vector<ConfigValue> values, const counter& groups,
                                                           const std::vector<std::string>* order);

quarnhttp::RouteList consolidateRoutes(quarnhttp::RouteList routes);

void appendSubrouteToRouteList(quarnhttp::RouteList& list, const quarnhttp::Subroute& subroute,
                               const std::vector<quarn::ModuleMap>& matcherSets, const sbAddrAssociation& p,
                               Warnings* warnings);

// Deep equality of two matcher set lists (names and raw JSON).
bool matcherSetsEqual(const std::vector<quarn::ModuleMap>& a, const std::vector<quarn::ModuleMap>& b);

}  // namespace httpquarnfile
