/*
 * Tests response compression at two levels: the whole handler, driven with a made-up request
 * against a recording writer, and the gzip and zstd encoders, driven directly. Handler tests build
 * an Encode from JSON, pass it a next handler that writes a fixed response, and inspect the header
 * and bytes that came out. Encoder tests follow the order Reset, optional SizeHint, Write or
 * Flush, then Close, and reuse one encoder across bodies to catch leftover state. Expected gzip
 * bytes are not stored; they are computed at run time by calling zlib or libdeflate with the same
 * settings, so the comparison is exact. Decoding the output back is a second, independent check.
 */
#include "modules/quarnhttp/encode/encode.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "modules/quarnhttp/encode/gzip/gzip.h"
#include "modules/quarnhttp/encode/zstd/zstd.h"
#include "modules/quarnhttp/test_support.h"

namespace encode {
namespace {

using quarnhttp::testing::ErrorContains;

// Decodes one gzip stream, and records a test failure when its end is missing. Truncated or empty
// input makes inflate stop with something other than Z_STREAM_END, so a response whose compressor
// was not closed is noticed even if all of its text could be recovered.
std::string Gunzip(std::string_view in) {
  z_stream zs{};
  // 31 is 15 + 16: the 16 asks for the gzip wrapper, so the header and the trailing checksum are
  // verified, and 15 is the largest window, which can decode streams written with any smaller one.
  EXPECT_EQ(inflateInit2(&zs, 31), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so the difference is what it produced in this round;
    // a long body takes many rounds of 4096 bytes.
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "gzip stream not complete";
  inflateEnd(&zs);
  return out;
}

std::string Unzstd(std::string_view in) {
  ZSTD_DStream* ds = ZSTD_createDStream();
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  std::string out;
  char buf[4096];
  // ZSTD_decompressStream returns 0 once a frame is fully decoded and flushed. Starting from 1
  // makes empty input, which never enters the loop, count as an incomplete frame.
  size_t rc = 1;
  while (ib.pos < ib.size) {
    ZSTD_outBuffer ob{buf, sizeof buf, 0};
    rc = ZSTD_decompressStream(ds, &ob, &ib);
    EXPECT_FALSE(ZSTD_isError(rc));
    if (ZSTD_isError(rc)) break;
    out.append(buf, ob.pos);
  }
  EXPECT_EQ(rc, 0u) << "zstd frame not complete";
  ZSTD_freeDStream(ds);
  return out;
}

// What the library writes with its own gzip wrapper for the same calls.
struct GzipOp {
  // The calls made on an encoder, kept as data so that the same list can be replayed both on the
  // encoder under test and on the library. Only kWrite carries text; the lists below give the
  // other two an empty string.
  enum Kind { kWrite, kFlush, kClose } kind;
  std::string data;
};

// window_bits: the window the encoder picks for the body (the hash table follows it).
std::string LibraryGzip(int zlevel, int strategy, bool flush_each_write, const std::vector<GzipOp>& ops,
                        int window_bits = 15) {
  z_stream zs{};
  // Adding 16 selects the gzip wrapper. The memory level is tied to the window so that zlib's hash
  // table, of memory level + 7 bits, has as many bits as the window: 15 gives level 8, zlib's
  // default, and 12 gives level 5.
  EXPECT_EQ(deflateInit2(&zs, zlevel, Z_DEFLATED, 16 + window_bits, window_bits - 7, strategy), Z_OK);
  std::string out;
  unsigned char buf[1024];
  for (const GzipOp& op : ops) {
    // A sync flush brings out everything written so far but keeps the history for later matches. A
    // full flush also drops the history, so with flush_each_write no write refers back to an
    // earlier one, which is how the stateless level behaves. Z_NO_FLUSH lets zlib hold data until
    // it has enough for a block.
    const int flush = op.kind == GzipOp::kClose   ? Z_FINISH
                      : op.kind == GzipOp::kFlush ? Z_SYNC_FLUSH
                      : flush_each_write          ? Z_FULL_FLUSH
                                                  : Z_NO_FLUSH;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(op.data.data()));
    zs.avail_in = static_cast<uInt>(op.data.size());
    int rc = Z_OK;
    // A full output buffer means zlib may have more waiting, so the call is repeated with the same
    // flush value. Finishing has a stricter end: it goes on until Z_STREAM_END, when the trailer
    // has been written. A second flush with no data in between makes zlib return Z_BUF_ERROR
    // without output, which ends the loop and adds nothing.
    do {
      zs.next_out = buf;
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, flush);
      out.append(reinterpret_cast<char*>(buf), sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  deflateEnd(&zs);
  return out;
}

// What the one-shot path writes for body at a libdeflate level: the library's raw
// deflate data inside the gzip header (the streaming library's, taken from its own
// stream at zlevel) and trailer.
std::string OneShotGzip(int zlevel, int level, std::string_view body) {
  // An empty body is compressed just to obtain its first 10 bytes, the length of a gzip header
  // without optional fields. Copying them from zlib avoids hard-coding the bytes that vary with
  // the compression level and the platform.
  std::string out = LibraryGzip(zlevel, Z_DEFAULT_STRATEGY, false, {{GzipOp::kClose, ""}}).substr(0, 10);
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  EXPECT_NE(c, nullptr);
  if (c == nullptr) return out;
  // The bound is the largest size the compressor can need for this body, so the call cannot run
  // out of room; the string is then cut to the size really written.
  std::string raw(libdeflate_deflate_compress_bound(c, body.size()), '\0');
  raw.resize(libdeflate_deflate_compress(c, body.data(), body.size(), raw.data(), raw.size()));
  libdeflate_free_compressor(c);
  out += raw;
  // The gzip trailer holds the CRC-32 of the uncompressed body followed by its length, both with
  // the low byte first. A body of 16384 bytes, 0x4000, ends in 00 40 00 00.
  const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  const uint32_t isize = static_cast<uint32_t>(body.size());
  for (uint32_t v : {crc, isize}) {
    for (int i = 0; i < 4; i++) out += static_cast<char>(v >> (8 * i));
  }
  return out;
}

// Builds a handler ready to serve: JSON, then Provision, then Validate, which is skipped when
// provisioning failed. The checks are the non-fatal kind, since the fatal ones need a function
// returning void, so a handler is returned even after a failure has been recorded.
std::shared_ptr<Encode> Provisioned(std::string_view js, quarnhttp::testing::TestContext& tc) {
  auto e = std::make_shared<Encode>();
  EXPECT_FALSE(json::Unmarshal(js, *e));
  Error err = e->Provision(tc.ctx);
  EXPECT_FALSE(err) << err.Message();
  if (!err) {
    err = e->Validate();
    EXPECT_FALSE(err) << err.Message();
  }
  return e;
}

// No minimum length is given, so it becomes 512 when provisioned: the bodies of 1000 bytes used
// below are long enough to be compressed and those of 100 are not.
constexpr const char* kBoth = R"({"encodings":{"gzip":{},"zstd":{}},"prefer":["zstd","gzip"]})";

// The result of one request: what reached the client's writer, the error the handler returned, and
// what the next handler saw of the request.
struct Out {
  testsupport::ResponseRecorder w;
  Error err;
  std::string inm;  // If-None-Match as the next handler saw it
};

// Serves one request through the handler; the next handler runs fn.
template <class F>
Out Serve(Encode& e, std::string_view accept, F fn, std::string method = "GET",
          std::string_view if_none_match = {}) {
  quarnhttp::testing::StatefulRequest sr;
  sr.req.method = method;
  // An empty accept leaves the header out altogether, which is the case of a client that says
  // nothing about codings, not of one that sends an empty value.
  if (!accept.empty()) sr.req.header.Set("Accept-Encoding", accept);
  if (!if_none_match.empty()) sr.req.header.Set("If-None-Match", if_none_match);
  Out out;
  auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter& w, http::Request& r) -> Error {
    // Read inside the next handler, and not from the request afterwards, because the point is what
    // that handler sees once Encode has adjusted the request.
    out.inm = std::string(r.header.Get("If-None-Match"));
    return fn(w, r);
  });
  out.err = e.ServeHTTP(out.w, sr.req, *next);
  return out;
}

// Builds a next handler that sends a fixed response. The strings are captured by copy because the
// lambda outlives this call. Status 0 leaves out WriteHeader, so the first write starts the
// response; with an empty body as well, the handler returns having only set header fields, and the
// decision to compress is left until after it.
auto Body(std::string ctype, std::string body, int status = 0, std::string cl = {}, std::string etag = {}) {
  return [=](http::ResponseWriter& w, http::Request&) -> Error {
    if (!ctype.empty()) w.Header().Set("Content-Type", ctype);
    if (!cl.empty()) w.Header().Set("Content-Length", cl);
    if (!etag.empty()) w.Header().Set("Etag", etag);
    if (status != 0) w.WriteHeader(status);
    if (!body.empty()) (void)w.Write(body);
    return {};
  };
}

TEST(Encode, CompressesLongTextAndRoundTrips) {
  quarnhttp::testing::TestContext tc;
  auto e = Provisioned(kBoth, tc);
  // 20000 bytes exceed both the 512-byte minimum and the 16384 bytes from which a declared length
  // lets gzip compress the body in one call, so the inner loop covers the streaming and the
  // one-call path.
  const std::string html(20000, 'a');
  for (const char* coding : {"gzip", "zstd"}) {
    // With a declared length (gzip then compresses the body in one call) and without.
    for (const char* cl : {"", "20000"}) {
      Out o = Serve(*e, coding, Body("text/html", html, 0, cl, "\"t\""));
      EXPECT_FALSE(o.err);
      EXPECT_EQ(o.w.code, 200);
      EXPECT_EQ(o.w.sent.Get("Content-Encoding"), coding);
      EXPECT_EQ(o.w.sent.Get("Vary"), "Accept-Encoding");
      // The compressed bytes are a different representation, so a strong tag gets the coding as a
      // suffix inside its quotes: "t" becomes "t-gzip". The declared length has to go too, since
      // it counts the uncompressed bytes.
      EXPECT_EQ(o.w.sent.Get("Etag"), "\"t-" + std::string(coding) + "\"");
      EXPECT_FALSE(o.w.sent.Has("Content-Length"));
      EXPECT_FALSE(o.w.sent.Has("Accept-Ranges"));
      EXPECT_EQ(std::string_view(coding) == "gzip" ? Gunzip(o.w.body) : Unzstd(o.w.body), html) << coding << cl;
    }
  }
  // zstd is preferred at equal quality.
  Out o = Serve(*e, "gzip, zstd", Body("text/html", html));
  EXPECT_EQ(o.w.sent.Get("Content-Encoding"), "zstd");
}

// Follows Content-Length from the response header down to the gzip encoder's size hint. For 3000
// bytes, adding the 262 bytes zlib cannot reach back over gives 3262, which fits a window of 4096,
// so 12 bits are expected instead of 15.
TEST(Encode, DeclaredLengthSizesTheGzipWindow) {
  quarnhttp::testing::TestContext tc;
  auto e = Provisioned(R"({"encodings":{"gzip":{}}})", tc);
  std::string text;
  for (int i = 0; text.size() < 3000; i++) text += "word" + std::to_string(i % 613) + " ";
  // The loop stops after the word that passes 3000, so the text is cut to match the declared
  // length exactly; a body longer than declared would be another case.
  text.resize(3000);
  using Op = GzipOp;
  const std::vector<Op> ops = {{Op::kWrite, text}, {Op::kClose, ""}};
  // A short declared length gives the window just over it; without one, the largest.
  Out sized = Serve(*e, "gzip", Body("text/html", text, 0, "3000"));
  EXPECT_EQ(sized.w.body, LibraryGzip(5, Z_DEFAULT_STRATEGY, false, ops, 12));
  Out unsized = Serve(*e, "gzip", Body("text/html", text));
  EXPECT_EQ(unsized.w.body, LibraryGzip(5, Z_DEFAULT_STRATEGY, false, ops, 15));
  // The two windows write this text differently: the streams tell them apart.
  EXPECT_NE(sized.w.body, unsized.w.body);
  EXPECT_EQ(Gunzip(sized.w.body), text);
  EXPECT_EQ(Gunzip(unsized.w.body), text);
  // A longer page of a declared length is compressed in one call.
  std::string page;
  for (int i = 0; page.size() < 50000; i++) page += "<p>word" + std::to_string(i % 613) + "</p>";
  Out whole = Serve(*e, "gzip", Body("text/html", page, 0, std::to_string(page.size())));
  EXPECT_TRUE(whole.w.body == OneShotGzip(5, 5, page));
  EXPECT_EQ(Gunzip(whole.w.body), page);
}

// Shows when Vary appears. If the response itself rules compression out, by its length, type,
// existing coding, no-transform or status 206, the client's header made no difference and Vary
// stays unset. If the response qualifies but the client declines or says nothing, Vary is still
// sent, because another client could have received a compressed copy from the same address.
TEST(Encode, DecisionTable) {
  quarnhttp::testing::TestContext tc;
  auto e = Provisioned(kBoth, tc);
  // One body on each side of the 512-byte minimum. A declared length takes precedence over the
  // size of the first write: the case with 100 bytes written but 1000 declared is compressed.
  const std::string long_body(1000, 'x'), short_body(100, 'x');
  struct Case {
    const char* name;
    std::string accept;
    std::function<Error(http::ResponseWriter&, http::Request&)> fn;
    std::string want_encoding;
    std::string want_vary;
  };
  const Case cases[] = {
      {"no Accept-Encoding still varies", "", Body("text/html", long_body), "", "Accept-Encoding"},
      {"short body", "gzip", Body("text/html", short_body), "", ""},
      {"short body, long declared length", "gzip", Body("text/html", short_body, 0, "1000"), "gzip",
       "Accept-Encoding"},
      {"not a compressible type", "gzip", Body("image/png", long_body), "", ""},
      {"no Content-Type, sniffed as text", "gzip", Body("", long_body), "gzip", "Accept-Encoding"},
      {"already encoded",
       "gzip",
       [&](http::ResponseWriter& w, http::Request&) -> Error {
         w.Header().Set("Content-Type", "text/html");
         w.Header().Set("Content-Encoding", "br");
         (void)w.Write(long_body);
         return {};
       },
       "br", ""},
      {"no-transform",
       "gzip",
       [&](http::ResponseWriter& w, http::Request&) -> Error {
         w.Header().Set("Content-Type", "text/html");
         w.Header().Set("Cache-Control", "public, no-transform");
         (void)w.Write(long_body);
         return {};
       },
       "", ""},
      {"partial content", "gzip", Body("text/html", long_body, 206), "", ""},
      {"not modified varies", "gzip", Body("text/html", "", 304), "", "Accept-Encoding"},
      {"declined coding", "gzip;q=0", Body("text/html", long_body), "", "Accept-Encoding"},
  };
  for (const Case& c : cases) {
    Out o = Serve(*e, c.accept, c.fn);
    EXPECT_FALSE(o.err) << c.name;
    EXPECT_EQ(o.w.sent.Get("Content-Encoding"), c.want_encoding) << c.name;
    EXPECT_EQ(o.w.sent.Get("Vary"), c.want_vary) << c.name;
    // A response that is not compressed must pass through unchanged. The case already encoded with
    // br expects a coding, so its body is not compared here.
    if (c.want_encoding.empty()) {
      EXPECT_TRUE(o.w.body == long_body || o.w.body == short_body || o.w.body.empty()) << c.name;
    }
  }
}

// A strong tag promises identical bytes, so it has to change with the coding. A weak tag promises
// only equivalent content, which compression preserves, so it is left as it is.
TEST(Encode, EntityTags) {
  quarnhttp::testing::TestContext tc;
  auto e = Provisioned(kBoth, tc);
  const std::string body(1000, 'x');
  Out strong = Serve(*e, "gzip", Body("text/html", body, 0, "", "\"abc\""));
  EXPECT_EQ(strong.w.sent.Get("Etag"), "\"abc-gzip\"");
  Out weak = Serve(*e, "gzip", Body("text/html", body, 0, "", "W/\"abc\""));
  EXPECT_EQ(weak.w.sent.Get("Etag"), "W/\"abc\"");
  // The suffix this handler adds is undone before the handlers behind it compare tags.
  Out cond = Serve(*e, "gzip", Body("text/html", "", 304), "GET", "\"abc-gzip\", \"def\"");
  // The client returns the suffixed tag it was given, while the next handler knows only "abc";
  // without the rewrite its comparison would never match and no 304 would result. "def" has no
  // suffix and stays as sent.
  EXPECT_EQ(cond.inm, "\"abc\", \"def\"");
}

// HEAD has to announce what GET would send. There is no body to measure, so the declared 1000
// bytes decide that the response qualifies; the length is then removed because it would not be
// that of the compressed body.
TEST(Encode, HeadKeepsTheHeadersOfGet) {
  quarnhttp::testing::TestContext tc;
  auto e = Provisioned(kBoth, tc);
  Out o = Serve(*e, "gzip", Body("text/html", "", 0, "1000"), "HEAD");
  EXPECT_EQ(o.w.header.Get("Content-Encoding"), "gzip");
  EXPECT_FALSE(o.w.header.Has("Content-Length"));
  EXPECT_TRUE(o.w.body.empty());
}

// A writer that counts flushes and records when the header went out.
class FlushRecorder final : public testsupport::ResponseRecorder, public http::Flusher {
 public:
  Error FlushError() override {
    flushes++;
    return {};
  }
  int flushes = 0;
};

// An event has to reach the client when it is flushed, not when the response ends. The event is
// 20008 bytes, above the 16384 from which a declared length would normally make gzip hold the
// whole body until Close, so the second round proves that event streams are exempt from that.
TEST(Encode, EventStreamIsSentAtOnceAndFlushed) {
  quarnhttp::testing::TestContext tc;
  auto e = Provisioned(kBoth, tc);
  quarnhttp::testing::StatefulRequest sr;
  sr.req.header.Set("Accept-Encoding", "gzip");
  // A declared length, even one that would have the body compressed in one call,
  // does not hold the event back either.
  const std::string event = "data: " + std::string(20000, 'e') + "\n\n";
  for (std::string cl : {std::string(), std::to_string(event.size())}) {
    FlushRecorder w;
    bool header_sent_before_body = false;
    size_t flushed = 0;
    auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter& rw, http::Request&) -> Error {
      rw.Header().Set("Content-Type", "text/event-stream; charset=utf-8");
      if (!cl.empty()) rw.Header().Set("Content-Length", cl);
      rw.WriteHeader(200);
      // Checked between WriteHeader and the first write. Ordinary responses hold the header back
      // until their length is known, which would leave the code unset here.
      header_sent_before_body = w.code == 200;
      (void)rw.Write(event);
      http::ResponseController(rw).Flush();
      flushed = w.body.size();
      return {};
    });
    EXPECT_FALSE(e->ServeHTTP(w, sr.req, *next));
    EXPECT_TRUE(header_sent_before_body);
    EXPECT_EQ(w.sent.Get("Content-Encoding"), "gzip");
    EXPECT_GE(w.flushes, 1);
    // The gzip header and the event's compressed bytes were out at the flush.
    EXPECT_GT(flushed, 10u) << cl;
    EXPECT_EQ(Gunzip(w.body), event);
  }
}

// Until the first write the handler cannot tell whether the response will be long enough, so a
// flush at that point must not commit the header. If it did, Content-Encoding could no longer be
// added for the 1000 bytes that follow.
TEST(Encode, FlushBeforeBodySendsNothing) {
  quarnhttp::testing::TestContext tc;
  auto e = Provisioned(kBoth, tc);
  quarnhttp::testing::StatefulRequest sr;
  sr.req.header.Set("Accept-Encoding", "gzip");
  FlushRecorder w;
  // Starts at -1 so that a next handler that never ran is not mistaken for the expected 0, the
  // recorder's code before any header was sent.
  int code_after_flush = -1;
  auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter& rw, http::Request&) -> Error {
    rw.Header().Set("Content-Type", "text/html");
    http::ResponseController(rw).Flush();
    code_after_flush = w.code;
    (void)rw.Write(std::string(1000, 'y'));
    return {};
  });
  EXPECT_FALSE(e->ServeHTTP(w, sr.req, *next));
  EXPECT_EQ(code_after_flush, 0);
  EXPECT_EQ(w.flushes, 0);
  EXPECT_EQ(Gunzip(w.body), std::string(1000, 'y'));
}

// The next handler fails before writing anything. A Content-Encoding left in the header would
// mislabel whatever plain error body is written afterwards.
TEST(Encode, HandlerErrorDisablesCompression) {
  quarnhttp::testing::TestContext tc;
  auto e = Provisioned(kBoth, tc);
  Out o = Serve(*e, "gzip", [](http::ResponseWriter& w, http::Request&) -> Error {
    w.Header().Set("Content-Type", "text/html");
    return quarnhttp::HTTPError(502);
  });
  EXPECT_EQ(quarnhttp::StatusOf(o.err), 502);
  EXPECT_FALSE(o.w.header.Has("Content-Encoding"));
}

// A writer whose writes all fail: the end of the compressed stream is lost.
class FailingWriter final : public testsupport::ResponseRecorder {
 public:
  Result<size_t> Write(std::string_view) override { return errors::New("broken pipe"); }
};

// The write succeeds because the compressor only stores the data, so the broken connection shows
// up first when the encoder is closed, after the next handler has returned without error. The
// header may be on its way by then, so the handler throws http::AbortHandler instead of returning
// as if the response were complete.
TEST(Encode, FailedStreamEndIsNotASuccess) {
  quarnhttp::testing::TestContext tc;
  auto e = Provisioned(R"({"encodings":{"gzip":{}}})", tc);
  quarnhttp::testing::StatefulRequest sr;
  sr.req.header.Set("Accept-Encoding", "gzip");
  FailingWriter w;
  auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter& rw, http::Request&) -> Error {
    rw.Header().Set("Content-Type", "text/plain");
    // Compressible: the compressor keeps it until the stream is closed.
    EXPECT_TRUE(rw.Write(std::string(1000, 'x')).ok());
    return {};
  });
  bool aborted = false;
  try {
    (void)e->ServeHTTP(w, sr.req, *next);
  } catch (const http::AbortHandler&) {
    aborted = true;
  }
  EXPECT_TRUE(aborted) << "a truncated compressed body must not pass for a complete response";
}

TEST(Encode, ProvisionAndValidateErrors) {
  quarnhttp::testing::TestContext tc;
  struct Case {
    const char* js;
    const char* want;
  };
  const Case cases[] = {
      {R"({"encodings":{"gzip":{}},"prefer":["zstd"]})", "encoding zstd not enabled"},
      {R"({"encodings":{"gzip":{}},"prefer":["gzip","gzip"]})", "encoding gzip is duplicated in prefer"},
      {R"({"encodings":{"nope":{}}})", "loading encoder modules"},
  };
  for (const Case& c : cases) {
    Encode e;
    ASSERT_FALSE(json::Unmarshal(c.js, e)) << c.js;
    Error err = e.Provision(tc.ctx);
    // Validation runs only after successful provisioning, and the message may come from either
    // step, so a case does not fix which of the two reports it.
    if (!err) err = e.Validate();
    EXPECT_TRUE(ErrorContains(err, c.want)) << c.js;
  }
  Encode def;
  ASSERT_FALSE(json::Unmarshal(R"({"encodings":{"gzip":{},"zstd":{}}})", def));
  ASSERT_FALSE(def.Provision(tc.ctx));
  // Provision alone fills in both defaults. The order is not that of the JSON object, where gzip
  // comes first.
  EXPECT_EQ(def.Prefer, (std::vector<std::string>{"zstd", "gzip"}));
  EXPECT_EQ(def.MinLength, 512);
}

// Parsing turns the directive into the same fields the JSON sets. Formats named in the block come
// before those on the line, so "encode zstd" with gzip in its block prefers gzip; a bare "encode"
// enables both with zstd first. Writing match twice is an error, so several conditions go together
// in one match block.
TEST(Encode, Directive) {
  struct Case {
    const char* input;
    std::vector<std::string> prefer;
    const char* err;
  };
  const Case cases[] = {
      {"encode", {"zstd", "gzip"}, nullptr},
      {"encode gzip", {"gzip"}, nullptr},
      {"encode {\n gzip 9\n minimum_length 100\n}", {"gzip"}, nullptr},
      {"encode zstd {\n gzip\n}", {"gzip", "zstd"}, nullptr},
      {"encode {\n minimum_length\n}", {}, "wrong argument count"},
      {"encode {\n minimum_length abc\n}", {}, "invalid syntax"},
      {"encode nope", {}, "finding encoder module 'http.encoders.nope'"},
      {"encode {\n match status 2xx\n match header Content-Type text/*\n}", {}, "matcher is defined more than once: match"},
  };
  for (const Case& c : cases) {
    Encode e;
    Error err = quarnhttp::testing::UnmarshalQuarnfileText(c.input, e);
    if (c.err) {
      EXPECT_TRUE(ErrorContains(err, c.err)) << c.input;
      continue;
    }
    ASSERT_FALSE(err) << c.input << ": " << err.Message();
    EXPECT_EQ(e.Prefer, c.prefer) << c.input;
  }
  Encode m;
  ASSERT_FALSE(quarnhttp::testing::UnmarshalQuarnfileText("encode gzip {\n match {\n status 2xx\n }\n}", m));
  ASSERT_TRUE(m.Matcher.has_value());
  // A status class is stored as its first digit, so 2xx becomes 2.
  EXPECT_EQ(m.Matcher->StatusCode, std::optional<std::vector<int>>(std::vector<int>{2}));
  // gzip on the line and in the block: refused when validated.
  Encode dup;
  ASSERT_FALSE(quarnhttp::testing::UnmarshalQuarnfileText("encode gzip {\n gzip\n}", dup));
  quarnhttp::testing::TestContext tc;
  Error err = dup.Provision(tc.ctx);
  if (!err) err = dup.Validate();
  EXPECT_TRUE(ErrorContains(err, "encoding gzip is duplicated in prefer"));
}

TEST(Encoders, GzipLevels) {
  // The values just outside the accepted range of -3 to 9.
  for (int level : {-4, 10}) {
    quarngzip::Gzip g;
    g.Level = level;
    EXPECT_TRUE(ErrorContains(g.Validate(), level < 0 ? "quality too low; must be >= -3" : "quality too high; must be <= 9"));
  }
  quarnhttp::testing::TestContext tc;
  quarngzip::Gzip g;
  ASSERT_FALSE(g.Provision(tc.ctx));
  // A level that was not set becomes 5, the level the handler tests above expect when their
  // configuration is just an empty gzip object.
  EXPECT_EQ(g.Level, 5);
  // Every level writes a stream that decodes.
  const std::string text = "hello hello hello hello " + std::string(3000, 'z');
  for (int level : {-3, -2, -1, 1, 5, 9}) {
    auto enc = quarngzip::NewGzipEncoder(level);
    testsupport::ResponseRecorder w;
    enc->Reset(&w);
    ASSERT_TRUE(enc->Write(text.substr(0, 100)).ok());
    ASSERT_TRUE(enc->Write(text.substr(100)).ok());
    ASSERT_FALSE(enc->Close());
    EXPECT_EQ(Gunzip(w.body), text) << level;
    // Reused after Reset.
    testsupport::ResponseRecorder w2;
    enc->Reset(&w2);
    ASSERT_TRUE(enc->Write("again").ok());
    ASSERT_FALSE(enc->Close());
    EXPECT_EQ(Gunzip(w2.body), "again") << level;
  }
  quarngzip::Gzip q;
  EXPECT_TRUE(ErrorContains(quarnhttp::testing::UnmarshalQuarnfileText("gzip x", q), "invalid syntax"));
  ASSERT_FALSE(quarnhttp::testing::UnmarshalQuarnfileText("gzip 7", q));
  EXPECT_EQ(q.Level, 7);
}

// Replays lists of calls on the encoder and on zlib and requires identical bytes, which also fixes
// where flushes fall in the stream. No size hint is given, so the full 15-bit window is expected
// throughout.
TEST(Encoders, GzipStreamIsTheLibrarysOwn) {
  std::string text;
  // 7919 shares no factor with 1000, so the row numbers run through all 1000 values before they
  // repeat. The text is far longer than a 32 KiB window, which makes the compressor slide it.
  for (int i = 0; text.size() < 150000; i++) text += "<tr><td>row " + std::to_string(i * 7919 % 1000) + "</td></tr>\n";
  std::string noise(100000, '\0');
  uint32_t x = 12345;
  for (char& c : noise) {
    x = x * 1103515245 + 12345;
    // The generator wraps modulo 2^32, and its low bits repeat after short periods, so the byte is
    // taken from bits 23 to 30. The fixed seed gives the same noise in every run.
    c = static_cast<char>(x >> 23);
  }
  using Op = GzipOp;
  struct Case {
    const char* name;
    std::vector<Op> ops;
  };
  // The sequence with flushes starts with one before any data, where a stream already has its
  // header to send, and later flushes twice in a row, where the second must add nothing.
  const Case cases[] = {
      {"empty body", {{Op::kClose, ""}}},
      {"one write", {{Op::kWrite, "hello"}, {Op::kClose, ""}}},
      {"large text in pieces", {{Op::kWrite, text.substr(0, 65536)}, {Op::kWrite, text.substr(65536)}, {Op::kClose, ""}}},
      // Output larger than the encoder's buffer: written in several parts.
      {"incompressible", {{Op::kWrite, noise}, {Op::kClose, ""}}},
      {"flushed between writes",
       {{Op::kFlush, ""}, {Op::kWrite, text.substr(0, 3000)}, {Op::kFlush, ""}, {Op::kFlush, ""},
        {Op::kWrite, noise.substr(0, 40000)}, {Op::kWrite, "tail"}, {Op::kClose, ""}}},
  };
  // Maps an encoder level to the zlib settings it must equal: -3 is level 1 with a full flush
  // after each write, -2 is Huffman coding without matches, and -1 is zlib's default level.
  struct Level {
    int level, zlevel, strategy;
    bool stateless;
  };
  const Level levels[] = {{-3, 1, Z_DEFAULT_STRATEGY, true}, {-2, 1, Z_HUFFMAN_ONLY, false},
                          {-1, Z_DEFAULT_COMPRESSION, Z_DEFAULT_STRATEGY, false},
                          {1, 1, Z_DEFAULT_STRATEGY, false}, {5, 5, Z_DEFAULT_STRATEGY, false},
                          {9, 9, Z_DEFAULT_STRATEGY, false}};
  for (const Level& l : levels) {
    auto enc = quarngzip::NewGzipEncoder(l.level);
    // Twice: an encoder reset after a response writes the next one alike.
    for (int round = 0; round < 2; round++) {
      for (const Case& c : cases) {
        testsupport::ResponseRecorder w;
        enc->Reset(&w);
        std::string want_body;
        for (const Op& op : c.ops) {
          switch (op.kind) {
            case Op::kWrite:
              ASSERT_TRUE(enc->Write(op.data).ok());
              want_body += op.data;
              break;
            case Op::kFlush:
              ASSERT_FALSE(enc->Flush());
              break;
            case Op::kClose:
              ASSERT_FALSE(enc->Close());
              break;
          }
        }
        EXPECT_EQ(w.body, LibraryGzip(l.zlevel, l.strategy, l.stateless, c.ops)) << c.name << " at " << l.level;
        EXPECT_EQ(Gunzip(w.body), want_body) << c.name << " at " << l.level;
        // Ended: nothing more goes out, and more data is refused.
        const size_t ended = w.body.size();
        EXPECT_FALSE(enc->Write("more").ok());
        EXPECT_FALSE(enc->Flush());
        EXPECT_FALSE(enc->Close());
        EXPECT_EQ(w.body.size(), ended) << c.name << " at " << l.level;
      }
    }
  }
}

TEST(Encoders, GzipWindowFitsTheSizeHint) {
  // Pieces repeated from farther and farther back: each window reaches some more of
  // them, so the stream tells which window the encoder took (checked below).
  std::string text;
  uint32_t x = 7;
  // Draws on the shared x, so each call continues the sequence and returns different letters.
  // Chance repeats between the calls stay short, and the copied pieces are the only long matches.
  auto noise = [&](size_t n) {
    std::string out(n, ' ');
    for (char& c : out) {
      x = x * 1103515245 + 12345;
      c = static_cast<char>('a' + (x >> 16) % 26);
    }
    return out;
  };
  // Each second copy starts exactly distance bytes after the first. A 9-bit window reaches 250
  // bytes back and finds none of them; 10 bits reach 762 and find those at 300 and 700; every
  // further bit brings in one more, up to 24000, which needs 15 bits.
  for (size_t distance : {300, 700, 1500, 3000, 6000, 12000, 24000}) {
    const std::string piece = noise(200);
    text += piece + noise(distance - piece.size()) + piece;
  }
  using Op = GzipOp;
  const std::vector<Op> ops = {{Op::kWrite, text.substr(0, 100)}, {Op::kWrite, text.substr(100)}, {Op::kClose, ""}};
  std::string by_window[16];
  for (int bits = 9; bits <= 15; bits++) {
    by_window[bits] = LibraryGzip(5, Z_DEFAULT_STRATEGY, false, ops, bits);
    // Neighbouring windows have to give different streams, or a match further down would not tell
    // which of the two the encoder had chosen.
    if (bits > 9) {
      ASSERT_TRUE(by_window[bits] != by_window[bits - 1]) << bits;
    }
  }
  // The body has to be strictly shorter than the reach, as the boundary cases show: 249 + 262 is
  // 511 and fits 512, so 9 bits, while 250 + 262 is exactly 512 and moves on to 10 bits. Likewise
  // 16121 takes 14 bits and 16122 takes 15. The hint of 1 << 30 is above the one-call limit, so it
  // streams as well.
  struct Case {
    int64_t hint;  // -1: none
    int window_bits;
  };
  // The smallest window whose reach (its size less 262 bytes) covers the body.
  const Case cases[] = {{-1, 15},  {0, 9},       {249, 9},     {250, 10},       {1000, 11},
                        {1786, 12}, {16121, 14}, {16122, 15}, {1 << 30, 15}};
  auto enc = quarngzip::NewGzipEncoder(5);
  // Twice over: each window's stream is reset for its next body. The body is longer
  // than most hints: it still comes out whole.
  for (int round = 0; round < 2; round++) {
    for (const Case& c : cases) {
      testsupport::ResponseRecorder w;
      enc->Reset(&w);
      // The hint belongs between Reset and the first write, since the window is fixed once data
      // has gone in.
      if (c.hint >= 0) enc->SizeHint(c.hint);
      ASSERT_TRUE(enc->Write(ops[0].data).ok());
      // Too late to change the window.
      enc->SizeHint(100);
      ASSERT_TRUE(enc->Write(ops[1].data).ok());
      ASSERT_FALSE(enc->Close());
      EXPECT_TRUE(w.body == by_window[c.window_bits]) << "hint " << c.hint;
      EXPECT_EQ(Gunzip(w.body), text) << "hint " << c.hint;
    }
  }
}

// From 16384 up to and including 1048576 declared bytes, the encoder holds the body and compresses
// it in one call at Close. It falls back to a stream when more bytes arrive than declared or a
// flush comes after the first byte, handing over what it held. A body shorter than declared, even
// an empty one, still goes in one call.
TEST(Encoders, GzipOneShotForDeclaredLengths) {
  // The declared lengths compressed in one call.
  constexpr size_t kMin = 16 * 1024, kBound = 1 << 20;
  // Markup with varied numbers: compressible as pages are, not trivially.
  std::string text;
  for (int i = 0; text.size() < kBound + 1; i++) {
    text += "<tr><td class=\"c" + std::to_string(i % 7) + "\">row " + std::to_string(i * 7919 % 100003) + "</td></tr>\n";
  }
  using Op = GzipOp;
  // size is what is really written and declared is what the hint says; they differ in the cases
  // that break the promise made by Content-Length.
  struct Case {
    const char* name;
    size_t size;
    int64_t declared;
    size_t piece;  // the size of each write; 0: one write
    bool flush_first, flush_midway;
    // Whether the body is compressed in one call where the level allows it;
    // otherwise it streams, with the window the declared length picks.
    bool one_shot;
    int window_bits;
  };
  const Case cases[] = {
      {"empty", 0, 0, 0, false, false, false, 9},
      {"one byte", 1, 1, 0, false, false, false, 9},
      {"small", 3000, 3000, 0, false, false, false, 12},
      {"small flushed first", 3000, 3000, 128, true, false, false, 12},
      {"just under the one-shot size", kMin - 1, kMin - 1, 128, false, false, false, 15},
      {"the one-shot size", kMin, kMin, 0, false, false, true, 15},
      {"the one-shot size in many writes", kMin, kMin, 128, false, false, true, 15},
      {"flush before any byte", kMin, kMin, 0, true, false, true, 15},
      {"the bound", kBound, kBound, 0, false, false, true, 15},
      {"the bound in many writes", kBound, kBound, 4096, false, false, true, 15},
      {"shorter than declared", kMin, kMin + 5000, 128, false, false, true, 15},
      {"far shorter than declared", 3000, kMin, 128, false, false, true, 15},
      {"nothing of a declared body", 0, kMin, 0, false, false, true, 15},
      {"just over the bound", kBound + 1, kBound + 1, 4096, false, false, false, 15},
      {"longer than declared", kMin + 5000, kMin, 128, false, false, false, 15},
      {"longer than declared in one write", kMin + 5000, kMin, 0, false, false, false, 15},
      {"flushed midway", kMin, kMin, 128, false, true, false, 15},
      {"the bound flushed midway", kBound, kBound, kBound / 2, false, true, false, 15},
  };
  // The one-call path has its own compressor with its own level: -1 becomes 6 there. Levels -3 and
  // -2 have no counterpart and stream whatever the declared length.
  struct Level {
    int level, zlevel, strategy;
    bool stateless;
    int one_shot;  // the one-shot compressor's level; 0: the level always streams
  };
  const Level levels[] = {{-3, 1, Z_DEFAULT_STRATEGY, true, 0},  {-2, 1, Z_HUFFMAN_ONLY, false, 0},
                          {-1, Z_DEFAULT_COMPRESSION, Z_DEFAULT_STRATEGY, false, 6},
                          {1, 1, Z_DEFAULT_STRATEGY, false, 1}, {5, 5, Z_DEFAULT_STRATEGY, false, 5},
                          {9, 9, Z_DEFAULT_STRATEGY, false, 9}};
  for (const Level& l : levels) {
    // One encoder for every case: what it keeps from a body leaves the next alike.
    auto enc = quarngzip::NewGzipEncoder(l.level);
    for (const Case& c : cases) {
      const std::string body = text.substr(0, c.size);
      std::vector<Op> ops;
      if (c.flush_first) ops.push_back({Op::kFlush, ""});
      const size_t piece = c.piece == 0 ? std::max<size_t>(c.size, 1) : c.piece;
      for (size_t at = 0; at < c.size; at += piece) {
        // The flush is added only if a write starts exactly at the middle, so the piece size must
        // divide half the body: 8192 is 64 pieces of 128. With a piece size that does not, the
        // case would run without its flush.
        if (c.flush_midway && at == c.size / 2) ops.push_back({Op::kFlush, ""});
        ops.push_back({Op::kWrite, body.substr(at, piece)});
      }
      ops.push_back({Op::kClose, ""});
      const bool one_shot = c.one_shot && l.one_shot != 0;
      testsupport::ResponseRecorder w;
      enc->Reset(&w);
      enc->SizeHint(c.declared);
      for (const Op& op : ops) {
        const size_t before = w.body.size();
        switch (op.kind) {
          case Op::kWrite: {
            Result<size_t> n = enc->Write(op.data);
            // Held-back bytes count as written, so the caller sees a full write although nothing
            // has been sent yet.
            ASSERT_TRUE(n.ok() && *n == op.data.size()) << c.name;
            break;
          }
          case Op::kFlush:
            ASSERT_FALSE(enc->Flush()) << c.name;
            // A flush pushes what came so far; a body still held whole has
            // nothing to push before its first byte (a stream has its header).
            EXPECT_EQ(w.body.size() > before, !one_shot) << c.name << " at " << l.level;
            break;
          case Op::kClose:
            // Nothing of a body compressed in one call goes out before its end.
            if (one_shot) {
              EXPECT_EQ(before, 0u) << c.name << " at " << l.level;
            }
            ASSERT_FALSE(enc->Close()) << c.name;
            break;
        }
      }
      EXPECT_EQ(Gunzip(w.body), body) << c.name << " at " << l.level;
      // Otherwise the stream the library writes for the same calls: writes held
      // back and then handed over reach it as one, which it compresses alike.
      const std::string want = one_shot ? OneShotGzip(l.zlevel, l.one_shot, body)
                                        : LibraryGzip(l.zlevel, l.strategy, l.stateless, ops, c.window_bits);
      EXPECT_TRUE(w.body == want) << c.name << " at " << l.level;
      // Ended: nothing more goes out, and more data is refused.
      const size_t ended = w.body.size();
      EXPECT_FALSE(enc->Write("more").ok());
      EXPECT_FALSE(enc->Flush());
      EXPECT_FALSE(enc->Close());
      EXPECT_EQ(w.body.size(), ended) << c.name;
    }
  }
}

// Covers level names, which ignore case but allow no abbreviation such as "fast", the frames the
// encoder writes, and the directive's errors.
TEST(Encoders, ZstdSettings) {
  for (const char* ok : {"Best", "FASTEST", "better", "default"}) {
    EXPECT_TRUE(quarnzstd::parseEncoderLevel(ok).ok()) << ok;
  }
  EXPECT_TRUE(ErrorContains(quarnzstd::parseEncoderLevel("fast").error(),
                            "unexpected compression level, use one of 'fastest', 'better', 'best', 'default'"));

  auto frame = [](std::optional<bool> checksum, std::string_view data, int level = 3) {
    auto enc = quarnzstd::NewZstdEncoder(level, checksum);
    testsupport::ResponseRecorder w;
    enc->Reset(&w);
    // Without a write, Close alone has to produce the frame, since a client that was told the body
    // is zstd cannot decode zero bytes.
    if (!data.empty()) {
      EXPECT_TRUE(enc->Write(data).ok());
    }
    EXPECT_FALSE(enc->Close());
    return w.body;
  };
  // A full frame for an empty body.
  std::string empty = frame(std::nullopt, "");
  EXPECT_GT(empty.size(), 0u);
  EXPECT_EQ(Unzstd(empty), "");
  // The checksum flag (bit 2 of the frame header descriptor).
  EXPECT_TRUE(static_cast<unsigned char>(frame(std::nullopt, "abc")[4]) & 4);
  EXPECT_FALSE(static_cast<unsigned char>(frame(false, "abc")[4]) & 4);
  // The window stays at 128 KiB at the best level.
  std::string big(1 << 20, 'q');
  std::string best = frame(std::nullopt, big, quarnzstd::LibraryLevel(quarnzstd::EncoderLevel::kBest));
  ZSTD_frameHeader fh{};
  ASSERT_EQ(ZSTD_getFrameHeader(&fh, best.data(), best.size()), 0u);
  // The body is 1 MiB, eight times the limit of 131072, so a window allowed to grow with the
  // content or the level would exceed it.
  EXPECT_LE(fh.windowSize, 131072u);
  EXPECT_EQ(Unzstd(best), big);

  struct Case {
    const char* input;
    const char* err;
  };
  const Case cases[] = {
      {"zstd better {\n level best\n}", "compression level already specified"},
      {"zstd {\n disable_checksum\n disable_checksum\n}", "checksum already specified"},
      {"zstd {\n bogus\n}", "unknown subdirective 'bogus'"},
      {"zstd a b", "wrong argument count"},
      {"zstd fast", "unexpected compression level"},
  };
  for (const Case& c : cases) {
    // Each case gets a new object, because the "already specified" errors depend on what was set
    // before. A level on the directive's line counts too, so "zstd better" refuses a second one in
    // its block.
    quarnzstd::Zstd z;
    EXPECT_TRUE(ErrorContains(quarnhttp::testing::UnmarshalQuarnfileText(c.input, z), c.err)) << c.input;
  }
  quarnzstd::Zstd z;
  ASSERT_FALSE(quarnhttp::testing::UnmarshalQuarnfileText("zstd {\n level best\n disable_checksum\n}", z));
  EXPECT_EQ(z.Level, "best");
  // disable_checksum has to store false, not leave the option empty, because empty means the
  // checksum is written.
  EXPECT_EQ(z.Checksum, std::optional<bool>(false));
}

}  // namespace
}  // namespace encode
