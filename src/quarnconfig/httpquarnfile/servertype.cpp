/*
 * Turns parsed config blocks into the complete server configuration. Setup runs the steps in a
 * fixed order: the global options block, then named routes, then the directives of the sites,
 * whose values are gathered in each site's pile. From the piles come listener pairings, then
 * servers, and finally the apps and logging. One Options map runs through these steps, and later
 * ones read what earlier ones stored in it. A problem that stops the build is returned in
 * result.err at once, while lesser ones are added to the warnings.
 */
#include "quarnconfig/httpquarnfile/servertype.h"

#include <algorithm>
#include <set>

#include "modules/quarnevents/eventsconfig/eventsconfig.h"
#include "modules/quarnhttp/app.h"
#include "platform/errors/errorf.h"
#include "quarn/config.h"
#include "quarn/duration.h"
#include "quarn/logging.h"
#include "quarnconfig/httpquarnfile/logs.h"
#include "quarnconfig/httpquarnfile/matchers.h"
#include "quarnconfig/httpquarnfile/serveroptions.h"
#include "quarnconfig/httpquarnfile/servers.h"
#include "quarnconfig/httpquarnfile/shorthands.h"
#include "quarnconfig/httpquarnfile/subroutes.h"
#include "quarnconfig/quarnconfig.h"

namespace httpquarnfile {

namespace {

// Moves the "named_route" state entry into the pile as one value per name.
void collectNamedRouteState(StateMap& state, Pile& pile) {
  auto it = state.find("named_route");
  if (it == state.end()) return;
  if (const auto* names = std::any_cast<std::set<std::string>>(&it->second)) {
    for (const auto& n : *names) pile["named_route"].push_back(ConfigValue{"named_route", n, ""});
  }
  // The state map is shared by all sites, so the entry has to go once it is copied. Otherwise the
  // names would be added again after the next directive, and end up in the piles of other sites
  // too.
  state.erase(it);
}

// The logs to write: the "log" option's, then every site's, with the debug level rule.
std::vector<namedCustomLog> collectLogs(const Options& options, const std::vector<sbAddrAssociation>& pairings) {
  const bool debug = options.count("debug") > 0;
  // Debug only fills in a level that was left empty. A log set to "ERROR" stays at "ERROR" even
  // with the debug option present.
  auto applyDebug = [&](namedCustomLog& l) {
    if (debug && l.log && l.log->Base.Level.empty()) l.log->Base.Level = "DEBUG";
  };
  std::vector<namedCustomLog> out;
  bool hasDefault = false;
  if (auto it = options.find("log"); it != options.end()) {
    if (const auto* list = std::any_cast<std::vector<ConfigValue>>(&it->second)) {
      for (const auto& v : *list) {
        const auto* ncl = std::any_cast<namedCustomLog>(&v.Value);
        if (!ncl || ncl->name.empty()) continue;
        namedCustomLog l = *ncl;
        applyDebug(l);
        if (l.name == "default") hasDefault = true;
        out.push_back(std::move(l));
      }
    }
  }
  // Debug has to show somewhere even if no default log was configured in the options, so one is
  // added with just its level set.
  if (!hasDefault && debug) {
    namedCustomLog l;
    l.name = "default";
    l.log.emplace();
    l.log->Base.Level = "DEBUG";
    out.push_back(std::move(l));
  }
  // If a site block occurs in more than one pairing, its logs are listed again. buildLogging can
  // take that, as it stores logs by name and removes repeated excludes.
  for (const auto& p : pairings) {
    for (const auto& sb : p.serverBlocks) {
      const auto* logs = sb.values("custom_log");
      if (!logs) continue;
      for (const auto& v : *logs) {
        const auto* ncl = std::any_cast<namedCustomLog>(&v.Value);
        if (!ncl || ncl->name.empty()) continue;
        namedCustomLog l = *ncl;
        applyDebug(l);
        out.push_back(std::move(l));
      }
    }
  }
  return out;
}

std::optional<quarn::Logging> buildLogging(const std::vector<namedCustomLog>& logs) {
  if (logs.empty()) return std::nullopt;
  quarn::Logging logging;
  // The default log is placed first because the next loop adds to its Exclude list, and a later
  // assignment would wipe those entries out. The first match wins, and since collectLogs lists the
  // global logs first, a global default beats one from a site.
  for (const auto& l : logs) {
    if (l.name == "default" && l.log) {
      logging.Logs["default"] = *l.log;
      break;
    }
  }
  for (const auto& l : logs) {
    if (!l.log || l.name == "default") continue;
    logging.Logs[l.name] = *l.log;
    // What a named log includes is excluded from the default log, so the same entries aren't
    // written twice: a log including "a" and "b" adds both to the default's Exclude. The lookup
    // creates a default entry if there was none. Sorting comes before unique, which only drops
    // neighbouring duplicates.
    if (!l.log->Include.empty()) {
      quarn::CustomLog& def = logging.Logs["default"];
      def.Exclude.insert(def.Exclude.end(), l.log->Include.begin(), l.log->Include.end());
      std::sort(def.Exclude.begin(), def.Exclude.end());
      def.Exclude.erase(std::unique(def.Exclude.begin(), def.Exclude.end()), def.Exclude.end());
    }
  }
  // Named logs that carry no log settings add nothing, so the result can be empty even when the
  // input was not.
  if (logging.Logs.empty()) return std::nullopt;
  return logging;
}

}  // namespace

Result<std::vector<serverBlock>> evaluateGlobalOptionsBlock(std::vector<serverBlock> blocks, Options& options) {
  // Only a first block without keys holds global options. If there is none, the blocks go back
  // untouched, and a keyless block further down is rejected later by Setup.
  if (blocks.empty() || !blocks[0].block.Keys.empty()) return blocks;
  for (const auto& seg : blocks[0].block.Segments) {
    std::string opt = seg.Directive();
    quarnfile::Dispenser d(seg);
    const UnmarshalGlobalFunc* fn = LookupGlobalOption(opt);
    if (!fn) {
      std::string file = seg.empty() ? "" : seg.front().File;
      int line = seg.empty() ? 0 : seg.front().Line;
      return Errorf("%s:%d: unrecognized global option: %s", file, line, opt);
    }
    // The parser is given the value from an earlier use of the same option, or null on the first
    // use.
    const std::any* existing = nullptr;
    if (auto it = options.find(opt); it != options.end()) existing = &it->second;
    Result<std::any> val = (*fn)(d, existing);
    if (!val.ok()) return Errorf("parsing quarnfile tokens for '%s': %v", opt, val.error());
    // Repeated servers, log and default_bind options add up, so the earlier list is copied,
    // extended and stored again. Any other option replaces its earlier value.
    if (opt == "servers") {
      const auto* so = std::any_cast<serverOptions>(&*val);
      if (!so) return Errorf("unexpected type from 'servers' global options: %s", TypeNameOf(*val));
      std::vector<serverOptions> list;
      if (auto it = options.find("servers"); it != options.end()) {
        if (const auto* l = std::any_cast<std::vector<serverOptions>>(&it->second)) list = *l;
      }
      list.push_back(*so);
      options["servers"] = std::move(list);
    } else if (opt == "log" || opt == "default_bind") {
      const auto* vals = std::any_cast<std::vector<ConfigValue>>(&*val);
      if (!vals) {
        return Errorf("unexpected type from '%s' global options: %s", opt, TypeNameOf(*val));
      }
      std::vector<ConfigValue> list;
      if (auto it = options.find(opt); it != options.end()) {
        if (const auto* l = std::any_cast<std::vector<ConfigValue>>(&it->second)) list = *l;
      }
      list.insert(list.end(), vals->begin(), vals->end());
      options[opt] = std::move(list);
    } else {
      options[opt] = std::move(*val);
    }
  }
  if (auto it = options.find("servers"); it != options.end()) {
    if (auto* list = std::any_cast<std::vector<serverOptions>>(&it->second)) {
      // The longest listener address goes first, so an entry with an empty address, which names no
      // listener in particular, ends up last. Two entries with empty addresses count as duplicates
      // below.
      std::stable_sort(list->begin(), list->end(), [](const serverOptions& a, const serverOptions& b) {
        return a.ListenerAddress.size() > b.ListenerAddress.size();
      });
      std::set<std::string> seen;
      for (const auto& o : *list) {
        if (!seen.insert(o.ListenerAddress).second) {
          return Errorf("cannot have 'servers' global options with duplicate listener addresses: %s", o.ListenerAddress);
        }
      }
    }
  }
  // The global block is dropped so that what remains is named routes and sites.
  blocks.erase(blocks.begin());
  return blocks;
}

Result<std::vector<serverBlock>> extractNamedRoutes(std::vector<serverBlock> blocks, Options& options,
                                                    Warnings* warnings) {
  std::map<std::string, quarnhttp::Route> namedRoutes;
  std::map<std::string, std::vector<std::string>> invokes;
  counter groups;
  // This state is separate from the one Setup uses for sites, so route names noted while parsing a
  // named route can't land in a site's pile.
  auto state = std::make_shared<StateMap>();
  const ShorthandReplacer replacer = NewShorthandReplacer();
  std::vector<serverBlock> rest;
  for (auto& sb : blocks) {
    if (!sb.block.IsNamedRoute) {
      rest.push_back(std::move(sb));
      continue;
    }
    // An empty named route is dropped without being defined, so a site that invokes it fails with
    // the "not defined" error in serversFromPairings.
    if (sb.block.Segments.empty()) continue;
    std::vector<quarnfile::Token> tokens;
    for (auto& seg : sb.block.Segments) {
      replacer.ApplyToSegment(&seg);
      tokens.insert(tokens.end(), seg.begin(), seg.end());
    }
    // The segments are joined into one token list so that the whole block is parsed as a single
    // subroute body.
    quarnfile::Dispenser d(std::move(tokens));
    Helper h;
    h.d = &d;
    h.State = state;
    h.BlockState = state;
    h.options = &options;
    h.warnings = warnings;
    h.matcherDefs = std::make_shared<MatcherDefs>();
    h.parentBlock = &sb.block;
    h.groupCounter = groups;
    Result<HandlerPtr> handler = ParseSegmentAsSubroute(h);
    if (!handler.ok()) return handler.error();
    auto sr = std::dynamic_pointer_cast<quarnhttp::Subroute>(*handler);

    quarnhttp::Route route;
    // Only the handlers are carried over to the new route, so this short form is possible just
    // when there is one route and it has no matchers. Otherwise the subroute is kept whole as a
    // single handler, which preserves its matchers and the split into routes.
    if (sr && sr->Routes.size() == 1 && sr->Routes[0].MatcherSetsRaw.empty()) {
      // The route's own handlers, all of them: a block of several directives without
      // matchers merges into one route holding each handler in order.
      route.HandlersRaw = sr->Routes[0].HandlersRaw;
    } else if (sr) {
      route.HandlersRaw.emplace_back(quarnconfig::JSONModuleObject(*sr, "handler", "subroute", warnings));
    }
    std::string name = sb.block.Keys.empty() ? "" : sb.block.Keys[0].Text;
    if (namedRoutes.count(name)) return Errorf("cannot have duplicate named_routes: %s", name);
    namedRoutes[name] = std::move(route);
    // Notes which routes this one invokes, so that serversFromPairings can bring them along when a
    // site invokes this route. Erasing the entry keeps the names from being counted for the next
    // named route as well.
    if (auto it = state->find("named_route"); it != state->end()) {
      if (const auto* names = std::any_cast<std::set<std::string>>(&it->second)) {
        invokes[name].insert(invokes[name].end(), names->begin(), names->end());
      }
      state->erase(it);
    }
  }
  options["named_routes"] = std::move(namedRoutes);
  options["named_route_invokes"] = std::move(invokes);
  return rest;
}

quarnfile::SetupResult ServerType::Setup(const std::vector<quarnfile::ServerBlock>& inputBlocks,
                                         Options& callerOptions) {
  quarnfile::SetupResult result;
  Warnings& warnings = result.warnings;
  counter groups;
  auto state = std::make_shared<StateMap>();
  // Works on a copy, so the caller's map isn't changed by the options parsed here. A directive
  // order passed in by the caller is dropped, which leaves the global block as the place to set
  // one.
  Options options = callerOptions;
  options.erase("order");

  std::vector<serverBlock> blocks;
  for (const auto& b : inputBlocks) {
    for (std::size_t i = 0; i < b.Keys.size(); ++i) {
      const quarnfile::Token& k = b.Keys[i];
      // Only the first key is tested for a matcher, while every key is tested for being a
      // directive name. Both cases usually mean that a site's content was written outside its
      // braces.
      if (i == 0 && k.Text.starts_with('@')) {
        result.err = Errorf("%s:%d: cannot define a matcher outside of a site block: '%s'", k.File, k.Line, k.Text);
        return result;
      }
      if (DirectiveRegistered(k.Text)) {
        result.err = Errorf(
            "%s:%d: parsed '%s' as a site address, but it is a known directive; directives must appear in a site block",
            k.File, k.Line, k.Text);
        return result;
      }
    }
    serverBlock sb;
    sb.block = b;
    blocks.push_back(std::move(sb));
  }

  // The global options go first because directive parsing, the port checks and the server build
  // all read them.
  Result<std::vector<serverBlock>> afterGlobal = evaluateGlobalOptionsBlock(std::move(blocks), options);
  if (!afterGlobal.ok()) {
    result.err = afterGlobal.error();
    return result;
  }
  const ShorthandReplacer replacer = NewShorthandReplacer();
  Result<std::vector<serverBlock>> sites = extractNamedRoutes(std::move(*afterGlobal), options, &warnings);
  if (!sites.ok()) {
    result.err = sites.error();
    return result;
  }

  for (auto& sb : *sites) {
    for (auto& seg : sb.block.Segments) replacer.ApplyToSegment(&seg);
    if (sb.block.Keys.empty()) {
      result.err = errors::New("server block without any key is global configuration, and if used, it must be first");
      return result;
    }
    // Matchers are read in a pass of their own before any directive, so a directive can use a
    // matcher that is defined further down in its site. Each site gets a new set, so matchers
    // aren't visible across sites.
    auto defs = std::make_shared<MatcherDefs>();
    for (const auto& seg : sb.block.Segments) {
      if (seg.empty() || !seg.front().Text.starts_with('@')) continue;
      quarnfile::Dispenser d(seg);
      if (Error err = parseMatcherDefinitions(d, *defs)) {
        result.err = err;
        return result;
      }
    }
    for (const auto& seg : sb.block.Segments) {
      std::string dir = seg.Directive();
      if (dir.starts_with('@')) continue;
      const UnmarshalFunc* fn = LookupDirective(dir);
      if (!fn) {
        std::string msg = "unrecognized directive: " + dir;
        if (!sb.block.HasBraces) {
          msg += "\nDid you mean to define a second site? If so, you must use curly braces around each site to "
                 "separate their configurations.";
        }
        result.err = Errorf("%s:%d: %s", seg.empty() ? "" : seg.front().File, seg.empty() ? 0 : seg.front().Line, msg);
        return result;
      }
      // Each directive gets its own dispenser and Helper, while the state, options and warnings
      // behind them are shared across sites, and the matchers within one site.
      quarnfile::Dispenser d(seg);
      Helper h;
      h.d = &d;
      h.State = state;
      h.BlockState = state;
      h.options = &options;
      h.warnings = &warnings;
      h.matcherDefs = defs;
      h.parentBlock = &sb.block;
      h.groupCounter = groups;
      Result<std::vector<ConfigValue>> vals = (*fn)(h);
      if (!vals.ok()) {
        result.err = Errorf("parsing quarnfile tokens for '%s': %v", dir, vals.error());
        return result;
      }
      for (auto& v : *vals) {
        // Values are filed by their Class, such as "route" or "custom_log", and later steps fetch
        // them from the pile under that name. The directive name is attached here because the
        // parser's result isn't relied on to carry it.
        v.directive = normalizeDirectiveName(dir);
        (*sb.pile)[v.Class].push_back(std::move(v));
      }
      collectNamedRouteState(*state, *sb.pile);
    }
  }

  Result<ListenerMap> listeners = mapAddressToProtocolToServerBlocks(*sites, options);
  if (!listeners.ok()) {
    result.err = listeners.error();
    return result;
  }
  std::vector<sbAddrAssociation> pairings = consolidateAddrMappings(*listeners);
  Result<ServerMap> servers = serversFromPairings(pairings, options, &warnings, groups);
  if (!servers.ok()) {
    result.err = servers.error();
    return result;
  }

  std::optional<Metrics> metrics;
  if (auto it = options.find("metrics"); it != options.end()) {
    if (const auto* m = std::any_cast<Metrics>(&it->second)) metrics = *m;
  }
  for (auto& [_, srv] : *servers) {
    if (srv.Metrics.empty()) continue;
    Metrics sm;
    (void)json::Unmarshal(srv.Metrics.view(), sm);
    Metrics merged;
    merged.PerHost = (metrics && metrics->PerHost) || sm.PerHost;
    metrics = merged;
    srv.Metrics = json::Raw();
  }

  // A missing option gives 0 without comment, and a value of another type gives 0 with a warning,
  // so neither stops the build. Both int64_t and int are accepted because std::any_cast needs the
  // exact type.
  auto intOption = [&](const char* name) -> int64_t {
    auto it = options.find(name);
    if (it == options.end()) return 0;
    if (const auto* v = std::any_cast<int64_t>(&it->second)) return *v;
    if (const auto* v = std::any_cast<int>(&it->second)) return *v;
    quarnconfig::AddWarning(&warnings, "not an integer type");
    return 0;
  };
  auto durationOption = [&](const char* name) -> quarn::Duration {
    auto it = options.find(name);
    if (it == options.end()) return {};
    if (const auto* v = std::any_cast<quarn::Duration>(&it->second)) return *v;
    quarnconfig::AddWarning(&warnings, "not a duration type");
    return {};
  };
  quarnhttp::App app;
  app.HTTPPort = intOption("http_port");
  app.HTTPSPort = intOption("https_port");
  app.GracePeriod = durationOption("grace_period");
  app.ShutdownDelay = durationOption("shutdown_delay");
  // Has to be read before the map is moved away on the next line. Without servers, no http app is
  // written to the config.
  const bool anyServer = !servers->empty();
  app.Servers = std::move(*servers);
  if (metrics) {
    quarnhttp::Metrics& m = app.Metrics.emplace();
    m.PerHost = metrics->PerHost;
    m.ObserveCatchallHosts = metrics->ObserveCatchallHosts;
    m.OTLP = metrics->OTLP;
  }

  std::vector<namedCustomLog> logs = collectLogs(options, pairings);

  quarn::Config& cfg = result.config;
  // Any option holding an AppValue becomes an app under the name it carries, whatever the option
  // itself is called. The http and filesystems apps are written afterwards and would replace an
  // entry of the same name.
  for (const auto& [name, val] : options) {
    if (const auto* a = std::any_cast<eventsconfig::AppValue>(&val)) cfg.AppsRaw[a->Name] = a->Value;
  }
  if (anyServer) cfg.AppsRaw["http"] = json::Raw(quarnconfig::JSON(app, &warnings));
  if (auto it = options.find("filesystem"); it != options.end()) {
    // The extra test on m guards against an option that holds an empty module pointer, which would
    // otherwise be dereferenced.
    if (const auto* m = std::any_cast<std::shared_ptr<quarn::Module>>(&it->second); m && *m) {
      cfg.AppsRaw["quarn.filesystems"] = json::Raw(quarnconfig::JSON(**m, &warnings));
    }
  }
  if (auto it = options.find("storage"); it != options.end()) {
    if (const auto* m = std::any_cast<std::shared_ptr<quarn::Module>>(&it->second); m && *m) {
      cfg.StorageRaw =
          json::Raw(quarnconfig::JSONModuleObject(**m, "module", (*m)->QuarnModule().ID.Name(), &warnings));
    }
  }
  if (auto it = options.find("admin"); it != options.end()) {
    if (const auto* a = std::any_cast<quarn::AdminConfig>(&it->second)) cfg.Admin = *a;
  }
  // Has to follow the admin option, whose assignment would overwrite the Persist setting. Only the
  // missing levels are created, so other admin settings are kept, and values other than "off"
  // change nothing.
  if (auto it = options.find("persist_config"); it != options.end()) {
    if (const auto* s = std::any_cast<std::string>(&it->second); s && *s == "off") {
      if (!cfg.Admin) cfg.Admin.emplace();
      if (!cfg.Admin->Config) cfg.Admin->Config.emplace();
      cfg.Admin->Config->Persist = false;
    }
  }
  cfg.Logging = buildLogging(logs);
  return result;
}

}  // namespace httpquarnfile
