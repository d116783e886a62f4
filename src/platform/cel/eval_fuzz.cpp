// libFuzzer target: compiling and evaluating never crashes, and a checked expression of
// a primitive type gives a value of that type or an error value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/cel/env.h"

namespace {

// Compares the run-time kind of a result with the static type the checker gave it. Only the six
// primitive types are compared; for other types, such as list, map or dyn, the answer is true.
bool Fits(const cel::Type& t, const cel::Value& v) {
  using K = cel::Type::Kind;
  // Evaluation can fail for a well-typed expression too, so an error value fits whatever type was
  // checked.
  if (v.IsError()) return true;
  switch (t.kind) {
    case K::Bool: return v.kind() == cel::Value::Kind::Bool;
    case K::Int: return v.kind() == cel::Value::Kind::Int;
    case K::Uint: return v.kind() == cel::Value::Kind::Uint;
    case K::Double: return v.kind() == cel::Value::Kind::Double;
    case K::String: return v.kind() == cel::Value::Kind::String;
    case K::Bytes: return v.kind() == cel::Value::Kind::Bytes;
    default: return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Built on the first input and kept for the life of the process, so later inputs pay only for
  // compiling and evaluating.
  static const cel::Env* env = [] {
    auto* e = new cel::Env();
    e->AddVariable("i", cel::Type::Int());
    e->AddVariable("s", cel::Type::String());
    e->AddVariable("l", cel::Type::List(cel::Type::Int()));
    e->AddVariable("m", cel::Type::Map(cel::Type::String(), cel::Type::Dyn()));
    return e;
  }();
  cel::MapActivation act;
  act.Bind("i", cel::Value::Int(-3));
  act.Bind("s", cel::Value::String("héllo"));
  act.Bind("l", cel::Value::List({cel::Value::Int(1), cel::Value::Int(2)}));
  act.Bind("m", cel::Value::Map({{cel::Value::String("k"), cel::Value::Uint(7)}}));
  // The parse-only round lets expressions the checker would refuse reach evaluation; their result
  // type is dyn, so only the checked round is compared.
  for (bool check : {true, false}) {
    auto ast = check ? env->Compile(input) : env->Parse(input);
    if (!ast.ok()) continue;
    auto prog = env->MakeProgram(*ast);
    if (!prog.ok()) continue;
    cel::Value v = (*prog)->Eval(act);
    if (check && !Fits(*ast->result_type, v)) std::abort();
  }
  return 0;
}
