// The math extension set: greatest/least over numbers, rounding, sign and bit operations.

#include <cmath>

#include "platform/cel/decl.h"

namespace cel {

namespace {

using K = Value::Kind;

// The numbers come from the arguments themselves or, when the only argument is a list, from its
// elements. The closure keeps the name as a bare pointer, which works because both names are
// string literals.
FunctionImpl Extreme(bool greatest) {
  const char* name = greatest ? "math.greatest" : "math.least";
  return [greatest, name](std::span<const Value> a) {
    std::span<const Value> items = a;
    if (a.size() == 1 && a[0].kind() == K::List) items = a[0].AsList();
    if (items.empty()) return Value::Err(std::string(name) + "(list) argument must not be empty");
    // Points into the arguments, which stay in place for the whole call; the value is copied on
    // return.
    const Value* best = nullptr;
    for (const Value& v : items) {
      if (!v.IsNumber()) return Value::NoSuchOverload(name);
      if (!best) {
        best = &v;
        continue;
      }
      bool ok;
      const int c = Compare(v, *best, ok);
      // A NaN that cannot be compared becomes the best value, and a number that cannot be compared
      // with that NaN leaves it in place.
      if (!ok) {
        if (v.kind() == K::Double && std::isnan(v.AsDouble())) best = &v;
        continue;
      }
      if (greatest ? c > 0 : c < 0) best = &v;
    }
    return *best;
  };
}

// Takes a plain function pointer, so only lambdas without captures can be passed. An int argument
// is refused, not converted.
FunctionImpl DoubleFn(const char* name, double (*fn)(double)) {
  return [name, fn](std::span<const Value> a) {
    if (a[0].kind() != K::Double) return Value::NoSuchOverload(name);
    return Value::Double(fn(a[0].AsDouble()));
  };
}

FunctionImpl DoubleTest(const char* name, bool (*fn)(double)) {
  return [name, fn](std::span<const Value> a) {
    if (a[0].kind() != K::Double) return Value::NoSuchOverload(name);
    return Value::Bool(fn(a[0].AsDouble()));
  };
}

Value Abs(std::span<const Value> a) {
  switch (a[0].kind()) {
    case K::Int:
      // INT64_MIN has no positive counterpart in 64 bits, so negating it would be undefined
      // behaviour.
      if (a[0].AsInt() == INT64_MIN) return Value::Err("integer overflow");
      return Value::Int(a[0].AsInt() < 0 ? -a[0].AsInt() : a[0].AsInt());
    case K::Uint: return a[0];
    case K::Double: return Value::Double(std::fabs(a[0].AsDouble()));
    default: return Value::NoSuchOverload("math.abs");
  }
}

Value Sign(std::span<const Value> a) {
  switch (a[0].kind()) {
    case K::Int: return Value::Int(a[0].AsInt() > 0 ? 1 : (a[0].AsInt() < 0 ? -1 : 0));
    case K::Uint: return Value::Uint(a[0].AsUint() > 0 ? 1 : 0);
    case K::Double: {
      const double d = a[0].AsDouble();
      // NaN fails both comparisons below and would otherwise come out as 0.0. Negative zero does
      // give 0.0.
      if (std::isnan(d)) return a[0];
      return Value::Double(d > 0 ? 1.0 : (d < 0 ? -1.0 : 0.0));
    }
    default: return Value::NoSuchOverload("math.sign");
  }
}

// op picks the operation on two arguments: 0 and, 1 or, 2 xor, 3 left shift, 4 right shift. One
// argument means complement, whatever op is. The name is kept as a pointer, so it must outlive the
// returned function.
FunctionImpl Bits(const char* name, int op) {
  return [name, op](std::span<const Value> a) {
    if (a.size() == 1) {
      if (a[0].kind() == K::Int) return Value::Int(~a[0].AsInt());
      if (a[0].kind() == K::Uint) return Value::Uint(~a[0].AsUint());
      return Value::NoSuchOverload(name);
    }
    if (op >= 3) {  // shifts: the count is an int
      if (a[1].kind() != K::Int) return Value::NoSuchOverload(name);
      const int64_t n = a[1].AsInt();
      if (n < 0) return Value::Err(std::string(name) + "() negative offset: " + std::to_string(n));
      if (a[0].kind() == K::Int) {
        if (n >= 64) return Value::Int(op == 4 && a[0].AsInt() < 0 ? 0 : 0);
        // Shifting the unsigned form fills with zeros from the left instead of copying the sign
        // bit: -1 shifted right by 1 gives 9223372036854775807.
        const uint64_t u = static_cast<uint64_t>(a[0].AsInt());
        return Value::Int(static_cast<int64_t>(op == 3 ? u << n : u >> n));
      }
      if (a[0].kind() == K::Uint) {
        // C++ leaves a shift of a 64-bit value by 64 or more undefined, so the result is given
        // directly.
        if (n >= 64) return Value::Uint(0);
        return Value::Uint(op == 3 ? a[0].AsUint() << n : a[0].AsUint() >> n);
      }
      return Value::NoSuchOverload(name);
    }
    // Int and uint are not mixed: the result takes the kind both operands share.
    if (a[0].kind() != a[1].kind()) return Value::NoSuchOverload(name);
    if (a[0].kind() == K::Int) {
      const int64_t x = a[0].AsInt(), y = a[1].AsInt();
      return Value::Int(op == 0 ? (x & y) : (op == 1 ? (x | y) : (x ^ y)));
    }
    if (a[0].kind() == K::Uint) {
      const uint64_t x = a[0].AsUint(), y = a[1].AsUint();
      return Value::Uint(op == 0 ? (x & y) : (op == 1 ? (x | y) : (x ^ y)));
    }
    return Value::NoSuchOverload(name);
  };
}

}  // namespace

void AddMathFunctions(Env& env) {
  // The signature is dyn because a list and numbers of different kinds are all accepted; Extreme
  // does the checking at run time.
  Declare(env, "math.greatest", {{"math_greatest", "dyn -> dyn"}}, Extreme(true), true);
  Declare(env, "math.least", {{"math_least", "dyn -> dyn"}}, Extreme(false), true);
  Declare(env, "math.ceil", {{"math_ceil_double", "double -> double"}}, DoubleFn("math.ceil", [](double d) { return std::ceil(d); }));
  Declare(env, "math.floor", {{"math_floor_double", "double -> double"}},
          DoubleFn("math.floor", [](double d) { return std::floor(d); }));
  // std::round takes halves away from zero: 2.5 gives 3.0 and -2.5 gives -3.0.
  Declare(env, "math.round", {{"math_round_double", "double -> double"}},
          DoubleFn("math.round", [](double d) { return std::round(d); }));
  Declare(env, "math.trunc", {{"math_trunc_double", "double -> double"}},
          DoubleFn("math.trunc", [](double d) { return std::trunc(d); }));
  Declare(env, "math.isNaN", {{"math_isNaN_double", "double -> bool"}},
          DoubleTest("math.isNaN", [](double d) { return std::isnan(d); }));
  Declare(env, "math.isInf", {{"math_isInf_double", "double -> bool"}},
          DoubleTest("math.isInf", [](double d) { return std::isinf(d); }));
  Declare(env, "math.isFinite", {{"math_isFinite_double", "double -> bool"}},
          DoubleTest("math.isFinite", [](double d) { return std::isfinite(d); }));
  Declare(env, "math.abs",
          {{"math_abs_int", "int -> int"}, {"math_abs_uint", "uint -> uint"}, {"math_abs_double", "double -> double"}},
          Abs);
  Declare(env, "math.sign",
          {{"math_sign_int", "int -> int"}, {"math_sign_uint", "uint -> uint"}, {"math_sign_double", "double -> double"}},
          Sign);
  // The order is fixed by the op numbers in Bits, as the loop index is passed on as op.
  const char* names[] = {"math.bitAnd", "math.bitOr", "math.bitXor", "math.bitShiftLeft", "math.bitShiftRight"};
  for (int op = 0; op < 5; op++) {
    const std::string n = names[op];
    const std::string a = n + "_int", b = n + "_uint";
    const char* sig_int = op >= 3 ? "int, int -> int" : "int, int -> int";
    // A shift count stays an int for uint values too, matching the test in Bits.
    const char* sig_uint = op >= 3 ? "uint, int -> uint" : "uint, uint -> uint";
    Declare(env, n, {{a.c_str(), sig_int}, {b.c_str(), sig_uint}}, Bits(names[op], op));
  }
  // The 0 has no effect here, because a single argument takes the complement branch first.
  Declare(env, "math.bitNot", {{"math_bitNot_int", "int -> int"}, {"math_bitNot_uint", "uint -> uint"}},
          Bits("math.bitNot", 0));
}

}  // namespace cel
