/*
 * Keeps two process-wide tables of parsers, one for directives and one for global options, and
 * runs the segments of a block through the first. A handler directive is registered inside a
 * wrapper that takes its matcher token out of the tokens, calls its parser, and turns the handler
 * into a route value. Nested blocks get their matcher definitions read before their directives,
 * and each resulting value is stamped with its directive name. Sorting depends on that stamp, so
 * values must be stamped before they reach it. Names must be registered before a block using them
 * is parsed.
 */
#include "quarnconfig/httpquarnfile/directives.h"

#include <algorithm>
#include <set>

#include "quarn/duration.h"
#include "quarn/fatal.h"
#include "quarnconfig/httpquarnfile/matchers.h"
#include "quarnconfig/httpquarnfile/subroutes.h"
#include "quarnconfig/quarnconfig.h"

namespace httpquarnfile {

namespace {

// The table is built on the first call, so a registration made during static initialisation of
// another source file still finds it constructed. The transparent comparator lets look-ups use a
// string_view without building a string.
std::map<std::string, UnmarshalFunc, std::less<>>& directives() {
  static std::map<std::string, UnmarshalFunc, std::less<>> m;
  return m;
}

std::map<std::string, UnmarshalGlobalFunc, std::less<>>& globalOptions() {
  static std::map<std::string, UnmarshalGlobalFunc, std::less<>> m;
  return m;
}

// The single path of a route's only matcher set; "" when there is not exactly one.
std::string singlePath(const quarnhttp::Route& r) {
  // Several matcher sets, several paths, a missing path matcher or undecodable JSON all give "",
  // which makes routeBefore fall back to comparing only whether matchers exist.
  if (r.MatcherSetsRaw.size() != 1) return "";
  auto it = r.MatcherSetsRaw[0].find("path");
  if (it == r.MatcherSetsRaw[0].end()) return "";
  std::vector<std::string> paths;
  if (json::Unmarshal(it->second.view(), paths)) return "";
  return paths.size() == 1 ? paths[0] : "";
}

// Whether route a goes before route b among routes of one directive.
bool routeBefore(const ConfigValue& a, const ConfigValue& b) {
  // A value that holds no route gives false in both directions, so such a pair counts as a tie.
  const auto* ra = std::any_cast<quarnhttp::Route>(&a.Value);
  const auto* rb = std::any_cast<quarnhttp::Route>(&b.Value);
  if (!ra || !rb) return false;
  std::string pa = singlePath(*ra), pb = singlePath(*rb);
  if (!pa.empty() && !pb.empty()) {
    std::string ca = pa, cb = pb;
    if (ca.ends_with('*')) ca.pop_back();
    if (cb.ends_with('*')) cb.pop_back();
    if (ca == cb) return pa.size() < pb.size();
    if (ca.size() == cb.size()) return ca < cb;
    return ca.size() > cb.size();
  }
  // A route with matchers goes before one without. When both or neither have them the routes tie,
  // and a stable sort keeps their source order.
  return !ra->MatcherSetsRaw.empty() && rb->MatcherSetsRaw.empty();
}

}  // namespace

// The number sits behind a shared pointer, so this can be const and copies of the counter continue
// one sequence instead of repeating names.
std::string counter::nextGroup() const {
  std::string name = "group" + std::to_string(*n);
  ++*n;
  return name;
}

// The result points into the options map, so it must not outlive that entry. Missing options count
// as nothing set.
const std::any* Helper::Option(const std::string& name) const {
  if (!options) return nullptr;
  auto it = options->find(name);
  return it == options->end() ? nullptr : &it->second;
}

// Scans the tokens in the segments, not the block's keys. Without a parent block the list is
// empty.
std::vector<std::string> Helper::Quarnfiles() const {
  std::set<std::string> files;
  if (parentBlock) {
    for (const auto& seg : parentBlock->Segments) {
      for (const auto& t : seg) files.insert(t.File);
    }
  }
  return {files.begin(), files.end()};
}

// With no argument left on the line this succeeds with no set and isMatcher false. An empty
// definition map stands in when the helper has none.
Result<Helper::MatcherTokenResult> Helper::MatcherToken() {
  if (!d->NextArg()) return MatcherTokenResult{};
  static const MatcherDefs kNone;
  Result<MatcherTokenSet> r = matcherSetFromMatcherToken(d->GetToken(), matcherDefs ? *matcherDefs : kNone, warnings);
  if (!r.ok()) return r.error();
  return MatcherTokenResult{std::move(r->set), r->isMatcher};
}

Result<std::optional<quarn::ModuleMap>> Helper::ExtractMatcherSet() {
  Result<MatcherTokenResult> tok = MatcherToken();
  if (!tok.ok()) return tok.error();
  // Only a real matcher is removed; any other argument stays for the directive's parser. `respond
  // @api 404` is therefore read afterwards as `respond 404`. The rewind happens either way, so the
  // parser has to call Next() to reach the name again.
  if (tok->isMatcher) d->Delete();
  d->Reset();
  return std::move(tok->set);
}

// A null handler is looked up under an empty ID. The name part of the registered ID is written
// into the handler's JSON under "handler".
std::vector<ConfigValue> Helper::NewRoute(const std::optional<quarn::ModuleMap>& set, const HandlerPtr& handler) const {
  std::string id = handler ? handler->QuarnModule().ID.String() : "";
  Result<quarn::ModuleInfo> info = quarn::GetModule(id);
  if (!info.ok()) {
    if (warnings) warnings->push_back(warning::Warning{d ? d->File() : "", d ? d->Line() : 0, "", info.error().Message()});
    return {};
  }
  quarnhttp::Route route;
  // Without a set the list stays empty, which is what routeBefore tests to place unmatched routes
  // last.
  if (set) route.MatcherSetsRaw.push_back(*set);
  route.HandlersRaw.emplace_back(quarnconfig::JSONModuleObject(*handler, "handler", info->ID.Name(), warnings));
  return {ConfigValue{"route", std::move(route), ""}};
}

void Helper::GroupRoutes(std::vector<ConfigValue>& values) const {
  int count = 0;
  for (const auto& v : values) {
    // Counting stops at two, as that already decides it. A name is drawn only afterwards, so a
    // lone route uses up no group number.
    if (v.Value.type() == typeid(quarnhttp::Route) && ++count == 2) break;
  }
  if (count < 2) return;
  std::string group = groupCounter.nextGroup();
  for (auto& v : values) {
    if (auto* r = std::any_cast<quarnhttp::Route>(&v.Value)) r->Group = group;
  }
}

// The stored type must match exactly: an int64_t reports "int", but a plain int reports "unknown".
// So does a null module pointer.
std::string TypeNameOf(const std::any& v) {
  if (!v.has_value()) return "<nil>";
  if (v.type() == typeid(bool)) return "bool";
  if (v.type() == typeid(int64_t)) return "int";
  if (v.type() == typeid(double)) return "float64";
  if (v.type() == typeid(std::string)) return "string";
  if (v.type() == typeid(std::vector<std::string>)) return "[]string";
  if (v.type() == typeid(std::vector<ConfigValue>)) return "[]httpquarnfile.ConfigValue";
  if (v.type() == typeid(quarn::Duration)) return "quarn.Duration";
  if (const auto* m = std::any_cast<std::shared_ptr<quarn::Module>>(&v); m && *m) return (*m)->TypeName();
  return "unknown";
}

// Without a warning list the message is dropped. With one, the helper must have a dispenser, since
// file and line come from it.
void AddWarningAt(const Helper& h, std::string msg) {
  if (h.warnings) h.warnings->push_back(warning::Warning{h->File(), h->Line(), "", std::move(msg)});
}

void RegisterDirective(const std::string& name, UnmarshalFunc fn) {
  // The check is needed because emplace would silently keep the first parser.
  if (directives().count(name)) quarn::Fatal("directive " + name + " already registered");
  directives().emplace(name, std::move(fn));
}

void RegisterHandlerDirective(const std::string& name, UnmarshalHandlerFunc fn) {
  RegisterDirective(name, [fn = std::move(fn)](Helper h) -> Result<std::vector<ConfigValue>> {
    // Moves onto the directive name, where ExtractMatcherSet must start. The helper is passed on
    // by copy, but the copy shares the dispenser, so the parser sees the tokens with the matcher
    // gone.
    if (!h->Next()) return h->ArgErr();
    Result<std::optional<quarn::ModuleMap>> set = h.ExtractMatcherSet();
    if (!set.ok()) return set.error();
    Result<HandlerPtr> handler = fn(h);
    if (!handler.ok()) return handler.error();
    return h.NewRoute(*set, *handler);
  });
}

void RegisterGlobalOption(const std::string& name, UnmarshalGlobalFunc fn) {
  if (globalOptions().count(name)) quarn::Fatal("global option " + name + " already registered");
  globalOptions().emplace(name, std::move(fn));
}

// The pointer stays valid when more directives are registered, because map nodes do not move.
const UnmarshalFunc* LookupDirective(std::string_view name) {
  auto it = directives().find(name);
  return it == directives().end() ? nullptr : &it->second;
}

const UnmarshalGlobalFunc* LookupGlobalOption(std::string_view name) {
  auto it = globalOptions().find(name);
  return it == globalOptions().end() ? nullptr : &it->second;
}

bool DirectiveRegistered(std::string_view name) { return LookupDirective(name) != nullptr; }

// A name's index is its sorting position: "root" at 4 goes before "redir" at 14. Being listed here
// does not register a name.
const std::vector<std::string>& DefaultDirectiveOrder() {
  static const std::vector<std::string> order = {
      "tracing", "map",          "vars",     "fs",         "root",          "log_append",  "skip_log",
      "log_skip", "log_name",    "log_level", "header",    "copy_response_headers", "request_body", "timeouts",
      "redir",   "method",       "rewrite",  "uri",        "try_files",     "basicauth",   "basic_auth",
      "forward_auth", "request_header", "encode", "push",  "intercept",     "templates",   "invoke",
      "handle",  "handle_path",  "route",    "abort",      "error",         "copy_response", "respond",
      "metrics", "reverse_proxy", "php_fastcgi", "file_server", "acme_server"};
  return order;
}

// An "order" value of another type is ignored. The list is returned as a copy.
std::vector<std::string> directiveOrderFor(const Options& options) {
  if (auto it = options.find("order"); it != options.end()) {
    if (const auto* list = std::any_cast<std::vector<std::string>>(&it->second)) return *list;
  }
  return DefaultDirectiveOrder();
}

void sortRoutes(std::vector<ConfigValue>& values, const std::vector<std::string>& order) {
  std::map<std::string, int, std::less<>> pos;
  // If a name is listed twice, emplace keeps its first position.
  for (std::size_t i = 0; i < order.size(); ++i) pos.emplace(order[i], static_cast<int>(i));
  auto position = [&](const std::string& name) {
    auto it = pos.find(name);
    return it == pos.end() ? 0 : it->second;
  };
  // Paths matter only between routes of the same directive; otherwise position decides. Stability
  // keeps tied routes in source order.
  std::stable_sort(values.begin(), values.end(), [&](const ConfigValue& a, const ConfigValue& b) {
    if (a.directive != b.directive) return position(a.directive) < position(b.directive);
    // Less specific first for these, so the more specific one runs last and wins.
    if (a.directive == "vars" || a.directive == "log_level") return routeBefore(b, a);
    return routeBefore(a, b);
  });
}

// Sharing one name lets both kinds be sorted together by path instead of by their separate places
// in the order.
std::string normalizeDirectiveName(const std::string& name) { return name == "handle_path" ? "handle" : name; }

Result<std::vector<ConfigValue>> parseSegmentAsConfig(Helper h) {
  std::vector<ConfigValue> all;
  while (h->Next()) {
    // Only a block may follow the directive here, so a leftover argument on its line is an error.
    if (h->NextArg()) return h->ArgErr();
    std::vector<quarnfile::Segment> segments;
    // All segments are collected before any is parsed, so a matcher may be defined below the
    // directive that uses it.
    for (int nesting = h->Nesting(); h->NextBlock(nesting);) {
      std::vector<quarnfile::Token> seg = h->NextSegment();
      segments.emplace_back(seg.begin(), seg.end());
    }
    // Definitions go into a copy, so those inside this block are visible to its directives and
    // deeper blocks but do not leak to the enclosing one.
    auto defs = std::make_shared<MatcherDefs>(h.matcherDefs ? *h.matcherDefs : MatcherDefs{});
    std::vector<quarnfile::Segment> directivesOnly;
    for (auto& seg : segments) {
      if (!seg.empty() && seg.front().Text.starts_with('@')) {
        quarnfile::Dispenser md(seg);
        if (Error err = parseMatcherDefinitions(md, *defs)) return err;
        continue;
      }
      directivesOnly.push_back(std::move(seg));
    }
    // Directives of this block share one state map, which starts from the enclosing block's
    // entries. Entries they add do not reach the outer map.
    auto blockState = std::make_shared<StateMap>(h.BlockState ? *h.BlockState : StateMap{});
    for (auto& seg : directivesOnly) {
      std::string dir = seg.Directive();
      const UnmarshalFunc* fn = LookupDirective(dir);
      if (!fn) {
        return h->Errf("unrecognized directive: %s - are you sure your Quarnfile structure (nesting and braces) is correct?",
                       dir);
      }
      // The dispenser lives for one iteration only, so a parser must not keep the helper after
      // returning.
      quarnfile::Dispenser sub(seg);
      Helper sh = h.WithDispenser(&sub);
      sh.matcherDefs = defs;
      sh.BlockState = blockState;
      Result<std::vector<ConfigValue>> vals = (*fn)(sh);
      if (!vals.ok()) return h->Errf("parsing quarnfile tokens for '%s': %v", dir, vals.error());
      for (auto& v : *vals) {
        // This overwrites any name set by a nested parse, so the values sort under the outer
        // directive.
        v.directive = normalizeDirectiveName(dir);
        all.push_back(std::move(v));
      }
    }
  }
  return all;
}

Result<HandlerPtr> ParseSegmentAsSubroute(Helper h) {
  Result<std::vector<ConfigValue>> vals = parseSegmentAsConfig(h);
  if (!vals.ok()) return vals.error();
  // Missing options lead to the default order. Passing on the helper's counter keeps group names
  // unique across nesting levels.
  std::vector<std::string> order = directiveOrderFor(h.options ? *h.options : Options{});
  Result<std::shared_ptr<quarnhttp::Subroute>> sr = buildSubroute(std::move(*vals), h.groupCounter, &order);
  if (!sr.ok()) return sr.error();
  return HandlerPtr(*sr);
}

}  // namespace httpquarnfile
