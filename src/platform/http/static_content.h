#pragma once
// Serving a stored representation (a file, or bytes that behave like one):
// conditional requests, byte ranges and the validators that go with them.

#include <cstdint>
#include <string_view>

#include "platform/http/reader_at.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/timeutil/time.h"

namespace http {

struct StaticContent {
  // Its file name: without a Content-Type in the header the type comes from
  // the extension, else from sniffing the first bytes. A Content-Type
  // recorded empty (Header::SetEmpty) sends none.
  std::string_view name;
  // Zero or the Unix epoch: unknown (no Last-Modified, date conditions ignored).
  timeutil::Time mod_time;
  int64_t size = 0;
  // Sent as ETag; "" uses the Etag the header already has, if any.
  std::string_view etag;
  ReaderAt* content = nullptr;
  // mod_time formatted for Last-Modified when the caller has it at hand ("": formatted here).
  std::string_view last_modified;
  // The header's Etag holds etag already (it is not set again).
  bool etag_in_header = false;
  // The content is these bytes in memory (content reads the same): the body goes out
  // in one write, without a read through content.
  bool in_memory = false;
  std::string_view bytes = {};
};

// Answers r (GET or HEAD; other methods get the whole content and no ranges)
// with c: 412 or 304 as If-Match, If-Unmodified-Since, If-None-Match and
// If-Modified-Since decide; 206 for satisfiable ranges (one range, or
// multipart/byteranges) unless If-Range does not match; 416 with Content-Range
// "bytes */size" for unsatisfiable or malformed ones; else 200. Sets
// Last-Modified, Accept-Ranges and Content-Length (not under a Content-Encoding
// set by the caller, whose length the caller knows). HEAD gets no body. A
// failure while sending cuts the body short, which ends the connection.
void ServeStaticContent(ResponseWriter& w, const Request& r, const StaticContent& c);

}  // namespace http
