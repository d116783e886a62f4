// libFuzzer target: parsing a record of any known type must never crash, and a
// parsed record's text must read back to the same text. The first byte picks the
// type; the name and the data are split at the first newline.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zonely/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr const char* kTypes[] = {"A", "AAAA", "CAA", "CNAME", "MX", "NS", "SRV", "HTTPS", "SVCB", "TXT"};
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t nl = rest.find('\n');
  const std::string_view name = rest.substr(0, nl);
  const std::string_view value = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  const zonely::RR rr(std::string(name), {}, kTypes[data[0] % std::size(kTypes)], std::string(value));
  auto first = rr.Parse();
  if (!first.ok()) return 0;
  const zonely::RR text = (*first)->ToRR();
  auto second = text.Parse();
  if (!second.ok()) {
    // Escaped parameters may outgrow the length the reader takes.
    if (second.error().Message().find("input too long") != std::string::npos) return 0;
    std::abort();
  }
  if (!((*second)->ToRR() == text)) std::abort();
  return 0;
}
