// CEL: evaluating a compiled program (what the expression matcher does per request)
// and compiling one (what provisioning does).

#include <benchmark/benchmark.h>

#include "platform/cel/env.h"

namespace {

// Measures one CEL expression in two stages, with the variable declarations shared through
// BenchEnv. The evaluation benchmark compiles before its timed loop, once per thread, while the
// other repeats compiling and program building in each iteration.
const char* kExpr =
    "method == 'GET' && path.startsWith('/api/') && size(path) < 64 && path.matches('^/api/v[0-9]+/') && "
    "!(host in ['blocked.example', 'old.example'])";

cel::Env& BenchEnv() {
  // Built on first use; C++ makes the other benchmark threads wait until the three variables are
  // declared.
  static cel::Env* env = [] {
    auto* e = new cel::Env();
    e->AddVariable("method", cel::Type::String());
    e->AddVariable("path", cel::Type::String());
    e->AddVariable("host", cel::Type::String());
    return e;
  }();
  return *env;
}

void BM_CelEvalFiveClauses(benchmark::State& state) {
  auto ast = BenchEnv().Compile(kExpr);
  auto prog = BenchEnv().MakeProgram(*ast);
  cel::MapActivation act;
  act.Bind("method", cel::Value::String("GET"));
  // At 16 characters and starting with /api/v2/, this path meets its clauses, so no && stops
  // early.
  act.Bind("path", cel::Value::String("/api/v2/items/17"));
  act.Bind("host", cel::Value::String("shop.example"));
  for (auto _ : state) {
    cel::Value v = (*prog)->Eval(act);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_CelEvalFiveClauses)->ThreadRange(1, 4)->UseRealTime();

void BM_CelCompileFiveClauses(benchmark::State& state) {
  for (auto _ : state) {
    auto ast = BenchEnv().Compile(kExpr);
    auto prog = BenchEnv().MakeProgram(*ast);
    benchmark::DoNotOptimize(prog);
  }
}
BENCHMARK(BM_CelCompileFiveClauses);

}  // namespace
