#pragma once
// Request: one HTTP request as a server received it (or a client will send it).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/result.h"
#include "platform/http/header.h"

namespace tls {
struct ConnectionState;  // defined by the tls package
}

namespace http {

struct ClientTrace;  // client.h

// A request body (or any byte stream): Read gives at least one byte or an
// error; net::ErrEOF() at the end.
class Body {
 public:
  virtual ~Body() = default;
  virtual Result<size_t> Read(char* buf, size_t len) = 0;
  virtual Error Close() { return {}; }
  // For a body read from a connection: whether the next Read would wait for
  // the peer, and a wait for that input that holds no buffer (a copy of a slow
  // stream lends its buffer out meanwhile). An error shows in the next Read.
  virtual bool WouldWait() const { return false; }
  virtual void AwaitInput() {}
  // Reads what is at hand without waiting for the peer: 0 when the next bytes
  // are not here yet (AwaitInput then waits for them), otherwise as Read. A
  // body that never waits reads as Read.
  virtual Result<size_t> ReadNoWait(char* buf, size_t len) { return Read(buf, len); }
};

// A body that knows the trailer to send after it only once it was read to its end
// (a proxy passing its client's trailer on). The client transport sends that trailer
// in place of the request's when it is there (non-null) at the body's end.
class TrailerSource {
 public:
  virtual ~TrailerSource() = default;
  virtual const Header* BodyTrailer() const = 0;
};

// An always-empty body.
class NoBody final : public Body {
 public:
  Result<size_t> Read(char*, size_t) override;
  // The shared instance, whose copies count no references (empty bodies are
  // told apart by type, not by address).
  static std::shared_ptr<Body> Instance();
  // Whether b is a NoBody: a comparison of its type, cheaper than a dynamic_cast.
  static bool Is(const Body* b) { return b != nullptr && typeid(*b) == typeid(NoBody); }
};

// Reads the whole body into out (up to limit bytes when limit >= 0; more is
// the MaxBytesError of body_limit.h).
Error ReadAll(Body& body, std::string& out, int64_t limit = -1);

// URL parts as the request target carries them. path is decoded; raw_path is
// set only when the encoding differs from what path would re-encode to.
struct URL {
  std::string scheme;
  std::string opaque;
  std::string user;      // userinfo, encoded as received
  std::string host;
  std::string path;
  std::string raw_path;
  std::string raw_query;
  std::string fragment;
  bool force_query = false;

  // The path encoded: raw_path when it is a valid encoding of path, else path escaped.
  std::string EscapedPath() const;
  // EscapedPath() appended to out, building nothing else for the usual plain path.
  void AppendEscapedPath(std::string& out) const;
  // "path?query" as sent on the request line.
  std::string RequestURI() const;
  // RequestURI() appended to out, building nothing else for the usual plain path.
  void AppendRequestURI(std::string& out) const;
  std::string String() const;
  std::string Hostname() const;
  std::string Port() const;
  // Sets path and raw_path from an encoded path.
  Error SetPath(std::string_view escaped);
  // Empties every part, keeping the strings' storage.
  void Clear();
};

// Parses a request target: origin form ("/a?b"), absolute form
// ("http://h/p"), authority form (for CONNECT) or "*".
Result<URL> ParseRequestURI(std::string_view target);
// As ParseRequestURI, into u (reusing its storage); u is unspecified after an error.
Error ParseRequestURIInto(std::string_view target, URL& u);
Result<URL> ParseURL(std::string_view raw);

// Percent-decoding; '+' stays (this is path decoding).
Result<std::string> PathUnescape(std::string_view s);
std::string PathEscape(std::string_view s);     // as a path segment
std::string EscapePath(std::string_view path);  // keeps '/'
Result<std::string> QueryUnescape(std::string_view s);
std::string QueryEscape(std::string_view s);

class Request {
 public:
  std::string method = "GET";
  URL url;
  std::string proto = "HTTP/1.1";  // "HTTP/1.0", "HTTP/1.1", "HTTP/2.0", "HTTP/3.0"
  int proto_major = 1;
  int proto_minor = 1;
  Header header;                   // Host is not in here, see host
  std::shared_ptr<Body> body;      // never null on the server (NoBody when empty)
  int64_t content_length = 0;      // -1: unknown (chunked)
  std::vector<std::string> transfer_encoding;
  bool close = false;              // the connection ends after this request
  std::string host;                // from the Host header or the target's authority
  Header trailer;                  // filled once the body was read to its end
  std::string remote_addr;         // "ip:port", or "@" for an unnamed unix peer
  std::string local_addr;          // the server's address it arrived on: "ip:port", or a unix socket's path
  std::string request_uri;         // the target as received
  std::shared_ptr<const tls::ConnectionState> tls;  // null on cleartext connections
  context::Context ctx;            // ends when the client goes away or the handler returns
  // Client side, for one round trip. The hooks it reports to (the context's trace
  // when null), and the caller's own data for the transport's dial hook, which
  // finds it with DialArgOf in the context it is handed (not owned: the caller
  // keeps it while the round trip runs). Fields rather than context values: no
  // context node per round trip.
  std::shared_ptr<const ClientTrace> trace;
  const void* dial_arg = nullptr;

  bool ProtoAtLeast(int major, int minor) const {
    return proto_major > major || (proto_major == major && proto_minor >= minor);
  }
  // A copy sharing the body, with another context. It copies every header:
  // on a request's way through handlers, set ctx in place instead (and put the
  // old one back after the next handler returned), or move the request.
  Request WithContext(const context::Context& c) const& {
    Request r = *this;
    r.ctx = c;
    return r;
  }
  Request WithContext(context::Context c) && {
    ctx = std::move(c);
    return std::move(*this);
  }
  std::string_view UserAgent() const { return header.Get("User-Agent"); }
  std::string_view Referer() const { return header.Get("Referer"); }

  // Resets everything for the next request on a connection, keeping capacity.
  void Reset();
};

}  // namespace http
