#pragma once
// Matchers of plain request attributes: http.matchers.method, http.matchers.query,
// http.matchers.header and http.matchers.protocol.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "modules/quarnhttp/header_criteria.h"
#include "modules/quarnhttp/routes.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/adapter.h"

namespace quarnhttp {

// The request method, exactly (JSON lists are upper-cased at provisioning).
class MatchMethod final : public quarn::Module,
                          public quarn::Provisioner,
                          public RequestMatcherWithError,
                          public RequestMatcher,
                          public quarnfile::Unmarshaler {
 public:
  std::vector<std::string> Methods;  // the JSON value is the list itself

  QUARN_JSON_FIELDS(MatchMethod)
  Error UnmarshalJSON(std::string_view raw);
  Error MarshalJSON(std::string& out) const;

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnhttp.MatchMethod"; }

  Error Provision(quarn::Context ctx) override;
  Result<bool> MatchWithError(http::Request& r) override;
  bool Match(http::Request& r) override;

  //   method <methods...>
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;
};

// Query parameters: every listed parameter must be present with an accepted value ("*"
// accepts any); an empty matcher wants a query without parameters.
class MatchQuery final : public quarn::Module,
                         public RequestMatcherWithError,
                         public RequestMatcher,
                         public quarnfile::Unmarshaler {
 public:
  std::map<std::string, std::vector<std::string>> Params;  // the JSON value is the object itself

  QUARN_JSON_FIELDS(MatchQuery)
  Error UnmarshalJSON(std::string_view raw);
  Error MarshalJSON(std::string& out) const;

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnhttp.MatchQuery"; }

  Result<bool> MatchWithError(http::Request& r) override;
  bool Match(http::Request& r) override;

  //   query <name=value...>
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;
};

// Header fields by HeaderCriteria (null: absent; []: present; patterns: some value).
class MatchHeader final : public quarn::Module,
                          public quarn::Provisioner,
                          public RequestMatcherWithError,
                          public RequestMatcher,
                          public quarnfile::Unmarshaler {
 public:
  HeaderCriteria Criteria;  // the JSON value is the object itself

  QUARN_JSON_FIELDS(MatchHeader)
  Error UnmarshalJSON(std::string_view raw);
  Error MarshalJSON(std::string& out) const;

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnhttp.MatchHeader"; }

  // Notes once whether any pattern has placeholders (a matcher used unprovisioned
  // looks per request).
  Error Provision(quarn::Context ctx) override;
  Result<bool> MatchWithError(http::Request& r) override;
  bool Match(http::Request& r) override;

  //   header <field> <value>
  //   header !<field>
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

 private:
  bool Placeholders() const;
  enum class Patterns : uint8_t { kUnknown, kPlain, kPlaceholders } patterns_ = Patterns::kUnknown;
};

// "grpc", "http", "https", "http/1.0", "http/1.1", "http/2", "http/3", and the same
// versions with "+" (that version or later).
class MatchProtocol final : public quarn::Module,
                            public RequestMatcherWithError,
                            public RequestMatcher,
                            public quarnfile::Unmarshaler {
 public:
  std::string Protocol;  // the JSON value is the string itself

  QUARN_JSON_FIELDS(MatchProtocol)
  Error UnmarshalJSON(std::string_view raw);
  Error MarshalJSON(std::string& out) const;

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnhttp.MatchProtocol"; }

  Result<bool> MatchWithError(http::Request& r) override;
  bool Match(http::Request& r) override;

  //   protocol <protocol>
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;
};

// The protocol test itself.
bool MatchesProtocol(std::string_view protocol, const http::Request& r);

}  // namespace quarnhttp
