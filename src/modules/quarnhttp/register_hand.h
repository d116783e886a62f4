#pragma once

namespace quarnhttp {

// Registers the handlers static_response, error, subroute, invoke and vars, and the
// respond command.
void RegisterHand();

}  // namespace quarnhttp
