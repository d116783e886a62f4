/*
 * Provides the moving parts that tests put around a cache and its configuration: time, issuers,
 * storage, a TLS server and an outside client. An issuer receives a CSR in DER form and returns a
 * PEM chain; LocalIssuer has TestCA sign it in the process, while PebbleIssuer runs a whole ACME
 * order against a server. HandshakeServer serves whatever certificate a TLS configuration picks,
 * and PeerNames connects to a port to read the names back. Harness ties a cache, a configuration
 * and a storage folder together and takes them down in order. Several classes hold plain
 * references or are used from several threads, so lifetimes and locks matter here.
 */
#pragma once
// For tests only: a fake clock, an issuer over pebble (or a local test CA), and
// helpers that make certificates with the openssl library.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/testsupport/pebble.h"
#include "platform/testsupport/temp_dir.h"
#include "vantle/config.h"
#include "vantle/file_storage.h"
#include "vantle/handshake.h"
#include "zorvex/client.h"
#include "zorvex/zorvex_test_support.h"

namespace vantle::testkit {

// How long a test waits for the background jobs it started before it fails.
inline constexpr timeutil::Duration kJobsWait = timeutil::Minute * 2;

// Time that moves only when told; sleepers wake when it passes their deadline.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(timeutil::Time start) : now_(start) {}
  timeutil::Time Now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  Error Sleep(const context::Context& ctx, timeutil::Duration d) override {
    // Registered before the lock is taken: on a context that has already ended the
    // function runs at once, on this thread, and takes the lock itself.
    auto id = ctx.AfterFunc([this] {
      // Taking the lock before notifying closes the gap between a sleeper's check of its condition
      // and its wait; otherwise the end of the context could go unnoticed.
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    // The deadline is fixed in fake time under the lock, so a parallel Advance falls either wholly
    // before or wholly after this point.
    const timeutil::Time until = now_.Add(d);
    sleepers_++;
    sleep_calls_++;
    // WaitForSleepCalls waits on the same condition variable, so this tells it about the new
    // sleeper.
    cv_.notify_all();
    // With a zero or negative duration the condition holds at once and nothing blocks.
    cv_.wait(l, [&] { return !now_.Before(until) || ctx.Done(); });
    sleepers_--;
    // When the deadline has passed and the context has ended too, the sleep counts as complete and
    // no error is returned.
    const bool early = now_.Before(until);
    // The callback takes mu_ as well, so the lock is released first to let a callback already
    // under way finish while it is being unregistered.
    l.unlock();
    ctx.StopAfterFunc(id);
    if (early) return ctx.Err();
    return {};
  }
  // Steps add up: a sleeper with a deadline one minute away wakes after two steps of 30 seconds.
  void Advance(timeutil::Duration d) {
    std::lock_guard l(mu_);
    now_ = now_.Add(d);
    cv_.notify_all();
  }
  // Waits until Sleep has been called n times in all, and someone sleeps now; false
  // when that has not happened within the limit.
  [[nodiscard]] bool WaitForSleepCalls(int n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock l(mu_);
    // The total never goes down, so a test that has seen n calls asks for n + 1 to catch the next
    // one. The second condition makes sure that a sleeper is there for Advance to wake.
    return cv_.wait_for(l, limit, [&] { return sleep_calls_ >= n && sleepers_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  timeutil::Time now_;
  int sleepers_ = 0;
  int sleep_calls_ = 0;
};

// A self-signed CA, and leaves it signs, made with the openssl library.
class TestCA {
 public:
  TestCA() {
    key_ = *PrivateKey::GenerateECDSA(256);
    X509* x = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, which extensions need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Vantle Test CA"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    // Valid from one hour ago for a year from now, by the system time and not by a FakeClock.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
    X509_set_pubkey(x, key_.get());
    // The certificate is its own issuer here, so it is passed for both roles.
    AddExt(x, x, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, x, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    // The identifier is a hash of the public key, so the key must be set before this.
    AddExt(x, x, NID_subject_key_identifier, "hash");
    // The signature covers all the fields above, so it comes last; a later change would make it
    // invalid.
    X509_sign(x, key_.get(), EVP_sha256());
    cert_ = X509Ptr(x, X509_free);
  }
  // PEM chain (leaf, CA) and key for the names, valid from not_before for lifetime.
  struct Issued {
    // key_pem is empty when the leaf was made for the public key of a CSR, because the private key
    // is not known here.
    std::string chain_pem, key_pem;
  };
  // The entries of sans carry their type, as in "DNS:a.example", because they are joined with
  // commas into one OpenSSL extension value. An empty cn leaves the subject empty, serial 0 takes
  // the next free number, and with_key puts an existing key into the new leaf.
  Issued Issue(const std::vector<std::string>& sans, const std::string& cn, timeutil::Time not_before,
               timeutil::Duration lifetime, const std::string& ocsp_url = "", long serial = 0,
               const PrivateKey* with_key = nullptr, const std::string& eku = "") {
    PrivateKey key = with_key ? *with_key : *PrivateKey::GenerateECDSA(256);
    X509* x = X509_new();
    X509_set_version(x, 2);
    // Shared by all TestCA objects in the process and atomic, so parallel calls get different
    // numbers. It starts at 100, clear of the CA's own serial 1.
    static std::atomic<long> next{100};
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial ? serial : next++);
    if (!cn.empty()) {
      X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    }
    X509_set_issuer_name(x, X509_get_subject_name(cert_.get()));
    ASN1_TIME_set(X509_getm_notBefore(x), not_before.Unix());
    ASN1_TIME_set(X509_getm_notAfter(x), not_before.Add(lifetime).Unix());
    // The override wins over the key chosen above. The certificate keeps its own reference to the
    // key, so the CSR it came from may be freed later.
    X509_set_pubkey(x, pubkey_override_ ? pubkey_override_ : key.get());
    if (!sans.empty()) {
      std::string list;
      for (const auto& s : sans) list += (list.empty() ? "" : ",") + s;
      AddExt(cert_.get(), x, NID_subject_alt_name, list);
    }
    if (!ocsp_url.empty()) AddExt(cert_.get(), x, NID_info_access, "OCSP;URI:" + ocsp_url);
    if (!eku.empty()) AddExt(cert_.get(), x, NID_ext_key_usage, eku);
    // This copies the CA's subject key identifier, and "always" makes it an error when the CA has
    // none, so it relies on the extension added in the constructor.
    AddExt(cert_.get(), x, NID_authority_key_identifier, "keyid:always");
    X509_sign(x, key_.get(), EVP_sha256());
    Issued out{PEM(x) + PEM(cert_.get()), pubkey_override_ ? "" : *PEMEncodePrivateKey(key)};
    X509_free(x);
    return out;
  }
  // A chain for the public key of a CSR (DER), with the CSR's names as DNS names.
  std::string IssueForCSR(const std::string& csr_der, timeutil::Time not_before, timeutil::Duration lifetime) {
    // d2i_X509_REQ moves the pointer it is given past the parsed bytes, hence a separate variable.
    const auto* p = reinterpret_cast<const unsigned char*>(csr_der.data());
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(csr_der.size()));
    std::vector<std::string> sans;
    auto names = namesFromCSR(csr_der);
    // When the names cannot be read the list stays empty, and Issue then adds no alternative names
    // extension.
    if (names.ok()) {
      for (const auto& n : names.value()) sans.push_back("DNS:" + n);
    }
    // Held while the override is set, used and cleared, so parallel CSRs cannot get each other's
    // keys. Issue takes no lock itself, which is what allows calling it from here.
    std::lock_guard l(mu_);
    // The pointer is borrowed from req, so req must stay alive until Issue has returned.
    pubkey_override_ = X509_REQ_get0_pubkey(req);
    std::string chain = Issue(sans, "", not_before, lifetime).chain_pem;
    pubkey_override_ = nullptr;
    X509_REQ_free(req);
    return chain;
  }
  std::string CertPEM() const { return PEM(cert_.get()); }
  std::string KeyPEM() const { return *PEMEncodePrivateKey(key_); }
  const X509Ptr& Cert() const { return cert_; }

  static std::string PEM(X509* x) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The data belongs to the BIO and has no terminating null, so it is copied by length before
    // the BIO is freed.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }

 private:
  static void AddExt(X509* issuer, X509* x, int nid, const std::string& value) {
    // The context names both certificates because "hash" reads the subject's key and "keyid" the
    // issuer's identifier.
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    X509_add_ext(x, ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
  PrivateKey key_;
  X509Ptr cert_;
  std::mutex mu_;
  // Guarded by mu_ when set, and null except while IssueForCSR runs.
  EVP_PKEY* pubkey_override_ = nullptr;
};

// Issues through pebble with HTTP-01 (or TLS-ALPN-01 answered by the handshake code).
class PebbleIssuer final : public Issuer, public Revoker, public ACMEIssuerInfo {
 public:
  // The server is kept by reference and must outlive the issuer.
  PebbleIssuer(testsupport::Pebble& p, std::shared_ptr<zorvex::Solver> solver, std::string challenge = "http-01",
               std::string key = "")
      : pebble_(p), solver_(std::move(solver)), challenge_(std::move(challenge)), key_(std::move(key)) {}

  Result<IssuedCertificate> Issue(const context::Context& ctx, const std::string& csr_der) override {
    // Counted before anything can fail, so this is the number of attempts and not of certificates.
    orders++;
    // Each call builds its own client; what calls share is the account.
    zorvex::Client client;
    Configure(client);
    client.challenge_solvers[challenge_] = solver_;
    auto acct = Account(ctx, client);
    if (!acct.ok()) return acct.error();
    auto params = zorvex::OrderParametersFromCSR(*acct, csr_der);
    if (!params.ok()) return params.error();
    // Only the presence of the value counts: it shows that the caller marked this order as a
    // replacement for an earlier certificate.
    if (const auto* leaf = ctx.ValueAs<X509Ptr>(kARIReplacesKey)) {
      replaced++;
      (void)leaf;
    }
    auto chains = client.ObtainCertificate(ctx, *params);
    if (!chains.ok()) return chains.error();
    // When several chains are offered the first is used. Metadata that cannot be encoded becomes
    // an empty text and does not fail the issuance.
    auto meta = json::Marshal((*chains)[0]);
    return IssuedCertificate{(*chains)[0].chain_pem, meta.ok() ? *meta : ""};
  }
  std::string IssuerKey() const override {
    return key_.empty() ? "127.0.0.1-" + std::to_string(Port()) + "-dir" : key_;
  }
  std::string CADirectory() const override { return pebble_.DirectoryURL(); }
  Error Revoke(const context::Context& ctx, const CertificateResource& res, int reason) override {
    zorvex::Client client;
    Configure(client);
    // This is the cached account that Issue also uses, so certificates ordered through this object
    // are revoked by the account that ordered them.
    auto acct = Account(ctx, client);
    if (!acct.ok()) return acct.error();
    auto der = DERBlocksFromPEM(res.CertificatePEM);
    // The leaf comes first in the chain, so der[0] is the certificate to revoke.
    if (der.empty()) return errors::New("no certificate to revoke");
    return client.RevokeCertificate(ctx, *acct, der[0], {}, reason);
  }

  std::atomic<int> orders{0}, replaced{0};

 private:
  int Port() const {
    const std::string d = pebble_.DirectoryURL();
    // stoi stops at the first character that is not a digit, so "14000/dir" gives 14000.
    return std::stoi(d.substr(d.rfind(':') + 1));
  }
  void Configure(zorvex::acme::Client& c) {
    c.directory = pebble_.DirectoryURL();
    c.http_client = pebble_.HTTPClient();
    c.poll_interval = timeutil::Millisecond * 100;
    c.poll_timeout = timeutil::Minute;
  }
  Result<zorvex::acme::Account> Account(const context::Context& ctx, zorvex::acme::Client& c) {
    // Held during the registration request too, so parallel first calls create one account and the
    // others wait for it.
    std::lock_guard l(mu_);
    // A non-empty location marks a registered account. A failed registration leaves it empty, so
    // the next call tries again.
    if (!account_.location.empty()) return account_;
    zorvex::acme::Account a;
    a.private_key = *PrivateKey::GenerateECDSA(256);
    a.terms_of_service_agreed = true;
    auto made = c.NewAccount(ctx, a);
    if (!made.ok()) return made.error();
    account_ = *made;
    return account_;
  }
  testsupport::Pebble& pebble_;
  std::shared_ptr<zorvex::Solver> solver_;
  std::string challenge_, key_;
  std::mutex mu_;
  zorvex::acme::Account account_;
};

// Issues from a TestCA (no network); fails while fail is set.
class LocalIssuer final : public Issuer {
 public:
  // The CA is kept by reference and must outlive the issuer.
  LocalIssuer(TestCA& ca, std::string key, std::shared_ptr<Clock> clock, timeutil::Duration lifetime)
      : ca_(ca), key_(std::move(key)), clock_(std::move(clock)), lifetime_(lifetime) {}
  Result<IssuedCertificate> Issue(const context::Context&, const std::string& csr_der) override {
    calls++;
    // The hook runs before fail is read, so it can still decide the outcome of this very call.
    // Refused calls are counted as well.
    if (before_issue) before_issue();
    if (fail) return errors::New("local issuer refuses");
    // Validity starts a minute before the clock's present time, and the lifetime counts from
    // there: one hour ends 59 minutes from now.
    return IssuedCertificate{ca_.IssueForCSR(csr_der, clock_->Now().Add(-timeutil::Minute), lifetime_), ""};
  }
  std::string IssuerKey() const override { return key_; }
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::function<void()> before_issue;  // set before use

 private:
  TestCA& ca_;
  std::string key_;
  std::shared_ptr<Clock> clock_;
  timeutil::Duration lifetime_;
};

// Passes everything to an inner storage; tests override what they fake.
class WrappedStorage : public Storage {
 public:
  explicit WrappedStorage(std::shared_ptr<Storage> inner) : inner_(std::move(inner)) {}
  Error Delete(const context::Context& c, std::string_view k) override { return inner_->Delete(c, k); }
  bool Exists(const context::Context& c, std::string_view k) override { return inner_->Exists(c, k); }
  Result<std::vector<std::string>> List(const context::Context& c, std::string_view p, bool r) override {
    return inner_->List(c, p, r);
  }
  Result<std::string> Load(const context::Context& c, std::string_view k) override { return inner_->Load(c, k); }
  Error Lock(const context::Context& c, std::string_view n) override { return inner_->Lock(c, n); }
  Result<KeyInfo> Stat(const context::Context& c, std::string_view k) override { return inner_->Stat(c, k); }
  Error Store(const context::Context& c, std::string_view k, std::string_view v) override {
    return inner_->Store(c, k, v);
  }
  Error Unlock(const context::Context& c, std::string_view n) override { return inner_->Unlock(c, n); }
  // The text form is that of the inner storage, while TypeName below names the wrapper.
  std::string String() const override { return inner_->String(); }
  std::string_view TypeName() const override { return "*testkit.WrappedStorage"; }

 protected:
  // Protected so that an override can do its own part and then pass the call on.
  std::shared_ptr<Storage> inner_;
};

// A TLS server on loopback whose certificate choice is the given configuration's
// (OpenSSL's client-hello callback calls it); each connection gets "ok" and is closed.
class HandshakeServer {
 public:
  explicit HandshakeServer(std::shared_ptr<tls::Config> cfg) {
    // Port 0 lets the system pick a free port, which is then read back from the address; parallel
    // tests do not collide.
    inner_ = *net::Listen("tcp", "127.0.0.1:0");
    const std::string addr = inner_->Addr().String();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    listener_ = tls::NewListener(inner_, std::move(cfg));
    accept_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        // An error from Accept ends the loop, which is how closing the listener in the destructor
        // stops this thread.
        if (!c.ok()) return;
        std::lock_guard l(mu_);
        // Each connection has its own thread, so a handshake that blocks does not hold up the next
        // client. The captured pointer keeps the connection alive, and the deadline of 60 seconds
        // bounds how long the destructor can wait for its reads and writes.
        conns_.emplace_back([conn = *c] {
          (void)conn->SetDeadline(net::Clock::now() + std::chrono::seconds(60));
          if (auto* t = dynamic_cast<tls::Conn*>(conn.get()); t && !t->Handshake()) (void)conn->Write("ok\n", 3);
          (void)conn->Close();
        });
      }
    });
  }
  ~HandshakeServer() {
    (void)listener_->Close();
    // The accept thread must end first; after that no thread can be added to conns_ while the loop
    // below joins them.
    accept_.join();
    std::lock_guard l(mu_);
    for (auto& t : conns_) t.join();
  }
  int Port() const { return port_; }

 private:
  int port_ = 0;
  std::shared_ptr<net::Listener> inner_, listener_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

// Answers TLS-ALPN-01 through the handshake code: presenting registers the challenge
// as this process's, and the manager's TLS configuration serves its certificate.
class ActiveChallengeSolver final : public zorvex::Solver {
 public:
  Error Present(const context::Context&, const zorvex::acme::Challenge& c) override {
    // Registered under the identifier's value, the same key that CleanUp clears. The hook runs
    // afterwards, so it finds the challenge already active.
    SetActiveChallenge(c.identifier.value, c);
    presented++;
    if (on_present) on_present(c);
    return {};
  }
  std::function<void(const zorvex::acme::Challenge&)> on_present;  // set before use
  Error CleanUp(const context::Context&, const zorvex::acme::Challenge& c) override {
    ClearActiveChallenge(c.identifier.value);
    return {};
  }
  std::string TypeName() const override { return "*testkit.ActiveChallengeSolver"; }
  std::atomic<int> presented{0};
};

// The subject common name and SANs the openssl client saw (or its error output).
inline std::string PeerNames(int port, const std::string& sni, const std::string& extra = "") {
  // An empty name must be asked for explicitly, since s_client may otherwise send a server name of
  // its own.
  const std::string servername = sni.empty() ? "-noservername" : "-servername " + sni;
  // The echo ends the client's input so that it quits after the handshake, with a 20 second limit
  // in case it hangs. tail drops the extension's heading and tr removes blanks and line ends,
  // which leaves text such as "DNS:a.example,DNS:b.example". The arguments go into the shell line
  // unquoted, so extra can hold several options.
  return testsupport::CommandOutput("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                    " " + servername + " " + extra +
                                    " 2>/dev/null | openssl x509 -noout -ext subjectAltName 2>&1 | tail -n +2 | "
                                    "tr -d ' \n'");
}

// A cache whose configuration getter answers with *cfg (set after New).
struct Harness {
  std::shared_ptr<Cache> cache;
  ConfigPtr cfg;
  std::string dir;

  Harness(Config settings, std::shared_ptr<Clock> clock = nullptr, std::string storage_dir = "") {
    // A temporary folder is made only when none is given; passing one lets a second harness open
    // the same files.
    if (storage_dir.empty()) storage_dir = owned_.emplace("vantle-test").path();
    dir = storage_dir;
    // The cache needs its getter before the configuration exists, and the configuration needs the
    // cache. The holder is filled in last to break that circle, and being weak it does not make
    // the cache keep the configuration alive.
    auto holder = std::make_shared<std::weak_ptr<Config>>();
    CacheOptions opts;
    opts.clock = clock;
    opts.GetConfigForCert = [holder](const Certificate&) -> Result<ConfigPtr> { return holder->lock(); };
    cache = Cache::NewCache(opts);
    // A storage set by the caller is kept, and dir then need not be where it stores its data.
    if (!settings.Storage) settings.Storage = std::make_shared<FileStorage>(dir);
    settings.DisableStorageCheck = settings.DisableStorageCheck;
    cfg = Config::New(cache, settings);
    *holder = cfg;
  }
  ~Harness() {
    // The cache stops before the folder goes, so its background work does not run on deleted
    // files.
    cache->Stop();
    owned_.reset();
  }

 private:
  // Empty when the caller named a folder, which then stays on disk after the harness is gone.
  std::optional<testsupport::TempDir> owned_;  // the storage folder, when the caller gives none
};

}  // namespace vantle::testkit
