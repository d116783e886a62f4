#pragma once
// The handler "http.handlers.rewrite": changes the request in place (an internal
// rewrite) before the rest of the route sees it: its method, its whole URI from a
// template, a path prefix or suffix to strip, substring and regular-expression
// replacements in the path, and operations on the query parameters. The reverse proxy
// uses the same record on the copy of the request it sends upstream.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/quarnhttp/handler.h"
#include "platform/errors/result.h"
#include "platform/http/request.h"
#include "platform/logger/logger.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarn/replacer.h"

namespace re2 {
class RE2;
}

namespace rewrite {

// Replaces a substring in the path and, separately, in the raw query.
struct substrReplacer {
  std::string Find;     // placeholders
  std::string Replace;  // placeholders
  int64_t Limit = 0;    // 0 (or below): every occurrence

  QUARN_JSON_FIELDS(substrReplacer, QUARN_FIELD(Find, "find", json::OmitEmpty),
                    QUARN_FIELD(Replace, "replace", json::OmitEmpty), QUARN_FIELD(Limit, "limit", json::OmitEmpty))

  void do_(http::Request& r, const quarn::Replacer& repl) const;
};

// Replaces every match of a regular expression in the path.
struct regexReplacer {
  std::string Find;     // RE2 expression, no placeholders
  std::string Replace;  // template with $1 and ${name}; placeholders

  QUARN_JSON_FIELDS(regexReplacer, QUARN_FIELD(Find, "find", json::OmitEmpty),
                    QUARN_FIELD(Replace, "replace", json::OmitEmpty))

  void do_(http::Request& r, const quarn::Replacer& repl) const;

  std::shared_ptr<const re2::RE2> re;  // compiled by provisioning
};

struct queryOpsArguments {
  std::string Key;
  std::string Val;

  QUARN_JSON_FIELDS(queryOpsArguments, QUARN_FIELD(Key, "key", json::OmitEmpty),
                    QUARN_FIELD(Val, "val", json::OmitEmpty))
};

struct queryOpsReplacement {
  std::string Key;
  std::string Search;
  std::string SearchRegexp;
  std::string Replace;

  QUARN_JSON_FIELDS(queryOpsReplacement, QUARN_FIELD(Key, "key", json::OmitEmpty),
                    QUARN_FIELD(Search, "search", json::OmitEmpty),
                    QUARN_FIELD(SearchRegexp, "search_regexp", json::OmitEmpty),
                    QUARN_FIELD(Replace, "replace", json::OmitEmpty))

  Error Provision(quarn::Context ctx);

  std::shared_ptr<const re2::RE2> re;
};

// Operations on the query parameters, applied in the order rename, set, add, replace,
// delete; the query is then encoded again with its keys sorted.
struct queryOps {
  std::vector<queryOpsArguments> Rename;
  std::vector<queryOpsArguments> Set;
  std::vector<queryOpsArguments> Add;
  std::vector<queryOpsReplacement> Replace;
  std::vector<std::string> Delete;

  QUARN_JSON_FIELDS(queryOps, QUARN_FIELD(Rename, "rename", json::OmitEmpty),
                    QUARN_FIELD(Set, "set", json::OmitEmpty), QUARN_FIELD(Add, "add", json::OmitEmpty),
                    QUARN_FIELD(Replace, "replace", json::OmitEmpty),
                    QUARN_FIELD(Delete, "delete", json::OmitEmpty))

  void do_(http::Request& r, const quarn::Replacer& repl) const;
};

class Rewrite final : public quarn::Module, public quarn::Provisioner, public quarnhttp::MiddlewareHandler {
 public:
  std::string Method;           // placeholders; upper-cased
  std::string URI;              // [path][?query][#fragment]; placeholders
  std::string StripPathPrefix;  // placeholders; "/" put in front when missing
  std::string StripPathSuffix;  // placeholders
  std::vector<substrReplacer> URISubstring;
  std::vector<regexReplacer> PathRegexp;
  std::optional<queryOps> Query;

  QUARN_JSON_FIELDS(Rewrite, QUARN_FIELD(Method, "method", json::OmitEmpty), QUARN_FIELD(URI, "uri", json::OmitEmpty),
                    QUARN_FIELD(StripPathPrefix, "strip_path_prefix", json::OmitEmpty),
                    QUARN_FIELD(StripPathSuffix, "strip_path_suffix", json::OmitEmpty),
                    QUARN_FIELD(URISubstring, "uri_substring", json::OmitEmpty),
                    QUARN_FIELD(PathRegexp, "path_regexp", json::OmitEmpty),
                    QUARN_FIELD(Query, "query", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*rewrite.Rewrite"; }

  // Compiles the regular expressions.
  Error Provision(quarn::Context ctx) override;
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) override;

  // Rewrites r in place; true when its method or request target changed.
  bool RewriteRequest(http::Request& r, const quarn::Replacer& repl) const;

 private:
  // A URI without placeholders, applied the same way to every request.
  struct StaticURI {
    bool has_path = false, has_query = false, has_frag = false;
    std::string path, raw_query, fragment;
    std::string escaped_path;  // the request target's path after it
  };
  static void ApplyStaticURI(http::Request& r, const StaticURI& su);

  logger::Logger logger_;
  bool needs_replacer_ = true;
  std::shared_ptr<const StaticURI> static_uri_;  // nullptr: no URI, or one with placeholders
  bool only_static_uri_ = false;                 // the URI is the rewrite's only operation
};

// The path escaped and the prefix (or suffix) removed when it matches, compared
// byte by byte ignoring case, a decoded escape of the path against a plain prefix
// character; the path unchanged otherwise.
std::string trimPathPrefix(std::string_view escaped_path, std::string_view prefix);
std::string trimPathSuffix(std::string_view escaped_path, std::string_view suffix);
// The new raw query from a template's query, placeholders query-escaped.
std::string buildQueryString(std::string_view qs, const quarn::Replacer& repl);

// Registers the module and the "rewrite", "method", "uri" and "handle_path" directives.
void RegisterModules();

}  // namespace rewrite
