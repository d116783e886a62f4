/*
 * Classifies and matches subject names purely as text, without a DNS lookup. The internal check
 * and the wildcard match first cut port and brackets with hostOnly and lower-case the rest, while
 * the qualification checks look at the raw text and so refuse a bracketed address. Both IP checks
 * share one parser, which reduces an IPv4-mapped IPv6 address to its four IPv4 bytes so that one
 * range table serves both spellings. Wildcards are handled by splitting at the dots and turning
 * labels into "*" from the left.
 */
#include "vantle/subjects.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace vantle {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change, whatever the locale; other bytes pass through as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// IPv4 in dotted-decimal form or IPv6; v4 gets the 4 bytes (also of a v4-mapped v6).
bool ParseIP(std::string_view s, bool& is_v4, uint8_t (&bytes)[16]) {
  // inet_pton needs a terminating null, which a string_view does not promise.
  std::string str(s);
  in_addr a4{};
  if (inet_pton(AF_INET, str.c_str(), &a4) == 1) {
    is_v4 = true;
    std::memcpy(bytes, &a4, 4);
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, str.c_str(), &a6) == 1) {
    std::memcpy(bytes, &a6, 16);
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    is_v4 = std::memcmp(bytes, kMapped, 12) == 0;
    if (is_v4) std::memmove(bytes, bytes + 12, 4);
    return true;
  }
  return false;
}

// Empty labels are kept: "a..b" gives "a", "" and "b", and an empty text gives one empty label, so
// JoinDots restores the exact input.
std::vector<std::string> SplitDots(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    out.emplace_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::string JoinDots(const std::vector<std::string>& labels) {
  std::string out;
  for (size_t i = 0; i < labels.size(); i++) {
    if (i) out.push_back('.');
    out += labels[i];
  }
  return out;
}

}  // namespace

bool SubjectQualifiesForCert(std::string_view subj) {
  if (TrimSpace(subj).empty()) return false;
  // The check above has ruled out an empty text, which front and back need.
  if (subj.front() == '.' || subj.back() == '.') return false;
  // Only the start is tested, so "*.*.example" passes here while "a.*.com" does not.
  if (subj.find('*') != std::string_view::npos && !(subj.starts_with("*.") || subj == "*")) return false;
  // The colon is not in the list, so a bare IPv6 address and host:port both qualify.
  return subj.find_first_of("()[]{}<> \t\n\"\\!@#$%^&|;'+=") == std::string_view::npos;
}

bool SubjectQualifiesForPublicCert(std::string_view subj) {
  if (!SubjectQualifiesForCert(subj) || SubjectIsInternal(subj)) return false;
  size_t stars = 0, dots = 0;
  for (char c : subj) {
    stars += c == '*';
    dots += c == '.';
  }
  // "*.a.b" has two dots and passes; "*.com" has one and fails, as a wildcard needs at least two
  // labels after the star.
  return stars == 0 || (stars == 1 && dots > 1 && subj.size() > 2 && subj.starts_with("*."));
}

bool SubjectIsIP(std::string_view subj) {
  bool v4;
  uint8_t b[16];
  return ParseIP(subj, v4, b);
}

std::string hostOnly(std::string_view h) {
  // host:port, [host]:port (the last colon; a bare IPv6 address has no port).
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view host = h.substr(0, colon);
    if (host.starts_with('[')) {
      size_t close = host.find(']');
      // The bracket must close right before the last colon, as in "[::1]:443". In "[::1]" that
      // colon lies inside the brackets, so find gives npos and the check after this block strips
      // them.
      if (close == host.size() - 1) return std::string(host.substr(1, close - 1));
    } else if (host.find(':') == std::string_view::npos && host.find('[') == std::string_view::npos &&
               host.find(']') == std::string_view::npos) {
      return std::string(host);
    }
  }
  if (h.size() > 1 && h.front() == '[' && h.back() == ']') return std::string(h.substr(1, h.size() - 2));
  return std::string(h);
}

bool isInternalIP(std::string_view addr) {
  bool v4;
  uint8_t b[16];
  if (!ParseIP(hostOnly(addr), v4, b)) return false;
  if (v4) {
    if (b[0] == 127) return true;
    if (b[0] == 0 && b[1] == 0) return true;
    if (b[0] == 10) return true;
    // The mask keeps the upper four bits, so second bytes 16 to 31 match and 32 does not.
    if (b[0] == 172 && (b[1] & 0xf0) == 16) return true;
    if (b[0] == 192 && b[1] == 168) return true;
    if (b[0] == 169 && b[1] == 254) return true;
    return false;
  }
  static constexpr uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, kLoop, 16) == 0) return true;
  // fe80::/10: the second byte may run from 0x80 to 0xbf.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;
  // fc00::/7: the lowest bit is ignored, so both 0xfc and 0xfd match.
  return (b[0] & 0xfe) == 0xfc;
}

bool SubjectIsInternal(std::string_view subj) {
  std::string l = hostOnly(subj);
  // One trailing dot is dropped so that "LOCALHOST." compares equal to the plain name.
  if (!l.empty() && l.back() == '.') l.pop_back();
  l = Lower(l);
  if (l == "localhost") return true;
  // The leading dots make these match whole labels: "local" alone is not internal.
  for (std::string_view suffix : {".localhost", ".local", ".internal", ".home.arpa"}) {
    if (std::string_view(l).ends_with(suffix)) return true;
  }
  return isInternalIP(l);
}

std::vector<std::string> WildcardCandidates(std::string_view name) {
  std::vector<std::string> labels = SplitDots(name);
  std::vector<std::string> out;
  out.reserve(labels.size());
  for (auto& label : labels) {
    // The labels are changed in place, so the stars of earlier rounds stay.
    label = "*";
    out.push_back(JoinDots(labels));
  }
  return out;
}

bool MatchWildcard(std::string_view subject, std::string_view wildcard) {
  const std::string s = Lower(hostOnly(subject));
  const std::string w = Lower(wildcard);
  if (s == w) return true;
  if (w.find('*') == std::string::npos) return false;
  std::vector<std::string> labels = SplitDots(s);
  for (auto& label : labels) {
    // Empty labels stay empty: "a..b" is tried as "*..b", then "*..*". The number of labels is
    // kept, so "*.example.com" cannot match "a.b.example.com".
    if (label.empty()) continue;
    label = "*";
    if (JoinDots(labels) == w) return true;
  }
  return false;
}

}  // namespace vantle
