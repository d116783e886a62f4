#pragma once
// Module interfaces of listener and packet-socket wrappers (namespaces quarn.listeners
// and quarn.packetconns). Each such module is also a quarn::Module.

#include <memory>

#include "platform/net/conn.h"
#include "quarn/listeners.h"

namespace quarn {

class ListenerWrapper {
 public:
  virtual ~ListenerWrapper() = default;
  virtual std::shared_ptr<net::Listener> WrapListener(std::shared_ptr<net::Listener> ln) = 0;
};

class PacketConnWrapper {
 public:
  virtual ~PacketConnWrapper() = default;
  virtual std::shared_ptr<PacketConn> WrapPacketConn(std::shared_ptr<PacketConn> pc) = 0;
};

}  // namespace quarn
