// Background maintenance of a Cache: the renewal check and the OCSP check, each on
// its own period, until the cache is stopped.

#include "platform/errors/errorf.h"
#include "vantle/async.h"
#include "vantle/cache.h"
#include "vantle/config.h"
#include "vantle/handshake.h"
#include "vantle/ocsp.h"

namespace vantle {

// Sleeps until the earlier of two due times, then runs whichever checks are due; both can run in
// one turn, renewal first. The loop ends when stop_ is done or a sleep returns an error.
void Cache::maintainAssets() {
  const context::Context& stop = stop_.first;
  const logger::Logger l = logger_.Named("maintenance");
  // The options are copied once, so the loop keeps these intervals for its whole life. The copy
  // also has to outlive clk, which refers to the clock it points to.
  CacheOptions opts = Options();
  Clock& clk = *opts.clock;
  timeutil::Time next_renew = clk.Now().Add(opts.RenewCheckInterval);
  timeutil::Time next_ocsp = clk.Now().Add(opts.OCSPCheckInterval);
  while (!stop.Done()) {
    const timeutil::Time now = clk.Now();
    const timeutil::Time next = next_renew.Before(next_ocsp) ? next_renew : next_ocsp;
    if (now.Before(next)) {
      if (clk.Sleep(stop, next.Sub(now))) break;
      // Goes back to read the clock again instead of assuming the time has come, so a sleep that
      // ends early is simply followed by another.
      continue;
    }
    try {
      if (!now.Before(next_renew)) {
        RenewManagedCertificates(stop);
        // Counted from the end of the pass: with a 10 minute interval, a pass of 3 minutes makes
        // the next one start 13 minutes after this one did.
        next_renew = clk.Now().Add(opts.RenewCheckInterval);
      }
      if (!now.Before(next_ocsp)) {
        updateOCSPStaples(stop);
        next_ocsp = clk.Now().Add(opts.OCSPCheckInterval);
      }
    } catch (const std::exception& e) {
      l.Error("maintenance pass failed", logger::String("error", e.what()));
    }
  }
}

// Decides for each cached certificate whether to skip it, take a newer one from storage, or queue
// a renewal. The renewals run as jobs, so this returns before they are done.
void Cache::RenewManagedCertificates(const context::Context& ctx) {
  const logger::Logger l = logger_.Named("maintenance");
  for (const Certificate& cert : getAllCerts()) {
    // The name check also guards the Names.front() calls below.
    if (!cert.managed || cert.Names.empty()) continue;
    auto cfg = getConfig(cert);
    if (!cfg.ok()) {
      l.Error("unable to get configuration to manage certificate; unable to renew",
              logger::Strings("identifiers", cert.Names), logger::Err(cfg.error()));
      continue;
    }
    ConfigPtr c = *cfg;
    if (c->OnDemand) {
      // On-demand certificates renew at handshakes; only drop long-expired ones.
      continue;
    }
    if (!c->NeedsRenewal(cert)) continue;
    // One string serves as both the job name and the back-off key; updateOCSPStaples builds the
    // same job name for a revoked certificate.
    const std::string job = "renew_" + cert.Names.front();
    if (!renewalBackoff().readyForAsOf(job, c->Now())) continue;
    // Another instance may have renewed it already.
    auto stored_due = c->managedCertInStorageNeedsRenewal(ctx, cert);
    // Storage already holds a certificate that is not due, so loading it saves an order. If the
    // check itself failed, the code goes on to renew.
    if (stored_due.ok() && !*stored_due) {
      auto reloaded = c->reloadManagedCertificate(ctx, cert);
      if (!reloaded.ok()) l.Error("loading renewed certificate", logger::Err(reloaded.error()));
      continue;
    }
    // Everything is captured by value, because the job may run after this loop has moved on or
    // returned.
    jobs().Submit(l, job, [c, ctx, cert, job]() -> Error {
      Error err = c->RenewCertAsync(ctx, cert.Names.front(), false);
      if (!err) {
        auto reloaded = c->reloadManagedCertificate(ctx, cert);
        // A renewal whose result cannot be loaded counts as failed too, so it also goes into the
        // back-off record.
        err = reloaded.error();
      }
      if (err) {
        renewalBackoff().recordFailure(job, c->Now());
        return err;
      }
      renewalBackoff().clear(job);
      return {};
    });
  }
}

void Cache::updateOCSPStaples(const context::Context& ctx) {
  const logger::Logger l = logger_.Named("maintenance");
  for (const Certificate& cert : getAllCerts()) {
    auto cfg = getConfig(cert);
    if (!cfg.ok()) continue;
    ConfigPtr c = *cfg;
    if (c->OCSP.DisableStapling) continue;
    // stapleOCSP works on this copy, so mu_ is not held while it runs.
    Certificate updated = cert;
    if (!cert.ocsp || !freshOCSP(*cert.ocsp, c->Now())) {
      if (Error err = stapleOCSP(ctx, *c, c->cachedStorage(), updated, {})) {
        if (!errors::Is(err, ErrNoOCSPServer())) {
          l.Warn("stapling OCSP", logger::Strings("identifiers", cert.Names), logger::Err(err));
        }
        continue;
      }
      // Only a certificate still cached takes the new staple.
      std::unique_lock lock(mu_);
      auto it = cache_.find(cert.hash);
      // The certificate may have been removed or replaced while the staple was fetched; writing it
      // back would revive an old entry.
      if (it == cache_.end()) continue;
      // Only these two fields are written, which leaves the rest of the cached entry as it is now.
      it->second.tls = updated.tls;
      it->second.ocsp = updated.ocsp;
    }
    // Also reached when the staple was still fresh, so a known revocation is acted on without a
    // new fetch. The lock taken above has been released by now.
    if (updated.managed && updated.ocsp && updated.ocsp->status == OCSPStatus::kRevoked && !updated.Expired(c->Now())) {
      l.Warn("OCSP status for managed certificate is revoked; renewing", logger::Strings("identifiers", cert.Names));
      // An error from the event handler holds back the renewal for this pass.
      if (Error err = c->emit(ctx, "cert_ocsp_revoked",
                              {{"subjects", cert.Names}, {"certificate", cert.hash}})) {
        continue;
      }
      jobs().Submit(l, "renew_" + cert.Names.front(), [c, ctx, l, updated]() -> Error {
        return forceRenew(ctx, l, *c, updated).error();
      });
    }
  }
}

}  // namespace vantle
