/*
 * Creates the random trace and span identifiers and converts identifiers to and from hex. Each
 * thread owns its generator, so drawing needs no lock; Fill cuts its 64-bit outputs into bytes,
 * and the New functions draw again until Valid accepts the result.
 */
#include "platform/otel/ids.h"

#include <random>

namespace otel {

namespace {

// xoshiro256** seeded per thread: identifiers must be unpredictable enough not to
// collide, not secret, and cheap on the request path.
struct Rng {
  uint64_t s[4];
  Rng() {
    std::random_device rd;
    // Each call of rd gives 32 bits, so two calls make one state word.
    for (uint64_t& v : s) v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    // From an all-zero state the generator would yield zeros for ever, and the redraw loops of
    // NewTraceID and NewSpanID would never end.
    if ((s[0] | s[1] | s[2] | s[3]) == 0) s[0] = 0x9e3779b97f4a7c15ULL;
  }
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t Next() {
    const uint64_t result = Rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = Rotl(s[3], 45);
    return result;
  }
};

Rng& ThreadRng() {
  thread_local Rng rng;
  return rng;
}

void Fill(uint8_t* out, size_t n) {
  Rng& rng = ThreadRng();
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng.Next();
    // Takes the low byte first; the second condition stops inside a word when n is not a multiple
    // of 8.
    for (size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<uint8_t>(v >> (8 * j));
  }
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <size_t N>
bool AnyNonZero(const std::array<uint8_t, N>& b) {
  for (uint8_t v : b) {
    if (v != 0) return true;
  }
  return false;
}

}  // namespace

bool TraceID::Valid() const { return AnyNonZero(b); }
bool SpanID::Valid() const { return AnyNonZero(b); }

std::string TraceID::Hex() const {
  std::string s(32, '0');
  WriteHex(b.data(), b.size(), s.data());
  return s;
}

std::string SpanID::Hex() const {
  std::string s(16, '0');
  WriteHex(b.data(), b.size(), s.data());
  return s;
}

bool ParseHexBytes(std::string_view hex, uint8_t* out, size_t n) {
  if (hex.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    int hi = HexVal(hex[2 * i]), lo = HexVal(hex[2 * i + 1]);
    // On a bad digit, bytes before it are already written, so callers must ignore out after false.
    if (hi < 0 || lo < 0) return false;
    // For example "1f" gives 1 << 4 | 15, which is 31.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

void WriteHex(const uint8_t* in, size_t n, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[in[i] >> 4];
    out[2 * i + 1] = kDigits[in[i] & 0xf];
  }
}

TraceID NewTraceID() {
  TraceID id;
  do Fill(id.b.data(), id.b.size());
  while (!id.Valid());
  return id;
}

SpanID NewSpanID() {
  SpanID id;
  do Fill(id.b.data(), id.b.size());
  while (!id.Valid());
  return id;
}

}  // namespace otel
