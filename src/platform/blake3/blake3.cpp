/*
 * Computes BLAKE3 incrementally as a tree over 1024-byte chunks. Update buffers input in 64-byte
 * blocks and chains them through Compress; each finished chunk goes to AddChunkCV, which joins
 * equal-sized subtrees on a stack. The last block is held back until more input arrives, since its
 * flags depend on whether it ends the chunk or the whole message. Finalize works on copies: it
 * closes the open chunk, folds in the stack and runs the root compression.
 */
#include "platform/blake3/blake3.h"

#include <cstring>

namespace blake3 {
namespace {

constexpr uint32_t kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kPerm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
// Separate bits, combined with |: a message of at most 64 bytes is one compression with 1 | 2 | 8
// = 11.
constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
constexpr size_t kChunkLen = 1024;

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void G(uint32_t* s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

// The first eight words of out are the chaining value or, with kRoot set, the 32-byte digest.
void Compress(const uint32_t cv[8], const uint32_t block[16], uint64_t counter, uint32_t len, uint32_t flags,
              uint32_t out[16]) {
  uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                    kIV[0], kIV[1], kIV[2], kIV[3], static_cast<uint32_t>(counter),
                    static_cast<uint32_t>(counter >> 32), len, flags};
  uint32_t m[16];
  std::memcpy(m, block, sizeof m);
  for (int r = 0; r < 7; r++) {
    G(s, 0, 4, 8, 12, m[0], m[1]);
    G(s, 1, 5, 9, 13, m[2], m[3]);
    G(s, 2, 6, 10, 14, m[4], m[5]);
    G(s, 3, 7, 11, 15, m[6], m[7]);
    G(s, 0, 5, 10, 15, m[8], m[9]);
    G(s, 1, 6, 11, 12, m[10], m[11]);
    G(s, 2, 7, 8, 13, m[12], m[13]);
    G(s, 3, 4, 9, 14, m[14], m[15]);
    // No round follows the seventh, so its permutation is skipped. The copy in p is needed because
    // permuting in place would overwrite words still to be read.
    if (r < 6) {
      uint32_t p[16];
      for (int i = 0; i < 16; i++) p[i] = m[kPerm[i]];
      std::memcpy(m, p, sizeof m);
    }
  }
  for (int i = 0; i < 8; i++) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

// Reads 64 bytes as little-endian words, whatever the host's byte order or the alignment of the
// input.
void Words(const uint8_t* bytes, uint32_t words[16]) {
  for (int i = 0; i < 16; i++) {
    words[i] = static_cast<uint32_t>(bytes[4 * i]) | (static_cast<uint32_t>(bytes[4 * i + 1]) << 8) |
               (static_cast<uint32_t>(bytes[4 * i + 2]) << 16) | (static_cast<uint32_t>(bytes[4 * i + 3]) << 24);
  }
}

// The inputs of a compression that has not run yet. Keeping them lets Finalize still add kRoot to
// whichever node turns out to be the last.
struct Output {
  uint32_t cv[8];
  uint32_t block[16];
  uint64_t counter;
  uint32_t len;
  uint32_t flags;
  std::array<uint32_t, 8> ChainingValue() const {
    uint32_t out[16];
    Compress(cv, block, counter, len, flags, out);
    std::array<uint32_t, 8> r;
    std::memcpy(r.data(), out, 32);
    return r;
  }
};

// The left child fills the first 32 bytes and the right child the rest; swapping them changes the
// digest.
Output ParentOutput(const std::array<uint32_t, 8>& l, const std::array<uint32_t, 8>& r) {
  Output o{};
  std::memcpy(o.cv, kIV, sizeof o.cv);
  std::memcpy(o.block, l.data(), 32);
  std::memcpy(o.block + 8, r.data(), 32);
  o.counter = 0;
  o.len = 64;
  o.flags = kParent;
  return o;
}

}  // namespace

Hasher::Hasher() { std::memcpy(chunk_.cv.data(), kIV, 32); }

// total_chunks includes the chunk being added, and each trailing zero bit means one merge. With 4
// chunks (binary 100) the stack holds chunks 1-2 and chunk 3: the new value joins 3, then 1-2, and
// one entry remains. With 3 there is no merge.
void Hasher::AddChunkCV(std::array<uint32_t, 8> cv, uint64_t total_chunks) {
  while ((total_chunks & 1) == 0) {
    cv = ParentOutput(stack_.back(), cv).ChainingValue();
    stack_.pop_back();
    total_chunks >>= 1;
  }
  stack_.push_back(cv);
}

void Hasher::Update(std::string_view data) {
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size();
  while (n > 0) {
    // Must come before the 64-byte test: at 1024 bytes both hold, and the branch below would
    // compress the last block without kChunkEnd.
    if (chunk_.Len() == kChunkLen) {
      // The full chunk's last block is still buffered: finish it now that more follows.
      Output o{};
      std::memcpy(o.cv, chunk_.cv.data(), 32);
      Words(chunk_.block, o.block);
      o.counter = chunk_.counter;
      o.len = 64;
      o.flags = kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
      const uint64_t total = chunk_.counter + 1;
      AddChunkCV(o.ChainingValue(), total);
      chunk_ = Chunk{};
      std::memcpy(chunk_.cv.data(), kIV, 32);
      chunk_.counter = total;
    }
    if (chunk_.block_len == 64) {
      uint32_t words[16], out[16];
      Words(chunk_.block, words);
      Compress(chunk_.cv.data(), words, chunk_.counter, 64, chunk_.blocks_compressed == 0 ? kChunkStart : 0, out);
      std::memcpy(chunk_.cv.data(), out, 32);
      chunk_.blocks_compressed++;
      chunk_.block_len = 0;
      // Cleared because a short last block is compressed as 16 whole words, so the bytes past its
      // length must be zero.
      std::memset(chunk_.block, 0, 64);
    }
    // block_len is below 64 here, so take is at least 1 and the loop ends.
    const size_t take = std::min(n, 64 - chunk_.block_len);
    std::memcpy(chunk_.block + chunk_.block_len, in, take);
    chunk_.block_len += take;
    in += take;
    n -= take;
  }
}

std::array<uint8_t, 32> Hasher::Finalize() const {
  Output o{};
  std::memcpy(o.cv, chunk_.cv.data(), 32);
  Words(chunk_.block, o.block);
  o.counter = chunk_.counter;
  o.len = static_cast<uint32_t>(chunk_.block_len);
  o.flags = kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
  // The newest and smallest subtree is on top, so folding runs from the top down with the running
  // node on the right.
  for (size_t i = stack_.size(); i > 0; i--) o = ParentOutput(stack_[i - 1], o.ChainingValue());
  uint32_t out[16];
  // The root takes counter 0. A lone chunk has that counter already, and so does each parent.
  Compress(o.cv, o.block, 0, o.len, o.flags | kRoot, out);
  std::array<uint8_t, 32> digest;
  for (int i = 0; i < 8; i++) {
    for (int b = 0; b < 4; b++) digest[4 * i + b] = static_cast<uint8_t>(out[i] >> (8 * b));
  }
  return digest;
}

std::string Hasher::HexDigest() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (uint8_t b : Finalize()) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

std::string HexHash(std::string_view data) {
  Hasher h;
  h.Update(data);
  return h.HexDigest();
}

}  // namespace blake3
