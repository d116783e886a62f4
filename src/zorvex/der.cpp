/*
 * Splits one element off the front of a byte string by decoding the tag, then the length, then
 * checking that the content fits. The results are views into the input, which must outlive them;
 * on failure out may be partly filled, while rest is untouched.
 */
#include "zorvex/der.h"

namespace zorvex::der {

bool Read(std::string_view in, Element& out, std::string_view& rest) {
  size_t i = 0;
  if (in.size() < 2) return false;
  const uint8_t first = static_cast<uint8_t>(in[i++]);
  out.cls = first >> 6;
  out.constructed = (first & 0x20) != 0;
  uint32_t tag = first & 0x1f;
  if (tag == 0x1f) {  // high tag number form, base 128
    tag = 0;
    for (int n = 0;; n++) {
      // Four bytes carry 28 bits, so tag cannot overflow.
      if (i >= in.size() || n >= 4) return false;
      const uint8_t b = static_cast<uint8_t>(in[i++]);
      tag = (tag << 7) | (b & 0x7f);
      if ((b & 0x80) == 0) break;
    }
    if (tag < 0x1f) return false;
  }
  out.tag = tag;
  if (i >= in.size()) return false;
  const uint8_t lb = static_cast<uint8_t>(in[i++]);
  size_t len = 0;
  if (lb < 0x80) {
    len = lb;
  } else {
    const int n = lb & 0x7f;
    if (n == 0 || n > 4) return false;  // indefinite lengths are not DER
    for (int k = 0; k < n; k++) {
      if (i >= in.size()) return false;
      len = (len << 8) | static_cast<uint8_t>(in[i++]);
    }
    if (len < 0x80) return false;  // not the shortest form
  }
  // Compared with the bytes left, not as i + len, which could wrap where size_t is 32 bits.
  if (len > in.size() - i) return false;
  out.content = in.substr(i, len);
  out.whole = in.substr(0, i + len);
  rest = in.substr(i + len);
  return true;
}

}  // namespace zorvex::der
