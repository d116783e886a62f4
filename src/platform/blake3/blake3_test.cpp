/*
 * Checks the hash against fixed digests and checks that splitting the input across Update calls
 * doesn't change the result.
 */
#include "platform/blake3/blake3.h"

#include <gtest/gtest.h>

namespace blake3 {
namespace {

std::string Pattern(size_t n) {
  std::string s;
  // 251 has no factor in common with 64 or 1024, so neighbouring blocks and chunks differ and
  // mixing them up changes the digest.
  for (size_t i = 0; i < n; i++) s.push_back(static_cast<char>(i % 251));
  return s;
}

// Lengths around the block (64) and chunk (1024) edges, where tree handling goes wrong.
TEST(Blake3, ReferenceVectors) {
  struct Case {
    size_t len;
    const char* hex;
  };
  const Case cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
  };
  for (const Case& c : cases) EXPECT_EQ(HexHash(Pattern(c.len)), c.hex) << c.len;
  EXPECT_EQ(HexHash("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3, PiecewiseUpdatesEqualOneUpdate) {
  const std::string data = Pattern(5000);
  // 5000 bytes are four full chunks and 904 bytes more. The steps end just before, on and just
  // after a block edge; 4999 leaves a single byte for the second call.
  for (size_t step : {1, 63, 64, 65, 1000, 1024, 4999}) {
    Hasher h;
    for (size_t i = 0; i < data.size(); i += step) h.Update(std::string_view(data).substr(i, step));
    EXPECT_EQ(h.HexDigest(), HexHash(data)) << step;
  }
}

}  // namespace
}  // namespace blake3
