// libFuzzer target: formatting never crashes and never changes what the lexer reads.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarnconfig/quarnfile/formatter.h"
#include "quarnconfig/quarnfile/token.h"

namespace {

std::vector<std::pair<std::string, char32_t>> lexed(const std::vector<quarnfile::Token>& tokens) {
  std::vector<std::pair<std::string, char32_t>> out;
  for (const auto& t : tokens) out.emplace_back(t.Text, t.wasQuoted);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string once = quarnfile::Format(input);
  if (once.empty() || once.back() != '\n') std::abort();
  // The canonical layout drops trailing white space (which an unclosed quote at the
  // end would hold) and ends with a line feed (which can turn a "<<" word at the very
  // end into a heredoc opening): compare with the input as it reads in that shape.
  std::string shaped(input);
  while (!shaped.empty()) {
    std::size_t begin = shaped.size() - 1;
    while (begin > 0 && shaped.size() - begin < 4 && (static_cast<unsigned char>(shaped[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    std::size_t pos = begin;
    const char32_t c = quarnfile::DecodeRune(shaped, pos);
    if (pos != shaped.size() || !quarnfile::IsSpaceRune(c)) break;
    shaped.resize(begin);
  }
  auto before = quarnfile::Tokenize(shaped + "\n", "f");
  if (!before.ok()) return 0;
  auto after = quarnfile::Tokenize(once, "f");
  if (!after.ok() || lexed(*before) != lexed(*after)) {
    std::fprintf(stderr, "formatting changed the tokens:\n--- in\n%.*s\n--- out\n%s\n", static_cast<int>(size),
                 input.data(), once.c_str());
    std::abort();
  }
  return 0;
}
