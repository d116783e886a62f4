/*
 * Drives the FastCGI client over a fake connection whose incoming bytes are fixed before the
 * request starts, so a test needs no server and no second thread. The usual path is to build the
 * application's records with Output, hand them to a FakeConn, run a Client method, and then look
 * at the bytes written, the parsed response, its body or the connection's closed state. Record and
 * pair encoding is checked down to single bytes, since the sizes, padding and closing records are
 * what the other side parses. The tests that stand in for an event loop share one piece of thread
 * state, the queue of closes waiting for the end of the pass, and must drain it before they
 * finish.
 */
#include "modules/quarnhttp/reverseproxy/fastcgi/client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/reverseproxy/body.h"
#include "modules/quarnhttp/reverseproxy/fastcgi/fcgi_test_support.h"
#include "modules/quarnhttp/reverseproxy/fastcgi/record.h"
#include "platform/task/blocking.h"

namespace fastcgi {
namespace {

using testsupport::FakeConn;
using testsupport::Output;
using testsupport::ParseRecords;
using testsupport::RecordingCore;

// Bytes as lower-case hex pairs with a space between them, so an expectation reads like a wire
// dump. The loop variable is unsigned because a negative char shifted right would index before the
// digit table.
std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Reads b until Read fails and returns what came before that. The end of the stream is turned into
// an empty Error, so a caller can tell a clean end from a failure by testing err. With err null a
// failure looks the same as a clean end, so tests that care about the ending pass one.
std::string ReadBody(http::Body& b, Error* err = nullptr) {
  std::string out;
  char buf[3];  // small reads cross every record and buffer boundary
  for (;;) {
    auto r = b.Read(buf, sizeof buf);
    if (!r.ok()) {
      if (err) *err = r.error() == net::ErrEOF() ? Error{} : r.error();
      return out;
    }
    out.append(buf, *r);
  }
}

// The single pair takes 1 + 1 length bytes, 14 for the name and 1 for the value, 17 in all, padded
// to 24. The whole request is then 16 (begin) + 8 + 24 (params) + 8 + 8 (the two empty records) =
// 64 bytes.
TEST(FastCGIRecord, RequestWithoutBodyOnTheWire) {
  auto conn = std::make_shared<FakeConn>(Output().End());
  Client c(conn, 1, false, logger::Logger());
  EnvVars env{{"CONTENT_LENGTH", "0"}};
  ASSERT_TRUE(c.Do(env, nullptr).ok());
  const std::string& w = conn->written;
  // Guards the subtractions below: on a shorter string size() - 16 would wrap around and substr
  // would throw instead of failing the expectation.
  ASSERT_GE(w.size(), 32u);
  // Version 1, type 1 (begin-request), id 1, content length 8 and no padding. The content follows:
  // role 1 (responder), then a flags byte of 0, which leaves the keep-connection bit unset, and
  // five reserved bytes.
  EXPECT_EQ(Hex(w.substr(0, 16)), "01 01 00 01 00 08 00 00 00 01 00 00 00 00 00 00");
  EXPECT_EQ(w.size() % 8, 0u);
  EXPECT_EQ(Hex(w.substr(w.size() - 16, 8)), "01 04 00 01 00 00 00 00");  // params end
  EXPECT_EQ(Hex(w.substr(w.size() - 8)), "01 05 00 01 00 00 00 00");      // stdin end
  auto recs = ParseRecords(w);
  ASSERT_TRUE(recs.ok());
  ASSERT_EQ(recs->size(), 4u);  // begin, params, params end, stdin end
}

// The body is cut at 65500 bytes a record and each record is padded to a multiple of 8: 65500
// leaves a remainder of 4 and takes 4, a single byte takes 7. One byte over the limit starts a
// second record, and 200000 splits into 3 * 65500 + 3500. The empty record that ends stdin comes
// last and needs no padding.
TEST(FastCGIRecord, StdinRecordSizes) {
  struct Case {
    size_t body;
    std::vector<std::pair<size_t, size_t>> stdin_records;  // content, padding
  };
  for (const Case& tc : std::vector<Case>{{65500, {{65500, 4}, {0, 0}}},
                                          {65501, {{65500, 4}, {1, 7}, {0, 0}}},
                                          {1, {{1, 7}, {0, 0}}},
                                          {200000, {{65500, 4}, {65500, 4}, {65500, 4}, {3500, 4}, {0, 0}}}}) {
    auto conn = std::make_shared<FakeConn>(Output().End());
    Client c(conn, 1, false, logger::Logger());
    std::string data(tc.body, 'x');
    // 65500 is not a multiple of 26 (remainder 6), so the second record starts with 'g' and the
    // third with 'm'. Records sent twice or in the wrong order therefore change the joined text,
    // which a body of equal bytes would hide.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 26);
    http::StringBody body(data);
    EnvVars env{{"CONTENT_LENGTH", std::to_string(tc.body)}};
    ASSERT_TRUE(c.Do(env, &body).ok());
    auto recs = ParseRecords(conn->written);
    ASSERT_TRUE(recs.ok()) << recs.error().Message();
    std::vector<std::pair<size_t, size_t>> got;
    std::string sent;
    for (const auto& r : *recs) {
      if (r.header.type != kTypeStdin) continue;
      got.emplace_back(r.header.content_length, r.header.padding_length);
      sent += r.content;
    }
    EXPECT_EQ(got, tc.stdin_records) << tc.body;
    EXPECT_EQ(sent, data);
  }
}

// Lengths up to 127 take one byte. From 128 on they take four, high byte first, with the top bit
// set as the mark of the long form: 65536 is 00 01 00 00 and goes out as 80 01 00 00. That bit
// leaves 31 for the value, so 0x7fffffff is the largest length that can be sent.
TEST(FastCGIRecord, PairLengths) {
  struct Case {
    size_t n;
    std::string hex;
  };
  for (const Case& tc : std::vector<Case>{{0, "00"}, {127, "7f"}, {128, "80 00 00 80"}, {65536, "80 01 00 00"},
                                          {0x7fffffff, "ff ff ff ff"}}) {
    std::string out;
    AppendPairLength(out, static_cast<uint32_t>(tc.n));
    EXPECT_EQ(Hex(out), tc.hex) << tc.n;
    EXPECT_EQ(PairLengthSize(tc.n), out.size());
  }
  std::string name128(128, 'N');
  std::string enc;
  AppendPair(enc, name128, "v");
  // Both lengths come before the name and the value, each in its own form: four bytes for the name
  // of 128, then one byte for the value of 1.
  EXPECT_EQ(Hex(enc.substr(0, 5)), "80 00 00 80 01");
}

TEST(FastCGIRecord, LongValueIsCutAndEveryPairArrives) {
  // A value too long for a record is cut to 65492 - name length; the pair then
  // fills a params record of its own. Many pairs spill over several records.
  EnvVars env{{"CONTENT_LENGTH", "0"}, {"HTTP_BIG", std::string(70000, 'b')}};
  // These pairs take 47 to 50 bytes each, 148890 together, so they need at least three records.
  // The long pair's own record and the empty one that ends the params come on top, which is why
  // the count below must exceed 3.
  for (int i = 0; i < 3000; i++) env["VAR_" + std::to_string(i)] = std::string(40, 'v');
  auto conn = std::make_shared<FakeConn>(Output().End());
  Client c(conn, 1, false, logger::Logger());
  ASSERT_TRUE(c.Do(env, nullptr).ok());
  auto recs = ParseRecords(conn->written);
  ASSERT_TRUE(recs.ok());
  std::string params;
  int n_params = 0;
  for (const auto& r : *recs) {
    if (r.header.type != kTypeParams) continue;
    EXPECT_LE(r.content.size(), kMaxWrite);
    params += r.content;
    n_params++;
  }
  EXPECT_GT(n_params, 3);
  // The contents are joined before decoding, so the check does not depend on where the pairs were
  // divided among records.
  auto pairs = DecodePairs(params);
  ASSERT_TRUE(pairs.ok());
  EnvVars got(pairs->begin(), pairs->end());
  EnvVars want = env;
  want["HTTP_BIG"] = std::string(65492 - 8, 'b');
  EXPECT_EQ(got, want);
  // The first 8 is the name HTTP_BIG, the second the room set aside for two four-byte lengths.
  // This name's length needs only one byte, so the encoded pair is 1 + 4 + 8 + 65484 = 65497
  // bytes, just under the limit.
  EXPECT_EQ(got["HTTP_BIG"].size() + 8 + 8, kMaxWrite);
}

TEST(FastCGIRecord, DecodePairsRefusesTruncation) {
  // The first string has a name length and no value length. The third promises 3 + 1 bytes and
  // brings two; its literal is split because a and b are hex digits and would otherwise be read as
  // part of the \x01 escape.
  for (std::string bad : {std::string("\x05"), std::string("\x80\x00"), std::string("\x03\x01" "ab"),
                          std::string("\x80\x00\x00\x10\x01" "abc")}) {
    EXPECT_FALSE(DecodePairs(bad).ok()) << Hex(bad);
  }
}

// The length is settled before the first record goes out, so a refused request leaves the
// connection untouched. Missing, empty and -1 all count as unknown; text that does not parse, or
// does not fit 64 bits, is reported as invalid with the conversion error attached.
TEST(FastCGIClient, UnknownOrBadLengthIs411AndSendsNothing) {
  struct Case {
    std::optional<std::string> length;
    std::string message;
  };
  std::string unknown =
      "request body has no known length; increase request_buffers so the body can be buffered in full to "
      "determine it";
  for (const Case& tc : std::vector<Case>{
           {std::nullopt, unknown},
           {"", unknown},
           {"-1", unknown},
           {"abc", "request body length is not a valid CONTENT_LENGTH: strconv.ParseInt: parsing \"abc\": "
                   "invalid syntax"},
           {"99999999999999999999", "request body length is not a valid CONTENT_LENGTH: strconv.ParseInt: "
                                    "parsing \"99999999999999999999\": value out of range"}}) {
    auto conn = std::make_shared<FakeConn>(Output().End());
    Client c(conn, 1, false, logger::Logger());
    EnvVars env;
    // An empty optional leaves the variable out of the environment altogether, which is a
    // different input from a variable set to "".
    if (tc.length) env["CONTENT_LENGTH"] = *tc.length;
    auto r = c.Do(env, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(quarnhttp::StatusOf(r.error()), 411);
    const auto* he = quarnhttp::FindHandlerError(r.error());
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(he->Err.Message(), tc.message);
    // An empty optional compares unequal to any string, so the missing length reaches the second
    // branch together with "" and "-1". The out-of-range case is matched by its message alone.
    if (tc.length == "abc") {
      EXPECT_TRUE(errors::Is(r.error(), ErrInvalidContentLength()));
    } else if (tc.length != "99999999999999999999") {
      EXPECT_TRUE(errors::Is(r.error(), ErrBodyLengthUnknown()));
    }
    EXPECT_TRUE(conn->written.empty());
  }
}

// An explicit Status decides, even next to a Location; Location alone means 302, and neither means
// 200. The status text is the header's value as sent, or just the number when the number was
// chosen for it. 99 and 1000, on either side of the three-digit codes, fail with 502, as does a
// negative one.
TEST(FastCGIClient, StatusFromHeaders) {
  struct Case {
    std::string head;
    int status;           // 0: the request fails
    std::string status_text;
    int http_status = 0;  // the failure's status, when it has one
  };
  for (const Case& tc : std::vector<Case>{
           {"Status: 404 Not Found\r\n\r\n", 404, "404 Not Found"},
           {"Status: 404\r\n\r\n", 404, "404"},
           {"Status: abc\r\n\r\n", 0, ""},
           {"Location: /elsewhere\r\n\r\n", 302, "302"},
           {"Location: /x\r\nStatus: 201 Created\r\n\r\n", 201, "201 Created"},
           {"Content-Type: text/plain\r\n\r\n", 200, "200"},
           {"Status: 1000\r\n\r\n", 0, "", 502},
           {"Status: 99 Low\r\n\r\n", 0, "", 502},
           {"Status: -200\r\n\r\n", 0, "", 502},
       }) {
    auto conn = std::make_shared<FakeConn>(Output().Stdout(tc.head).End());
    Client c(conn, 1, false, logger::Logger());
    EnvVars env;
    auto r = c.Get(env, nullptr, 0);
    if (tc.status == 0) {
      EXPECT_FALSE(r.ok()) << tc.head;
      // EXPECT lets the loop go on after a request that wrongly succeeded, so ok() is asked again
      // before the error is touched. The case "abc" names no status and is only required to fail.
      if (!r.ok() && tc.http_status != 0) {
        EXPECT_EQ(quarnhttp::StatusOf(r.error()), tc.http_status) << tc.head;
      }
      continue;
    }
    ASSERT_TRUE(r.ok()) << tc.head << r.error().Message();
    EXPECT_EQ((*r)->status_code, tc.status) << tc.head;
    EXPECT_EQ((*r)->status, tc.status_text) << tc.head;
  }
}

TEST(FastCGIClient, HeaderBlockForms) {
  // Headers without the empty line, continuation lines, and a bad line.
  {
    // The output stops in the middle of the header block, without even a line end after the last
    // field. The end of the output then closes the block, the unfinished line still counts as a
    // field, and the body is empty.
    auto conn = std::make_shared<FakeConn>(Output().Stdout("Status: 404\r\nX-A: 1").End());
    Client c(conn, 1, false, logger::Logger());
    EnvVars env;
    auto r = c.Get(env, nullptr, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->status_code, 404);
    EXPECT_EQ((*r)->header.Get("X-A"), "1");
    EXPECT_EQ(ReadBody(*(*r)->body), "");
  }
  {
    // A line that starts with a space or tab continues the field before it, its leading blanks
    // folded into one space: a, b and c become "a b c". Bare \n and \r\n may be mixed, and a
    // repeated name keeps both values in order.
    auto conn = std::make_shared<FakeConn>(Output().Stdout("x-long: a\r\n  b\r\n\tc\nx-long: d\n\nbody").End());
    Client c(conn, 1, false, logger::Logger());
    EnvVars env;
    auto r = c.Get(env, nullptr, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->header.Values("X-Long"), (std::vector<std::string>{"a b c", "d"}));
    EXPECT_EQ(ReadBody(*(*r)->body), "body");
  }
  // Lines cut across records, and a line longer than the reader's buffer: the
  // same fields whichever way the output arrives.
  const std::string big(5000, 'z');
  const std::string head = "Status: 201 Made\r\nx-a: one\r\n  two\r\nX-Big: " + big + "\r\nX-B:  b \r\n\r\nrest";
  // With 1 every line end and field is split between records, while 65535, the most a 16-bit
  // content length can state, holds the whole output in one. The 5000-byte value exceeds the
  // reader's default buffer of 4096 at every size, so its line has to be gathered in pieces.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4095}, size_t{65535}}) {
    auto conn = std::make_shared<FakeConn>(Output().Stdout(head, chunk).End());
    Client c(conn, 1, false, logger::Logger());
    EnvVars env;
    auto r = c.Get(env, nullptr, 0);
    ASSERT_TRUE(r.ok()) << chunk;
    EXPECT_EQ((*r)->status_code, 201) << chunk;
    EXPECT_EQ((*r)->header.Get("X-A"), "one two") << chunk;
    EXPECT_EQ((*r)->header.Get("X-Big"), big) << chunk;
    EXPECT_EQ((*r)->header.Get("X-B"), "b") << chunk;
    EXPECT_EQ(ReadBody(*(*r)->body), "rest") << chunk;
  }
  // One bad line fails the whole response, even after a good one. The line with a leading space is
  // bad because it has no field before it to continue. The 70-character names check that long
  // names get the same character test as short ones.
  for (std::string bad : {std::string("no colon here\r\n\r\n"), std::string(" leading: space\r\n\r\n"),
                          std::string("bad key: v\r\n\r\n"), std::string(": empty name\r\n\r\n"),
                          std::string("X-A: 1\r\nbad(key): v\r\n\r\n"),
                          std::string(70, 'k') + " x: long name with a space\r\n\r\n",
                          std::string(70, 'k') + "\"q: long name with a quote\r\n\r\n"}) {
    auto conn = std::make_shared<FakeConn>(Output().Stdout(bad).End());
    Client c(conn, 1, false, logger::Logger());
    EnvVars env;
    EXPECT_FALSE(c.Get(env, nullptr, 0).ok()) << bad;
  }
}

TEST(FastCGIClient, FieldNamesAreCanonicalAndResponsesInARowKeepNothingOfEachOther) {
  // Responses of one thread in a row, each with its own names, values and status:
  // every response carries exactly the fields of its own header block, under the
  // names' canonical forms (names longer than a usual one included).
  const std::string long_name(70, 'q');
  // Canonical form raises the first letter and each letter after a hyphen and lowers the rest.
  // Other punctuation starts no new word, so x-a-b_c.d becomes X-A-B_c.d.
  const std::string long_canonical = "Q" + std::string(69, 'q');
  struct Case {
    std::string head;
    std::vector<std::pair<std::string, std::string>> fields;  // in order
    int status;
  };
  // The order matters. The second block repeats the first, later ones have other fields, fewer or
  // none at all, and the last is the first with one field added. A field left over from an earlier
  // response, or a match made on only part of a block, would show in the lists compared below.
  const std::vector<Case> cases{
      {"X-Powered-By: PHP\r\ncontent-type: text/html; charset=UTF-8\r\n\r\n",
       {{"X-Powered-By", "PHP"}, {"Content-Type", "text/html; charset=UTF-8"}}, 200},
      {"X-Powered-By: PHP\r\ncontent-type: text/html; charset=UTF-8\r\n\r\n",
       {{"X-Powered-By", "PHP"}, {"Content-Type", "text/html; charset=UTF-8"}}, 200},
      {"CONTENT-TYPE: text/plain\r\nStatus: 404 Gone\r\n\r\n",
       {{"Content-Type", "text/plain"}, {"Status", "404 Gone"}}, 404},
      {"x-powered-by: PHP\r\n\r\n", {{"X-Powered-By", "PHP"}}, 200},
      {"\r\n", {}, 200},
      {long_name + ": v\r\nx-a-b_c.d: 1\r\nLocation: /l\r\n\r\n",
       {{long_canonical, "v"}, {"X-A-B_c.d", "1"}, {"Location", "/l"}}, 302},
      {"X-Powered-By: PHP\r\ncontent-type: text/html; charset=UTF-8\r\nX-Extra: e\r\n\r\n",
       {{"X-Powered-By", "PHP"}, {"Content-Type", "text/html; charset=UTF-8"}, {"X-Extra", "e"}}, 200},
  };
  for (const Case& tc : cases) {
    auto conn = std::make_shared<FakeConn>(Output().Stdout(tc.head + "body").End());
    Client c(conn, 1, false, logger::Logger());
    EnvVars env;
    auto r = c.Get(env, nullptr, 0);
    ASSERT_TRUE(r.ok()) << tc.head << r.error().Message();
    const http::Response& resp = **r;
    EXPECT_EQ(resp.status_code, tc.status) << tc.head;
    // The header block carries no HTTP version and these declare no length, so the version stays
    // zero and empty and the length is -1, unknown. A value carried over from an earlier response
    // would show here.
    EXPECT_EQ(resp.proto_major, 0) << tc.head;
    EXPECT_TRUE(resp.proto.empty()) << tc.head;
    EXPECT_EQ(resp.content_length, -1) << tc.head;
    EXPECT_TRUE(resp.transfer_encoding.empty()) << tc.head;
    std::vector<std::pair<std::string, std::string>> got;
    // Reading by index keeps the order and any repeated names, which lookups by name would not
    // reveal.
    for (size_t i = 0; i < resp.header.Size(); i++) got.emplace_back(resp.header.At(i).key, resp.header.At(i).value);
    EXPECT_EQ(got, tc.fields) << tc.head;
    EXPECT_EQ(ReadBody(*resp.body), "body") << tc.head;
  }
}

TEST(FastCGIClient, HeaderBlockIsBounded) {
  std::string head;
  while (head.size() <= kMaxResponseHeaderBytes) head += "X-Filler: " + std::string(1000, 'f') + "\r\n";
  // Each filler line is 10 + 1000 + 2 = 1012 bytes, so the loop stops at 1037 lines, 1049444
  // bytes, just past the limit of 1048576. No single line comes near the limit: it is the running
  // total that must be refused.
  auto conn = std::make_shared<FakeConn>(Output().Stdout(head + "\r\n").End());
  Client c(conn, 1, false, logger::Logger());
  EnvVars env;
  auto r = c.Get(env, nullptr, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "fcgi: response header block too large");
  // One endless line as well.
  auto conn2 = std::make_shared<FakeConn>(Output().Stdout("X: " + std::string(kMaxResponseHeaderBytes + 10, 'y')).End());
  // This line never ends, so the limit has to apply while the line is still being gathered and not
  // only once it is complete.
  Client c2(conn2, 1, false, logger::Logger());
  EXPECT_FALSE(c2.Get(env, nullptr, 0).ok());
}

// A declared length bounds the body and makes an early end an error. It is ignored for HEAD, 204
// and 304, when it does not parse, and when the body is chunked; content_length is then -1 and the
// body runs to the end of the output or of the chunks. Chunk extensions and trailers are dropped,
// and bytes decoded before a broken chunk are still delivered ahead of the error.
TEST(FastCGIClient, BodyReaders) {
  struct Case {
    std::string method;
    std::string out;
    std::string body;
    std::string error;  // "" for a clean end
    int64_t content_length;
  };
  for (const Case& tc : std::vector<Case>{
           {"GET", "Content-Length: 5\r\n\r\nhelloSURP", "hello", "", 5},
           {"GET", "Content-Length: 10\r\n\r\nshort!", "short!", "unexpected EOF", 10},
           {"HEAD", "Content-Length: 10\r\n\r\nabc", "abc", "", -1},
           {"GET", "Status: 204\r\nContent-Length: 10\r\n\r\nabc", "abc", "", -1},
           {"GET", "Status: 304\r\nContent-Length: 1\r\n\r\nabc", "abc", "", -1},
           {"GET", "Content-Length: nope\r\n\r\nabc", "abc", "", -1},
           {"GET", "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n3\r\nabc\r\n4;x=y\r\ndefg\r\n0\r\nT: v\r\n\r\n",
            "abcdefg", "", -1},
           {"GET", "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n", "abc", "malformed chunked encoding", -1},
           {"GET", "Transfer-Encoding: chunked\r\n\r\n5\r\nab", "ab", "unexpected EOF", -1},
           {"GET", "\r\nplain body", "plain body", "", -1},
       }) {
    // Records of at most 7 bytes cut header lines, chunk sizes and body text at arbitrary places,
    // so no reader may count on finding a unit whole.
    auto conn = std::make_shared<FakeConn>(Output().Stdout(tc.out, 7).End());
    auto [log, core] = RecordingCore::Make();
    Client c(conn, 1, false, log);
    EnvVars env;
    auto r = tc.method == "HEAD" ? c.Head(env) : c.Get(env, nullptr, 0);
    ASSERT_TRUE(r.ok()) << tc.out;
    EXPECT_EQ((*r)->content_length, tc.content_length) << tc.out;
    Error err;
    EXPECT_EQ(ReadBody(*(*r)->body, &err), tc.body) << tc.out;
    EXPECT_EQ(err.Message(), tc.error) << tc.out;
    auto warns = core->With("discarding upstream response bytes beyond the declared Content-Length");
    // Five of the nine bytes in helloSURP are the body, which leaves a surplus of 4. It is counted
    // and logged once but never handed to the caller.
    if (tc.out.ends_with("SURP")) {
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(warns[0].fields["content_length"], "5");
      EXPECT_EQ(warns[0].fields["surplus_bytes"], "4");
    } else {
      EXPECT_TRUE(warns.empty());
    }
    // Every output here ends with its end-request record: read up to it, the
    // connection is closed already, and closing the body is no error.
    EXPECT_TRUE(conn->closed) << tc.out;
    // An Error is true when it holds a failure, so EXPECT_FALSE here means the close succeeded.
    EXPECT_FALSE((*r)->body->Close());
    EXPECT_TRUE(conn->closed);
  }
}

// The connection closes as soon as the end-request record is in, even with
// output still to be taken (the application's worker is free from then on); the
// body tells the proxy whether its next read waits for the connection.
TEST(FastCGIClient, ConnectionClosesAtEndRequest) {
  struct Case {
    std::string name;
    std::string out;
    bool closed_after_header;  // the whole output came with the header block
    bool ready_after_header;
  };
  const std::string head = "Content-Type: text/plain\r\n\r\n";
  // After the header block the reader takes an end-request record that is next and already
  // received, passing over padding and empty stdout records to find it. A stderr record in between
  // stops that, so the connection stays open until a later read goes through it. The first body
  // bytes arrive with the header in every case, so the body starts out ready.
  for (const Case& tc : std::vector<Case>{
           {"one record", Output().Stdout(head + "hello").End(), true, true},
           {"empty stdout record before the end", Output().Stdout(head + "hello").Raw(kTypeStdout, "", 0).End(),
            true, true},
           {"padded records", Output().Raw(kTypeStdout, head + "hello", 3).Raw(kTypeStdout, "", 5).End(), true, true},
           {"stderr before the end", Output().Stdout(head + "hello").Stderr("warn").End(), false, true},
           {"no end yet", Output().Stdout(head + "hello"), false, true},
       }) {
    SCOPED_TRACE(tc.name);
    auto conn = std::make_shared<FakeConn>(tc.out);
    Client c(conn, 1, false, logger::Logger());
    EnvVars env;
    auto r = c.Get(env, nullptr, 0);
    ASSERT_TRUE(r.ok());
    auto* ready = dynamic_cast<reverseproxy::ReadyBody*>((*r)->body.get());
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(conn->closed, tc.closed_after_header);
    EXPECT_EQ(ready->ReadReady(), tc.ready_after_header);
    char buf[64];
    // The buffer has room for more than the text, so one read takes all of hello and the reads
    // after it test only the ending.
    auto n = (*r)->body->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf, *n), "hello");
    Error err;
    EXPECT_EQ(ReadBody(*(*r)->body, &err), "");
    EXPECT_FALSE(err) << err.Message();
    // Read to its end the output needs the connection no more; without an
    // end-request record the body's close closes it.
    const bool ended = tc.name != "no end yet";
    EXPECT_EQ(conn->closed, ended);
    // Once the end-request record is in, no read can wait, so the body stays ready. Without it the
    // reader cannot know that nothing more will come and reports that the next read may wait.
    EXPECT_EQ(ready->ReadReady(), ended);
    EXPECT_FALSE((*r)->body->Close());
    EXPECT_TRUE(conn->closed);
  }
}

// A loop's thread, for the test's duration: what it defers runs at RunPassEnd.
struct OnLoopScope {
  struct Hook final : task::BlockingHook {
    void HandOff() override {}
  } hook;
  // The hook is registered by address, so the scope must stay where it was built; the tests that
  // need it only sometimes construct it in place inside a std::optional. Having a hook set is what
  // makes the thread count as a loop's, and HandOff has nothing to do here.
  OnLoopScope() { task::SetBlockingHook(&hook); }
  ~OnLoopScope() {
    // The hook goes first, so the thread is no longer a loop's when the leftovers run. Draining
    // the queue here keeps a deferred close from reaching into the next case or test.
    task::SetBlockingHook(nullptr);
    task::RunPassEnd();
  }
};

TEST(FastCGIClient, EndedConnectionClosesAtTheLoopsPassEnd) {
  const std::string out = Output().Stdout("Content-Type: text/plain\r\n\r\nhello").End();
  for (bool on_loop : {true, false}) {
    SCOPED_TRACE(on_loop ? "on a loop" : "off a loop");
    // Declared before the connection, client and response, so it is destroyed after them: a close
    // they defer while being destroyed is still run by the scope's destructor.
    std::optional<OnLoopScope> loop;
    if (on_loop) loop.emplace();
    auto conn = std::make_shared<FakeConn>(out);
    Client c(conn, 1, false, logger::Logger());
    EnvVars env;
    auto r = c.Get(env, nullptr, 0);
    ASSERT_TRUE(r.ok());
    // The end-request record came with the header block: off a loop the
    // connection is closed at once, on one when the pass ends.
    EXPECT_EQ(conn->closed, !on_loop);
    Error err;
    EXPECT_EQ(ReadBody(*(*r)->body, &err), "hello");
    EXPECT_FALSE(err) << err.Message();
    EXPECT_FALSE((*r)->body->Close());
    // Closing the body does not hurry the connection's close: on a loop it still waits for the end
    // of the pass.
    EXPECT_EQ(conn->closed, !on_loop);
    if (on_loop) task::RunPassEnd();
    EXPECT_TRUE(conn->closed);
  }
  // A connection handed over directly: the same rule.
  for (bool on_loop : {true, false}) {
    SCOPED_TRACE(on_loop ? "direct, on a loop" : "direct, off a loop");
    std::optional<OnLoopScope> loop;
    if (on_loop) loop.emplace();
    auto conn = std::make_shared<FakeConn>("");
    CloseAtPassEnd(conn);
    EXPECT_EQ(conn->closed, !on_loop);
    task::RunPassEnd();
    EXPECT_TRUE(conn->closed);
  }
  // The exchange's end and the request's end both hand the connection over in
  // one pass (with another exchange's between them): each is closed once.
  {
    // The order a, b, a, b matters: a check against only the last queued connection would let both
    // through twice.
    OnLoopScope loop;
    auto a = std::make_shared<FakeConn>("");
    auto b = std::make_shared<FakeConn>("");
    CloseAtPassEnd(a);
    CloseAtPassEnd(b);
    CloseAtPassEnd(a);
    CloseAtPassEnd(b);
    EXPECT_EQ(a->closes, 0);
    task::RunPassEnd();
    EXPECT_EQ(a->closes, 1);
    EXPECT_EQ(b->closes, 1);
    // A later pass starts from an empty queue.
    CloseAtPassEnd(a);
    task::RunPassEnd();
    // Repeats are dropped within one pass only. The connection handed over again in a later pass
    // is closed again, which brings its count to 2.
    EXPECT_EQ(a->closes, 2);
  }
}

TEST(FastCGIClient, StderrIsLoggedOnCloseByStatus) {
  struct Case {
    std::string status;
    bool capture;
    int entries;
    logger::Level level;
  };
  // The level follows the response's status: an error for 500, a warning for 200. With capture off
  // nothing is logged, so the level in the third case is never compared.
  for (const Case& tc : std::vector<Case>{{"500", true, 1, logger::Level::kError},
                                          {"200", true, 1, logger::Level::kWarn},
                                          {"500", false, 0, logger::Level::kError}}) {
    // Stderr records sit before the header block and in the middle of the body. Neither may leak
    // into the output: the body must join to body, and the two stderr pieces to one text in the
    // order they came.
    auto out = Output().Stderr("PHP Warning: x").Stdout("Status: " + tc.status + "\r\n\r\nbo").Stderr(" more").Stdout("dy").End();
    auto conn = std::make_shared<FakeConn>(out);
    auto [log, core] = RecordingCore::Make();
    Client c(conn, 1, tc.capture, log);
    EnvVars env;
    auto r = c.Get(env, nullptr, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(ReadBody(*(*r)->body), "body");
    EXPECT_TRUE(core->With("stderr").empty());  // only on close
    (*r)->body->Close();
    auto lines = core->With("stderr");
    ASSERT_EQ(lines.size(), static_cast<size_t>(tc.entries));
    if (tc.entries == 1) {
      EXPECT_EQ(lines[0].level, tc.level);
      EXPECT_EQ(lines[0].fields["body"], "PHP Warning: x more");
    }
  }
}

TEST(FastCGIClient, StderrIsBounded) {
  Output out;
  for (int i = 0; i < 4; i++) out.Stderr(std::string(60000, 'e'));
  out.Stdout("Status: 500\r\n\r\n").End();
  auto conn = std::make_shared<FakeConn>(out.bytes);
  auto [log, core] = RecordingCore::Make();
  Client c(conn, 1, true, log);
  EnvVars env;
  auto r = c.Get(env, nullptr, 0);
  ASSERT_TRUE(r.ok());
  ReadBody(*(*r)->body);
  (*r)->body->Close();
  auto lines = core->With("stderr");
  ASSERT_EQ(lines.size(), 1u);
  // The bound covers all records together: the first 60000 bytes are kept, then 5536 of the second
  // record, 65536 in all. The remaining 174464 of the 240000 are only counted.
  EXPECT_EQ(lines[0].fields["body"].size(), kMaxStderrBytes);
  EXPECT_EQ(lines[0].fields["dropped_bytes"], std::to_string(240000 - kMaxStderrBytes));
}

TEST(FastCGIClient, HostileRecords) {
  struct Case {
    std::string name;
    std::string bytes;
    bool request_fails;
    std::string error;  // of the request or of the body
  };
  std::string bad_version = Output().Stdout("Status: 200\r\n\r\nab").bytes;
  std::string v2 = bad_version;
  v2[16 + 8 + 0] = 2;  // not reached: the first record decides
  // A bad version in the very first record leaves no header block to parse, so the request itself
  // fails. In the other cases the header block is complete before the damage, so the request
  // succeeds and the body reports how the output ended.
  std::string bad_first = Output().Stdout("Status: 200\r\n\r\n").bytes;
  bad_first[0] = 2;
  std::string later_bad = Output().Stdout("Status: 200\r\n\r\n").Stdout("abc").End();
  // The first record takes 8 header bytes, 15 of content and 1 of padding, so the second begins at
  // offset 24.
  later_bad[24] = 9;  // version byte of the second stdout record
  std::string truncated = Output().Stdout("Status: 200\r\n\r\nabcdef").bytes;
  truncated.resize(truncated.size() - 6);  // cut inside the content
  // The length is given because the literal holds a zero byte, at which a plain C string would
  // end. These are the first 3 of a header's 8 bytes. A connection that ends there or inside a
  // record's content gives an unexpected EOF, while one that ends between records, as in no_end,
  // is a clean end.
  std::string cut_header = Output().Stdout("Status: 200\r\n\r\n").bytes + std::string("\x01\x06\x00", 3);
  std::string no_end = Output().Stdout("Status: 200\r\n\r\nxyz").bytes;
  for (const Case& tc : std::vector<Case>{
           {"bad version first", bad_first, true, "fcgi: invalid header version"},
           {"bad version later", later_bad, false, "fcgi: invalid header version"},
           {"truncated content", truncated, false, "unexpected EOF"},
           {"truncated header", cut_header, false, "unexpected EOF"},
           {"connection ends without end record", no_end, false, ""},
       }) {
    auto conn = std::make_shared<FakeConn>(tc.bytes);
    Client c(conn, 1, false, logger::Logger());
    EnvVars env;
    auto r = c.Get(env, nullptr, 0);
    if (tc.request_fails) {
      ASSERT_FALSE(r.ok()) << tc.name;
      EXPECT_EQ(r.error().Message(), tc.error) << tc.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << tc.name << ": " << r.error().Message();
    Error err;
    ReadBody(*(*r)->body, &err);
    EXPECT_EQ(err.Message(), tc.error) << tc.name;
  }
}

TEST(FastCGIClient, UnknownRecordTypesAreOutputAndPaddingIsSkipped) {
  Output out;
  // 255 is the most a one-byte padding length can state. Padding not skipped in full would be read
  // as the next record's header, and content of type 11 joins the body as if it were stdout.
  out.Stdout("Status: 201\r\n\r\n").Raw(kTypeStdout, "a", 255).Raw(11, "b", 3).Stdout("c").End();
  auto conn = std::make_shared<FakeConn>(out.bytes);
  Client c(conn, 1, false, logger::Logger());
  EnvVars env;
  auto r = c.Get(env, nullptr, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->status_code, 201);
  EXPECT_EQ(ReadBody(*(*r)->body), "abc");
}

TEST(FastCGIClient, MethodsAndContentVariables) {
  struct Case {
    std::string method;
    std::string want;
  };
  // Post never sends GET or an empty method: both become POST, and other methods are only put in
  // upper case. An empty content type falls back to the URL-encoded form. The variables are
  // written into the caller's map as well as sent, so both are checked.
  for (const Case& tc : std::vector<Case>{{"get", "POST"}, {"", "POST"}, {"put", "PUT"}, {"DELETE", "DELETE"}}) {
    auto conn = std::make_shared<FakeConn>(Output().Stdout("\r\n").End());
    Client c(conn, 1, false, logger::Logger());
    EnvVars env;
    http::StringBody body("a=1");
    ASSERT_TRUE(c.Post(env, tc.method, "", &body, 3).ok());
    EXPECT_EQ(env["REQUEST_METHOD"], tc.want);
    EXPECT_EQ(env["CONTENT_TYPE"], "application/x-www-form-urlencoded");
    EXPECT_EQ(env["CONTENT_LENGTH"], "3");
    auto sent = testsupport::SentRequest(conn->written);
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(sent->params["REQUEST_METHOD"], tc.want);
    EXPECT_EQ(sent->stdin_data, "a=1");
  }
  auto conn = std::make_shared<FakeConn>(Output().Stdout("\r\n").End());
  Client c(conn, 1, false, logger::Logger());
  EnvVars env;
  // Keys go out in the map's order, a before b, and the values of one key in the order given. The
  // space becomes + and the ampersand %26, so a value cannot be taken for a separator.
  ASSERT_TRUE(c.PostForm(env, {{"b", {"x y", "2"}}, {"a", {"&"}}}).ok());
  auto sent = testsupport::SentRequest(conn->written);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->stdin_data, "a=%26&b=x+y&b=2");
  // The length must count the encoded form, 15 bytes here, not the raw values.
  EXPECT_EQ(sent->params["CONTENT_LENGTH"], std::to_string(sent->stdin_data.size()));
}

TEST(FastCGIClient, WriteFailureIsReturned) {
  // A complete answer is waiting, so a client that went on to read after the failed write would
  // not return the connection's own write error, which is expected unchanged.
  auto conn = std::make_shared<FakeConn>(Output().End());
  conn->fail_writes = true;
  Client c(conn, 1, false, logger::Logger());
  EnvVars env;
  auto r = c.Get(env, nullptr, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "broken pipe");
}

}  // namespace
}  // namespace fastcgi
