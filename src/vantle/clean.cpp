/*
 * Sweeps a shared storage for outdated OCSP staples and long-expired certificates. CleanStorage
 * takes the cleaning lock, reads the stamp of the last run, and either skips or runs the enabled
 * sweeps and writes a new stamp before it releases the lock. The certificate sweep also takes a
 * per-name issuance lock around each deletion, so it cannot collide with an obtain or renewal that
 * uses the same lock. Problems with single files are logged and passed over, so one bad entry does
 * not end a sweep.
 */
#include "vantle/clean.h"

#include <map>

#include "platform/errors/errorf.h"
#include "vantle/certificates.h"
#include "vantle/held_locks.h"
#include "vantle/log.h"
#include "vantle/ocsp.h"
#include "vantle/resources.h"

namespace vantle {
namespace {

constexpr std::string_view kStampKey = "last_clean.json";
constexpr std::string_view kCleanLock = "storage_clean";

// The last "/"-separated element of a key.
std::string_view BaseName(std::string_view key) {
  size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

// Returns an error only when the context is done. A failed listing counts as nothing to clean.
Error deleteOldOCSPStaples(const context::Context& ctx, Storage& storage, const logger::Logger& l,
                           const timeutil::Time& now) {
  auto keys = storage.List(ctx, "ocsp", false);
  if (!keys.ok()) return {};
  for (const std::string& key : *keys) {
    if (ctx.Done()) return ctx.Err();
    auto data = storage.Load(ctx, key);
    if (!data.ok()) {
      l.Error("while deleting old OCSP staples, unable to load staple file", logger::Err(data.error()));
      continue;
    }
    auto next = OCSPNextUpdate(*data);
    // A staple that loads but cannot be parsed is deleted, whereas one that fails to load is left
    // in place.
    if (!next.ok()) {
      if (Error err = storage.Delete(ctx, key)) {
        l.Error("purging corrupt staple file", logger::String("storage_key", key), logger::Err(err));
      }
      continue;
    }
    // A staple without a next-update time has no known end and is deleted too. At exactly the
    // next-update instant it is still kept.
    if (next->IsZero() || now.After(*next)) {
      if (Error err = storage.Delete(ctx, key)) {
        l.Error("purging expired staple file", logger::String("storage_key", key), logger::Err(err));
      }
    }
  }
  return {};
}

// Whether the certificate under crt_key expired at least grace ago; errors say why
// it could not be read.
Result<bool> ExpiredBeyond(const context::Context& ctx, Storage& storage, const std::string& crt_key,
                           timeutil::Duration grace, const timeutil::Time& now, timeutil::Duration& expired_for) {
  auto pem = storage.Load(ctx, crt_key);
  if (!pem.ok()) return Errorf("loading certificate file %s: %v", crt_key, pem.error());
  auto der = DERBlocksFromPEM(*pem);
  if (der.empty()) return Errorf("certificate file %s does not contain PEM-encoded certificate", crt_key);
  X509Ptr cert = ParseDER(der[0]);
  if (!cert) return Errorf("certificate file %s is malformed; error parsing PEM: x509: malformed certificate", crt_key);
  timeutil::Time nb, na;
  CertTimes(cert, nb, na);
  expired_for = now.Sub(expiresAt(na));
  return expired_for >= grace;
}

// The name whose obtain and renewal lock guards a site folder: the first name of its
// metadata, else the folder's name.
std::string SiteLockName(const context::Context& ctx, Storage& storage, const std::string& base) {
  CertificateResource res;
  if (auto meta = storage.Load(ctx, base + ".json"); meta.ok() && !json::Unmarshal(*meta, res) && !res.SANs.empty()) {
    return "issue_cert_" + res.NamesKey();
  }
  return "issue_cert_" + std::string(BaseName(base));
}

// Walks issuer, site and file levels. A listing that fails below the top skips that branch, while
// a done context or an empty site folder that cannot be deleted ends the whole sweep with an
// error.
Error deleteExpiredCerts(const context::Context& ctx, const std::shared_ptr<Storage>& storage,
                         const logger::Logger& l, timeutil::Duration grace, const timeutil::Time& now) {
  auto issuers = storage->List(ctx, "certificates", false);
  if (!issuers.ok()) return {};
  for (const std::string& issuer_key : *issuers) {
    auto sites = storage->List(ctx, issuer_key, false);
    if (!sites.ok()) {
      l.Error("listing contents", logger::String("issuer_key", issuer_key), logger::Err(sites.error()));
      continue;
    }
    for (const std::string& site_key : *sites) {
      if (ctx.Done()) return ctx.Err();
      auto keys = storage->List(ctx, site_key, false);
      if (!keys.ok()) {
        l.Error("listing site contents", logger::String("site_key", site_key), logger::Err(keys.error()));
        continue;
      }
      for (const std::string& key : *keys) {
        const std::string_view base_name = BaseName(key);
        const size_t dot = base_name.rfind('.');
        // The npos test must come first, since substr with that position would throw.
        if (dot == std::string_view::npos || base_name.substr(dot) != ".crt") continue;
        timeutil::Duration expired_for;
        auto expired = ExpiredBeyond(ctx, *storage, key, grace, now, expired_for);
        if (!expired.ok()) {
          // One unreadable certificate must not stop the cleaning of the others.
          l.Error("skipping unreadable certificate", logger::String("asset_key", key), logger::Err(expired.error()));
          continue;
        }
        if (!*expired) continue;
        // Drops the four characters of ".crt", so x/a.test.crt becomes x/a.test, the common stem
        // of the key and metadata files.
        const std::string base = key.substr(0, key.size() - 4);
        // An obtain or renewal of this name may be replacing these files right now:
        // take its lock and look again before deleting.
        const std::string lock = SiteLockName(ctx, *storage, base);
        if (Error err = acquireLock(ctx, storage, lock)) {
          l.Error("unable to lock expired certificate", logger::String("asset_key", key), logger::Err(err));
          continue;
        }
        auto still = ExpiredBeyond(ctx, *storage, key, grace, now, expired_for);
        // A file that was renewed or has disappeared since the first check fails this one, and
        // nothing is deleted. The release below stands outside this branch so that the lock is
        // given back either way.
        if (still.ok() && *still) {
          l.Info("certificate expired beyond grace period; cleaning up", logger::String("asset_key", key),
                 logger::Duration("expired_for", expired_for), logger::Duration("grace_period", grace));
          for (const std::string& asset : {key, base + ".key", base + ".json"}) {
            l.Info("deleting asset because resource expired", logger::String("asset_key", asset));
            // A failed deletion does not stop the remaining assets from being tried.
            if (Error err = storage->Delete(ctx, asset)) {
              l.Error("could not clean up asset related to expired certificate", logger::String("base_name", base),
                      logger::String("related_asset", asset), logger::Err(err));
            }
          }
        }
        if (Error err = releaseLock(ctx, storage, lock)) {
          l.Error("unable to release lock", logger::String("lock", lock), logger::Err(err));
        }
      }
      // The folder is listed afresh, because a deletion may have failed or other files may be
      // stored there. It is removed only when nothing is left.
      auto left = storage->List(ctx, site_key, false);
      if (left.ok() && left->empty()) {
        l.Info("deleting site folder because key is empty", logger::String("site_key", site_key));
        if (Error err = storage->Delete(ctx, site_key)) return Errorf("deleting empty site folder %s: %v", site_key, err);
      }
    }
  }
  return {};
}

}  // namespace

// The lock is held from before the stamp is read until after the new one is written; otherwise two
// instances could both see an old stamp and both sweep. It is released by hand, so every return
// added after the acquisition must call release first.
Error CleanStorage(const context::Context& ctx, const std::shared_ptr<Storage>& storage,
                   const StorageCleanOptions& opts) {
  const logger::Logger l = (opts.Logger ? *opts.Logger : DefaultLogger().Named("clean_storage"))
                               .With(logger::String("storage", storage->String()));
  auto clock = opts.clock ? opts.clock : zorvex::acme::SystemClock();
  if (Error err = acquireLock(ctx, storage, kCleanLock)) return Errorf("unable to acquire %s lock: %v", kCleanLock, err);
  auto release = [&] {
    if (Error err = releaseLock(ctx, storage, kCleanLock)) l.Error("unable to release lock", logger::Err(err));
  };
  if (opts.MinInterval > timeutil::Duration()) {
    auto stamp = storage->Load(ctx, kStampKey);
    // A missing stamp means no cleaning has been recorded, and the sweep goes ahead. Other load
    // errors abort, since the time of the last run is then unknown.
    if (!stamp.ok() && !errors::Is(stamp.error(), ErrNotExist())) {
      release();
      return Errorf("loading last clean timestamp: %v", stamp.error());
    }
    if (stamp.ok()) {
      std::map<std::string, lastCleaned> payload;
      if (Error err = json::Unmarshal(*stamp, payload)) {
        release();
        return Errorf("decoding last clean data: %v", err);
      }
      const lastCleaned last = payload.count("tls") ? payload["tls"] : lastCleaned{};
      const timeutil::Time now = clock->Now();
      // With an interval of 24 hours, a stamp 3 hours old skips the run and one exactly 24 hours
      // old does not.
      if (now.Sub(last.Timestamp) < opts.MinInterval) {
        const timeutil::Time again = now.Add(opts.MinInterval);
        l.Info("storage cleaning happened too recently; skipping for now", logger::String("instance", last.InstanceID),
               logger::String("try_again", again.String()), logger::Duration("try_again_in", again.Sub(now)));
        release();
        return {};
      }
    }
  }
  l.Info("cleaning storage unit");
  if (opts.CleanOCSPStaples) {
    // Sweep errors are logged but not returned, and the stamp is still written, so the next
    // attempt also waits for the interval.
    if (Error err = deleteOldOCSPStaples(ctx, *storage, l, clock->Now())) {
      l.Error("deleting old OCSP staples", logger::Err(err));
    }
  }
  if (opts.CleanExpiredCerts) {
    if (Error err = deleteExpiredCerts(ctx, storage, l, opts.ExpiredGracePeriod, clock->Now())) {
      l.Error("deleting expired certificates staples", logger::Err(err));
    }
  }
  // The clock is read again here, so the interval counts from the end of the sweep. The stamp is
  // written even when MinInterval is zero, and it replaces the whole stored object.
  std::map<std::string, lastCleaned> payload{{"tls", lastCleaned{clock->Now(), opts.InstanceID}}};
  auto encoded = json::Marshal(payload);
  Error result;
  if (!encoded.ok()) {
    result = Errorf("encoding last cleaned info: %v", encoded.error());
  } else if (Error err = storage->Store(ctx, kStampKey, *encoded)) {
    result = Errorf("storing last clean info: %v", err);
  }
  release();
  return result;
}

}  // namespace vantle
