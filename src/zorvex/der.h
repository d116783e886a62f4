#pragma once
// A minimal DER reader: one TLV element at a time, bounds-checked, for the
// parts of certificates and CSRs that OpenSSL does not decode for us.

#include <cstdint>
#include <string_view>

namespace zorvex::der {

struct Element {
  uint8_t cls = 0;         // 0 universal, 1 application, 2 context-specific, 3 private
  bool constructed = false;
  uint32_t tag = 0;        // tag number
  std::string_view content;
  std::string_view whole;  // header and content
};

// Reads the element at the start of in; false when it is malformed or cut short.
// rest receives the bytes after it.
bool Read(std::string_view in, Element& out, std::string_view& rest);

inline constexpr uint32_t kTagOctetString = 4, kTagOID = 6, kTagUTF8String = 12, kTagSequence = 16;

}  // namespace zorvex::der
