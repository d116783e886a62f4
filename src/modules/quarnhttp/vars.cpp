/*
 * Sets configured variables on each request and then calls the next handler. Names and values come
 * from JSON or a Quarnfile into one map, which Provision turns into a list of ready entries. Each
 * entry notes whether its name or value may hold a placeholder, so plain ones skip the replacer
 * while serving.
 */
#include "modules/quarnhttp/vars.h"

#include <variant>

#include "modules/quarnhttp/request_state.h"
#include "platform/json/json.h"
#include "platform/text/format.h"

namespace quarnhttp {

namespace {

// Looks only for an opening brace, so true means the text must go through the replacer, not that
// it really holds a placeholder.
bool HasPlaceholder(std::string_view s) { return s.find('{') != std::string_view::npos; }

// A list or object value, printed as the placeholders print decoded JSON.
class JSONText final : public quarn::TextValue {
 public:
  explicit JSONText(json::Value v) : v_(std::move(v)) {}
  std::string String() const override {
    std::string out;
    v_.Format(out, text::Spec{});
    return out;
  }

 private:
  json::Value v_;
};

// Entries follow the map's name order, which is also the order ServeHTTP sets them in, whatever
// order the configuration used.
std::vector<VarsMiddleware::Entry> MakeEntries(const std::map<std::string, json::Value>& vars) {
  std::vector<VarsMiddleware::Entry> entries;
  entries.reserve(vars.size());
  for (const auto& [name, v] : vars) {
    VarsMiddleware::Entry e;
    e.name = name;
    e.name_ph = HasPlaceholder(name);
    e.value = VarValueFromJSON(v);
    // Set for strings only, and ServeHTTP relies on that when it reads the value as std::string.
    // Strings inside a list or object are not expanded.
    e.value_ph = v.IsString() && HasPlaceholder(v.AsString());
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace

quarn::AnyValue VarValueFromJSON(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null:
      return {};
    case json::Value::Kind::Bool:
      return v.AsBool();
    case json::Value::Kind::String:
      return v.AsString();
    case json::Value::Kind::Number:
      // An integer for which Int64 gives no result falls through to the double below.
      if (v.AsNumber().IsInteger()) {
        if (auto i = v.AsNumber().Int64()) return *i;
      }
      return v.AsNumber().Float64();
    default:
      return std::shared_ptr<const quarn::TextValue>(std::make_shared<JSONText>(v));
  }
}

Error VarsMiddleware::UnmarshalJSON(std::string_view raw) {
  if (raw == "null") return {};
  // Parsed into a local first, so a failed parse leaves Vars as it was.
  std::map<std::string, json::Value> vars;
  if (Error err = json::Unmarshal(raw, vars)) return err;
  Vars = std::move(vars);
  return {};
}

Error VarsMiddleware::MarshalJSON(std::string& out) const {
  if (Vars.empty()) {
    out += "{}";
    return {};
  }
  return json::Marshal(Vars, out);
}

quarn::ModuleInfo VarsMiddleware::QuarnModule() const {
  return {"http.handlers.vars", [] { return std::make_shared<VarsMiddleware>(); }};
}

Error VarsMiddleware::Provision(quarn::Context) {
  // A snapshot: later changes to Vars reach ServeHTTP only after another Provision.
  entries_ = std::make_shared<const std::vector<Entry>>(MakeEntries(Vars));
  return {};
}

Error VarsMiddleware::ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) {
  // Lives outside the branch because entries may point to it throughout the loop.
  std::vector<Entry> own;
  const std::vector<Entry>* entries = entries_.get();
  if (entries == nullptr) {
    own = MakeEntries(Vars);
    entries = &own;
  }
  for (const Entry& e : *entries) {
    // Must outlive name, which may view it until SetVar has run.
    std::string expanded;
    std::string_view name = e.name;
    if (e.name_ph) name = expanded = GetReplacer(r).ReplaceAll(e.name, "");
    quarn::AnyValue value = e.value;
    if (e.value_ph) value = GetReplacer(r).ReplaceAll(*e.value.As<std::string>(), "");
    // The user identity that access logs report can be set this way.
    if (name == "http.auth.user.id") GetReplacer(r).Set(name, value);
    // Moved only here, since the replacer call above still needs the value.
    SetVar(r, name, std::move(value));
  }
  return next.ServeHTTP(w, r);
}

Error VarsMiddleware::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  // Reads one name and value. On the directive's line it must first step to the name, whereas in a
  // block NextBlock already stands on it, so "vars a 1 {" followed by "b 2" sets both.
  auto next_var = [&](bool header_line) -> Error {
    if (header_line && !d.NextArg()) return {};  // the line of the directive may hold none
    std::string name = d.Val();
    if (!d.NextArg()) return d.ArgErr();
    quarnfile::Scalar s = d.ScalarVal();
    json::Value v;
    if (auto* i = std::get_if<int64_t>(&s)) {
      v = json::Value(*i);
    } else if (auto* f = std::get_if<double>(&s)) {
      v = json::Value(*f);
    } else if (auto* b = std::get_if<bool>(&s)) {
      v = json::Value(*b);
    } else if (auto* str = std::get_if<std::string>(&s)) {
      v = json::Value(*str);
    }
    // A repeated name replaces the earlier value.
    Vars[name] = std::move(v);
    if (d.NextArg()) return d.ArgErr();
    return {};
  };
  d.Next();  // the directive's name
  if (Error err = next_var(true)) return err;
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    if (Error err = next_var(false)) return err;
  }
  return {};
}

}  // namespace quarnhttp
