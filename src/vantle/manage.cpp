// Managing names: each name is loaded from storage (and renewed when due), or
// obtained; asynchronously through the job queue with retries.

#include "platform/errors/errorf.h"
#include "platform/task/pool.h"
#include "vantle/async.h"
#include "vantle/config.h"
#include "vantle/handshake.h"
#include "vantle/ocsp.h"

namespace vantle {

Error Config::ManageSync(const context::Context& ctx, const std::vector<std::string>& names) {
  return manageAll(ctx, names, false);
}

// Returns before the names are ready. Failures of the started tasks are logged and do not reach
// the caller.
Error Config::ManageAsync(const context::Context& ctx, const std::vector<std::string>& names) {
  return manageAll(ctx, names, true);
}

// In the synchronous case names are handled in order and the first failure ends the call; names
// before it stay managed and those after it are not tried.
Error Config::manageAll(const context::Context& ctx, const std::vector<std::string>& names, bool async) {
  for (const std::string& raw : names) {
    const std::string name = NormalizedName(raw);
    // Checked before async, so with OnDemand set both entry points only allow the name and load or
    // obtain nothing here.
    if (OnDemand) {
      // Names managed while on-demand is set may be obtained at handshakes.
      OnDemand->Allow({name});
      continue;
    }
    if (async) {
      // Holds the Config alive until the task has run, which requires that the Config is owned by
      // a shared_ptr.
      auto self = shared_from_this();
      task::Go([self, ctx, name] {
        if (Error err = self->manageOne(ctx, name, true)) {
          self->log().Error("initiating certificate management", logger::String("subject", name), logger::Err(err));
        }
      });
      continue;
    }
    if (Error err = manageOne(ctx, name, false)) return err;
  }
  return {};
}

// Loads the name into the cache first and then picks one of two follow-ups: obtain when storage
// has nothing, renew when something was loaded. With async set the follow-up is queued, and
// success then only means that it was queued.
Error Config::manageOne(const context::Context& ctx, const std::string& name, bool async) {
  // Already cached as managed: maintenance keeps it.
  for (const Certificate& c : certCache_->getAllMatchingCerts(name)) {
    // An unmanaged certificate that matches the name does not count, so the name is still loaded
    // or obtained.
    if (c.managed) return {};
  }
  auto self = shared_from_this();
  auto cert = CacheManagedCertificate(ctx, name);
  if (!cert.ok()) {
    // Only a certificate that does not exist leads to a new order. Any other storage failure is
    // returned, so a passing read error does not cause an issuance.
    if (!errors::Is(cert.error(), ErrNotExist())) return Errorf("%s: caching certificate: %v", name, cert.error());
    auto obtain = [self, name, async, ctx]() -> Error {
      Error err = async ? self->ObtainCertAsync(ctx, name) : self->ObtainCertSync(ctx, name);
      if (err) return Errorf("%s: obtaining certificate: %w", name, err);
      // Obtaining alone does not fill the cache, so the new certificate is loaded in the same way
      // as one found in storage.
      auto cached = self->CacheManagedCertificate(ctx, name);
      if (!cached.ok()) return Errorf("%s: caching certificate after obtaining it: %v", name, cached.error());
      return {};
    };
    if (async) {
      jobs().Submit(log(), "", obtain);
      return {};
    }
    return obtain();
  }
  Certificate loaded = *cert;
  // The order of the checks matters: revocation first, then fresh renewal information, and only
  // then the question whether renewal is due.
  auto renew = [self, name, async, ctx, loaded]() -> Error {
    Certificate c = loaded;
    // A revoked certificate is replaced even when it is far from expiry. One that has already
    // expired takes the normal path below.
    if (!c.Expired(self->Now()) && c.ocsp && c.ocsp->status == OCSPStatus::kRevoked) {
      return forceRenew(ctx, self->log(), *self, c).error();
    }
    // Refreshed before NeedsRenewal so that the decision uses the new information. If the refresh
    // fails, the error is logged and the old information decides.
    if (!self->DisableARI && c.ari.NeedsRefresh(self->Now())) {
      auto updated = updateARI(ctx, *self, c, self->log());
      if (!updated.ok()) {
        self->log().Error("updating ARI upon managing", logger::Err(updated.error()));
      } else {
        c = *updated;
      }
    }
    if (!self->NeedsRenewal(c)) return {};
    Error err = async ? self->RenewCertAsync(ctx, name, false) : self->RenewCertSync(ctx, name, false);
    if (err) return Errorf("%s: renewing certificate: %w", name, err);
    // Puts the renewed certificate in place of c, the one cached at the start.
    auto reloaded = self->reloadManagedCertificate(ctx, c);
    if (!reloaded.ok()) return Errorf("%s: reloading renewed certificate into memory: %v", name, reloaded.error());
    return {};
  };
  if (async) {
    jobs().Submit(log(), "renew_" + name, renew);
    return {};
  }
  return renew();
}

// Makes sure the identifiers are managed, waiting for each, and then reads their certificates from
// storage. The result has one entry per identifier in the given order, or is an error if one of
// them fails.
Result<std::vector<tls::Certificate>> Config::ClientCredentials(const context::Context& ctx,
                                                                const std::vector<std::string>& identifiers) {
  if (Error err = manageAll(ctx, identifiers, false)) return err;
  std::vector<tls::Certificate> out;
  for (const std::string& id : identifiers) {
    auto res = loadCertResourceAnyIssuer(ctx, id, certStorage());
    if (!res.ok()) return res.error();
    auto cert = makeCertificate(res->CertificatePEM, res->PrivateKeyPEM);
    if (!cert.ok()) return cert.error();
    out.push_back(cert->tls);
  }
  return out;
}

}  // namespace vantle
