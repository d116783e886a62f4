// libFuzzer target: any bytes from an upstream are read without crashing; the
// head and body come out the same however the bytes are split into reads and
// however little room each body read has; a body never holds more bytes than
// came in, nor other than its declared length once complete.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/client.h"
#include "platform/http/h1_response_parser.h"

namespace {

using http::H1ResponseParser;
using Step = H1ResponseParser::Step;

struct Outcome {
  int state = 0;  // 0 incomplete, 1 complete, 2 error
  int status = 0;
  size_t fields = 0;
  std::string body;
  int64_t length = -1;
  bool chunked = false;
};

Outcome Read(std::string_view wire, size_t feed, size_t room, bool head) {
  Outcome o;
  http::Response r;
  H1ResponseParser p;
  p.Reset(&r, head, 512);
  std::string buf;
  size_t fed = 0;
  auto more = [&] {
    if (fed == wire.size()) return false;
    size_t n = std::min(feed, wire.size() - fed);
    buf.append(wire.substr(fed, n));
    fed += n;
    return true;
  };
  for (;;) {
    size_t n = 0;
    Step st = p.ParseHead(buf, &n);
    if (n > buf.size()) std::abort();
    buf.erase(0, n);
    if (st == Step::kError) {
      o.state = 2;
      return o;
    }
    if (st == Step::kDone) break;
    if (!more()) return o;
  }
  o.status = r.status_code;
  o.fields = r.header.Size();
  o.chunked = p.Chunked();
  o.length = p.ContentLength() ? static_cast<int64_t>(*p.ContentLength()) : -1;
  if (o.chunked && o.length >= 0) std::abort();  // never both
  std::string piece(room, '\0');
  while (!p.Done()) {
    size_t n = 0, got = 0;
    Step st = p.ParseBody(buf, piece.data(), room, &n, &got);
    if (n > buf.size() || got > room || got > n) std::abort();
    buf.erase(0, n);
    o.body.append(piece.data(), got);
    if (st == Step::kError) {
      o.state = 2;
      return o;
    }
    if (st == Step::kDone) break;
    if (got > 0 || p.Blocked()) continue;
    if (!more()) {
      if (!p.PutEOF()) return o;
      break;
    }
  }
  if (o.body.size() > wire.size()) std::abort();
  if (!head && !o.chunked && o.length >= 0 && o.status != 204 && o.status != 304 && o.status >= 200 &&
      o.body.size() != static_cast<size_t>(o.length)) {
    std::abort();
  }
  o.state = 1;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first bytes pick the read size, the body room and HEAD; the rest is the wire.
  const size_t feed = 1 + data[0] % 17;
  const size_t room = 1 + (data[1] >> 1) % 9;
  const bool head = data[1] & 1;
  std::string_view wire(reinterpret_cast<const char*>(data) + 2, size - 2);
  Outcome whole = Read(wire, wire.size() + 1, 4096, head);
  Outcome split = Read(wire, feed, room, head);
  if (whole.state != split.state || whole.status != split.status || whole.fields != split.fields ||
      whole.body != split.body || whole.length != split.length || whole.chunked != split.chunked) {
    std::abort();
  }
  return 0;
}
