/*
 * Builds usable configs from partial settings, decides when a certificate is due for renewal, and
 * moves certificate resources to and from storage. Config::New must come first: it fills unset
 * fields from the defaults and attaches the cache and clock that the renewal checks rely on.
 * Loading uses those same checks to spot a stale local copy and, with several issuers, to stop
 * early at a usable certificate. Saving and loading derive their storage keys in the same way,
 * from the issuer key and the names key.
 */
#include "vantle/config.h"

#include <algorithm>
#include <random>

#include "platform/errors/errorf.h"
#include "vantle/default_storage.h"
#include "vantle/keys.h"
#include "vantle/local_cache_storage.h"
#include "vantle/log.h"
#include "vantle/store_tx.h"

namespace vantle {

const char kARIReplacesKey[] = "ari_replaces";

// One process-wide instance, created on first use and never destroyed. Config::New copies its
// fields, so assigning to them later affects only configs built afterwards.
Config& DefaultConfig() {
  static Config* c = [] {
    auto* cfg = new Config();
    cfg->RenewalWindowRatio = 1.0 / 3.0;
    cfg->KeySource = std::make_shared<StandardKeyGenerator>("p256");
    return cfg;
  }();
  return *c;
}

// Names are looked up as given, with no lower-casing here. The mutex lets lookups run alongside
// Allow, which only adds names.
bool OnDemandConfig::Allowed(const std::string& name) const {
  std::lock_guard lock(mu_);
  return hostAllowlist_.count(name) > 0;
}

void OnDemandConfig::Allow(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  hostAllowlist_.insert(names.begin(), names.end());
}

// Precedence is the caller's setting, then DefaultConfig, then a built-in fallback for storage,
// logger and clock. A missing cache or config getter is reported as fatal. The settings are
// copied, so the caller's object stays unchanged.
ConfigPtr Config::New(const std::shared_ptr<Cache>& cache, const Config& settings) {
  if (!cache) DefaultLogger().Fatal("a certificate cache is required");
  if (!cache->Options().GetConfigForCert) DefaultLogger().Fatal("cache must have GetConfigForCert set in its options");
  const Config& def = DefaultConfig();
  auto cfg = std::make_shared<Config>(settings);
  if (!cfg->OnDemand) cfg->OnDemand = def.OnDemand;
  if (!cfg->MustStaple) cfg->MustStaple = def.MustStaple;
  // Unset and empty differ: a list the caller set to empty stays empty, and only an unset one
  // takes the default.
  if (!cfg->Issuers) cfg->Issuers = def.Issuers ? *def.Issuers : std::vector<std::shared_ptr<Issuer>>{};
  if (cfg->RenewalWindowRatio == 0) cfg->RenewalWindowRatio = def.RenewalWindowRatio;
  // Handler and filter are replaced as a pair, so the default filter is never applied to a
  // caller's own handler.
  if (!cfg->OnEvent) {
    cfg->OnEvent = def.OnEvent;
    cfg->ShouldEmitFunc = def.ShouldEmitFunc;
  }
  if (!cfg->KeySource) cfg->KeySource = def.KeySource;
  if (cfg->DefaultServerName.empty()) cfg->DefaultServerName = def.DefaultServerName;
  if (cfg->FallbackServerName.empty()) cfg->FallbackServerName = def.FallbackServerName;
  if (!cfg->Storage) cfg->Storage = def.Storage;
  if (!cfg->LocalCache) cfg->LocalCache = def.LocalCache;
  if (!cfg->Logger) cfg->Logger = def.Logger;
  if (!cfg->Storage) cfg->Storage = DefaultStorage();
  if (!cfg->Logger) cfg->Logger = DefaultLogger();
  if (!cfg->clock) cfg->clock = def.clock;
  // With no clock of its own or from the defaults, the config shares the cache's, so both judge
  // time alike.
  if (!cfg->clock) cfg->clock = cache->clock();
  cfg->certCache_ = cache;
  return cfg;
}

Clock& Config::GetClock() const { return *clock; }
timeutil::Time Config::Now() const { return GetClock().Now(); }

// Returns a reference, so the unset case needs a static empty list that outlives the call.
const std::vector<std::shared_ptr<Issuer>>& Config::issuers() const {
  static const std::vector<std::shared_ptr<Issuer>> kNone;
  return Issuers ? *Issuers : kNone;
}

// Does not consult ShouldEmitFunc: the filter works only where the caller asks shouldEmit first.
// Without a handler this succeeds and does nothing.
Error Config::emit(const context::Context& ctx, const std::string& name, const EventPayload& payload) const {
  if (!OnEvent) return {};
  return OnEvent(ctx, name, payload);
}

bool Config::shouldEmit(const std::string& name) const {
  return OnEvent && (!ShouldEmitFunc || ShouldEmitFunc(name));
}

std::shared_ptr<vantle::Storage> Config::certStorage() const {
  if (!LocalCache) return Storage;
  return std::make_shared<localCacheStorage>(Storage, LocalCache, false, log());
}

// Differs from certStorage only in the flag that makes reads try the local copy first.
std::shared_ptr<vantle::Storage> Config::cachedStorage() const {
  if (!LocalCache) return Storage;
  return std::make_shared<localCacheStorage>(Storage, LocalCache, true, log());
}

std::string Config::transformSubject(const context::Context& ctx, const logger::Logger* l,
                                     const std::string& name) const {
  if (!SubjectTransformer) return name;
  std::string out = SubjectTransformer(ctx, name);
  if (l && out != name) {
    l->Debug("transformed subject name", logger::String("original", name), logger::String("transformed", out));
  }
  return out;
}

// --- renewal decisions ---

bool Config::certNeedsRenewal(const X509Ptr& leaf, const zorvex::acme::RenewalInfo& ari, bool emit_logs) const {
  if (!leaf) {
    if (emit_logs) log().Error("cannot check if nil leaf cert needs renewal");
    return false;
  }
  const timeutil::Duration interval = certCache_->RenewCheckInterval();
  timeutil::Time not_before, not_after;
  CertTimes(leaf, not_before, not_after);
  const timeutil::Time expiration = expiresAt(not_after);
  const timeutil::Time now = Now();
  const logger::Logger l = emit_logs ? log().With(logger::String("expiration", expiration.String()),
                                                  logger::String("ari_cert_id", ari.unique_identifier),
                                                  logger::Duration("renew_check_interval", interval))
                                     : logger::Logger(logger::NewNopCore());
  if (!DisableARI) {
    timeutil::Time selected = ari.selected_time;
    const timeutil::Time ws = ari.suggested_window.start, we = ari.suggested_window.end;
    if (selected.IsZero() && !ws.IsZero() && !we.IsZero()) {
      const int64_t s = ws.Unix(), e = we.Unix();
      int64_t r = 0;
      // Picks a whole second inside the window: for 1000 to 1010, r is 0 to 8 and the result 1001
      // to 1009. Shorter windows use start + 1, because the distribution needs a non-empty range.
      // The choice is not stored, so another call may pick a different time.
      if (e - s - 1 > 0) {
        // One generator per thread, so concurrent checks need no lock.
        static thread_local std::mt19937_64 rng{std::random_device{}()};
        r = std::uniform_int_distribution<int64_t>(0, e - s - 2)(rng);
      }
      selected = timeutil::Time::Unix(s + 1 + r, 0);
      l.Warn("no renewal time had been selected with ARI; chose an ephemeral one for now",
             logger::String("ephemeral_selected_time", selected.String()));
    }
    if (!selected.IsZero()) {
      // Moves the cutoff one check interval ahead, since the next check might come after the
      // selected time. With 10 minutes and a selected time of 12:00, renewal is due just after
      // 11:50.
      const timeutil::Time cutoff = selected.Add(-interval);
      if (now.After(cutoff)) {
        l.Info("certificate needs renewal based on ARI window", logger::String("selected_time", selected.String()),
               logger::String("renewal_cutoff", cutoff.String()));
        return true;
      }
      // Guards against an ARI time set too close to expiry. For a 90-day certificate this covers
      // the last 4.5 days.
      if (currentlyInRenewalWindow(not_before, expiration, 0.05, now)) {
        l.Warn("certificate is in emergency renewal window; superseding ARI",
               logger::Duration("remaining", expiration.Sub(now)), logger::String("renewal_cutoff", cutoff.String()));
        return true;
      }
    }
  }
  // Also reached when the ARI time is still ahead, so a late ARI time does not hold back the
  // configured window.
  if (currentlyInRenewalWindow(not_before, expiration, RenewalWindowRatio, now)) {
    l.Info("certificate is in configured renewal window based on expiration date",
           logger::Duration("remaining", expiration.Sub(now)));
    return true;
  }
  // Backstop for a very small configured ratio. Five intervals matter for short lifetimes: 2% of
  // one hour is 72 seconds, while five 10-minute intervals leave 50 minutes.
  if (currentlyInRenewalWindow(not_before, expiration, 0.02, now) || expiration.Sub(now) < interval * 5) {
    l.Warn("certificate is in emergency renewal window; expiration imminent",
           logger::Duration("remaining", expiration.Sub(now)));
    return true;
  }
  return false;
}

namespace {

std::optional<zorvex::acme::RenewalInfo> StoredARI(const CertificateResource& res, bool disable_ari) {
  if (disable_ari) return std::nullopt;
  auto data = res.getACMEData();
  if (!data.ok() || !data->renewal_info) return std::nullopt;
  return data->renewal_info;
}

}  // namespace

// A bundle that cannot be parsed is reported as needing renewal with a null leaf, so callers must
// test the leaf before using it. The remaining time is negative once the certificate has expired.
Config::RenewalCheck Config::managedCertNeedsRenewal(const CertificateResource& res, bool emit_logs) const {
  auto certs = parseCertsFromPEMBundle(res.CertificatePEM);
  if (!certs.ok()) return RenewalCheck{{}, nullptr, true};
  RenewalCheck out;
  out.leaf = (*certs)[0];
  timeutil::Time nb, na;
  CertTimes(out.leaf, nb, na);
  out.remaining = expiresAt(na).Sub(Now());
  out.needs = certNeedsRenewal(out.leaf, StoredARI(res, DisableARI).value_or(zorvex::acme::RenewalInfo{}), emit_logs);
  return out;
}

// --- storage resources ---

Error Config::saveCertResource(const context::Context& ctx, const Issuer& issuer, CertificateResource cert) const {
  auto meta = MetadataJSON(cert);
  if (!meta.ok()) return Errorf("encoding certificate metadata: %v", meta.error());
  auto name = StorageNamesKey(cert.NamesKey());
  if (!name.ok()) return name.error();
  const std::string issuer_key = issuer.IssuerKey();
  KeyBuilder kb;
  return storeTx(ctx, *certStorage(),
                 {{kb.SitePrivateKey(issuer_key, *name), cert.PrivateKeyPEM},
                  {kb.SiteCert(issuer_key, *name), cert.CertificatePEM},
                  {kb.SiteMeta(issuer_key, *name), *meta}});
}

Result<CertificateResource> Config::loadCertResource(const context::Context& ctx, const Issuer& issuer,
                                                     const std::string& names_key,
                                                     const std::shared_ptr<vantle::Storage>& storage) const {
  CertificateResource res;
  res.issuerKey = issuer.IssuerKey();
  auto name = StorageNamesKey(names_key);
  if (!name.ok()) return name.error();
  KeyBuilder kb;
  auto key = storage->Load(ctx, kb.SitePrivateKey(res.issuerKey, *name));
  if (!key.ok()) return key.error();
  auto crt = storage->Load(ctx, kb.SiteCert(res.issuerKey, *name));
  if (!crt.ok()) return crt.error();
  auto meta = storage->Load(ctx, kb.SiteMeta(res.issuerKey, *name));
  if (!meta.ok()) return meta.error();
  if (Error err = json::Unmarshal(*meta, res)) return Errorf("decoding certificate metadata: %v", err);
  // The PEM fields are set after the metadata is decoded, so decoding cannot overwrite them.
  res.PrivateKeyPEM = std::move(*key);
  res.CertificatePEM = std::move(*crt);
  // A stale local copy: read the primary instead.
  if (auto* lc = dynamic_cast<localCacheStorage*>(storage.get()); lc && lc->ReadsLocalFirst() &&
                                                                  managedCertNeedsRenewal(res, false).needs) {
    auto fresh = loadCertResource(ctx, issuer, names_key, certStorage());
    if (fresh.ok()) return fresh;
  }
  return res;
}

// A single issuer's result is returned directly. With several, a missing resource moves on to the
// next issuer, while another load error or an unparsable bundle ends the search.
Result<CertificateResource> Config::loadCertResourceAnyIssuer(const context::Context& ctx,
                                                              const std::string& names_key,
                                                              const std::shared_ptr<vantle::Storage>& storage) const {
  const auto& list = issuers();
  if (list.size() == 1) return loadCertResource(ctx, *list[0], names_key, storage);
  struct Decoded {
    CertificateResource res;
    X509Ptr leaf;
    timeutil::Time not_before, not_after;
  };
  std::vector<Decoded> kept;
  Error last_not_found;
  for (const auto& issuer : list) {
    auto res = loadCertResource(ctx, *issuer, names_key, storage);
    if (!res.ok()) {
      if (errors::Is(res.error(), ErrNotExist())) {
        last_not_found = res.error();
        continue;
      }
      return res.error();
    }
    auto certs = parseCertsFromPEMBundle(res->CertificatePEM);
    if (!certs.ok()) return certs.error();
    Decoded d{std::move(*res), (*certs)[0], {}, {}};
    CertTimes(d.leaf, d.not_before, d.not_after);
    // With LoadFirstUsableCert, a certificate not yet due for renewal ends the search, which
    // spares loading from the remaining issuers.
    const bool usable = LoadFirstUsableCert &&
                        !certNeedsRenewal(d.leaf, StoredARI(d.res, DisableARI).value_or(zorvex::acme::RenewalInfo{}), false);
    kept.push_back(std::move(d));
    if (usable) break;
  }
  if (kept.empty()) {
    if (last_not_found) return last_not_found;
    return errors::New("no certificate resources found");
  }
  // The latest notBefore wins. The sort is stable, so among equal dates the issuer listed first is
  // preferred.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Decoded& a, const Decoded& b) { return a.not_before.After(b.not_before); });
  log().Debug("loading managed certificate", logger::String("domain", names_key),
              logger::String("expiration", expiresAt(kept[0].not_after).String()),
              logger::String("issuer_key", kept[0].res.issuerKey), logger::String("storage", Storage->String()));
  return std::move(kept[0].res);
}

// Asks the primary storage directly, so a local copy alone does not count. All three files must
// exist, and a name that cannot be turned into a storage key counts as absent.
bool Config::storageHasCertResources(const context::Context& ctx, const Issuer& issuer,
                                     const std::string& name) const {
  auto key = StorageNamesKey(name);
  if (!key.ok()) return false;
  const std::string ik = issuer.IssuerKey();
  KeyBuilder kb;
  return Storage->Exists(ctx, kb.SiteCert(ik, *key)) && Storage->Exists(ctx, kb.SitePrivateKey(ik, *key)) &&
         Storage->Exists(ctx, kb.SiteMeta(ik, *key));
}

bool Config::storageHasCertResourcesAnyIssuer(const context::Context& ctx, const std::string& name) const {
  for (const auto& issuer : issuers()) {
    if (storageHasCertResources(ctx, *issuer, name)) return true;
  }
  return false;
}

}  // namespace vantle
