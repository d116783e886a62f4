/*
 * Inserts a body's varint length in front of it once known, so inner messages must be ended before
 * outer ones.
 */
#include "platform/otel/protobuf.h"

namespace otel::pb {

void Writer::End(size_t mark) {
  uint64_t len = buf_.size() - mark;
  char prefix[10];
  size_t n = 0;
  while (len >= 0x80) {
    prefix[n++] = static_cast<char>((len & 0x7f) | 0x80);
    len >>= 7;
  }
  prefix[n++] = static_cast<char>(len);
  buf_.insert(mark, prefix, n);
}

}  // namespace otel::pb
