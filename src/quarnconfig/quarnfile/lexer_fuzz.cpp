// libFuzzer target: the lexer must never crash, and its tokens must keep their order of lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarnconfig/quarnfile/token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto tokens = quarnfile::Tokenize(input, "Quarnfile");
  if (!tokens.ok()) return 0;
  int line = 1;
  for (const auto& t : *tokens) {
    if (t.Line < line) std::abort();
    line = t.Line;
  }
  return 0;
}
