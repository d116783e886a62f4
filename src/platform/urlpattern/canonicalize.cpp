/*
 * Rewrites pieces of URL text either with character checks of its own or by running the URL parser
 * on a throwaway record. In the second case a function fills in just enough of the record to put
 * the parser in the right mode, starts it at one state and reads the matching field back; an empty
 * value returns before the parser is reached. Refused input comes back as an error quoting the
 * original value. Nothing is shared between calls, so their order is free.
 */
#include "platform/urlpattern/canonicalize.h"

#include "platform/errors/errorf.h"
#include "platform/urlpattern/whatwg_url.h"

namespace urlpattern {

// What the URL parser would take as a scheme: an ASCII letter, then letters, digits,
// "+", "-" and ".", lower-cased.
Result<std::string> CanonicalizeProtocol(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); i++) {
    char c = value[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Digits and "+-." count only after the first character, so "h2" passes and "2h" fails; an
    // empty value skips the loop and stays empty.
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
      return Errorf("invalid protocol %q", value);
    }
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

Result<std::string> CanonicalizeUsername(std::string_view value) {
  std::string out;
  // There is no error path here: characters in the userinfo set are encoded, not refused.
  PercentEncodeAppend(out, ToScalarValues(value), EncodeSet::kUserinfo);
  return out;
}

Result<std::string> CanonicalizePassword(std::string_view value) { return CanonicalizeUsername(value); }

// Host names are canonicalised as a special URL's hosts are (lower case, IDNA, IPv4
// and IPv6 forms), since patterns are matched against the hosts of web requests.
Result<std::string> CanonicalizeHostname(std::string_view value) {
  if (value.empty()) return std::string();
  if (value.front() == '[') {  // an IPv6 address, whole
    std::optional<std::string> host = ParseHost(value, false);
    if (!host) return Errorf("invalid hostname %q", value);
    return *host;
  }
  // These characters are refused up front because a URL parser would end the host at some of them,
  // such as "/" or "?", and silently drop tabs and newlines, accepting only part of the value.
  for (char c : value) {
    if (std::string_view("\t\n\r #%/:<>?@[]^\\|").find(c) != std::string_view::npos) {
      return Errorf("invalid hostname %q", value);
    }
  }
  URLRecord dummy;
  dummy.scheme = "https";
  if (!ParseURLWithOverride(value, dummy, URLState::kHostname) || !dummy.host) {
    return Errorf("invalid hostname %q", value);
  }
  return *dummy.host;
}

Result<std::string> CanonicalizeIPv6Hostname(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    // Checks characters only, not the address's structure, so a fragment such as "[2001:DB8:"
    // passes and becomes "[2001:db8:".
    if (!hex && c != '[' && c != ']' && c != ':') return Errorf("invalid IPv6 hostname %q", value);
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

Result<std::string> CanonicalizePortFor(std::string_view value, std::string_view protocol) {
  if (value.empty()) return std::string();
  long port = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return Errorf("invalid port %q", value);
    port = port * 10 + (c - '0');
    // Testing inside the loop keeps port at 655359 or less before it is refused, so long digit
    // strings cannot overflow. Leading zeros vanish: "0080" becomes 80.
    if (port > 65535) return Errorf("invalid port %q", value);
  }
  if (port == DefaultPort(protocol)) return std::string();
  return std::to_string(port);
}

Result<std::string> CanonicalizePort(std::string_view value) { return CanonicalizePortFor(value, ""); }

Result<std::string> CanonicalizePathname(std::string_view value) {
  if (value.empty()) return std::string();
  const bool leading_slash = value[0] == '/';
  // The "/-" lets a relative piece be parsed as an absolute path, and the "-" keeps a leading ".."
  // from being read as a dot segment: ".." is parsed as "/-..", then loses two characters.
  std::string modified = leading_slash ? std::string(value) : "/-" + std::string(value);
  URLRecord dummy;
  dummy.scheme = "http";
  if (!ParseURLWithOverride(modified, dummy, URLState::kPathStart)) return Errorf("invalid pathname %q", value);
  std::string result = dummy.PathString();
  // Dot segments can shorten the path to less than the two added characters, as "a/.." does, and
  // substr(2) would then throw.
  if (!leading_slash) result = result.size() >= 2 ? result.substr(2) : std::string();
  return result;
}

Result<std::string> CanonicalizeOpaquePathname(std::string_view value) {
  if (value.empty()) return std::string();
  URLRecord dummy;
  dummy.has_opaque_path = true;
  if (!ParseURLWithOverride(value, dummy, URLState::kOpaquePath)) return Errorf("invalid pathname %q", value);
  return dummy.opaque_path;
}

Result<std::string> CanonicalizeSearch(std::string_view value) {
  if (value.empty()) return std::string();
  URLRecord dummy;
  dummy.scheme = "http";
  // The query must hold a string beforehand, as it is dereferenced below without a check.
  dummy.query = "";
  if (!ParseURLWithOverride(value, dummy, URLState::kQuery)) return Errorf("invalid search %q", value);
  return *dummy.query;
}

Result<std::string> CanonicalizeHash(std::string_view value) {
  if (value.empty()) return std::string();
  URLRecord dummy;
  dummy.fragment = "";
  if (!ParseURLWithOverride(value, dummy, URLState::kFragment)) return Errorf("invalid hash %q", value);
  return *dummy.fragment;
}

}  // namespace urlpattern
