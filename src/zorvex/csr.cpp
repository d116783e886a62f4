/*
 * Reads the identifiers a CSR asks for and packs them into order parameters. OpenSSL parses the
 * request and the ordinary SAN names; otherNames are picked out of the same extension's raw bytes
 * with the DER reader, through ForEachSAN and a parser for each supported kind. The parsers hand
 * around views into the CSR's bytes and copy into strings at the end. A broken SAN sequence is an
 * error, while an otherName that does not parse is passed over.
 */
#include "zorvex/csr.h"

#include <arpa/inet.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/errors/errorf.h"
#include "platform/text/base64.h"
#include "zorvex/der.h"

namespace zorvex {
namespace {

// Content octets of the object identifiers compared here.
constexpr std::string_view kOIDPermanentIdentifier = "\x2b\x06\x01\x05\x05\x07\x08\x03";
constexpr std::string_view kOIDHardwareModuleName = "\x2b\x06\x01\x05\x05\x07\x08\x04";
constexpr std::string_view kOIDSAN = "\x55\x1d\x11";
constexpr std::string_view kOIDTNAuthList = "\x2b\x06\x01\x05\x05\x07\x01\x1a";

// Borrows the bytes with their explicit length, so embedded zero bytes are kept. The view is valid
// as long as s is.
std::string_view View(const ASN1_STRING* s) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s))};
}

// Four octets are printed as IPv4 and sixteen as IPv6; any other length gives "?" instead of an
// error.
std::string IPText(std::string_view b) {
  char buf[INET6_ADDRSTRLEN] = {};
  static constexpr char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
  if (b.size() == 16 && b.substr(0, 12) == std::string_view(kMapped, 12)) b = b.substr(12);
  if (b.size() == 4) {
    inet_ntop(AF_INET, b.data(), buf, sizeof(buf));
  } else if (b.size() == 16) {
    inet_ntop(AF_INET6, b.data(), buf, sizeof(buf));
  } else {
    return "?";
  }
  return buf;
}

// otherName ::= [0] IMPLICIT SEQUENCE { type-id OID, value [0] EXPLICIT ANY }
bool ParseOtherName(std::string_view element, std::string_view& type_id, std::string_view& value) {
  der::Element e, oid, wrapper;
  std::string_view rest;
  // The element must fill the input exactly; leftover bytes make it invalid.
  if (!der::Read(element, e, rest) || !rest.empty()) return false;
  if (e.cls != 2 || !e.constructed || e.tag != 0) return false;
  if (!der::Read(e.content, oid, rest) || oid.cls != 0 || oid.tag != der::kTagOID) return false;
  // rest can be input and output at once because Read takes its input by value and sets rest only
  // on success.
  if (!der::Read(rest, wrapper, rest) || !rest.empty()) return false;
  if (wrapper.cls != 2 || !wrapper.constructed || wrapper.tag != 0) return false;
  type_id = oid.content;
  value = wrapper.content;
  return true;
}

// PermanentIdentifier ::= SEQUENCE { identifierValue UTF8String OPTIONAL, assigner OID OPTIONAL }
bool ParsePermanentIdentifier(std::string_view in, std::string& value) {
  der::Element seq, e;
  std::string_view rest;
  if (!der::Read(in, seq, rest) || !rest.empty() || seq.cls != 0 || seq.tag != der::kTagSequence) return false;
  std::string_view body = seq.content;
  value.clear();
  // Both members are optional, so an empty SEQUENCE is valid and yields an empty value.
  if (body.empty()) return true;
  if (!der::Read(body, e, body)) return false;
  if (e.cls == 0 && e.tag == der::kTagUTF8String) {
    value = std::string(e.content);
    if (body.empty()) return true;
    if (!der::Read(body, e, body)) return false;
  }
  // Here e is either the first element, when there was no string, or the one after the string. It
  // has to be the OID and the last element, so a SEQUENCE holding just an INTEGER fails.
  return e.cls == 0 && e.tag == der::kTagOID && body.empty();
}

// HardwareModuleName ::= SEQUENCE { hwType OID, hwSerialNum OCTET STRING }
bool ParseHardwareModuleName(std::string_view in, std::string& serial) {
  der::Element seq, type, num;
  std::string_view rest, body;
  if (!der::Read(in, seq, rest) || !rest.empty() || seq.cls != 0 || seq.tag != der::kTagSequence) return false;
  if (!der::Read(seq.content, type, body) || type.cls != 0 || type.tag != der::kTagOID) return false;
  if (!der::Read(body, num, body) || !body.empty() || num.cls != 0 || num.tag != der::kTagOctetString) return false;
  // The octets are copied as they are and may be unprintable.
  serial = std::string(num.content);
  return true;
}

using ReqPtr = std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)>;

}  // namespace

Error ForEachSAN(std::string_view der, const std::function<Error(int tag, std::string_view element)>& visit) {
  const Error invalid = errors::New("invalid subject alternative name extension");
  der::Element seq;
  std::string_view rest;
  if (!der::Read(der, seq, rest) || !rest.empty() || seq.cls != 0 || seq.tag != der::kTagSequence ||
      !seq.constructed) {
    return invalid;
  }
  std::string_view body = seq.content;
  while (!body.empty()) {
    der::Element e;
    // Elements before a malformed one have already been visited, so a visitor may have stored
    // entries by the time the call fails.
    if (!der::Read(body, e, body)) return invalid;
    // The visitor gets the bare tag number: a leading byte 0x82 gives 2. Class and constructed bit
    // have to be read from the element itself.
    if (Error err = visit(static_cast<int>(e.tag), e.whole)) return err;
  }
  return {};
}

Error OtherNameIdentifiersFromSAN(std::string_view san_der, std::vector<acme::Identifier>& out) {
  return ForEachSAN(san_der, [&](int, std::string_view element) -> Error {
    std::string_view type_id, inner;
    // Returning no error continues the walk, so DNS names and other ordinary entries are simply
    // skipped here.
    if (!ParseOtherName(element, type_id, inner)) return {};
    std::string v;
    if (type_id == kOIDPermanentIdentifier) {
      if (ParsePermanentIdentifier(inner, v)) out.push_back({"permanent-identifier", v});
    } else if (type_id == kOIDHardwareModuleName) {
      if (ParseHardwareModuleName(inner, v)) out.push_back({"hardware-module", v});
    }
    return {};
  });
}

Result<std::vector<acme::Identifier>> CreateIdentifiersUsingCSR(std::string_view csr_der) {
  // d2i_X509_REQ advances the pointer it is given, hence the separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(csr_der.data());
  ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(csr_der.size())), X509_REQ_free);
  if (!req) return errors::New("parsing certificate request: invalid DER");
  std::vector<acme::Identifier> ids;
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  // Frees the extension stack on each return path below, including the early one for a bad SAN.
  struct ExtsFree {
    STACK_OF(X509_EXTENSION)* e;
    ~ExtsFree() { sk_X509_EXTENSION_pop_free(e, X509_EXTENSION_free); }
  } exts_free{exts};

  auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  // Having no SAN is not an error: a CSR that carries just a TNAuthList still yields identifiers.
  if (names != nullptr) {
    // One pass per kind groups the result by kind and keeps CSR order within it: IP 1, DNS b, IP
    // 2, DNS a gives b, a, 1, 2. Other kinds, otherNames among them, match no pass.
    for (int kind : {GEN_DNS, GEN_IPADD, GEN_EMAIL, GEN_URI}) {
      for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
        if (n->type != kind) continue;
        switch (kind) {
          case GEN_DNS: ids.push_back({"dns", std::string(View(n->d.dNSName))}); break;
          case GEN_IPADD: ids.push_back({"ip", IPText(View(n->d.iPAddress))}); break;
          case GEN_EMAIL: ids.push_back({"email", std::string(View(n->d.rfc822Name))}); break;
          case GEN_URI: ids.push_back({"uri", std::string(View(n->d.uniformResourceIdentifier))}); break;
        }
      }
    }
    GENERAL_NAMES_free(names);
  }

  // Without extensions exts is null, which OpenSSL counts as no more than zero entries, so the
  // loop does not run.
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); i++) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
    const ASN1_OBJECT* obj = X509_EXTENSION_get_object(ext);
    std::string_view oid(reinterpret_cast<const char*>(OBJ_get0_data(obj)), OBJ_length(obj));
    std::string_view value = View(X509_EXTENSION_get_data(ext));
    if (oid == kOIDTNAuthList) {
      // The whole extension value is encoded, with its outer DER header.
      ids.push_back({"TNAuthList", text::Base64RawURLEncode(value)});
    } else if (oid == kOIDSAN) {
      // This adds otherNames alone, so the names collected above do not appear twice.
      if (Error err = OtherNameIdentifiersFromSAN(value, ids)) return err;
    }
  }
  return ids;
}

Result<OrderParameters> OrderParametersFromCSR(const acme::Account& account, std::string_view csr_der) {
  auto ids = CreateIdentifiersUsingCSR(csr_der);
  if (!ids.ok()) return ids.error();
  // ObtainCertificate refuses an empty list as well; failing here names the CSR as the cause.
  if (ids->empty()) return errors::New("no subjects found in CSR");
  OrderParameters p;
  p.account = account;
  p.identifiers = std::move(*ids);
  // The source keeps its own copy, so csr_der need not outlive the call. Profile, validity times
  // and replaces stay at their defaults for the caller to set.
  p.csr = std::make_shared<StaticCSR>(std::string(csr_der));
  return p;
}

}  // namespace zorvex
