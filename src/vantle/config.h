/*
 * Ties pluggable certificate roles (issuing, pre-checking, revoking, renewal advice,
 * handshake-time sources, selection) to storage and a shared cache through one object. A caller
 * fills the public fields of a Config and passes it to New, and the bound copy it gets back does
 * the work. Certificates move through the methods in two forms: a CertificateResource is saved to
 * and loaded from storage, while a Certificate is what gets cached, checked for renewal and picked
 * for a handshake. Failures come back as Error or Result values, so callers have to test them
 * before using a value.
 */
#pragma once
// Config: the certificate manager's working object for one set of management
// settings (one per automation policy), bound to the shared Cache. Obtains, renews,
// revokes, loads and selects certificates; New fills unset settings from DefaultConfig.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/logger/logger.h"
#include "vantle/cache.h"
#include "vantle/crypto.h"
#include "vantle/resources.h"
#include "vantle/storage.h"
#include "zorvex/acme/order.h"

namespace vantle {

using EventPayload = std::map<std::string, std::any>;

// Holds no private key: Issue is given only the signed request, so the key stays with whoever made
// the request and has to be joined with this chain before the certificate can serve.
struct IssuedCertificate {
  std::string Certificate;  // PEM chain, leaf first
  std::string Metadata;     // JSON stored as the resource's issuer data
};

class Issuer {
 public:
  virtual ~Issuer() = default;
  // csr_der: the signed request in DER.
  virtual Result<IssuedCertificate> Issue(const context::Context& ctx, const std::string& csr_der) = 0;
  // deleteSiteAssets takes a key of this kind to say whose assets to remove, so two issuers
  // returning the same text could not be told apart there.
  virtual std::string IssuerKey() const = 0;
};
// Does not derive from Issuer, so a class can take on this role by itself or next to Issuer
// through multiple inheritance, and an issuer with nothing to check in advance need not implement
// it.
class PreChecker {
 public:
  virtual ~PreChecker() = default;
  virtual Error PreCheck(const context::Context& ctx, const std::vector<std::string>& names, bool interactive) = 0;
};
class Revoker {
 public:
  virtual ~Revoker() = default;
  // Works on the stored form of the certificate, unlike GetRenewalInfo below, which works on the
  // loaded form.
  virtual Error Revoke(const context::Context& ctx, const CertificateResource& cert, int reason) = 0;
};
class RenewalInfoGetter {
 public:
  virtual ~RenewalInfoGetter() = default;
  // The RenewalInfo type returned here is also what certNeedsRenewal takes beside the leaf, which
  // is how a CA's advice can weigh in the renewal decision.
  virtual Result<zorvex::acme::RenewalInfo> GetRenewalInfo(const context::Context& ctx, const Certificate& cert) = 0;
};
// Marks an issuer whose CA is an ACME directory (the renewal names the replaced leaf).
class ACMEIssuerInfo {
 public:
  virtual ~ACMEIssuerInfo() = default;
  virtual std::string CADirectory() const = 0;
};

// External certificate source asked at handshakes.
class Manager {
 public:
  virtual ~Manager() = default;
  // There are three outcomes to keep apart: an error, a success holding an empty optional (this
  // source has no certificate to give), and a success holding a certificate. Test ok first and the
  // optional second.
  virtual Result<std::optional<tls::Certificate>> GetCertificate(const context::Context& ctx,
                                                                  const tls::ClientHelloInfo& hello) = 0;
};

// The mutex makes this type neither copyable nor movable, which is why Config holds it through a
// shared_ptr instead of by value.
struct OnDemandConfig {
  // An empty std::function throws when called, so test it before use. The answer is an Error and
  // not a bool, which lets a refusal carry its reason.
  std::function<Error(const context::Context&, const std::string&)> DecisionFunc;
  std::vector<std::shared_ptr<Manager>> Managers;

  // Names managed through ManageAsync/ManageSync while on-demand is set.
  bool Allowed(const std::string& name) const;
  // Adds to a set, so allowing the same name twice leaves one entry.
  void Allow(const std::vector<std::string>& names);

 private:
  // Mutable so that the const method Allowed can lock it while another thread is inside Allow.
  mutable std::mutex mu_;
  // The set compares strings byte for byte: Example.com and example.com are two entries unless
  // names are brought to one form before they get here.
  std::set<std::string> hostAllowlist_;
};

struct OCSPConfig {
  bool DisableStapling = false;
  std::map<std::string, std::string> ResponderOverrides;
  timeutil::Duration Timeout;  // 0: 10 seconds for the whole fetch
};

class CertificateSelector {
 public:
  virtual ~CertificateSelector() = default;
  // Returns a Certificate by value, not an index into choices, and can return an error in place of
  // a choice.
  virtual Result<Certificate> SelectCertificate(const tls::ClientHelloInfo& hello,
                                                const std::vector<Certificate>& choices) = 0;
};

using EventFunc = std::function<Error(const context::Context&, const std::string&, const EventPayload&)>;

// Methods can obtain an owning pointer to their own object through shared_from_this, for instance
// to keep it alive during background work. That needs an object already owned by a shared_ptr, as
// New returns; on a plain local Config the call throws std::bad_weak_ptr.
class Config : public std::enable_shared_from_this<Config> {
 public:
  double RenewalWindowRatio = 0;
  EventFunc OnEvent;
  std::function<bool(const std::string&)> ShouldEmitFunc;
  std::string DefaultServerName;
  std::string FallbackServerName;
  // Copying a Config copies the pointer and not the object. Two configs made from the same
  // settings therefore share one allowlist, and a name allowed through the first is allowed for
  // the second too.
  std::shared_ptr<OnDemandConfig> OnDemand;
  bool MustStaple = false;
  // Optional so that a list nobody set differs from a list set to be empty. Check has_value before
  // reading it, and do not treat the two states as the same.
  std::optional<std::vector<std::shared_ptr<Issuer>>> Issuers;
  bool LoadFirstUsableCert = false;
  std::string IssuerPolicy;
  bool ReusePrivateKeys = false;
  std::shared_ptr<KeyGenerator> KeySource;
  std::shared_ptr<CertificateSelector> CertSelection;
  OCSPConfig OCSP;
  // The field has the same name as its type, so within this class the type has to be written
  // vantle::Storage; plain Storage means the field. The same holds for LocalCache's type and the
  // storage parameters below.
  std::shared_ptr<vantle::Storage> Storage;
  std::shared_ptr<vantle::Storage> LocalCache;
  bool DisableStorageCheck = false;
  std::function<std::string(const context::Context&, const std::string&)> SubjectTransformer;
  bool DisableARI = false;
  // Must hold a value before log() runs, because log() dereferences the optional without a check.
  std::optional<logger::Logger> Logger;
  std::shared_ptr<Clock> clock;  // unset: the cache's clock when New runs

  // A copy of settings completed from DefaultConfig and bound to cache.
  static ConfigPtr New(const std::shared_ptr<Cache>& cache, const Config& settings);

  // Returns a reference into this Config, valid only as long as the Config lives; copy the
  // shared_ptr to keep the cache longer. It is null on a Config that was filled in by hand and not
  // bound to a cache.
  const std::shared_ptr<Cache>& certCache() const { return certCache_; }
  const logger::Logger& log() const { return *Logger; }
  timeutil::Time Now() const;
  Clock& GetClock() const;
  const std::vector<std::shared_ptr<Issuer>>& issuers() const;

  // --- events and views ---
  Error emit(const context::Context& ctx, const std::string& name, const EventPayload& payload) const;
  // Needs only the event's name, so it can be asked before the work of building an EventPayload.
  bool shouldEmit(const std::string& name) const;
  // Hands out the Storage field itself and never looks at LocalCache, so use it where the
  // authoritative copy matters. The pointer is null if Storage was not set.
  std::shared_ptr<vantle::Storage> groundTruthStorage() const { return Storage; }
  std::shared_ptr<vantle::Storage> certStorage() const;
  std::shared_ptr<vantle::Storage> cachedStorage() const;
  std::string transformSubject(const context::Context& ctx, const logger::Logger* l, const std::string& name) const;

  // --- renewal decisions ---
  bool certNeedsRenewal(const X509Ptr& leaf, const zorvex::acme::RenewalInfo& ari, bool emit_logs) const;
  // Passes the certificate's own leaf and renewal info on with logging switched on; call
  // certNeedsRenewal directly with emit_logs false for a quiet check.
  bool NeedsRenewal(const Certificate& cert) const { return certNeedsRenewal(cert.leaf, cert.ari, true); }
  // needs starts out false and leaf null, so a result returned before either is filled in reads as
  // "no renewal" with no leaf to look at.
  struct RenewalCheck {
    timeutil::Duration remaining;
    X509Ptr leaf;
    bool needs = false;
  };
  RenewalCheck managedCertNeedsRenewal(const CertificateResource& res, bool emit_logs) const;

  // --- storage resources ---
  Error saveCertResource(const context::Context& ctx, const Issuer& issuer, CertificateResource cert) const;
  // The storage is a parameter so that one loader can serve any of the views above; the caller
  // decides which copy is read.
  Result<CertificateResource> loadCertResource(const context::Context& ctx, const Issuer& issuer,
                                               const std::string& names_key,
                                               const std::shared_ptr<vantle::Storage>& storage) const;
  Result<CertificateResource> loadCertResourceAnyIssuer(const context::Context& ctx, const std::string& names_key,
                                                        const std::shared_ptr<vantle::Storage>& storage) const;
  // A bool has no room for an error. A caller that has to know why a lookup failed needs
  // loadCertResource, which returns one.
  bool storageHasCertResources(const context::Context& ctx, const Issuer& issuer, const std::string& name) const;
  bool storageHasCertResourcesAnyIssuer(const context::Context& ctx, const std::string& name) const;

  // --- loading into the cache ---
  Result<Certificate> CacheManagedCertificate(const context::Context& ctx, const std::string& name);
  Result<Certificate> reloadManagedCertificate(const context::Context& ctx, const Certificate& old_cert);
  Result<bool> managedCertInStorageNeedsRenewal(const context::Context& ctx, const Certificate& cert) const;
  // Takes its storage from the caller, while CacheManagedCertificate and reloadManagedCertificate
  // leave that choice to the config.
  Result<Certificate> loadManagedCertificate(const context::Context& ctx, const std::string& name,
                                             const std::shared_ptr<vantle::Storage>& storage);
  Result<std::string> CacheUnmanagedTLSCertificate(const context::Context& ctx, const tls::Certificate& cert,
                                                   const std::vector<std::string>& tags);
  // The PEM arguments are views, so the text behind them must stay alive until the call returns.
  Result<std::string> CacheUnmanagedCertificatePEMBytes(const context::Context& ctx, std::string_view cert_pem,
                                                        std::string_view key_pem,
                                                        const std::vector<std::string>& tags);
  Result<std::string> CacheUnmanagedCertificatePEMFile(const context::Context& ctx, const std::string& cert_file,
                                                       const std::string& key_file,
                                                       const std::vector<std::string>& tags);
  Result<std::string> CacheUnmanagedCertificatePEMBytesAsReplacement(const context::Context& ctx,
                                                                     std::string_view cert_pem,
                                                                     std::string_view key_pem,
                                                                     const std::vector<std::string>& tags,
                                                                     const std::vector<std::string>& names);
  Result<Certificate> makeCertificateWithOCSP(const context::Context& ctx, std::string_view cert_pem,
                                              std::string_view key_pem);

  // --- obtaining, renewing, revoking ---
  Error ObtainCertSync(const context::Context& ctx, const std::string& name);
  Error ObtainCertAsync(const context::Context& ctx, const std::string& name);
  Error RenewCertSync(const context::Context& ctx, const std::string& name, bool force);
  Error RenewCertAsync(const context::Context& ctx, const std::string& name, bool force);
  Error RevokeCert(const context::Context& ctx, const std::string& name, int reason);
  Error checkStorage(const context::Context& ctx) const;
  Result<std::string> generateCSR(const PrivateKey& key, const std::vector<std::string>& names,
                                  bool use_cn) const;

  // --- managing names ---
  Error ManageSync(const context::Context& ctx, const std::vector<std::string>& names);
  Error ManageAsync(const context::Context& ctx, const std::vector<std::string>& names);
  // Manages the identifiers synchronously and gives their certificates.
  Result<std::vector<tls::Certificate>> ClientCredentials(const context::Context& ctx,
                                                          const std::vector<std::string>& identifiers);

  // --- handshakes ---
  Result<tls::Certificate> GetCertificate(const tls::ClientHelloInfo& hello);
  Result<tls::Certificate> GetCertificateWithContext(const context::Context& ctx, const tls::ClientHelloInfo& hello);
  // A server configuration whose certificate callback is GetCertificate, offering "acme-tls/1".
  std::shared_ptr<tls::Config> TLSConfig();
  // The challenge to answer for identifier: this process's, else one in storage.
  Result<std::pair<zorvex::acme::Challenge, bool>> getACMEChallengeInfo(const context::Context& ctx,
                                                                        const std::string& identifier,
                                                                        bool distributed) const;

 private:
  Error obtainCert(const context::Context& ctx, const std::string& name, bool interactive);
  // Three bools stand side by side, so swapping two at a call site still compiles. Keep to the
  // order force, async, interactive.
  Error renewCert(const context::Context& ctx, const std::string& name, bool force, bool async, bool interactive);
  Error deleteSiteAssets(const context::Context& ctx, const std::string& issuer_key, const std::string& name);
  Error manageAll(const context::Context& ctx, const std::vector<std::string>& names, bool async);
  Error manageOne(const context::Context& ctx, const std::string& name, bool async);
  Result<Certificate> getCertDuringHandshake(const context::Context& ctx, const tls::ClientHelloInfo& hello,
                                             bool load_or_obtain);
  // Both flags start false, which stands for a lookup that found nothing. cert exists as an object
  // even then, so look at the flags before using it.
  struct CacheHit {
    Certificate cert;
    bool matched = false, defaulted = false;
  };
  CacheHit getCertificateFromCache(const tls::ClientHelloInfo& hello);
  bool selectCert(const tls::ClientHelloInfo& hello, const std::string& name, Certificate& out);
  Result<Certificate> getCertFromAnyCertManager(const context::Context& ctx, const tls::ClientHelloInfo& hello);
  Error checkIfCertShouldBeObtained(const context::Context& ctx, const std::string& name);
  Result<Certificate> obtainOnDemandCertificate(const context::Context& ctx, const std::string& name);
  // The certificate passed in is const and stays as it was. Any replacement arrives only in the
  // result, so the handshake has to go on with the returned certificate.
  Result<Certificate> handshakeMaintenance(const context::Context& ctx, const tls::ClientHelloInfo& hello,
                                           const Certificate& cert);

  // Shared ownership: the cache lives at least as long as any Config bound to it. The field is
  // private and has no setter, which keeps the binding in the hands of New.
  std::shared_ptr<Cache> certCache_;
};

// The template New completes settings from (process-wide; set at start-up only).
Config& DefaultConfig();

// The context key under which a renewal carries the leaf (X509Ptr) it replaces.
extern const char kARIReplacesKey[];

}  // namespace vantle
