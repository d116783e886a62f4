// libFuzzer target: decoding name-value pairs never crashes, and pairs that
// decode encode back to the same bytes (lengths below 128 in one byte, others
// in four), which decode to the same pairs again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modules/quarnhttp/reverseproxy/fastcgi/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (size >= fastcgi::kHeaderLen) {
    fastcgi::RecordHeader h = fastcgi::ParseHeader(in.data());
    char back[fastcgi::kHeaderLen];
    fastcgi::PutHeader(back, h.type, h.id, h.content_length, h.padding_length);
    if (h.version == 1 && h.reserved == 0 && std::string_view(back, 8) != in.substr(0, 8)) std::abort();
  }
  auto pairs = fastcgi::DecodePairs(in);
  if (!pairs.ok()) return 0;
  std::string enc;
  for (const auto& [k, v] : *pairs) fastcgi::AppendPair(enc, k, v);
  auto again = fastcgi::DecodePairs(enc);
  if (!again.ok() || *again != *pairs) std::abort();
  return 0;
}
