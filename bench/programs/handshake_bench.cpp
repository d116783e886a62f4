// New TLS handshakes per second on a loopback server whose certificate comes from
// the certificate manager's cache (1 or N certificates, server name chosen at random
// per connection), against the same server presenting one fixed certificate.
// Session resumption is off, so every connection is a full handshake. Rounds
// alternate between the setups so that load from elsewhere hits each alike.
//
//   quarn-handshake-bench [--certs N] [--seconds S] [--rounds R] [--clients C]

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/conn.h"
#include "platform/tls/tls.h"
#include "vantle/config.h"
#include "vantle/file_storage.h"

namespace {

// Measures full TLS handshakes per second over loopback and prints the median for each setup. A
// throwaway CA signs ECDSA leaf certificates, which go as PEM into a vantle cache, whose TLSConfig
// drives a server, or straight into a fixed tls::Config. Each server accepts on its own port, and
// client threads dial it in a closed loop until a shared flag stops them. All leaves share one
// key, so the setups differ in how a certificate is found and not in the signing work. The caches
// must be filled before the first round and stopped after the last.
struct Signer {
  vantle::PrivateKey key = *vantle::PrivateKey::GenerateECDSA(256);
  X509* ca = nullptr;
  Signer() {
    ca = X509_new();
    X509_set_version(ca, 2);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(ca), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("bench CA"), -1, -1, 0);
    // Issuer and subject are the same name, which makes this a self-signed root.
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    X509_gmtime_adj(X509_getm_notBefore(ca), -3600);
    X509_gmtime_adj(X509_getm_notAfter(ca), 86400);
    X509_set_pubkey(ca, key.get());
    // Signing comes last because the signature covers every field set above.
    X509_sign(ca, key.get(), EVP_sha256());
  }
  // A leaf for name with the shared leaf key, as PEM.
  std::string Leaf(const std::string& name, EVP_PKEY* leaf_key, long serial) {
    X509* x = X509_new();
    // The field counts from zero, so 2 means X.509 v3, the version that allows the extension added
    // below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_set_issuer_name(x, X509_get_subject_name(ca));
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, leaf_key);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, ca, x, nullptr, nullptr, 0);
    // The subject stays empty, so this entry is the only place where the leaf carries its name.
    // The "DNS:" prefix is OpenSSL's syntax for a host name entry.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, ("DNS:" + name).c_str());
    // X509_add_ext stores a copy, so ext still belongs to this method and is freed next.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(x, key.get(), EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own buffer and has no terminator, so the text is copied by length
    // before BIO_free.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    X509_free(x);
    return out;
  }
};

// Handshakes completed by `clients` threads in `seconds`, each to a random name.
double Rate(int port, const std::vector<std::string>& names, int clients, double seconds) {
  // The threads hold these by reference, which works because all of them are joined before the
  // return.
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; c++) {
    threads.emplace_back([&, c] {
      // The seed depends only on the thread index (1 for thread 0, 7920 for thread 1), so each
      // round repeats the same choice of names.
      std::mt19937 rng(static_cast<unsigned>(c) * 7919u + 1);
      // Both bounds are inclusive, hence size() - 1; names must hold at least one entry.
      std::uniform_int_distribution<size_t> pick(0, names.size() - 1);
      // One client configuration per thread: building one costs more than a handshake.
      auto cfg = std::make_shared<tls::Config>();
      // The bench CA is in no trust store, so a verifying client would reject the leaves.
      cfg->insecure_skip_verify = true;
      cfg->session_tickets_disabled = true;
      const std::string addr = "127.0.0.1:" + std::to_string(port);
      while (!stop.load(std::memory_order_relaxed)) {
        auto raw = net::Dial(context::Background(), "tcp", addr);
        if (!raw.ok()) continue;
        auto conn = tls::ClientWithServerName(*raw, cfg, names[pick(rng)]);
        // The returned error is false on success, so failed handshakes add nothing to the count.
        if (!conn->Handshake()) done.fetch_add(1, std::memory_order_relaxed);
        (void)conn->Close();
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(done.load()) / seconds;
}

struct Server {
  std::shared_ptr<net::Listener> inner, listener;
  std::thread accept;
  int port = 0;
  explicit Server(std::shared_ptr<tls::Config> cfg) {
    // This changes the caller's config object, and does so before the listener starts to use it.
    cfg->session_tickets_disabled = true;
    // Port 0 lets the kernel pick a free port, so several servers can run side by side.
    inner = *net::Listen("tcp", "127.0.0.1:0");
    const std::string addr = inner->Addr().String();
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    listener = tls::NewListener(inner, std::move(cfg));
    accept = std::thread([this] {
      for (;;) {
        auto c = listener->Accept();
        if (!c.ok()) return;
        // The detached thread holds its own reference to the connection; the destructor doesn't
        // wait for it.
        std::thread([conn = *c] {
          // Nothing is read or written on the connection, so the handshake has to be called
          // outright.
          if (auto* t = dynamic_cast<tls::Conn*>(conn.get())) (void)t->Handshake();
          (void)conn->Close();
        }).detach();
      }
    });
  }
  ~Server() {
    (void)listener->Close();
    // The accept loop ends only when Accept fails, so the listener is closed before this join.
    accept.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  int certs = 10000, rounds = 3, clients = 4;
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--certs")) certs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--clients")) clients = std::atoi(argv[i + 1]);
  }
  Signer signer;
  vantle::PrivateKey leaf_key = *vantle::PrivateKey::GenerateECDSA(256);
  const std::string key_pem = *leaf_key.ToPEM();

  auto make_cache = [&](int n, std::vector<std::string>& names) {
    vantle::CacheOptions opts;
    // The cache wants a callback that yields the config, and the config wants the cache, so the
    // holder is filled once both exist. The pointer is weak so that the callback doesn't keep the
    // config alive.
    auto holder = std::make_shared<std::weak_ptr<vantle::Config>>();
    opts.GetConfigForCert = [holder](const vantle::Certificate&) -> Result<vantle::ConfigPtr> { return holder->lock(); };
    auto cache = vantle::Cache::NewCache(opts);
    vantle::Config settings;
    settings.OCSP.DisableStapling = true;
    settings.Storage = std::make_shared<vantle::FileStorage>("/tmp/quarn-handshake-bench");
    settings.Logger = logger::Logger(logger::NewNopCore());
    auto cfg = vantle::Config::New(cache, settings);
    *holder = cfg;
    for (int i = 0; i < n; i++) {
      names.push_back("site" + std::to_string(i) + ".bench.test");
      (void)cfg->CacheUnmanagedCertificatePEMBytes(context::Background(), signer.Leaf(names.back(), leaf_key.get(), i + 2),
                                                   key_pem, {});
    }
    // The caller must keep cfg as well: the callback's weak pointer yields null once the last
    // owner is gone.
    return std::make_pair(cache, cfg);
  };
  std::vector<std::string> names_one, names_many;
  auto [cache_one, cfg_one] = make_cache(1, names_one);
  auto [cache_many, cfg_many] = make_cache(certs, names_many);
  auto fixed_cfg = std::make_shared<tls::Config>();
  fixed_cfg->certificates = {*tls::Certificate::X509KeyPair(signer.Leaf(names_one[0], leaf_key.get(), 1), key_pem)};

  Server fixed(fixed_cfg), one(cfg_one->TLSConfig()), many(cfg_many->TLSConfig());
  std::vector<double> r_fixed, r_one, r_many;
  for (int r = 0; r < rounds; r++) {
    // The fixed server's leaf names only site0.bench.test; the other random names still complete
    // because the clients skip verification.
    r_fixed.push_back(Rate(fixed.port, names_many, clients, seconds));
    r_one.push_back(Rate(one.port, names_one, clients, seconds));
    r_many.push_back(Rate(many.port, names_many, clients, seconds));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // Three rounds give index 1, the middle one; four give index 2, the upper of the middle two.
    // At least one round is needed.
    return v[v.size() / 2];
  };
  const double f = median(r_fixed), o = median(r_one), m = median(r_many);
  std::printf("handshakes/s  fixed certificate: %.0f\n", f);
  std::printf("handshakes/s  cache, 1 certificate: %.0f (%.1f%% of fixed)\n", o, 100 * o / f);
  std::printf("handshakes/s  cache, %d certificates, random SNI: %.0f (%.1f%% of fixed)\n", certs, m, 100 * m / f);
  cache_one->Stop();
  cache_many->Stop();
  return 0;
}
