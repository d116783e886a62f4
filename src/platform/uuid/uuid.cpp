/*
 * Holds a UUID as 16 bytes and converts between bytes and text. Parse picks the form by length,
 * strips any wrapping and decodes hex pairs; AppendTo is the formatter that String and URN build
 * on; NewRandom fills the bytes and then stamps version and variant over them.
 */
#include "platform/uuid/uuid.h"

#include <openssl/rand.h>

#include "platform/errors/errorf.h"

namespace uuid {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HexByte(char a, char b, uint8_t& out) {
  int hi = HexVal(a), lo = HexVal(b);
  // Tested before the shift, so a bad digit leaves out untouched.
  if (hi < 0 || lo < 0) return false;
  out = static_cast<uint8_t>(hi << 4 | lo);
  return true;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

const Error& FormatError() {
  static const Error e = errors::New("invalid UUID format");
  return e;
}

}  // namespace

bool UUID::IsNil() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

void UUID::AppendTo(std::string& out) const {
  // 32 digits and 4 hyphens fill the 36 characters exactly.
  char buf[36];
  int j = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) buf[j++] = '-';
    buf[j++] = kHex[bytes_[i] >> 4];
    buf[j++] = kHex[bytes_[i] & 0xf];
  }
  out.append(buf, sizeof buf);
}

std::string UUID::String() const {
  std::string out;
  out.reserve(36);
  AppendTo(out);
  return out;
}

std::string UUID::URN() const {
  std::string out = "urn:uuid:";
  AppendTo(out);
  return out;
}

Result<UUID> NewRandom() {
  std::array<uint8_t, 16> b;
  // On failure b may not be filled, so no UUID is made from it.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return errors::New("uuid: reading random bytes failed");
  }
  // The random low bits survive: 0xff becomes 0x4f here and 0xbf in byte 8.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // variant 10
  return UUID(b);
}

Result<UUID> Parse(std::string_view s) {
  // The length is settled first, so the fixed indexes used below stay in range.
  switch (s.size()) {
    case 36:
      break;
    case 36 + 9:
      if (!EqualFoldASCII(s.substr(0, 9), "urn:uuid:")) {
        return Errorf("invalid urn prefix: %q", s.substr(0, 9));
      }
      s.remove_prefix(9);
      break;
    case 36 + 2:
      if (s.front() != '{' || s.back() != '}') return errors::New("invalid prefix: braces");
      s = s.substr(1, 36);
      break;
    case 32: {
      std::array<uint8_t, 16> b;
      for (int i = 0; i < 16; ++i) {
        if (!HexByte(s[2 * i], s[2 * i + 1], b[i])) return FormatError();
      }
      return UUID(b);
    }
    default:
      return Errorf("invalid UUID length: %d", s.size());
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return FormatError();
  // Offset of each byte's first digit. The hyphens at 8, 13, 18 and 23 are stepped over, so byte 4
  // starts at 9.
  static constexpr int kPos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  std::array<uint8_t, 16> b;
  for (int i = 0; i < 16; ++i) {
    if (!HexByte(s[kPos[i]], s[kPos[i] + 1], b[i])) return FormatError();
  }
  return UUID(b);
}

}  // namespace uuid
