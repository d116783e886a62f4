#pragma once
// http.matchers.host: the request's host (port dropped) against a list of names. Names
// are exact (any letter case), or "fuzzy": whole "*" labels or placeholders. A list of
// more than 100 names is sorted once and searched by bisection.

#include <string>
#include <string_view>
#include <vector>

#include "modules/quarnhttp/route_index.h"
#include "modules/quarnhttp/routes.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarn/replacer.h"
#include "quarnconfig/quarnfile/adapter.h"

namespace quarnhttp {

class MatchHost final : public quarn::Module,
                        public quarn::Provisioner,
                        public RequestMatcherWithError,
                        public RequestMatcher,
                        public IndexableMatcher,
                        public quarnfile::Unmarshaler {
 public:
  // The JSON value is the list itself.
  std::vector<std::string> Hosts;

  QUARN_JSON_FIELDS(MatchHost)
  Error UnmarshalJSON(std::string_view raw);
  Error MarshalJSON(std::string& out) const;

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnhttp.MatchHost"; }

  // Converts every name to ASCII (plain Punycode), lower-cases the exact ones, refuses
  // repeated names and sorts a large list.
  Error Provision(quarn::Context ctx) override;
  Result<bool> MatchWithError(http::Request& r) override;
  bool Match(http::Request& r) override;
  // The same test on a host value as received ("name" or "name:port").
  bool MatchHostValue(std::string_view host_value, const quarn::Replacer* repl) const;

  // The names, when none is fuzzy but for a leading "*." (after provisioning); each
  // name without a wildcard is exact.
  bool IndexHosts(std::vector<IndexKey>& out) const override;
  bool IndexPathPrefixes(std::vector<IndexKey>&) const override { return false; }

  //   host <hosts...>
  // Lines add up.
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

  // Whether a pattern has placeholders or wildcard labels.
  static bool Fuzzy(std::string_view pattern);
  // Whether the list is searched by bisection.
  bool Large() const { return Hosts.size() > 100; }

 private:
  // kPlainName: an exact name without ":" or brackets, compared with the Host value in
  // place (ExactNameMatch).
  static constexpr uint8_t kPlaceholderName = 1, kWildcardName = 2, kPlainName = 4;
  static uint8_t NameForm(std::string_view name);

  std::vector<uint8_t> forms_;  // per name, as provisioned
  size_t fuzzy_count_ = 0;    // in a large list, the fuzzy names come first
  bool placeholders_ = false;  // some name needs the request's replacer
  bool provisioned_ = false;   // the names are in their compared form
};

// The request's host: the Host value without its port, or without the brackets of an
// IPv6 literal when it has no port.
std::string_view RequestHostname(std::string_view host_value);

}  // namespace quarnhttp
