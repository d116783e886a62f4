// Certificate selection during TLS handshakes, on-demand issuance and the renewal of
// certificates found due at a handshake.

#include "vantle/handshake.h"

#include <condition_variable>

#include "platform/errors/errorf.h"
#include "platform/task/blocking.h"
#include "platform/text/punycode.h"
#include "vantle/async.h"
#include "vantle/config.h"
#include "vantle/keys.h"
#include "vantle/subjects.h"
#include "zorvex/tlsalpn01.h"

namespace vantle {
namespace {

// Challenges are kept under the exact identifier given to SetActiveChallenge. mu guards by_id, and
// the functions below take it themselves, so their callers must not hold it.
struct ActiveChallenges {
  std::mutex mu;
  std::map<std::string, zorvex::acme::Challenge> by_id;
};
// Allocated once and never freed, so threads still running while statics are destroyed can go on
// using the table.
ActiveChallenges& active() {
  static auto* a = new ActiveChallenges();
  return *a;
}

// One issuance in progress per name: later handshakes for the name wait for it.
struct Issuance {
  // The context serves as a one-shot broadcast: cancelling it through second wakes every waiter on
  // first at once. Waiters hold the Issuance by shared_ptr, so it outlives its removal from the
  // table.
  std::pair<context::Context, context::CancelFunc> done = context::WithCancel(context::Background());
  Error err;  // written before done is cancelled
};
// An entry exists just while its issuance runs. mu covers the table lookups and not the issuance
// itself, so slow work for one name doesn't block handshakes for others.
struct Issuances {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Issuance>> by_name;
};
Issuances& issuances() {
  static auto* i = new Issuances();
  return *i;
}

const char kHelloKey[] = "vantle:ClientHelloInfo";

// Gives the address the client connected to, used as a lookup name when the client sends no server
// name. Without a connection the result is empty, which callers take as no address.
std::string LocalIP(const tls::ClientHelloInfo& hello) {
  if (hello.conn == nullptr) return {};
  std::string addr = hello.conn->LocalAddr().String();
  std::string host = hostOnly(addr);
  // An IPv6 zone names a local interface and is no part of a certificate's address, so
  // fe80::1%eth0 is cut to fe80::1.
  if (size_t pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  return host;
}

}  // namespace

// Trims on the view before making the one copy, then lowers byte by byte: "  Allowed.Demand.TEST "
// becomes "allowed.demand.test". The casts to unsigned char matter, because isspace and tolower
// are undefined for negative char values.
std::string NormalizedName(std::string_view name) {
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A second call for the same identifier replaces the earlier challenge, and a single clear then
// removes it.
void SetActiveChallenge(const std::string& identifier, const zorvex::acme::Challenge& chal) {
  std::lock_guard lock(active().mu);
  active().by_id[identifier] = chal;
}

void ClearActiveChallenge(const std::string& identifier) {
  std::lock_guard lock(active().mu);
  active().by_id.erase(identifier);
}

// Returns a copy, so the caller can use the challenge after the lock is gone and even after it has
// been cleared.
std::optional<zorvex::acme::Challenge> GetACMEChallenge(const std::string& identifier) {
  std::lock_guard lock(active().mu);
  // The lookup goes through hostOnly while storing does not, so entries have to be set under the
  // bare host to be found.
  auto it = active().by_id.find(hostOnly(identifier));
  if (it == active().by_id.end()) return std::nullopt;
  return it->second;
}

// One shared instance, so errors::Is can recognise it inside the wrapped errors that the handshake
// functions return.
const Error& ErrNoCertificate() {
  static const Error err = errors::New("no certificate available");
  return err;
}

// A lone candidate skips both the client and the date checks. With A unusable by the client and B
// and C usable but expired, the loop ends on C; were B valid now, it would be returned before C is
// looked at. If the client can use none, A is returned.
Result<Certificate> DefaultCertificateSelector(const tls::ClientHelloInfo& hello,
                                               const std::vector<Certificate>& choices, const timeutil::Time& now) {
  if (choices.size() == 1) return choices[0];
  if (choices.empty()) return errors::New("no certificates available");
  const Certificate* best = &choices[0];
  for (const Certificate& c : choices) {
    if (hello.SupportsCertificate(c.tls)) continue;
    best = &c;
    if (now.After(c.not_before) && now.Before(c.ExpiresAt())) return c;
  }
  return *best;
}

// Looks in this process first, then in storage, where another instance sharing it may have left
// the challenge. The bool in the result is true when the challenge came from storage.
Result<std::pair<zorvex::acme::Challenge, bool>> Config::getACMEChallengeInfo(const context::Context& ctx,
                                                                              const std::string& identifier,
                                                                              bool distributed) const {
  if (auto chal = GetACMEChallenge(identifier)) return std::make_pair(*chal, false);
  if (!distributed) {
    return Errorf("distributed solving disabled and no challenge information found internally for identifier: %s",
                  identifier);
  }
  if (!Storage) {
    return errors::New("challenge was not initiated internally and no storage is configured for distributed solving");
  }
  // The token path includes the issuer's key, and the handshake doesn't tell which issuer started
  // the challenge, so each configured issuer's path is tried in turn.
  for (const auto& issuer : issuers()) {
    const std::string key =
        "acme/" + Safe(issuer->IssuerKey()) + "/challenge_tokens/" + Safe(identifier) + ".json";
    auto data = Storage->Load(ctx, key);
    if (!data.ok()) {
      // A missing file just means that this issuer didn't start the challenge. Other load errors
      // end the search, as they leave open whether a token exists.
      if (errors::Is(data.error(), ErrNotExist())) continue;
      return Errorf("opening distributed challenge token file %s: %w", key, data.error());
    }
    if (data->empty()) return Errorf("decoding challenge token file %s: empty data", key);
    zorvex::acme::Challenge chal;
    if (Error err = json::Unmarshal(*data, chal)) {
      return Errorf("decoding challenge token file %s (corrupted?): %v", key, err);
    }
    return std::make_pair(chal, true);
  }
  static const Error kNoChallenge = errors::New("no active ACME challenge");
  return Errorf("%w: no information found to solve challenge for identifier: %s", kNoChallenge, identifier);
}

std::shared_ptr<tls::Config> Config::TLSConfig() {
  auto tc = std::make_shared<tls::Config>();
  // The callback holds a weak pointer, so a TLS config kept by a server doesn't keep this Config
  // alive; once it is gone, handshakes fail with an error. The Config must be owned by a
  // shared_ptr for the lock to succeed.
  std::weak_ptr<Config> weak = weak_from_this();
  tc->get_certificate = [weak](const tls::ClientHelloInfo& hello) -> Result<tls::Certificate> {
    auto self = weak.lock();
    if (!self) return errors::New("certificate manager is gone");
    return self->GetCertificate(hello);
  };
  // The TLS-ALPN-01 challenge needs this protocol negotiated. Servers append their own protocols
  // to the list; replacing it would stop such challenges from being answered.
  tc->next_protos = {std::string(zorvex::kACMETLS1Protocol)};
  return tc;
}

Result<tls::Certificate> Config::GetCertificate(const tls::ClientHelloInfo& hello) {
  return GetCertificateWithContext(hello.ctx, hello);
}

// Runs in three stages: the event handler may veto, a challenge handshake is answered by itself,
// and everything else goes to getCertDuringHandshake.
Result<tls::Certificate> Config::GetCertificateWithContext(const context::Context& ctx_in,
                                                           const tls::ClientHelloInfo& hello) {
  // Asked first so that the payload is built only when the event is wanted. An error from the
  // handler ends the handshake before any lookup, challenge handshakes included.
  if (shouldEmit("tls_get_certificate")) {
    EventPayload data{{"client_hello", hello.server_name}};
    if (Error err = emit(ctx_in, "tls_get_certificate", data)) {
      log().Error("TLS handshake aborted by event handler", logger::String("server_name", hello.server_name),
                  logger::Err(err));
      return Errorf("handshake aborted by event handler: %w", err);
    }
  }
  const context::Context ctx = context::WithValue(ctx_in, kHelloKey, &hello);
  // A validation client offers the challenge protocol alone, so a client listing it among others
  // gets an ordinary certificate. Once in this branch a failure is returned, with no fall back to
  // an ordinary certificate, which could not prove control of the name.
  if (!hello.server_name.empty() && hello.supported_protos.size() == 1 &&
      hello.supported_protos[0] == zorvex::kACMETLS1Protocol) {
    auto info = getACMEChallengeInfo(hello.ctx, hello.server_name, true);
    if (!info.ok()) {
      log().Error("tls-alpn challenge", logger::String("server_name", hello.server_name), logger::Err(info.error()));
      return info.error();
    }
    auto cert = zorvex::TLSALPN01ChallengeCert(info->first);
    if (!cert.ok()) return Errorf("making TLS-ALPN challenge certificate: %v", cert.error());
    log().Info("served key authentication certificate", logger::String("server_name", hello.server_name),
               logger::String("challenge", "tls-alpn-01"), logger::Bool("distributed", info->second));
    return cert->certificate;
  }
  auto cert = getCertDuringHandshake(ctx, hello, true);
  if (!cert.ok()) return cert.error();
  return cert->tls;
}

// Writes out only when it returns true, so a caller can pass the same variable through several
// attempts. A selector error counts as no match and lets the caller try its next name.
bool Config::selectCert(const tls::ClientHelloInfo& hello, const std::string& name, Certificate& out) {
  const logger::Logger& l = log();
  std::vector<Certificate> choices = certCache_->getAllMatchingCerts(name);
  if (choices.empty()) {
    if (!CertSelection) {
      if (l.Enabled(logger::Level::kDebug)) {
        l.Named("handshake").Debug("no matching certificates and no custom selection logic",
                                   logger::String("identifier", name));
      }
      return false;
    }
    // A custom selector is offered the whole cache when the name matches nothing. It can therefore
    // settle the first name tried, before wildcards, default or fallback come up.
    choices = certCache_->getAllCerts();
  }
  auto chosen = CertSelection ? CertSelection->SelectCertificate(hello, choices)
                              : DefaultCertificateSelector(hello, choices, Now());
  if (!chosen.ok()) return false;
  out = std::move(*chosen);
  return true;
}

// Sets matched for a hit on the client's own name or address, and defaulted for a configured
// substitute. The caller treats the two differently: a match is final, while a substitute may
// still give way to on-demand issuance. Neither flag set means no certificate.
Config::CacheHit Config::getCertificateFromCache(const tls::ClientHelloInfo& hello) {
  CacheHit hit;
  const std::string name = NormalizedName(hello.server_name);
  if (!name.empty()) {
    if (selectCert(hello, name, hit.cert)) {
      hit.matched = true;
      return hit;
    }
    // Reached only if the exact name gave nothing, so an exact certificate wins over a wildcard
    // one.
    for (const std::string& candidate : WildcardCandidates(name)) {
      if (selectCert(hello, candidate, hit.cert)) {
        hit.matched = true;
        return hit;
      }
    }
  } else {
    if (const std::string ip = LocalIP(hello); !ip.empty() && selectCert(hello, ip, hit.cert)) {
      hit.matched = true;
      return hit;
    }
    // The default name stands in for a missing server name only. A client that asks for an unknown
    // name skips it and goes to the fallback below.
    if (!DefaultServerName.empty() && selectCert(hello, NormalizedName(DefaultServerName), hit.cert)) {
      hit.defaulted = true;
      return hit;
    }
  }
  if (!FallbackServerName.empty() && selectCert(hello, NormalizedName(FallbackServerName), hit.cert)) {
    hit.defaulted = true;
  }
  return hit;
}

// Asks the managers in order until one yields a certificate. An empty Certificate without an error
// means that none had one, so callers must test Empty() before use.
Result<Certificate> Config::getCertFromAnyCertManager(const context::Context& ctx,
                                                      const tls::ClientHelloInfo& hello) {
  if (!OnDemand || OnDemand->Managers.empty()) return Certificate{};
  Error last;
  std::optional<tls::Certificate> got;
  for (size_t i = 0; i < OnDemand->Managers.size(); i++) {
    auto r = OnDemand->Managers[i]->GetCertificate(ctx, hello);
    if (!r.ok()) {
      last = r.error();
      log().Error("external certificate manager", logger::String("sni", hello.server_name),
                  logger::Int("cert_manager_idx", i), logger::Err(last));
      continue;
    }
    // A later manager that answers without error, even with nothing, wipes an earlier failure. An
    // error is reported only if the last manager asked failed.
    last = {};
    if (*r) {
      got = **r;
      break;
    }
  }
  if (last) return Errorf("external certificate manager indicated that it is unable to yield certificate: %v", last);
  if (!got) return Certificate{};
  auto cert = fillCertFromLeaf(*got);
  if (!cert.ok()) return Errorf("external certificate manager: %s: filling cert from leaf: %v", hello.server_name,
                                cert.error());
  return cert;
}

// The gate before any on-demand issuance; an empty Error means go ahead. The subject check comes
// first, so the decision function is never asked about names that can't have a certificate.
Error Config::checkIfCertShouldBeObtained(const context::Context& ctx, const std::string& name) {
  if (!OnDemand) return Errorf("not configured for on-demand certificate issuance");
  if (!SubjectQualifiesForCert(name)) return Errorf("subject name does not qualify for certificate: %s", name);
  // When a decision function is set it alone decides, and the list of allowed names is not
  // consulted.
  if (OnDemand->DecisionFunc) {
    if (Error err = OnDemand->DecisionFunc(ctx, name)) return Errorf("decision func: %w", err);
    return {};
  }
  if (!OnDemand->Allowed(name)) return Errorf("certificate for '%s' is not managed", name);
  return {};
}

// The first handshake for a name does the work and later ones wait for its outcome. Permission
// isn't checked here, so callers run checkIfCertShouldBeObtained beforehand.
Result<Certificate> Config::obtainOnDemandCertificate(const context::Context& ctx, const std::string& name) {
  std::shared_ptr<Issuance> mine, theirs;
  {
    // Lookup and insertion share one lock hold, so of two handshakes arriving together exactly one
    // finds the slot empty and becomes the issuer.
    std::lock_guard lock(issuances().mu);
    auto& slot = issuances().by_name[name];
    if (slot) {
      theirs = slot;
    } else {
      slot = mine = std::make_shared<Issuance>();
    }
  }
  if (theirs) {
    // Another handshake is issuing for this name: wait for it, never for ourselves.
    task::BeforeBlocking();
    // Waits in slices of 50 ms to notice when this handshake's own context ends. Giving up here
    // leaves the issuance running for the others.
    while (!theirs->done.first.WaitFor(timeutil::Millisecond * 50)) {
      if (ctx.Done()) return ctx.Err();
    }
    if (theirs->err) return theirs->err;
    Certificate c;
    // Only a managed certificate can be the issuance's product; an unmanaged one cached under the
    // same name is passed over.
    for (const Certificate& cand : certCache_->getAllMatchingCerts(name)) {
      if (cand.managed) return cand;
    }
    return Errorf("%w for %s after waiting on another issuance", ErrNoCertificate(), name);
  }
  task::BeforeBlocking();
  Result<Certificate> result = CacheManagedCertificate(ctx, name);
  // Storage is tried first, and only a missing certificate leads to issuance. Other load errors
  // are returned as they are, so a storage fault doesn't cause a new order.
  if (!result.ok() && errors::Is(result.error(), ErrNotExist())) {
    if (Error err = ObtainCertSync(ctx, name)) {
      result = err;
    } else {
      result = CacheManagedCertificate(ctx, name);
    }
  }
  {
    // Removal comes after the certificate is cached, so a handshake that finds no entry can
    // already find the result. After a failure, the next handshake starts a fresh attempt. The
    // error must be set before done is cancelled, since waiters read it without a lock.
    std::lock_guard lock(issuances().mu);
    issuances().by_name.erase(name);
  }
  if (!result.ok()) mine->err = result.error();
  mine->done.second();
  return result;
}

// Leaves unmanaged certificates and those not yet due as they are. A due one is either renewed on
// the spot or served while a job renews it, depending on whether it has expired.
Result<Certificate> Config::handshakeMaintenance(const context::Context& ctx, const tls::ClientHelloInfo& hello,
                                                 const Certificate& cert) {
  (void)hello;
  if (!cert.managed || !certNeedsRenewal(cert.leaf, cert.ari, false)) return cert;
  const std::string name = cert.Names.front();
  if (cert.Expired(Now())) {
    // Nothing valid to present meanwhile: renew while the handshake waits.
    task::BeforeBlocking();
    if (Error err = RenewCertSync(ctx, name, false)) return err;
    return reloadManagedCertificate(ctx, cert);
  }
  auto self = shared_from_this();
  // The handshake's context may be cancelled as soon as the handshake ends, which would stop the
  // renewal; the job runs with a context detached from that. It also holds self, so the Config
  // lives until the job is done.
  const context::Context bg = context::WithoutCancel(ctx);
  jobs().Submit(log(), "renew_" + name, [self, bg, name, cert]() -> Error {
    if (Error err = self->RenewCertAsync(bg, name, false)) return err;
    return self->reloadManagedCertificate(bg, cert).error();
  });
  return cert;
}

// Order of preference: a cached match, on-demand issuance, a cached default or fallback, then
// external managers. With load_or_obtain false, issuance is left out.
Result<Certificate> Config::getCertDuringHandshake(const context::Context& ctx, const tls::ClientHelloInfo& hello,
                                                   bool load_or_obtain) {
  CacheHit hit = getCertificateFromCache(hello);
  if (hit.matched) return handshakeMaintenance(ctx, hello, hit.cert);
  // Conversion to ASCII follows the cache lookup, so a name that can't be converted is an error
  // only if the cache had no match for it.
  auto name = text::HostToASCII(NormalizedName(hello.server_name));
  if (!name.ok()) return name.error();
  std::string sni = *name;
  // A client without a server name can thus trigger issuance for the default name, if that name
  // passes the check.
  if (sni.empty()) sni = NormalizedName(DefaultServerName);
  if (load_or_obtain && OnDemand && !sni.empty()) {
    if (Error err = checkIfCertShouldBeObtained(ctx, sni)) {
      // The name was refused. With a substitute in hand, control drops to the return of that
      // certificate below; otherwise the managers are asked, and if they have nothing the refusal
      // itself is reported, as it says more than "no certificate".
      if (!hit.defaulted) {
        auto ext = getCertFromAnyCertManager(ctx, hello);
        if (!ext.ok()) return ext.error();
        if (!ext->Empty()) return ext;
        return err;
      }
    } else {
      // This result is final: if issuance fails, the handshake fails too, even when a default or
      // fallback was found in the cache.
      return obtainOnDemandCertificate(ctx, sni);
    }
  }
  if (hit.defaulted) return hit.cert;
  auto ext = getCertFromAnyCertManager(ctx, hello);
  if (!ext.ok()) return ext.error();
  if (!ext->Empty()) return ext;
  return Errorf("%w for %s (server name '%s', local IP '%s')", ErrNoCertificate(), sni, hello.server_name,
                LocalIP(hello));
}

// The certificate is named by its first subject, so cert.Names must not be empty. If renewal
// fails, the cached certificate is left in place.
Result<Certificate> forceRenew(const context::Context& ctx, const logger::Logger& l, Config& cfg,
                               const Certificate& cert) {
  l.Warn("forcefully renewing certificate", logger::Strings("identifiers", cert.Names));
  if (Error err = cfg.RenewCertAsync(ctx, cert.Names.front(), true)) return err;
  return cfg.reloadManagedCertificate(ctx, cert);
}

// Only the issuer that made the certificate can answer for it, so the loop looks for a matching
// key and support for renewal information. If there is no such issuer, cert comes back unchanged
// and without an error.
Result<Certificate> updateARI(const context::Context& ctx, Config& cfg, const Certificate& cert,
                              const logger::Logger& l) {
  for (const auto& issuer : cfg.issuers()) {
    auto* getter = dynamic_cast<RenewalInfoGetter*>(issuer.get());
    if (getter == nullptr || issuer->IssuerKey() != cert.issuerKey) continue;
    auto info = getter->GetRenewalInfo(ctx, cert);
    // Returns before storage or cache is touched, so a failed fetch leaves the earlier information
    // in use.
    if (!info.ok()) return info.error();
    Certificate updated = cert;
    updated.ari = *info;
    // Written through the same storage view that loads use, so a local copy is
    // refreshed with the primary.
    auto storage = cfg.certStorage();
    auto res = cfg.loadCertResource(ctx, *issuer, cert.Names.front(), storage);
    // Saving is best effort: if a step here fails, the update still reaches the cache. The stored
    // record is read, changed in one field and written back, which keeps the rest of the issuer's
    // data.
    if (res.ok()) {
      auto data = res->getACMEData();
      if (data.ok()) {
        data->renewal_info = *info;
        if (auto raw = json::Marshal(*data); raw.ok()) {
          res->IssuerData = json::Raw(*raw);
          auto meta = MetadataJSON(*res);
          auto names_key = StorageNamesKey(res->NamesKey());
          if (meta.ok() && names_key.ok()) {
            if (Error err = storage->Store(ctx, KeyBuilder{}.SiteMeta(issuer->IssuerKey(), *names_key), *meta)) {
              l.Error("storing renewal information", logger::Strings("identifiers", cert.Names), logger::Err(err));
            }
          }
        }
      }
    }
    cfg.certCache()->replaceCertificate(cert, updated);
    return updated;
  }
  return cert;
}

}  // namespace vantle
