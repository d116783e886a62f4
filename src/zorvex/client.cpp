/*
 * Carries one issuance from the caller's parameters to the downloaded chains. An order is built
 * once, then placed and solved in a loop of at most three attempts, because a failed authorization
 * calls for a fresh order. The record of failed challenge types outlives the attempts, so a later
 * one can choose another type. After the loop the CSR is fetched, compared with the server's view
 * of the order, and sent for finalization; those steps run once and their errors end the call.
 */
#include "zorvex/client.h"

#include <map>

#include "platform/errors/errorf.h"

namespace zorvex {

// Type and value are compared as exact strings: position does not matter, but letter case does, so
// a.example and A.example are different identifiers.
Error ValidateOrderIdentifiers(const acme::Order& order, std::string_view csr_der) {
  auto csr_ids = CreateIdentifiersUsingCSR(csr_der);
  if (!csr_ids.ok()) return Errorf("extracting identifiers from CSR: %w", csr_ids.error());
  if (order.identifiers.size() != csr_ids->size()) {
    return Errorf("number of identifiers in Order %v (%d) does not match the number of identifiers extracted from CSR %v (%d)",
                  order.identifiers, order.identifiers.size(), *csr_ids, csr_ids->size());
  }
  // Counts the CSR's identifiers and lets the order's use them up. As the sizes are already equal,
  // an order that never meets a zero count leaves nothing over, so no second pass is needed. With
  // CSR {a, b} and order {a, a}, the second a finds 0 and fails.
  std::map<std::pair<std::string, std::string>, int> counts;
  for (const acme::Identifier& id : *csr_ids) counts[{id.type, id.value}]++;
  for (const acme::Identifier& id : order.identifiers) {
    // An identifier missing from the CSR is inserted here with count 0, so it takes the same
    // failing path as one used too often.
    int& n = counts[{id.type, id.value}];
    if (n == 0) {
      return Errorf("identifiers in Order %v do not match the identifiers extracted from CSR %v", order.identifiers,
                    *csr_ids);
    }
    n--;
  }
  return {};
}

Result<std::vector<acme::Certificate>> Client::ObtainCertificate(const context::Context& ctx,
                                                                 const OrderParameters& params) {
  if (params.account.status != "valid") return Errorf("account status is not valid: %s", params.account.status);
  if (!params.csr) return errors::New("missing CSR source");
  if (params.identifiers.empty()) return errors::New("order does not list any identifiers");

  acme::Order order;
  order.profile = params.profile;
  order.identifiers = params.identifiers;
  // Truncated to whole seconds, so 10:00:00.7 is requested as 10:00:00. A zero time is left unset,
  // meaning no limit was asked for.
  if (!params.not_before.IsZero()) order.not_before = params.not_before.Truncate(timeutil::Second);
  if (!params.not_after.IsZero()) order.not_after = params.not_after.Truncate(timeutil::Second);
  if (params.replaces) {
    auto id = acme::ARIUniqueIdentifier(*params.replaces);
    if (!id.ok()) return Errorf("invalid Replaces cert value: %v", id.error());
    order.replaces = *id;
  }

  // Declared outside the loop so that SolveChallenges sees what failed in earlier attempts.
  FailedChallengeMap failed;
  constexpr int kMaxAttempts = 3;
  for (int attempt = 1;; attempt++) {
    if (attempt > 1) {
      // Both kinds of retry pass through this pause; an error from the sleep ends the issuance.
      if (Error e = GetClock().Sleep(ctx, timeutil::Second)) return e;
    }
    // Each attempt asks only for what the caller wants; the previous order's
    // state (status, authorizations, URLs) is not carried into the request.
    acme::Order request;
    request.profile = order.profile;
    request.identifiers = order.identifiers;
    request.not_before = order.not_before;
    request.not_after = order.not_after;
    request.replaces = order.replaces;
    auto [placed, err] = NewOrder(ctx, params.account, std::move(request));
    // Taken over even when err is set: the check of replaces below and the next attempt's request
    // read the order that NewOrder handed back.
    order = std::move(placed);
    if (err) {
      const acme::Problem* p = acme::FindProblem(err);
      // Retrying helps just while there is a replaces value to drop. With none left, or on the
      // last attempt, the problem goes back to the caller.
      if (p && p->type == acme::kProblemAlreadyReplaced && !order.replaces.empty() && attempt < kMaxAttempts) {
        order.replaces.clear();
        continue;
      }
      return Errorf("creating new order: %w", err);
    }
    Error serr = SolveChallenges(ctx, params.account, order, failed);
    if (!serr) break;
    const acme::Problem* p = acme::FindProblem(serr);
    // A failure with no ACME problem behind it, such as a solver that cannot present, is not
    // retried.
    if (p == nullptr) return Errorf("solving challenges: %w (order=%s)", serr, order.location);
    std::string what = "solving challenge";
    if (p->resource) {
      what += ": " + p->resource->IdentifierValue();
      if (logger) {
        logger->Error("validating authorization", logger::String("identifier", p->resource->IdentifierValue()),
                      logger::Object("problem", *p), logger::String("order", order.location),
                      logger::Int("attempt", attempt), logger::Int("max_attempts", kMaxAttempts));
      }
    } else if (logger) {
      logger->Error("validating authorization", logger::Object("problem", *p), logger::String("order", order.location),
                    logger::Int("attempt", attempt), logger::Int("max_attempts", kMaxAttempts));
    }
    // Wrapped with %w so that IsRetryable and the caller can still reach the cause under the added
    // text.
    Error wrapped = Errorf("%s: %w", what, serr);
    if (IsRetryable(wrapped) && attempt < kMaxAttempts) continue;
    return wrapped;
  }

  if (logger) logger->Info("validations succeeded; finalizing order", logger::String("order", order.location));
  auto csr = params.csr->CSR(ctx, params.identifiers);
  if (!csr.ok()) return Errorf("getting CSR from source: %w", csr.error());
  if (csr->empty()) return errors::New("source did not provide CSR");
  // Compared before finalizing, so a CSR source that gives a CSR for other names is caught before
  // anything is sent.
  if (Error e = ValidateOrderIdentifiers(order, *csr)) return Errorf("validating order identifiers: %w", e);

  auto [final_order, ferr] = FinalizeOrder(ctx, params.account, order, *csr);
  order = std::move(final_order);
  if (ferr) return Errorf("finalizing order %s: %w", order.location, ferr);

  auto chains = GetCertificateChain(ctx, params.account, order.certificate);
  if (!chains.ok()) {
    return Errorf("downloading certificate chain from %s: %w (order=%s)", order.certificate, chains.error(),
                  order.location);
  }
  if (logger) {
    // An empty list is a success and is returned as such; front() may be read only in the other
    // branch.
    if (chains->empty()) {
      logger->Info("no certificate chains offered by server");
    } else {
      logger->Info("successfully downloaded available certificate chains", logger::Int("count", chains->size()),
                   logger::String("first_url", chains->front().url));
    }
  }
  return std::move(*chains);
}

}  // namespace zorvex
