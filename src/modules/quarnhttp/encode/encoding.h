#pragma once
// Content codings: the interfaces of compressing encoder modules (http.encoders), of the
// streaming compressors they hand out, and of precompressed sidecar kinds
// (http.precompressed), with the Accept-Encoding negotiation that the encode handler and
// the file server share.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/result.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace encode {

// A reusable streaming compressor writing to an attached response writer.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // Ends the compressed stream (the rest of the data and the trailer), leaving the
  // attached writer open.
  virtual Error Close() = 0;
  // Pushes everything compressed so far to the attached writer.
  virtual Error Flush() = 0;
  // Drops all state and attaches w; nullptr detaches the encoder.
  virtual void Reset(http::ResponseWriter* w) = 0;
  // The length of the body to come, when known before its first byte (after
  // Reset): an encoder may fit its state to it, and still takes a longer body.
  virtual void SizeHint(int64_t length) { (void)length; }
  virtual Result<size_t> Write(std::string_view data) = 0;
};

// An encoder module.
class Encoding {
 public:
  virtual ~Encoding() = default;
  // The content-coding token ("gzip"); never empty.
  virtual std::string AcceptEncoding() const = 0;
  // A new compressor with the module's settings, not yet attached.
  virtual std::unique_ptr<Encoder> NewEncoder() const = 0;
};

// A kind of precompressed sidecar file.
class Precompressed {
 public:
  virtual ~Precompressed() = default;
  virtual std::string AcceptEncoding() const = 0;
  // Appended to a file's name to find its sidecar (".br").
  virtual std::string Suffix() const = 0;
};

// The codings r's Accept-Encoding accepts, best first, lower-cased. Equal qualities are
// ordered by prefer (first entry ranks highest; tokens not in it rank last), then by the
// client's order. q=0 declines a coding wherever the parameter stands. A WebSocket
// handshake accepts only "identity".
std::vector<std::string> AcceptedEncodings(const http::Request& r, const std::vector<std::string>& prefer);
// The same into out (cleared first): a buffer the caller keeps costs no allocation once
// it has grown to the usual few members.
void AcceptedEncodingsInto(const http::Request& r, const std::vector<std::string>& prefer,
                           std::vector<std::string>& out);

}  // namespace encode
