/*
 * Provisioning turns the configured destinations from "{a}" to "a" and compiles the expressions;
 * validation then checks that the rows and defaults fit those destinations. For each request,
 * ServeHTTP adds a provider to the replacer and passes the request on, so the work happens in
 * Lookup when a later handler asks for a name. Lookup picks the destination's column, expands the
 * source and walks the rows in order until one decides, then falls back to the defaults. parseMap
 * builds the same Handler from the map directive, leaving braces and expressions for provisioning.
 */
#include "modules/quarnhttp/map/map.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/vars.h"
#include "platform/errors/errorf.h"
#include "platform/text/regexp_template.h"
#include "quarnconfig/httpquarnfile/directives.h"
#include "quarnconfig/httpquarnfile/shorthands.h"

namespace maphandler {

// The factory makes a new Handler on each call, which matters because provisioning rewrites the
// instance's own Destinations and Mappings.
quarn::ModuleInfo Handler::QuarnModule() const {
  return {"http.handlers.map", [] { return std::make_shared<Handler>(); }};
}

Error Handler::Provision(quarn::Context) {
  for (size_t i = 0; i < Destinations.size(); i++) {
    std::string& d = Destinations[i];
    // "{a}" passes; "{}" is too short, and "{a}{b}" begins and ends correctly but holds two of
    // each brace.
    bool ok = d.size() >= 3 && d.front() == '{' && d.back() == '}' && std::count(d.begin(), d.end(), '{') == 1 &&
              std::count(d.begin(), d.end(), '}') == 1;
    if (!ok) return Errorf("destination %d must be a placeholder and only a placeholder, but got '%s'", i, d);
    // Lookup compares against keys without braces. The name is stripped in place, so a second
    // Provision on the same instance would reject it.
    d = d.substr(1, d.size() - 2);
  }
  for (size_t i = 0; i < Mappings.size(); i++) {
    Mapping& m = Mappings[i];
    // Lookup tells the two kinds of row apart by whether re is set, so a literal row must leave
    // here with it null.
    m.re.reset();
    if (m.InputRegexp.empty()) continue;
    Result<std::shared_ptr<const re2::RE2>> re = text::CompileRegexp(m.InputRegexp);
    if (!re.ok()) return Errorf("compiling regexp for mapping %d: %v", i, re.error());
    m.re = *re;
  }
  return {};
}

Error Handler::Validate() {
  // Having no defaults is allowed; otherwise there must be one per destination, since both are
  // read with the same index.
  if (!Defaults.empty() && Defaults.size() != Destinations.size()) {
    return Errorf("%d destinations != %d defaults", Destinations.size(), Defaults.size());
  }
  // Literals and expressions are tracked apart, so input "a" and input_regexp "a" may both appear.
  // A row with neither counts as the literal "", so a second such row is a duplicate.
  std::map<std::string, size_t> seen_inputs, seen_regexps;
  for (size_t i = 0; i < Mappings.size(); i++) {
    const Mapping& m = Mappings[i];
    if (!m.Input.empty() && !m.InputRegexp.empty()) {
      return Errorf("mapping %d has both input and input_regexp fields specified, which is confusing", i);
    }
    auto& seen = m.InputRegexp.empty() ? seen_inputs : seen_regexps;
    const std::string& key = m.InputRegexp.empty() ? m.Input : m.InputRegexp;
    if (auto it = seen.find(key); it != seen.end()) {
      return Errorf("mapping %d has a duplicate input '%s' previously used with mapping %d", i, key, it->second);
    }
    seen.emplace(key, i);
    if (m.Outputs.size() != Destinations.size()) {
      return Errorf("mapping %d has %d outputs but there are %d destinations defined", i, m.Outputs.size(),
                    Destinations.size());
    }
  }
  return {};
}

// A true result means the name belongs to this handler, even when no row or default gives it a
// value.
bool Handler::Lookup(std::string_view key, const quarn::Replacer& repl, quarn::AnyValue& out) const {
  auto it = std::find(Destinations.begin(), Destinations.end(), key);
  if (it == Destinations.end()) return false;
  const size_t i = static_cast<size_t>(it - Destinations.begin());
  const std::string input = repl.ReplaceAll(Source, "");
  std::vector<std::string_view> groups;
  for (const Mapping& m : Mappings) {
    // A null output skips the row for this destination only; another destination may still take
    // its value from it.
    if (i >= m.Outputs.size() || m.Outputs[i].IsNull()) continue;
    std::string output = quarn::ToString(quarnhttp::VarValueFromJSON(m.Outputs[i]));
    if (m.re) {
      if (!text::RegexpFind(*m.re, input, groups)) continue;
      std::string value;
      // Group references are filled from the match, and the result goes out without a pass through
      // repl, unlike literal outputs and defaults.
      text::ExpandRegexpTemplate(value, output, *m.re, groups);
      out = std::move(value);
      return true;
    }
    // A row with no input and no expression has an empty Input, so it matches a source that
    // expands to nothing.
    if (input == m.Input) {
      out = repl.ReplaceAll(output, "");
      return true;
    }
  }
  if (i < Defaults.size()) {
    out = repl.ReplaceAll(Defaults[i], "");
    return true;
  }
  // An empty value with true makes an unmatched destination expand to nothing instead of being
  // left in the text as unknown.
  out = quarn::AnyValue();
  return true;
}

Error Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) {
  quarn::Replacer& repl = quarnhttp::GetReplacer(r);
  // The provider lives in the request's own replacer, which it reads the source from.
  const quarn::Replacer* rp = &repl;
  // The provider must be added before next runs for later handlers to see it. It holds plain
  // pointers to this handler and the replacer, so both must outlive its use.
  repl.Map([this, rp](std::string_view key, quarn::AnyValue& out) { return Lookup(key, *rp, out); });
  return next.ServeHTTP(w, r);
}

namespace {

//   map [<matcher>] <source> <destinations...> {
//       [~]<input> <outputs...>
//       default    <defaults...>
//   }
Result<httpquarnfile::HandlerPtr> parseMap(httpquarnfile::Helper h) {
  h->Next();
  auto handler = std::make_shared<Handler>();
  if (!h->NextArg()) return h->ArgErr();
  handler->Source = h->Val();
  handler->Destinations = h->RemainingArgs();
  if (handler->Destinations.empty()) return h->Err("missing destination argument(s)");
  for (const auto& dest : handler->Destinations) {
    // A destination that was written as a shorthand has already been replaced by the longer
    // placeholder here; the error shows the shorthand.
    std::string shorthand = httpquarnfile::WasReplacedPlaceholderShorthand(dest);
    if (!shorthand.empty()) {
      return h->Errf("destination %s conflicts with a Quarnfile placeholder shorthand", shorthand);
    }
  }
  while (h->NextBlock(0)) {
    if (h->Val() == "default") {
      // This test also catches a repeat of a bare "default", because the padding below leaves at
      // least one entry.
      if (!handler->Defaults.empty()) return h->Err("defaults already defined");
      // Short lists are padded with empty strings: with three destinations, "default x" gives "x",
      // "", "". Longer lists are kept and rejected by Validate.
      handler->Defaults = h->RemainingArgs();
      while (handler->Defaults.size() < handler->Destinations.size()) handler->Defaults.emplace_back();
      continue;
    }
    std::string in = h->Val();
    std::vector<json::Value> outs;
    while (h->NextArg()) {
      // Numbers and booleans keep their type in the JSON outputs instead of becoming strings.
      quarnfile::Scalar v = h->ScalarVal();
      if (const auto* i = std::get_if<std::int64_t>(&v)) {
        outs.emplace_back(*i);
      } else if (const auto* f = std::get_if<double>(&v)) {
        outs.emplace_back(*f);
      } else if (const auto* b = std::get_if<bool>(&v)) {
        outs.emplace_back(*b);
      } else if (const auto* s = std::get_if<std::string>(&v)) {
        // A bare - means that the row decides nothing for this destination; a quoted "-" is the
        // text itself.
        if (*s == "-" && h->GetToken().wasQuoted == 0) {
          outs.emplace_back(nullptr);
        } else {
          outs.emplace_back(*s);
        }
      }
    }
    // Missing outputs are padded with null, not "", so that later rows or the defaults can still
    // decide those destinations.
    if (outs.size() > handler->Destinations.size()) return h->Err("too many outputs");
    while (outs.size() < handler->Destinations.size()) outs.emplace_back(nullptr);
    Mapping m;
    m.Outputs = std::move(outs);
    // "~^/x$" becomes the expression "^/x$"; without the tilde the whole word is compared
    // literally.
    if (in.starts_with('~')) {
      m.InputRegexp = in.substr(1);
    } else {
      m.Input = in;
    }
    handler->Mappings.push_back(std::move(m));
  }
  return httpquarnfile::HandlerPtr(handler);
}

}  // namespace

void RegisterModules() {
  quarn::RegisterModule<Handler>();
  httpquarnfile::RegisterHandlerDirective("map", parseMap);
}

}  // namespace maphandler
