#pragma once
// The values a template works on: nil, booleans, 64-bit integers, floats, strings,
// lists, string-keyed maps, functions and host objects. Lists and maps are shared
// (copying a Value is cheap); a host object exposes named members (fields and methods)
// through Member, so that "{{.Req.URL.Path}}" walks C++ objects without reflection.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/errors/result.h"

namespace text {
struct Spec;
}

namespace tmpl {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

// A template function. min_args/max_args bound the argument count (max -1: variadic);
// the engine checks them before the call.
struct Function {
  std::function<Result<Value>(std::span<const Value> args)> fn;
  int min_args = 0;
  int max_args = -1;
};

// A C++ object seen from a template.
class Object {
 public:
  virtual ~Object() = default;
  // Type name for messages ("templates.TemplateContext").
  virtual std::string TypeName() const = 0;
  // The member called name with args: nullopt when the object has no such member;
  // otherwise its value or the error of the method call.
  virtual std::optional<Result<Value>> Member(std::string_view name, std::span<const Value> args) = 0;
  // How the object prints: its String() form.
  virtual std::string String() const { return "{" + TypeName() + "}"; }
  // The object as a plain list or map, for range, len and index; nil when none.
  virtual Value Underlying() const;
};

enum class Kind { Invalid, Nil, Bool, Int, Float, String, List, Map, Object, Func };

class Value {
 public:
  Value() = default;  // nil
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned u) : v_(static_cast<int64_t>(u)) {}
  Value(unsigned long u) : v_(static_cast<int64_t>(u)) {}
  Value(unsigned long long u) : v_(static_cast<int64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(List l) : v_(std::make_shared<List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<Map>(std::move(m))) {}
  Value(std::shared_ptr<Object> o) : v_(std::move(o)) {}
  Value(Function f) : v_(std::make_shared<const Function>(std::move(f))) {}
  template <typename O>
    requires std::is_base_of_v<Object, O>
  Value(std::shared_ptr<O> o) : v_(std::shared_ptr<Object>(std::move(o))) {}

  // "No value": a missing map key or field, printed as "<no value>".
  static Value Invalid() {
    Value v;
    v.v_ = InvalidTag{};
    return v;
  }

  Kind kind() const;
  bool IsNil() const { return kind() == Kind::Nil; }
  bool IsValid() const { return kind() != Kind::Invalid; }
  bool IsNumber() const { return kind() == Kind::Int || kind() == Kind::Float; }

  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  // Int or Float as double.
  double AsNumber() const { return kind() == Kind::Int ? static_cast<double>(AsInt()) : AsFloat(); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const List& AsList() const { return *std::get<std::shared_ptr<List>>(v_); }
  const Map& AsMap() const { return *std::get<std::shared_ptr<Map>>(v_); }
  // Mutable access to a shared list or map (functions such as "set" change it in place).
  List& MutableList() { return *std::get<std::shared_ptr<List>>(v_); }
  Map& MutableMap() { return *std::get<std::shared_ptr<Map>>(v_); }
  const std::shared_ptr<Object>& AsObject() const { return std::get<std::shared_ptr<Object>>(v_); }
  const Function& AsFunc() const { return *std::get<std::shared_ptr<const Function>>(v_); }

  // Truth as the if action sees it: false, 0, nil, no value and empty strings, lists and
  // maps are false; everything else is true.
  bool Truth() const;
  // The type's name for messages ("string", "int", "[]interface {}", ...).
  std::string TypeName() const;
  // The %v form ("<nil>" for nil, "[a b]" for lists, "map[k:v]" for maps).
  std::string String() const;
  void Format(std::string& out, const text::Spec& spec) const;

 private:
  struct InvalidTag {};
  std::variant<std::monostate, InvalidTag, bool, int64_t, double, std::string, std::shared_ptr<List>,
               std::shared_ptr<Map>, std::shared_ptr<Object>, std::shared_ptr<const Function>>
      v_;
};

using FuncMap = std::map<std::string, Function, std::less<>>;

// The text form used by print and by text functions: strings as they are, other values as %v.
std::string ToText(const Value& v);
// Deep equality of basic values, lists and maps (numbers compare by value); objects and
// functions are equal only to themselves.
bool DeepEqual(const Value& a, const Value& b);

// A function with a fixed argument count.
inline Function Fn(int n, std::function<Result<Value>(std::span<const Value>)> fn) {
  return Function{std::move(fn), n, n};
}
// A function with at least n arguments.
inline Function VarFn(int n, std::function<Result<Value>(std::span<const Value>)> fn) {
  return Function{std::move(fn), n, -1};
}

}  // namespace tmpl
