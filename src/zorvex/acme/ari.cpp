/*
 * Fetches the CA's suggested renewal window for a certificate and picks a moment inside it.
 * GetRenewalInfo derives the identifier from the certificate, asks the directory's endpoint up to
 * three times until UsableWindow accepts the reply, then sets the time to ask again and draws the
 * renewal time. The small RenewalInfo methods let a holder of the result decide when to fetch anew
 * and whether the window moved. The random generator is shared by all clients in the process and
 * guarded by its own mutex.
 */
#include "zorvex/acme/ari.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <random>

#include "platform/errors/errorf.h"
#include "platform/text/base64.h"
#include "zorvex/acme/client.h"

namespace zorvex::acme {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// d2i_X509 advances the pointer it is given, hence the local p. Bytes that do not parse give a
// null pointer, which callers test for.
X509Ptr ParseDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
}

// X509_get_ext_d2i returns a newly allocated list, freed at the end, so the names are copied out.
// A certificate without the extension gives an empty list, and entries other than DNS names are
// skipped.
std::vector<std::string> DNSNames(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = n->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Hold this lock for the whole draw from Rand(), since the engine changes its state with each
// number and is not thread-safe.
std::mutex& RandMu() {
  static std::mutex mu;
  return mu;
}
std::mt19937_64& Rand() {
  static std::mt19937_64 r{std::random_device{}()};
  return r;
}

}  // namespace

bool UsableWindow(const RenewalWindow& w) {
  if (w.start.IsZero() || w.end.IsZero() || w.start.Equal(w.end)) return false;
  // Two seconds are the least that leaves a whole second strictly inside: 100 to 102 leaves 101,
  // while 100 to 101 leaves nothing to draw from. An end before the start gives a negative
  // difference and fails too.
  return w.end.Unix() - w.start.Unix() >= 2;
}

bool RenewalInfo::HasWindow() const { return !suggested_window.start.IsZero() && !suggested_window.end.IsZero(); }

// Without a window the answer is no; with a window but no retry time it is yes. Otherwise the
// retry time must have passed, and being exactly at it is not enough.
bool RenewalInfo::NeedsRefresh(const timeutil::Time& now) const {
  if (!HasWindow()) return false;
  if (!retry_after) return true;
  return now.After(*retry_after);
}

bool RenewalInfo::SameWindow(const RenewalInfo& o) const {
  return suggested_window.start.Equal(o.suggested_window.start) && suggested_window.end.Equal(o.suggested_window.end);
}

Result<std::string> ARIUniqueIdentifier(std::string_view cert_der) {
  X509Ptr cert = ParseDER(cert_der);
  if (!cert) return Errorf("parsing certificate: invalid DER");
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  if (serial == nullptr || serial->length == 0) return errors::New("no serial number");
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, so it must be released with
  // OPENSSL_free after the copy.
  int n = i2d_ASN1_INTEGER(serial, &der);
  if (n < 0) return errors::New("encoding serial number");
  std::string serial_der(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  if (serial_der.size() <= 2) {
    std::string hex;
    for (unsigned char c : serial_der) hex += text::Sprintf("%02x", int(c));
    return Errorf("serial number DER too short: %d (%s)", serial_der.size(), hex);
  }
  std::string aki;
  // The returned pointer belongs to the certificate and must not be freed.
  if (const ASN1_OCTET_STRING* kid = X509_get0_authority_key_id(cert.get())) {
    aki.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(kid)), ASN1_STRING_length(kid));
  }
  // Dropping two bytes removes the DER tag and length but keeps a sign byte. Serial 0x80 is
  // encoded as 02 02 00 80, so 00 80 remains and is written as "AIA".
  return text::Base64RawURLEncode(aki) + "." + text::Base64RawURLEncode(std::string_view(serial_der).substr(2));
}

std::string Client::ARIEndpoint(std::string_view cert_id) const {
  std::string base;
  {
    // The lock covers just the copy of the URL; the string is put together outside it.
    std::lock_guard l(mu_);
    base = dir_.renewal_info;
  }
  if (base.empty() || cert_id.empty()) return {};
  return base + "/" + std::string(cert_id);
}

Result<RenewalInfo> Client::GetRenewalInfo(const context::Context& ctx, std::string_view leaf_der) {
  if (Error e = Provision(ctx)) return e;
  if (Dir().renewal_info.empty()) {
    return Errorf("%w: directory does not indicate ARI support (missing renewalInfo)", ErrUnsupported());
  }
  X509Ptr cert = ParseDER(leaf_der);
  // The names are used only in log entries. A certificate that does not parse gives an empty list
  // here, and ARIUniqueIdentifier below returns the error.
  std::vector<std::string> names = cert ? DNSNames(cert.get()) : std::vector<std::string>{};
  if (logger) logger->Debug("getting renewal info", logger::Strings("names", names));
  auto cert_id = ARIUniqueIdentifier(leaf_der);
  if (!cert_id.ok()) return cert_id.error();

  RenewalInfo ari;
  ResponsePtr resp;
  Error err;
  bool usable = false;
  for (int i = 0; i < 3; i++) {
    if (i > 0) {
      // Waits 2 seconds before the second attempt and 5 before the third. A sleep that fails ends
      // the call at once.
      if (Error e = GetClock().Sleep(ctx, timeutil::Second * (i * i + 1))) return e;
    }
    Output out = Output::Into(ari);
    std::tie(resp, err) = HttpReq(ctx, "GET", ARIEndpoint(*cert_id), nullptr, &out);
    if (err) {
      if (logger) {
        logger->Warn("error getting ARI response", logger::Err(err), logger::Int("attempt", i),
                     logger::String("cert_id", *cert_id), logger::Strings("names", names));
      }
      continue;
    }
    // A reply with an unusable window uses up an attempt just as a failed request does.
    if (!UsableWindow(ari.suggested_window)) {
      if (logger) {
        logger->Debug("invalid ARI window", logger::String("start", ari.suggested_window.start.String()),
                      logger::String("end", ari.suggested_window.end.String()), logger::Strings("names", names));
      }
      continue;
    }
    ari.unique_identifier = *cert_id;
    usable = true;
    break;
  }
  if (!usable) {
    // err and resp hold the outcome of the last attempt, so that one decides which message is
    // returned, whatever happened earlier.
    if (err || !resp) return Errorf("could not get a valid ARI response; last error: %v", err);
    return Errorf("server did not return a usable ARI window in %d attempts; last window: %s to %s", 3,
                  ari.suggested_window.start.String(), ari.suggested_window.end.String());
  }
  const timeutil::Time now = GetClock().Now();
  auto ra = RetryAfterTime(resp.get(), now);
  // A malformed header is only logged, as the window itself is good; no retry time is set from it.
  if (!ra.ok()) {
    if (logger) logger->Error("invalid Retry-After value", logger::Err(ra.error()));
  } else if (!ra->IsZero()) {
    // A date in the past means "now"; RetryAfterTime already bounds the seconds form.
    timeutil::Time t = *ra;
    if (t.Before(now)) t = now;
    if (t.Sub(now) > kMaxRetryAfter) t = now.Add(kMaxRetryAfter);
    ari.retry_after = t;
  }
  const int64_t s = ari.suggested_window.start.Unix(), e = ari.suggested_window.end.Unix();
  int64_t pick;
  {
    std::lock_guard l(RandMu());
    // Both ends are left out: a window from 1000 to 1010 gives 1001 to 1009. UsableWindow has made
    // sure the lower bound does not exceed the upper, which the distribution requires.
    pick = std::uniform_int_distribution<int64_t>(s + 1, e - 1)(Rand());
  }
  ari.selected_time = timeutil::Time::Unix(pick, 0).UTC();
  if (logger) {
    logger->Info("got renewal info", logger::Strings("names", names),
                 logger::String("window_start", ari.suggested_window.start.String()),
                 logger::String("window_end", ari.suggested_window.end.String()),
                 logger::String("selected_time", ari.selected_time.String()),
                 logger::String("recheck_after", ari.retry_after ? ari.retry_after->String() : timeutil::Time().String()),
                 logger::String("explanation_url", ari.explanation_url));
  }
  return ari;
}

}  // namespace zorvex::acme
