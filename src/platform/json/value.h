#pragma once
// Value: a generic JSON value ("decode into map[string]any"). Objects are kept sorted by
// key, as the encoder writes them. Numbers keep their literal text, so integers of any
// size survive a decode/encode round trip exactly.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace text {
struct Spec;
}

namespace json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;

// A number as its JSON literal ("12", "-1.5e3").
struct Number {
  std::string literal;

  bool IsInteger() const;  // no fraction and no exponent
  std::optional<int64_t> Int64() const;
  std::optional<uint64_t> Uint64() const;
  double Float64() const;  // nearest double; +-Inf when out of range
  bool operator==(const Number& o) const = default;
};

class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(int v) : v_(Number{std::to_string(v)}) {}
  Value(int64_t v) : v_(Number{std::to_string(v)}) {}
  Value(uint64_t v) : v_(Number{std::to_string(v)}) {}
  Value(double v);
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
  Value(Object o) : v_(std::make_shared<Object>(std::move(o))) {}

  Value(const Value& o);
  Value& operator=(const Value& o);
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsBool() const { return kind() == Kind::Bool; }
  bool IsNumber() const { return kind() == Kind::Number; }
  bool IsString() const { return kind() == Kind::String; }
  bool IsArray() const { return kind() == Kind::Array; }
  bool IsObject() const { return kind() == Kind::Object; }

  // Accessors; the kind must match.
  bool AsBool() const { return std::get<bool>(v_); }
  const Number& AsNumber() const { return std::get<Number>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  std::string& AsString() { return std::get<std::string>(v_); }
  const Array& AsArray() const { return *std::get<std::shared_ptr<Array>>(v_); }
  Array& AsArray() { return *std::get<std::shared_ptr<Array>>(v_); }
  const Object& AsObject() const { return *std::get<std::shared_ptr<Object>>(v_); }
  Object& AsObject() { return *std::get<std::shared_ptr<Object>>(v_); }

  // Member of an object, or nullptr (also when this is no object).
  const Value* Find(std::string_view key) const;

  bool operator==(const Value& o) const;

  // Printed as Go's %v prints a decoded `any`: map[k:v k2:v2], [a b], <nil>, strings bare.
  void Format(std::string& out, const text::Spec& spec) const;

 private:
  std::variant<std::monostate, bool, Number, std::string, std::shared_ptr<Array>,
               std::shared_ptr<Object>>
      v_;
};

}  // namespace json
