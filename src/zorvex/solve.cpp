// Choosing and solving the challenges of one order.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>

#include "platform/errors/errorf.h"
#include "zorvex/client.h"

namespace zorvex {
namespace {

// One instance serves each Client in the process, so what one order learns affects the next. The
// mutex mu guards types, and rand_mu guards the generator.
struct History {
  std::mutex mu;  // taken before rand_mu
  std::vector<ChallengeHistoryEntry> types;
  std::mutex rand_mu;
  std::mt19937_64 rand{static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
};
// The local static is built on first use, and the language makes that safe when several threads
// arrive at once.
History& TheHistory() {
  static History h;
  return h;
}

// An untried type counts as 1.0, level with one that has never failed, so it gets its chance; this
// also avoids dividing by zero. Three successes out of four give 0.75.
double Ratio(const ChallengeHistoryEntry& e) {
  return e.total == 0 ? 1.0 : static_cast<double>(e.successes) / static_cast<double>(e.total);
}

// The sort runs from best to worst and must be stable: types with equal ratios keep their shuffled
// or seeded order.
void SortHistory(std::vector<ChallengeHistoryEntry>& types) {
  std::stable_sort(types.begin(), types.end(),
                   [](const ChallengeHistoryEntry& a, const ChallengeHistoryEntry& b) { return Ratio(a) > Ratio(b); });
}

// These are the problems that another challenge type might get past. With any other problem the
// order fails for good.
constexpr std::string_view kRetryableTypes[] = {
    "urn:ietf:params:acme:error:dns", "urn:ietf:params:acme:error:tls", "urn:ietf:params:acme:error:connection",
    "urn:ietf:params:acme:error:unauthorized", "urn:ietf:params:acme:error:serverInternal"};

// A set solver means that a cleanup is still owed for current. The list remaining holds offered
// challenges that neither failed in an earlier order nor were picked in this one.
struct AuthzState {
  acme::Authorization authz;
  acme::Challenge current;
  std::shared_ptr<Solver> solver;
  std::vector<acme::Challenge> remaining;
};

// The key is built from the identifier and not the authorization URL, so a failure is recognized
// again in a new order. A dns identifier retry.example gives "dnsretry.example".
std::string IDKey(const acme::Authorization& a) { return a.identifier.type + a.IdentifierValue(); }

std::vector<std::string> TypesOf(const std::vector<acme::Challenge>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.type);
  return out;
}

}  // namespace

// SolveChallenges attaches the RetryableError that is looked for here.
bool IsRetryable(const Error& err) { return errors::As<RetryableError>(err) != nullptr; }

// The copy is made while the lock is held, so the caller's list does not change under it.
std::vector<ChallengeHistoryEntry> ChallengeHistory() {
  std::lock_guard l(TheHistory().mu);
  return TheHistory().types;
}

// Entries are tried in the order given. After an empty list, the next gathering fills the history
// and shuffles it.
void ResetChallengeHistory(std::vector<ChallengeHistoryEntry> initial) {
  std::lock_guard l(TheHistory().mu);
  TheHistory().types = std::move(initial);
}

// Works in phases over all authorizations: gather, present, initiate, poll, then clean up. Types
// that fail are added to failed, so a caller that retries with a new order must pass the same map
// for them to be skipped. A RetryableError in the result says that such a retry is worthwhile.
Error Client::SolveChallenges(const context::Context& ctx, const acme::Account& account, const acme::Order& order,
                              FailedChallengeMap& failed) {
  History& hist = TheHistory();
  std::vector<AuthzState> states;

  // Gathering.
  for (const std::string& url : order.authorizations) {
    auto [authz, err] = GetAuthorization(ctx, account, url);
    if (err) return Errorf("getting authorization at %s: %w", url, err);
    {
      // The lock covers only the history update and is released before the next request to the CA.
      std::lock_guard l(hist.mu);
      const bool was_empty = hist.types.empty();
      for (const acme::Challenge& c : authz.challenges) {
        bool known = std::any_of(hist.types.begin(), hist.types.end(),
                                 [&](const ChallengeHistoryEntry& e) { return e.type_name == c.type; });
        if (!known) hist.types.push_back({c.type, 0, 0});
      }
      // Only a history that began empty is shuffled, so an order that was learned or seeded is
      // kept. New types otherwise join at the end.
      if (was_empty) {
        std::lock_guard rl(hist.rand_mu);
        std::shuffle(hist.types.begin(), hist.types.end(), hist.rand);
      }
    }
    AuthzState st;
    st.authz = std::move(authz);
    const auto fit = failed.find(IDKey(st.authz));
    for (const acme::Challenge& c : st.authz.challenges) {
      if (fit != failed.end() && std::find(fit->second.begin(), fit->second.end(), c.type) != fit->second.end()) {
        continue;
      }
      st.remaining.push_back(c);
    }
    states.push_back(std::move(st));
  }

  auto id_of = [](const AuthzState& st) { return st.authz.IdentifierValue(); };

  // As a lambda, each early return inside it still leads to the cleanup and deactivation below.
  auto solve = [&]() -> Error {
    // Presenting.
    for (AuthzState& st : states) {
      if (st.authz.status != "pending" && st.authz.status != "valid") {
        return Errorf("authz %s has unexpected status; order will fail: %s", st.authz.location, st.authz.status);
      }
      // The solver stays null for an authorization that is already valid, and the later phases
      // rely on that to leave it alone.
      if (st.authz.status == "valid") continue;
      {
        std::lock_guard l(hist.mu);
        // The first history entry that is both offered and backed by a solver wins. With history
        // dns-01, http-01 and only an http-01 solver, dns-01 is passed over and http-01 is taken.
        for (const ChallengeHistoryEntry& e : hist.types) {
          auto it = std::find_if(st.remaining.begin(), st.remaining.end(),
                                 [&](const acme::Challenge& c) { return c.type == e.type_name; });
          if (it == st.remaining.end()) continue;
          auto sit = challenge_solvers.find(it->type);
          if (sit == challenge_solvers.end() || !sit->second) {
            if (logger) logger->Debug("no solver configured", logger::String("challenge_type", it->type));
            continue;
          }
          // The challenge is copied before erase, which invalidates the iterator; the break then
          // leaves the loop before it can be used again.
          st.current = *it;
          st.solver = sit->second;
          st.remaining.erase(it);
          break;
        }
      }
      if (!st.solver) {
        std::vector<std::string> configured;
        for (const auto& [type, s] : challenge_solvers) {
          if (s) configured.push_back(type);
        }
        return Errorf("%s: no solvers available for remaining challenges (configured=%v offered=%v remaining=%v)",
                      st.authz.IdentifierValue(), configured, TypesOf(st.authz.challenges), TypesOf(st.remaining));
      }
      if (logger) {
        logger->Info("trying to solve challenge", logger::String("identifier", id_of(st)),
                     logger::String("challenge_type", st.current.type), logger::String("ca", directory));
      }
      // The solver is already recorded, so even a failed Present gets its CleanUp at the end.
      if (Error e = st.solver->Present(ctx, st.current)) return Errorf("presenting for challenge: %w", e);
    }

    // Initiating.
    for (AuthzState& st : states) {
      const std::string id = id_of(st);
      if (st.authz.status != "pending") {
        if (logger) {
          logger->Debug("skipping challenge initiation because authorization is not pending",
                        logger::String("identifier", id), logger::String("authz_status", st.authz.status));
        }
        continue;
      }
      // Waiter and Payloader are optional abilities of a solver, found by cast. Both run before
      // initiation: the wait lets the response become ready, and the payload goes out with the
      // request.
      if (auto* w = dynamic_cast<Waiter*>(st.solver.get())) {
        if (logger) {
          logger->Debug("waiting for solver before continuing", logger::String("identifier", id),
                        logger::String("challenge_type", st.current.type));
        }
        Error e = w->Wait(ctx, st.current);
        if (logger) {
          logger->Debug("done waiting for solver", logger::String("identifier", id),
                        logger::String("challenge_type", st.current.type));
        }
        if (e) return Errorf("waiting for solver %s to be ready: %w", st.solver->TypeName(), e);
      }
      if (auto* p = dynamic_cast<Payloader*>(st.solver.get())) {
        if (logger) {
          logger->Debug("getting payload from solver before continuing", logger::String("identifier", id),
                        logger::String("challenge_type", st.current.type));
        }
        auto payload = p->Payload(ctx, st.current);
        if (logger) {
          logger->Debug("done getting payload from solver", logger::String("identifier", id),
                        logger::String("challenge_type", st.current.type));
        }
        if (!payload.ok()) return Errorf("getting payload from solver %s failed: %w", st.solver->TypeName(), payload.error());
        st.current.payload = *payload;
      }
      auto [chal, err] = InitiateChallenge(ctx, account, st.current);
      st.current = std::move(chal);
      if (err) return Errorf("initiating challenge with server: %w", err);
      if (logger) {
        logger->Debug("challenge accepted", logger::String("identifier", id),
                      logger::String("challenge_type", st.current.type));
      }
    }

    // Polling.
    for (AuthzState& st : states) {
      auto [authz, err] = PollAuthorization(ctx, account, st.authz);
      st.authz = std::move(authz);
      const std::string id = id_of(st);
      // An authorization that was already valid used no solver, so it must not count as a success
      // for any type.
      if (st.solver) {
        {
          std::lock_guard l(hist.mu);
          for (ChallengeHistoryEntry& e : hist.types) {
            if (e.type_name != st.current.type) continue;
            // Each polled attempt counts, whatever kind of error ended it. A first failure gives 0
            // of 1, and the sort then moves that type behind those with a higher ratio.
            e.total++;
            if (!err) e.successes++;
          }
          SortHistory(hist.types);
        }
        if (Error ce = st.solver->CleanUp(ctx, st.current); ce && logger) {
          logger->Error("cleaning up solver", logger::String("identifier", id),
                        logger::String("challenge_type", st.current.type), logger::Err(ce));
        }
        // Clearing the solver marks the cleanup as done, so the ending loop does not repeat it.
        st.solver.reset();
      }
      if (err) {
        // Only a problem reported by the CA rules the type out for this identifier. Other errors
        // skip this block and are returned as final.
        if (const acme::Problem* p = acme::FindProblem(err)) {
          if (logger) {
            logger->Error("challenge failed", logger::String("identifier", id),
                          logger::String("challenge_type", st.current.type), logger::Object("problem", *p));
          }
          failed[IDKey(st.authz)].push_back(st.current.type);
          int available = 0;
          for (const acme::Challenge& c : st.remaining) {
            if (challenge_solvers.contains(c.type)) available++;
          }
          bool retryable_type = std::find(std::begin(kRetryableTypes), std::end(kRetryableTypes), p->type) !=
                                std::end(kRetryableTypes);
          // Both conditions are needed: another type left to try, and a problem that a different
          // type could avoid.
          if (available > 0 && retryable_type) {
            return errors::WithDetail(err.Message(), RetryableError{}, {err});
          }
        }
        return Errorf("[%s] %w", id, err);
      }
      if (logger) {
        logger->Info("authorization finalized", logger::String("identifier", id),
                     logger::String("authz_status", st.authz.status));
      }
    }
    return {};
  };

  Error result = solve();

  // Ending: clean up what is still presented; on failure deactivate what may
  // still be pending or valid.
  for (AuthzState& st : states) {
    // Solvers are left here only after an early return. If the second of three authorizations
    // fails in polling, the first two are already cleaned up and only the third is handled here.
    if (!st.solver) continue;
    if (Error ce = st.solver->CleanUp(ctx, st.current); ce && logger) {
      logger->Error("cleaning up solver", logger::String("identifier", id_of(st)),
                    logger::String("challenge_type", st.current.type), logger::Err(ce));
    }
    st.solver.reset();
  }
  // Valid authorizations are given up too, since the order they belong to has failed. Errors here
  // are only logged, so the caller still gets the original failure.
  if (result) {
    for (AuthzState& st : states) {
      if (st.authz.status != "pending" && st.authz.status != "valid") continue;
      auto [authz, err] = DeactivateAuthorization(ctx, account, st.authz.location);
      st.authz = std::move(authz);
      if (err && logger) {
        logger->Error("deactivating authorization", logger::String("identifier", id_of(st)),
                      logger::String("authz", st.authz.location), logger::Err(err));
      }
    }
  }
  return result;
}

}  // namespace zorvex
