// Preparing the outgoing copy of a client request: trailers passed on, optional
// buffering, hop-by-hop fields stripped, forwarding fields and Via.

#include <cstring>

#include "modules/quarnhttp/idle_timeout.h"
#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/reverseproxy/body.h"
#include "modules/quarnhttp/reverseproxy/reverseproxy.h"
#include "platform/http/token.h"
#include "platform/memory/same_bytes.h"
#include "platform/net/netip.h"
#include "platform/tls/tls.h"
#include "quarn/network_address.h"

namespace reverseproxy {

namespace {

// Whether any comma-separated token of any value of key equals token (case-insensitive).
bool headerHasToken(const http::Header& h, std::string_view key, std::string_view token) {
  for (size_t i = 0; i < h.Size(); i++) {
    const auto& f = h.At(i);
    if (!memory::SameText(f.key, key) || f.no_values) continue;
    std::string_view v = f.value;
    while (!v.empty()) {
      size_t c = v.find(',');
      std::string_view part = v.substr(0, c);
      v = c == std::string_view::npos ? std::string_view() : v.substr(c + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (http::EqualFold(part, token)) return true;
    }
  }
  return false;
}

// A forwarding field as it came: its value (all values joined by ", ", or the
// last one), whether it came, whether it came recorded without values.
struct HeaderValue {
  std::string value;
  bool present = false;
  bool omitted = false;
};

// Whether key k names a hop-by-hop field (Alt-Svc, Connection, Proxy-Connection,
// Keep-Alive, Proxy-Authenticate, Proxy-Authorization, Te, Trailer,
// Transfer-Encoding, Upgrade), in any case. Most keys have a length none of
// them has and are told so by the length alone; the others are compared with the
// names of their length, exactly first (keys are mostly canonical).
bool isHopByHop(std::string_view k) {
  auto is = [k](std::string_view h) { return k == h || http::EqualFold(k, h); };
  switch (k.size()) {
    case 2:
      return is("Te");
    case 7:
      return is("Alt-Svc") || is("Trailer") || is("Upgrade");
    case 10:
      return is("Connection") || is("Keep-Alive");
    case 16:
      return is("Proxy-Connection");
    case 17:
      return is("Transfer-Encoding");
    case 18:
      return is("Proxy-Authenticate");
    case 19:
      return is("Proxy-Authorization");
    default:
      return false;
  }
}

bool methodWithoutBody(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "TRACE" || m == "DELETE" || m == "CONNECT" || m == "OPTIONS";
}

}  // namespace

std::string_view viaValue(int major, int minor) {
  static const std::string kVia[] = {"1.0 Quarn", "1.1 Quarn", "2.0 Quarn", "3.0 Quarn"};
  if (major == 1 && (minor == 0 || minor == 1)) return kVia[minor];
  if (minor == 0 && (major == 2 || major == 3)) return kVia[major];
  thread_local std::string other;
  other = std::to_string(major) + "." + std::to_string(minor) + " Quarn";
  return other;
}

void copyHeader(http::Header& dst, const http::Header& src) {
  for (size_t i = 0; i < src.Size(); i++) {
    const auto& f = src.At(i);
    if (f.no_values) {
      if (!dst.Has(f.key)) dst.SetEmpty(f.key);
      continue;
    }
    dst.AddCanonical(f.key, f.value);
  }
}

namespace {
// Calls fn(name) for each non-empty name of a comma-separated "Connection" value,
// without its surrounding white space, until fn gives false.
template <class Fn>
bool ForEachListedName(std::string_view v, Fn&& fn) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!v.empty()) {
    size_t c = v.find(',');
    std::string_view part = v.substr(0, c);
    v = c == std::string_view::npos ? std::string_view() : v.substr(c + 1);
    while (!part.empty() && space(part.front())) part.remove_prefix(1);
    while (!part.empty() && space(part.back())) part.remove_suffix(1);
    if (!part.empty() && !fn(part)) return false;
  }
  return true;
}

// Deletes the fields that h's "Connection" names. keepHopByHop: names that are
// hop-by-hop fields themselves are left to the caller, which deletes them next.
void removeConnectionNamed(http::Header& h, bool keepHopByHop) {
  // The values are copied first: deleting fields moves the values they come from.
  // A usual "Connection" ("keep-alive", "close") fits the copy without storage.
  std::string names;
  bool any = false;
  for (size_t i = 0; i < h.Size(); i++) {
    const auto& f = h.At(i);
    if (std::string_view(f.key) != "Connection" || f.no_values) continue;
    if (any) names.push_back(',');
    names.append(f.value);
    any = true;
  }
  if (!any) return;
  ForEachListedName(names, [&](std::string_view part) {
    if (!keepHopByHop || !isHopByHop(part)) h.Del(part);
    return true;
  });
}
}  // namespace

void removeConnectionHeaders(http::Header& h) { removeConnectionNamed(h, false); }

void stripHopByHopHeaders(http::Header& h) {
  // "Connection: keep-alive" names a hop-by-hop field: the one pass below takes it.
  removeConnectionNamed(h, true);
  h.DeleteIf(isHopByHop);
}

void copyEndToEndHeader(http::Header& dst, const http::Header& src) {
  // The names "Connection" lists, as views into src, which stays as it is.
  constexpr size_t kNamed = 8;
  std::string_view named[kNamed];
  size_t n = 0;
  bool many = false;  // more than kNamed: the copy strips as usual
  for (size_t i = 0; i < src.Size() && !many; i++) {
    const auto& f = src.At(i);
    if (std::string_view(f.key) != "Connection" || f.no_values) continue;
    // The usual value names a hop-by-hop field only.
    if (std::string_view(f.value) == "keep-alive") continue;
    many = !ForEachListedName(f.value, [&](std::string_view part) {
      if (isHopByHop(part)) return true;
      if (n == kNamed) return false;
      named[n++] = part;
      return true;
    });
  }
  if (many) {
    http::Header copy = src;
    stripHopByHopHeaders(copy);
    copyHeader(dst, copy);
    return;
  }
  for (size_t i = 0; i < src.Size(); i++) {
    const auto& f = src.At(i);
    const std::string_view k = f.key;
    if (isHopByHop(k)) continue;
    bool listed = false;
    for (size_t j = 0; j < n && !listed; j++) listed = http::EqualFold(k, named[j]);
    if (listed) continue;
    if (f.no_values) {
      if (!dst.Has(f.key)) dst.SetEmpty(f.key);
      continue;
    }
    dst.AddCanonical(f.key, f.value);
  }
}

std::string upgradeType(const http::Header& h) {
  if (!headerHasToken(h, "Connection", "Upgrade")) return {};
  std::string v(h.Get("Upgrade"));
  for (char& c : v) c = http::LowerASCII(c);
  return v;
}

bool isWebsocket(const http::Request& r) {
  return headerHasToken(r.header, "Connection", "upgrade") && headerHasToken(r.header, "Upgrade", "websocket");
}

bool Handler::requiresContentLength() const {
  auto* c = dynamic_cast<ContentLengthRequiredTransport*>(transport_.get());
  return c != nullptr && c->RequiresContentLength();
}

bool Handler::incrementalRequestConflicts(const http::Request& req) const {
  bool noBody = req.content_length == 0 || (req.content_length < 0 && methodWithoutBody(req.method));
  if (noBody) return false;
  if (!quarnhttp::IsIncremental(req.header)) return false;
  bool needsLength = requiresContentLength();
  if (RequestBuffers == 0 || (requestBuffersFromTransport_ && needsLength)) {
    return needsLength && req.content_length < 0;
  }
  return true;
}

namespace {
// "reverse_proxy.proxy_protocol_info": the client IP as an address with a port (":0"
// when it has none; empty when it is no IP address); none when there is no client IP.
bool makeProxyProtocolInfo(quarnhttp::RequestState& st, quarn::AnyValue& out) {
  std::string ip;
  if (const std::string* s = st.ClientIPVar()) {
    ip = *s;
  } else if (const quarn::AnyValue* v = st.GetVar("client_ip")) {
    ip = quarn::ToString(*v);
  } else {
    return false;
  }
  // A bare address first: splitting one that has no port builds an error.
  std::string addrPort;
  if (net::IsCanonicalIPv4(ip)) {
    addrPort.reserve(ip.size() + 2);
    addrPort.append(ip).append(":0");
  } else if (net::IPAddr::Parse(ip)) {
    addrPort = quarn::JoinHostPort(ip, "0");
  } else if (auto hp = quarn::SplitHostPort(ip); hp.ok() && net::IPAddr::Parse(hp->host)) {
    addrPort = ip;
  }
  out = std::move(addrPort);
  return true;
}

void normalizeIncrementalRequest(http::Request& req) {
  // The field is looked for only when it would change something.
  const bool unchanged = req.content_length == 0 ? req.body && http::NoBody::Is(req.body.get())
                                                 : !(req.content_length < 0 && methodWithoutBody(req.method));
  if (unchanged || !quarnhttp::IsIncremental(req.header)) return;
  req.content_length = 0;
  req.body = http::NoBody::Instance();
}
}  // namespace

Result<http::Request> Handler::prepareRequest(http::Request& r, quarn::Replacer& repl) {
  http::Request out;
  if (Error e = prepareRequest(r, repl, out)) return e;
  return out;
}

Error Handler::prepareRequest(http::Request& r, quarn::Replacer& repl, http::Request& out, bool* upgrading) {
  out = r;  // shares body and context
  // Room for the forwarding fields added below, in one allocation.
  out.header.Reserve(out.header.Size() + 6);
  out.url.scheme.clear();
  out.url.host.clear();

  if (Rewrite) {
    bool changed = Rewrite->RewriteRequest(out, repl);
    // A rewrite to a method that carries no body drops it.
    if (changed && (http::EqualFold(Rewrite->Method, "GET") || http::EqualFold(Rewrite->Method, "HEAD"))) {
      out.content_length = 0;
      out.body = http::NoBody::Instance();
    }
  }

  bool hasBody = out.body && !http::NoBody::Is(out.body.get());
  if (hasBody) out.body = std::make_shared<requestBodyWithTrailers>(out.body, &r);

  if (incrementalRequestConflicts(out)) return errIncrementalRefused();
  normalizeIncrementalRequest(out);

  hasBody = out.body && !http::NoBody::Is(out.body.get());
  if (RequestBuffers != 0 && hasBody && !quarnhttp::IsIncremental(out.header)) {
    auto [body, n] = bufferedBody(out.body, RequestBuffers);
    out.body = body;
    if (auto* b = dynamic_cast<bodyReadCloser*>(body.get()); b && b->fullyBuffered()) {
      out.content_length = n;
      out.header.Set("Content-Length", std::to_string(n));
    }
  }

  if (!out.trailer.empty() && hasBody && !requiresContentLength()) {
    out.content_length = -1;
    out.header.Del("Content-Length");
  }
  if (out.content_length == 0) out.body = http::NoBody::Instance();
  out.close = false;
  if (!out.header.HasCanonical("User-Agent")) out.header.SetCanonical("User-Agent", "");
  if (r.tls && !r.tls->handshake_complete) out.header.Set("Early-Data", "1");

  // Connection and Te are hop-by-hop fields themselves: a header without any such
  // field (the usual one) has nothing below to look at.
  bool hopByHop = false;
  for (size_t i = 0; i < out.header.Size() && !hopByHop; i++) hopByHop = isHopByHop(out.header.At(i).key);
  std::string upgrade;
  bool teTrailers = false;
  if (hopByHop) {
    upgrade = upgradeType(out.header);
    removeConnectionHeaders(out.header);
    teTrailers = headerHasToken(out.header, "Te", "trailers");
    out.header.DeleteIf(isHopByHop);
  }
  if (teTrailers) out.header.AddCanonical("Te", "trailers");
  if (!upgrade.empty()) {
    out.header.Set("Connection", "Upgrade");
    out.header.Set("Upgrade", upgrade);
  }
  if (upgrading != nullptr) *upgrading = !upgrade.empty();

  // The client's address for a PROXY header: made when read (the transport reads it
  // only for upstreams that take PROXY headers), not for every request.
  if (quarnhttp::RequestState* st = quarnhttp::StateOf(r)) {
    st->SetLazyVar("reverse_proxy.proxy_protocol_info", makeProxyProtocolInfo);
  }
  // Stripped of its hop-by-hop fields, the header has a Connection field only
  // when the upgrade put one back.
  if (!upgrade.empty() && isWebsocket(out)) quarnhttp::SetVar(r, "reverse_proxy.tls_h1_only", true);

  if (Error e = addForwardedHeaders(out)) return e;

  out.header.AddCanonical("Via", viaValue(r.proto_major, r.proto_minor));
  return {};
}

Error Handler::addForwardedHeaders(http::Request& req) {
  bool trusted = false;
  if (quarnhttp::RequestState* st = quarnhttp::StateOf(req)) {
    if (const bool* b = st->TrustedProxyVar()) trusted = *b;
  }
  auto dropForwarded = [&req] {
    req.header.Del("X-Forwarded-For");
    req.header.Del("X-Forwarded-Proto");
    req.header.Del("X-Forwarded-Host");
  };
  std::string clientIP;
  if (req.remote_addr == "@") {
    if (!trusted) {
      dropForwarded();
      return {};
    }
  } else {
    if (req.remote_addr.find('[') == std::string::npos && req.remote_addr.find(']') == std::string::npos) {
      // "ip:port" as a socket gives it, split in place: one colon, as the general
      // split wants when there are no brackets.
      const size_t colon = req.remote_addr.rfind(':');
      if (colon == std::string::npos || req.remote_addr.find(':') != colon) {
        dropForwarded();
        return {};
      }
      clientIP.assign(req.remote_addr, 0, colon);
    } else {
      auto hp = quarn::SplitHostPort(req.remote_addr);
      if (!hp.ok()) {
        dropForwarded();
        return {};
      }
      clientIP = hp->host;
    }
    if (size_t pct = clientIP.find('%'); pct != std::string::npos) clientIP.resize(pct);
    if (auto ip = trustedProxies_.empty() ? std::nullopt : net::IPAddr::Parse(clientIP)) {
      for (const auto& p : trustedProxies_) {
        if (p.Contains(*ip)) {
          trusted = true;
          break;
        }
      }
    }
  }

  // The three fields in one look at the header: all values of X-Forwarded-For
  // joined, the last of the others; a field recorded without values omits it.
  struct Forwarded {
    HeaderValue v;
    bool marker = false;
  } xff, proto, host;
  for (size_t i = 0; i < req.header.Size(); i++) {
    const auto& f = req.header.At(i);
    const std::string_view k = f.key;
    if (k.size() < 15 || k.size() > 17 || k.compare(0, 12, "X-Forwarded-") != 0) continue;
    Forwarded* d = k == "X-Forwarded-For" ? &xff : k == "X-Forwarded-Proto" ? &proto : k == "X-Forwarded-Host" ? &host : nullptr;
    if (d == nullptr) continue;
    if (f.no_values) {
      d->marker = true;
      continue;
    }
    if (d == &xff && d->v.present) {
      d->v.value += ", ";
      d->v.value += f.value;
    } else {
      d->v.value = f.value;
    }
    d->v.present = true;
  }
  for (Forwarded* d : {&xff, &proto, &host}) {
    if (d->marker && !d->v.present) d->v.omitted = d->v.present = true;
  }
  // Set replaces what came; a field that did not come is added at once.
  auto set = [&req](const Forwarded& d, std::string_view key, std::string_view value) {
    if (d.v.present || d.marker) {
      req.header.SetCanonical(key, value);
    } else {
      req.header.AddCanonical(key, value);
    }
  };
  if (!xff.v.omitted) {
    if (trusted && !xff.v.value.empty()) {
      set(xff, "X-Forwarded-For", clientIP.empty() ? xff.v.value : xff.v.value + ", " + clientIP);
    } else if (!clientIP.empty()) {
      set(xff, "X-Forwarded-For", clientIP);
    } else {
      req.header.Del("X-Forwarded-For");
    }
  }
  if (!proto.v.omitted) {
    std::string_view v = req.tls ? "https" : "http";
    if (trusted && !proto.v.value.empty()) v = proto.v.value;
    set(proto, "X-Forwarded-Proto", v);
  }
  if (!host.v.omitted) {
    std::string_view v = req.host;
    if (trusted && !host.v.value.empty()) v = host.v.value;
    set(host, "X-Forwarded-Host", v);
  }
  return {};
}

}  // namespace reverseproxy
