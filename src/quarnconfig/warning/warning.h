#pragma once
// Warning: a note for the user about a configuration, with its position.

#include <string>

#include "platform/json/json.h"

namespace warning {

struct Warning {
  std::string File;
  int Line = 0;
  std::string Directive;
  std::string Message;

  // "file:line (directive): message", the directive part only when set.
  std::string String() const;
  bool operator==(const Warning&) const = default;

  // {"file","line","directive","message"}, each left out when empty.
  QUARN_JSON_FIELDS(Warning,
      QUARN_FIELD(File, "file", json::OmitEmpty),
      QUARN_FIELD(Line, "line", json::OmitEmpty),
      QUARN_FIELD(Directive, "directive", json::OmitEmpty),
      QUARN_FIELD(Message, "message", json::OmitEmpty))
};

}  // namespace warning
