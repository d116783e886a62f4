#pragma once
// One whole issuance against an ACME CA: order, solve every authorization
// through the challenge solvers (preferring the types that succeeded most in
// this process), finalize with the CSR and download the chains.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/result.h"
#include "zorvex/acme/client.h"
#include "zorvex/csr.h"

namespace zorvex {

class Solver {
 public:
  virtual ~Solver() = default;
  virtual Error CleanUp(const context::Context& ctx, const acme::Challenge& chal) = 0;
  virtual Error Present(const context::Context& ctx, const acme::Challenge& chal) = 0;
  // Stable type name for messages ("%T").
  virtual std::string TypeName() const = 0;
};

// Optional: waits until a presented answer is ready to be validated.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual Error Wait(const context::Context& ctx, const acme::Challenge& chal) = 0;
};

// Optional: the JSON body of the request that asks the CA to validate.
class Payloader {
 public:
  virtual ~Payloader() = default;
  virtual Result<std::string> Payload(const context::Context& ctx, const acme::Challenge& chal) = 0;
};

// Challenge types that failed, by identifier key (type + identifier value).
using FailedChallengeMap = std::map<std::string, std::vector<std::string>>;

// Marks an authorization failure after which another challenge type may succeed.
struct RetryableError : errors::Detail {};
bool IsRetryable(const Error& err);

class Client : public acme::Client {
 public:
  // Challenge type ("http-01", ...) to its solver; a null solver is never chosen.
  std::map<std::string, std::shared_ptr<Solver>> challenge_solvers;

  Result<std::vector<acme::Certificate>> ObtainCertificate(const context::Context& ctx,
                                                           const OrderParameters& params);

  // Brings every authorization of a placed order to its end.
  Error SolveChallenges(const context::Context& ctx, const acme::Account& account,
                        const acme::Order& order, FailedChallengeMap& failed);
};

// Errors when the order's identifiers and the CSR's differ (as multisets).
Error ValidateOrderIdentifiers(const acme::Order& order, std::string_view csr_der);

// The process-wide challenge-type history, most successful first (for tests).
struct ChallengeHistoryEntry {
  std::string type_name;
  int successes = 0;
  int total = 0;
};
std::vector<ChallengeHistoryEntry> ChallengeHistory();
// Replaces the history (for tests): a non-empty one is not shuffled again.
void ResetChallengeHistory(std::vector<ChallengeHistoryEntry> initial = {});

}  // namespace zorvex
