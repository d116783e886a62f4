/*
 * Gives tests the pieces around an ACME client, so that a run can be driven, answered and
 * inspected within the test. A solver's Present makes an answer available and its CleanUp
 * withdraws it; the HTTP and TLS solvers keep answers in a map under a mutex, because server
 * callbacks look them up while entries come and go. Tests point validation at the solver's Port()
 * and afterwards read counters and recorded log lines to see what happened.
 */
#pragma once
// For tests only: CSRs, challenge solvers that really answer (HTTP-01 on a
// loopback server, TLS-ALPN-01 on a loopback TLS listener, DNS-01 through
// pebble-challtestsrv), and chain verification with the openssl command.

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/logger/core.h"
#include "platform/logger/entry.h"
#include "platform/logger/logger.h"
#include "platform/net/conn.h"
#include "platform/testsupport/command.h"
#include "platform/testsupport/http_test_server.h"
#include "platform/testsupport/pebble.h"
#include "platform/tls/tls.h"
#include "zorvex/client.h"
#include "zorvex/tlsalpn01.h"

namespace zorvex::testkit {

// Keeps every log entry's level, message and its string and integer fields.
class RecordingCore final : public logger::Core {
 public:
  struct Line {
    logger::Level level;
    std::string message;
    std::map<std::string, std::string> fields;
  };
  bool Enabled(logger::Level) const override { return true; }
  // Loggers derived with extra fields share this core, so their entries land in the same list, but
  // the fields passed here are not recorded. shared_from_this needs a core owned by a shared_ptr,
  // as RecordingLogger makes it.
  std::shared_ptr<logger::Core> With(std::span<const logger::Field>) override { return shared_from_this(); }
  void Check(const logger::Entry&, logger::CheckedEntry& ce) override { ce.AddCore(this); }
  errors::Error Write(const logger::Entry& e, std::span<const logger::Field> fields) override {
    Line line{e.level, std::string(e.message), {}};
    for (const logger::Field& f : fields) {
      // Field types not named here are skipped, and a repeated key keeps its last value. The
      // integer 42 is stored as the text "42".
      if (f.type == logger::FieldType::kString) line.fields[std::string(f.key)] = std::string(f.str);
      if (f.type == logger::FieldType::kInt64) line.fields[std::string(f.key)] = std::to_string(f.integer);
      if (f.type == logger::FieldType::kError) {
        line.fields[std::string(f.key)] = std::string(f.str);
      }
    }
    // The line is built before the lock is taken, so a writer holds it only for the append.
    std::lock_guard l(mu_);
    lines_.push_back(std::move(line));
    return {};
  }
  errors::Error Sync() override { return {}; }

  // Returns a copy, so a caller can go through it while logging continues.
  std::vector<Line> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  std::vector<Line> With(const std::string& message) {
    std::vector<Line> out;
    // Lines() takes the mutex itself, and a std::mutex is not recursive, so this method must not
    // hold it.
    for (auto& l : Lines()) {
      if (l.message == message) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

inline std::pair<logger::Logger, std::shared_ptr<RecordingCore>> RecordingLogger() {
  auto core = std::make_shared<RecordingCore>();
  return {logger::Logger(core), core};
}

// A CSR (DER) signed by key with the given SAN entries ("DNS:a", "IP:1.2.3.4", ...).
inline std::string MakeCSR(const acme::PrivateKey& key, const std::vector<std::string>& sans,
                           const std::string& cn = "") {
  X509_REQ* req = X509_REQ_new();
  X509_REQ_set_version(req, 0);
  if (!cn.empty()) {
    X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  }
  X509_REQ_set_pubkey(req, key.get());
  if (!sans.empty()) {
    std::string list;
    for (const auto& s : sans) list += (list.empty() ? "" : ",") + s;
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, list.c_str()));
    X509_REQ_add_extensions(req, exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  // Signed last, since the signature covers the subject, key and extensions.
  X509_REQ_sign(req, key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req, &der);
  std::string out(reinterpret_cast<char*>(der), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(der);
  X509_REQ_free(req);
  return out;
}

// Serves key authorizations at /.well-known/acme-challenge/<token>.
class HTTP01Solver final : public Solver {
 public:
  HTTP01Solver()
      : server_([this](http::ResponseWriter& w, http::Request& r) {
          std::lock_guard l(mu_);
          requests_++;
          // The path must equal the HTTP01ResourcePath() that Present stored; after CleanUp the
          // same request gets a 404.
          auto it = answers_.find(r.url.path);
          if (it == answers_.end()) {
            w.WriteHeader(404);
            return;
          }
          (void)w.Write(it->second);
        }) {}
  Error Present(const context::Context&, const acme::Challenge& c) override {
    std::lock_guard l(mu_);
    answers_[c.HTTP01ResourcePath()] = c.key_authorization;
    presented_++;
    return {};
  }
  Error CleanUp(const context::Context&, const acme::Challenge& c) override {
    std::lock_guard l(mu_);
    answers_.erase(c.HTTP01ResourcePath());
    cleaned_++;
    return {};
  }
  std::string TypeName() const override { return "*zorvex.HTTP01Solver"; }
  int Port() const { return std::stoi(server_.addr.substr(server_.addr.rfind(':') + 1)); }
  int Presented() {
    std::lock_guard l(mu_);
    return presented_;
  }
  int CleanedUp() {
    std::lock_guard l(mu_);
    return cleaned_;
  }
  size_t Answers() {
    std::lock_guard l(mu_);
    return answers_.size();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
  int presented_ = 0, cleaned_ = 0, requests_ = 0;
  // Declared last, so it is built after the mutex and map its handler uses and destroyed before
  // them.
  testsupport::HttpTestServer server_;
};

// Presents nothing, so the CA's validation fails.
class SilentSolver final : public Solver {
 public:
  // Reports success although nothing is published, so the failure shows up at validation and not
  // here.
  Error Present(const context::Context&, const acme::Challenge&) override {
    presented++;
    return {};
  }
  Error CleanUp(const context::Context&, const acme::Challenge&) override {
    cleaned++;
    return {};
  }
  std::string TypeName() const override { return "*zorvex.SilentSolver"; }
  // Atomic because they are read directly, without a lock, possibly while a solver call runs on
  // another thread.
  std::atomic<int> presented{0}, cleaned{0};
};

// Answers TLS-ALPN-01 on a loopback TLS listener with the challenge certificate.
class TLSALPN01Solver final : public Solver {
 public:
  TLSALPN01Solver() {
    auto cfg = std::make_shared<tls::Config>();
    cfg->next_protos = {std::string(kACMETLS1Protocol)};
    // Picks the certificate by the handshake's server name, which must equal the identifier value
    // stored by Present. served_ counts certificates handed out, not completed handshakes.
    cfg->get_certificate = [this](const tls::ClientHelloInfo& hello) -> Result<tls::Certificate> {
      std::lock_guard l(mu_);
      auto it = certs_.find(hello.server_name);
      if (it == certs_.end()) return errors::New("no challenge for this name");
      served_++;
      return it->second;
    };
    // Port 0 lets the system pick a free port, which is then read back from the listener's
    // address.
    auto l = net::Listen("tcp", "127.0.0.1:0");
    inner_ = *l;
    port_ = std::stoi(inner_->Addr().String().substr(inner_->Addr().String().rfind(':') + 1));
    listener_ = tls::NewListener(inner_, cfg);
    // Started only after listener_ is set, since the loop uses it at once.
    accept_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c.ok()) return;
        // A thread per connection keeps a slow peer from holding up the next Accept, and the
        // deadline ends a handshake that stalls. The handshake alone answers the challenge, so no
        // application data follows.
        std::thread([conn = *c] {
          (void)conn->SetDeadline(net::Clock::now() + std::chrono::seconds(10));
          if (auto* t = dynamic_cast<tls::Conn*>(conn.get())) (void)t->Handshake();
          (void)conn->Close();
        }).detach();
      }
    });
  }
  ~TLSALPN01Solver() override {
    (void)listener_->Close();
    // The close above makes Accept fail, which ends the loop; joining first would wait on a loop
    // that has no other way out.
    accept_.join();
  }
  Error Present(const context::Context&, const acme::Challenge& c) override {
    // The key and certificate are made before the lock is taken, so handshakes for other names are
    // not held up meanwhile.
    auto cert = TLSALPN01ChallengeCert(c);
    if (!cert.ok()) return cert.error();
    std::lock_guard l(mu_);
    certs_[c.identifier.value] = cert->certificate;
    return {};
  }
  Error CleanUp(const context::Context&, const acme::Challenge& c) override {
    std::lock_guard l(mu_);
    certs_.erase(c.identifier.value);
    return {};
  }
  std::string TypeName() const override { return "*zorvex.TLSALPN01Solver"; }
  int Port() const { return port_; }
  int Served() {
    std::lock_guard l(mu_);
    return served_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, tls::Certificate> certs_;
  int served_ = 0;
  int port_ = 0;
  std::shared_ptr<net::Listener> inner_, listener_;
  std::thread accept_;
};

// Publishes the DNS-01 TXT record through pebble-challtestsrv.
class DNS01Solver final : public Solver {
 public:
  // Keeps only a reference, so the Pebble must outlive this solver.
  explicit DNS01Solver(testsupport::Pebble& p) : pebble_(p) {}
  Error Present(const context::Context&, const acme::Challenge& c) override {
    if (!pebble_.SetTXT(c.DNS01TXTRecordName(), c.DNS01KeyAuthorization())) return errors::New("set-txt failed");
    presented++;
    return {};
  }
  Error CleanUp(const context::Context&, const acme::Challenge& c) override {
    if (!pebble_.ClearTXT(c.DNS01TXTRecordName())) return errors::New("clear-txt failed");
    return {};
  }
  std::string TypeName() const override { return "*zorvex.DNS01Solver"; }
  std::atomic<int> presented{0};

 private:
  testsupport::Pebble& pebble_;
};

// "OK" when `openssl verify` accepts the PEM chain (leaf first) under roots_pem;
// otherwise its output.
inline std::string VerifyChain(const std::string& chain_pem, const std::string& roots_pem, const std::string& dir) {
  size_t end = chain_pem.find("-----END CERTIFICATE-----");
  if (end == std::string::npos) return "no certificate in chain";
  // Moves past the marker; sizeof counts the terminating zero, hence the - 1. The first
  // certificate goes to leaf.pem and whatever follows it to rest.pem.
  end += sizeof("-----END CERTIFICATE-----") - 1;
  // Each temporary stream closes at the end of its statement, so the files are complete before
  // openssl reads them. The file names are fixed, so calls running at the same time need separate
  // directories.
  std::ofstream(dir + "/leaf.pem") << chain_pem.substr(0, end) << "\n";
  std::ofstream(dir + "/rest.pem") << chain_pem.substr(end);
  std::ofstream(dir + "/roots.pem") << roots_pem;
  std::string out = testsupport::CommandOutput("openssl verify -CAfile " + dir + "/roots.pem -untrusted " + dir +
                                               "/rest.pem " + dir + "/leaf.pem 2>&1");
  // The whole output must match, so a warning printed beside the OK is returned as a failure too.
  return out == dir + "/leaf.pem: OK\n" ? "OK" : out;
}

}  // namespace zorvex::testkit
