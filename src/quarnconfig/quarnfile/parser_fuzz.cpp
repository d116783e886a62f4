// libFuzzer target: parsing (with snippets, named routes and imports) must never crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quarnconfig/quarnfile/log.h"
#include "quarnconfig/quarnfile/parse.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Imports resolve relative to an empty scratch directory, removed again at exit;
  // warnings are dropped.
  static char dir[] = "/tmp/quarnfile-fuzz-XXXXXX";
  if (::mkdtemp(dir) == nullptr || ::chdir(dir) != 0) std::abort();
  std::atexit([] { ::rmdir(dir); });
  quarnfile::SetLogSink([](const quarnfile::LogEntry&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Device and process files could block or be endless; they are not what is under test.
  for (const char* skip : {"/dev", "/proc", "/sys", "/run"}) {
    if (input.find(skip) != std::string_view::npos) return 0;
  }
  auto blocks = quarnfile::Parse("Quarnfile", input);
  if (!blocks.ok()) return 0;
  for (const auto& b : *blocks) {
    for (const auto& seg : b.Segments) {
      if (seg.empty()) std::abort();
    }
    auto d = b.DispenseDirective(b.Segments.empty() ? "" : b.Segments[0].Directive());
    while (d.Next()) {
      d.RemainingArgs();
      d.NextBlock(d.Nesting());
    }
  }
  return 0;
}
