/*
 * Declares modules that each choose an upstream through the Selector interface, together with the
 * helpers they share. Their public fields are the configuration: UnmarshalQuarnfile fills them
 * from text, and QUARN_JSON_FIELDS ties them to their JSON names. Where a class has Provision and
 * Validate, Provision comes first, because it sets the defaults and sums that Validate checks.
 * Select then reads these fields without a lock, so they must not change once requests are served;
 * the rotation counters are atomic for that reason.
 */
#pragma once
// The load-balancing selection policies (namespace
// "http.reverse_proxy.selection_policies"): random, random_choose, least_conn,
// round_robin, weighted_round_robin, first, ip_hash, client_ip_hash, uri_hash, query,
// header and cookie. Every policy returns an available upstream of the pool or none.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modules/quarnhttp/reverseproxy/hosts.h"
#include "quarn/context.h"
#include "quarn/duration.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/adapter.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace reverseproxy {

// The random integer in [0, n) the policies draw (n > 0). Tests replace it with a
// fixed sequence; nullptr restores the process-wide source.
void SetRandomSourceForTest(std::function<uint64_t(uint64_t n)> fn);
// An n of 0 or 1 gives 0 without drawing, so it uses up nothing of a test's fixed sequence.
uint64_t randIntn(uint64_t n);

// The returned pointer shares ownership, so the upstream stays alive even if the pool changes
// afterwards.
std::shared_ptr<Upstream> selectRandomHost(const UpstreamPool& pool);
// selectRandomHost's pick as pool's entry (null: none available).
const std::shared_ptr<Upstream>* randomHostIn(const UpstreamPool& pool);
// Returns the upstream with the fewest requests, choosing at random among equal counts above zero,
// or null for an empty list. Availability is not looked at, so the caller filters first.
std::shared_ptr<Upstream> leastRequests(const UpstreamPool& upstreams);
// The same key keeps its upstream as long as that one stays available and no newcomer scores
// higher. Returns null when none is available.
std::shared_ptr<Upstream> hostByHashing(const UpstreamPool& pool, std::string_view key);
// The score hostByHashing compares. It depends only on the two texts, so separate processes with
// equal dial texts agree on the upstream for a key.
uint64_t hashKey(std::string_view dial, std::string_view key);
// Lower-case hex HMAC-SHA256 of dial keyed with secret.
Result<std::string> hashCookie(std::string_view secret, std::string_view dial);

#define RP_SIMPLE_POLICY(Class, Name)                                                                       \
  class Class final : public quarn::Module, public Selector, public quarnfile::Unmarshaler {                 \
   public:                                                                                                  \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wunused-local-typedefs\"")             \
    QUARN_JSON_FIELDS(Class)                                                                                \
    _Pragma("GCC diagnostic pop")                                                                           \
    quarn::ModuleInfo QuarnModule() const override;                                                         \
    std::string TypeName() const override { return "*reverseproxy." #Class; }                               \
    std::shared_ptr<Upstream> Select(const UpstreamPool& pool, http::Request& r, http::ResponseWriter& w) override; \
    /*   lb_policy Name */                                                                                  \
    Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;                                            \
  };

// Written out instead of using RP_SIMPLE_POLICY because it also overrides SelectIn.
class RandomSelection final : public quarn::Module, public Selector, public quarnfile::Unmarshaler {
 public:
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-local-typedefs"
  QUARN_JSON_FIELDS(RandomSelection)
#pragma GCC diagnostic pop
  quarn::ModuleInfo QuarnModule() const override;
  // This text shows up in the error readSelectionPolicy gives for a module that is not a Selector.
  std::string TypeName() const override { return "*reverseproxy.RandomSelection"; }
  std::shared_ptr<Upstream> Select(const UpstreamPool& pool, http::Request& r, http::ResponseWriter& w) override;
  // The result points into pool, so it must not be used after the pool changes. own is left
  // untouched.
  const std::shared_ptr<Upstream>* SelectIn(const UpstreamPool& pool, http::Request& r, http::ResponseWriter& w,
                                            std::shared_ptr<Upstream>& own) override;
  //   lb_policy random
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;
};
// The second argument appears only in the macro's comment. The ID a configuration uses comes from
// the QuarnModule definitions, so both places should be kept alike.
RP_SIMPLE_POLICY(LeastConnSelection, least_conn)
RP_SIMPLE_POLICY(FirstSelection, first)
RP_SIMPLE_POLICY(IPHashSelection, ip_hash)
RP_SIMPLE_POLICY(ClientIPHashSelection, client_ip_hash)
RP_SIMPLE_POLICY(URIHashSelection, uri_hash)
#undef RP_SIMPLE_POLICY

class RoundRobinSelection final : public quarn::Module, public Selector, public quarnfile::Unmarshaler {
 public:
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-local-typedefs"
  // No fields are listed, so the rotation position is not part of the configuration and a new
  // instance starts afresh.
  QUARN_JSON_FIELDS(RoundRobinSelection)
#pragma GCC diagnostic pop
  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*reverseproxy.RoundRobinSelection"; }
  std::shared_ptr<Upstream> Select(const UpstreamPool& pool, http::Request& r, http::ResponseWriter& w) override;
  //   lb_policy round_robin
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

 private:
  // Number of probes so far, not of requests: skipping an unavailable upstream also raises it. It
  // belongs to the instance, so two configured policies rotate independently.
  std::atomic<uint32_t> robin_{0};
};

// Draws a random sample of up to Choose available upstreams and takes the one with the fewest
// requests. This avoids sending each new request to the same least loaded upstream while still
// favouring the less busy ones.
class RandomChoiceSelection final : public quarn::Module,
                                    public quarn::Provisioner,
                                    public quarn::Validator,
                                    public Selector,
                                    public quarnfile::Unmarshaler {
 public:
  // Zero means unset and is left out of the JSON; Provision turns it into 2. Validate refuses 1
  // and negative numbers, as a sample of one would be a plain random choice.
  int64_t Choose = 0;
  QUARN_JSON_FIELDS(RandomChoiceSelection, QUARN_FIELD(Choose, "choose", json::OmitEmpty))
  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*reverseproxy.RandomChoiceSelection"; }
  Error Provision(quarn::Context ctx) override;
  Error Validate() override;
  std::shared_ptr<Upstream> Select(const UpstreamPool& pool, http::Request& r, http::ResponseWriter& w) override;
  //   lb_policy random_choose <choose>
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;
};

// Weighted round robin. When some weighted upstreams are unavailable, the rest keep
// the proportions of their own weights (their buckets are not folded onto neighbours).
class WeightedRoundRobinSelection final : public quarn::Module,
                                          public quarn::Provisioner,
                                          public quarn::Validator,
                                          public Selector,
                                          public quarnfile::Unmarshaler {
 public:
  // Weight i belongs to the pool's entry i, so reordering the upstreams changes who gets which
  // share. Zero takes an entry out of the rotation.
  std::vector<int64_t> Weights;
  QUARN_JSON_FIELDS(WeightedRoundRobinSelection, QUARN_FIELD(Weights, "weights", json::OmitEmpty))
  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*reverseproxy.WeightedRoundRobinSelection"; }
  Error Provision(quarn::Context ctx) override;
  Error Validate() override;
  std::shared_ptr<Upstream> Select(const UpstreamPool& pool, http::Request& r, http::ResponseWriter& w) override;
  //   lb_policy weighted_round_robin <weight>...
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

 private:
  // Turn counter shared by all requests of this instance. Select reduces it modulo the weight sum
  // of the upstreams available at that moment, so the cycle length varies with availability.
  std::atomic<uint32_t> index_{0};
  // Sum over all configured weights, set by Provision for Validate. It ignores availability and is
  // therefore not the sum Select divides by.
  int64_t totalWeight_ = 0;
};

// Shared by the policies with a fallback: reads `fallback <policy> ...` in a block.
struct FallbackHolder {
  // The fallback's JSON object with its "policy" key. Empty means none was configured, which the
  // parsers use to detect a repeated option and provisionFallback replaces with the random policy.
  json::Raw FallbackRaw;
  // Null until provisionFallback succeeds. Select checks for that and then returns no upstream.
  std::shared_ptr<Selector> fallback_;
  // self must be the very object this holder is a base of, because the module is loaded through
  // self while the result is stored in this holder.
  Error provisionFallback(quarn::Context ctx, quarn::Module& self);
};

// Sends requests with equal values of one query parameter to the same upstream. A parameter that
// is missing or has only empty values goes to the fallback.
class QueryHashSelection final : public quarn::Module,
                                 public quarn::Provisioner,
                                 public Selector,
                                 public quarnfile::Unmarshaler,
                                 public FallbackHolder {
 public:
  // Compared with the unescaped parameter name, so it is written here in plain form. Provision
  // refuses an empty one.
  std::string Key;
  QUARN_JSON_FIELDS(QueryHashSelection, QUARN_FIELD(Key, "key", json::OmitEmpty),
                    QUARN_MODULE_FIELD(FallbackRaw, "fallback",
                                       "namespace=http.reverse_proxy.selection_policies inline_key=policy"))
  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*reverseproxy.QueryHashSelection"; }
  Error Provision(quarn::Context ctx) override;
  std::shared_ptr<Upstream> Select(const UpstreamPool& pool, http::Request& r, http::ResponseWriter& w) override;
  //   lb_policy query <key> {
  //       fallback <policy> ...
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;
};

// Sends requests with the same value in one header field to the same upstream, and uses the
// fallback when the value is empty or absent.
class HeaderHashSelection final : public quarn::Module,
                                  public quarn::Provisioner,
                                  public Selector,
                                  public quarnfile::Unmarshaler,
                                  public FallbackHolder {
 public:
  // The exact spelling "Host" selects the request's host instead of a header lookup. Provision
  // refuses an empty name.
  std::string Field;
  QUARN_JSON_FIELDS(HeaderHashSelection, QUARN_FIELD(Field, "field", json::OmitEmpty),
                    QUARN_MODULE_FIELD(FallbackRaw, "fallback",
                                       "namespace=http.reverse_proxy.selection_policies inline_key=policy"))
  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*reverseproxy.HeaderHashSelection"; }
  Error Provision(quarn::Context ctx) override;
  std::shared_ptr<Upstream> Select(const UpstreamPool& pool, http::Request& r, http::ResponseWriter& w) override;
  //   lb_policy header <field> {
  //       fallback <policy> ...
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;
};

// Keeps a client on one upstream through a cookie. The fallback makes the first choice, and
// chooses again when the cookie no longer matches an available upstream.
class CookieHashSelection final : public quarn::Module,
                                  public quarn::Provisioner,
                                  public Selector,
                                  public quarnfile::Unmarshaler,
                                  public FallbackHolder {
 public:
  // Name of the cookie; Provision sets "lb" when it is empty.
  std::string Name;
  // Key of the HMAC in the cookie. Changing it makes cookies already issued stop matching, so
  // those clients go through the fallback once and get a new cookie. Instances that share clients
  // need the same value.
  std::string Secret;
  // Lifetime of the cookie, counted from when it is set and not extended by later requests. Zero
  // leaves out Max-Age, so the browser keeps the cookie only for its session.
  quarn::Duration MaxAge;
  QUARN_JSON_FIELDS(CookieHashSelection, QUARN_FIELD(Name, "name", json::OmitEmpty),
                    QUARN_FIELD(Secret, "secret", json::OmitEmpty), QUARN_FIELD(MaxAge, "max_age", json::OmitEmpty),
                    QUARN_MODULE_FIELD(FallbackRaw, "fallback",
                                       "namespace=http.reverse_proxy.selection_policies inline_key=policy"))
  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*reverseproxy.CookieHashSelection"; }
  Error Provision(quarn::Context ctx) override;
  std::shared_ptr<Upstream> Select(const UpstreamPool& pool, http::Request& r, http::ResponseWriter& w) override;
  //   lb_policy cookie [<name> [<secret>]] {
  //       max_age <duration>
  //       fallback <policy> ...
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;
};

// Reads `fallback <policy> ...` at the cursor into the policy's JSON object.
Result<json::Raw> loadFallbackPolicy(quarnfile::Dispenser& d);
// Reads `<policy> <args> {block}` at the cursor (lb_policy and fallback).
Result<json::Raw> readSelectionPolicy(quarnfile::Dispenser& d);

// Makes the policies known under their module IDs. Call it before reading a configuration that
// names one.
void RegisterSelectionPolicies();

}  // namespace reverseproxy
