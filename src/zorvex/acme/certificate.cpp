/*
 * Downloads issued certificate chains with signed requests and sends revocations.
 * GetCertificateChain provisions the client and starts a walk, ChainWithSeen fetches the main
 * chain and then its alternates, and DownloadChain fetches one chain and calls back into
 * ChainWithSeen for its "up" links. One UpWalk is passed by reference through that recursion, so
 * the loop check and the link budget cover the whole download rather than a single level.
 */
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>

#include "platform/errors/errorf.h"
#include "platform/text/base64.h"
#include "zorvex/acme/client.h"

namespace zorvex::acme {
namespace {

struct RevocationRequest {
  // The certificate's DER in base64url; RevokeCertificate does the encoding.
  std::string certificate;
  int reason = 0;
  QUARN_JSON_FIELDS(RevocationRequest, QUARN_FIELD(certificate, "certificate"), QUARN_FIELD(reason, "reason"))
};

// The DER of the first PEM block when it is a CERTIFICATE; empty otherwise
// (type is set to the block's type).
std::string FirstCertificateDER(std::string_view pem, bool& found) {
  found = false;
  size_t begin = pem.find("-----BEGIN ");
  if (begin == std::string_view::npos) return {};
  // The 11 skipped characters are the length of "-----BEGIN ", so the label is what lies between
  // them and the next five dashes.
  size_t type_end = pem.find("-----", begin + 11);
  if (type_end == std::string_view::npos) return {};
  if (pem.substr(begin + 11, type_end - begin - 11) != "CERTIFICATE") return {};
  // Set before parsing: found with an empty result tells DownloadChain that the block is labelled
  // a certificate but is malformed, while not found only skips the renewal lookup.
  found = true;
  BIO* bio = BIO_new_mem_buf(pem.data() + begin, static_cast<int>(pem.size() - begin));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (x == nullptr) return {};
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free once copied.
  int n = i2d_X509(x, &der);
  X509_free(x);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace

Error Client::DownloadChain(const context::Context& ctx, const Account& account, std::string_view url,
                            std::vector<Certificate>& out, ResponsePtr* first_resp, UpWalk& walk) {
  std::string body;
  Output o = Output::Bytes(body);
  auto [resp, err] = HttpPostJWS(ctx, account.private_key, account.location, url, std::nullopt, &o);
  if (err) return err;
  if (first_resp) *first_resp = resp;
  std::string mt = ParseMediaType(resp.get());
  if (mt != "application/pem-certificate-chain") return Errorf("unrecognized Content-Type from server: %s", mt);
  Certificate cert;
  cert.url = std::string(url);
  cert.chain_pem = std::move(body);
  cert.ca = directory;
  cert.account = account.location;
  if (!Dir().renewal_info.empty()) {
    bool is_cert = false;
    std::string leaf = FirstCertificateDER(cert.chain_pem, is_cert);
    if (is_cert) {
      if (leaf.empty()) return Errorf("invalid first PEM block of chain: %v", errors::New("malformed certificate"));
      auto ari = GetRenewalInfo(ctx, leaf);
      if (ari.ok()) {
        cert.renewal_info = *ari;
      } else {
        // Failing to get renewal information doesn't fail the download; the certificate carries an
        // empty record instead.
        cert.renewal_info = RenewalInfo{};
        if (logger) logger->Error("failed getting renewal information", logger::Err(ari.error()));
      }
    }
  }
  // out may already hold earlier chains, so the position is kept: "up" chains are appended to this
  // entry's PEM and don't become entries of their own.
  size_t index = out.size();
  out.push_back(std::move(cert));
  for (const std::string& up : ExtractLinks(resp.get(), "up")) {
    // "up" links are bounded over the whole download, and one that returns
    // to a URL on the way here is a loop.
    if (std::find(walk.path.begin(), walk.path.end(), up) != walk.path.end()) {
      return Errorf("retrieving next certificate in chain: %s: %w", up, errors::New("\"up\" link loops back"));
    }
    // Counted before the fetch and never lowered, so the eighth link is followed and the ninth
    // fails, whichever branch it is on.
    if (++walk.followed > kMaxUpLinks) {
      return Errorf("retrieving next certificate in chain: %s: %w", up,
                    Errorf("more than %d \"up\" links", kMaxUpLinks));
    }
    // The path holds only the URLs leading to the current download, hence the pop after the call:
    // two branches may name the same issuer URL without being taken for a loop.
    walk.path.push_back(up);
    auto next = ChainWithSeen(ctx, account, up, walk);
    walk.path.pop_back();
    if (!next.ok()) return Errorf("retrieving next certificate in chain: %s: %w", up, next.error());
    for (const Certificate& c : *next) out[index].chain_pem += c.chain_pem;
  }
  return {};
}

Result<std::vector<Certificate>> Client::ChainWithSeen(const context::Context& ctx, const Account& account,
                                                       std::string_view url, UpWalk& walk) {
  std::vector<Certificate> out;
  ResponsePtr first;
  if (Error e = DownloadChain(ctx, account, url, out, &first, walk)) return e;
  for (const std::string& alt : ExtractLinks(first.get(), "alternate")) {
    size_t keep = out.size();
    if (Error e = DownloadChain(ctx, account, alt, out, nullptr, walk)) {
      // A failing alternate may have pushed its entry before one of its "up" links failed; cutting
      // back to keep drops it and leaves the chains collected earlier.
      out.resize(keep);
      if (logger) {
        logger->Warn("skipping unavailable alternate certificate chain", logger::String("url", alt), logger::Err(e));
      }
    }
  }
  return out;
}

Result<std::vector<Certificate>> Client::GetCertificateChain(const context::Context& ctx, const Account& account,
                                                             std::string_view cert_url) {
  if (Error e = Provision(ctx)) return e;
  UpWalk walk;
  // Seeding the path with the starting URL makes an "up" link back to it count as a loop.
  walk.path.push_back(std::string(cert_url));
  return ChainWithSeen(ctx, account, cert_url, walk);
}

Error Client::RevokeCertificate(const context::Context& ctx, const Account& account, std::string_view cert_der,
                                const PrivateKey& cert_key, int reason) {
  // Needed here although HttpPostJWS provisions too, because Dir().revoke_cert is read as an
  // argument before that call begins.
  if (Error e = Provision(ctx)) return e;
  const PrivateKey& key = cert_key ? cert_key : account.private_key;
  if (!key) {
    return errors::New(
        "no key to sign the revocation request with: neither a certificate key nor an account key was provided");
  }
  // The account URL serves as key ID only when the account key signs; a separate certificate key
  // goes with an empty one.
  std::string kid = key.SameKey(account.private_key) ? account.location : std::string();
  auto payload = json::Marshal(RevocationRequest{text::Base64RawURLEncode(cert_der), reason});
  if (!payload.ok()) return payload.error();
  auto [resp, err] = HttpPostJWS(ctx, key, kid, Dir().revoke_cert, *payload, nullptr);
  return err;
}

}  // namespace zorvex::acme
