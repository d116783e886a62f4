/*
 * Splits a site key into scheme, host, port and path, and prints such an address back as text.
 * ParseAddress keeps letter case as written; Normalize then works on its result and returns a
 * changed copy, lower-casing scheme and host through lowerExceptPlaceholders. String reads the
 * fields as they stand, so it shows normalised text only when called on a normalised address.
 */
#include "quarnconfig/httpquarnfile/addresses.h"

#include "platform/errors/errorf.h"
#include "platform/net/netip.h"
#include "quarnconfig/httpquarnfile/numbers.h"
#include "quarn/network_address.h"
#include "quarnconfig/quarnfile/token.h"

namespace httpquarnfile {

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<Address> ParseAddress(std::string_view key) {
  // The cut comes before the trim and counts bytes, so a 5000-byte key keeps its first 4096.
  if (key.size() > 4096) key = key.substr(0, 4096);
  Address a;
  a.Original = std::string(trimSpace(key));
  // A view into a.Original, which must stay unchanged while the pieces are cut from it.
  std::string_view rest = a.Original;
  if (std::size_t i = rest.find("://"); i != std::string_view::npos) {
    a.Scheme = std::string(rest.substr(0, i));
    rest = rest.substr(i + 3);
  }
  std::string_view hostport = rest;
  if (std::size_t i = rest.find('/'); i != std::string_view::npos) {
    hostport = rest.substr(0, i);
    a.Path = "/" + std::string(rest.substr(i + 1));
  }
  // A key without a port fails the first split, so a colon is added for the second: "[::1]"
  // becomes "[::1]:" and gives host "::1" with an empty port. A bare "::1" fails both and is taken
  // whole as the host.
  if (auto hp = quarn::SplitHostPort(hostport); hp.ok()) {
    a.Host = hp->host;
    a.Port = hp->port;
  } else if (auto hp2 = quarn::SplitHostPort(std::string(hostport) + ":"); hp2.ok()) {
    a.Host = hp2->host;
    a.Port = hp2->port;
  } else {
    a.Host = std::string(hostport);
  }
  if (!a.Port.empty()) {
    Result<int64_t> port = atoi(a.Port);
    if (!port.ok()) return Errorf("invalid port '%s': %v", a.Port, port.error());
    if (*port < 0 || *port > 65535) return Errorf("port %d is out of range", *port);
  }
  return a;
}

std::string Address::String() const {
  // Without host and port the result is empty, even if a scheme or path is set.
  if (Host.empty() && Port.empty()) return "";
  std::string scheme = Scheme;
  if (scheme.empty()) scheme = Port == "443" ? "https" : "http";
  std::string s = scheme + "://";
  if (!Port.empty() && ((scheme == "https" && Port != "443") || (scheme == "http" && Port != "80"))) {
    s += quarn::JoinHostPort(Host, Port);
  } else {
    s += Host;
  }
  return s + Path;
}

Address Address::Normalize() const {
  std::string host(trimSpace(Host));
  std::string_view addr = host, zone;
  if (std::size_t pct = host.find('%'); pct != std::string::npos) {
    addr = std::string_view(host).substr(0, pct);
    zone = std::string_view(host).substr(pct);
  }
  // The zone is left out of the parse and joined on again, so "FE80:0:0::1%eth0" becomes
  // "fe80::1%eth0". IPv4-mapped addresses keep their spelling.
  if (auto ip = net::IPAddr::Parse(addr); ip && ip->Is6() && !ip->Is4In6()) host = ip->String() + std::string(zone);
  Address out = *this;
  out.Scheme = lowerExceptPlaceholders(Scheme);
  out.Host = lowerExceptPlaceholders(host);
  return out;
}

std::string lowerExceptPlaceholders(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool escaped = false, inPlaceholder = false;
  for (std::size_t pos = 0; pos < s.size();) {
    char32_t c = quarnfile::DecodeRune(s, pos);
    if (c == '\\' && !escaped) {
      out.push_back('\\');
      escaped = true;
      continue;
    }
    // Braces do not nest: the first unescaped "}" ends the placeholder, so "{a{B}C}" becomes
    // "{a{B}c}".
    if (!escaped) {
      if (c == '{') inPlaceholder = true;
      if (c == '}') inPlaceholder = false;
    }
    if (!inPlaceholder && c < 0x80 && c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    quarnfile::AppendRune(out, c);
    escaped = false;
  }
  return out;
}

}  // namespace httpquarnfile
