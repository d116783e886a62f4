#pragma once

namespace reverseproxy {

// Registers the reverse proxy's modules (handler, transport, selection policies, the
// admin endpoint) and its Quarnfile directives.
void RegisterModules();
void RegisterDirectives();

}  // namespace reverseproxy
