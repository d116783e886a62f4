#pragma once
// The module interfaces of listener and packet-socket wrappers: modules of the
// namespaces quarn.listeners and quarn.packetconns that servers put around their
// sockets, in the order configured.

#include <memory>

#include "platform/net/conn.h"
#include "quarn/listeners.h"

namespace quarn {

class ListenerWrapper {
 public:
  virtual ~ListenerWrapper() = default;
  virtual std::shared_ptr<net::Listener> WrapListener(std::shared_ptr<net::Listener> l) = 0;
};

class PacketConnWrapper {
 public:
  virtual ~PacketConnWrapper() = default;
  virtual std::shared_ptr<PacketConn> WrapPacketConn(std::shared_ptr<PacketConn> pc) = 0;
};

}  // namespace quarn
