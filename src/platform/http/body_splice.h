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

#include "platform/http/feature_cast.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/net/conn.h"

namespace http {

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

// A request body read from a connection, whose rest may leave it by splice
// (to an upstream). Offered by the server's HTTP/1 body and by the wrappers
// that pass its bytes on unchanged (counting them, timing the reads) by
// forwarding it; a wrapper that changes, holds back or must see the bytes has
// to be left out of it, so they come to its Read.
class SpliceSource {
 public:
  virtual ~SpliceSource() = default;
  // Sends the rest of the body through sink's SpliceBody, in as many calls as
  // the sink likes (it may return as a read does, with what came). At the
  // body's end the result has net::ErrEOF (source_failed). ErrNotSupported,
  // with nothing moved, when the next bytes cannot go so now (bytes read
  // already wait in a buffer, chunked framing, a layer above the socket) or
  // sink refused them: a Read takes them as usual, and the body may be asked
  // again after it.
  virtual net::SpliceResult SpliceRest(BodySplicer& sink) = 0;
  // Whether a fiber may wait in this body's reads while another fiber of the
  // same thread writes the response to the same client (no lock of theirs is
  // held across the wait): a proxy then sends the body from a fiber of the
  // request's loop rather than from a thread. Wrappers forward it.
  virtual bool ReadsOnFibers() const { return false; }
};

// A splice's answer when there is none to make: the caller moves the bytes.
inline net::SpliceResult NotSpliced() {
  net::SpliceResult res;
  res.err = ErrNotSupported();
  return res;
}
// Whether a splice was refused with nothing moved (rather than ended or failed).
inline bool Refused(const net::SpliceResult& r) { return r.n == 0 && errors::Is(r.err, ErrNotSupported()); }

// The writer's or body's side of a splice, null when it has none (see
// FeatureCast). A response passes through a few writers that forward the
// splice (the access log's recorder, the idle deadlines) to the connection's.
inline BodySplicer* AsBodySplicer(ResponseWriter& w) { return FeatureCast<BodySplicer, 6>(w); }
inline SpliceableBody* AsSpliceableBody(Body& b) { return FeatureCast<SpliceableBody>(b); }
inline SpliceSource* AsSpliceSource(Body& b) { return FeatureCast<SpliceSource, 6>(b); }
// SpliceSource::ReadsOnFibers of b; false for a body without one.
inline bool ReadsOnFibers(Body& b) {
  const SpliceSource* s = AsSpliceSource(b);
  return s != nullptr && s->ReadsOnFibers();
}

}  // namespace http
