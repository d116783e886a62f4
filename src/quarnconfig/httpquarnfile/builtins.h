#pragma once
// The directives the HTTP server type defines itself: bind, root, fs, vars, redir,
// respond, abort, error, route, handle, handle_errors and invoke.

#include <string>
#include <string_view>

#include "platform/json/value.h"
#include "quarnconfig/httpquarnfile/directives.h"

namespace httpquarnfile {

void RegisterBuiltinDirectives();

// A vars handler that sets one request variable.
HandlerPtr varsHandler(const std::string& key, json::Value value);

// The body of `redir <to> html`: the target escaped for each place it lands in (an
// empty target: the page without it).
std::string redirHTMLBody(std::string_view target);

}  // namespace httpquarnfile
