#pragma once

namespace quarnfile {

// Start-up registration of the Quarnfile package: its warnings go to the default logger.
void RegisterModules();

}  // namespace quarnfile
