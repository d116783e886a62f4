#pragma once
// Field dispatch for encoders: what Field::AddTo does, as a template, so that an
// encoder of a final class gets its methods called directly rather than through the
// ObjectEncoder interface (the JSON encoder writes every field of every entry).

#include <string>
#include <string_view>
#include <vector>

#include "platform/logger/field.h"

namespace logger {

namespace detail {

// The strings of a kStrings field as a log array.
class StringsMarshaler final : public ArrayMarshaler {
 public:
  explicit StringsMarshaler(const std::vector<std::string>& v) : v_(v) {}
  errors::Error MarshalLogArray(ArrayEncoder& enc) const override {
    for (const auto& s : v_) enc.AppendString(s);
    return {};
  }

 private:
  const std::vector<std::string>& v_;
};

// A marshaler's failure, as a string field key+"Error".
void AddMarshalError(ObjectEncoder& enc, std::string_view key, const errors::Error& err);

inline TimePoint FromNanos(int64_t ns) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace detail

// What Field::AddTo does, for an encoder of any type: an encoder class that is final
// gets its methods called directly rather than through the interface.
template <typename Enc>
inline void AddFieldTo(const Field& f, Enc& enc) {
  switch (f.type) {
    case FieldType::kSkip:
      return;
    case FieldType::kString:
    case FieldType::kError:
      enc.AddString(f.key, f.str);
      return;
    case FieldType::kText:
      enc.AddString(f.key, f.text);
      return;
    case FieldType::kInt64:
      enc.AddInt64(f.key, f.integer);
      return;
    case FieldType::kUint64:
      enc.AddUint64(f.key, static_cast<uint64_t>(f.integer));
      return;
    case FieldType::kFloat64:
      enc.AddFloat64(f.key, f.number);
      return;
    case FieldType::kBool:
      enc.AddBool(f.key, f.integer != 0);
      return;
    case FieldType::kDuration:
      enc.AddDuration(f.key, timeutil::Duration(f.integer));
      return;
    case FieldType::kTime:
      enc.AddTime(f.key, detail::FromNanos(f.integer));
      return;
    case FieldType::kObject:
      if (errors::Error err = enc.AddObject(f.key, *static_cast<const ObjectMarshaler*>(f.ptr)); err) {
        detail::AddMarshalError(enc, f.key, err);
      }
      return;
    case FieldType::kArray:
      if (errors::Error err = enc.AddArray(f.key, *static_cast<const ArrayMarshaler*>(f.ptr)); err) {
        detail::AddMarshalError(enc, f.key, err);
      }
      return;
    case FieldType::kStrings: {
      detail::StringsMarshaler m(*static_cast<const std::vector<std::string>*>(f.ptr));
      enc.AddArray(f.key, m);
      return;
    }
    case FieldType::kNamespace:
      enc.OpenNamespace(f.key);
      return;
  }
}

}  // namespace logger
