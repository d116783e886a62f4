// Loading certificates into the cache: managed ones from storage, unmanaged ones
// from the user's TLS certificates or PEM.

#include <fstream>
#include <sstream>

#include "platform/errors/errorf.h"
#include "vantle/config.h"
#include "vantle/ocsp.h"

namespace vantle {
namespace {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: no such file or directory", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A certificate that names no OCSP server is an ordinary case and is logged at debug level; other
// stapling failures are warnings. With null names the identifiers field is left out.
void LogStaplingError(const logger::Logger& l, const Error& err, const std::vector<std::string>* names) {
  const bool no_server = errors::Is(err, ErrNoOCSPServer());
  const logger::Field id = names ? logger::Strings("identifiers", *names) : logger::Skip();
  if (no_server) {
    l.Debug("stapling OCSP", logger::Err(err), id);
  } else {
    l.Warn("stapling OCSP", logger::Err(err), id);
  }
}

}  // namespace

// Builds the certificate from PEM, then tries to staple an OCSP response. Only bad PEM or key
// material fails the call; a stapling error is logged and the certificate is returned without it.
Result<Certificate> Config::makeCertificateWithOCSP(const context::Context& ctx, std::string_view cert_pem,
                                                    std::string_view key_pem) {
  auto cert = makeCertificate(cert_pem, key_pem);
  if (!cert.ok()) return cert.error();
  if (!OCSP.DisableStapling) {
    if (Error err = stapleOCSP(ctx, *this, cachedStorage(), *cert, cert_pem)) LogStaplingError(log(), err, &cert->Names);
  }
  return cert;
}

// Loads the stored resource for name from the given storage and turns it into a certificate marked
// as managed. Callers choose the storage, which lets them try a cached copy first or go to the
// main one.
Result<Certificate> Config::loadManagedCertificate(const context::Context& ctx, const std::string& name,
                                                   const std::shared_ptr<vantle::Storage>& storage) {
  auto res = loadCertResourceAnyIssuer(ctx, name, storage);
  if (!res.ok()) return res.error();
  auto cert = makeCertificateWithOCSP(ctx, res->CertificatePEM, res->PrivateKeyPEM);
  // Wraps both errors, so callers can test for ErrUnusableCertificate and still reach the cause. A
  // failure to load the resource is returned above without this mark, which keeps "not loadable"
  // apart from "loaded but unusable".
  if (!cert.ok()) return Errorf("%w: %w", ErrUnusableCertificate(), cert.error());
  cert->managed = true;
  cert->issuerKey = res->issuerKey;
  // Renewal information is optional: if the metadata cannot be read or has none, ari keeps its
  // default and the load still succeeds.
  if (auto data = res->getACMEData(); data.ok() && data->renewal_info) cert->ari = *data->renewal_info;
  return cert;
}

// Loads a managed certificate and puts it into the in-memory cache, reading through the local
// cache first. The name is transformed beforehand, so the storage lookup uses the same form in
// both attempts.
Result<Certificate> Config::CacheManagedCertificate(const context::Context& ctx, const std::string& raw_name) {
  const std::string name = transformSubject(ctx, nullptr, raw_name);
  auto cert = loadManagedCertificate(ctx, name, cachedStorage());
  // Only assets that loaded but could not be used justify a second attempt. Other errors, such as
  // a missing certificate, are returned at once, and without LocalCache there is no separate copy
  // to distrust.
  if (LocalCache && !cert.ok() && errors::Is(cert.error(), ErrUnusableCertificate())) {
    log().Warn("certificate assets from local cache are unusable; reloading from storage",
               logger::String("identifier", name), logger::Err(cert.error()));
    cert = loadManagedCertificate(ctx, name, certStorage());
  }
  if (!cert.ok()) return cert.error();
  // Passed without a move, because the event and the return value still need the certificate.
  certCache_->cacheCertificate(*cert);
  (void)emit(ctx, "cached_managed_cert", {{"sans", cert->Names}});
  return cert;
}

// Replaces a cached certificate with the one now in storage. If loading fails, the function
// returns before touching the cache, so the old certificate stays in use. old_cert must have at
// least one name, as the first one is the lookup key.
Result<Certificate> Config::reloadManagedCertificate(const context::Context& ctx, const Certificate& old_cert) {
  log().Info("reloading managed certificate", logger::Strings("identifiers", old_cert.Names));
  auto cert = loadManagedCertificate(ctx, old_cert.Names.front(), certStorage());
  if (!cert.ok()) {
    // Formats the cause as text with %v, so errors::Is on the result does not find the original
    // error.
    return Errorf("loading managed certificate for %v from storage: %v", old_cert.Names, cert.error().Message());
  }
  certCache_->replaceCertificate(old_cert, *cert);
  return cert;
}

// Judges the stored copy, not the certificate passed in, which supplies only its first name and so
// must have one. This tells a caller whether another process has already renewed it.
Result<bool> Config::managedCertInStorageNeedsRenewal(const context::Context& ctx, const Certificate& cert) const {
  auto res = loadCertResourceAnyIssuer(ctx, cert.Names.front(), certStorage());
  if (!res.ok()) return res.error();
  return managedCertNeedsRenewal(*res, false).needs;
}

// Caches a certificate supplied by the user and returns its hash. Expiry only causes a warning: an
// expired certificate is still stapled, announced and cached.
Result<std::string> Config::CacheUnmanagedTLSCertificate(const context::Context& ctx, const tls::Certificate& tc,
                                                         const std::vector<std::string>& tags) {
  auto cert = fillCertFromLeaf(tc);
  if (!cert.ok()) return cert.error();
  const timeutil::Time now = Now();
  if (now.After(cert->not_after)) {
    log().Warn("unmanaged certificate has expired", logger::String("not_after", cert->not_after.String()),
               logger::Strings("sans", cert->Names));
  } else if (cert->not_after.Sub(now) < timeutil::Hour * 24) {
    log().Warn("unmanaged certificate expires within 1 day", logger::String("not_after", cert->not_after.String()),
               logger::Strings("sans", cert->Names));
  }
  if (!OCSP.DisableStapling) {
    // There is no PEM text at hand for a TLS certificate, so an empty view is passed. Failures are
    // logged without identifiers.
    if (Error err = stapleOCSP(ctx, *this, cachedStorage(), *cert, {})) LogStaplingError(log(), err, nullptr);
  }
  (void)emit(ctx, "cached_unmanaged_cert", {{"sans", cert->Names}});
  cert->Tags = tags;
  // Copied first, because the move on the next line leaves cert unfit for reading.
  std::string hash = cert->hash;
  certCache_->cacheCertificate(std::move(*cert));
  return hash;
}

// Same result as the TLS variant, but starting from PEM and without the expiry warnings.
Result<std::string> Config::CacheUnmanagedCertificatePEMBytes(const context::Context& ctx, std::string_view cert_pem,
                                                              std::string_view key_pem,
                                                              const std::vector<std::string>& tags) {
  auto cert = makeCertificateWithOCSP(ctx, cert_pem, key_pem);
  if (!cert.ok()) return cert.error();
  cert->Tags = tags;
  std::string hash = cert->hash;
  // Hash and names are copied out before the move, since the event and the return value are needed
  // after it.
  std::vector<std::string> names = cert->Names;
  certCache_->cacheCertificate(std::move(*cert));
  (void)emit(ctx, "cached_unmanaged_cert", {{"sans", names}});
  return hash;
}

// Reads both files completely before anything is cached, so an unreadable certificate or key file
// leaves the cache unchanged. The certificate file is read first, and its error is the one
// reported if both fail.
Result<std::string> Config::CacheUnmanagedCertificatePEMFile(const context::Context& ctx,
                                                             const std::string& cert_file,
                                                             const std::string& key_file,
                                                             const std::vector<std::string>& tags) {
  auto cert_pem = ReadFile(cert_file);
  if (!cert_pem.ok()) return cert_pem.error();
  auto key_pem = ReadFile(key_file);
  if (!key_pem.ok()) return key_pem.error();
  return CacheUnmanagedCertificatePEMBytes(ctx, *cert_pem, *key_pem, tags);
}

// Caches a certificate and evicts those already indexed under any of its names. Everything that
// can fail happens before the lock is taken, so a bad PEM leaves the old certificates in place.
Result<std::string> Config::CacheUnmanagedCertificatePEMBytesAsReplacement(
    const context::Context& ctx, std::string_view cert_pem, std::string_view key_pem,
    const std::vector<std::string>& tags, const std::vector<std::string>& names) {
  auto cert = makeCertificateWithOCSP(ctx, cert_pem, key_pem);
  if (!cert.ok()) return cert.error();
  cert->Tags = tags;
  // Given names replace the certificate's own, both for the entry to be cached and for the search
  // for old ones. With names {"a.com"}, a certificate for a.com and b.com evicts only what is
  // indexed under a.com.
  if (!names.empty()) cert->Names = names;
  std::string hash = cert->hash;
  std::vector<std::string> sans = cert->Names;
  {
    Cache& c = *certCache_;
    // Held over removal and insertion together, so that no other holder of mu_ finds the names
    // without a certificate in between. The block ends before emit, which therefore runs without
    // the lock.
    std::unique_lock lock(c.mu_);
    for (const std::string& name : sans) {
      auto it = c.index_.find(name);
      if (it == c.index_.end()) continue;
      // A copy, so the loop stays valid even if removeCertificate changes the index list it came
      // from.
      const std::vector<std::string> hashes = it->second;
      for (const std::string& h : hashes) {
        auto found = c.cache_.find(h);
        if (found == c.cache_.end()) continue;
        // Also a copy: a reference into the map would dangle once the entry is erased.
        Certificate old = found->second;
        c.removeCertificate(old);
      }
    }
    // Called with mu_ already held by this function.
    c.unsyncedCacheCertificate(std::move(*cert));
  }
  (void)emit(ctx, "cached_unmanaged_cert", {{"sans", sans}, {"replacement", true}});
  return hash;
}

}  // namespace vantle
