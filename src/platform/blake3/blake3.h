/*
 * Hashes bytes fed in pieces of any size. Finalize and HexDigest are const and cover the input so
 * far, so Update may go on after them.
 */
#pragma once
// BLAKE3 (unkeyed, 32-byte output), a portable incremental implementation.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace blake3 {

class Hasher {
 public:
  Hasher();
  void Update(std::string_view data);
  std::array<uint8_t, 32> Finalize() const;
  // Finalize as 64 lower-case hexadecimal digits.
  std::string HexDigest() const;

 private:
  struct Chunk {
    std::array<uint32_t, 8> cv;
    uint64_t counter = 0;
    uint8_t block[64] = {};
    size_t block_len = 0;
    size_t blocks_compressed = 0;
    size_t Len() const { return blocks_compressed * 64 + block_len; }
  };
  void AddChunkCV(std::array<uint32_t, 8> cv, uint64_t total_chunks);
  Chunk chunk_;
  // Chaining values of finished subtrees, largest first: one per set bit in the number of merged
  // chunks.
  std::vector<std::array<uint32_t, 8>> stack_;
};

std::string HexHash(std::string_view data);

}  // namespace blake3
