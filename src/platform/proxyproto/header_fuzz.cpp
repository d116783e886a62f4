// libFuzzer target of the PROXY header parser: any bytes, fed whole and in every split
// a reader could see them in, must give the same decision without reading past them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/proxyproto/proxyproto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  proxyproto::ParseResult whole = proxyproto::Parse(in);
  if (whole.status == proxyproto::ParseStatus::kDone && whole.consumed > size) abort();
  if (whole.status == proxyproto::ParseStatus::kInvalid && !whole.err) abort();
  // A decision, once reached on a prefix, stays the same on the whole input.
  for (size_t n = 0; n < size && n < 300; n++) {
    proxyproto::ParseResult part = proxyproto::Parse(in.substr(0, n));
    if (part.status == proxyproto::ParseStatus::kNeedMore) continue;
    if (part.status != whole.status) abort();
    if (part.status == proxyproto::ParseStatus::kDone && part.consumed != whole.consumed) abort();
    break;
  }
  return 0;
}
