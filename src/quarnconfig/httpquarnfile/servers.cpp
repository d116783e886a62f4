/*
 * Turns groups of listener addresses and their site blocks into HTTP server configurations. For
 * each pairing, serversFromPairings rejects repeated site keys, fills in the listeners, puts the
 * sites in order from most to least specific, and then compiles them into routes, error routes,
 * wrappers and log mappings. The sorting has to come before any route is added, since routes are
 * appended in site order. A server then passes the HTTP/HTTPS conflict check and has its routes
 * consolidated. The global server options come last, applied to the whole map.
 */
#include "quarnconfig/httpquarnfile/servers.h"

#include <algorithm>
#include <deque>

#include "platform/errors/errorf.h"
#include "platform/logger/field.h"
#include "quarn/listener_wrapper.h"
#include "quarn/logging.h"
#include "quarn/network_address.h"
#include "quarnconfig/httpquarnfile/logs.h"
#include "quarnconfig/httpquarnfile/matchers.h"
#include "quarnconfig/httpquarnfile/serveroptions.h"
#include "quarnconfig/httpquarnfile/subroutes.h"
#include "quarnconfig/quarnconfig.h"

namespace httpquarnfile {

namespace {

std::string joinList(const std::vector<std::string>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

std::string keyTokensText(const quarnfile::ServerBlock& b) { return joinList(b.GetKeysText()); }

// Sort key for a site block, taken from all its keys together, so the longest host and the longest
// path may come from different keys. An empty host counts as a wildcard, and one such key marks
// the whole site.
struct SiteRank {
  bool wildcard = false;
  std::string longestHost, longestPath;
};

SiteRank rankOf(const serverBlock& sb) {
  SiteRank r;
  for (const Address& a : sb.parsedKeys) {
    if (a.Host.find('*') != std::string::npos || a.Host.empty()) r.wildcard = true;
    if (specificity(a.Host) > specificity(r.longestHost)) r.longestHost = a.Host;
    if (specificity(a.Path) > specificity(r.longestPath)) r.longestPath = a.Path;
  }
  return r;
}

// True only when a must come before b. Hosts of specificity 0 go last, and two of them count as
// equal because the first test returns false either way round. A site without wildcards precedes
// one with them even if its host is shorter: "a.io" (4) comes before "*.example.com" (12).
bool siteBefore(const SiteRank& a, const SiteRank& b) {
  const int sa = specificity(a.longestHost), sb = specificity(b.longestHost);
  if (sa == 0) return false;
  if (sb == 0) return true;
  if (a.wildcard != b.wildcard) return b.wildcard;
  if (sa == sb) return a.longestPath.size() > b.longestPath.size();
  return sa > sb;
}

void logWarn(std::string_view msg, std::string_view field, const std::string& value) {
  quarn::Log().Named("quarnfile").Warn(msg, logger::String(field, value));
}

}  // namespace

// Takes the full length less the stars, then subtracts each {...} span including its braces.
// "*.example.com" gives 13 - 1 = 12, and "{env.HOST}.com" gives 14 - 10 = 4. An opening brace that
// is never closed subtracts nothing.
int specificity(std::string_view s) {
  int n = static_cast<int>(s.size()) - static_cast<int>(std::count(s.begin(), s.end(), '*'));
  for (std::size_t i = 0; i < s.size();) {
    std::size_t open = s.find('{', i);
    if (open == std::string_view::npos) break;
    std::size_t close = s.find('}', open);
    if (close == std::string_view::npos) break;
    n -= static_cast<int>(close - open + 1);
    i = close + 1;
  }
  return n;
}

Result<ServerMap> serversFromPairings(std::vector<sbAddrAssociation>& pairings, const Options& options,
                                      Warnings* warnings, const counter& groups) {
  auto stringOption = [&](const char* name) -> std::string {
    auto it = options.find(name);
    if (it == options.end()) return "";
    if (const auto* s = std::any_cast<std::string>(&it->second)) return *s;
    quarnconfig::AddWarning(warnings, "not a string type");
    return "";
  };
  // Read now for their warnings; the connection policies that use them come with TLS.
  (void)stringOption("default_sni");
  (void)stringOption("fallback_sni");
  const std::string httpPort = httpPortText(options);
  std::vector<std::string> autoHTTPS;
  if (auto it = options.find("auto_https"); it != options.end()) {
    if (const auto* l = std::any_cast<std::vector<std::string>>(&it->second)) autoHTTPS = *l;
  }
  // These point into options instead of copying, and stay null when the option is missing or holds
  // another type. With namedRoutes null, the first invoked route fails as undefined.
  const std::map<std::string, quarnhttp::Route>* namedRoutes = nullptr;
  const std::map<std::string, std::vector<std::string>>* namedInvokes = nullptr;
  if (auto it = options.find("named_routes"); it != options.end()) {
    namedRoutes = std::any_cast<std::map<std::string, quarnhttp::Route>>(&it->second);
  }
  if (auto it = options.find("named_route_invokes"); it != options.end()) {
    namedInvokes = std::any_cast<std::map<std::string, std::vector<std::string>>>(&it->second);
  }
  const std::vector<std::string> order = directiveOrderFor(options);

  ServerMap servers;
  for (std::size_t i = 0; i < pairings.size(); ++i) {
    sbAddrAssociation& p = pairings[i];

    // Two blocks in one pairing may not share a key text, since nothing would decide which of them
    // a request belongs to. A block isn't compared with itself, and the same key in two pairings
    // is accepted here.
    for (std::size_t a = 0; a < p.serverBlocks.size(); ++a) {
      for (const auto& key : p.serverBlocks[a].block.Keys) {
        for (std::size_t b = 0; b < p.serverBlocks.size(); ++b) {
          if (a == b) continue;
          for (const auto& other : p.serverBlocks[b].block.Keys) {
            if (other.Text == key.Text) return Errorf("ambiguous site definition: %s", key.Text);
          }
        }
      }
    }

    quarnhttp::Server srv;
    bool anyProtocols = false;
    // Runs parallel to srv.Listen: entry n belongs to address n, so both lists must grow in the
    // same step. An address with no protocols, or with nothing but empty strings, gets nullopt to
    // hold its place.
    std::vector<std::optional<std::vector<std::string>>> listenProtocols;
    for (const auto& awp : p.addressesWithProtocols) {
      srv.Listen.push_back(awp.address);
      bool allEmpty = std::all_of(awp.protocols.begin(), awp.protocols.end(), [](const std::string& s) { return s.empty(); });
      if (allEmpty) {
        listenProtocols.emplace_back(std::nullopt);
      } else {
        listenProtocols.emplace_back(awp.protocols);
        anyProtocols = true;
      }
    }
    // Stays unset when no address names a protocol. If only the second of two addresses names h1,
    // the list is {nullopt, {"h1"}}.
    if (anyProtocols) srv.ListenProtocols = std::move(listenProtocols);

    for (const auto& word : autoHTTPS) {
      auto ensure = [&]() -> quarnhttp::AutoHTTPSConfig& {
        if (!srv.AutoHTTPS) srv.AutoHTTPS.emplace();
        return *srv.AutoHTTPS;
      };
      if (word == "off") ensure().Disabled = true;
      else if (word == "disable_redirects") ensure().DisableRedir = true;
      else if (word == "disable_certs") ensure().DisableCerts = true;
      else if (word == "ignore_loaded_certs") ensure().IgnoreLoadedCerts = true;
    }

    for (const auto& sb : p.serverBlocks) {
      for (const auto& k : sb.parsedKeys) {
        if (!k.Path.empty()) {
          logWarn("Using a path in a site address is deprecated; please use the 'handle' directive instead", "address",
                  k.String());
        }
      }
    }

    // Indices are sorted instead of the blocks, so each rank is computed once and each block is
    // moved once. The ranks go by the original positions and no longer fit once the blocks have
    // been reordered. The stable sort leaves equally ranked sites in their given order.
    std::vector<SiteRank> ranks;
    for (const auto& sb : p.serverBlocks) ranks.push_back(rankOf(sb));
    std::vector<std::size_t> idx(p.serverBlocks.size());
    for (std::size_t k = 0; k < idx.size(); ++k) idx[k] = k;
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return siteBefore(ranks[a], ranks[b]); });
    std::vector<serverBlock> sorted;
    for (std::size_t k : idx) sorted.push_back(std::move(p.serverBlocks[k]));
    p.serverBlocks = std::move(sorted);

    // Has to run before the main loop, because a site without logs needs to know whether any other
    // site has them, even one later in the order. It also ensures srv.Logs exists where custom_log
    // values are handled below.
    for (const auto& sb : p.serverBlocks) {
      if (sb.values("custom_log")) {
        srv.Logs.emplace();
        break;
      }
    }

    for (const auto& sb : p.serverBlocks) {
      const auto* names = sb.values("named_route");
      if (!names) continue;
      for (const auto& v : *names) {
        const auto* first = std::any_cast<std::string>(&v.Value);
        if (!first) continue;
        // Gathers the invoked route and whatever it invokes in turn. The count check ends cycles:
        // if a invokes b and b invokes a, the queue yields a, b, then a again, which is skipped
        // because NamedRoutes already holds it.
        std::deque<std::string> work{*first};
        while (!work.empty()) {
          std::string name = work.front();
          work.pop_front();
          if (srv.NamedRoutes.count(name)) continue;
          const quarnhttp::Route* route = nullptr;
          if (namedRoutes) {
            if (auto rit = namedRoutes->find(name); rit != namedRoutes->end()) route = &rit->second;
          }
          if (!route) return Errorf("cannot invoke named route '%s', which was not defined", name);
          srv.NamedRoutes[name] = *route;
          if (namedInvokes) {
            if (auto iit = namedInvokes->find(name); iit != namedInvokes->end()) {
              work.insert(work.end(), iit->second.begin(), iit->second.end());
            }
          }
        }
      }
    }

    for (const auto& sb : p.serverBlocks) {
      Result<std::vector<quarn::ModuleMap>> sets = compileEncodedMatcherSets(sb);
      if (!sets.ok()) return Errorf("server block %v: compiling matcher sets: %v", keyTokensText(sb.block), sets.error());
      std::vector<std::string> hosts = sb.hostsFromKeys(false);
      for (const auto& h : hosts) {
        if (h == "0.0.0.0" || h == "::") {
          logWarn("Site block has an unspecified IP address which only matches requests having that Host header; you "
                  "probably want the 'bind' directive to configure the socket",
                  "address", h);
        }
      }
      for (const auto& k : sb.parsedKeys) {
        if (listenersUseAnyPortOtherThan(srv.Listen, httpPort) && k.Scheme == "http" && !k.Host.empty()) {
          if (!srv.AutoHTTPS) srv.AutoHTTPS.emplace();
          auto& skip = srv.AutoHTTPS->Skip;
          if (std::find(skip.begin(), skip.end(), k.Host) == skip.end()) skip.push_back(k.Host);
        }
      }
      if (const auto* ws = sb.values("listener_wrapper")) {
        for (const auto& v : *ws) {
          const auto* m = std::any_cast<std::shared_ptr<quarn::Module>>(&v.Value);
          // dynamic_cast on a null pointer gives null, so this test rejects a wrong value type, an
          // empty module pointer and a module of the wrong kind. The dereferences below depend on
          // it.
          if (!m || !dynamic_cast<quarn::ListenerWrapper*>(m->get())) {
            return errors::New("config for a listener wrapper did not provide a value that implements quarn.ListenerWrapper");
          }
          srv.ListenerWrappersRaw.emplace_back(quarnconfig::JSONModuleObject(**m, "wrapper", (*m)->QuarnModule().ID.Name(), warnings));
        }
      }
      if (const auto* ws = sb.values("packet_conn_wrapper")) {
        for (const auto& v : *ws) {
          const auto* m = std::any_cast<std::shared_ptr<quarn::Module>>(&v.Value);
          if (!m || !dynamic_cast<quarn::PacketConnWrapper*>(m->get())) {
            return errors::New(
                "config for a packet conn wrapper did not provide a value that implements quarn.PacketConnWrapper");
          }
          srv.PacketConnWrappersRaw.emplace_back(quarnconfig::JSONModuleObject(**m, "wrapper", (*m)->QuarnModule().ID.Name(), warnings));
        }
      }

      std::vector<ConfigValue> routes;
      if (const auto* rs = sb.values("route")) routes = *rs;
      Result<std::shared_ptr<quarnhttp::Subroute>> site = buildSubroute(std::move(routes), groups, &order);
      if (!site.ok()) return site.error();
      appendSubrouteToRouteList(srv.Routes, **site, *sets, p, warnings);

      if (const auto* ers = sb.values("error_route")) {
        if (!srv.Errors) srv.Errors.emplace();
        std::vector<std::shared_ptr<quarnhttp::Subroute>> subs;
        for (const auto& v : *ers) {
          if (const auto* s = std::any_cast<std::shared_ptr<quarnhttp::Subroute>>(&v.Value)) subs.push_back(*s);
        }
        // Error subroutes whose first route has a matcher go ahead of those without one, so a
        // catch-all doesn't precede a narrower one. Only the first route is looked at, and
        // otherwise the written order is kept.
        std::stable_sort(subs.begin(), subs.end(), [](const auto& a, const auto& b) {
          bool am = !a->Routes.empty() && !a->Routes[0].MatcherSetsRaw.empty();
          bool bm = !b->Routes.empty() && !b->Routes[0].MatcherSetsRaw.empty();
          return am && !bm;
        });
        quarnhttp::Subroute all;
        for (const auto& s : subs) all.Routes.insert(all.Routes.end(), s->Routes.begin(), s->Routes.end());
        appendSubrouteToRouteList(srv.Errors->Routes, all, *sets, p, warnings);
      }

      std::vector<std::string> logHosts = sb.hostsFromKeys(true);
      const auto* logs = sb.values("custom_log");
      if (logs) {
        for (const auto& v : *logs) {
          const auto* ncl = std::any_cast<namedCustomLog>(&v.Value);
          if (!ncl || ncl->noHostname) continue;
          // A log without hostnames on a catch-all site becomes the server's default, and a later
          // one replaces it. A log with its own hostnames is mapped to just those, and any other
          // log to the site's hosts. One host can collect several loggers.
          if (sb.hasHostCatchAllKey() && ncl->hostnames.empty()) {
            srv.Logs->DefaultLoggerName = ncl->name;
          } else if (!ncl->hostnames.empty()) {
            for (const auto& h : ncl->hostnames) srv.Logs->LoggerNames[h].values.push_back(ncl->name);
          } else {
            for (const auto& h : logHosts) {
              std::string host = h;
              // LoggerNames is keyed by host without port here, so "example.com:8080" is stored
              // under "example.com". Text that doesn't split is used unchanged.
              if (auto hp = quarn::SplitHostPort(h); hp.ok()) host = hp->host;
              srv.Logs->LoggerNames[host].values.push_back(ncl->name);
            }
          }
        }
      }
      // Some other site on this server has logs and this one doesn't, so its hosts are listed to
      // be skipped. A site without host names has none to list, so unmapped hosts are skipped
      // instead.
      if (srv.Logs && !logs) {
        if (hosts.empty()) srv.Logs->SkipUnmappedHosts = true;
        srv.Logs->SkipHosts.insert(srv.Logs->SkipHosts.end(), logHosts.begin(), logHosts.end());
      }
    }
    if (srv.Logs) std::sort(srv.Logs->SkipHosts.begin(), srv.Logs->SkipHosts.end());

    if (Error err = detectConflictingSchemes(srv, p.serverBlocks, options)) return err;
    srv.Routes = consolidateRoutes(std::move(srv.Routes));
    servers.emplace("srv" + std::to_string(i), std::move(srv));
  }

  if (Error err = applyServerOptions(servers, options, warnings)) return Errorf("applying global server options: %v", err);
  return servers;
}

Error detectConflictingSchemes(const quarnhttp::Server& srv, const std::vector<serverBlock>& blocks,
                               const Options& options) {
  const std::string httpPort = httpPortText(options), httpsPort = httpsPortText(options);
  const bool hasPolicies = !srv.TLSConnPolicies.empty();
  std::string state;
  for (const auto& sb : blocks) {
    for (const Address& k : sb.parsedKeys) {
      bool isHTTP = k.Scheme == "http" || k.Port == httpPort;
      bool isHTTPS = !isHTTP && (k.Scheme == "https" || k.Port == httpsPort || hasPolicies);
      // With no host and nothing else to decide it, a key such as ":8080" is taken as plain HTTP.
      if (!isHTTP && !isHTTPS && k.Host.empty()) isHTTP = true;
      if (isHTTP) {
        if (state == "HTTPS") {
          Error err = Errorf(
              "server listening on %v is configured for HTTPS and cannot natively multiplex HTTP and HTTPS: %s",
              joinList(srv.Listen), k.Original);
          // For a key like ":8080" HTTP may only have been assumed, so the message suggests
          // writing the scheme out.
          if (k.Scheme.empty() && k.Host.empty()) return Errorf("%s (try specifying https:// in the address)", err);
          return err;
        }
        if (hasPolicies) {
          return Errorf("server listening on %v is HTTP, but attempts to configure TLS connection policies",
                        joinList(srv.Listen));
        }
        state = "HTTP";
      } else if (isHTTPS) {
        if (state == "HTTP") {
          return Errorf("server listening on %v is configured for HTTP and cannot natively multiplex HTTP and HTTPS: %s",
                        joinList(srv.Listen), k.Original);
        }
        state = "HTTPS";
      }
    }
  }
  return {};
}

}  // namespace httpquarnfile
