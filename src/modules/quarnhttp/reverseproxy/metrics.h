#pragma once
// The gauge quarn_reverse_proxy_upstreams_healthy (1 per healthy static upstream, by
// its dial text), kept up to date by one task per handler every 10 seconds.

#include "platform/errors/error.h"
#include "platform/context/context.h"
#include "quarn/context.h"

namespace reverseproxy {

class Handler;

// Registers the gauge in the context's registry and starts the handler's updater.
Error startHealthMetric(const quarn::Context& ctx, const context::Context& until, Handler& h);

}  // namespace reverseproxy
