#include "modules/quarnhttp/encode/gzip/crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarngzip {

namespace {

#if defined(__x86_64__)

[[gnu::target("pclmul,sse4.1"), gnu::always_inline]] inline __m128i Load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// x times k folded onto the next block: the low and high halves each multiplied.
[[gnu::target("pclmul,sse4.1"), gnu::always_inline]] inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}

// Folds 64 bytes at a time (four lanes of 128 bits), then one lane, then reduces
// to 32 bits (Barrett). The constants are powers of x modulo the bit-reflected
// polynomial 0x1db710641. len is at least 64 and a multiple of 16; crc is the
// running value inverted, as the table-driven form keeps it inside.
[[gnu::target("pclmul,sse4.1")]] uint32_t FoldClmul(const unsigned char* buf, size_t len, uint32_t crc) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  __m128i x1 = _mm_xor_si128(Load(buf), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = Load(buf + 16), x3 = Load(buf + 32), x4 = Load(buf + 48);
  buf += 64;
  len -= 64;
  while (len >= 64) {
    x1 = Fold(x1, k1k2, Load(buf));
    x2 = Fold(x2, k1k2, Load(buf + 16));
    x3 = Fold(x3, k1k2, Load(buf + 32));
    x4 = Fold(x4, k1k2, Load(buf + 48));
    buf += 64;
    len -= 64;
  }
  x1 = Fold(x1, k3k4, x2);
  x1 = Fold(x1, k3k4, x3);
  x1 = Fold(x1, k3k4, x4);
  for (; len >= 16; buf += 16, len -= 16) x1 = Fold(x1, k3k4, Load(buf));
  // 128 bits to 64.
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  __m128i x2b = _mm_clmulepi64_si128(x1, k3k4, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2b);
  x2b = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5k0, 0x00), x2b);
  // Barrett reduction to 32 bits.
  x2b = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
  x2b = _mm_clmulepi64_si128(_mm_and_si128(x2b, low32), poly, 0x00);
  x1 = _mm_xor_si128(x1, x2b);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool HaveClmul() {
  static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return have;
}

#endif

}  // namespace

uint32_t Crc32(uint32_t crc, const void* p, size_t n) {
  const auto* buf = static_cast<const unsigned char*>(p);
#if defined(__x86_64__)
  if (n >= 64 && HaveClmul()) {
    const size_t folded = n & ~size_t{15};
    crc = ~FoldClmul(buf, folded, ~crc);
    buf += folded;
    n -= folded;
  }
#endif
  // The rest (under 16 bytes, or all of a short input) with the library's tables.
  while (n > 0) {
    const uInt part = n > 0x40000000 ? 0x40000000u : static_cast<uInt>(n);
    crc = static_cast<uint32_t>(crc32(crc, buf, part));
    buf += part;
    n -= part;
  }
  return crc;
}

}  // namespace quarngzip
