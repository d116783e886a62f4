/*
 * Turns bytes into base64 or base32 text and base64 text back into bytes. The public base64
 * functions choose an alphabet and whether padding applies, then hand over to one shared encoder
 * and one shared decoding loop. That loop passes bytes to a callback, so the same checks serve
 * both a growing string and a caller's fixed buffer.
 */
#include "platform/text/base64.h"

#include <cstdint>

#include "platform/errors/errorf.h"

namespace text {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode64(std::string_view data, const char* alpha, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts to uint8_t keep a byte from 0x80 up from being sign-extended over its neighbours.
    // "foo" is 0x666f6f, which splits into 25, 38, 61, 47, or "Zm9v".
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  size_t rest = data.size() - i;
  // One byte fills two characters, the second with four zero bits at its end: "f" gives 25 and 32,
  // "Zg".
  if (rest == 1) {
    uint32_t v = uint8_t(data[i]) << 16;
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Each byte's value in the standard and URL alphabets; -1 outside them.
struct DecodeTables {
  int8_t std_alpha[256], url_alpha[256];
  constexpr DecodeTables() : std_alpha(), url_alpha() {
    for (int c = 0; c < 256; c++) {
      // Values 128 to 255 match no range in IndexOf, so they get -1 whether char is signed or not.
      std_alpha[c] = static_cast<int8_t>(IndexOf(static_cast<char>(c), false));
      url_alpha[c] = static_cast<int8_t>(IndexOf(static_cast<char>(c), true));
    }
  }
  static constexpr int IndexOf(char c, bool url) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (url ? c == '-' : c == '+') return 62;
    if (url ? c == '_' : c == '/') return 63;
    return -1;
  }
};
constexpr DecodeTables kDecode;

// Decodes s, handing each byte to put; the offset of the first bad input byte, or -1.
template <typename Put>
int64_t Decode64Into(std::string_view s, bool url, bool padded, Put&& put) {
  size_t n = s.size();
  if (padded) {
    // Reports the start of the incomplete group: "Zg=" is bad at offset 0.
    if (n % 4 != 0) return static_cast<int64_t>(n - n % 4);
    // At most two "=" are taken off; a further one meets the table and fails there, as in "Z==="
    // at offset 1.
    size_t pads = 0;
    while (pads < 2 && n > pads && s[n - 1 - pads] == '=') pads++;
    n -= pads;
  }
  const int8_t* table = url ? kDecode.url_alpha : kDecode.std_alpha;
  uint32_t acc = 0;
  // Counts the bits in acc not yet handed out, at most 12; older bits above them are masked off or
  // shifted out. After "Zh" four are left, 0001, so the final check refuses it, while "Zg" leaves
  // 0000.
  int bits = 0;
  for (size_t i = 0; i < n; i++) {
    int v = table[static_cast<unsigned char>(s[i])];
    // Earlier bytes have already gone to put, so a caller must discard its output on error.
    if (v < 0) return static_cast<int64_t>(i);
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      put(char((acc >> bits) & 0xff));
    }
  }
  // A lone final character, or trailing bits that are not zero, is no encoding.
  if (n % 4 == 1 || (acc & ((1u << bits) - 1)) != 0) return static_cast<int64_t>(n == 0 ? 0 : n - 1);
  return -1;
}

Result<std::string> Decode64(std::string_view s, bool url, bool padded) {
  std::string out;
  out.reserve(s.size() * 3 / 4);
  int64_t bad = Decode64Into(s, url, padded, [&out](char c) { out += c; });
  if (bad >= 0) return Errorf("illegal base64 data at input byte %d", bad);
  return out;
}

}  // namespace

std::string Base64StdEncode(std::string_view data) { return Encode64(data, kStd, true); }
Result<std::string> Base64StdDecode(std::string_view s) { return Decode64(s, false, true); }
std::optional<size_t> Base64StdDecodeTo(std::string_view s, char* out, size_t cap) {
  size_t chars = s.size();
  for (int i = 0; i < 2 && chars > 0 && s[chars - 1] == '='; i++) chars--;
  // The callback below does not check cap, so the bound must hold before decoding starts. Six
  // characters give at most 6 * 3 / 4 = 4 bytes.
  if (chars * 3 / 4 > cap) return std::nullopt;
  size_t len = 0;
  if (Decode64Into(s, false, true, [&](char c) { out[len++] = c; }) >= 0) return std::nullopt;
  return len;
}
std::string Base64RawStdEncode(std::string_view data) { return Encode64(data, kStd, false); }
Result<std::string> Base64RawStdDecode(std::string_view s) { return Decode64(s, false, false); }
std::string Base64RawURLEncode(std::string_view data) { return Encode64(data, kURL, false); }
// Without padding "=" is just a character outside the alphabet, and so an error.
Result<std::string> Base64RawURLDecode(std::string_view s) { return Decode64(s, true, false); }

std::string Base32StdEncode(std::string_view data, bool pad) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint64_t acc = 0;
  int bits = 0;
  for (char c : data) {
    acc = (acc << 8) | uint8_t(c);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlpha[(acc >> bits) & 31];
    }
  }
  // Fills the last group with zero bits on the right: "f" is 01100 110, so the rest becomes 11000
  // and the text "MY".
  if (bits > 0) out += kAlpha[(acc << (5 - bits)) & 31];
  if (pad) {
    while (out.size() % 8 != 0) out += '=';
  }
  return out;
}

}  // namespace text
