// libFuzzer target: the DER walk over a subject alternative name extension and
// the CSR reading must never crash, and every element the walk visits lies
// inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zorvex/csr.h"
#include "zorvex/der.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Error err = zorvex::ForEachSAN(input, [&](int, std::string_view element) -> Error {
    if (element.data() < input.data() || element.data() + element.size() > input.data() + input.size()) std::abort();
    return {};
  });
  std::vector<zorvex::acme::Identifier> ids;
  Error err2 = zorvex::OtherNameIdentifiersFromSAN(input, ids);
  if (err.IsNil() != err2.IsNil()) std::abort();  // the same walk decides both
  zorvex::der::Element e;
  std::string_view rest;
  if (zorvex::der::Read(input, e, rest) && e.whole.size() + rest.size() != input.size()) std::abort();
  (void)zorvex::CreateIdentifiersUsingCSR(input);
  return 0;
}
