#pragma once

namespace httpquarnfile {

// Registers the "quarnfile" adapter with the HTTP server type, its directives and its
// global options.
void RegisterModules();

}  // namespace httpquarnfile
