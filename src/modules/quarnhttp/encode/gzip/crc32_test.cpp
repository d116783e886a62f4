#include "modules/quarnhttp/encode/gzip/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace quarngzip {
namespace {

TEST(Crc32, SameAsTheLibrary) {
  std::string data(70000, '\0');
  uint32_t x = 1;
  for (char& c : data) {
    x = x * 1664525 + 1013904223;
    c = static_cast<char>(x >> 24);
  }
  const auto* bytes = reinterpret_cast<const Bytef*>(data.data());
  // Every length around the folding's block sizes (16 and 64 bytes), at unaligned
  // starts, from a fresh and from a running checksum.
  for (size_t n = 0; n <= 300; n++) {
    for (size_t off : {0, 1, 7}) {
      for (uint32_t seed : {0u, 0xdeadbeefu}) {
        EXPECT_EQ(Crc32(seed, data.data() + off, n), crc32(seed, bytes + off, static_cast<uInt>(n)))
            << "n=" << n << " off=" << off << " seed=" << seed;
      }
    }
  }
  EXPECT_EQ(Crc32(0, data.data(), data.size()), crc32(0, bytes, static_cast<uInt>(data.size())));
  // Taken in pieces, the same as at once.
  uint32_t crc = 0;
  for (size_t at = 0; at < data.size(); at += 4097) {
    crc = Crc32(crc, data.data() + at, std::min<size_t>(4097, data.size() - at));
  }
  EXPECT_EQ(crc, crc32(0, bytes, static_cast<uInt>(data.size())));
  // The check value of the algorithm.
  EXPECT_EQ(Crc32(0, "123456789", 9), 0xcbf43926u);
}

}  // namespace
}  // namespace quarngzip
