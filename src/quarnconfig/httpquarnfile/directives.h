#pragma once
// The directive and global option registries of the HTTP server type, the Helper a
// directive reads its tokens through, and the values directives produce.
//
// A handler package adds its directive with one call in its RegisterModules():
//
//   httpquarnfile::RegisterHandlerDirective("header", [](httpquarnfile::Helper h)
//       -> Result<httpquarnfile::HandlerPtr> {
//     auto hdr = std::make_shared<Headers>();
//     if (Error err = hdr->UnmarshalQuarnfile(h.Disp())) return err;
//     return httpquarnfile::HandlerPtr(hdr);
//   });
//
// The wrapper has already taken a matcher token after the name; the function sees the
// directive's own tokens from the name on. A directive the default order does not list
// also needs the `order` option (or a route block) to be used.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "modules/quarnhttp/routes.h"
#include "platform/errors/result.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/adapter.h"
#include "quarnconfig/quarnfile/dispenser.h"
#include "quarnconfig/quarnfile/parse.h"
#include "quarnconfig/warning/warning.h"

namespace httpquarnfile {

using Options = quarnfile::Options;
using StateMap = std::map<std::string, std::any>;
using Warnings = std::vector<warning::Warning>;
using MatcherDefs = std::map<std::string, quarn::ModuleMap>;
using HandlerPtr = std::shared_ptr<quarn::Module>;

// One result of a directive. Class names the kind ("route", "error_route", "bind", ...);
// directive is filled by the dispatcher, not by the directive.
struct ConfigValue {
  std::string Class;
  std::any Value;
  std::string directive;
};

// Hands out route group names ("group0", "group1", ...) for one adaptation.
struct counter {
  std::shared_ptr<int> n = std::make_shared<int>(0);
  std::string nextGroup() const;
};

class Helper;
using UnmarshalFunc = std::function<Result<std::vector<ConfigValue>>(Helper)>;
using UnmarshalHandlerFunc = std::function<Result<HandlerPtr>(Helper)>;
// (dispenser over one option entry, the value stored so far or null) -> new value.
using UnmarshalGlobalFunc = std::function<Result<std::any>(quarnfile::Dispenser&, const std::any*)>;

// What a directive gets: a cursor over its own segment (reached through ->) and its
// surroundings. Copies share the dispenser, the maps, the warnings and the counter.
class Helper {
 public:
  quarnfile::Dispenser* d = nullptr;
  std::shared_ptr<StateMap> State;
  std::shared_ptr<StateMap> BlockState;
  const Options* options = nullptr;
  Warnings* warnings = nullptr;
  std::shared_ptr<MatcherDefs> matcherDefs;
  const quarnfile::ServerBlock* parentBlock = nullptr;
  counter groupCounter;

  quarnfile::Dispenser* operator->() const { return d; }
  quarnfile::Dispenser& Disp() const { return *d; }

  // The global option's value, or null when it is not set.
  const std::any* Option(const std::string& name) const;
  // The distinct file names of the parent block's tokens, sorted.
  std::vector<std::string> Quarnfiles() const;
  // The value as JSON; an encoding failure becomes a warning and an empty result.
  template <class T>
  std::string JSON(const T& v) const;

  struct MatcherTokenResult {
    std::optional<quarn::ModuleMap> set;
    bool isMatcher = false;
  };
  // Reads the next argument on the line as a matcher token ("*", "/path" or "@name").
  Result<MatcherTokenResult> MatcherToken();
  // With the cursor on the directive name: takes a matcher token right after it out of
  // the tokens and rewinds the dispenser.
  Result<std::optional<quarn::ModuleMap>> ExtractMatcherSet();
  // One "route" value for the handler behind the matcher set, or none (with a warning)
  // when the handler is no registered module.
  std::vector<ConfigValue> NewRoute(const std::optional<quarn::ModuleMap>& set, const HandlerPtr& handler) const;
  // Puts every route of two or more into one new group.
  void GroupRoutes(std::vector<ConfigValue>& values) const;
  Helper WithDispenser(quarnfile::Dispenser* nd) const {
    Helper h = *this;
    h.d = nd;
    return h;
  }
};

// Registration at start-up; a name registered twice stops the program.
void RegisterDirective(const std::string& name, UnmarshalFunc fn);
void RegisterHandlerDirective(const std::string& name, UnmarshalHandlerFunc fn);
void RegisterGlobalOption(const std::string& name, UnmarshalGlobalFunc fn);

// Look-ups; null when not registered.
const UnmarshalFunc* LookupDirective(std::string_view name);
const UnmarshalGlobalFunc* LookupGlobalOption(std::string_view name);
bool DirectiveRegistered(std::string_view name);

// The default order in which handler directives run.
const std::vector<std::string>& DefaultDirectiveOrder();
// The order in force: the "order" option when it is a list of names, else the default.
std::vector<std::string> directiveOrderFor(const Options& options);

// Sorts routes by directive order, then by the specificity of their path matcher.
void sortRoutes(std::vector<ConfigValue>& values, const std::vector<std::string>& order);

// "handle_path" is recorded as "handle".
std::string normalizeDirectiveName(const std::string& name);

// Evaluates the block after the helper's directive as directives.
Result<std::vector<ConfigValue>> parseSegmentAsConfig(Helper h);
// parseSegmentAsConfig, then the values built into one subroute in the order in force.
Result<HandlerPtr> ParseSegmentAsSubroute(Helper h);

// The Go-like type name of a stored value, for messages ("%T").
std::string TypeNameOf(const std::any& v);

// Appends a warning at the helper's current token.
void AddWarningAt(const Helper& h, std::string msg);

template <class T>
std::string Helper::JSON(const T& v) const {
  Result<std::string> out = json::Marshal(v);
  if (!out.ok()) {
    if (warnings) warnings->push_back(warning::Warning{"", 0, "", out.error().Message()});
    return {};
  }
  return *std::move(out);
}

}  // namespace httpquarnfile
