/*
 * Builds, compares and prints tagged run-time values. A factory sets kind_ and the storage that
 * fits it: the scalar fields, or a shared immutable block behind the type-erased ref_. The
 * accessors do not check the tag, so the functions here test the kind before they read a payload.
 * Equal and Compare share NumCompare for numbers of mixed kinds, while Equal and MapFind call each
 * other for maps. Failures travel as values of kind Error, which Equal passes on and MapFind
 * counts as no match.
 */
#include "platform/cel/value.h"

#include <charconv>
#include <cmath>

namespace cel {

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::Int;
  v.i_ = i;
  return v;
}

Value Value::Uint(uint64_t u) {
  Value v;
  v.kind_ = Kind::Uint;
  v.u_ = u;
  return v;
}

Value Value::Double(double d) {
  Value v;
  v.kind_ = Kind::Double;
  v.d_ = d;
  return v;
}

Value Value::String(std::string s) { return String(std::make_shared<const std::string>(std::move(s))); }

// The block is shared with the caller, not copied. It must not be null, because AsString
// dereferences ref_ without a check.
Value Value::String(std::shared_ptr<const std::string> s) {
  Value v;
  v.kind_ = Kind::String;
  v.ref_ = std::move(s);
  return v;
}

Value Value::Bytes(std::string s) {
  Value v;
  v.kind_ = Kind::Bytes;
  v.ref_ = std::make_shared<const std::string>(std::move(s));
  return v;
}

Value Value::List(ValueList elems) {
  Value v;
  v.kind_ = Kind::List;
  v.ref_ = std::make_shared<const ValueList>(std::move(elems));
  return v;
}

Value Value::Map(ValueMap entries) {
  Value v;
  v.kind_ = Kind::Map;
  v.ref_ = std::make_shared<const ValueMap>(std::move(entries));
  return v;
}

// A linear scan finds a built-in name and shares its block; another name gets a block of its own.
// Two values of the same built-in type thus hold the same pointer, which Equal tests before it
// compares text.
Value Value::TypeValue(std::string_view name) {
  // The built-in type names are shared, so type() allocates nothing for them.
  static const std::shared_ptr<const std::string> kNames[] = {
      std::make_shared<const std::string>("null_type"), std::make_shared<const std::string>("bool"),
      std::make_shared<const std::string>("int"),       std::make_shared<const std::string>("uint"),
      std::make_shared<const std::string>("double"),    std::make_shared<const std::string>("string"),
      std::make_shared<const std::string>("bytes"),     std::make_shared<const std::string>("list"),
      std::make_shared<const std::string>("map"),       std::make_shared<const std::string>("type"),
      std::make_shared<const std::string>("google.protobuf.Timestamp"),
      std::make_shared<const std::string>("google.protobuf.Duration")};
  Value v;
  v.kind_ = Kind::Type;
  for (const auto& n : kNames) {
    if (*n == name) {
      v.ref_ = n;
      return v;
    }
  }
  v.ref_ = std::make_shared<const std::string>(name);
  return v;
}

Value Value::Timestamp(int64_t seconds, int32_t nanos) {
  Value v;
  v.kind_ = Kind::Timestamp;
  v.i_ = seconds;
  v.nanos_ = nanos;
  return v;
}

Value Value::Duration(int64_t nanos) {
  Value v;
  v.kind_ = Kind::Duration;
  v.i_ = nanos;
  return v;
}

// ref_ must be filled from a cel::Object pointer, as the parameter type ensures, since AsObject
// casts the void pointer straight back to that type.
Value Value::Object(std::shared_ptr<const cel::Object> o) {
  Value v;
  v.kind_ = Kind::Object;
  v.ref_ = std::move(o);
  return v;
}

Value Value::Err(std::string message) {
  Value v;
  v.kind_ = Kind::Error;
  v.ref_ = std::make_shared<const ErrorValue>(ErrorValue{std::move(message), {}});
  return v;
}

Value Value::Err(Error cause) {
  Value v;
  v.kind_ = Kind::Error;
  std::string msg = cause.Message();
  v.ref_ = std::make_shared<const ErrorValue>(ErrorValue{std::move(msg), std::move(cause)});
  return v;
}

Value Value::NoSuchOverload(std::string_view fn) {
  if (fn.empty()) return Err("no such overload");
  return Err("no such overload: " + std::string(fn));
}

Value Object::Field(std::string_view name) const {
  return Value::Err("no such key: " + std::string(name));
}

// By default an object equals only itself: addresses are compared, so two objects with the same
// contents differ unless their type overrides this.
Value Object::Equal(const Value& other) const {
  if (other.kind() == Value::Kind::Object) return Value::Bool(&other.AsObject() == this);
  return Value::Bool(false);
}

Value Object::ConvertTo(std::string_view) const { return Value::Err("internal error: not implemented"); }

std::string_view KindTypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null_type";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int: return "int";
    case Value::Kind::Uint: return "uint";
    case Value::Kind::Double: return "double";
    case Value::Kind::String: return "string";
    case Value::Kind::Bytes: return "bytes";
    case Value::Kind::List: return "list";
    case Value::Kind::Map: return "map";
    case Value::Kind::Type: return "type";
    case Value::Kind::Timestamp: return "google.protobuf.Timestamp";
    case Value::Kind::Duration: return "google.protobuf.Duration";
    case Value::Kind::Object: return v.AsObject().TypeName();
    case Value::Kind::Error: return "*error*";
  }
  return "?";
}

namespace {

// Numeric comparison across int, uint and double: -1, 0, 1, or 2 for unordered (NaN).
int NumCompare(const Value& a, const Value& b) {
  using K = Value::Kind;
  // Both arguments need the same type at each call; int64_t against uint64_t would convert the
  // signed side and turn -1 into a huge number.
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (a.kind() == K::Double || b.kind() == K::Double) {
    if (a.kind() == K::Double && b.kind() == K::Double) {
      if (std::isnan(a.AsDouble()) || std::isnan(b.AsDouble())) return 2;
      return cmp(a.AsDouble(), b.AsDouble());
    }
    // Integers meet doubles as doubles, as the language defines it.
    const double x = a.kind() == K::Double ? a.AsDouble()
                     : a.kind() == K::Int  ? static_cast<double>(a.AsInt())
                                           : static_cast<double>(a.AsUint());
    // Above 2^53 the conversion rounds: Int(9007199254740993) becomes 9007199254740992.0 and so
    // compares equal to that double.
    const double y = b.kind() == K::Double ? b.AsDouble()
                     : b.kind() == K::Int  ? static_cast<double>(b.AsInt())
                                           : static_cast<double>(b.AsUint());
    if (std::isnan(x) || std::isnan(y)) return 2;
    return cmp(x, y);
  }
  if (a.kind() == K::Int && b.kind() == K::Int) return cmp(a.AsInt(), b.AsInt());
  if (a.kind() == K::Uint && b.kind() == K::Uint) return cmp(a.AsUint(), b.AsUint());
  // A negative int is below every uint and is settled before the cast, which would turn -1 into
  // 18446744073709551615. From zero up the cast keeps the value.
  if (a.kind() == K::Int) return a.AsInt() < 0 ? -1 : cmp(static_cast<uint64_t>(a.AsInt()), b.AsUint());
  return b.AsInt() < 0 ? 1 : cmp(a.AsUint(), static_cast<uint64_t>(b.AsInt()));
}

}  // namespace

int Compare(const Value& a, const Value& b, bool& ok) {
  using K = Value::Kind;
  // Callers must look at ok before the result: a 0 with ok false means that no order exists, not
  // that the values are equal.
  ok = true;
  if (a.IsNumber() && b.IsNumber()) {
    const int r = NumCompare(a, b);
    if (r == 2) ok = false;
    return r == 2 ? 0 : r;
  }
  if (a.kind() != b.kind()) {
    ok = false;
    return 0;
  }
  switch (a.kind()) {
    case K::Bool: return a.AsBool() == b.AsBool() ? 0 : (a.AsBool() ? 1 : -1);
    case K::String:
    case K::Bytes: {
      // Bytes compare as unsigned, and a prefix sorts before the longer string. The result is
      // reduced to its sign because compare may return other magnitudes.
      const int c = a.AsString().compare(b.AsString());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case K::Timestamp:
      if (a.Seconds() != b.Seconds()) return a.Seconds() < b.Seconds() ? -1 : 1;
      return a.Nanos() < b.Nanos() ? -1 : (a.Nanos() > b.Nanos() ? 1 : 0);
    case K::Duration:
      return a.DurationNanos() < b.DurationNanos() ? -1 : (a.DurationNanos() > b.DurationNanos() ? 1 : 0);
    default:
      ok = false;
      return 0;
  }
}

Value Equal(const Value& a, const Value& b) {
  using K = Value::Kind;
  // Errors are settled first, and the left one wins when both sides are errors.
  if (a.IsError()) return a;
  if (b.IsError()) return b;
  // Numbers come before the kind test so that Int(1) equals Double(1.0). NaN yields 2 from
  // NumCompare, hence false, even against itself.
  if (a.IsNumber() && b.IsNumber()) return Value::Bool(NumCompare(a, b) == 0);
  if (a.kind() == K::Object) return a.AsObject().Equal(b);
  // An object decides even against a value of another kind. The arguments are swapped here so that
  // the object is the receiver.
  if (b.kind() == K::Object) return b.AsObject().Equal(a);
  if (a.kind() != b.kind()) return Value::Bool(false);
  switch (a.kind()) {
    case K::Null: return Value::Bool(true);
    case K::Bool: return Value::Bool(a.AsBool() == b.AsBool());
    case K::String:
    case K::Bytes:
    // One shared block proves equality without reading the text; separate blocks still need the
    // comparison.
    case K::Type: return Value::Bool(a.Ref() == b.Ref() || a.AsString() == b.AsString());
    case K::Timestamp: return Value::Bool(a.Seconds() == b.Seconds() && a.Nanos() == b.Nanos());
    case K::Duration: return Value::Bool(a.DurationNanos() == b.DurationNanos());
    case K::List: {
      const ValueList& x = a.AsList();
      const ValueList& y = b.AsList();
      if (x.size() != y.size()) return Value::Bool(false);
      Value err;
      for (size_t i = 0; i < x.size(); i++) {
        Value e = Equal(x[i], y[i]);
        if (e.IsError()) {
          // An error does not end the loop, because a later unequal pair still makes the lists
          // unequal. If pair 0 gives an error and pair 1 is 1 against 2, the result is false; if
          // pair 1 is 2 against 2, it is the error of pair 0.
          if (!err.IsError()) err = e;
          continue;
        }
        if (!e.AsBool()) return e;
      }
      return err.IsError() ? err : Value::Bool(true);
    }
    case K::Map: {
      const ValueMap& x = a.AsMap();
      const ValueMap& y = b.AsMap();
      if (x.size() != y.size()) return Value::Bool(false);
      Value err;
      for (const auto& [k, v] : x) {
        // Equal sizes and unique keys make one direction enough: when each key of x is found in y,
        // y has none left over. Entry order does not matter, and the key 1 finds 1u.
        const Value* other = MapFind(y, k);
        if (!other) return Value::Bool(false);
        Value e = Equal(v, *other);
        if (e.IsError()) {
          if (!err.IsError()) err = e;
          continue;
        }
        if (!e.AsBool()) return e;
      }
      return err.IsError() ? err : Value::Bool(true);
    }
    default: return Value::Bool(false);
  }
}

// Scans in insertion order, so a lookup takes time in proportion to the map's size. The pointer
// leads into m and holds only while m is alive and unchanged.
const Value* MapFind(const ValueMap& m, const Value& key) {
  for (const auto& [k, v] : m) {
    if (k.kind() == key.kind() || (k.IsNumber() && key.IsNumber())) {
      Value e = Equal(k, key);
      // The error test must come first, since AsBool reads the union unchecked. A key whose
      // comparison fails counts as different, and the scan goes on.
      if (!e.IsError() && e.AsBool()) return &v;
    }
  }
  return nullptr;
}

namespace {

void Quote(std::string& out, const std::string& s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

void AppendDebug(std::string& out, const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Null: out += "null"; break;
    case K::Bool: out += v.AsBool() ? "true" : "false"; break;
    case K::Int: out += std::to_string(v.AsInt()); break;
    // The suffix keeps Uint(1), printed as 1u, apart from Int(1).
    case K::Uint: out += std::to_string(v.AsUint()) + "u"; break;
    case K::Double: {
      char buf[64];
      // to_chars gives the shortest text that reads back as the same double, which fits well
      // within 64 bytes. It writes no terminator, so r.ptr marks the end. Double(1.0) prints as 1,
      // just like Int(1).
      auto r = std::to_chars(buf, buf + sizeof buf, v.AsDouble());
      out.append(buf, r.ptr);
      break;
    }
    case K::String: Quote(out, v.AsString()); break;
    case K::Bytes: out += "b"; Quote(out, v.AsString()); break;
    case K::Type: out += v.AsString(); break;
    case K::Timestamp: out += "timestamp(" + std::to_string(v.Seconds()) + "s+" + std::to_string(v.Nanos()) + "ns)"; break;
    case K::Duration: out += "duration(" + std::to_string(v.DurationNanos()) + "ns)"; break;
    case K::List: {
      out += '[';
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) out += ", ";
        first = false;
        AppendDebug(out, e);
      }
      out += ']';
      break;
    }
    case K::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out += ", ";
        first = false;
        AppendDebug(out, k);
        out += ": ";
        AppendDebug(out, e);
      }
      out += '}';
      break;
    }
    case K::Object: out += std::string(v.AsObject().TypeName()) + "{}"; break;
    case K::Error: out += "error(" + v.AsError().message + ")"; break;
  }
}

}  // namespace

std::string DebugString(const Value& v) {
  std::string out;
  AppendDebug(out, v);
  return out;
}

}  // namespace cel
