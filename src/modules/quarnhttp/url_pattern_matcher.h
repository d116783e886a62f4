#pragma once
// The request matcher "http.matchers.url_pattern": the request's URL against a WHATWG
// URL pattern, compiled once at provisioning. The pattern's groups become the request
// placeholders http.url_pattern.<component>.<group>.

#include <memory>
#include <string>

#include "modules/quarnhttp/routes.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/adapter.h"

namespace urlpattern {
class URLPattern;
}

namespace quarnhttp {

class MatchURLPattern final : public quarn::Module,
                              public quarn::Provisioner,
                              public RequestMatcherWithError,
                              public RequestMatcher,
                              public quarnfile::Unmarshaler {
 public:
  // A pattern without "://" and without a base URL matches any scheme, host and port.
  std::string Pattern;
  std::string BaseURL;
  bool IgnoreCase = false;

  QUARN_JSON_FIELDS(MatchURLPattern, QUARN_FIELD(Pattern, "pattern", json::OmitEmpty),
                    QUARN_FIELD(BaseURL, "base_url", json::OmitEmpty),
                    QUARN_FIELD(IgnoreCase, "ignore_case", json::OmitEmpty))

  MatchURLPattern();
  ~MatchURLPattern() override;

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnhttp.MatchURLPattern"; }

  Error Provision(quarn::Context ctx) override;
  // Never fails; sets the placeholders of the groups on a match.
  Result<bool> MatchWithError(http::Request& r) override;
  bool Match(http::Request& r) override { return MatchWithError(r).value_or(false); }

  //   url_pattern <pattern> {
  //       base_url <url>
  //       ignore_case
  //   }
  // Every url_pattern line of the matcher set is read; a later pattern replaces an
  // earlier one, block settings add up.
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

  // Whether runs of "/" in request paths are merged before matching (provisioned).
  bool MergeSlashes() const { return merge_slashes_; }

 private:
  std::shared_ptr<const urlpattern::URLPattern> compiled_;
  bool merge_slashes_ = false;
};

}  // namespace quarnhttp
