#include "platform/text/punycode.h"

#include <cstdint>
#include <vector>

#include "platform/errors/errorf.h"
#include "platform/text/format.h"
#include "platform/text/utf8.h"

namespace text {

namespace {

constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72,
                   kInitialN = 128;

uint32_t Adapt(uint32_t delta, uint32_t numpoints, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / numpoints;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char EncodeDigit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

int DecodeDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0' + 26;
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  return -1;
}

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

Error InvalidLabel(std::string_view label) { return Errorf("idna: invalid label %q", label); }

}  // namespace

Result<std::string> PunycodeEncode(std::string_view utf8) {
  std::vector<char32_t> cps;
  for (size_t i = 0; i < utf8.size();) {
    char32_t r;
    size_t n = DecodeRune(utf8, i, r);
    if (n == 0) return errors::New("punycode: invalid UTF-8");
    cps.push_back(r);
    i += n;
  }
  std::string out;
  for (char32_t c : cps) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const uint32_t basic = static_cast<uint32_t>(out.size());
  uint32_t h = basic;
  if (basic > 0) out += '-';
  uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (h < cps.size()) {
    uint32_t m = UINT32_MAX;
    for (char32_t c : cps) {
      if (c >= n && c < m) m = c;
    }
    if (uint64_t(m - n) * (h + 1) + delta > UINT32_MAX) return errors::New("punycode: overflow");
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : cps) {
      if (c < n && ++delta == 0) return errors::New("punycode: overflow");
      if (c != n) continue;
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
        if (q < t) break;
        out += EncodeDigit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += EncodeDigit(q);
      bias = Adapt(delta, h + 1, h == basic);
      delta = 0;
      h++;
    }
    delta++;
    n++;
  }
  return out;
}

Result<std::string> PunycodeDecode(std::string_view puny) {
  std::vector<char32_t> out;
  size_t b = puny.rfind('-');
  if (b == std::string_view::npos) b = 0;
  for (size_t j = 0; j < b; j++) {
    if (static_cast<unsigned char>(puny[j]) >= 0x80) return errors::New("punycode: invalid input");
    out.push_back(static_cast<unsigned char>(puny[j]));
  }
  uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  for (size_t in = b > 0 ? b + 1 : 0; in < puny.size();) {
    uint32_t oldi = i, w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (in >= puny.size()) return errors::New("punycode: invalid input");
      int digit = DecodeDigit(puny[in++]);
      if (digit < 0) return errors::New("punycode: invalid input");
      if (uint64_t(digit) * w + i > UINT32_MAX) return errors::New("punycode: overflow");
      i += static_cast<uint32_t>(digit) * w;
      uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
      if (static_cast<uint32_t>(digit) < t) break;
      if (uint64_t(w) * (kBase - t) > UINT32_MAX) return errors::New("punycode: overflow");
      w *= kBase - t;
    }
    const uint32_t len = static_cast<uint32_t>(out.size()) + 1;
    bias = Adapt(i - oldi, len, oldi == 0);
    if (i / len > UINT32_MAX - n) return errors::New("punycode: overflow");
    n += i / len;
    i %= len;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return errors::New("punycode: invalid code point");
    out.insert(out.begin() + i, n);
    i++;
  }
  std::string s;
  for (char32_t c : out) AppendRune(s, c);
  return s;
}

Result<std::string> HostToASCII(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  for (size_t start = 0;;) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!IsASCII(label)) {
      auto enc = PunycodeEncode(label);
      if (!enc.ok()) return InvalidLabel(label);
      out += "xn--";
      out += *enc;
    } else {
      if (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
          label[3] == '-') {
        auto dec = PunycodeDecode(label.substr(4));
        if (!dec.ok() || dec->empty()) return InvalidLabel(label);
      }
      out += label;
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

}  // namespace text
