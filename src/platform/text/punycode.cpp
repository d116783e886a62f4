/*
 * Turns Unicode labels into ASCII. ToASCIIUnmapped cuts a name at its dots, copies ASCII labels
 * and hands the others to PunycodeEncode, whose error ends the whole conversion. The encoder
 * writes the ASCII characters first, then inserts the remaining code points in ascending order,
 * each as a variable-length number telling how far a decoder must advance. Adapt retunes the digit
 * thresholds after each insertion.
 */
#include "platform/text/punycode.h"

#include <cstdint>
#include <vector>

#include "platform/errors/errorf.h"
#include "platform/text/format.h"

namespace text {
namespace {

constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr uint32_t kInitialBias = 72, kInitialN = 128;

// Scales delta down to give the next bias. The first delta is usually large and is damped harder:
// 745 with 6 points gives 745 / 700 = 1, then 36 * 1 / 39 = 0.
uint32_t Adapt(uint32_t delta, uint32_t num_points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / num_points;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char Digit(uint32_t d) { return d < 26 ? char('a' + d) : char('0' + d - 26); }

}  // namespace

Result<std::string> PunycodeEncode(std::string_view label) {
  std::vector<uint32_t> cps;
  for (size_t i = 0; i < label.size();) {
    char32_t r;
    size_t n = DecodeRune(label, i, r);
    if (n == 0) return Errorf("idna: invalid UTF-8 in label %q", std::string(label));
    cps.push_back(uint32_t(r));
    i += n;
  }
  std::string out;
  for (uint32_t c : cps) {
    if (c < 0x80) out += char(c);
  }
  const uint32_t basic = uint32_t(out.size());
  uint32_t handled = basic;
  // The delimiter appears only after basic characters: "abc" gives "abc-", while "ü" gives "tda"
  // with no leading hyphen.
  if (basic > 0) out += '-';
  uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  constexpr uint32_t kMax = 0x7fffffff;
  while (handled < cps.size()) {
    uint32_t m = kMax;
    for (uint32_t c : cps) {
      if (c >= n && c < m) m = c;
    }
    // Dividing the remaining room keeps the check itself from overflowing, which multiplying first
    // could not.
    if ((m - n) > (kMax - delta) / (handled + 1)) return Errorf("idna: label %q overflows", std::string(label));
    delta += (m - n) * (handled + 1);
    n = m;
    for (uint32_t c : cps) {
      // Characters below n are already placed, so each one passed adds a position to delta.
      if (c < n && ++delta == 0) return Errorf("idna: label %q overflows", std::string(label));
      if (c == n) {
        // For "bücher" delta is 124 * 6 + 1 = 745. The digits are 10, 21 and 0, written "kva".
        uint32_t q = delta;
        for (uint32_t k = kBase;; k += kBase) {
          uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
          if (q < t) break;
          out += Digit(t + (q - t) % (kBase - t));
          q = (q - t) / (kBase - t);
        }
        out += Digit(q);
        // Must run before delta is reset and handled grows, since it needs the old values of both.
        bias = Adapt(delta, handled + 1, handled == basic);
        delta = 0;
        handled++;
      }
    }
    delta++;
    n++;
  }
  return out;
}

Result<std::string> ToASCIIUnmapped(std::string_view name) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    bool ascii = true;
    for (char c : label) {
      if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    }
    // An empty label counts as ASCII, so doubled and trailing dots survive.
    if (ascii) {
      out += label;
    } else {
      auto enc = PunycodeEncode(label);
      if (!enc.ok()) return enc.error();
      out += "xn--";
      out += *enc;
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

}  // namespace text
