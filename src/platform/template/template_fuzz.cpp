// libFuzzer target: parsing and executing any text never crashes, an error always has a
// message, and execution with the built-ins and a few data shapes stays within bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/template/template.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  tmpl::Template t("fuzz");
  Error e = t.Parse(input);
  if (e) {
    if (e.Message().empty()) std::abort();
    return 0;
  }
  tmpl::Map m;
  m["s"] = tmpl::Value("text");
  m["n"] = tmpl::Value(3);
  m["l"] = tmpl::Value(tmpl::List{tmpl::Value(1), tmpl::Value("x")});
  std::string out;
  Error xe = t.Execute(out, tmpl::Value(m));
  if (xe && xe.Message().empty()) std::abort();
  return 0;
}
