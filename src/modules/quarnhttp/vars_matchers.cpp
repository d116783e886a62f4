/*
 * Tests request variables or placeholder values against configured literals or regular
 * expressions. Both matchers walk a map of keys, turn a key into text through VarsKeyText and stop
 * at the first one that matches, so several keys are alternatives, not joint conditions. A
 * request-body limit error held as a value ends the walk with a 413 error, which the plain Match
 * forms reduce to false. For the regexp matcher, Provision and Validate hand the work to the
 * stored regexps before requests come in.
 */
#include "modules/quarnhttp/vars_matchers.h"

#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/placeholders.h"
#include "modules/quarnhttp/request_state.h"
#include "platform/errors/errorf.h"

namespace quarnhttp {

namespace {

// "{name}" with no other "{" inside.
bool IsOnePlaceholder(std::string_view key) {
  // The search for a second '{' turns away "{a}-{b}", which also begins and ends with braces; such
  // a key is then looked up as a plain variable name.
  return key.size() >= 2 && key.front() == '{' && key.back() == '}' && key.find('{', 1) == std::string_view::npos;
}

std::string_view TrimBraces(std::string_view s) {
  while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> VarsKeyText(http::Request& r, std::string_view key) {
  quarn::AnyValue fetched;
  // Points either at fetched or at the request's own variable, so fetched must live as long as v
  // is used.
  const quarn::AnyValue* v = nullptr;
  if (IsOnePlaceholder(key)) {
    if (GetReplacer(r).Get(TrimBraces(key), fetched)) v = &fetched;
  } else {
    v = GetVar(r, key);
  }
  // An unset key reads as empty text, so a listed value of "" matches a variable that was never
  // set.
  if (v == nullptr) return std::string();
  if (const Error* e = v->As<Error>(); e != nullptr && errors::As<RequestBodyLimitError>(*e) != nullptr) {
    return BareHandlerError(413, *e);
  }
  if (const std::string* s = v->As<std::string>()) return *s;
  return quarn::ToString(*v);
}

// ---- vars ----

Error VarsMatcher::UnmarshalJSON(std::string_view raw) { return json::Unmarshal(raw, Vars); }
Error VarsMatcher::MarshalJSON(std::string& out) const { return json::Marshal(Vars, out); }

quarn::ModuleInfo VarsMatcher::QuarnModule() const {
  return {"http.matchers.vars", [] { return std::make_shared<VarsMatcher>(); }};
}

Result<bool> VarsMatcher::MatchWithError(http::Request& r) {
  // No keys means match everything; MatchVarsRE below gives false for an empty map.
  if (Vars.empty()) return true;
  std::string buf;
  for (const auto& [key, values] : Vars) {
    auto text = VarsKeyText(r, key);
    if (!text.ok()) return text.error();
    for (const std::string& want : values) {
      std::string_view expanded = want;
      // Only the configured value is expanded. Text that came from the request is compared as it
      // stands, even when it looks like a placeholder.
      if (want.find('{') != std::string::npos) expanded = GetReplacer(r).ReplaceAll(want, "", buf);
      if (expanded == *text) return true;
    }
  }
  return false;
}

bool VarsMatcher::Match(http::Request& r) {
  auto res = MatchWithError(r);
  return res.ok() && *res;
}

Error VarsMatcher::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  while (d.Next()) {
    if (!d.NextArg()) return d.Err("malformed vars matcher: expected field name");
    std::string field = d.Val();
    std::vector<std::string> values = d.RemainingArgs();
    if (values.empty()) return d.Err("malformed vars matcher: expected at least one value to match against");
    // Repeated lines for one key add up: "vars k a" and "vars k b c" leave k with a, b and c.
    auto& list = Vars[field];
    list.insert(list.end(), values.begin(), values.end());
    if (d.NextBlock(0)) return d.Err("malformed vars matcher: blocks are not supported");
  }
  return {};
}

// ---- vars_regexp ----

Error MatchVarsRE::UnmarshalJSON(std::string_view raw) { return json::Unmarshal(raw, Vars); }
Error MatchVarsRE::MarshalJSON(std::string& out) const { return json::Marshal(Vars, out); }

quarn::ModuleInfo MatchVarsRE::QuarnModule() const {
  return {"http.matchers.vars_regexp", [] { return std::make_shared<MatchVarsRE>(); }};
}

Error MatchVarsRE::Provision(quarn::Context ctx) {
  for (auto& [key, re] : Vars) {
    if (Error err = re.Provision(ctx)) return err;
  }
  return {};
}

Error MatchVarsRE::Validate() {
  for (const auto& [key, re] : Vars) {
    if (Error err = re.Validate()) return err;
  }
  return {};
}

Result<bool> MatchVarsRE::MatchWithError(http::Request& r) {
  for (const auto& [key, re] : Vars) {
    auto text = VarsKeyText(r, key);
    if (!text.ok()) return text.error();
    // Returning here means the captures of later keys are not recorded for this request.
    if (re.MatchRequest(*text, r)) return true;
  }
  return false;
}

bool MatchVarsRE::Match(http::Request& r) {
  auto res = MatchWithError(r);
  return res.ok() && *res;
}

Error MatchVarsRE::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  while (d.Next()) {
    std::vector<std::string> args = d.RemainingArgs();
    MatchRegexp re;
    std::string key;
    if (args.size() == 2) {
      key = args[0];
      re.Pattern = args[1];
    } else if (args.size() == 3) {
      re.Name = args[0];
      key = args[1];
      re.Pattern = args[2];
    } else {
      return d.ArgErr();
    }
    if (re.Name.empty()) re.Name = d.GetContextString("matcher_name");
    // Assignment replaces an earlier regexp for the same key, unlike the lists of VarsMatcher.
    Vars[key] = std::move(re);
    if (d.NextBlock(0)) return d.Err("malformed vars_regexp matcher: blocks are not supported");
  }
  return {};
}

}  // namespace quarnhttp
