#pragma once
// ACME identifiers read from a certificate signing request, and the order
// parameters of one issuance.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/result.h"
#include "platform/timeutil/time.h"
#include "zorvex/acme/account.h"
#include "zorvex/acme/identifier.h"

namespace zorvex {

// Gives the CSR (DER) at finalization.
class CSRSource {
 public:
  virtual ~CSRSource() = default;
  virtual Result<std::string> CSR(const context::Context& ctx,
                                  const std::vector<acme::Identifier>& identifiers) = 0;
};

// Holds one CSR and gives it for any identifiers.
class StaticCSR final : public CSRSource {
 public:
  explicit StaticCSR(std::string der) : der_(std::move(der)) {}
  Result<std::string> CSR(const context::Context&, const std::vector<acme::Identifier>&) override {
    return der_;
  }

 private:
  std::string der_;
};

struct OrderParameters {
  acme::Account account;
  std::string profile;
  std::vector<acme::Identifier> identifiers;
  std::shared_ptr<CSRSource> csr;
  timeutil::Time not_before;  // zero: none
  timeutil::Time not_after;   // zero: none
  std::optional<std::string> replaces;  // DER of the certificate replaced
};

// The identifiers of a CSR (DER): DNS names, IP addresses, e-mail addresses,
// URIs of the SAN, then TNAuthList and the SAN's permanent-identifier and
// hardware-module otherNames, in CSR order.
Result<std::vector<acme::Identifier>> CreateIdentifiersUsingCSR(std::string_view csr_der);

// Walks the elements of a SAN extension's value (a DER SEQUENCE): visit gets
// each element's tag (context-specific class bit flipped) and whole encoding.
Error ForEachSAN(std::string_view der, const std::function<Error(int tag, std::string_view element)>& visit);

// Appends the permanent-identifier and hardware-module otherNames of a SAN
// extension's value; fails only when the value is not a well-formed SEQUENCE.
Error OtherNameIdentifiersFromSAN(std::string_view san_der, std::vector<acme::Identifier>& out);

// Account, identifiers and a static source of this CSR.
Result<OrderParameters> OrderParametersFromCSR(const acme::Account& account, std::string_view csr_der);

}  // namespace zorvex
