#pragma once
// A log field as the field filters take and give it, and the filter interface.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/logger/field.h"

namespace logging {

class LogField {
 public:
  enum class Kind : uint8_t {
    kSkip,     // written as nothing
    kString,   // str
    kStrings,  // strings: an array of texts (header values, for one)
    kOther,    // the original value, kept as it came
  };

  LogField() = default;
  // A view of f: an array is read into texts when every element is one.
  explicit LogField(const logger::Field& f);
  static LogField String(std::string key, std::string value);

  std::string key;
  Kind kind = Kind::kSkip;
  std::string str;
  std::vector<std::string> strings;
  logger::Field other;  // kOther only: refers to the caller's value; its key is ignored

  void SetString(std::string v) {
    kind = Kind::kString;
    str = std::move(v);
  }
  void SetStrings(std::vector<std::string> v) {
    kind = Kind::kStrings;
    strings = std::move(v);
  }

  // Adds the field to enc by its kind.
  void AddTo(logger::ObjectEncoder& enc) const;
};

// The texts of an array, or nullopt when an element is not text.
std::optional<std::vector<std::string>> ArrayTexts(const logger::ArrayMarshaler& m);

// Changes one field of an entry before it is encoded. Called from any thread at once.
class LogFieldFilter {
 public:
  virtual ~LogFieldFilter() = default;
  virtual LogField Filter(LogField f) const = 0;
};

}  // namespace logging
