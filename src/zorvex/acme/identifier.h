#pragma once
// Identifier: an ACME identifier (RFC 8555 §9.7.7), e.g. {"dns", "example.com"}.

#include <string>

#include "platform/json/json.h"
#include "platform/text/format.h"

namespace zorvex::acme {

struct Identifier {
  std::string type;   // "dns", "ip", "email", "uri", "TNAuthList", ...
  std::string value;  // for a wildcard authorization the name without "*."

  bool operator==(const Identifier&) const = default;
  // %v prints "{type value}".
  void Format(std::string& out, const text::Spec&) const {
    out += '{';
    out += type;
    out += ' ';
    out += value;
    out += '}';
  }

  QUARN_JSON_FIELDS(Identifier, QUARN_FIELD(type, "type"), QUARN_FIELD(value, "value"))
};

}  // namespace zorvex::acme
