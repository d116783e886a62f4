#pragma once
// A connection that first gives back bytes already read from it (a peeked
// preface, or what HTTP/1 had buffered before a hijack), then reads on.

#include <memory>
#include <string>

#include "platform/net/wrapper.h"

namespace net {

// inner itself when prefix is empty.
std::shared_ptr<Conn> NewReplayConn(std::shared_ptr<Conn> inner, std::string prefix);

}  // namespace net
