// libFuzzer target: parsing never crashes, and an accepted tree stays within the depth
// limit that keeps the checker and the evaluator off the end of the stack.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/cel/parser.h"

namespace {
int Depth(const cel::Expr* e) {
  if (!e) return 0;
  int d = Depth(e->target.get());
  for (const auto& a : e->args) d = std::max(d, Depth(a.get()));
  for (const auto& en : e->entries) d = std::max({d, Depth(en.key.get()), Depth(en.value.get())});
  for (const auto* p : {&e->iter_range, &e->accu_init, &e->loop_cond, &e->loop_step, &e->result}) {
    d = std::max(d, Depth(p->get()));
  }
  return d + 1;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto ast = cel::Parse(input);
  if (ast.ok() && Depth(ast->get()) > cel::kMaxTreeDepth) std::abort();
  if (!ast.ok() && ast.error().Message().empty()) std::abort();
  return 0;
}
