#pragma once
// WeakString: a configuration string whose JSON form may also be a number or a boolean
// (status codes are written both ways). Numbers and booleans keep their literal text;
// integers and booleans are written back in their JSON form.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors/error.h"

namespace quarnhttp {

class WeakString {
 public:
  WeakString() = default;
  WeakString(std::string s) : s_(std::move(s)) {}       // NOLINT: implicit by design
  WeakString(std::string_view s) : s_(s) {}             // NOLINT
  WeakString(const char* s) : s_(s) {}                  // NOLINT

  // A JSON string (escapes resolved), or the literal text of a number or boolean;
  // null leaves the value as it was; empty input fails.
  Error UnmarshalJSON(std::string_view raw);
  // true/false as booleans, a decimal integer as a number ("007" as 7), else a string.
  Error MarshalJSON(std::string& out) const;

  // The decimal integer it holds; 0 when it holds none.
  int64_t Int() const;
  // The float it holds; 0 when it holds none.
  double Float64() const;
  // Only the text "true" is true.
  bool Bool() const;
  const std::string& String() const { return s_; }

  bool empty() const { return s_.empty(); }
  bool operator==(const WeakString&) const = default;

 private:
  std::string s_;
};

// A decimal integer with an optional sign that fits 64 bits (Go's Atoi).
bool ParseDecimalInt(std::string_view s, int64_t& out);

}  // namespace quarnhttp
