/*
 * Runs a local HTTP server that records each request and then answers it from a route table, from
 * built-in /dir and /nonce answers, or with 404. Script builds on Route to play a list of answers,
 * and tests read the record back through Requests and Count. One mutex guards both routes and
 * record, so a test may look while the server is answering. The remaining helpers make short-lived
 * certificates and a clock that moves only by sleeps and Advance.
 */
#pragma once
// For tests only: a FAKE ACME endpoint. It is not a CA: each test scripts the
// answers of the URLs it needs, to reach what pebble does not do (renewal
// information, profiles, newAuthz, "up" links, Retry-After, alreadyReplaced,
// exact retry counts). Every answer carries a fresh Replay-Nonce.

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/testsupport/http_test_server.h"
#include "platform/text/base64.h"
#include "zorvex/acme/clock.h"

namespace zorvex::acme::testkit {

struct FakeRequest {
  std::string method;
  std::string path;
  std::string body;
  // For JWS bodies: the decoded protected header and payload.
  std::string protected_header;
  std::string payload;
};

class FakeCA {
 public:
  using Handler = std::function<void(http::ResponseWriter&, const FakeRequest&)>;

  FakeCA()
      : server_([this](http::ResponseWriter& w, http::Request& r) {
          FakeRequest fr{r.method, r.url.path, "", "", ""};
          (void)http::ReadAll(*r.body, fr.body);
          DecodeJWS(fr);
          Handler h;
          {
            std::lock_guard l(mu_);
            // Recorded before the route is looked up, so requests that end in 404 count as well.
            requests_.push_back(fr);
            auto it = routes_.find(fr.path);
            // The handler is copied under the lock and run after its release. It may therefore
            // call Route or Requests itself without a deadlock.
            if (it != routes_.end()) h = it->second;
          }
          // Set before any branch writes a status, since headers must be in place by then. The
          // first answer carries "nonce-1".
          w.Header().Set("Replay-Nonce", "nonce-" + std::to_string(++nonce_));
          // A route set for /dir or /nonce takes precedence over the built-in answer.
          if (fr.path == "/dir" && !h) {
            w.Header().Set("Content-Type", "application/json");
            (void)w.Write(DirectoryJSON());
            return;
          }
          if (fr.path == "/nonce" && !h) {
            w.WriteHeader(200);
            return;
          }
          if (!h) {
            w.WriteHeader(404);
            return;
          }
          h(w, fr);
        }) {}

  std::string URL(const std::string& path) const { return "http://" + server_.addr + path; }
  std::string DirectoryURL() const { return URL("/dir"); }

  void Route(const std::string& path, Handler h) {
    std::lock_guard l(mu_);
    routes_[path] = std::move(h);
  }
  // Answers path with the given responses in turn, the last one repeated.
  struct Answer {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::map<std::string, std::string> headers;
  };
  void Script(const std::string& path, std::vector<Answer> answers) {
    // The position lives behind a shared pointer because the handler is copied for every request.
    // A plain captured counter would start at zero in each copy, and the first answer would repeat
    // forever.
    auto state = std::make_shared<std::pair<std::vector<Answer>, size_t>>(std::move(answers), 0);
    auto mu = std::make_shared<std::mutex>();
    Route(path, [state, mu](http::ResponseWriter& w, const FakeRequest&) {
      Answer a;
      {
        std::lock_guard l(*mu);
        // With two answers, requests one, two and three take entries 0, 1 and 1. The list must
        // hold at least one answer, as size() - 1 wraps around for an empty one.
        a = state->first[std::min(state->second, state->first.size() - 1)];
        state->second++;
      }
      for (const auto& [k, v] : a.headers) w.Header().Add(k, v);
      // An empty content type leaves the header unset by this line, which lets a test send an
      // answer without one.
      if (!a.content_type.empty()) w.Header().Set("Content-Type", a.content_type);
      w.WriteHeader(a.status);
      (void)w.Write(a.body);
    });
  }
  static Answer Problem(int status, const std::string& type, const std::string& detail = "scripted") {
    // The type and detail are pasted into the JSON unescaped, so they must not contain quotes or
    // backslashes.
    return Answer{status, "application/problem+json",
                  R"({"type":")" + type + R"(","detail":")" + detail + R"("})", {}};
  }

  std::vector<FakeRequest> Requests(const std::string& path = "") {
    std::lock_guard l(mu_);
    // An empty path means all requests, in the order they were recorded. The caller gets copies,
    // which later requests do not change.
    if (path.empty()) return requests_;
    std::vector<FakeRequest> out;
    for (const auto& r : requests_) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  size_t Count(const std::string& path) { return Requests(path).size(); }

  // The directory's members beyond the URLs of this endpoint ("" for none).
  std::string extra_directory = R"(,"renewalInfo":")" + std::string("RI") + R"(")";
  bool omit_new_order = false;
  bool omit_new_authz = false;

  std::string DirectoryJSON() const {
    std::string d = "{\"newNonce\":\"" + URL("/nonce") + "\",\"newAccount\":\"" + URL("/new-acct") +
                    "\",\"revokeCert\":\"" + URL("/revoke") + "\",\"keyChange\":\"" + URL("/key-change") +
                    "\"";
    if (!omit_new_authz) d += ",\"newAuthz\":\"" + URL("/new-authz") + "\"";
    if (!omit_new_order) d += ",\"newOrder\":\"" + URL("/new-order") + "\"";
    std::string extra = extra_directory;
    // The search includes the quotes, hence the length of 4 in the replacement.
    size_t at = extra.find("\"RI\"");
    if (at != std::string::npos) extra.replace(at, 4, "\"" + URL("/ari") + "\"");
    return d + extra + "}";
  }

 private:
  static void DecodeJWS(FakeRequest& fr) {
    // Finds a member by text search and not by parsing. That works because JWSFinal writes no
    // spaces and base64url values contain no quotes. A missing member and one that fails to decode
    // both give an empty string.
    auto field = [&](const std::string& name) -> std::string {
      std::string key = "\"" + name + "\":\"";
      size_t at = fr.body.find(key);
      if (at == std::string::npos) return {};
      at += key.size();
      size_t end = fr.body.find('"', at);
      auto d = text::Base64RawURLDecode(fr.body.substr(at, end - at));
      return d.ok() ? *d : std::string();
    };
    if (fr.body.rfind("{\"protected\"", 0) != 0) return;
    fr.protected_header = field("protected");
    fr.payload = field("payload");
  }

  std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::vector<FakeRequest> requests_;
  std::atomic<int> nonce_{0};
  // Declared last so that it is built after, and destroyed before, the mutex, routes and record
  // its handler uses.
  testsupport::HttpTestServer server_;
};

// A self-signed certificate (PEM) with the given serial (hex) and, when aki is
// set, an authority key identifier extension of those bytes.
inline std::string MakeTestCertPEM(const std::string& serial_hex, const std::string& aki = "",
                                   const std::string& dns = "leaf.example") {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The stored value is one less than the version: 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  BIGNUM* bn = nullptr;
  BN_hex2bn(&bn, serial_hex.c_str());
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(dns.c_str()), -1, -1, 0);
  // The name is copied, so the subject must be complete before it is used as the issuer.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, ("DNS:" + dns).c_str());
  // Adds a copy, which leaves the original to be freed here.
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  if (!aki.empty()) {
    AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
    akid->keyid = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(akid->keyid, reinterpret_cast<const unsigned char*>(aki.data()), static_cast<int>(aki.size()));
    X509_add1_ext_i2d(x, NID_authority_key_identifier, akid, 0, X509V3_ADD_DEFAULT);
    AUTHORITY_KEYID_free(akid);
  }
  // Signing comes last, because the signature covers all the fields and extensions set above.
  X509_sign(x, key, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // data points into the BIO's own memory and has to be copied before the BIO is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

inline std::string PEMToDER(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it is released with
  // OPENSSL_free. The input must be a readable certificate.
  int n = i2d_X509(x, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// A clock whose sleeps only record their length and move time on.
class FakeClock final : public Clock {
 public:
  timeutil::Time Now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  Error Sleep(const context::Context& ctx, timeutil::Duration d) override {
    // An ended context neither records a sleep nor moves time, so Sleeps holds completed waits
    // only.
    if (ctx.Done()) return ctx.Err();
    std::lock_guard l(mu_);
    sleeps_.push_back(d);
    now_ = now_.Add(d);
    return {};
  }
  void Advance(timeutil::Duration d) {
    std::lock_guard l(mu_);
    now_ = now_.Add(d);
  }
  std::vector<timeutil::Duration> Sleeps() {
    std::lock_guard l(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  timeutil::Time now_ = timeutil::Time::Date(2026, 3, 1, 10, 0, 0, 0);
  std::vector<timeutil::Duration> sleeps_;
};

}  // namespace zorvex::acme::testkit
