#pragma once

namespace logging {

// The log encoders, field filters, writers and the mock core.
void RegisterModules();

}  // namespace logging
