#include "platform/http/h1_request_parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace http::h1 {
namespace {

struct Parsed {
  size_t used = 0;
  std::string method, target, proto, host;
  int minor = -1;
  std::vector<std::pair<std::string, std::string>> fields;
  FieldFacts facts;
};

std::vector<std::pair<std::string, std::string>> FieldsOf(const Request& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < r.header.Size(); i++) out.emplace_back(r.header.At(i).key, r.header.At(i).value);
  return out;
}

Parsed Plain(const std::string& in, size_t limit = 1 << 16) {
  Request r;
  Parsed p;
  p.used = ParsePlainHeader(in.data(), in.data() + in.size(), limit, r, p.facts);
  p.method = r.method;
  p.target = r.request_uri;
  p.proto = r.proto;
  p.minor = r.proto_minor;
  p.host = r.host;
  p.fields = FieldsOf(r);
  return p;
}

// What Beast's parser makes of the same bytes; used stays 0 unless it read a
// whole header that announces no body.
Parsed Beast(const std::string& in) {
  Request r;
  RequestParser parser(r);
  parser.eager(false);
  error_code ec;
  Parsed p;
  size_t n = parser.put(boost::asio::const_buffer(in.data(), in.size()), ec);
  if (ec || !parser.is_header_done() || !parser.is_done()) return p;
  p.used = n;
  p.method = r.method;
  p.target = r.request_uri;
  p.proto = r.proto;
  p.minor = r.proto_minor;
  p.host = r.host;
  p.fields = FieldsOf(r);
  p.facts = parser.facts;
  return p;
}

// The two parsers read the same request out of the same bytes.
void ExpectSameReading(const Parsed& plain, const Parsed& beast) {
  EXPECT_EQ(plain.used, beast.used);
  EXPECT_EQ(plain.method, beast.method);
  EXPECT_EQ(plain.target, beast.target);
  EXPECT_EQ(plain.proto, beast.proto);
  EXPECT_EQ(plain.minor, beast.minor);
  EXPECT_EQ(plain.host, beast.host);
  EXPECT_EQ(plain.fields, beast.fields);
  EXPECT_EQ(plain.facts.host_count, beast.facts.host_count);
  EXPECT_EQ(plain.facts.saw_expect, beast.facts.saw_expect);
  EXPECT_EQ(plain.facts.saw_connection, beast.facts.saw_connection);
}

TEST(PlainHeader, ParsesAsBeastDoes) {
  const std::vector<std::string> cases = {
      "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n",
      "GET /a/b?c=d&e HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: wrk\r\nAccept: */*\r\n\r\n",
      "HEAD /x HTTP/1.0\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
      "PURGE-IT /p HTTP/1.1\r\nhost: h\r\n\r\n",
      // Case, white space around values, empty values, repeated names, tabs inside.
      "GET / HTTP/1.1\r\nhOsT:   h  \r\nx-lower-case:\tv1 \t\r\nX-Empty:\r\nX-Empty2:   \r\n"
      "Accept-Encoding: gzip, br\r\naccept-encoding: zstd\r\nX-Tab: a\tb\r\n\r\n",
      // Fields the checks look at.
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nconnection: close , Upgrade\r\nUpgrade: websocket\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",
      // A pipelined request behind the header is left alone.
      "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n",
      // Long values, scanned eight bytes at a time, with a tab late in them.
      "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101\r\n"
      "X-Long: 0123456789abcdef\tg h  \r\nX-Eight: 01234567\r\n\r\n",
      // Several tabs in one eight-byte word, one last before the line's end.
      "GET / HTTP/1.1\r\nHost: h\r\nX-Tabs: a\t\tb\tc\t\td\te\tfghijklmnop\t\r\nX-T2: \t\t\t\t\t\t\t\tz\r\n\r\n",
      // Long targets, scanned eight bytes at a time, ending anywhere in a word.
      "GET /a/very/long/path/with-many.segments/and?query=string&x=1 HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /abcdefg HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /abcdefgh HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /~!$&'()*+,;=:@%41[]{}|^`\"<>\\ HTTP/1.1\r\nHost: h\r\n\r\n",
      // Names with every token byte.
      "GET / HTTP/1.1\r\nHost: h\r\nX!#$%&'*+-.^_`|~09az: v\r\n\r\n",
  };
  for (const std::string& in : cases) {
    SCOPED_TRACE(in);
    Parsed plain = Plain(in);
    Parsed beast = Beast(in);
    ASSERT_GT(plain.used, 0u);
    ExpectSameReading(plain, beast);
    EXPECT_FALSE(plain.facts.saw_transfer_encoding);
  }
}

TEST(PlainHeader, LeavesTheRestToBeast) {
  const std::vector<std::string> cases = {
      // Incomplete.
      "GET / HTTP/1.1\r\nHost: h\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\n\r",
      "GET / HTTP/1.1\r\nHost: h",
      "GET / HTTP/1.1",
      "",
      // Bodies and their framing.
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
      "GET / HTTP/1.1\r\nHost: h\r\ncontent-length: 0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nProxy-Connection: close\r\n\r\n",
      // Request lines Beast judges (or refuses).
      "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET  / HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.2\r\nHost: h\r\n\r\n",
      "GET / HTTP/2.0\r\nHost: h\r\n\r\n",
      "GET / http/1.1\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1 \r\nHost: h\r\n\r\n",
      "GET /\x80 HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /abcdefgh\x7fijk HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /abcdefghijklmno\x80 HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /a\x01" "bcdefghijk HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /abcdefghij\tk HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1\nHost: h\r\n\r\n",
      "G@T / HTTP/1.1\r\nHost: h\r\n\r\n",
      // Fields Beast judges (or refuses).
      "GET / HTTP/1.1\r\nHost: h\r\nX-Fold: a\r\n b\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nX-Fold: a\r\n\tb\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nX-Bytes: caf\xc3\xa9\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nX-Bad: a\x01\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nX-Del: a\x7f\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nX-LF: a\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nX-Late: 0123456789abcdef\x7f\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nX-Late: 0123456789abcdef\xff\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nX-Late: 01234567\x80" "abcdefgh\r\n\r\n",
      // A bad byte after a tab in the same word, or in a later one.
      "GET / HTTP/1.1\r\nHost: h\r\nX-TabBad: a\tb\x01" "cdefghijkl\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nX-TabDel: \t\x7f" "abcdefghijkl\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nX-TabHigh: a\t\tbcdefgh\xc3\xa9\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nX-Late: 0123456789abcdef\x1f\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nX-Late: 0123456789abcdef\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nX Space: a\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nX-Colon : a\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\n: a\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nConnection: close,,\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nConnection: \"close\"\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nConnection:\r\n\r\n",
  };
  for (const std::string& in : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Plain(in).used, 0u);
  }
}

// A connection parses request after request into one Request, whose fields keep
// their strings: a name is stored in canonical form whatever case it came in and
// whatever the reused field held before, values as sent.
TEST(PlainHeader, NamesAreCanonicalOnReusedFields) {
  const std::vector<std::vector<std::pair<std::string, std::string>>> requests = {
      {{"Accept-Encoding", "gzip"}, {"X-Id", "1"}},
      {{"accept-encoding", "gzip"}, {"x-id", "1"}},
      {{"Accept-Encoding", "gzip"}, {"X-Id", "1"}},
      {{"ACCEPT-ENCODING", "br"}, {"X-ID", "22"}},
      {{"Accept-Encoding", "br"}, {"X-Id", "22"}, {"X-Extra", "e"}},
      {{"aCCEPT-eNCODING", "br"}, {"X-iD", "22"}},
      {{"X-Id", "3"}, {"Accept-Encoding", "br"}},
      {{"x-id-", "4"}, {"-x", "5"}, {"X--Y", "6"}, {"9a-b", "7"}, {"A9b", "8"}, {"X_y-z", "9"}},
      {{"X-Id-", "4"}, {"-X", "5"}, {"X--Y", "6"}, {"9a-B", "7"}, {"A9B", "8"}, {"X_y-Z", "9"}},
      {{"a", "1"}, {"A", "2"}, {"-", "3"}, {"Ab-cD-eF", "4"}},
  };
  Request r;
  for (size_t i = 0; i < requests.size(); i++) {
    SCOPED_TRACE(i);
    std::string in = "GET / HTTP/1.1\r\nHost: h\r\n";
    for (const auto& [k, v] : requests[i]) in += k + ": " + v + "\r\n";
    in += "\r\n";
    r.Reset();
    FieldFacts facts;
    ASSERT_EQ(ParsePlainHeader(in.data(), in.data() + in.size(), 1 << 16, r, facts), in.size());
    std::vector<std::pair<std::string, std::string>> want;
    for (const auto& [k, v] : requests[i]) want.emplace_back(CanonicalHeaderKey(k), v);
    EXPECT_EQ(FieldsOf(r), want);
    EXPECT_EQ(FieldsOf(r), Beast(in).fields);
  }
}

TEST(PlainHeader, HonoursTheLimit) {
  const std::string in = "GET / HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(200, 'a') + "\r\n\r\n";
  EXPECT_EQ(Plain(in, in.size()).used, in.size());
  EXPECT_EQ(Plain(in, in.size() - 1).used, 0u);
}

TEST(PlainOriginTarget, SetsWhatTheFullParseSets) {
  const std::vector<std::string> plain = {
      "/", "/1k.txt", "/a/b/c.html", "//x", "/a/./b/../c", "/~user/-_.", "/a?b=c&d=e", "/?", "/a?",
      "/a?%zz", "/a?x#y", "/a?q=/x:y@z", "/A-Z/0-9",
  };
  for (const std::string& t : plain) {
    SCOPED_TRACE(t);
    URL fast, full;
    fast.path = "left over";
    fast.raw_path = "left over";
    ASSERT_TRUE(PlainOriginTarget(t, fast));
    ASSERT_FALSE(ParseRequestURIInto(t, full));
    EXPECT_EQ(fast.scheme, full.scheme);
    EXPECT_EQ(fast.opaque, full.opaque);
    EXPECT_EQ(fast.user, full.user);
    EXPECT_EQ(fast.host, full.host);
    EXPECT_EQ(fast.path, full.path);
    EXPECT_EQ(fast.raw_path, full.raw_path);
    EXPECT_EQ(fast.raw_query, full.raw_query);
    EXPECT_EQ(fast.fragment, full.fragment);
    EXPECT_EQ(fast.force_query, full.force_query);
  }
  // Everything else is the full parse's: escapes, other path bytes, other forms.
  const std::vector<std::string> other = {
      "", "*", "a", "http://h/p", "/a%20b", "/a b", "/caf\xc3\xa9", "/a:b", "/a@b", "/a;b", "/a,b",
      "/a+b", "/a'b", "/a(b)", "/a#b", "/a\x01",
  };
  for (const std::string& t : other) {
    SCOPED_TRACE(t);
    URL u;
    u.path = "kept";
    EXPECT_FALSE(PlainOriginTarget(t, u));
    EXPECT_EQ(u.path, "kept");
  }
}

// Requests made by cutting, repeating and changing bytes of well-formed ones:
// whatever the plain pass takes, Beast takes and reads the same way.
TEST(PlainHeader, AgreesWithBeastOnMutatedRequests) {
  const std::vector<std::string> seeds = {
      "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n",
      "GET /a/b?c=d HTTP/1.1\r\nHost: h:80\r\nUser-Agent: wrk\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n",
      "HEAD /x HTTP/1.0\r\nX-A:\tv \r\nExpect: 100-continue\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nhost: h\r\nConnection: close, Upgrade\r\nUpgrade: websocket\r\n\r\n",
  };
  // Bytes that matter to a header's syntax, and a few that never belong in one.
  const std::string alphabet = std::string("\r\n\t :;,\"/?#%@!~*aZ09-_.\x01\x7f\x80\xff", 29) + std::string(1, '\0');
  std::mt19937 rng(20261219);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  int taken = 0;
  for (int round = 0; round < 20000; round++) {
    std::string in = seeds[pick(seeds.size())];
    for (int edits = 1 + static_cast<int>(pick(3)); edits > 0 && !in.empty(); edits--) {
      const size_t at = pick(in.size());
      switch (pick(4)) {
        case 0: in[at] = alphabet[pick(alphabet.size())]; break;                   // change a byte
        case 1: in.insert(at, 1, alphabet[pick(alphabet.size())]); break;        // add one
        case 2: in.erase(at, 1); break;                                           // drop one
        default: in.insert(at, in.substr(at, 1 + pick(8))); break;                // repeat a piece
      }
    }
    Parsed plain = Plain(in);
    if (plain.used == 0) continue;
    taken++;
    SCOPED_TRACE(testing::PrintToString(in));
    Parsed beast = Beast(in);
    ASSERT_EQ(plain.used, beast.used);
    ExpectSameReading(plain, beast);
  }
  // The mutations leave many requests whole, so the comparison above ran.
  EXPECT_GT(taken, 1000);
}

}  // namespace
}  // namespace http::h1
