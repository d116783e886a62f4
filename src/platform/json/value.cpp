/*
 * Implements the in-memory JSON value tree: conversion, copying, lookup, comparison, printing and
 * parsing from text. Numbers keep their literal text and are converted on request by the
 * detail::Parse functions, so large integers lose no digits. Arrays and objects sit behind shared
 * pointers, but copying a Value clones them, so a change to a copy does not reach the original.
 * Comparison and printing descend through nested values.
 */
#include "platform/json/value.h"

#include <charconv>
#include <cmath>

#include "platform/json/json.h"
#include "platform/text/format.h"

namespace json {

bool Number::IsInteger() const { return literal.find_first_of(".eE") == std::string::npos; }

std::optional<int64_t> Number::Int64() const {
  int64_t v;
  if (!detail::ParseInt(literal, v)) return std::nullopt;
  return v;
}

std::optional<uint64_t> Number::Uint64() const {
  uint64_t v;
  if (!detail::ParseUint(literal, v)) return std::nullopt;
  return v;
}

double Number::Float64() const {
  double v = 0;
  // A literal too large for a double becomes infinity with its own sign, so -1e400 gives minus
  // infinity.
  if (!detail::ParseDouble(literal, v)) return literal.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
  return v;
}

Value::Value(double v) {
  std::string s;
  if (AppendFloat(s, v)) {
    v_ = std::monostate{};  // NaN and infinities have no JSON form
  } else {
    v_ = Number{std::move(s)};
  }
}

Value::Value(const Value& o) { *this = o; }

Value& Value::operator=(const Value& o) {
  if (this == &o) return *this;
  switch (o.kind()) {
    // Copying the Array copies its elements through this same operator, which makes the clone
    // deep. Scalars take the default branch.
    case Kind::Array: v_ = std::make_shared<Array>(o.AsArray()); break;
    case Kind::Object: v_ = std::make_shared<Object>(o.AsObject()); break;
    default: v_ = o.v_; break;
  }
  return *this;
}

const Value* Value::Find(std::string_view key) const {
  if (!IsObject()) return nullptr;
  const Object& o = AsObject();
  auto it = o.find(std::string(key));
  return it == o.end() ? nullptr : &it->second;
}

bool Value::operator==(const Value& o) const {
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return AsBool() == o.AsBool();
    case Kind::Number: {
      const Number& a = AsNumber();
      const Number& b = o.AsNumber();
      if (a.literal == b.literal) return true;
      // Integers are compared exactly where 64 bits suffice: 9007199254740993 and 9007199254740992
      // differ here but would be equal as doubles. Mixed spellings such as 1 and 1.0 fall through
      // to the double comparison.
      if (a.IsInteger() && b.IsInteger()) {
        auto ai = a.Int64(), bi = b.Int64();
        if (ai && bi) return *ai == *bi;
        auto au = a.Uint64(), bu = b.Uint64();
        if (au && bu) return *au == *bu;
      }
      return a.Float64() == b.Float64();
    }
    case Kind::String: return AsString() == o.AsString();
    case Kind::Array: return AsArray() == o.AsArray();
    case Kind::Object: return AsObject() == o.AsObject();
  }
  return false;
}

// Prints the form of Go's %v. Strings are not quoted, so ["a b","c"] prints as [a b c] and cannot
// be read back.
void Value::Format(std::string& out, const text::Spec& spec) const {
  switch (kind()) {
    case Kind::Null: out += "<nil>"; return;
    case Kind::Bool: out += AsBool() ? "true" : "false"; return;
    case Kind::Number: {
      const Number& n = AsNumber();
      if (n.IsInteger()) {
        out += n.literal;
      } else {
        out += text::FormatFloat(n.Float64());
      }
      return;
    }
    case Kind::String: out += AsString(); return;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& x : AsArray()) {
        if (!first) out += ' ';
        first = false;
        x.Format(out, spec);
      }
      out += ']';
      return;
    }
    case Kind::Object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, x] : AsObject()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        x.Format(out, spec);
      }
      out += ']';
      return;
    }
  }
}

Result<Value> Parse(std::string_view data) {
  Value v;
  Error err = Unmarshal(data, v);
  if (err) return err;
  return v;
}

}  // namespace json
