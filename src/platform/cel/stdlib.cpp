// The standard operators and conversions: arithmetic with overflow errors, comparisons,
// indexing, membership, size, type() and the conversion functions.

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/cel/decl.h"
#include "platform/cel/format.h"

namespace cel {

namespace {

using K = Value::Kind;

// Evaluates CEL's built-in operators, size and type conversions on dynamically typed values, and
// registers them with an Env. AddStandardFunctions ties an operator or function name to its typed
// signatures and to an implementation, which then picks its behaviour from the kinds of the values
// it receives. Arguments are read by position without a length check, so the caller must pass as
// many as the signature states. Overflow, a zero divisor or unparsable text comes back as an error
// value in place of a result, and operands without a matching case yield a no-such-overload value
// or go on to the time functions.
Value Overflow() { return Value::Err("integer overflow"); }

Value Add(std::span<const Value> a);
Value Sub(std::span<const Value> a);

}  // namespace

// Timestamp and duration arithmetic lives with the time functions.
Value TimeAdd(const Value& a, const Value& b);
Value TimeSub(const Value& a, const Value& b);

namespace {

// Works on two operands of the same kind. Everything else goes to TimeAdd, whose result is
// returned as it is, so that function also decides the outcome for unsupported pairs such as int +
// string.
Value Add(std::span<const Value> a) {
  const Value& x = a[0];
  const Value& y = a[1];
  // Numbers are not promoted: 1 + 1u takes this branch instead of being added. The mixed pairs
  // declared for + are timestamp with duration, in either order.
  if (x.kind() != y.kind()) return TimeAdd(x, y);
  switch (x.kind()) {
    case K::Int: {
      int64_t r;
      // Signed overflow is undefined in C++, so the builtin does the addition and reports whether
      // the result fitted. 9223372036854775807 + 1 ends here as an error.
      if (__builtin_add_overflow(x.AsInt(), y.AsInt(), &r)) return Overflow();
      return Value::Int(r);
    }
    case K::Uint: {
      uint64_t r;
      if (__builtin_add_overflow(x.AsUint(), y.AsUint(), &r)) return Overflow();
      return Value::Uint(r);
    }
    case K::Double: return Value::Double(x.AsDouble() + y.AsDouble());
    case K::String: return Value::String(x.AsString() + y.AsString());
    case K::Bytes: return Value::Bytes(x.AsString() + y.AsString());
    case K::List: {
      // With one side empty the other operand is already the answer, so no new list is built. Two
      // empty lists return x.
      if (y.AsList().empty()) return x;
      if (x.AsList().empty()) return y;
      ValueList out;
      out.reserve(x.AsList().size() + y.AsList().size());
      out.insert(out.end(), x.AsList().begin(), x.AsList().end());
      out.insert(out.end(), y.AsList().begin(), y.AsList().end());
      return Value::List(std::move(out));
    }
    default: return TimeAdd(x, y);
  }
}

// Mirrors Add, with TimeSub taking mixed kinds as well as the same-kind timestamp and duration
// pairs that reach the default case.
Value Sub(std::span<const Value> a) {
  const Value& x = a[0];
  const Value& y = a[1];
  if (x.kind() != y.kind()) return TimeSub(x, y);
  switch (x.kind()) {
    case K::Int: {
      int64_t r;
      if (__builtin_sub_overflow(x.AsInt(), y.AsInt(), &r)) return Overflow();
      return Value::Int(r);
    }
    case K::Uint: {
      uint64_t r;
      // Unsigned subtraction would wrap silently in C++; here 3u - 5u is reported as overflow.
      if (__builtin_sub_overflow(x.AsUint(), y.AsUint(), &r)) return Overflow();
      return Value::Uint(r);
    }
    case K::Double: return Value::Double(x.AsDouble() - y.AsDouble());
    default: return TimeSub(x, y);
  }
}

// Multiplication has no time overloads, so mixed kinds are rejected at once instead of being
// handed on as in Add and Sub.
Value Mul(std::span<const Value> a) {
  const Value& x = a[0];
  const Value& y = a[1];
  if (x.kind() != y.kind()) return Value::NoSuchOverload("_*_");
  switch (x.kind()) {
    case K::Int: {
      int64_t r;
      if (__builtin_mul_overflow(x.AsInt(), y.AsInt(), &r)) return Overflow();
      return Value::Int(r);
    }
    case K::Uint: {
      uint64_t r;
      if (__builtin_mul_overflow(x.AsUint(), y.AsUint(), &r)) return Overflow();
      return Value::Uint(r);
    }
    case K::Double: return Value::Double(x.AsDouble() * y.AsDouble());
    default: return Value::NoSuchOverload("_*_");
  }
}

// Both integer cases must rule out undefined divisions before dividing. Doubles need no such test,
// since IEEE arithmetic gives an infinity or NaN for a zero divisor.
Value Div(std::span<const Value> a) {
  const Value& x = a[0];
  const Value& y = a[1];
  if (x.kind() != y.kind()) return Value::NoSuchOverload("_/_");
  switch (x.kind()) {
    case K::Int:
      if (y.AsInt() == 0) return Value::Err("divide by zero");
      // The quotient would be 9223372036854775808, one more than int64_t can hold.
      if (x.AsInt() == std::numeric_limits<int64_t>::min() && y.AsInt() == -1) return Overflow();
      // C++ division truncates toward zero, so -7 / 2 is -3.
      return Value::Int(x.AsInt() / y.AsInt());
    case K::Uint:
      if (y.AsUint() == 0) return Value::Err("divide by zero");
      return Value::Uint(x.AsUint() / y.AsUint());
    case K::Double: return Value::Double(x.AsDouble() / y.AsDouble());
    default: return Value::NoSuchOverload("_/_");
  }
}

// Integers only: doubles have no case here, so 5.0 % 2.0 has no overload.
Value Mod(std::span<const Value> a) {
  const Value& x = a[0];
  const Value& y = a[1];
  if (x.kind() != y.kind()) return Value::NoSuchOverload("_%_");
  switch (x.kind()) {
    case K::Int:
      if (y.AsInt() == 0) return Value::Err("modulus by zero");
      // The mathematical remainder is 0, but C++ leaves this expression undefined because the
      // matching quotient does not fit, so it is reported as overflow, as in Div.
      if (x.AsInt() == std::numeric_limits<int64_t>::min() && y.AsInt() == -1) return Overflow();
      // The remainder takes the sign of the dividend: -7 % 2 is -1.
      return Value::Int(x.AsInt() % y.AsInt());
    case K::Uint:
      if (y.AsUint() == 0) return Value::Err("modulus by zero");
      return Value::Uint(x.AsUint() % y.AsUint());
    default: return Value::NoSuchOverload("_%_");
  }
}

Value Neg(std::span<const Value> a) {
  switch (a[0].kind()) {
    case K::Int:
      // The minimum is the one int64_t value whose negation does not fit, since the positive range
      // ends one short of it.
      if (a[0].AsInt() == std::numeric_limits<int64_t>::min()) return Overflow();
      return Value::Int(-a[0].AsInt());
    case K::Double: return Value::Double(-a[0].AsDouble());
    case K::Duration:
      if (a[0].DurationNanos() == std::numeric_limits<int64_t>::min()) return Overflow();
      return Value::Duration(-a[0].DurationNanos());
    default: return Value::NoSuchOverload("-_");
  }
}

// Builds the implementation shared by the four relational operators. Compare reduces the operands
// to one signed number and pred turns that into the answer, so <= accepts c of -1 or 0. The
// pointer is captured by value, so the result does not depend on the table that supplied it.
FunctionImpl Ordering(bool (*pred)(int)) {
  return [pred](std::span<const Value> a) {
    bool ok;
    const int c = Compare(a[0], a[1], ok);
    if (!ok) {
      // NaN compares false; other mixes have no overload.
      if (a[0].IsNumber() && a[1].IsNumber()) return Value::Bool(false);
      return Value::NoSuchOverload();
    }
    return Value::Bool(pred(c));
  };
}

// An integral index from an int, uint or whole double.
bool IndexOf(const Value& v, int64_t& out) {
  switch (v.kind()) {
    case K::Int: out = v.AsInt(); return true;
    case K::Uint:
      // Larger values would turn negative in the cast below and be mistaken for negative indexes.
      if (v.AsUint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      out = static_cast<int64_t>(v.AsUint());
      return true;
    case K::Double: {
      const double d = v.AsDouble();
      // NaN fails the first test because it is unequal to itself. Infinities pass it but fail the
      // limits, which lie just inside the int64_t range so that the cast is defined. 2.0 becomes
      // 2, while 2.5 is refused.
      if (d != std::trunc(d) || d < -9.2e18 || d > 9.2e18) return false;
      out = static_cast<int64_t>(d);
      return true;
    }
    default: return false;
  }
}

// Lists are indexed by position and maps by key. A key goes to MapFind unconverted, so the
// whole-number rule of IndexOf applies to lists alone.
Value Index(std::span<const Value> a) {
  const Value& c = a[0];
  if (c.kind() == K::List) {
    int64_t i;
    if (!IndexOf(a[1], i)) {
      if (a[1].kind() == K::Double) return Value::Err("unsupported index value");
      return Value::NoSuchOverload("_[_]");
    }
    // Negative indexes do not count from the end. Testing i < 0 first also keeps the later cast to
    // size_t from turning -1 into a huge position.
    if (i < 0 || i >= static_cast<int64_t>(c.AsList().size())) {
      return Value::Err("index out of bounds: " + std::to_string(i));
    }
    return c.AsList()[static_cast<size_t>(i)];
  }
  if (c.kind() == K::Map) {
    // MapFind signals a missing key with a null pointer, which becomes an error here but a plain
    // false in In.
    if (const Value* v = MapFind(c.AsMap(), a[1])) return *v;
    return Value::Err("no such key: " + (a[1].kind() == K::String ? a[1].AsString() : DebugString(a[1])));
  }
  return Value::NoSuchOverload("_[_]");
}

// The container is the second argument here, the reverse of Index. Lists are scanned in order for
// an equal element; maps are tested by key, not by value.
Value In(std::span<const Value> a) {
  const Value& c = a[1];
  if (c.kind() == K::List) {
    for (const Value& e : c.AsList()) {
      Value eq = Equal(a[0], e);
      // Only a true Bool ends the scan. An error or any other result from Equal counts as no
      // match, so a later element can still be found.
      if (eq.kind() == K::Bool && eq.AsBool()) return eq;
    }
    return Value::Bool(false);
  }
  if (c.kind() == K::Map) return Value::Bool(MapFind(c.AsMap(), a[0]) != nullptr);
  return Value::NoSuchOverload("@in");
}

// Strings are measured with CodePoints and bytes by their stored length, so a string holding one
// two-byte UTF-8 character counts 1, and the same data as bytes counts 2.
Value Size(std::span<const Value> a) {
  const Value& v = a[0];
  switch (v.kind()) {
    case K::String: return Value::Int(static_cast<int64_t>(CodePoints(v.AsString())));
    case K::Bytes: return Value::Int(static_cast<int64_t>(v.AsString().size()));
    case K::List: return Value::Int(static_cast<int64_t>(v.AsList().size()));
    case K::Map: return Value::Int(static_cast<int64_t>(v.AsMap().size()));
    default: return Value::NoSuchOverload("size");
  }
}

Value RangeError() { return Value::Err("range error"); }

// Accepts a whole decimal string with an optional sign, and writes out only on success.
bool ParseInt(const std::string& s, int64_t& out) {
  // strtoll leaves end at the terminator for empty text, which the check below would take for a
  // full parse.
  if (s.empty()) return false;
  // strtoll sets errno on a range failure but does not clear it on success, so a stale value would
  // make good input fail.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  // Text without digits, such as "abc" or "-", leaves end at the start, and "12x" leaves it at the
  // x, so both fail. strtoll skips leading whitespace by itself, hence the separate test for it.
  if (errno != 0 || *end != '\0' || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  out = v;
  return true;
}

Value ToInt(std::span<const Value> a) {
  const Value& v = a[0];
  switch (v.kind()) {
    case K::Int: return v;
    case K::Uint:
      if (v.AsUint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return RangeError();
      return Value::Int(static_cast<int64_t>(v.AsUint()));
    case K::Double: {
      const double d = v.AsDouble();
      // Written as a negated range so that NaN, for which both comparisons are false, is rejected
      // too. The cast is undefined outside the int64_t range; inside it the fraction is dropped,
      // so 1.9 gives 1 and -1.9 gives -1.
      if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return RangeError();
      return Value::Int(static_cast<int64_t>(d));
    }
    case K::String: {
      int64_t i;
      if (!ParseInt(v.AsString(), i)) return Value::Err("cannot convert \"" + v.AsString() + "\" to int");
      return Value::Int(i);
    }
    case K::Timestamp: return Value::Int(v.Seconds());
    default: return Value::NoSuchOverload("int");
  }
}

// Follows ToInt, but negative integers are a range error and strings may not carry a sign.
Value ToUint(std::span<const Value> a) {
  const Value& v = a[0];
  switch (v.kind()) {
    case K::Uint: return v;
    case K::Int:
      if (v.AsInt() < 0) return RangeError();
      return Value::Uint(static_cast<uint64_t>(v.AsInt()));
    case K::Double: {
      const double d = v.AsDouble();
      // The lower limit is -1.0 and not 0 because the cast truncates: -0.5 becomes 0. The upper
      // limit is 2^64, the first value that does not fit, and NaN fails here as in ToInt.
      if (!(d > -1.0 && d < 18446744073709551616.0)) return RangeError();
      return Value::Uint(static_cast<uint64_t>(d));
    }
    case K::String: {
      const std::string& s = v.AsString();
      // strtoull accepts a minus sign and wraps the result, so "-1" would otherwise become
      // 18446744073709551615.
      if (s.empty() || s[0] == '-' || s[0] == '+' || std::isspace(static_cast<unsigned char>(s[0]))) {
        return Value::Err("cannot convert \"" + s + "\" to uint");
      }
      errno = 0;
      char* end = nullptr;
      const unsigned long long u = std::strtoull(s.c_str(), &end, 10);
      if (errno != 0 || *end != '\0') return Value::Err("cannot convert \"" + s + "\" to uint");
      return Value::Uint(u);
    }
    default: return Value::NoSuchOverload("uint");
  }
}

// Integers beyond 2^53 may be rounded, as a double cannot hold them all: 9007199254740993 becomes
// 9007199254740992.
Value ToDouble(std::span<const Value> a) {
  const Value& v = a[0];
  switch (v.kind()) {
    case K::Double: return v;
    case K::Int: return Value::Double(static_cast<double>(v.AsInt()));
    case K::Uint: return Value::Double(static_cast<double>(v.AsUint()));
    case K::String: {
      const std::string& s = v.AsString();
      char* end = nullptr;
      const double d = std::strtod(s.c_str(), &end);
      // Empty text and leading whitespace would slip past the end check. strtod also reads
      // hexadecimal, so without the search for x the text "0x10" would convert to 16.
      if (s.empty() || *end != '\0' || std::isspace(static_cast<unsigned char>(s[0])) ||
          s.find_first_of("xX") != std::string::npos) {
        return Value::Err("cannot convert \"" + s + "\" to double");
      }
      return Value::Double(d);
    }
    default: return Value::NoSuchOverload("double");
  }
}

}  // namespace

// Declared with the unnamed namespace closed: inside it, these lines would introduce separate
// functions with internal linkage.
std::string FormatTimestamp(const Value& v);
std::string FormatDuration(const Value& v);
Value ToTimestamp(std::span<const Value> a);
Value ToDuration(std::span<const Value> a);

namespace {

Value ToString(std::span<const Value> a) {
  const Value& v = a[0];
  switch (v.kind()) {
    case K::String: return v;
    case K::Int: return Value::String(std::to_string(v.AsInt()));
    case K::Uint: return Value::String(std::to_string(v.AsUint()));
    case K::Double: return Value::String(FormatDouble(v.AsDouble()));
    case K::Bool: return Value::String(v.AsBool() ? "true" : "false");
    case K::Bytes:
      // Bytes can hold arbitrary data, so they are validated before being relabelled as a string.
      // ToBytes needs no check in the other direction.
      if (!ValidUTF8(v.AsString())) return Value::Err("invalid UTF-8 in bytes, cannot convert to string");
      return Value::String(v.AsString());
    case K::Timestamp: return Value::String(FormatTimestamp(v));
    case K::Duration: return Value::String(FormatDuration(v));
    case K::Object: return v.AsObject().ConvertTo("string");
    default: return Value::NoSuchOverload("string");
  }
}

Value ToBytes(std::span<const Value> a) {
  const Value& v = a[0];
  if (v.kind() == K::Bytes) return v;
  if (v.kind() == K::String) return Value::Bytes(v.AsString());
  return Value::NoSuchOverload("bytes");
}

// Strings must match one of the listed spellings exactly, so "tRUE" or " true" is an error and not
// false.
Value ToBool(std::span<const Value> a) {
  const Value& v = a[0];
  if (v.kind() == K::Bool) return v;
  if (v.kind() == K::String) {
    const std::string& s = v.AsString();
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return Value::Bool(true);
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return Value::Bool(false);
    return Value::Err("cannot convert \"" + s + "\" to bool");
  }
  return Value::NoSuchOverload("bool");
}

}  // namespace

// The signatures and the switch in each implementation must stay in step: a new overload needs an
// entry here and a case that handles its kinds at run time.
void AddStandardFunctions(Env& env) {
  Declare(env, "_+_",
          {{"add_int64", "int, int -> int"}, {"add_uint64", "uint, uint -> uint"},
           {"add_double", "double, double -> double"}, {"add_string", "string, string -> string"},
           {"add_bytes", "bytes, bytes -> bytes"}, {"add_list", "list(A), list(A) -> list(A)"},
           {"add_timestamp_duration", "timestamp, duration -> timestamp"},
           {"add_duration_timestamp", "duration, timestamp -> timestamp"},
           {"add_duration_duration", "duration, duration -> duration"}},
          Add);
  Declare(env, "_-_",
          {{"subtract_int64", "int, int -> int"}, {"subtract_uint64", "uint, uint -> uint"},
           {"subtract_double", "double, double -> double"},
           {"subtract_timestamp_timestamp", "timestamp, timestamp -> duration"},
           {"subtract_timestamp_duration", "timestamp, duration -> timestamp"},
           {"subtract_duration_duration", "duration, duration -> duration"}},
          Sub);
  Declare(env, "_*_",
          {{"multiply_int64", "int, int -> int"}, {"multiply_uint64", "uint, uint -> uint"},
           {"multiply_double", "double, double -> double"}},
          Mul);
  Declare(env, "_/_",
          {{"divide_int64", "int, int -> int"}, {"divide_uint64", "uint, uint -> uint"},
           {"divide_double", "double, double -> double"}},
          Div);
  Declare(env, "_%_", {{"modulo_int64", "int, int -> int"}, {"modulo_uint64", "uint, uint -> uint"}}, Mod);
  Declare(env, "-_", {{"negate_int64", "int -> int"}, {"negate_double", "double -> double"}}, Neg);
  Declare(env, "!_", {{"logical_not", "bool -> bool"}}, [](std::span<const Value> a) {
    if (a[0].kind() != K::Bool) return Value::NoSuchOverload("!_");
    return Value::Bool(!a[0].AsBool());
  });
  // Handled by the evaluator; declared for the checker.
  Declare(env, "_&&_", {{"logical_and", "bool, bool -> bool"}}, nullptr);
  Declare(env, "_||_", {{"logical_or", "bool, bool -> bool"}}, nullptr);
  Declare(env, "_?_:_", {{"conditional", "bool, A, A -> A"}}, nullptr);
  Declare(env, "@not_strictly_false", {{"not_strictly_false", "bool -> bool"}}, nullptr);

  Declare(env, "_==_", {{"equals", "A, A -> bool"}}, [](std::span<const Value> a) { return Equal(a[0], a[1]); });
  Declare(env, "_!=_", {{"not_equals", "A, A -> bool"}}, [](std::span<const Value> a) {
    Value e = Equal(a[0], a[1]);
    // An error from Equal is passed through unchanged; it holds no bool to negate.
    return e.IsError() ? e : Value::Bool(!e.AsBool());
  });
  // One row per relational operator: its name, the prefix of its overload IDs and the test applied
  // to the result of Compare.
  struct Rel {
    const char* fn;
    const char* prefix;
    bool (*pred)(int);
  };
  const Rel rels[] = {{"_<_", "less", [](int c) { return c < 0; }},
                      {"_<=_", "less_equals", [](int c) { return c <= 0; }},
                      {"_>_", "greater", [](int c) { return c > 0; }},
                      {"_>=_", "greater_equals", [](int c) { return c >= 0; }}};
  for (const Rel& r : rels) {
    const std::string p = r.prefix;
    // The overload IDs must outlive the initializer list only for the call.
    const std::string ids[] = {p + "_bool", p + "_int64", p + "_uint64", p + "_double", p + "_string",
                               p + "_bytes", p + "_timestamp", p + "_duration", p + "_int64_uint64",
                               p + "_uint64_int64", p + "_int64_double", p + "_double_int64",
                               p + "_uint64_double", p + "_double_uint64"};
    // IDs and signatures are paired by position, so reordering ids means reordering this list. For
    // "less", ids[8] is "less_int64_uint64" and belongs to int, uint. Different kinds may be
    // compared only among the numeric types.
    Declare(env, r.fn,
            {{ids[0].c_str(), "bool, bool -> bool"}, {ids[1].c_str(), "int, int -> bool"},
             {ids[2].c_str(), "uint, uint -> bool"}, {ids[3].c_str(), "double, double -> bool"},
             {ids[4].c_str(), "string, string -> bool"}, {ids[5].c_str(), "bytes, bytes -> bool"},
             {ids[6].c_str(), "timestamp, timestamp -> bool"}, {ids[7].c_str(), "duration, duration -> bool"},
             {ids[8].c_str(), "int, uint -> bool"}, {ids[9].c_str(), "uint, int -> bool"},
             {ids[10].c_str(), "int, double -> bool"}, {ids[11].c_str(), "double, int -> bool"},
             {ids[12].c_str(), "uint, double -> bool"}, {ids[13].c_str(), "double, uint -> bool"}},
            Ordering(r.pred));
  }
  Declare(env, "_[_]", {{"index_list", "list(A), int -> A"}, {"index_map", "map(K, V), K -> V"}}, Index);
  Declare(env, "@in", {{"in_list", "A, list(A) -> bool"}, {"in_map", "K, map(K, V) -> bool"}}, In);
  // In CEL the IDs such as string_size name the receiver form, s.size(), beside size(s). Size
  // finds its operand in a[0] for both.
  Declare(env, "size",
          {{"size_string", "string -> int"}, {"size_bytes", "bytes -> int"}, {"size_list", "list(A) -> int"},
           {"size_map", "map(K, V) -> int"}, {"string_size", "string -> int", true},
           {"bytes_size", "bytes -> int", true}, {"list_size", "list(A) -> int", true},
           {"map_size", "map(K, V) -> int", true}},
          Size);
  Declare(env, "type", {{"type", "A -> type(A)"}}, [](std::span<const Value> a) {
    return Value::TypeValue(KindTypeName(a[0]));
  });
  // The value is returned unchanged; only its declared type becomes dyn.
  Declare(env, "dyn", {{"to_dyn", "A -> dyn"}}, [](std::span<const Value> a) { return a[0]; });
  Declare(env, "int",
          {{"int64_to_int64", "int -> int"}, {"uint64_to_int64", "uint -> int"}, {"double_to_int64", "double -> int"},
           {"string_to_int64", "string -> int"}, {"timestamp_to_int64", "timestamp -> int"}},
          ToInt);
  Declare(env, "uint",
          {{"uint64_to_uint64", "uint -> uint"}, {"int64_to_uint64", "int -> uint"},
           {"double_to_uint64", "double -> uint"}, {"string_to_uint64", "string -> uint"}},
          ToUint);
  Declare(env, "double",
          {{"double_to_double", "double -> double"}, {"int64_to_double", "int -> double"},
           {"uint64_to_double", "uint -> double"}, {"string_to_double", "string -> double"}},
          ToDouble);
  Declare(env, "string",
          {{"string_to_string", "string -> string"}, {"int64_to_string", "int -> string"},
           {"uint64_to_string", "uint -> string"}, {"double_to_string", "double -> string"},
           {"bool_to_string", "bool -> string"}, {"bytes_to_string", "bytes -> string"},
           {"timestamp_to_string", "timestamp -> string"}, {"duration_to_string", "duration -> string"}},
          ToString);
  Declare(env, "bytes", {{"bytes_to_bytes", "bytes -> bytes"}, {"string_to_bytes", "string -> bytes"}}, ToBytes);
  Declare(env, "bool", {{"bool_to_bool", "bool -> bool"}, {"string_to_bool", "string -> bool"}}, ToBool);
}

}  // namespace cel
