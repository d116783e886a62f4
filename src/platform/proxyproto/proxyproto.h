#pragma once
// The PROXY protocol (versions 1 and 2): a header that a load balancer or proxy sends
// at the start of a connection, naming the client it stands for. The parser works on
// the bytes received so far, so that a listener can wait for a header without holding
// a thread (on the event loops) and without trusting its lengths; the listener applies
// a policy per connection and gives the header's source as the remote address.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/result.h"
#include "platform/net/conn.h"
#include "platform/timeutil/duration.h"

namespace proxyproto {

// What a listener does with a connection.
enum class Policy {
  kUse,      // a header, when present, gives the remote address
  kIgnore,   // a header, when present, is read and dropped
  kReject,   // a header fails the connection
  kRequire,  // a missing header fails the connection
  kSkip,     // nothing is read: the connection passes untouched
};

struct Header {
  int version = 0;       // 1 or 2
  bool local = false;    // v2 LOCAL command, or v1 UNKNOWN: the addresses are not a client's
  bool has_addresses = false;
  net::Addr source;      // valid when has_addresses
  net::Addr destination;
  std::string tlvs;      // v2 type-length-value bytes after the addresses (well formed)
};

enum class ParseStatus {
  kNeedMore,  // the bytes so far begin a header (or a signature) that is not complete
  kNotProxy,  // the connection does not begin with a PROXY signature
  kDone,      // a complete header of `consumed` bytes
  kInvalid,   // a PROXY signature followed by a malformed header
};

struct ParseResult {
  ParseStatus status = ParseStatus::kNeedMore;
  size_t consumed = 0;
  Header header;
  Error err;  // with kInvalid
};

// The longest header a v1 line may be, CRLF included; a v2 header is 16 bytes plus at
// most 65535.
inline constexpr size_t kMaxV1Length = 107;
inline constexpr size_t kV2FixedLength = 16;

// Parses the start of a connection. Reads only data (never past a header's end).
ParseResult Parse(std::string_view data);

// Writes a header (for upstream connections and tests). v1 supports tcp4/tcp6 addresses
// (or UNKNOWN when has_addresses is false); v2 also unix paths and the LOCAL command.
Result<std::string> Encode(const Header& h);

// "PROXY protocol signature not present": a policy requires a header and none came.
const Error& ErrNoProxyProtocol();
// "PROXY header sent by a peer that is not allowed to send one".
const Error& ErrHeaderNotAllowed();

// Decides the policy of an accepted connection from its addresses; an error closes
// (and drops) that connection.
using PolicyFunc = std::function<Result<Policy>(const net::Addr& remote, const net::Addr& local)>;

struct ListenerOptions {
  // How long the header may take from the accept: zero gives 10 seconds, negative no
  // limit. A peer that sends no complete signature in time counts as one without a
  // header; one that began a header and did not finish it fails.
  timeutil::Duration header_timeout;
  PolicyFunc policy;  // null: kUse for everyone
  // Called with each connection a policy error dropped (may be null).
  std::function<void(const Error&)> on_drop;
};

// A listener over inner whose connections read and apply a PROXY header at their first
// read. Accepting never waits for a header.
std::shared_ptr<net::Listener> NewListener(std::shared_ptr<net::Listener> inner, ListenerOptions opts);

}  // namespace proxyproto
