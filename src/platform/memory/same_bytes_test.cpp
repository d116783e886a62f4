#include "platform/memory/same_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace memory {
namespace {

// Every length up to past the out-of-line bound, equal and with one byte changed at
// each place: the answer is memcmp's.
TEST(SameBytes, AgreesWithMemcmp) {
  for (size_t n = 0; n <= 40; n++) {
    std::string a(n, 'x'), b(n, 'x');
    for (size_t i = 0; i < n; i++) a[i] = b[i] = static_cast<char>('a' + i % 26);
    EXPECT_TRUE(SameBytes(a.data(), b.data(), n)) << n;
    for (size_t at = 0; at < n; at++) {
      std::string c = b;
      c[at] = static_cast<char>(c[at] ^ 0x20);
      EXPECT_FALSE(SameBytes(a.data(), c.data(), n)) << n << " at " << at;
      EXPECT_EQ(SameBytes(a.data(), c.data(), n), std::memcmp(a.data(), c.data(), n) == 0);
    }
  }
}

}  // namespace
}  // namespace memory
