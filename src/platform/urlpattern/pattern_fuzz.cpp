// libFuzzer target: URL patterns and URLs of any bytes never crash, and the properties
// of fuzz_properties.h hold for them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/urlpattern/fuzz_properties.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string v = urlpattern::FuzzPropertyViolation(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v.empty()) {
    std::fprintf(stderr, "property violated: %s\n", v.c_str());
    std::abort();
  }
  return 0;
}
