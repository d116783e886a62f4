#pragma once
// The storage library's own default logger: lock messages (empty or stale lock files,
// refresh failures) go here. The certificate manager puts its logger in with
// SetDefaultLogger; until then entries go to standard error as JSON at INFO and above.

#include "platform/logger/logger.h"

namespace vantle {

logger::Logger DefaultLogger();
void SetDefaultLogger(logger::Logger l);

}  // namespace vantle
