#pragma once
// http.matchers.path: the request path (lower-cased and normalised) against a list of
// patterns: "*", prefixes ("/a/*"), suffixes ("*.php"), substrings ("*x*"), globs, and
// patterns with "%" compared against the escaped path.

#include <string>
#include <string_view>
#include <vector>

#include "modules/quarnhttp/route_index.h"
#include "modules/quarnhttp/routes.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/adapter.h"

namespace quarnhttp {

class MatchPath final : public quarn::Module,
                        public quarn::Provisioner,
                        public RequestMatcherWithError,
                        public RequestMatcher,
                        public IndexableMatcher,
                        public quarnfile::Unmarshaler {
 public:
  // The JSON value is the list itself.
  std::vector<std::string> Paths;

  QUARN_JSON_FIELDS(MatchPath)
  Error UnmarshalJSON(std::string_view raw);
  Error MarshalJSON(std::string& out) const;

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnhttp.MatchPath"; }

  // Lower-cases the patterns; a "*" after the first one makes the list match all.
  Error Provision(quarn::Context ctx) override;
  Result<bool> MatchWithError(http::Request& r) override;
  bool Match(http::Request& r) override;

  bool IndexHosts(std::vector<IndexKey>&) const override { return false; }
  // The literal beginning of every pattern, when each has one (no placeholders, no
  // leading "*", no escapes, no "//"); that of a prefix pattern ("/a/*") is exact.
  bool IndexPathPrefixes(std::vector<IndexKey>& out) const override;

  //   path <patterns...>
  // Lines add up.
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

  struct Compiled;

 private:
  std::shared_ptr<const std::vector<Compiled>> compiled_;  // one per pattern
};

// The escaped-path comparison of a pattern holding "%" against an escaped, cleaned path.
bool MatchEscapedPath(std::string_view escaped_path, std::string_view pattern);

}  // namespace quarnhttp
