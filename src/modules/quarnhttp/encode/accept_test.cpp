/*
 * Checks that AcceptedEncodings turns Accept-Encoding lines into lower-case codings ordered by
 * higher q, then by place in prefer, then by appearance.
 */
#include <gtest/gtest.h>

#include "modules/quarnhttp/encode/encoding.h"

namespace encode {
namespace {

struct Case {
  std::vector<std::string> values;  // Accept-Encoding lines
  // Compared as it stands with the lower-cased coding, so "GZIP" matches nothing; gzip still leads
  // in that row because 0.5 beats 0.4.
  std::vector<std::string> prefer;
  std::vector<std::string> want;
  bool websocket = false;
};

// Qualities 0.5 and 0.500001 differ by less than 0.00001, so they tie and prefer puts zstd first.
// A q of 2 or -1 is ignored and counts as 1, which places both codings before br at 0.1.
TEST(AcceptedEncodings, Table) {
  const std::vector<std::string> zg = {"zstd", "gzip"};
  const Case cases[] = {
      {{}, zg, {}},
      {{""}, zg, {}},
      {{" , ,, "}, zg, {}},
      {{"gzip, zstd"}, zg, {"zstd", "gzip"}},
      {{"gzip;q=0.8, zstd, br;q=0"}, zg, {"zstd", "gzip"}},
      {{"br, deflate, gzip"}, zg, {"gzip", "br", "deflate"}},
      {{"gzip, zstd"}, {}, {"gzip", "zstd"}},
      {{"gzip;q=abc"}, zg, {"gzip"}},
      // q=0 declines wherever the parameter stands.
      {{"gzip;level=1;q=0, zstd"}, zg, {"zstd"}},
      {{"GZIP;Q=0.5, zstd;q=0.4"}, {"GZIP"}, {"gzip", "zstd"}},
      {{"gzip;q=0.001"}, zg, {"gzip"}},
      {{"gzip;q=0.00001"}, zg, {}},
      {{"gzip;q= 0.5, zstd;q=0.9"}, zg, {"gzip", "zstd"}},
      {{"identity;q=0, gzip"}, zg, {"gzip"}},
      // Many members: the same order as few.
      {{"a, b, c, d, e, f, g, h, i, gzip;q=0.5, zstd"}, zg, {"zstd", "a", "b", "c", "d", "e", "f", "g", "h", "i", "gzip"}},
      {{"*, identity"}, zg, {"*", "identity"}},
      {{"gzip", "zstd;q=0.5"}, zg, {"gzip", "zstd"}},
      {{"gzip;q=0.5, zstd;q=0.500001"}, zg, {"zstd", "gzip"}},
      {{"gzip;q=2, zstd;q=-1, br;q=0.1"}, zg, {"zstd", "gzip", "br"}},
      {{"gzip, identity"}, zg, {"identity"}, true},
      {{"gzip"}, zg, {}, true},
      // One coding alone, as most clients send it.
      {{"gzip"}, zg, {"gzip"}},
      {{"GZip"}, zg, {"gzip"}},
      {{"x-gzip"}, zg, {"x-gzip"}},
      {{"identity"}, zg, {"identity"}, true},
      {{" gzip"}, zg, {"gzip"}},
      {{"gzip\t"}, zg, {"gzip"}},
  };
  for (const Case& c : cases) {
    http::Request r;
    for (const std::string& v : c.values) r.header.Add("Accept-Encoding", v);
    // A non-empty key leaves only identity. The lookup wants exactly "Sec-Websocket-Key", so this
    // relies on Set bringing the name to that form.
    if (c.websocket) r.header.Set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    std::string label;
    for (const std::string& v : c.values) label += "[" + v + "]";
    EXPECT_EQ(AcceptedEncodings(r, c.prefer), c.want) << label;
  }
}

}  // namespace
}  // namespace encode
