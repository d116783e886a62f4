// libFuzzer target: the SvcParams reader must never crash, and what it reads must
// come back unchanged through String.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zonely/svc_params.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto first = zonely::ParseSvcParams(input);
  if (!first.ok()) return 0;
  const std::string text = first->String();
  if (text.size() > zonely::kMaxSvcParamsLen) return 0;  // escaping can outgrow the limit
  auto second = zonely::ParseSvcParams(text);
  if (!second.ok() || *second != *first || second->String() != text) std::abort();
  return 0;
}
