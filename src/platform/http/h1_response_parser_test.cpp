/*
 * Feeds response messages held in strings to the parser and checks the status, fields, body and
 * errors that come out. Read plays the connection for most tests: it resets a parser, calls
 * ParseHead until the head is done, then ParseBody until the message is done or the input ends,
 * and gathers the results in an Outcome. Table tests repeat one message under several read sizes,
 * and in places several body rooms, because neither may change the result. The recycled-response
 * and zero-room tests call the parser directly, since Read makes a fresh Response each time and
 * needs some room to make progress.
 */
#include "platform/http/h1_response_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/http/client.h"
#include "platform/http/header.h"

namespace http {
namespace {

using Step = H1ResponseParser::Step;

// What one run of Read leaves. The framing values are set only once the head is complete, so a
// message refused in its head keeps the defaults for chunked, length and keep_alive.
struct Outcome {
  bool ok = false;
  std::string error;  // the parser's reason when !ok
  bool over_limit = false;
  Response r;
  std::string body;
  bool chunked = false;
  int64_t length = -1;  // ContentLength, -1 when none
  bool keep_alive = false;
  bool until_eof = false;  // ended by the connection's end
  size_t left = 0;         // bytes behind the message, untouched
};

// Runs the parser over wire as a connection would: input arriving feed bytes
// at a time into a buffer the parser consumes from, the body copied into
// pieces of at most room bytes, then the connection's end.
Outcome Read(std::string_view wire, size_t feed, size_t room, bool head = false, size_t limit = 1024) {
  Outcome o;
  H1ResponseParser p;
  // The parser keeps this pointer and writes into o.r line by line, so a refused message may leave
  // a partly filled Response. o is declared before p and so outlives it.
  p.Reset(&o.r, head, limit);
  std::string buf;
  size_t fed = 0;
  // Delivers the next read; false stands for the connection's end. Eleven bytes with feed 5 arrive
  // as 5, 5 and 1.
  auto more = [&] {
    if (fed == wire.size()) return false;
    size_t n = std::min(feed, wire.size() - fed);
    buf.append(wire.substr(fed, n));
    fed += n;
    return true;
  };
  // Also used when the input simply ran out. The parser has no reason to report then, so an empty
  // error tells a truncated message from a refused one.
  auto fail = [&] {
    o.error = std::string(p.Error());
    o.over_limit = p.HeaderLimitExceeded();
    return o;
  };
  for (;;) {
    size_t n = 0;
    Step st = p.ParseHead(buf, &n);
    // ParseHead starts at the front of its input on each call, so lines already taken must go even
    // when it wants more; otherwise the status line would be read again as a field. After kDone,
    // what stays in buf is the start of the body.
    buf.erase(0, n);
    if (st == Step::kError) return fail();
    if (st == Step::kDone) break;
    if (!more()) return fail();  // truncated head: error stays empty
  }
  o.chunked = p.Chunked();
  // The declared length, reported even where no body follows, as in a 204 or an answer to HEAD.
  o.length = p.ContentLength() ? static_cast<int64_t>(*p.ContentLength()) : -1;
  // Must be asked before PutEOF. KeepAlive is false while the body runs to the connection's end,
  // but PutEOF moves the state to done, and an HTTP/1.1 message without "close" would then answer
  // true.
  o.keep_alive = p.KeepAlive();
  // room must be at least 1 when body bytes are expected: with 0 the parser would stay blocked and
  // the loop below would never end.
  std::string piece(room, '\0');
  // A message without a body (204, HEAD, length 0) is done with its head and skips this loop.
  while (!p.Done()) {
    size_t n = 0, got = 0;
    Step st = p.ParseBody(buf, piece.data(), room, &n, &got);
    buf.erase(0, n);
    // Appended before the step is looked at, because the call that finishes or fails may also have
    // produced body bytes.
    o.body.append(piece.data(), got);
    if (st == Step::kError) return fail();
    if (st == Step::kDone) break;
    // Out of room: the same input again with the room emptied.
    if (got > 0 || p.Blocked()) continue;
    // Reached only when the parser copied nothing and is not blocked, so it really lacks input. No
    // more input then means the connection has ended.
    if (!more()) {
      // Read before PutEOF, which turns the until-the-end state into done.
      o.until_eof = p.NeedEOF();
      if (!p.PutEOF()) return fail();
      break;
    }
  }
  // Bytes the parser left in buf plus those never fed: the sum is the same for any feed, though
  // the split between the two differs.
  o.left = buf.size() + (wire.size() - fed);
  o.ok = true;
  return o;
}

// One message and what reading it must give. Rows that must fail leave status and body unchecked.
struct Case {
  const char* name;
  std::string wire;
  bool ok;
  int status = 0;
  std::string body = {};
  const char* error = "";  // a part of the parser's reason when !ok
  bool head = false;
};

// Each row is read 12 times, with 4 feeds and 3 rooms. Feed 1 splits every CRLF, chunk size and
// field between reads; 4096 delivers any of these messages at once.
TEST(H1ResponseParser, CasesReadTheSameWhateverTheSplit) {
  // The overflow rows sit where the next digit no longer fits. For the decimal length, n is
  // 9999999999999999999 after 19 digits, above (UINT64_MAX - 9) / 10, so the 20th is refused. For
  // the chunk size, n is 2^60 after 16 hex digits, above UINT64_MAX >> 4, so the 17th is. The NUL
  // row gives its length, 29, because a plain literal would end at the NUL. "folded length" names
  // no reason: its first line already fails as an empty Content-Length, before the folded line is
  // reached.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, 200, "hello"},
      {"length zero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, 200, ""},
      {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", true, 200, "abc"},
      {"same length listed", "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\n\r\nabc", true, 200, "abc"},
      {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", false, 0, "",
       "differing Content-Length"},
      {"differing lengths listed", "HTTP/1.1 200 OK\r\nContent-Length: 3, 4\r\n\r\nabcd", false, 0, "",
       "differing Content-Length"},
      {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\nabc", false, 0, "", "invalid Content-Length"},
      {"empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", false, 0, "", "invalid Content-Length"},
      {"empty list element", "HTTP/1.1 200 OK\r\nContent-Length: 3,,3\r\n\r\nabc", false, 0, "",
       "invalid Content-Length"},
      {"length overflow", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false, 0, "",
       "invalid Content-Length"},
      {"length then chunked", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       false, 0, "", "Transfer-Encoding with Content-Length"},
      {"chunked then length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       false, 0, "", "Content-Length with Transfer-Encoding"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", true,
       200, "hello world"},
      {"chunked any case, extensions", "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n5;a=b\r\nhello\r\nA ;x\r\n0123456789\r\n0\r\n\r\n",
       true, 200, "hello0123456789"},
      {"chunked with trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-Sum: 7\r\n\r\n", true,
       200, "hi"},
      {"chunked not last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", false, 0, "",
       "invalid Transfer-Encoding"},
      {"chunked twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       false, 0, "", "final transfer coding"},
      {"coding then chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
       true, 200, "z"},
      {"empty coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked,\r\n\r\n0\r\n\r\n", false, 0, "",
       "invalid Transfer-Encoding"},
      {"coding without chunked runs to the end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nraw bytes", true, 200,
       "raw bytes"},
      {"no framing runs to the end", "HTTP/1.1 200 OK\r\n\r\nall of it", true, 200, "all of it"},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, 0, "",
       "invalid chunk size"},
      {"chunk size with sign", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n", false, 0, "",
       "invalid chunk size"},
      {"chunk size 0x", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n", false, 0, "",
       "invalid chunk size"},
      {"chunk size leading space", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n", false, 0, "",
       "invalid chunk size"},
      {"chunk size junk after", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5 x\r\nhello\r\n", false, 0, "",
       "invalid chunk size"},
      {"chunk size overflow", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", false, 0, "",
       "chunk size too large"},
      {"chunk size empty", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", false, 0, "",
       "invalid chunk size"},
      {"chunk data overrun", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", false, 0, "",
       "not followed by CRLF"},
      {"chunk size bare LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\nab\r\n0\r\n\r\n", false, 0, "",
       "without CR"},
      {"chunk data bare LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\n0\r\n\r\n", false, 0, "",
       "not followed by CRLF"},
      {"bare LF in head", "HTTP/1.1 200 OK\nContent-Length: 1\n\nx", false, 0, "", "without CR"},
      {"bare LF after a field", "HTTP/1.1 200 OK\r\nContent-Length: 1\n\r\nx", false, 0, "", "without CR"},
      {"lone CR in a value", "HTTP/1.1 200 OK\r\nX-A: a\rb\r\nContent-Length: 0\r\n\r\n", false, 0, "",
       "invalid field value"},
      {"NUL in a value", std::string("HTTP/1.1 200 OK\r\nX-A: a\0b\r\n\r\n", 29), false, 0, "", "invalid field value"},
      {"folded line", "HTTP/1.1 200 OK\r\nX-A: a\r\n b\r\nContent-Length: 0\r\n\r\n", false, 0, "", "folded"},
      {"folded length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n 3\r\n\r\nabc", false, 0, "", ""},
      {"space before colon", "HTTP/1.1 200 OK\r\nContent-Length : 3\r\n\r\nabc", false, 0, "", "invalid field name"},
      {"no colon", "HTTP/1.1 200 OK\r\nContent-Length 3\r\n\r\nabc", false, 0, "", "invalid field name"},
      {"empty name", "HTTP/1.1 200 OK\r\n: x\r\n\r\n", false, 0, "", "invalid field name"},
      {"trailer folded", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: a\r\n b\r\n\r\n", false, 0, "",
       "folded"},
      {"HTTP/2 status line", "HTTP/2.0 200 OK\r\n\r\n", false, 0, "", "invalid status line"},
      {"lower-case protocol", "http/1.1 200 OK\r\n\r\n", false, 0, "", "invalid status line"},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", false, 0, "", "invalid status"},
      {"status without space", "HTTP/1.1 200OK\r\n\r\n", false, 0, "", "invalid status code"},
      {"status 099", "HTTP/1.1 099 Low\r\n\r\n", false, 0, "", "invalid status code"},
      {"no reason", "HTTP/1.1 204\r\n\r\n", true, 204, ""},
      {"control in reason", "HTTP/1.1 200 O\x01K\r\n\r\n", false, 0, "", "invalid reason"},
      {"empty line first", "\r\nHTTP/1.1 200 OK\r\n\r\n", false, 0, "", "invalid status line"},
      {"204 ignores its length", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", true, 204, ""},
      {"304 ignores chunked", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", true, 304, ""},
      {"1xx has no body", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", true, 103, ""},
      {"HEAD answer has no body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true, 200, "", "", true},
  };
  for (const Case& c : cases) {
    for (size_t feed : {size_t{1}, size_t{2}, size_t{5}, size_t{4096}}) {
      for (size_t room : {size_t{1}, size_t{3}, size_t{4096}}) {
        SCOPED_TRACE(std::string(c.name) + " feed " + std::to_string(feed) + " room " + std::to_string(room));
        Outcome o = Read(c.wire, feed, room, c.head);
        ASSERT_EQ(o.ok, c.ok) << o.error;
        if (!c.ok) {
          // A part of the reason is enough, and an empty c.error matches any reason. The next
          // check therefore matters: it demands that the parser refused the message rather than
          // ran out of input.
          EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
          EXPECT_FALSE(o.error.empty());
          continue;
        }
        EXPECT_EQ(o.r.status_code, c.status);
        EXPECT_EQ(o.body, c.body);
        // Nothing follows the message in these rows, so a leftover byte would mean that the parser
        // stopped early.
        EXPECT_EQ(o.left, 0u);
      }
    }
  }
}

TEST(H1ResponseParser, HeadFieldsStatusAndFraming) {
  // One head that needs each clean-up: a lower-case name, white space on both sides of a value,
  // and a field with no value. "NEXT" stands for a following message on the same connection.
  Outcome o = Read("HTTP/1.0 201 Created Here\r\ncontent-type:  text/plain \t\r\nX-Empty:\r\nContent-Length: 2\r\n"
                  "Connection: keep-alive\r\n\r\nokNEXT",
                  4096, 4096);
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.r.status, "201 Created Here");
  EXPECT_EQ(o.r.proto, "HTTP/1.0");
  EXPECT_EQ(o.r.proto_minor, 0);
  // Stops the test here if fields are missing, since At(0) and At(1) below rely on them. Fields
  // keep their order of arrival.
  ASSERT_EQ(o.r.header.Size(), 4u);
  EXPECT_EQ(o.r.header.At(0).key, "Content-Type");  // canonical keys, values without white space around
  EXPECT_EQ(o.r.header.At(0).value, "text/plain");
  EXPECT_EQ(o.r.header.At(1).key, "X-Empty");
  EXPECT_EQ(o.r.header.At(1).value, "");
  EXPECT_EQ(o.length, 2);
  EXPECT_TRUE(o.keep_alive);  // HTTP/1.0 asked for it
  EXPECT_EQ(o.body, "ok");
  EXPECT_EQ(o.left, 4u);  // the next message's bytes are not taken

  // "Upgrade, close" matches neither of the whole values ConnectionField tries first, so it goes
  // through the list path. Room 2 makes the three-byte chunk take more than one ParseBody call.
  Outcome t = Read("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: Upgrade, close\r\n\r\n"
                  "3\r\nabc\r\n0\r\nX-Sum: 1\r\nx-sum: 2\r\n\r\n",
                  3, 2);
  ASSERT_TRUE(t.ok) << t.error;
  EXPECT_TRUE(t.chunked);
  EXPECT_EQ(t.length, -1);
  EXPECT_FALSE(t.keep_alive);
  EXPECT_EQ(t.body, "abc");
  // Trailer names that differ only in case share one key, and their values keep the order of the
  // lines.
  EXPECT_EQ(t.r.trailer.Values("X-Sum"), (std::vector<std::string>{"1", "2"}));

  // With neither a length nor a transfer coding, only the connection's end can complete the body.
  Outcome e = Read("HTTP/1.1 200 OK\r\n\r\nto the end", 4096, 4096);
  ASSERT_TRUE(e.ok);
  EXPECT_TRUE(e.until_eof);
  EXPECT_FALSE(e.keep_alive);  // the end of the connection ends the body

  Outcome ten = Read("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 4096, 4096);
  ASSERT_TRUE(ten.ok);
  EXPECT_FALSE(ten.keep_alive);  // HTTP/1.0 closes unless asked
}

TEST(H1ResponseParser, NamesAreTokensStoredCanonical) {
  // Names of every length around the eight-byte steps, in every case mix.
  const char* const good[] = {"A", "ab", "Date", "server", "X-Y", "x-y-z", "Content-Type", "CONTENT-LANGUAGE",
                              "x-forwarded-for", "X-Custom-Header-1", "X_Under_Score", "a1234567", "A1234567-",
                              "-leading", "x--double--dash", "Abcdefgh-Ijklmnop", "!#$%&'*+.^_`|~", "Mixed-cASE-Name"};
  // The two feeds reach different code. For "A", feed 1 leaves 6 readable bytes ("A: v" and its
  // CRLF) when the line completes, too few for an eight-byte load, so the name is checked byte by
  // byte. With 4096 the head's last CRLF makes it 8 and the word path runs.
  for (const char* name : good) {
    SCOPED_TRACE(name);
    for (size_t feed : {size_t{1}, size_t{4096}}) {
      Outcome o = Read(std::string("HTTP/1.1 204 No Content\r\n") + name + ": v\r\n\r\n", feed, 16);
      ASSERT_TRUE(o.ok) << o.error;
      ASSERT_EQ(o.r.header.Size(), 1u);
      // The parser chooses between AddCanonical and Add by its own check of the name's case; a
      // wrong verdict there would show as a key that differs from CanonicalHeaderKey.
      EXPECT_EQ(o.r.header.At(0).key, CanonicalHeaderKey(name));
      EXPECT_EQ(o.r.header.At(0).value, "v");
    }
  }
  // Each name is followed by a colon below, so the refusal comes from the bad byte and not from a
  // missing colon. "abcdefg(" has it as the last byte of the first eight, "abcdefgh/ijk" as the
  // first byte after them.
  const std::string bad[] = {"X Y", "X\"Y", "Content-Lengt\xff", "\xc3\xa9t\xc3\xa9", "abcdefg(", "abcdefgh/ijk",
                             std::string("X\0Y", 3), "X\x7fY", "Long-Name-With-A-Space Inside", "X;"};
  for (const std::string& name : bad) {
    SCOPED_TRACE(name);
    Outcome o = Read("HTTP/1.1 204 No Content\r\n" + name + ": v\r\n\r\n", 4096, 16);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "invalid field name");
  }
}

TEST(H1ResponseParser, ValueBytesCheckedAtEveryPosition) {
  // Values of every length around the eight-byte steps, each with one byte at
  // each position: text bytes pass, control bytes fail, also as the head's last
  // field at the input's very end and with fields behind it.
  struct Byte {
    char c;
    bool ok;
  };
  // Picked at the edges of the text range: 0x1f and 0x7f just outside, '~' (0x7e) just inside, and
  // 0x80 and 0xff, whose high bit must not be taken for a control byte. A '\r' in the last place
  // gives CR CR LF, where only the second CR belongs to the line ending. LF is absent because it
  // would end the line.
  const Byte bytes[] = {{'\t', true}, {'\x80', true}, {'\xff', true}, {'~', true},  {'\0', false},
                        {'\x01', false}, {'\x1f', false}, {'\x7f', false}, {'\r', false}};
  // Up to 19 covers no, one and two whole words, each with and without a tail: 190 positions in
  // all, or 3420 reads with 9 bytes and both endings.
  for (size_t len = 1; len <= 19; len++) {
    for (size_t at = 0; at < len; at++) {
      for (const Byte& b : bytes) {
        std::string value(len, 'v');
        value[at] = b.c;
        // White space at either end is not the value's.
        const bool trimmed = b.c == '\t' && (at == 0 || at == len - 1);
        // As the last field, a value has only 4 bytes behind it, so one shorter than 4 cannot be
        // loaded as a word and is checked byte by byte. With a field behind it, the same value
        // takes the masked word path.
        for (bool last : {true, false}) {
          SCOPED_TRACE("len " + std::to_string(len) + " at " + std::to_string(at) + " byte " +
                       std::to_string(static_cast<unsigned char>(b.c)) + (last ? " last" : ""));
          std::string wire = "HTTP/1.1 204 No Content\r\nX-V: " + value + "\r\n";
          if (!last) wire += "Content-Length: 0\r\n";
          wire += "\r\n";
          Outcome o = Read(wire, 4096, 16);
          ASSERT_EQ(o.ok, b.ok) << o.error;
          if (!b.ok) {
            EXPECT_EQ(o.error, "invalid field value");
            continue;
          }
          // At least one, because the runs with a field behind the value hold Content-Length too.
          ASSERT_GE(o.r.header.Size(), 1u);
          if (!trimmed) {
            EXPECT_EQ(o.r.header.At(0).value, value);
          }
        }
      }
    }
  }
}

TEST(H1ResponseParser, NameEndsAtTheLinesFirstColon) {
  struct NameCase {
    const char* name;
    std::string wire;  // fields after the status line
    bool ok;
    std::string key = {}, value = {};
  };
  // In "Abc\r\nX:y" the first eight bytes hold a colon, but the CR at index 3 ends the line first,
  // so the search must stop there. With the whole input at hand, "Abcdefgh: 1" leaves 7 bytes
  // after its first word and falls back to memchr, while "Abcdefghi: 1" leaves 8 and finds its
  // colon by word.
  const NameCase cases[] = {
      // A colon only in the next line (within the same eight bytes) is not this line's.
      {"colon in the next line", "Abc\r\nX:y\r\n\r\n", false},
      {"colon after the CRLF of a long line", "Abcdefghij\r\n:\r\n\r\n", false},
      {"colon at the eighth byte", "Abcdefgh: 1\r\n\r\n", true, "Abcdefgh", "1"},
      {"colon at the ninth byte", "Abcdefghi: 1\r\n\r\n", true, "Abcdefghi", "1"},
      {"colon past two words", "Abcdefgh-Ijklmnopq: 1\r\n\r\n", true, "Abcdefgh-Ijklmnopq", "1"},
      {"colons in the value", "X-Long-Name: a:b:c\r\n\r\n", true, "X-Long-Name", "a:b:c"},
      {"colon right after the name", "X:\r\n\r\n", true, "X", ""},
  };
  for (const NameCase& c : cases) {
    for (size_t feed : {size_t{1}, size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + " feed " + std::to_string(feed));
      Outcome o = Read("HTTP/1.1 204 No Content\r\n" + c.wire, feed, 16);
      ASSERT_EQ(o.ok, c.ok) << o.error;
      if (!c.ok) {
        EXPECT_EQ(o.error, "invalid field name");
        continue;
      }
      ASSERT_EQ(o.r.header.Size(), 1u);
      EXPECT_EQ(o.r.header.At(0).key, c.key);
      EXPECT_EQ(o.r.header.At(0).value, c.value);
    }
  }
}

TEST(H1ResponseParser, StatusTextAndVersionOfARecycledResponse) {
  // The same response object read again keeps nothing of the message before.
  struct StatusCase {
    std::string wire;
    std::string status, proto;
    int minor;
  };
  // The order matters, as each row is read over the one before. The long 404 text must shrink to
  // "204"; the next row keeps that status while the version changes, so each must be updated on
  // its own. "204 " has an empty reason, and its trailing space is not stored.
  const StatusCase cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", "200 OK", "HTTP/1.1", 1},
      {"HTTP/1.0 404 Not Found Here\r\n\r\n", "404 Not Found Here", "HTTP/1.0", 0},
      {"HTTP/1.1 204\r\n\r\n", "204", "HTTP/1.1", 1},
      {"HTTP/1.0 204 \r\n\r\n", "204", "HTTP/1.0", 0},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", "502 Bad Gateway", "HTTP/1.1", 1},
  };
  // Shared by all rows, while each row gets a new parser.
  Response r;
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.wire);
    H1ResponseParser p;
    p.Reset(&r, true, 1024);
    size_t n = 0;
    ASSERT_EQ(p.ParseHead(c.wire, &n), Step::kDone) << p.Error();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.proto, c.proto);
    EXPECT_EQ(r.proto_minor, c.minor);
    // The parser only adds fields, and Reset does not touch the Response, so emptying the header
    // between messages is up to the caller.
    r.header.Clear();
  }
}

TEST(H1ResponseParser, TruncatedMessagesAreNotComplete) {
  // Cut inside a body of known length, before the last chunk, before the empty line that ends a
  // trailer, and inside the head. PutEOF turns down the first three; the last never gets past
  // Read's head loop.
  for (const char* wire : {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel",
                           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
                           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: 1\r\n",
                           "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"}) {
    SCOPED_TRACE(wire);
    EXPECT_FALSE(Read(wire, 4096, 4096).ok);
  }
}

TEST(H1ResponseParser, HeadAndTrailerLimits) {
  std::string big = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(200, 'a') + "\r\n\r\n";
  // The status line takes 17 of the 100 bytes, so the field line fails once 83 of its bytes are
  // there without an LF. An endless line is thus refused without waiting for its end.
  Outcome o = Read(big, 7, 4096, false, 100);
  EXPECT_FALSE(o.ok);
  EXPECT_TRUE(o.over_limit);
  // The limit is inclusive and counts every CRLF, the empty line's too: a head of exactly 228
  // bytes passes.
  EXPECT_TRUE(Read(big, 7, 4096, false, big.size()).ok);

  std::string trailer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Big: " + std::string(200, 'a') +
                        "\r\n\r\n";
  // The head is only 47 bytes, so the trailer alone breaks the limit. Its count starts from zero
  // at the last chunk.
  Outcome t = Read(trailer, 7, 4096, false, 100);
  EXPECT_FALSE(t.ok);
  EXPECT_TRUE(t.over_limit);

  // A chunk-size line (with its extensions) has a bound of its own.
  std::string ext = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(5000, 'e') + "\r\nx\r\n0\r\n\r\n";
  Outcome c = Read(ext, 4096, 4096);
  EXPECT_FALSE(c.ok);
  // The header limit here is 1024, yet the line is refused only at 4096 bytes, and not as a header
  // that grew too long.
  EXPECT_FALSE(c.over_limit);
  EXPECT_NE(c.error.find("chunk size line too long"), std::string::npos) << c.error;
}

TEST(H1ResponseParser, ZeroRoomTakesFramingOnly) {
  // With no room, the CRLF, the last chunk and the trailer are taken, not a body byte.
  Response r;
  H1ResponseParser p;
  p.Reset(&r, false, 1024);
  std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n";
  size_t n = 0, got = 0;
  ASSERT_EQ(p.ParseHead(wire, &n), Step::kDone);
  std::string_view rest = std::string_view(wire).substr(n);
  // A null buffer is fine with cap 0, as nothing is copied. Only "2\r\n" is consumed, which leaves
  // rest at the chunk's data.
  EXPECT_EQ(p.ParseBody(rest, nullptr, 0, &n, &got), Step::kNeedMore);
  EXPECT_TRUE(p.Blocked());
  EXPECT_EQ(rest.substr(n).substr(0, 2), "ab");
  rest.remove_prefix(n);
  // The data arrives alone and is taken; its framing comes later and is taken with no room.
  char out[2];
  // Given just "ab", the parser finishes the data and then waits for the CRLF. It asks for input
  // this time, not room, so Blocked is false again.
  EXPECT_EQ(p.ParseBody(rest.substr(0, 2), out, 2, &n, &got), Step::kNeedMore);
  EXPECT_EQ(got, 2u);
  EXPECT_FALSE(p.Blocked());
  rest.remove_prefix(n);
  // The 7 bytes left are the data's CRLF, the zero chunk and the empty trailer line, all framing,
  // so the message completes without any room.
  EXPECT_EQ(p.ParseBody(rest, nullptr, 0, &n, &got), Step::kDone);
  EXPECT_EQ(n, rest.size());
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(p.Done());
}

}  // namespace
}  // namespace http
