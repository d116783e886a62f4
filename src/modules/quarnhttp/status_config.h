#pragma once
// Statuses that configuration gives to handlers (static_response, error): parsing the
// expanded text, and the directive arguments "<text>|<status> [<status>]".

#include <string>
#include <string_view>

#include "modules/quarnhttp/weak_string.h"
#include "platform/errors/error.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace quarnhttp {

// A status parsed from expanded text; an error when it is not a decimal integer or lies
// outside 100-999 (it could not go on a status line).
Error ParseStatus(std::string_view text, int& status);

// Skips the directive's name and reads its arguments: one argument is the status when it
// has 3 characters and is a positive decimal integer, else the text; two are the text,
// then the status; any other count is an argument error.
Error ReadTextOrStatusArgs(quarnfile::Dispenser& d, std::string& text, WeakString& status);

}  // namespace quarnhttp
