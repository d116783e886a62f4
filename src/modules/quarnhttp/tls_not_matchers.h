#pragma once
// http.matchers.tls (requests over TLS, optionally by handshake state, which tells TLS
// early data apart) and http.matchers.not (matches when none of its own matcher sets
// matches), with the Quarnfile reader of nested matcher sets.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/quarnhttp/routes.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/adapter.h"

namespace quarnhttp {

class MatchTLS final : public quarn::Module,
                       public RequestMatcherWithError,
                       public RequestMatcher,
                       public quarnfile::Unmarshaler {
 public:
  // Unset: any TLS request; true: complete handshakes only; false: early data only.
  std::optional<bool> HandshakeComplete;

  QUARN_JSON_FIELDS(MatchTLS, QUARN_FIELD(HandshakeComplete, "handshake_complete", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnhttp.MatchTLS"; }

  Result<bool> MatchWithError(http::Request& r) override;
  bool Match(http::Request& r) override;

  //   tls [early_data]
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;
};

class MatchNot final : public quarn::Module,
                       public quarn::Provisioner,
                       public RequestMatcherWithError,
                       public RequestMatcher,
                       public quarnfile::Unmarshaler {
 public:
  // The JSON value is this list itself.
  std::vector<quarn::ModuleMap> MatcherSetsRaw;
  MatcherSets matcher_sets;  // provisioned

  QUARN_JSON_FIELDS(MatchNot, QUARN_MODULE_FIELD(MatcherSetsRaw, "", "namespace=http.matchers"))
  Error UnmarshalJSON(std::string_view raw);
  Error MarshalJSON(std::string& out) const;

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnhttp.MatchNot"; }

  Error Provision(quarn::Context ctx) override;
  Result<bool> MatchWithError(http::Request& r) override;
  bool Match(http::Request& r) override;

  //   not <matcher> <args...>
  //   not {
  //       <matcher lines>
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;
};

// Reads the matcher lines of the current line's arguments or block (d stands on the
// line's first token) into one matcher set: matcher name -> its JSON. A quoted token is
// an expression matcher.
Result<quarn::ModuleMap> ParseQuarnfileNestedMatcherSet(quarnfile::Dispenser& d);

}  // namespace quarnhttp
