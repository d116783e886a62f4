#pragma once
// Redirect answers: a 3xx status with Location, and a short HTML link for
// clients that do not follow it.

#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace http {

// Answers r with status code (3xx) and Location target. A relative target
// (no scheme, no host) is resolved against r's path and cleaned of "." and
// ".." segments and repeated slashes, a trailing slash kept; bytes outside
// ASCII are percent-encoded. Unless the header already has a Content-Type, a
// GET gets a short HTML body linking to the target (HEAD the type only).
void Redirect(ResponseWriter& w, const Request& r, std::string_view target, int code);

}  // namespace http
