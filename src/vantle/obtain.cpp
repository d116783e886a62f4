// Obtaining, renewing and revoking certificates: under the per-name storage lock
// shared by every instance, storage is consulted before and after the lock is held,
// so an instance that waited finds the other one's certificate and stops.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <random>

#include "platform/errors/errorf.h"
#include "platform/text/punycode.h"
#include "vantle/async.h"
#include "vantle/config.h"
#include "vantle/held_locks.h"
#include "vantle/keys.h"
#include "vantle/subjects.h"
#include "zorvex/acme/problem.h"

namespace vantle {
namespace {

// Joins the operation and the name with an underscore, so "issue_cert" and "example.com" give
// "issue_cert_example.com". Obtaining and renewing both go through WithIssueLock with the same
// operation, so for one name they exclude each other.
std::string lockKey(const std::string& op, const std::string& name) { return op + "_" + name; }

// The generator is not synchronized, so each thread gets its own, seeded once from the system on
// that thread's first call. It must be taken by reference, because a copy would leave the thread's
// sequence where it was and yield the same numbers again.
std::mt19937_64& Rng() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// Looks through the error for an ACME problem and logs that problem's own text. Errors without one
// go to the general error field.
logger::Field ErrorField(const Error& err) {
  if (const auto* p = errors::As<zorvex::acme::Problem>(err)) {
    return logger::String("error", p->Error());
  }
  return logger::Err(err);
}

// Re-encodes a DER request as PEM for event payloads. Input that does not parse gives an empty
// string instead of an error, so handlers may see an empty csr_pem.
std::string CSRToPEM(const std::string& der) {
  // The d2i call advances the pointer it is given, so it works on this local copy and not on the
  // string's own pointer.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  if (req == nullptr) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_REQ(bio, req);
  char* data = nullptr;
  // The data pointer refers to memory owned by the BIO, which is why the string is copied out
  // before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_REQ_free(req);
  return out;
}

bool IsURL(const std::string& s) {
  size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; i++) {
    const char c = s[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

// What is saved of a certificate an issuer issued for csr (DER) with the private key key_pem.
CertificateResource ResourceOfIssued(const std::string& csr, IssuedCertificate& issued, const std::string& key_pem,
                                     const std::string& issuer_key) {
  // SANs stays empty when the CSR cannot be read; that alone does not fail the issuance. The
  // certificate is moved out of issued, so callers must not read that member afterwards.
  CertificateResource res;
  auto sans = namesFromCSR(csr);
  if (sans.ok()) res.SANs = *sans;
  res.CertificatePEM = std::move(issued.Certificate);
  res.PrivateKeyPEM = key_pem;
  res.IssuerData = json::Raw(issued.Metadata);
  res.issuerKey = issuer_key;
  return res;
}

// The issued certificate's paths and the CSR, as the "cert_obtained" event gives them.
EventPayload ObtainedPayload(bool renewal, const std::string& name, const std::string& issuer_key,
                             const std::string& names_key, const std::string& csr_der) {
  KeyBuilder kb;
  return {{"renewal", renewal},
          {"identifier", name},
          {"issuer", issuer_key},
          {"storage_path", kb.CertsSitePrefix(issuer_key, names_key)},
          {"private_key_path", kb.SitePrivateKey(issuer_key, names_key)},
          {"certificate_path", kb.SiteCert(issuer_key, names_key)},
          {"metadata_path", kb.SiteMeta(issuer_key, names_key)},
          {"csr_pem", CSRToPEM(csr_der)}};
}

// Extends the lease of a lock that is already held, for storages that implement LockLeaseRenewer.
// For other storages it does nothing and reports success, so callers need not know which kind they
// have.
Error renewLockLease(const context::Context& ctx, const Config& cfg, const std::shared_ptr<Storage>& storage,
                     const std::string& lock, int attempt) {
  auto* renewer = dynamic_cast<LockLeaseRenewer*>(storage.get());
  if (renewer == nullptr) return {};
  // The attempt number indexes retryIntervals, so attempt 0 asks for a lease of retryIntervals[0].
  // A negative number, or one at or past the end of the table, falls back to maxRetryDuration,
  // which also keeps the index in range.
  const timeutil::Duration lease = attempt >= 0 && attempt < static_cast<int>(retryIntervals.size())
                                       ? retryIntervals[attempt]
                                       : maxRetryDuration;
  cfg.log().Named("renewLockLease").Debug("renewing lock lease", logger::String("lockKey", lock),
                                          logger::Int("attempt", attempt));
  if (Error err = renewer->RenewLockLease(ctx, lock, lease)) return err;
  recordHeldLock(lock, storage);
  return {};
}

// Holds the name's storage lock around op (retried through doWithRetry when asked).
Error WithIssueLock(const context::Context& ctx, const Config& cfg, const logger::Logger& l, const std::string& name,
                    bool retry, const std::function<Error(const context::Context&)>& attempt) {
  // The lock is taken once and covers all attempts, including the waiting between retries, so no
  // other holder can slip in between two tries. Callers must not already hold this name's lock.
  const std::string lock = lockKey("issue_cert", name);
  l.Info("acquiring lock", logger::String("identifier", name));
  if (Error err = acquireLock(ctx, cfg.Storage, lock)) return Errorf("unable to acquire lock '%s': %v", lock, err);
  l.Info("lock acquired", logger::String("identifier", name));
  // Wraps each attempt so that the lease is renewed before the work starts. AttemptCount gives
  // null when the context carries no attempt number, and then the lease is left alone. If renewal
  // fails, the attempt is not run and the lease error is its result.
  auto with_lease = [&](const context::Context& actx) -> Error {
    if (const int* n = AttemptCount(actx)) {
      if (Error err = renewLockLease(actx, cfg, cfg.Storage, lock, *n)) {
        return Errorf("unable to renew lock lease '%s': %v", lock, err);
      }
    }
    return attempt(actx);
  };
  // Captures by reference are fine here because both paths finish with the lambda before this
  // function returns.
  Error result = retry ? doWithRetry(ctx, l, cfg.GetClock(), with_lease) : with_lease(ctx);
  l.Info("releasing lock", logger::String("identifier", name));
  // A failed release is only logged. The caller gets the outcome of the work itself, so a
  // certificate that was saved is still reported as success.
  if (Error err = releaseLock(ctx, cfg.Storage, lock)) {
    l.Error("unable to unlock", logger::String("identifier", name), logger::String("lock_key", lock),
            logger::Err(err));
  }
  return result;
}

}  // namespace

// Builds and signs a PKCS #10 request for the names and returns it as DER. Names are converted to
// ASCII first and then sorted by form into IP, email, URI or DNS entries. With use_cn, one name
// goes into the subject instead of the SAN list. The key must be private, since it also signs the
// request.
Result<std::string> Config::generateCSR(const PrivateKey& key, const std::vector<std::string>& names,
                                        bool use_cn) const {
  X509_REQ* req = X509_REQ_new();
  std::unique_ptr<X509_REQ, void (*)(X509_REQ*)> guard(req, X509_REQ_free);
  GENERAL_NAMES* sans = sk_GENERAL_NAME_new_null();
  std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES*)> sans_guard(sans, GENERAL_NAMES_free);
  std::string cn;
  std::vector<std::string> dns, emails;
  for (const std::string& name : names) {
    auto ascii = text::HostToASCII(name);
    if (!ascii.ok()) return Errorf("converting identifier '%s' to ASCII: %v", name, ascii.error());
    const std::string& n = *ascii;
    // Only the first name that fits becomes the common name, and it is then left out of the SANs.
    // The limit of 64 is the X.509 maximum for this field: a name of 70 characters falls through
    // to the SAN branch, and the next shorter one is taken as common name.
    if (use_cn && cn.empty() && n.size() <= 64) {
      cn = n;
      continue;
    }
    GENERAL_NAME* g = nullptr;
    if (SubjectIsIP(n)) {
      ASN1_OCTET_STRING* ip = a2i_IPADDRESS(n.c_str());
      if (ip) {
        g = GENERAL_NAME_new();
        // The set0 call hands the value over to the GENERAL_NAME, and the push below hands that to
        // the stack. sans_guard therefore frees all of them, and none may be freed separately.
        GENERAL_NAME_set0_value(g, GEN_IPADD, ip);
      }
    } else {
      int type = GEN_DNS;
      // The order of tests matters: the at sign is looked for first, so a URI that contains one is
      // classed as an email. Whatever matches neither test ends up as a DNS name.
      if (n.find('@') != std::string::npos) {
        type = GEN_EMAIL;
        emails.push_back(n);
      } else if (n.find('/') != std::string::npos && IsURL(n)) {
        type = GEN_URI;
      } else {
        dns.push_back(n);
      }
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, n.data(), static_cast<int>(n.size()));
      g = GENERAL_NAME_new();
      GENERAL_NAME_set0_value(g, type, s);
    }
    if (g) sk_GENERAL_NAME_push(sans, g);
  }
  if (!cn.empty()) {
    // X509_REQ_get_subject_name returns the request's own name object, so adding the entry changes
    // the request directly.
    X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  }
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  // An empty SAN extension is not added. This happens when the only name went into the common
  // name.
  if (sk_GENERAL_NAME_num(sans) > 0) {
    sk_X509_EXTENSION_push(exts, X509V3_EXT_i2d(NID_subject_alt_name, 0, sans));
  }
  if (MustStaple) {
    static const unsigned char kStatusRequest[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, kStatusRequest, sizeof kStatusRequest);
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.24", 1);
    // The extension takes copies of the object identifier and the value, so both originals are
    // freed right after.
    sk_X509_EXTENSION_push(exts, X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value));
    ASN1_OBJECT_free(oid);
    ASN1_OCTET_STRING_free(value);
  }
  // The extensions are encoded into the request at this point, so the stack and its elements can
  // be released below. Anything to be added must be pushed before this line.
  if (sk_X509_EXTENSION_num(exts) > 0) X509_REQ_add_extensions(req, exts);
  const size_t extra = MustStaple ? 1 : 0;
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  log().Debug("created CSR", logger::Strings("identifiers", names), logger::Strings("san_dns_names", dns),
              logger::Strings("san_emails", emails), logger::String("common_name", cn),
              logger::Int("extra_extensions", extra));
  X509_REQ_set_pubkey(req, key.get());
  // Ed25519 does its own hashing, and OpenSSL requires a null digest for it. The other key types
  // sign over SHA-256. The public key, subject and extensions must be in place by now, because the
  // signature covers them.
  const EVP_MD* md = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_REQ_sign(req, key.get(), md) <= 0) return errors::New("signing certificate request failed");
  unsigned char* der = nullptr;
  // With a null output pointer, OpenSSL allocates the buffer itself, so it has to go back through
  // OPENSSL_free once copied.
  int n = i2d_X509_REQ(req, &der);
  if (n <= 0) return errors::New("encoding certificate request failed");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Proves that storage returns what was written before an issuer is asked for anything, so a broken
// storage shows up before a certificate is issued that could not be kept. It writes 10240 random
// bytes, reads them back, compares and deletes them.
Error Config::checkStorage(const context::Context& ctx) const {
  if (DisableStorageCheck) return {};
  // The random suffix keeps instances that test the same storage at the same time from overwriting
  // each other's value.
  const std::string key = "rw_test_" + std::to_string(Rng()() >> 1);
  std::string value(10240, '\0');
  for (char& c : value) c = static_cast<char>(Rng()());
  if (Error err = Storage->Store(ctx, key, value)) return err;
  auto loaded = Storage->Load(ctx, key);
  // The result is kept, not returned at once, so the test key is deleted after a failed or
  // differing load too. A failed delete is logged and does not change the result.
  Error result;
  if (!loaded.ok()) {
    result = loaded.error();
  } else if (*loaded != value) {
    result = Errorf("load yielded different value than was stored; expected %d bytes, got %d bytes of differing elements",
                    value.size(), loaded->size());
  }
  if (Error err = Storage->Delete(ctx, key)) {
    log().Error("deleting test key from storage", logger::String("key", key), logger::Err(err));
  }
  return result;
}

// The last argument is interactive, and obtainCert retries when it is false. The synchronous form
// therefore makes one attempt and returns its error, while the asynchronous form goes through
// doWithRetry.
Error Config::ObtainCertSync(const context::Context& ctx, const std::string& name) { return obtainCert(ctx, name, true); }
Error Config::ObtainCertAsync(const context::Context& ctx, const std::string& name) {
  return obtainCert(ctx, name, false);
}

// Obtains a certificate for the name unless storage already holds one from a configured issuer, in
// which case it returns success. The first lookup runs without the lock and spares the common case
// both the storage test and the locking. The attempt then repeats the lookup while the lock is
// held.
Error Config::obtainCert(const context::Context& ctx, const std::string& raw_name, bool interactive) {
  if (issuers().empty()) {
    return errors::New("no issuers configured; impossible to obtain or check for existing certificate in storage");
  }
  const logger::Logger l = log().Named("obtain");
  const std::string name = transformSubject(ctx, &l, raw_name);
  if (storageHasCertResourcesAnyIssuer(ctx, name)) return {};
  if (Error err = checkStorage(ctx)) return Errorf("failed storage check: %v - storage is probably misconfigured", err);

  auto attempt = [&](const context::Context& actx) -> Error {
    // Another instance may have saved the certificate while this one waited for the lock. The
    // lookup runs at the start of every attempt, so a retry stops here as well once a certificate
    // is present.
    if (storageHasCertResourcesAnyIssuer(actx, name)) {
      l.Info("certificate already exists in storage", logger::String("identifier", name));
      return {};
    }
    l.Info("obtaining certificate", logger::String("identifier", name));
    // A handler can veto the issuance by returning an error, which is why this event is sent
    // before a key is made or an issuer contacted. The results of the later events are ignored.
    if (Error err = emit(actx, "cert_obtaining", {{"identifier", name}})) {
      return Errorf("obtaining certificate aborted by event handler: %w", err);
    }
    PrivateKey key;
    std::string key_pem;
    // A local copy, because the order may be changed below for this attempt only.
    std::vector<std::shared_ptr<Issuer>> list = issuers();
    if (ReusePrivateKeys) {
      KeyBuilder kb;
      auto names_key = StorageNamesKey(name);
      if (!names_key.ok()) return names_key.error();
      // Takes the first stored key found in issuer order. A key that does not exist moves the
      // search on to the next issuer, but any other load or decode error ends the attempt, so a
      // storage fault does not silently lead to a new key.
      for (size_t i = 0; i < list.size(); i++) {
        auto pem = Storage->Load(actx, kb.SitePrivateKey(list[i]->IssuerKey(), *names_key));
        if (!pem.ok()) {
          if (errors::Is(pem.error(), ErrNotExist())) continue;
          return Errorf("loading existing private key for reuse with issuer %s: %v", list[i]->IssuerKey(),
                        pem.error());
        }
        auto decoded = PEMDecodePrivateKey(*pem);
        if (!decoded.ok()) return decoded.error();
        key = *decoded;
        key_pem = *pem;
        // Moves the issuer whose key was found to the front and keeps the order of the others.
        // With issuers A, B, C and the key found at index 2, the list becomes C, A, B. The loop
        // must end here, since the indices no longer match.
        std::rotate(list.begin(), list.begin() + static_cast<long>(i), list.begin() + static_cast<long>(i) + 1);
        break;
      }
    }
    if (IssuerPolicy == "first_random") std::shuffle(list.begin(), list.end(), Rng());
    // Reached without a key when reuse is off or no issuer had one stored. All issuers tried in
    // this attempt then share the one new key, so key_pem fits whichever of them succeeds.
    if (key.empty()) {
      auto k = KeySource->GenerateKey();
      if (!k.ok()) return k.error();
      auto pem = PEMEncodePrivateKey(*k);
      if (!pem.ok()) return pem.error();
      key = *k;
      key_pem = *pem;
    }
    auto csr = generateCSR(key, {name}, false);
    if (!csr.ok()) return csr.error();
    std::vector<std::string> tried;
    Error last;
    std::shared_ptr<Issuer> used;
    IssuedCertificate issued;
    // Tries the issuers in order until one succeeds. A failed PreCheck counts as a failure of that
    // issuer and moves on to the next without calling Issue.
    for (size_t i = 0; i < list.size(); i++) {
      const auto& issuer = list[i];
      tried.push_back(issuer->IssuerKey());
      l.Debug(text::Sprintf("trying issuer %d/%d", i + 1, issuers().size()),
              logger::String("issuer", issuer->IssuerKey()));
      if (auto* pc = dynamic_cast<PreChecker*>(issuer.get())) {
        if (Error err = pc->PreCheck(actx, {name}, interactive)) {
          last = err;
          continue;
        }
      }
      std::string this_csr = *csr;
      // This issuer is sent a request with the name in the subject's common name. The copy leaves
      // csr as it was for the issuers that follow.
      if (issuer->IssuerKey() == "ostrel") {
        auto cn_csr = generateCSR(key, {name}, true);
        if (!cn_csr.ok()) return cn_csr.error();
        this_csr = *cn_csr;
      }
      auto result = issuer->Issue(actx, this_csr);
      if (result.ok()) {
        used = issuer;
        issued = std::move(*result);
        break;
      }
      last = result.error();
      l.Error("could not get certificate from issuer", logger::String("identifier", name),
              logger::String("issuer", issuer->IssuerKey()), ErrorField(last));
    }
    // Every pass that does not succeed sets last, so an error is available here. It is wrapped,
    // which leaves the issuer's own error reachable for the caller.
    if (!used) {
      (void)emit(actx, "cert_failed",
                 {{"renewal", false}, {"identifier", name}, {"issuers", tried}, {"error", last}});
      return Errorf("[%s] Obtain: %w", name, last);
    }
    // Uses the SAN form of the request even if the issuer received the common name form, so that
    // the recorded SANs are read from a request that carries the name as a SAN.
    CertificateResource res = ResourceOfIssued(*csr, issued, key_pem, used->IssuerKey());
    if (Error err = saveCertResource(actx, *used, res)) return Errorf("[%s] Obtain: saving assets: %v", name, err);
    l.Info("certificate obtained successfully", logger::String("identifier", name),
           logger::String("issuer", used->IssuerKey()));
    auto names_key = StorageNamesKey(res.NamesKey());
    (void)emit(actx, "cert_obtained",
               ObtainedPayload(false, name, used->IssuerKey(), names_key.ok() ? *names_key : res.NamesKey(), *csr));
    return {};
  };
  return WithIssueLock(ctx, *this, l, name, !interactive, attempt);
}

// Synchronous renewal makes a single attempt and is interactive; the asynchronous form below is
// retried and not interactive.
Error Config::RenewCertSync(const context::Context& ctx, const std::string& name, bool force) {
  return renewCert(ctx, name, force, false, true);
}
Error Config::RenewCertAsync(const context::Context& ctx, const std::string& name, bool force) {
  return renewCert(ctx, name, force, true, false);
}

// Renews the stored certificate, or obtains a new one if no configured issuer has any stored. The
// async flag selects retries, while interactive is only passed on to PreCheck and obtainCert.
Error Config::renewCert(const context::Context& ctx, const std::string& raw_name, bool force, bool async,
                        bool interactive) {
  if (issuers().empty()) {
    return errors::New("no issuers configured; impossible to renew or check existing certificate in storage");
  }
  const logger::Logger l = log().Named("renew");
  const std::string name = transformSubject(ctx, &l, raw_name);
  if (!storageHasCertResourcesAnyIssuer(ctx, name)) {
    l.Info("certificate resources not found in storage for any configured issuer (issuer may have changed); obtaining "
           "a new certificate instead of renewing",
           logger::String("identifier", name));
    // Must happen before the lock is taken, because obtainCert acquires the same lock itself.
    // Asynchronous callers pass interactive as false, so the work is still retried there.
    return obtainCert(ctx, name, interactive);
  }
  if (Error err = checkStorage(ctx)) return Errorf("failed storage check: %v - storage is probably misconfigured", err);

  auto attempt = [&](const context::Context& actx_in) -> Error {
    context::Context actx = actx_in;
    // Loads the certificate afresh under the lock, in every attempt, so a renewal finished by
    // another instance is seen. Without force the attempt then ends in success at the check below.
    auto res = loadCertResourceAnyIssuer(actx, name, certStorage());
    if (!res.ok()) return res.error();
    const RenewalCheck check = managedCertNeedsRenewal(*res, false);
    if (!check.needs) {
      if (!force) {
        l.Info("certificate appears to have been renewed already", logger::String("identifier", name),
               logger::Duration("remaining", check.remaining));
        return {};
      }
      l.Info("certificate does not need to be renewed, but renewal is being forced", logger::String("identifier", name),
             logger::Duration("remaining", check.remaining));
    }
    l.Info("renewing certificate", logger::String("identifier", name), logger::Duration("remaining", check.remaining));
    if (Error err = emit(actx, "cert_obtaining",
                         {{"renewal", true}, {"identifier", name}, {"forced", force},
                          {"remaining", check.remaining}, {"issuer", res->issuerKey}})) {
      return Errorf("renewing certificate aborted by event handler: %w", err);
    }
    PrivateKey key;
    // With key reuse the stored PEM is saved again unchanged; otherwise it is replaced below
    // together with the new key. The two variables must always describe the same key.
    std::string key_pem = res->PrivateKeyPEM;
    if (ReusePrivateKeys) {
      auto k = PEMDecodePrivateKey(res->PrivateKeyPEM);
      if (!k.ok()) return k.error();
      key = *k;
    } else {
      auto k = KeySource->GenerateKey();
      if (!k.ok()) return k.error();
      auto pem = PEMEncodePrivateKey(*k);
      if (!pem.ok()) return pem.error();
      key = *k;
      key_pem = *pem;
    }
    auto csr = generateCSR(key, {name}, false);
    if (!csr.ok()) return csr.error();
    // Stays empty when ARI is disabled or the stored ACME data cannot be read, and then no issuer
    // is told that a certificate is being replaced.
    std::string stored_ca;
    if (!DisableARI) {
      if (auto data = res->getACMEData(); data.ok()) stored_ca = data->ca;
    }
    std::vector<std::string> tried;
    Error last;
    std::shared_ptr<Issuer> used;
    IssuedCertificate issued;
    for (const auto& issuer : issuers()) {
      std::string this_csr = *csr;
      if (issuer->IssuerKey() == "ostrel") {
        auto cn_csr = generateCSR(key, {name}, true);
        if (!cn_csr.ok()) return cn_csr.error();
        this_csr = *cn_csr;
      }
      tried.push_back(issuer->IssuerKey());
      if (auto* pc = dynamic_cast<PreChecker*>(issuer.get())) {
        if (Error err = pc->PreCheck(actx, {name}, interactive)) {
          last = err;
          continue;
        }
      }
      if (!stored_ca.empty() && check.leaf) {
        // The replaced certificate is named only to the CA that issued it, compared by directory
        // URL, because another CA would not know that certificate and could refuse the order.
        if (auto* acme = dynamic_cast<ACMEIssuerInfo*>(issuer.get()); acme && acme->CADirectory() == stored_ca) {
          actx = context::WithValue(actx, kARIReplacesKey, check.leaf);
        }
      }
      auto result = issuer->Issue(actx, this_csr);
      if (result.ok()) {
        used = issuer;
        issued = std::move(*result);
        break;
      }
      last = result.error();
      l.Error("could not get certificate from issuer", logger::String("identifier", name),
              logger::String("issuer", issuer->IssuerKey()), ErrorField(last));
    }
    if (!used) {
      (void)emit(actx, "cert_failed",
                 {{"renewal", true}, {"identifier", name}, {"remaining", check.remaining}, {"issuers", tried},
                  {"error", last}});
      return Errorf("[%s] Renew: %w", name, last);
    }
    CertificateResource fresh = ResourceOfIssued(*csr, issued, key_pem, used->IssuerKey());
    if (Error err = saveCertResource(actx, *used, fresh)) return Errorf("[%s] Renew: saving assets: %v", name, err);
    l.Info("certificate renewed successfully", logger::String("identifier", name),
           logger::String("issuer", used->IssuerKey()));
    auto names_key = StorageNamesKey(fresh.NamesKey());
    EventPayload payload =
        ObtainedPayload(true, name, used->IssuerKey(), names_key.ok() ? *names_key : fresh.NamesKey(), *csr);
    // This is the time the old certificate had left, measured before renewal, not the lifetime of
    // the new one.
    payload["remaining"] = check.remaining;
    (void)emit(actx, "cert_obtained", payload);
    return {};
  };
  return WithIssueLock(ctx, *this, l, name, async, attempt);
}

// Revokes and then deletes the certificate of each configured issuer in turn. The first error ends
// the loop, so issuers handled before it are already revoked and cleaned up while later ones are
// untouched. Every issuer must support revocation and have a certificate stored for the name.
Error Config::RevokeCert(const context::Context& ctx, const std::string& name, int reason) {
  const auto& list = issuers();
  KeyBuilder kb;
  for (size_t i = 0; i < list.size(); i++) {
    auto* revoker = dynamic_cast<Revoker*>(list[i].get());
    if (revoker == nullptr) return Errorf("issuer %d (%s) is not a Revoker", i, list[i]->IssuerKey());
    auto res = loadCertResource(ctx, *list[i], name, certStorage());
    if (!res.ok()) return res.error();
    auto names_key = StorageNamesKey(name);
    if (!names_key.ok()) return names_key.error();
    // Checked before the issuer is contacted, so a missing key leaves the certificate unrevoked
    // and its files in place.
    if (!Storage->Exists(ctx, kb.SitePrivateKey(list[i]->IssuerKey(), *names_key))) {
      return Errorf("private key not found for %s", res->SANs);
    }
    if (Error err = revoker->Revoke(ctx, *res, reason)) return Errorf("issuer %d (%s): %v", i, list[i]->IssuerKey(), err);
    // Deletion follows a successful revocation only, so the certificate and key remain available
    // for another try if the issuer refuses.
    if (Error err = deleteSiteAssets(ctx, list[i]->IssuerKey(), name)) {
      return Errorf("certificate revoked, but unable to fully clean up assets from issuer %s: %v", list[i]->IssuerKey(),
                    err);
    }
  }
  return {};
}

// Removes the certificate, key and metadata first and the folder that held them last. It stops at
// the first failure, and the message tells which item was being deleted; those after it remain in
// storage.
Error Config::deleteSiteAssets(const context::Context& ctx, const std::string& issuer_key, const std::string& name) {
  auto names_key = StorageNamesKey(name);
  if (!names_key.ok()) return names_key.error();
  KeyBuilder kb;
  auto storage = certStorage();
  if (Error err = storage->Delete(ctx, kb.SiteCert(issuer_key, *names_key))) return Errorf("deleting certificate file: %v", err);
  if (Error err = storage->Delete(ctx, kb.SitePrivateKey(issuer_key, *names_key))) return Errorf("deleting private key: %v", err);
  if (Error err = storage->Delete(ctx, kb.SiteMeta(issuer_key, *names_key))) return Errorf("deleting metadata file: %v", err);
  if (Error err = storage->Delete(ctx, kb.CertsSitePrefix(issuer_key, *names_key))) {
    return Errorf("deleting site asset folder: %v", err);
  }
  return {};
}

}  // namespace vantle
