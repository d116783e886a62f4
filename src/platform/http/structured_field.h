#pragma once
// HTTP structured field values (RFC 8941): items with their parameters.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/result.h"

namespace sf {

struct BareItem {
  enum Type { kInteger, kDecimal, kString, kToken, kByteSequence, kBoolean };
  Type type = kInteger;
  int64_t integer = 0;
  double decimal = 0;
  std::string text;  // string, token, or the decoded bytes of a byte sequence
  bool boolean = false;
};

struct Item {
  BareItem value;
  std::vector<std::pair<std::string, BareItem>> params;  // in order, later keys replace earlier
};

// Parses a whole field value as one item (leading and trailing spaces allowed).
Result<Item> ParseItem(std::string_view in);

}  // namespace sf
