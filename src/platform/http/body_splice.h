#pragma once
// Body bytes moved from one plain socket to another by the kernel (net::Splice):
// a response body read from an upstream connection, written to the client's.
//
// BodySplicer is offered by writers that can take the bytes that way, and by
// wrappers that let body bytes pass unchanged and forward it (counting what
// went). It is not found through Unwrapper: a wrapper that changes, holds back
// or must see body bytes has to be left out of it, so the bytes come to its
// Write.

#include <cstdint>

#include "platform/net/conn.h"

namespace http {

class Body;
class ResponseWriter;

class BodySplicer {
 public:
  virtual ~BodySplicer() = default;
  // Moves up to len body bytes (len < 0: up to src's end) from src to the
  // client, as Write would (the header first). An error says why it stopped
  // short (net::ErrEOF: src ended). ErrNotSupported, with nothing moved and
  // nothing written, when this writer cannot now (the caller copies).
  virtual net::SpliceResult SpliceBody(net::Conn& src, int64_t len) = 0;
};

// A body read from a connection, whose rest may be moved to a BodySplicer.
class SpliceableBody {
 public:
  virtual ~SpliceableBody() = default;
  // Sends the rest of the body to w: the bytes already read from the
  // connection through w's Write, the rest through sink's SpliceBody. At the
  // body's end the result has net::ErrEOF. ErrNotSupported when the rest is not
  // raw bytes on a plain connection, or sink refused; the body is then as the
  // last Write left it (its bytes up to there sent) and is read on as usual.
  virtual net::SpliceResult SpliceTo(ResponseWriter& w, BodySplicer& sink) = 0;
};

// The writer's or body's side of a splice, null when it has none: dynamic_cast,
// but without its cost (a search of every base) for this package's own server
// writer. The HTTP/1 client's body is the only SpliceableBody, found by its
// type alone.
BodySplicer* AsBodySplicer(ResponseWriter& w);
SpliceableBody* AsSpliceableBody(Body& b);

}  // namespace http
