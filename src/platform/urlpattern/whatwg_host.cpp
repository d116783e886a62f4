// The host parser of the WHATWG URL standard: domains (through UTS #46 for non-ASCII
// names), IPv4 in all its number forms, IPv6 and opaque hosts.
#include <idn2.h>

#include <array>
#include <cstdlib>

#include "platform/urlpattern/whatwg_url.h"

namespace urlpattern {

namespace {

// Returns 0 to 15, or -1 for anything that is not a hex digit. ParseIPv4Number uses it for all
// three radices and refuses values at or above its own radix.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checked directly for opaque hosts. "%" is not listed, so an opaque host may carry percent
// escapes.
bool IsForbiddenHost(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains have been percent-decoded by the time this runs, so a "%" still present is refused:
// "%2541" decodes once to "%41" and fails here.
bool IsForbiddenDomain(unsigned char c) { return IsForbiddenHost(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// Makes a single pass, turning "ex%41mple" into "exAmple" and leaving incomplete or malformed
// escapes as they are. The bytes produced need not be valid UTF-8, which is why ParseHost passes
// them through ToScalarValues.
std::string PercentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] == '%' && i + 2 < in.size() && HexValue(in[i + 1]) >= 0 && HexValue(in[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// An IPv4 number in decimal, octal (leading 0) or hex (0x); nullopt on failure.
// Values that do not fit are reported as 2^40 so the range checks refuse them.
std::optional<uint64_t> ParseIPv4Number(std::string_view s) {
  // An empty part, as in "1..2", is no number, whereas a bare "0x" passes the prefix handling
  // below and counts as 0.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    int d = HexValue(c);
    // The radix check makes "08" fail, since 8 is not an octal digit.
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * radix + d;
    // Capping at each step keeps v * 16 + 15 far from overflowing 64 bits however long the input
    // is, while the remaining characters are still checked as digits.
    if (v > (uint64_t{1} << 40)) v = uint64_t{1} << 40;
  }
  return v;
}

// Yields at least one part, even for empty input, so callers may use back() unchecked. The parts
// are views into s and must not outlive it.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether ParseHost treats a name as IPv4, looking only at the last label and ignoring one
// trailing dot. A name that passes is then either a valid address or an error, never a domain:
// "1.2.3.4.5" fails.
bool EndsInANumber(std::string_view s) {
  std::vector<std::string_view> parts = SplitDots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ParseIPv4Number(last).has_value();
}

std::optional<std::string> ParseIPv4(std::string_view s) {
  std::vector<std::string_view> parts = SplitDots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view p : parts) {
    std::optional<uint64_t> n = ParseIPv4Number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); i++) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all bytes the earlier ones leave over: below 2^32 when it stands alone,
  // below 2^24 after one other part, below 256 as the fourth.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  // For "0x7f.1" this adds 127 << 24 to 1, giving 127.0.0.1.
  for (size_t i = 0; i + 1 < numbers.size(); i++) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 0xFF) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
         std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

// Takes the text between the brackets. Pieces are filled from the left, compress remembers the
// index just after a "::", and the pieces behind it are moved to the right end once the total is
// known.
std::optional<std::array<uint16_t, 8>> ParseIPv6(std::string_view s) {
  std::array<uint16_t, 8> address{};
  int piece = 0, compress = -1;
  size_t p = 0;
  // Gives -1 past the end, so looking ahead needs no bounds checks; going through unsigned char
  // keeps bytes from 0x80 up from being taken for it.
  auto at = [&](size_t i) -> int { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    // Text left after eight pieces is an error, and stopping here also keeps the writes below
    // inside the array.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the length of both gaps undetermined.
      if (compress != -1) return std::nullopt;
      p++;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && HexValue(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + HexValue(static_cast<char>(at(p)));
      p++;
      length++;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits were read as hex but belong to a dotted IPv4 tail, so they are read again as
      // decimal. That tail fills two pieces, hence the limit of 6 below.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            p++;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) < '0' || at(p) > '9') return std::nullopt;
        while (at(p) >= '0' && at(p) <= '9') {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A leading zero such as "01" is refused here, unlike in a plain IPv4 host, where it
            // means octal.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          p++;
        }
        // Two decimal bytes make one piece: "127.0" gives 127 * 0x100 + 0 = 0x7f00.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        numbers_seen++;
        if (numbers_seen == 2 || numbers_seen == 4) piece++;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      p++;
      // A single colon at the very end has no piece after it.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    piece++;
  }
  if (compress != -1) {
    // For "1::2" compress is 2 and piece is 3, so one swap moves the 2 from index 2 to index 7 and
    // leaves zeros between.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      piece--;
      swaps--;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string SerializeIPv6(const std::array<uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) j++;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; i++) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // After an earlier piece one colon has already been written, so a second completes the "::";
      // at the start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (a[i] >> shift) & 0xF;
      // Skips leading zeros but always writes the last digit, so a zero piece prints as "0".
      if (d != 0 || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// UTS #46 ToASCII as the URL standard runs it. ASCII names without A-labels only need
// lower-casing; anything else goes through libidn2.
std::optional<std::string> DomainToASCII(const std::string& domain) {
  bool ascii = true;
  for (unsigned char c : domain) {
    if (c >= 0x80) ascii = false;
  }
  bool has_alabel = false;
  if (ascii) {
    for (std::string_view label : SplitDots(domain)) {
      // Setting bit 0x20 folds case, so "XN--" is recognized as well.
      if (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
          label[3] == '-') {
        has_alabel = true;
      }
    }
  }
  if (ascii && !has_alabel) {
    std::string out = domain;
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  char* out = nullptr;
  // Nontransitional processing keeps characters such as the German sharp s instead of mapping them
  // to "ss". The library allocates out, which is copied and then released with idn2_free.
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(domain.c_str()), reinterpret_cast<uint8_t**>(&out),
                          IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  std::string result(out);
  idn2_free(out);
  if (result.empty()) return std::nullopt;
  return result;
}

}  // namespace

// Brackets select IPv6 whether or not the host is opaque. Otherwise an opaque host keeps its
// letter case and may be empty, while a domain is decoded, converted to ASCII and must not end up
// empty.
std::optional<std::string> ParseHost(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    std::optional<std::array<uint16_t, 8>> v6 = ParseIPv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return SerializeIPv6(*v6);
  }
  if (is_opaque) {
    for (unsigned char c : input) {
      if (IsForbiddenHost(c)) return std::nullopt;
    }
    std::string out;
    PercentEncodeAppend(out, input, EncodeSet::kC0Control);
    return out;
  }
  std::string domain = ToScalarValues(PercentDecode(input));
  std::optional<std::string> ascii = DomainToASCII(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  // Has to come after decoding and conversion, which can bring forbidden characters to light:
  // "a%2Fb" turns into "a/b" and is refused here.
  for (unsigned char c : *ascii) {
    if (IsForbiddenDomain(c)) return std::nullopt;
  }
  if (EndsInANumber(*ascii)) return ParseIPv4(*ascii);
  return ascii;
}

}  // namespace urlpattern
