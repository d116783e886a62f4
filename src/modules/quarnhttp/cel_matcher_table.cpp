// The matcher functions of this package: for each matcher module, the CEL macro and
// function users write and how the matcher is built from the function's argument.

#include <algorithm>
#include <optional>

#include "modules/quarnhttp/cel_matchers.h"
#include "platform/errors/errorf.h"
#include "platform/json/json.h"

namespace quarnhttp {

namespace {

using cel::Type;
using cel::Value;

// A factory that builds module_id from the JSON that to_json makes of the argument.
template <class F>
CELMatcherFactoryAny JSONFactory(quarn::Context ctx, std::string module_id, F to_json, bool provision = true) {
  // Everything is captured by value, so the factory does not depend on the call that created it.
  // It turns the argument into JSON, then the JSON into a module, and the first error ends the
  // chain.
  return CELMatcherWithErrorFactory(
      [ctx, module_id, to_json, provision](const Value& data) -> Result<std::shared_ptr<RequestMatcherWithError>> {
        Result<std::string> json = to_json(data);
        if (!json) return json.error();
        auto m = BuildMatcherModule(ctx, module_id, *json, provision);
        if (!m) return m.error();
        // Null if the module does not offer the interface that reports errors, which is refused
        // here when the matcher is built and not while it matches.
        auto* with_error = dynamic_cast<RequestMatcherWithError*>(m->get());
        if (!with_error) return errors::New("module " + module_id + " is not a RequestMatcherWithError");
        // The matcher shares ownership of the module it lives in.
        return std::shared_ptr<RequestMatcherWithError>(*m, with_error);
      });
}

Result<std::string> Encode(const auto& v) {
  std::string out;
  if (Error err = json::Marshal(v, out)) return err;
  return out;
}

// Gives a plain JSON array, the form in which the host, path and method matchers read their
// configuration.
Result<std::string> ListJSON(const Value& v) {
  auto list = CELValueToStrList(v);
  if (!list) return list.error();
  return Encode(*list);
}

Result<std::string> RangesJSON(const Value& v, bool refuse_forwarded) {
  auto list = CELValueToStrList(v);
  if (!list) return list.error();
  // Refuses the word as an entry anywhere in the list, with a hint at the matcher to use instead.
  if (refuse_forwarded && std::find(list->begin(), list->end(), "forwarded") != list->end()) {
    return errors::New("the 'forwarded' option is no longer supported; use the 'client_ip' matcher instead");
  }
  std::map<std::string, std::vector<std::string>> obj{{"ranges", *list}};
  return Encode(obj);
}

Result<std::string> MapJSON(const Value& v) {
  auto m = CELValueToMapStrList(v);
  if (!m) return m.error();
  return Encode(*m);
}

// The configuration of one regular expression. An empty name is left out of the JSON, while the
// pattern is written even when empty.
struct Regexp {
  std::string name;
  std::string pattern;
  QUARN_JSON_FIELDS(Regexp, QUARN_FIELD(name, "name", json::OmitEmpty), QUARN_FIELD(pattern, "pattern"))
};

// [field, pattern] or [name, field, pattern] as {field: {name, pattern}}; an empty name
// falls back to the expression's name.
Result<std::string> KeyedRegexpJSON(const Value& v, const std::string& default_name) {
  auto list = CELValueToStrList(v);
  if (!list) return list.error();
  if (list->size() != 2 && list->size() != 3) return errors::New("matcher needs a field and a pattern");
  const bool named = list->size() == 3;
  // The pattern is last in both forms. With the default name "m", ["X-Id","^a"] gives
  // {"X-Id":{"name":"m","pattern":"^a"}}, and ["n","X-Id","^a"] gives the same with the name "n".
  Regexp re{named && !(*list)[0].empty() ? (*list)[0] : default_name, list->back()};
  // A leading name moves the field from index 0 to index 1.
  std::map<std::string, Regexp> obj{{(*list)[named ? 1 : 0], re}};
  return Encode(obj);
}

// The form with one argument arrives as a string and the one with two as a list, so the kind of
// the value tells them apart. The name is the default for a lone pattern or an empty name.
Result<std::string> PathRegexpJSON(const Value& v, const std::string& default_name) {
  if (v.kind() == Value::Kind::String) return Encode(Regexp{default_name, v.AsString()});
  auto list = CELValueToStrList(v);
  if (!list) return list.error();
  if (list->size() != 2) return errors::New("matcher needs a name and a pattern");
  return Encode(Regexp{(*list)[0].empty() ? default_name : (*list)[0], (*list)[1]});
}

struct URLPattern {
  std::string pattern;
  std::string base_url;
  QUARN_JSON_FIELDS(URLPattern, QUARN_FIELD(pattern, "pattern"), QUARN_FIELD(base_url, "base_url", json::OmitEmpty))
};

// Has three states: true, false, and unset, which leaves the member out of the JSON. A plain bool
// could not tell "any" from "early_data".
struct TLSConfig {
  std::optional<bool> handshake_complete;
  QUARN_JSON_FIELDS(TLSConfig, QUARN_FIELD(handshake_complete, "handshake_complete", json::OmitEmpty))
};


}  // namespace

namespace {

using Lib = Result<MatcherCELLibrary>;

// Takes a plain function pointer, so only converters that capture nothing fit. Those that need a
// name or a flag call JSONFactory themselves.
Lib ListLibrary(const quarn::Context& ctx, const std::string& id, const std::string& macro, const std::string& fn,
                Result<std::string> (*to_json)(const Value&), bool provision = true) {
  return CELMatcherImpl(macro, fn, {Type::List(Type::String())}, JSONFactory(ctx, id, to_json, provision));
}

// The map's values are declared Dyn, so the declaration does not check their type; that is left to
// the conversion in MapJSON.
Lib MapLibrary(const quarn::Context& ctx, const std::string& id, const std::string& macro, const std::string& fn) {
  return CELMatcherImpl(macro, fn, {Type::Map(Type::String(), Type::Dyn())}, JSONFactory(ctx, id, MapJSON));
}

// Two argument forms of one matcher: the first, then the second.
Lib Both(Lib a, Lib b) {
  // Both libraries have been built by now. If both failed, the error of the first is the one
  // reported.
  if (!a) return a;
  if (!b) return b;
  return CombineCELLibraries(std::move(*a), *b);
}

}  // namespace

// Registers one callback under each module ID. The libraries are made only when a callback is
// given a context, and a matcher only when its factory is given an argument. The ID appears twice
// in each entry, as the key and as the module to build, and the two must agree.
void RegisterBuiltinCELMatcherLibraries() {
  // Passes false, so a "forwarded" entry is not refused here but handed on to the module like any
  // other range.
  RegisterCELMatcherLibrary("http.matchers.client_ip", [](quarn::Context ctx) {
    return CELMatcherImpl("client_ip", "client_ip_match_request_list", {Type::List(Type::String())},
                          JSONFactory(ctx, "http.matchers.client_ip",
                                      [](const Value& v) { return RangesJSON(v, false); }));
  });
  // Passes true: this is the matcher for which a "forwarded" entry is refused.
  RegisterCELMatcherLibrary("http.matchers.remote_ip", [](quarn::Context ctx) {
    return CELMatcherImpl("remote_ip", "remote_ip_match_request_list", {Type::List(Type::String())},
                          JSONFactory(ctx, "http.matchers.remote_ip",
                                      [](const Value& v) { return RangesJSON(v, true); }));
  });
  RegisterCELMatcherLibrary("http.matchers.host", [](quarn::Context ctx) {
    return ListLibrary(ctx, "http.matchers.host", "host", "host_match_request_list", ListJSON);
  });
  RegisterCELMatcherLibrary("http.matchers.path", [](quarn::Context ctx) {
    return ListLibrary(ctx, "http.matchers.path", "path", "path_match_request_list", ListJSON);
  });
  RegisterCELMatcherLibrary("http.matchers.method", [](quarn::Context ctx) {
    // Built without provisioning, as the matcher function always was.
    return ListLibrary(ctx, "http.matchers.method", "method", "method_request_list", ListJSON, false);
  });
  RegisterCELMatcherLibrary("http.matchers.header", [](quarn::Context ctx) {
    return MapLibrary(ctx, "http.matchers.header", "header", "header_matcher_request_map");
  });
  RegisterCELMatcherLibrary("http.matchers.query", [](quarn::Context ctx) {
    return MapLibrary(ctx, "http.matchers.query", "query", "query_matcher_request_map");
  });
  RegisterCELMatcherLibrary("http.matchers.vars", [](quarn::Context ctx) {
    return MapLibrary(ctx, "http.matchers.vars", "vars", "vars_matcher_request_map");
  });
  // Both matchers are keyed by a field and take the same arguments, so one body serves them. The
  // kind is copied into a string that the callback can hold beyond the loop.
  for (const char* kind : {"header_regexp", "vars_regexp"}) {
    const std::string k = kind;
    RegisterCELMatcherLibrary("http.matchers." + k, [k](quarn::Context ctx) {
      const std::string name = MatcherNameFromContext(ctx);
      auto factory = JSONFactory(ctx, "http.matchers." + k, [name](const Value& v) { return KeyedRegexpJSON(v, name); });
      // Two overloads share one factory. KeyedRegexpJSON tells them apart by the length of the
      // list: two strings are field and pattern, three begin with a name.
      return Both(CELMatcherImpl(k, k + "_request_string_string", {Type::String(), Type::String()}, factory),
                  CELMatcherImpl(k, k + "_request_string_string_string",
                                 {Type::String(), Type::String(), Type::String()}, factory));
    });
  }
  RegisterCELMatcherLibrary("http.matchers.path_regexp", [](quarn::Context ctx) {
    // Read once from the context and captured, so both overloads fall back to the same name.
    const std::string name = MatcherNameFromContext(ctx);
    auto factory =
        JSONFactory(ctx, "http.matchers.path_regexp", [name](const Value& v) { return PathRegexpJSON(v, name); });
    return Both(CELMatcherImpl("path_regexp", "path_regexp_request_string", {Type::String()}, factory),
                CELMatcherImpl("path_regexp", "path_regexp_request_string_string", {Type::String(), Type::String()},
                               factory));
  });
  RegisterCELMatcherLibrary("http.matchers.protocol", [](quarn::Context ctx) {
    return CELMatcherImpl("protocol", "protocol_request_string", {Type::String()},
                          JSONFactory(ctx, "http.matchers.protocol", [](const Value& v) -> Result<std::string> {
                            if (v.kind() != Value::Kind::String) return errors::New("protocol argument was not a string");
                            std::string p = v.AsString();
                            // The parameter is unsigned char because std::tolower is undefined for
                            // negative values, which a plain char may hold.
                            std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) {
                              return static_cast<char>(std::tolower(c));
                            });
                            // The result is a bare JSON string, not an object.
                            return Encode(p);
                          }));
  });
  RegisterCELMatcherLibrary("http.matchers.url_pattern", [](quarn::Context ctx) {
    auto factory = JSONFactory(ctx, "http.matchers.url_pattern", [](const Value& v) -> Result<std::string> {
      // A lone pattern leaves base_url empty, and the encoding then omits it.
      if (v.kind() == Value::Kind::String) return Encode(URLPattern{v.AsString(), ""});
      if (v.kind() != Value::Kind::List) return errors::New("url_pattern expects a string argument");
      auto list = CELValueToStrList(v);
      if (!list) return list.error();
      if (list->size() != 2) return errors::New("url_pattern expects a pattern and a base URL");
      return Encode(URLPattern{(*list)[0], (*list)[1]});
    });
    return Both(CELMatcherImpl("url_pattern", "url_pattern_request_string", {Type::String()}, factory),
                CELMatcherImpl("url_pattern", "url_pattern_request_string_string", {Type::String(), Type::String()},
                               factory));
  });
  RegisterCELMatcherLibrary("http.matchers.tls", [](quarn::Context ctx) -> Result<MatcherCELLibrary> {
    auto factory = JSONFactory(ctx, "http.matchers.tls", [](const Value& v) -> Result<std::string> {
      if (v.kind() != Value::Kind::String) return errors::New("tls argument was not a string");
      const std::string& s = v.AsString();
      TLSConfig c;
      // "complete" gives {"handshake_complete":true} and "early_data" the same with false. "any"
      // passes through with the option unset, and any other word is refused.
      if (s == "complete") {
        c.handshake_complete = true;
      } else if (s == "early_data") {
        c.handshake_complete = false;
      } else if (s != "any") {
        return errors::Errorf("tls argument must be 'any', 'complete', or 'early_data', got %q", s);
      }
      return Encode(c);
    });
    auto lib = CELMatcherImpl("tls", "tls_request_string", {Type::String()}, factory);
    // The library is changed below, so a failed result has to leave here.
    if (!lib) return lib;
    // tls() stands for tls("any").
    cel::Macro no_arg{"tls", 0, false, [](cel::MacroHelper& h, const cel::ExprPtr&, std::vector<cel::ExprPtr>&) {
                        cel::Constant any;
                        any.kind = cel::Constant::Kind::String;
                        any.s = "any";
                        // Rewrites the call into the function declared above, with the request and
                        // the constant "any" as its arguments, so the form without arguments needs
                        // no function of its own.
                        return h.Call("tls_request_string", {h.Ident("req"), h.Const(any)});
                      }};
    // Put ahead of the library's own options, so that this macro is added to the environment
    // before they are applied. The macro is captured by copy, as the option is kept in the
    // returned library.
    lib->env_options.insert(lib->env_options.begin(), [no_arg](cel::Env& env) -> Error {
      env.AddMacro(no_arg);
      return {};
    });
    return lib;
  });
}

}  // namespace quarnhttp
