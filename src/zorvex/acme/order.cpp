/*
 * Carries out the client's side of an ACME order: authorizations, challenges, and the order from
 * creation to finalization. Requests are signed with the account's key, name account.location as
 * the key ID, and decode the answer through Output::Into straight into the object that is
 * returned. A nullopt payload makes a request a plain read. Methods that send requests call
 * Provision first, except PollAuthorization, which works from the authorization it is given. Both
 * polling loops take their waits from NextWait and measure time with the client's Clock.
 */
#include <algorithm>

#include "platform/errors/errorf.h"
#include "platform/text/base64.h"
#include "zorvex/acme/client.h"

namespace zorvex::acme {
namespace {

struct IdentifierRequest {
  Identifier identifier;
  QUARN_JSON_FIELDS(IdentifierRequest, QUARN_FIELD(identifier, "identifier"))
};

// csr holds the base64url text of the DER request, not PEM.
struct FinalizeRequest {
  std::string csr;
  QUARN_JSON_FIELDS(FinalizeRequest, QUARN_FIELD(csr, "csr"))
};

// The wait before the next poll: the response's Retry-After, else the
// configured interval (one answer's advice does not carry over), never past
// the end of the polling time.
Result<timeutil::Duration> NextWait(const Response* resp, timeutil::Duration interval, timeutil::Duration left,
                                    const timeutil::Time& now) {
  auto d = RetryAfter(resp, interval, now);
  if (!d.ok()) return d.error();
  // left turns negative once the deadline has passed, and std::clamp needs an upper bound no lower
  // than the lower one, hence the inner max. A Retry-After of 60 s with 10 s left waits 10 s; with
  // left at -2 s the wait is 0.
  return std::clamp(*d, timeutil::Duration(0), std::max(left, timeutil::Duration(0)));
}

}  // namespace

// Completes what challenge solvers need but the CA's answer may lack. The thumbprint depends only
// on the account, so it is computed once for all challenges.
Error Client::FillChallengeFields(Authorization& authz, const Account& account) const {
  auto thumb = account.Thumbprint();
  if (!thumb.ok()) return Errorf("computing account JWK thumbprint: %v", thumb.error());
  for (Challenge& c : authz.challenges) {
    c.identifier = authz.identifier;
    // A value that is already set is kept. Otherwise token "abc" and thumbprint "xyz" give
    // "abc.xyz".
    if (c.key_authorization.empty()) c.key_authorization = c.token + "." + *thumb;
  }
  return {};
}

std::pair<Authorization, Error> Client::NewAuthorization(const context::Context& ctx, const Account& account,
                                                         Identifier id) {
  if (Error e = Provision(ctx)) return {{}, e};
  std::string url = Dir().new_authz;
  // The directory may leave this endpoint out, so an empty URL is reported before anything is
  // sent.
  if (url.empty()) return {{}, errors::New("server does not support newAuthz endpoint")};
  auto payload = json::Marshal(IdentifierRequest{std::move(id)});
  if (!payload.ok()) return {{}, payload.error()};
  Authorization authz;
  Output out = Output::Into(authz);
  auto [resp, err] = HttpPostJWS(ctx, account.private_key, account.location, url, *payload, &out);
  if (err) return {{}, err};
  // The authorization's URL comes in the Location header, not in the body, and PollAuthorization
  // needs it later.
  authz.location = std::string(resp->header.Get("Location"));
  Error ferr = FillChallengeFields(authz, account);
  // If filling the challenges fails, the authorization is still returned with the error, since the
  // CA has already created it.
  return {std::move(authz), ferr};
}

std::pair<Authorization, Error> Client::GetAuthorization(const context::Context& ctx, const Account& account,
                                                         std::string_view url) {
  if (Error e = Provision(ctx)) return {{}, e};
  Authorization authz;
  Output out = Output::Into(authz);
  auto [resp, err] = HttpPostJWS(ctx, account.private_key, account.location, url, std::nullopt, &out);
  if (err) return {{}, err};
  // The URL that was asked for serves as the location; no header is consulted here.
  authz.location = std::string(url);
  Error ferr = FillChallengeFields(authz, account);
  return {std::move(authz), ferr};
}

std::pair<Authorization, Error> Client::PollAuthorization(const context::Context& ctx, const Account& account,
                                                          Authorization authz) {
  Clock& clk = GetClock();
  const timeutil::Time start = clk.Now();
  const timeutil::Duration limit = PollTimeout();
  // An authorization that is already final returns without a request. An empty status means the
  // state is not known yet, so polling starts.
  if (!authz.status.empty()) {
    auto [done, err] = authz.IsFinalized();
    if (done) return {std::move(authz), err};
  }
  // There is no response yet to give advice, so the first wait is the configured interval.
  timeutil::Duration wait = PollInterval();
  while (clk.Now().Sub(start) < limit) {
    if (Error e = clk.Sleep(ctx, wait)) return {std::move(authz), e};
    // location is not a JSON member, so decoding leaves it alone and the next round still has its
    // URL.
    Output out = Output::Into(authz);
    auto [resp, err] = HttpPostJWS(ctx, account.private_key, account.location, authz.location, std::nullopt, &out);
    if (err) return {std::move(authz), Errorf("checking authorization status: %w", err)};
    auto [done, cerr] = authz.IsFinalized();
    if (done) return {std::move(authz), cerr};
    // The wait is capped at the time left, so a long Retry-After cannot carry polling far past the
    // limit. With a limit of 60 s and 50 s gone, advice of 30 s becomes 10 s.
    auto next = NextWait(resp.get(), PollInterval(), limit - clk.Now().Sub(start), clk.Now());
    if (!next.ok()) return {std::move(authz), next.error()};
    wait = *next;
  }
  return {std::move(authz), errors::New("authorization took too long")};
}

std::pair<Authorization, Error> Client::DeactivateAuthorization(const context::Context& ctx,
                                                                const Account& account, std::string_view url) {
  if (Error e = Provision(ctx)) return {{}, e};
  Authorization authz;
  if (url.empty()) return {authz, errors::New("empty authz url")};
  Output out = Output::Into(authz);
  auto [resp, err] = HttpPostJWS(ctx, account.private_key, account.location, url,
                                 std::string(R"({"status":"deactivated"})"), &out);
  authz.location = std::string(url);
  return {std::move(authz), err};
}

std::pair<Challenge, Error> Client::InitiateChallenge(const context::Context& ctx, const Account& account,
                                                      Challenge chal) {
  if (Error e = Provision(ctx)) return {{}, e};
  // An empty payload must become "{}", the body that tells the CA to start validation; without a
  // payload the request would just read the challenge.
  std::string payload = chal.payload.empty() ? "{}" : chal.payload;
  // Members a CA's answer lacks keep the caller's values.
  Output out = Output::Into(chal);
  auto [resp, err] = HttpPostJWS(ctx, account.private_key, account.location, chal.url, payload, &out);
  return {std::move(chal), err};
}

std::pair<Order, Error> Client::NewOrder(const context::Context& ctx, const Account& account, Order order) {
  if (Error e = Provision(ctx)) return {std::move(order), e};
  Directory dir = Dir();
  if (logger) {
    std::vector<std::string> values;
    for (const Identifier& id : order.identifiers) values.push_back(id.value);
    logger->Debug("creating order", logger::String("account", account.location),
                  logger::Strings("identifiers", values));
  }
  // A profile is checked against the directory before sending, so an unknown name fails locally
  // with the list of supported ones. An order without a profile skips the check.
  if (!order.profile.empty()) {
    if (!dir.meta) {
      return {std::move(order), Errorf("ACME server does not advertise support for profiles: %+v", dir.meta)};
    }
    if (!dir.meta->profiles.contains(order.profile)) {
      return {std::move(order),
              Errorf("unknown profile name '%s'; supported profiles: %v", order.profile, dir.meta->profiles)};
    }
  }
  NewOrderRequest req{order.identifiers, order.profile, order.replaces, order.not_before, order.not_after};
  auto payload = json::Marshal(req);
  if (!payload.ok()) return {std::move(order), payload.error()};
  Output out = Output::Into(order);
  auto [resp, err] = HttpPostJWS(ctx, account.private_key, account.location, dir.new_order, *payload, &out);
  if (err) return {std::move(order), err};
  // GetOrder and the polling in FinalizeOrder read the order from this URL, which the body does
  // not contain.
  order.location = std::string(resp->header.Get("Location"));
  return {std::move(order), {}};
}

// Refreshes an order in place; order.location must already be set, as NewOrder does.
std::pair<Order, Error> Client::GetOrder(const context::Context& ctx, const Account& account, Order order) {
  if (Error e = Provision(ctx)) return {std::move(order), e};
  Output out = Output::Into(order);
  auto [resp, err] = HttpPostJWS(ctx, account.private_key, account.location, order.location, std::nullopt, &out);
  return {std::move(order), err};
}

// Submits the CSR, then polls order.location until IsFinished says to stop or the polling time
// runs out. The time is counted from the answer to the finalize request, not from the start of the
// call.
std::pair<Order, Error> Client::FinalizeOrder(const context::Context& ctx, const Account& account, Order order,
                                              std::string_view csr_der) {
  if (Error e = Provision(ctx)) return {std::move(order), e};
  auto payload = json::Marshal(FinalizeRequest{text::Base64RawURLEncode(csr_der)});
  if (!payload.ok()) return {std::move(order), payload.error()};
  // Decoding writes into order, so this copy lets the orderNotReady case below go back to the
  // state before the request.
  Order before = order;
  Output out = Output::Into(order);
  auto [resp, err] = HttpPostJWS(ctx, account.private_key, account.location, order.finalize, *payload, &out);
  if (err) {
    const Problem* p = FindProblem(err);
    // Only orderNotReady is survivable: the order is restored and polled as if finalization had
    // been accepted. Any other error ends the call.
    if (p == nullptr || p->type != kProblemOrderNotReady) return {std::move(order), err};
    order = std::move(before);
  }
  // resp may be null after the tolerated error, so it is tested first. An answer without a
  // Location header keeps the known URL.
  if (resp && !resp->header.Get("Location").empty()) order.location = std::string(resp->header.Get("Location"));
  if (auto [done, cerr] = order.IsFinished(); done) return {std::move(order), cerr};

  Clock& clk = GetClock();
  const timeutil::Time start = clk.Now();
  const timeutil::Duration limit = PollTimeout();
  while (clk.Now().Sub(start) < limit) {
    // Computed at the top of the loop, so even the first wait can follow a Retry-After in the
    // finalize answer, unlike PollAuthorization.
    auto wait = NextWait(resp.get(), PollInterval(), limit - clk.Now().Sub(start), clk.Now());
    if (!wait.ok()) return {std::move(order), wait.error()};
    if (Error e = clk.Sleep(ctx, *wait)) return {std::move(order), e};
    Output pout = Output::Into(order);
    // Assigning to the outer resp makes the next wait follow the newest answer.
    std::tie(resp, err) = HttpPostJWS(ctx, account.private_key, account.location, order.location, std::nullopt, &pout);
    if (err) return {std::move(order), Errorf("polling order status: %w", err)};
    if (!resp->header.Get("Location").empty()) order.location = std::string(resp->header.Get("Location"));
    if (auto [done, cerr] = order.IsFinished(); done) return {std::move(order), cerr};
  }
  // The last state seen is returned with the timeout error, so the caller still has the order's
  // URL.
  return {std::move(order), errors::New("order took too long")};
}

}  // namespace zorvex::acme
