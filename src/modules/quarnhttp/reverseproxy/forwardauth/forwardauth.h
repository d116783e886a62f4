#pragma once

#include <vector>

#include "quarnconfig/httpquarnfile/directives.h"

namespace forwardauth {

// Reads a forward_auth directive: one route with a reverse_proxy handler that asks an
// authentication service about each request, copies chosen headers of a 2xx answer
// onto the request and lets it go on, and answers with the service's response
// otherwise.
Result<std::vector<httpquarnfile::ConfigValue>> parseQuarnfile(httpquarnfile::Helper h);

// Registers the forward_auth directive.
void RegisterModules();

}  // namespace forwardauth
