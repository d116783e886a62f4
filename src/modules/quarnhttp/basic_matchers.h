#pragma once
// The request matchers every route needs first: host, path and method
// (http.matchers.host, http.matchers.path, http.matchers.method). Each is a JSON list
// of strings, provisioned once and only read while matching.

#include <string>
#include <vector>

#include "modules/quarnhttp/routes.h"
#include "quarn/modules.h"

namespace quarnhttp {

// Host patterns: exact names (any letter case) or with whole "*" labels; placeholders
// are expanded per request. The request's port is ignored.
class MatchHost final : public quarn::Module, public quarn::Provisioner, public RequestMatcherWithError,
                        public RequestMatcher {
 public:
  std::vector<std::string> hosts;

  QUARN_JSON_FIELDS(MatchHost)
  Error UnmarshalJSON(std::string_view raw);
  Error MarshalJSON(std::string& out) const;
  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "quarnhttp.MatchHost"; }

  Error Provision(quarn::Context ctx) override;
  Result<bool> MatchWithError(http::Request& r) override;
  bool Match(http::Request& r) override { return MatchWithError(r).value_or(false); }
};

// Path patterns, compared without regard to letter case: "*" alone, a prefix ("/a/*"),
// a suffix ("*.html"), a substring ("*/x/*"), or a glob of the whole path.
class MatchPath final : public quarn::Module, public quarn::Provisioner, public RequestMatcherWithError,
                        public RequestMatcher {
 public:
  std::vector<std::string> paths;

  QUARN_JSON_FIELDS(MatchPath)
  Error UnmarshalJSON(std::string_view raw);
  Error MarshalJSON(std::string& out) const;
  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "quarnhttp.MatchPath"; }

  Error Provision(quarn::Context ctx) override;
  Result<bool> MatchWithError(http::Request& r) override;
  bool Match(http::Request& r) override { return MatchWithError(r).value_or(false); }
};

// Request methods, upper-cased at provisioning.
class MatchMethod final : public quarn::Module, public quarn::Provisioner, public RequestMatcherWithError,
                          public RequestMatcher {
 public:
  std::vector<std::string> methods;

  QUARN_JSON_FIELDS(MatchMethod)
  Error UnmarshalJSON(std::string_view raw);
  Error MarshalJSON(std::string& out) const;
  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "quarnhttp.MatchMethod"; }

  Error Provision(quarn::Context ctx) override;
  Result<bool> MatchWithError(http::Request& r) override;
  bool Match(http::Request& r) override { return MatchWithError(r).value_or(false); }
};

}  // namespace quarnhttp
