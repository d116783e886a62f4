/*
 * Converts logger fields into the form the filters work on and writes the result back to an
 * encoder. Text and arrays made up of text are copied into the field, where a filter can edit
 * them. Other values stay references to the caller's data, so such a field must be written while
 * that data is still alive.
 */
#include "modules/logging/log_field.h"

#include "quarn/log_buffer.h"

namespace logging {

namespace {

// Collects the texts of an array; anything else marks it as not all text.
class TextCollector final : public logger::ArrayEncoder {
 public:
  std::vector<std::string> texts;
  bool all_text = true;

  void AppendString(std::string_view v) override { texts.emplace_back(v); }
  void AppendInt64(int64_t) override { all_text = false; }
  void AppendUint64(uint64_t) override { all_text = false; }
  void AppendFloat64(double) override { all_text = false; }
  void AppendBool(bool) override { all_text = false; }
  void AppendDuration(timeutil::Duration) override { all_text = false; }
  void AppendTime(logger::TimePoint) override { all_text = false; }
  errors::Error AppendObject(const logger::ObjectMarshaler&) override {
    // Not reported as an error: the flag alone makes ArrayTexts reject the array.
    all_text = false;
    return {};
  }
  errors::Error AppendArray(const logger::ArrayMarshaler&) override {
    all_text = false;
    return {};
  }
};

}  // namespace

// An array of "a" and "b" gives both texts, "a" and 1 gives nullopt, and an empty array gives an
// empty list. A marshaling error also gives nullopt.
std::optional<std::vector<std::string>> ArrayTexts(const logger::ArrayMarshaler& m) {
  TextCollector c;
  if (m.MarshalLogArray(c) || !c.all_text) return std::nullopt;
  return std::move(c.texts);
}

LogField::LogField(const logger::Field& f) : key(f.key) {
  switch (f.type) {
    case logger::FieldType::kSkip:
      kind = Kind::kSkip;
      return;
    case logger::FieldType::kString:
      SetString(std::string(f.str));
      return;
    case logger::FieldType::kText:
      SetString(f.text);
      return;
    case logger::FieldType::kStrings:
      SetStrings(*static_cast<const std::vector<std::string>*>(f.ptr));
      return;
    case logger::FieldType::kArray:
      // An array with other elements goes on to kOther below and is kept whole, without the texts
      // gathered so far.
      if (auto texts = ArrayTexts(*static_cast<const logger::ArrayMarshaler*>(f.ptr))) {
        SetStrings(*std::move(texts));
        return;
      }
      break;
    default:
      break;
  }
  kind = Kind::kOther;
  other = f;
}

LogField LogField::String(std::string key, std::string value) {
  LogField f;
  f.key = std::move(key);
  f.SetString(std::move(value));
  return f;
}

void LogField::AddTo(logger::ObjectEncoder& enc) const {
  switch (kind) {
    case Kind::kSkip:
      return;
    case Kind::kString:
      enc.AddString(key, str);
      return;
    case Kind::kStrings:
      enc.AddArray(key, quarn::LoggableStringArray(strings));
      return;
    case Kind::kOther: {
      // Works on a copy because this method is const. Setting the key on it makes a filter's
      // renaming take effect for kOther as well.
      logger::Field f = other;
      f.key = key;
      f.AddTo(enc);
      return;
    }
  }
}

}  // namespace logging
