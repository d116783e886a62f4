/*
 * Gives both accept paths one rule: a connection for which WrapConn returns null is skipped and
 * accepting goes on; an error from the inner Accept is returned.
 */
#include "platform/net/wrapper.h"

namespace net {

Result<std::shared_ptr<Conn>> ListenerWrapper::Accept() {
  for (;;) {
    Result<std::shared_ptr<Conn>> c = inner_->Accept();
    if (!c.ok()) return c.error();
    if (std::shared_ptr<Conn> w = WrapConn(std::move(*c))) return w;
  }
}

Error ListenerWrapper::AcceptOnLoops(const context::Context& ctx, const ConnHandler& on_conn) {
  // Holds on_conn by reference, so the inner listener must not call this after AcceptOnLoops
  // returns.
  return inner_->AcceptOnLoops(ctx, [this, &on_conn](std::shared_ptr<Conn> c) {
    if (std::shared_ptr<Conn> w = WrapConn(std::move(c))) on_conn(std::move(w));
  });
}

}  // namespace net
