#pragma once
// Structured log fields and the encoder interfaces that fields and marshalers write to.
// A Field is a view: string values, errors and marshalers it refers to must outlive the
// log call it is passed to (temporaries in the call's expression do). StoredFields makes
// an owning copy for entries that are kept (the early-log buffer).

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/errors/error.h"
#include "platform/text/format.h"
#include "platform/timeutil/duration.h"

namespace logger {

using TimePoint = std::chrono::system_clock::time_point;

class ObjectEncoder;
class ArrayEncoder;
class JSONOut;

// A value that writes itself as a log object.
class ObjectMarshaler {
 public:
  virtual ~ObjectMarshaler() = default;
  virtual errors::Error MarshalLogObject(ObjectEncoder& enc) const = 0;
  // The JSON encoder asks this first: a marshaler may write its members (what goes
  // between the braces) straight into the line, byte for byte as MarshalLogObject
  // would have them written through the JSON encoder, and return true. False (the
  // default, and after writing nothing) means MarshalLogObject is used. Only members
  // whose form the encoder's settings cannot change (strings, integers, booleans,
  // nested objects and arrays of those) may be written this way.
  virtual bool AppendJSONMembers(JSONOut& out) const {
    (void)out;
    return false;
  }
};

// A value that writes itself as a log array.
class ArrayMarshaler {
 public:
  virtual ~ArrayMarshaler() = default;
  virtual errors::Error MarshalLogArray(ArrayEncoder& enc) const = 0;
};

class ArrayEncoder {
 public:
  virtual ~ArrayEncoder() = default;
  virtual void AppendString(std::string_view v) = 0;
  virtual void AppendInt64(int64_t v) = 0;
  virtual void AppendUint64(uint64_t v) = 0;
  virtual void AppendFloat64(double v) = 0;
  virtual void AppendBool(bool v) = 0;
  virtual void AppendDuration(timeutil::Duration d) = 0;
  virtual void AppendTime(TimePoint t) = 0;
  virtual errors::Error AppendObject(const ObjectMarshaler& m) = 0;
  virtual errors::Error AppendArray(const ArrayMarshaler& m) = 0;
};

class ObjectEncoder {
 public:
  virtual ~ObjectEncoder() = default;
  virtual void AddString(std::string_view key, std::string_view v) = 0;
  virtual void AddInt64(std::string_view key, int64_t v) = 0;
  virtual void AddUint64(std::string_view key, uint64_t v) = 0;
  virtual void AddFloat64(std::string_view key, double v) = 0;
  virtual void AddBool(std::string_view key, bool v) = 0;
  virtual void AddDuration(std::string_view key, timeutil::Duration d) = 0;
  virtual void AddTime(std::string_view key, TimePoint t) = 0;
  virtual errors::Error AddObject(std::string_view key, const ObjectMarshaler& m) = 0;
  virtual errors::Error AddArray(std::string_view key, const ArrayMarshaler& m) = 0;
  // Later fields go inside a new object under key, until the enclosing object ends.
  virtual void OpenNamespace(std::string_view key) = 0;
  // A value already encoded as JSON (null, a list, an object); encoders that do not
  // write JSON take it as text.
  virtual void AddReflected(std::string_view key, std::string_view json) { AddString(key, json); }
};

enum class FieldType : uint8_t {
  kSkip,
  kString,
  kInt64,
  kUint64,
  kFloat64,
  kBool,
  kDuration,
  kTime,
  kError,
  kObject,
  kArray,
  kStrings,  // ptr is a const std::vector<std::string>*
  kText,     // owned text (Any)
  kNamespace,
};

struct Field {
  std::string_view key;
  FieldType type = FieldType::kSkip;
  int64_t integer = 0;  // int, uint bits, bool, duration and time (ns since the epoch)
  double number = 0;
  std::string_view str;
  const void* ptr = nullptr;
  std::string text;  // only for kText

  // Writes the field; a marshaler's failure becomes a string field key+"Error".
  void AddTo(ObjectEncoder& enc) const;
};

inline Field String(std::string_view key, std::string_view v) {
  Field f;
  f.key = key;
  f.type = FieldType::kString;
  f.str = v;
  return f;
}
inline Field Int64(std::string_view key, int64_t v) {
  Field f;
  f.key = key;
  f.type = FieldType::kInt64;
  f.integer = v;
  return f;
}
inline Field Uint64(std::string_view key, uint64_t v) {
  Field f;
  f.key = key;
  f.type = FieldType::kUint64;
  f.integer = static_cast<int64_t>(v);
  return f;
}
// Any integer type: signed ones as Int64, unsigned ones as Uint64.
template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Field Int(std::string_view key, T v) {
  if constexpr (std::is_signed_v<T>) {
    return Int64(key, static_cast<int64_t>(v));
  } else {
    return Uint64(key, static_cast<uint64_t>(v));
  }
}
inline Field Float64(std::string_view key, double v) {
  Field f;
  f.key = key;
  f.type = FieldType::kFloat64;
  f.number = v;
  return f;
}
inline Field Bool(std::string_view key, bool v) {
  Field f;
  f.key = key;
  f.type = FieldType::kBool;
  f.integer = v ? 1 : 0;
  return f;
}
inline Field Duration(std::string_view key, timeutil::Duration d) {
  Field f;
  f.key = key;
  f.type = FieldType::kDuration;
  f.integer = d.ns;
  return f;
}
inline Field Time(std::string_view key, TimePoint t) {
  Field f;
  f.key = key;
  f.type = FieldType::kTime;
  f.integer = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return f;
}
// An error under key; an empty error adds nothing.
inline Field NamedError(std::string_view key, const errors::Error& err) {
  Field f;
  if (!err) return f;
  f.key = key;
  f.type = FieldType::kError;
  f.str = err.Message();
  return f;
}
// An error under the key "error".
inline Field Err(const errors::Error& err) { return NamedError("error", err); }
inline Field Object(std::string_view key, const ObjectMarshaler& m) {
  Field f;
  f.key = key;
  f.type = FieldType::kObject;
  f.ptr = &m;
  return f;
}
inline Field Array(std::string_view key, const ArrayMarshaler& m) {
  Field f;
  f.key = key;
  f.type = FieldType::kArray;
  f.ptr = &m;
  return f;
}
inline Field Strings(std::string_view key, const std::vector<std::string>& v) {
  Field f;
  f.key = key;
  f.type = FieldType::kStrings;
  f.ptr = &v;
  return f;
}
// Any value, written as the text %v prints for it (allocates; not for hot paths).
template <typename T>
Field Any(std::string_view key, const T& v) {
  Field f;
  f.key = key;
  f.type = FieldType::kText;
  f.text = text::Sprintf("%v", v);
  return f;
}
inline Field Namespace(std::string_view key) {
  Field f;
  f.key = key;
  f.type = FieldType::kNamespace;
  return f;
}
inline Field Skip() { return Field{}; }

// An owning copy of fields: strings are copied and marshalers are run once and their
// output recorded, so the copy stays valid after the originals are gone.
class StoredFields {
 public:
  StoredFields();
  explicit StoredFields(std::span<const Field> fields);
  StoredFields(StoredFields&&) noexcept;
  StoredFields& operator=(StoredFields&&) noexcept;
  StoredFields(const StoredFields&) = delete;
  StoredFields& operator=(const StoredFields&) = delete;
  ~StoredFields();

  std::span<const Field> Fields() const { return fields_; }

  class Recording;

 private:
  std::vector<Field> fields_;
  std::unique_ptr<Recording> root_;
};

}  // namespace logger
