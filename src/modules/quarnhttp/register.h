#pragma once

namespace quarnhttp {

// Registers the http app and the modules of this package.
void RegisterModules();

}  // namespace quarnhttp
