#pragma once
// Regular-expression matchers (RE2 syntax): http.matchers.path_regexp and
// http.matchers.header_regexp, on MatchRegexp, which also publishes its captures as
// http.regexp.[<name>.]<index|group> placeholders.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "modules/quarnhttp/routes.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarn/replacer.h"
#include "quarnconfig/quarnfile/adapter.h"

namespace re2 {
class RE2;
}

namespace quarnhttp {

struct MatchRegexp {
  std::string Name;     // publishes the captures under this name too
  std::string Pattern;  // "(?<name>" is accepted for "(?P<name>"

  QUARN_JSON_FIELDS(MatchRegexp, QUARN_FIELD(Name, "name", json::OmitEmpty), QUARN_FIELD(Pattern, "pattern"))

  // "compiling matcher regexp %s: %v".
  Error Provision(quarn::Context ctx);
  // "invalid regexp name (must contain only word characters): %s".
  Error Validate() const;
  // Finds the leftmost match in input; on a match sets the captures on repl (when
  // given) and gives true.
  bool Match(std::string_view input, quarn::Replacer* repl) const;
  // Match for a matcher of r: the captures go on r's replacer, at once when it has one,
  // else when it first makes one.
  bool MatchRequest(std::string_view input, http::Request& r) const;
  bool Compiled() const { return re_ != nullptr; }

  //   path_regexp [<name>] <regexp>
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d);

 private:
  struct Prepared;
  static bool MatchWith(const Prepared& p, std::string_view input, quarn::Replacer* repl);
  static void PublishDeferred(const void* re, std::string_view text, quarn::Replacer& repl);
  std::shared_ptr<const Prepared> re_;
  std::shared_ptr<const void> re_any_;  // re_ as the request state keeps it
};

// A pattern with "(?<name>" rewritten to RE2's "(?P<name>".
std::string RE2Syntax(std::string_view pattern);

class MatchPathRE final : public quarn::Module,
                          public quarn::Provisioner,
                          public quarn::Validator,
                          public RequestMatcherWithError,
                          public RequestMatcher,
                          public quarnfile::Unmarshaler {
 public:
  MatchRegexp Regexp;  // its members stand at the top level of the JSON object

  QUARN_JSON_FIELDS(MatchPathRE, QUARN_EMBED(Regexp))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnhttp.MatchPathRE"; }

  Error Provision(quarn::Context ctx) override { return Regexp.Provision(ctx); }
  Error Validate() override { return Regexp.Validate(); }
  // Runs on the cleaned, normalised path (not lower-cased).
  Result<bool> MatchWithError(http::Request& r) override;
  bool Match(http::Request& r) override;

  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override { return Regexp.UnmarshalQuarnfile(d); }
};

class MatchHeaderRE final : public quarn::Module,
                            public quarn::Provisioner,
                            public quarn::Validator,
                            public RequestMatcherWithError,
                            public RequestMatcher,
                            public quarnfile::Unmarshaler {
 public:
  std::map<std::string, MatchRegexp> Fields;  // the JSON value is the object itself

  QUARN_JSON_FIELDS(MatchHeaderRE)
  Error UnmarshalJSON(std::string_view raw);
  Error MarshalJSON(std::string& out) const;

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnhttp.MatchHeaderRE"; }

  Error Provision(quarn::Context ctx) override;
  Error Validate() override;
  Result<bool> MatchWithError(http::Request& r) override;
  bool Match(http::Request& r) override;

  //   header_regexp [<name>] <field> <regexp>
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;
};

}  // namespace quarnhttp
