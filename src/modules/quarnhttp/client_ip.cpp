/*
 * Works out which client address a request stands for and whether its direct peer is a trusted
 * proxy. DetermineTrustedProxy judges the peer first and reads forwarding headers only if it is
 * trusted; otherwise the answer is the peer's own address, or empty text if that cannot be parsed.
 * The strict setting chooses the reading: the rightmost entry outside the trusted ranges, or else
 * the leftmost entry that parses. Both readings fall back to the peer when the headers yield
 * nothing.
 */
#include "modules/quarnhttp/client_ip.h"

#include "modules/quarnhttp/ip_sources.h"
#include "modules/quarnhttp/server.h"
#include "platform/http/token.h"
#include "platform/net/netip.h"
#include "platform/net/socket.h"

namespace quarnhttp {

namespace {

constexpr std::string_view kDefaultHeader = "X-Forwarded-For";

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// "fe80::1%eth0" is parsed as "fe80::1". Without a '%', find gives npos and the whole host is
// kept.
std::optional<net::IPAddr> ParseHostDropZone(std::string_view host) {
  return net::IPAddr::Parse(host.substr(0, host.find('%')));
}

bool InRanges(std::span<const net::IPPrefix> ranges, const net::IPAddr& ip) {
  for (const net::IPPrefix& p : ranges) {
    if (p.Contains(ip)) return true;
  }
  return false;
}

// No configured source means no ranges, so InRanges is then false for every address.
std::span<const net::IPPrefix> RangesOf(const ClientIPSettings& s, const http::Request& r) {
  if (s.trusted_proxies == nullptr) return {};
  return s.trusted_proxies->GetIPRanges(r);
}

// Header names are stored canonical; comparing without regard to case accepts
// configured names in any case without canonicalising them per request.
template <typename F>
void ForEachValue(const http::Header& h, std::string_view name, F&& fn) {
  for (size_t i = 0; i < h.Size(); ++i) {
    if (!h.IsMarker(i) && http::EqualFold(h.At(i).key, name)) fn(std::string_view(h.At(i).value));
  }
}

// The default array is static because the returned span refers to it after the call. Configured
// names replace the default rather than add to it.
std::span<const std::string> HeadersOrDefault(std::span<const std::string> headers) {
  static const std::string kDefault[] = {std::string(kDefaultHeader)};
  return headers.empty() ? std::span<const std::string>(kDefault) : headers;
}

}  // namespace

std::optional<net::IPAddr> ParseClientIPEntry(std::string_view entry) {
  // Trimmed first, so that "[v6]:port" after ", " splits like any other entry.
  entry = TrimSpace(entry);
  std::string_view host, port;
  if (!net::SplitHostPortView(entry, host, port)) {
    host = entry;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  return ParseHostDropZone(TrimSpace(host));
}

std::string TrustedRealClientIP(const http::Request& r, std::span<const std::string> headers,
                                std::string_view fallback) {
  std::optional<net::IPAddr> found;
  for (const std::string& name : HeadersOrDefault(headers)) {
    ForEachValue(r.header, name, [&](std::string_view value) {
      size_t pos = 0;
      while (!found && pos <= value.size()) {
        size_t comma = value.find(',', pos);
        if (comma == std::string_view::npos) comma = value.size();
        found = ParseClientIPEntry(value.substr(pos, comma - pos));
        pos = comma + 1;
      }
    });
    // Names are tried in the configured order; a later header matters only if the earlier ones
    // held no address.
    if (found) return found->String();
  }
  return std::string(fallback);
}

std::string StrictUntrustedClientIP(const http::Request& r, std::span<const std::string> headers,
                                    std::span<const net::IPPrefix> trusted, std::string_view fallback) {
  for (const std::string& name : HeadersOrDefault(headers)) {
    // The header's values joined with "," and read from the right: the last value's
    // entries first.
    const http::Header& h = r.header;
    // Testing before the decrement ends the loop at zero without the unsigned index wrapping.
    for (size_t i = h.Size(); i-- > 0;) {
      if (h.IsMarker(i) || !http::EqualFold(h.At(i).key, name)) continue;
      std::string_view value = h.At(i).value;
      size_t end = value.size();
      while (true) {
        // When a value starts with a comma, end reaches 0 and end - 1 would wrap round, so the
        // search is skipped and the empty first entry ends the loop.
        size_t comma = end == 0 ? std::string_view::npos : value.rfind(',', end - 1);
        size_t start = comma == std::string_view::npos ? 0 : comma + 1;
        std::optional<net::IPAddr> ip = ParseClientIPEntry(value.substr(start, end - start));
        if (ip && !InRanges(trusted, *ip)) return ip->String();
        if (comma == std::string_view::npos) break;
        end = comma;
      }
    }
  }
  return std::string(fallback);
}

std::pair<bool, std::string> DetermineTrustedProxy(const http::Request& r, const ClientIPSettings* s) {
  if (s == nullptr) return {false, {}};
  // A peer given as "@" has no host and port to split, so it must be handled before the split
  // below. It also serves as the fallback text.
  if (s->trusted_proxies_unix && r.remote_addr == "@") {
    if (s->trusted_proxies_strict > 0) {
      return {true, StrictUntrustedClientIP(r, s->client_ip_headers, RangesOf(*s, r), "@")};
    }
    return {true, TrustedRealClientIP(r, s->client_ip_headers, "@")};
  }
  std::string_view host, port;
  if (!net::SplitHostPortView(r.remote_addr, host, port)) return {false, {}};
  // Without trusted proxies the answer is the peer's address as text; the common
  // IPv4 peer needs no parsing and formatting back for that.
  if (s->trusted_proxies == nullptr && net::IsCanonicalIPv4(host)) return {false, std::string(host)};
  std::optional<net::IPAddr> ip = ParseHostDropZone(host);
  if (!ip) return {false, {}};
  // Formatted from the parsed address, so the result carries no port or zone, whether it is
  // returned directly or used as the fallback.
  std::string text = ip->String();
  if (s->trusted_proxies == nullptr) return {false, std::move(text)};
  if (!InRanges(s->trusted_proxies->GetIPRanges(r), *ip)) return {false, std::move(text)};
  if (s->trusted_proxies_strict > 0) {
    return {true, StrictUntrustedClientIP(r, s->client_ip_headers, s->trusted_proxies->GetIPRanges(r), text)};
  }
  return {true, TrustedRealClientIP(r, s->client_ip_headers, text)};
}

std::pair<bool, std::string> DetermineTrustedProxyOfServer(const http::Request& r, const Server* s) {
  if (s == nullptr) return {false, {}};
  ClientIPSettings settings;
  settings.trusted_proxies = s->trusted_proxy_ranges;
  settings.client_ip_headers = s->ClientIPHeaders;
  settings.trusted_proxies_strict = s->TrustedProxiesStrict;
  settings.trusted_proxies_unix = s->TrustedProxiesUnix;
  // Passing a local is fine: the result owns its text and keeps no reference to the settings.
  return DetermineTrustedProxy(r, &settings);
}

}  // namespace quarnhttp
