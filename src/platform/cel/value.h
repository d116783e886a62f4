#pragma once
// CEL run-time values. Scalars live inside the value; strings, lists, maps, errors and
// objects are shared immutable blocks, so copying a value never allocates.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/error.h"

namespace cel {

class Value;
class Object;
using ValueList = std::vector<Value>;
using ValueMap = std::vector<std::pair<Value, Value>>;  // insertion order, unique keys

struct ErrorValue {
  std::string message;
  Error cause;  // the native error, when the error came from one
};

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Int, Uint, Double, String, Bytes, List, Map, Type, Timestamp, Duration,
                              Object, Error };

  Value() = default;
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Uint(uint64_t u);
  static Value Double(double d);
  static Value String(std::string s);
  static Value String(std::shared_ptr<const std::string> s);
  static Value Bytes(std::string s);
  static Value List(ValueList elems);
  static Value Map(ValueMap entries);
  static Value TypeValue(std::string_view name);  // "int", "list", "http.Request", ...
  static Value Timestamp(int64_t seconds, int32_t nanos);
  static Value Duration(int64_t nanos);
  static Value Object(std::shared_ptr<const cel::Object> o);
  static Value Err(std::string message);
  static Value Err(Error cause);  // message of the error, which it keeps
  static Value NoSuchOverload(std::string_view fn = {});

  Kind kind() const { return kind_; }
  bool IsError() const { return kind_ == Kind::Error; }
  bool IsNumber() const { return kind_ == Kind::Int || kind_ == Kind::Uint || kind_ == Kind::Double; }

  bool AsBool() const { return b_; }
  int64_t AsInt() const { return i_; }
  uint64_t AsUint() const { return u_; }
  double AsDouble() const { return d_; }
  const std::string& AsString() const { return *static_cast<const std::string*>(ref_.get()); }  // string, bytes, type
  const std::shared_ptr<const void>& Ref() const { return ref_; }
  const ValueList& AsList() const { return *static_cast<const ValueList*>(ref_.get()); }
  const ValueMap& AsMap() const { return *static_cast<const ValueMap*>(ref_.get()); }
  int64_t Seconds() const { return i_; }  // timestamp: seconds since the Unix epoch
  int32_t Nanos() const { return nanos_; }
  int64_t DurationNanos() const { return i_; }
  const cel::Object& AsObject() const { return *static_cast<const cel::Object*>(ref_.get()); }
  std::shared_ptr<const cel::Object> ObjectPtr() const {
    return std::static_pointer_cast<const cel::Object>(ref_);
  }
  const ErrorValue& AsError() const { return *static_cast<const ErrorValue*>(ref_.get()); }

 private:
  Kind kind_ = Kind::Null;
  int32_t nanos_ = 0;
  union {
    bool b_;
    int64_t i_ = 0;
    uint64_t u_;
    double d_;
  };
  std::shared_ptr<const void> ref_;
};

// A value of an application type (an HTTP request, a distinguished name).
class Object {
 public:
  virtual ~Object() = default;
  virtual std::string_view TypeName() const = 0;
  // The field's value, or an error value.
  virtual Value Field(std::string_view name) const;
  virtual bool HasField(std::string_view) const { return false; }
  // A bool value or an error value.
  virtual Value Equal(const Value& other) const;
  // Conversion to the named CEL type; an error value when not supported.
  virtual Value ConvertTo(std::string_view type) const;
};

// The type name of a value as type() gives it.
std::string_view KindTypeName(const Value& v);

// CEL equality: numbers compare across int, uint and double; values of different
// kinds are unequal. Gives a bool or an error value.
Value Equal(const Value& a, const Value& b);
// -1, 0, 1 for ordered values of comparable kinds; nullopt otherwise (NaN included).
int Compare(const Value& a, const Value& b, bool& ok);

// A debugging text of the value ("1", "\"a\"", "[1, 2]", "{\"a\": 1}").
std::string DebugString(const Value& v);

// A map entry's value; nullptr when absent.
const Value* MapFind(const ValueMap& m, const Value& key);

}  // namespace cel
