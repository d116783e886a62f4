/*
 * Turns placeholder keys that begin with "http." into values taken from a request's state, its
 * response header and its server. A lookup enters through the function that AddHTTPPlaceholders
 * registers, goes to HTTPPlaceholder, then to RequestPlaceholder, which tries a table of exact
 * keys before the prefixed families. A true result means that the key is known, even when its
 * value is empty or null; false leaves the key unresolved here. RequestTextPlaceholder and
 * RequestVarPlaceholder prepare one key ahead of time and bypass that path, standing back when the
 * replacer has its own value for the key. Lookups are not all read-only: the body keys replace the
 * request's body and the uuid key stores a variable and a log field.
 */
#include "modules/quarnhttp/placeholders.h"


#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "modules/quarnhttp/extra_log_fields.h"
#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/server.h"
#include "platform/http/body_limit.h"
#include "platform/http/client.h"
#include "platform/http/header.h"
#include "platform/http/token.h"
#include "platform/net/conn.h"
#include "platform/net/netip.h"
#include "platform/net/socket.h"
#include "platform/tls/tls.h"
#include "platform/uuid/uuid.h"

namespace quarnhttp {

namespace {

using quarn::AnyValue;

// substr clamps to the length of s, so a shorter s compares unequal.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A literal prefix: the length is known at compile time, so the test is a few compares.
template <size_t N>
inline bool HasPrefix(std::string_view s, const char (&p)[N]) {
  // N counts the literal's closing zero, hence N - 1. The size test comes first because memcmp
  // would read past the end of a shorter view.
  return s.size() >= N - 1 && std::memcmp(s.data(), p, N - 1) == 0;
}

using http::EqualFold;
constexpr auto Lower = http::LowerASCII;

// A decimal integer with an optional sign, as strconv would read it; false otherwise.
bool ParseInt(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Eighteen digits fit in int64_t, so the loop below cannot overflow. Longer text is refused even
  // when it is all leading zeros, and a lone sign is refused as empty. out is written only on
  // success.
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = neg ? -v : v;
  return true;
}

// A port: an integer when it is decimal, else its text.
AnyValue PortValue(std::string_view port) {
  int64_t n = 0;
  if (ParseInt(port, n)) return n;
  return port;
}

// Text that does not split into host and port is taken as the host whole; PortOf gives an empty
// port for the same text, which PortValue then passes on as empty text, not as 0.
std::string_view HostOf(std::string_view hostport) {
  std::string_view host, port;
  return net::SplitHostPortView(hostport, host, port) ? host : hostport;
}

std::string_view PortOf(std::string_view hostport) {
  std::string_view host, port;
  return net::SplitHostPortView(hostport, host, port) ? port : std::string_view();
}

// ---- paths ----

std::string_view PathDir(std::string_view p) {
  // The slash stays with the directory, so PathDir and PathFile together give back the path:
  // "/a/b.txt" splits into "/a/" and "b.txt". Without a slash the whole path is the file.
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
}

std::string_view PathFile(std::string_view p) {
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// From the last "." of the last element on; empty when it has none.
std::string_view PathExt(std::string_view p) {
  // The test of i comes before the decrement, so an empty path ends the loop without wrapping.
  // Stopping at "/" keeps a dot in a directory name out: "/a.b/c" has no extension.
  for (size_t i = p.size(); i-- > 0 && p[i] != '/';) {
    if (p[i] == '.') return p.substr(i);
  }
  return {};
}

// The last element (trailing slashes ignored; "/" for slashes only; "." for empty).
std::string_view PathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  return PathFile(p);
}

// Only the last extension goes: "/a/x.tar.gz" gives "x.tar". PathBase ignores trailing slashes but
// PathExt does not, so "/a.b/" has no extension to remove and gives "a.b".
std::string_view PathFileBase(std::string_view p) {
  std::string_view base = PathBase(p);
  std::string_view ext = PathExt(p);
  if (!ext.empty() && base.size() >= ext.size() && base.substr(base.size() - ext.size()) == ext) {
    base.remove_suffix(ext.size());
  }
  return base;
}

// Segment n of the path (a leading "/" does not start an empty segment); known is false
// for an index that is not a non-negative number.
bool PathSegment(std::string_view path, std::string_view index, AnyValue& out) {
  int64_t n = 0;
  if (!ParseInt(index, n) || n < 0) return false;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  size_t pos = 0;
  // For "/a/b/c" and index 1 the text is "a/b/c" by now: the first pass moves pos to 2, the second
  // takes "b". An index past the last segment leaves the loop and gives empty text for a key that
  // still counts as known.
  for (int64_t i = 0;; ++i) {
    size_t slash = path.find('/', pos);
    if (i == n) {
      out = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
      return true;
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  out = std::string_view();
  return true;
}

// Label n of the host from the right, lower-cased.
bool HostLabel(std::string_view host, std::string_view index, AnyValue& out) {
  int64_t n = 0;
  if (!ParseInt(index, n) || n < 0) return false;
  size_t end = host.size();
  for (int64_t i = 0;; ++i) {
    // With end at 0, as for a host that starts with a dot, end - 1 would wrap to npos and rfind
    // would search the whole host again, finding a dot already passed.
    size_t dot = end == 0 ? std::string_view::npos : host.rfind('.', end - 1);
    size_t start = dot == std::string_view::npos ? 0 : dot + 1;
    if (i == n) {
      std::string label(host.substr(start, end - start));
      for (char& c : label) c = Lower(c);
      out = std::move(label);
      return true;
    }
    if (dot == std::string_view::npos) break;
    end = dot;
  }
  out = std::string_view();
  return true;
}

// The remote host cut to a prefix: "24" for both families, "24,64" per family.
AnyValue RemotePrefix(std::string_view remote, std::string_view spec) {
  std::string_view host = HostOf(remote);
  std::optional<net::IPAddr> ip = net::IPAddr::Parse(host);
  // A host that is not an IP address is given back uncut.
  if (!ip) return host;
  size_t comma = spec.find(',');
  // Without a comma, substr takes the whole spec for both families. With "24,64" an IPv4 peer gets
  // 24 and an IPv6 peer has it replaced by 64.
  std::string_view bits_text = spec.substr(0, comma);
  if (ip->Is6() && comma != std::string_view::npos) bits_text = spec.substr(comma + 1);
  int64_t bits = 0;
  // ParseInt would take a sign, so the digits are checked first: "+24" gives empty text, as does a
  // count above the address length, such as 33 for IPv4.
  bool digits = !bits_text.empty() && std::all_of(bits_text.begin(), bits_text.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || !ParseInt(bits_text, bits) || bits > ip->BitLen()) return std::string_view();
  return net::IPPrefix(*ip, static_cast<int>(bits)).Masked().String();
}

// ---- headers, query, cookies ----

// All values of a header field joined with ","; name in any case.
std::string JoinedHeader(const http::Header& h, std::string_view name) {
  std::string out;
  // A flag, not out.empty(), decides on the comma, so that an empty first value still holds its
  // place: "" and "x" give ",x".
  bool first = true;
  for (size_t i = 0; i < h.Size(); ++i) {
    if (h.IsMarker(i) || !EqualFold(h.At(i).key, name)) continue;
    if (!first) out += ',';
    out += h.At(i).value;
    first = false;
  }
  return out;
}

// Repeated names are joined in order: "a=1&b=2&a=3" gives "1,3" for a. A pair is skipped when it
// holds ";" or when its name or value does not unescape; a name without "=" counts as an empty
// value. Names are compared after unescaping, with regard to case.
std::string QueryValues(std::string_view raw, std::string_view name) {
  std::string out;
  bool first = true;
  size_t pos = 0;
  // amp falls back to raw.size() at the last pair, which sets pos one past it and ends the loop.
  // pos equal to the size is still allowed and yields an empty pair, which is skipped.
  while (pos <= raw.size()) {
    size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view pair = raw.substr(pos, amp - pos);
    pos = amp + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    Result<std::string> key = http::QueryUnescape(k);
    if (!key.ok() || *key != name) continue;
    Result<std::string> value = http::QueryUnescape(v);
    if (!value.ok()) continue;
    if (!first) out += ',';
    out += *value;
    first = false;
  }
  return out;
}

// ---- encodings ----

std::string Base64(std::string_view data) {
  // Four characters for each three bytes begun, so 1 byte takes 4 and 4 bytes take 8.
  // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator and is
  // not in the returned count.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string Hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // The loop variable is unsigned so that a byte from 0x80 up shifts to an index of 0 to 15; a
  // negative char would index before the table. 0xa7 gives "a7".
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

std::string SHA256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest gives empty text, not a partial hash.
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  return Hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string PEMCertificate(std::string_view der) {
  std::string b64 = Base64(der);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  // PEM bodies are broken into lines of 64 characters. append clamps the count, so the last line
  // may be shorter: 100 characters make lines of 64 and 36.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END CERTIFICATE-----\n";
  return out;
}

// ---- TLS ----

std::string ProtocolName(uint16_t v) {
  switch (v) {
    case 0x0304:
      return "tls1.3";
    case 0x0303:
      return "tls1.2";
    case 0x0302:
      return "tls1.1";
    case 0x0301:
      return "tls1.0";
    case 0x0300:
      return "ssl3.0";
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string out = "0x";
      // Takes the four hex digits from the highest down, zeros included, so an unlisted version
      // such as 0x0a1c reads "0x0a1c".
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xf];
      return out;
    }
  }
}

// The SAN lists by name; nullptr for another name.
const std::vector<std::string>* SANList(const tls::CertificateFields& f, std::string_view name) {
  if (name == "dns_names") return &f.dns_names;
  if (name == "emails") return &f.email_addresses;
  if (name == "ips") return &f.ip_addresses;
  if (name == "uris") return &f.uris;
  return nullptr;
}

// field: the lower-cased part after "client.". Without a client certificate every known
// field is empty (no fingerprint of zero bytes that would look like an identity).
bool ClientCertPlaceholder(const tls::ConnectionState& cs, std::string_view field, AnyValue& out) {
  static const tls::CertificateFields kNone;
  const bool has_cert = !cs.peer_certificates.empty();
  Result<tls::CertificateFields> parsed = has_cert ? tls::ParseCertificateFields(cs.peer_certificates.front())
                                                   : Result<tls::CertificateFields>(kNone);
  // A certificate that does not parse is treated like none at all: the empty fields stand in, so
  // the name tests below still tell known fields from unknown ones.
  const tls::CertificateFields& f = parsed.ok() ? *parsed : kNone;
  const bool usable = has_cert && parsed.ok();
  std::string_view der = usable ? std::string_view(cs.peer_certificates.front()) : std::string_view();

  constexpr std::string_view kSAN = "san.";
  if (StartsWith(field, kSAN)) {
    std::string_view rest = field.substr(kSAN.size());
    std::string_view list_name = rest.substr(0, rest.find('.'));
    const std::vector<std::string>* list = SANList(f, list_name);
    if (list == nullptr) return false;
    // "san.dns_names" gives the whole list, while "san.dns_names.0" goes on to pick one entry. For
    // the first form rest and list_name have the same length, so there is no dot to step over.
    if (rest.size() == list_name.size()) {
      out = *list;
      return true;
    }
    int64_t n = 0;
    std::string_view index = rest.substr(list_name.size() + 1);
    // ParseInt accepts signs, so they are refused here; that also keeps n from being negative
    // before the cast below. An index past the end is a known key with a null value.
    if (index.empty() || index[0] == '+' || index[0] == '-' || !ParseInt(index, n)) return false;
    out = static_cast<size_t>(n) < list->size() ? AnyValue((*list)[static_cast<size_t>(n)]) : AnyValue();
    return true;
  }
  // Returns true so that each known field is settled in one statement. Without a usable
  // certificate the value is dropped for null, whatever was passed in.
  auto set = [&](AnyValue v) {
    out = usable ? std::move(v) : AnyValue();
    return true;
  };
  if (field == "subject") return set(f.subject);
  if (field == "issuer") return set(f.issuer);
  if (field == "serial") return set(f.serial);
  // Arguments are evaluated before set runs its own test, so usable is asked here first; otherwise
  // the hash of zero bytes would be worked out only to be thrown away.
  if (field == "fingerprint") return usable ? set(SHA256Hex(der)) : set({});
  if (field == "certificate_pem") return usable ? set(PEMCertificate(der)) : set({});
  if (field == "certificate_der_base64") return usable ? set(Base64(der)) : set({});
  if (field == "public_key" || field == "public_key_sha256") {
    if (f.public_key.empty()) return set({});
    return set(field == "public_key" ? Hex(f.public_key) : SHA256Hex(f.public_key));
  }
  return false;
}

// field: the part after "http.request.tls.", any case.
bool TLSPlaceholder(const tls::ConnectionState& cs, std::string_view field_any_case, AnyValue& out) {
  // The lower-cased copy lives in this frame and ClientCertPlaceholder gets a view into it, which
  // is used only during that call.
  std::string field(field_any_case);
  for (char& c : field) c = Lower(c);
  constexpr std::string_view kClient = "client.";
  if (StartsWith(field, kClient)) return ClientCertPlaceholder(cs, std::string_view(field).substr(kClient.size()), out);
  if (field == "version") {
    out = ProtocolName(cs.version);
  } else if (field == "cipher_suite") {
    out = tls::CipherSuiteName(cs.cipher_suite);
  } else if (field == "resumed") {
    out = cs.did_resume;
  } else if (field == "proto") {
    out = cs.negotiated_protocol;
  } else if (field == "proto_mutual") {
    // A constant for a TLS connection. Over a plain one RequestPlaceholder replaces it with null,
    // like the other TLS values.
    out = true;
  } else if (field == "server_name") {
    out = cs.server_name;
  } else if (field == "ech") {
    out = cs.ech_accepted;
  } else {
    return false;
  }
  return true;
}

// ---- request ID ----

class RequestID final : public quarn::TextValue {
 public:
  // The ID is made at the first call and kept, so later calls give the same text. If the generator
  // fails, value_ stays empty and the next call tries again.
  std::string String() const override {
    if (value_.empty()) {
      if (Result<uuid::UUID> id = uuid::NewRandom(); id.ok()) value_ = id->String();
    }
    return value_;
  }

 private:
  mutable std::string value_;  // one request's task only
};

// Finds the request's ID in the "uuid" variable or puts a new one there, so that repeated lookups
// in one request agree.
std::string RequestIDText(RequestState& s) {
  std::shared_ptr<const quarn::TextValue> id;
  if (const AnyValue* v = s.GetVar("uuid")) {
    if (const auto* p = v->As<std::shared_ptr<const quarn::TextValue>>()) {
      // Only a RequestID made here is reused. Some other value held under "uuid" leaves id null
      // and is overwritten below.
      if (dynamic_cast<const RequestID*>(p->get()) != nullptr) id = *p;
    }
  }
  if (!id) {
    id = std::make_shared<RequestID>();
    s.SetVar("uuid", id);
  }
  std::string text = id->String();
  s.LogFields().Set(logger::String("uuid", text));
  return text;
}

// ---- request body ----

// The bytes already read, then the rest of the body they came from.
class PrefixedBody final : public http::Body {
 public:
  PrefixedBody(std::string prefix, std::shared_ptr<http::Body> rest)
      : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
  Result<size_t> Read(char* buf, size_t len) override {
    // One call never mixes the two sources: with 10 bytes of prefix left and room for 16 it
    // returns 10, and the next call reads from rest_.
    if (pos_ < prefix_.size()) {
      size_t n = std::min(len, prefix_.size() - pos_);
      std::memcpy(buf, prefix_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    return rest_->Read(buf, len);
  }
  Error Close() override { return rest_->Close(); }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  std::shared_ptr<http::Body> rest_;
};

// Reading uses up the body, so it is put back for later readers: as a string body holding what was
// read or, over the cap, as that data followed by the unread rest. A body that hits an earlier
// limit is closed and not replaced. Both limit cases return the error itself as the placeholder's
// value.
AnyValue RequestBody(http::Request& r, bool base64) {
  if (!r.body || dynamic_cast<http::NoBody*>(r.body.get()) != nullptr) return std::string_view();
  std::string data;
  Error limit;
  bool over_cap = false;
  constexpr size_t kChunk = 16384;
  for (;;) {
    size_t have = data.size();
    data.resize(have + kChunk);
    Result<size_t> n = r.body->Read(data.data() + have, kChunk);
    // The buffer grows by a full chunk before the read and is cut to what arrived, so a failed
    // read leaves no padding bytes in data.
    data.resize(have + (n.ok() ? *n : 0));
    if (!n.ok()) {
      // A limit put on the body by an earlier handler; other errors end the body.
      if (!errors::Is(n.error(), net::ErrEOF()) && errors::As<http::MaxBytesError>(n.error()) != nullptr) {
        limit = n.error();
      }
      break;
    }
    // Checked after the chunk is added, so data can pass the cap by up to one chunk before reading
    // stops. A body of exactly the cap is accepted.
    if (static_cast<int64_t>(data.size()) > kMaxPlaceholderBodyBytes) {
      over_cap = true;
      break;
    }
  }
  if (limit) {
    (void)r.body->Close();
    return NewRequestBodyLimitError(limit);
  }
  if (over_cap) {
    // Later handlers still get the whole body: what was read, then the rest.
    r.body = std::make_shared<PrefixedBody>(std::move(data), r.body);
    return NewRequestBodyLimitError(http::NewMaxBytesError(kMaxPlaceholderBodyBytes));
  }
  // The old body is moved out first so that it can still be closed once its replacement is in
  // place. data is passed as an lvalue because it is still needed for the return value.
  std::shared_ptr<http::Body> old = std::move(r.body);
  r.body = std::make_shared<http::StringBody>(data);
  (void)old->Close();
  if (base64) return Base64(data);
  return data;
}

// ---- the key table ----

enum class K : uint8_t {
  // Each enumerator belongs to one row of kExact and one case of ExactValue, so a new key needs
  // all three. The order carries no meaning.
  kBody,
  kBodyBase64,
  kDuration,
  kDurationMs,
  kHost,
  kHostport,
  kLocal,
  kLocalHost,
  kLocalPort,
  kMethod,
  kOrigMethod,
  kOrigURI,
  kOrigPath,
  kOrigPathDir,
  kOrigPathFile,
  kOrigPathFileEscaped,
  kOrigPrefixedQuery,
  kOrigQuery,
  kPort,
  kProto,
  kProtoName,
  kRemote,
  kRemoteHost,
  kRemotePort,
  kScheme,
  kURI,
  kPath,
  kPathDir,
  kPathFile,
  kPathFileBase,
  kPathFileExt,
  kPathEscaped,
  kPrefixedQuery,
  kQuery,
  kQueryEscaped,
  kURIEscaped,
  kUUID,
};

struct Entry {
  std::string_view name;  // after "http.request."
  K key;
};

// Rows may stand in any order, but ByLength stores their indexes in a uint8_t, and each name must
// be shorter than kMaxExact.
constexpr Entry kExact[] = {
    {"body", K::kBody},
    {"body_base64", K::kBodyBase64},
    {"duration", K::kDuration},
    {"duration_ms", K::kDurationMs},
    {"host", K::kHost},
    {"hostport", K::kHostport},
    {"local", K::kLocal},
    {"local.host", K::kLocalHost},
    {"local.port", K::kLocalPort},
    {"method", K::kMethod},
    {"orig_method", K::kOrigMethod},
    {"orig_uri", K::kOrigURI},
    {"orig_uri.path", K::kOrigPath},
    {"orig_uri.path.dir", K::kOrigPathDir},
    {"orig_uri.path.file", K::kOrigPathFile},
    {"orig_uri.path.file_escaped", K::kOrigPathFileEscaped},
    {"orig_uri.prefixed_query", K::kOrigPrefixedQuery},
    {"orig_uri.query", K::kOrigQuery},
    {"port", K::kPort},
    {"proto", K::kProto},
    {"proto_name", K::kProtoName},
    {"remote", K::kRemote},
    {"remote.host", K::kRemoteHost},
    {"remote.port", K::kRemotePort},
    {"scheme", K::kScheme},
    {"uri", K::kURI},
    {"uri.path", K::kPath},
    {"uri.path.dir", K::kPathDir},
    {"uri.path.file", K::kPathFile},
    {"uri.path.file.base", K::kPathFileBase},
    {"uri.path.file.ext", K::kPathFileExt},
    {"uri.path_escaped", K::kPathEscaped},
    {"uri.prefixed_query", K::kPrefixedQuery},
    {"uri.query", K::kQuery},
    {"uri.query_escaped", K::kQueryEscaped},
    {"uri_escaped", K::kURIEscaped},
    {"uuid", K::kUUID},
};

// The exact keys by length: most lengths have one to three, told apart by their first
// byte before a whole compare.
constexpr size_t kMaxExact = 32;
// idx[len] lists the rows whose name has that length and n[len] says how many there are. Length 4
// holds "body", "host", "port" and "uuid", so idx[4] begins 0, 4, 18, 36 and n[4] is 4. It is
// built at compile time, so a lookup needs no setup.
struct ByLength {
  std::array<std::array<uint8_t, 6>, kMaxExact> idx{};
  std::array<uint8_t, kMaxExact> n{};
  constexpr ByLength() {
    for (size_t i = 0; i < std::size(kExact); ++i) {
      size_t len = kExact[i].name.size();
      idx[len][n[len]++] = static_cast<uint8_t>(i);
    }
  }
};
constexpr ByLength kByLength;
// Stops the build when a name is too long or a length has more than six keys. Length 11 is full
// already ("body_base64", "duration_ms", "orig_method", "remote.host", "remote.port",
// "uri_escaped"); another key of that length needs a wider inner array and a higher limit here.
static_assert([] {
  for (const Entry& e : kExact) {
    if (e.name.size() >= kMaxExact) return false;
  }
  for (uint8_t n : ByLength().n) {
    if (n > 6) return false;
  }
  return true;
}());

const Entry* FindExact(std::string_view name) {
  // The length indexes both arrays and name[0] is read below, so empty and overlong names must
  // leave first. The returned pointer refers to the static table and stays valid.
  if (name.empty() || name.size() >= kMaxExact) return nullptr;
  const size_t len = name.size();
  for (uint8_t k = 0; k < kByLength.n[len]; ++k) {
    const Entry& e = kExact[kByLength.idx[len][k]];
    if (e.name[0] == name[0] && std::memcmp(e.name.data(), name.data(), len) == 0) return &e;
  }
  return nullptr;
}

// During TLS early data the peer's address is not yet proven.
bool EarlyData(const http::Request& r) { return r.tls && !r.tls->handshake_complete; }

// A "start_time" variable takes precedence if it holds a Time; one of another type is ignored in
// favour of the state's own start time.
timeutil::Time StartTime(RequestState& s) {
  if (const AnyValue* v = s.GetVar("start_time")) {
    if (const auto* t = v->As<timeutil::Time>()) return *t;
  }
  return s.start_time;
}

AnyValue PrefixedQuery(std::string_view raw) {
  // No query gives empty text and not a lone "?", so the result can be put straight after a path.
  if (raw.empty()) return std::string_view();
  std::string out = "?";
  out += raw;
  return out;
}

AnyValue ExactValue(K key, RequestState& s, http::Request& r) {
  const OriginalRequest& orig = s.original;
  // There is no default case, so a compiler that warns about unhandled enumerators points out a
  // key added to K but not here.
  switch (key) {
    case K::kBody:
      return RequestBody(r, false);
    case K::kBodyBase64:
      return RequestBody(r, true);
    case K::kDuration:
      return timeutil::Time::Now().Sub(StartTime(s));
    case K::kDurationMs:
      // Nanoseconds to fractional milliseconds: 1,500,000 gives 1.5.
      return static_cast<double>(timeutil::Time::Now().Sub(StartTime(s)).ns) / 1e6;
    case K::kHost:
      return HostOf(r.host);
    case K::kHostport:
      return std::string_view(r.host);
    case K::kLocal:
      return std::string_view(r.local_addr);
    case K::kLocalHost:
      return HostOf(r.local_addr);
    case K::kLocalPort:
      return PortValue(PortOf(r.local_addr));
    case K::kMethod:
      return std::string_view(r.method);
    case K::kOrigMethod:
      return std::string_view(orig.method);
    case K::kOrigURI:
      return std::string_view(orig.request_uri);
    case K::kOrigPath:
      return std::string_view(orig.url.path);
    case K::kOrigPathDir:
      return PathDir(orig.url.path);
    case K::kOrigPathFile:
      return PathFile(orig.url.path);
    case K::kOrigPathFileEscaped:
      // Copied into a string of its own, so the value does not depend on how long the result of
      // EscapedPath lives.
      return std::string(PathFile(orig.url.EscapedPath()));
    case K::kOrigPrefixedQuery:
      return PrefixedQuery(orig.url.raw_query);
    case K::kOrigQuery:
      return std::string_view(orig.url.raw_query);
    case K::kPort:
      return PortValue(PortOf(r.host));
    case K::kProto:
      return std::string_view(r.proto);
    case K::kProtoName:
      if (r.proto_major == 2) return std::string_view("HTTP/2");
      if (r.proto_major == 3) return std::string_view("HTTP/3");
      return std::string_view(r.proto);
    case K::kRemote:
      // The key stays known and its value is null until the handshake completes.
      if (EarlyData(r)) return {};
      return std::string_view(r.remote_addr);
    case K::kRemoteHost:
      if (EarlyData(r)) return {};
      return HostOf(r.remote_addr);
    case K::kRemotePort:
      return PortValue(PortOf(r.remote_addr));
    case K::kScheme:
      return std::string_view(r.tls ? "https" : "http");
    case K::kURI:
      return r.url.RequestURI();
    case K::kPath:
      return std::string_view(r.url.path);
    case K::kPathDir:
      return PathDir(r.url.path);
    case K::kPathFile:
      return PathFile(r.url.path);
    case K::kPathFileBase:
      return PathFileBase(r.url.path);
    case K::kPathFileExt:
      return PathExt(r.url.path);
    case K::kPathEscaped:
      return http::QueryEscape(r.url.path);
    case K::kPrefixedQuery:
      return PrefixedQuery(r.url.raw_query);
    case K::kQuery:
      return std::string_view(r.url.raw_query);
    case K::kQueryEscaped:
      return http::QueryEscape(r.url.raw_query);
    case K::kURIEscaped:
      return http::QueryEscape(r.url.RequestURI());
    case K::kUUID:
      return RequestIDText(s);
  }
  return {};
}

bool RequestPlaceholder(RequestState& s, http::Request& r, std::string_view key, AnyValue& out) {
  // key is the part after "http.request.". No exact key begins with one of the prefixes,
  // so the exact keys (the common ones) are looked up first.
  if (const Entry* e = FindExact(key)) {
    out = ExactValue(e->key, s, r);
    return true;
  }
  // The number given to substr is the length of the prefix just tested, here 10, so the two must
  // change together. A query name, header or cookie that matches nothing still counts as a known
  // key.
  if (HasPrefix(key, "uri.query.")) {
    out = QueryValues(r.url.raw_query, key.substr(10));
    return true;
  }
  if (HasPrefix(key, "header.")) {
    out = JoinedHeader(r.header, key.substr(7));
    return true;
  }
  if (HasPrefix(key, "cookie.")) {
    out = http::CookieValue(r.header, key.substr(7), /*fold=*/true);
    return true;
  }
  if (HasPrefix(key, "tls.")) {
    if (!r.tls) {
      // Known keys stay known over plain connections, with no value.
      static const tls::ConnectionState kEmpty;
      AnyValue ignored;
      // Run against an empty state only for its verdict: an unknown TLS key must stay unknown, and
      // the value produced is discarded.
      if (!TLSPlaceholder(kEmpty, key.substr(4), ignored)) return false;
      out = AnyValue();
      return true;
    }
    return TLSPlaceholder(*r.tls, key.substr(4), out);
  }
  if (HasPrefix(key, "remote.host/")) {
    out = RemotePrefix(r.remote_addr, key.substr(12));
    return true;
  }
  if (HasPrefix(key, "host.labels.")) return HostLabel(HostOf(r.host), key.substr(12), out);
  // Only keys that the exact table did not take arrive here, so "uri.path.dir" is already answered
  // and "uri.path.0" is read as an index. A rest that is not a number makes the key unknown.
  if (HasPrefix(key, "uri.path.")) return PathSegment(r.url.path, key.substr(9), out);
  if (HasPrefix(key, "orig_uri.path.")) return PathSegment(s.original.url.path, key.substr(14), out);
  return false;
}

}  // namespace

// The cause is kept twice: as the wrapped error and in the typed detail's Err.
Error NewRequestBodyLimitError(Error cause) {
  auto d = std::make_shared<RequestBodyLimitError>();
  d->Err = cause;
  return Error::Make("request body: " + cause.Message(), {cause}, std::move(d));
}

bool HTTPPlaceholder(RequestState& s, std::string_view key, AnyValue& out) {
  if (!HasPrefix(key, "http.")) return false;
  key.remove_prefix(5);

  if (s.request != nullptr) {
    if (HasPrefix(key, "request.")) {
      // An unknown request key does not return at once; it falls through the tests below, which do
      // not match it, and ends in the final false.
      if (RequestPlaceholder(s, *s.request, key.substr(8), out)) return true;
    } else if (HasPrefix(key, "vars.")) {
      // An unset variable gives null but is known, so this provider answers for each "http.vars."
      // key while there is a request. RequestVarPlaceholder::ExpandView relies on that.
      const AnyValue* v = s.GetVar(key.substr(5));
      out = v != nullptr ? *v : AnyValue();
      return true;
    }
  }
  // Needs the writer only, not the request.
  if (s.writer != nullptr && HasPrefix(key, "response.header.")) {
    out = JoinedHeader(s.writer->Header(), key.substr(16));
    return true;
  }
  if (key == "shutting_down") {
    out = s.server != nullptr && s.server->ShutdownAt().has_value();
    return true;
  }
  if (key == "time_until_shutdown") {
    // Null when there is no server or no shutdown is planned. Once the planned time has passed the
    // duration is negative.
    std::optional<timeutil::Time> at = s.server != nullptr ? s.server->ShutdownAt() : std::nullopt;
    out = at ? AnyValue(at->Sub(timeutil::Time::Now())) : AnyValue();
    return true;
  }
  return false;
}

// Looks up the key and its hash once, so that Borrow need not search the table for each request.
RequestTextPlaceholder::RequestTextPlaceholder(std::string_view key)
    : key_(key), hash_(quarn::PlaceholderHash(key)) {
  if (!HasPrefix(key, "http.request.")) return;
  const Entry* e = FindExact(key.substr(13));
  if (e == nullptr) return;
  // These nine keys are the ones whose value is a whole string held by the request or its state,
  // so a pointer to it can be lent. Others, such as "host", are part of a string or are computed,
  // and field_ keeps its initial value for them.
  switch (e->key) {
    case K::kMethod: case K::kHostport: case K::kPath: case K::kQuery: case K::kProto:
    case K::kOrigMethod: case K::kOrigURI: case K::kOrigPath: case K::kOrigQuery:
      field_ = static_cast<int>(e->key);
      break;
    default:
      break;
  }
}

// Null means that the caller has to resolve the key the ordinary way. Otherwise the pointer refers
// to the live field of the request or its state, so it follows later changes and must not outlive
// them.
const std::string* RequestTextPlaceholder::Borrow(http::Request& r) const {
  if (field_ < 0) return nullptr;
  RequestState* s = StateOf(r);
  // Only the road's own replacer is known to ask its own values, then this provider.
  if (s == nullptr || s->request != &r || s->add_placeholders != &AddHTTPPlaceholders) return nullptr;
  if (s->HasReplacer()) {
    AnyValue own;
    if (s->Replacer().LookupOwn(key_, hash_, own)) return nullptr;  // a value set under the name wins
  }
  switch (static_cast<K>(field_)) {
    case K::kMethod: return &r.method;
    case K::kHostport: return &r.host;
    case K::kPath: return &r.url.path;
    case K::kQuery: return &r.url.raw_query;
    case K::kProto: return &r.proto;
    case K::kOrigMethod: return &s->original.method;
    case K::kOrigURI: return &s->original.request_uri;
    case K::kOrigPath: return &s->original.url.path;
    case K::kOrigQuery: return &s->original.url.raw_query;
    default: return nullptr;
  }
}

std::optional<RequestVarPlaceholder> RequestVarPlaceholder::ForTemplate(std::string_view tmpl) {
  constexpr std::string_view kOpen = "{http.vars.";
  if (!tmpl.starts_with(kOpen) || !tmpl.ends_with('}')) return std::nullopt;
  // For "{http.vars.user}" the opening takes 11 of 16 bytes and the brace 1, leaving "user". The
  // opening ends in "." and the template in "}", so at least 12 bytes are present and the
  // subtraction cannot wrap.
  std::string_view name = tmpl.substr(kOpen.size(), tmpl.size() - kOpen.size() - 1);
  // Another brace or a backslash means more than one plain variable, so such a template gets no
  // shortcut. key_ later drops only the outer braces, giving "http.vars.user".
  if (name.empty() || name.find_first_of("{}\\") != std::string_view::npos) return std::nullopt;
  RequestVarPlaceholder p;
  p.key_ = tmpl.substr(1, tmpl.size() - 2);
  p.name_ = name;
  p.hash_ = quarn::PlaceholderHash(p.key_);
  return p;
}

bool RequestVarPlaceholder::Expand(http::Request& r, std::string_view empty_subst, std::string& out) const {
  std::string_view text;
  if (!ExpandView(r, empty_subst, out, text)) return false;
  // ExpandView was given out as its buffer, so the text may be there already; only a view into the
  // variable's own string needs copying. When false is returned, out has not been touched.
  if (text.data() != out.data()) out.assign(text);
  return true;
}

// On success out views either the variable's own string or buf, so it is good only until one of
// them changes. False asks the caller to expand the template the ordinary way.
bool RequestVarPlaceholder::ExpandView(http::Request& r, std::string_view empty_subst, std::string& buf,
                                       std::string_view& out) const {
  RequestState* s = StateOf(r);
  // Only the road's own replacer is known to ask its own values, then the
  // state's provider, which gives every variable (set or not) of a state that
  // has its request; the same for a request made from it (a proxied copy).
  if (s == nullptr || s->request == nullptr || s->add_placeholders != &AddHTTPPlaceholders) return false;
  if (s->HasReplacer()) {
    AnyValue own;
    if (s->Replacer().LookupOwn(key_, hash_, own)) return false;  // a value set under the name wins
  }
  const AnyValue* v = s->GetVar(name_);
  // Only a non-empty string is lent without a copy. An empty one goes on to the buffer path, so
  // that it gets empty_subst just like an unset variable.
  if (const std::string* text = v != nullptr ? v->As<std::string>() : nullptr; text != nullptr && !text->empty()) {
    out = *text;
    return true;
  }
  buf.clear();
  // Values of other types are turned into text here; if that text is empty, the substitute is used
  // too.
  if (v != nullptr) quarn::AppendToString(buf, *v);
  if (buf.empty()) buf.assign(empty_subst);
  out = buf;
  return true;
}

// The registered function keeps a bare pointer, so state must outlive its use by repl. This
// function's address also serves as a mark: Borrow and ExpandView take their shortcut only for a
// state whose add_placeholders points here.
void AddHTTPPlaceholders(quarn::Replacer& repl, RequestState& state) {
  RequestState* s = &state;
  repl.Map([s](std::string_view key, AnyValue& out) { return HTTPPlaceholder(*s, key, out); });
}

}  // namespace quarnhttp
