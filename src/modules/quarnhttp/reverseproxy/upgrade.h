#pragma once
// Protocol switches through the proxy: the extended CONNECT request turned into
// an HTTP/1.1 upgrade towards the upstream, and the client side of such a stream.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/net/conn.h"

namespace reverseproxy {

// An HTTP/2 or HTTP/3 CONNECT whose ":protocol" is "websocket".
bool isExtendedConnectWebsocket(const http::Request& r);

// Turns an extended CONNECT into the HTTP/1.1 upgrade sent upstream: the client's
// request stream goes into the request variable "extended_connect_websocket_body",
// the body becomes empty, the method GET, with Upgrade "websocket", Connection
// "Upgrade" and a fresh random Sec-WebSocket-Key.
void toUpgradeRequest(http::Request& r);

// The standard base64 text of 16 bytes from the cryptographic random source.
std::string newWebSocketKey();

// Moves the canonical spellings of the Sec-WebSocket-* fields to the ones
// WebSocket peers expect (Sec-Websocket-Accept becomes Sec-WebSocket-Accept).
void applyWebSocketSpellings(http::Header& h);

// Whether every byte of an offered protocol is printable ASCII (0x20-0x7E).
bool validUpgradeProtocol(std::string_view p);

// The client side of an extended CONNECT stream: reads the request stream, and
// writes each chunk to the response and flushes it at once. It cannot half-close.
// Close ends the request stream and cuts a write blocked on the peer's window;
// a write already done (a close frame) still goes out before the stream ends.
class h2ReadWriteCloser final : public net::Conn {
 public:
  h2ReadWriteCloser(std::shared_ptr<http::Body> body, http::ResponseWriter& w, net::Addr local, net::Addr remote);

  Result<size_t> Read(char* buf, size_t len) override;
  Result<size_t> Write(const char* buf, size_t len) override;
  Error Close() override;
  Error CloseWrite() override;
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  Error SetDeadline(net::Deadline t) override;
  Error SetReadDeadline(net::Deadline t) override;
  Error SetWriteDeadline(net::Deadline t) override;

 private:
  std::shared_ptr<http::Body> body_;
  http::ResponseWriter& w_;
  net::Addr local_;
  net::Addr remote_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> writing_{false};
};

}  // namespace reverseproxy
