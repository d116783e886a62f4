#pragma once
// The CRC-32 of gzip's trailer (the polynomial and conventions of zlib's crc32()),
// folded with carry-less multiplication where the processor has it: several times
// faster than the library's table-driven loop, whose cost is a few percent of
// compressing a page at the usual levels.

#include <cstddef>
#include <cstdint>

namespace quarngzip {

// crc updated with n bytes at p; 0 starts a new checksum, as for crc32(0, ...).
uint32_t Crc32(uint32_t crc, const void* p, size_t n);

}  // namespace quarngzip
