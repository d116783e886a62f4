#pragma once
// The Quarnfile global option `events`: "on <event> <handler> [args...] [{ block }]"
// lines, each one subscription, written as the events app.

#include <string>

#include "platform/errors/result.h"
#include "platform/json/json.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace eventsconfig {

// A global option's value that becomes the configuration's app of that name.
struct AppValue {
  std::string Name;
  json::Raw Value;
};

// Reads the option (the dispenser stands before its name).
Result<AppValue> parseOptEvents(quarnfile::Dispenser& d);

}  // namespace eventsconfig
