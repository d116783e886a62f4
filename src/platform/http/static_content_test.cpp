/*
 * Runs ServeStaticContent in process against a response recorder, without a server or sockets. The
 * Serve helper builds the request and serves the same 100 bytes, and the tests then read the
 * status, sent headers and body from the recorder. Headers that a handler would have set
 * beforehand go into the recorder's header before Serve is called. The table tests use a new
 * recorder for each case, so nothing carries over.
 */
#include "platform/http/static_content.h"

#include <gtest/gtest.h>

#include "platform/testsupport/response_recorder.h"

namespace http {
namespace {

// The same instant as kModText, so the two must change together. The failing If-Unmodified-Since
// case uses a date one second earlier.
const timeutil::Time kMod = timeutil::Time::Unix(1000000000, 0);
constexpr std::string_view kModText = "Sun, 09 Sep 2001 01:46:40 GMT";

// The alphabet repeated, so a wrong offset shows in the body: bytes 10-19 are "KLMNOPQRST" and
// byte 95 is 'R' (95 % 26 = 17).
std::string Content() {
  std::string s;
  for (int i = 0; i < 100; i++) s.push_back(static_cast<char>('A' + i % 26));
  return s;
}

// Serves Content() as "a.txt" to a request with the given method and headers.
void Serve(testsupport::ResponseRecorder& w, std::string_view method,
           std::initializer_list<std::pair<std::string_view, std::string_view>> headers,
           std::string_view name = "a.txt", timeutil::Time mod = kMod, std::string_view etag = "\"e1\"") {
  // Built on the first call and shared by the later ones; being const, it is the same for every
  // case.
  static const std::string content = Content();
  StringReaderAt src(content);
  Request r;
  r.method = std::string(method);
  for (const auto& [k, v] : headers) r.header.Add(k, v);
  // in_memory stays false here, so bodies are read through src by CopyRange and not sent in a
  // single write from bytes.
  ServeStaticContent(w, r, StaticContent{name, mod, static_cast<int64_t>(content.size()), etag, &src, {}});
}

TEST(StaticContent, StatusHeadersAndBody) {
  const std::string all = Content();
  // The content ends at byte 99, so "bytes=100-" starts just past it and cannot be satisfied,
  // while "bytes=9-1" ends before it starts and is malformed. A unit other than bytes is ignored
  // and gives the whole content. An If-Modified-Since equal to the modification time counts as not
  // modified.
  struct Case {
    std::string_view name;
    std::string_view method;
    std::initializer_list<std::pair<std::string_view, std::string_view>> headers;
    int code;
    std::string_view content_length;  // "-" when absent
    std::string_view content_range;
    std::string body;
  } cases[] = {
      {"whole", "GET", {}, 200, "100", "", all},
      {"head", "HEAD", {}, 200, "100", "", ""},
      {"if-none-match", "GET", {{"If-None-Match", "\"e1\""}}, 304, "-", "", ""},
      {"if-modified-since", "GET", {{"If-Modified-Since", kModText}}, 304, "-", "", ""},
      {"if-match fails", "GET", {{"If-Match", "\"other\""}}, 412, "-", "", ""},
      {"if-unmodified-since fails", "GET", {{"If-Unmodified-Since", "Sun, 09 Sep 2001 01:46:39 GMT"}}, 412, "-", "", ""},
      {"range", "GET", {{"Range", "bytes=10-19"}}, 206, "10", "bytes 10-19/100", all.substr(10, 10)},
      {"suffix range", "GET", {{"Range", "bytes=-5"}}, 206, "5", "bytes 95-99/100", all.substr(95)},
      {"range on head", "HEAD", {{"Range", "bytes=10-19"}}, 206, "10", "bytes 10-19/100", ""},
      {"range ignored for post", "POST", {{"Range", "bytes=10-19"}}, 200, "100", "", all},
      {"other unit", "GET", {{"Range", "items=1-2"}}, 200, "100", "", all},
      {"if-range matches", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"e1\""}}, 206, "2", "bytes 0-1/100", "AB"},
      {"if-range by date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", kModText}}, 206, "2", "bytes 0-1/100", "AB"},
      {"if-range stale", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"e0\""}}, 200, "100", "", all},
      {"unsatisfiable", "GET", {{"Range", "bytes=100-"}}, 416, "-", "bytes */100", "invalid range: failed to overlap\n"},
      {"malformed", "GET", {{"Range", "bytes=9-1"}}, 416, "-", "bytes */100", "invalid range\n"},
      // 412 comes before the range is looked at.
      {"precondition before range", "GET", {{"Range", "bytes=100-"}, {"If-Match", "\"x\""}}, 412, "-", "", ""},
  };
  for (const Case& c : cases) {
    testsupport::ResponseRecorder w;
    Serve(w, c.method, c.headers);
    EXPECT_EQ(w.code, c.code) << c.name;
    // "-" tells a missing Content-Length from one that is there but empty.
    std::string cl = w.sent.Has("Content-Length") ? std::string(w.sent.Get("Content-Length")) : "-";
    EXPECT_EQ(cl, c.content_length) << c.name;
    EXPECT_EQ(w.sent.Get("Content-Range"), c.content_range) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    // Accept-Ranges is set only after the conditions and the range have been accepted, so 304, 412
    // and 416 go out without it.
    const bool ok = c.code == 200 || c.code == 206;
    EXPECT_EQ(w.sent.Get("Accept-Ranges"), ok ? "bytes" : "") << c.name;
    if (ok) {
      EXPECT_EQ(w.sent.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
    // Validators go out with every answer about the representation, not with errors.
    EXPECT_EQ(w.sent.Get("Etag"), c.code == 416 ? "" : "\"e1\"") << c.name;
    // A 304 drops the date because the tag is there and is the better validator; a 412 keeps both.
    EXPECT_EQ(w.sent.Get("Last-Modified"), c.code == 416 || c.code == 304 ? "" : kModText) << c.name;
  }
}

TEST(StaticContent, Multipart) {
  const std::string all = Content();
  testsupport::ResponseRecorder w;
  // The later range is asked for first: parts must come back in the order of the request, neither
  // sorted nor merged.
  Serve(w, "GET", {{"Range", "bytes=90-94, 0-4"}});
  ASSERT_EQ(w.code, 206);
  std::string_view ctype = w.sent.Get("Content-Type");
  const std::string_view prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(ctype.substr(0, prefix.size()), prefix);
  std::string b(ctype.substr(prefix.size()));
  EXPECT_GE(b.size(), 16u);
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Only the first delimiter lacks a leading CRLF, and the closing one ends in "--". Each part
  // carries the type of the content itself, as the outer Content-Type names the multipart.
  std::string want = "--" + b + "\r\nContent-Range: bytes 90-94/100\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                     all.substr(90, 5) + "\r\n--" + b +
                     "\r\nContent-Range: bytes 0-4/100\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                     all.substr(0, 5) + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(w.body, want);
  EXPECT_EQ(w.sent.Get("Content-Length"), std::to_string(want.size()));
  // Each part has its own Content-Range, so the response as a whole must not have one.
  EXPECT_EQ(w.sent.Get("Content-Range"), "");

  // Each response gets its own boundary.
  testsupport::ResponseRecorder again;
  Serve(again, "GET", {{"Range", "bytes=90-94, 0-4"}});
  EXPECT_NE(again.sent.Get("Content-Type"), ctype);
}

// Covers the order in which a type is chosen: a Content-Type already in the header wins, then the
// extension, then sniffing the bytes.
TEST(StaticContent, MediaType) {
  struct Case {
    std::string_view name;
    std::string_view preset;  // "-": none, "": recorded empty
    std::string_view want;
    bool sent;
  } cases[] = {
      {"data.json", "-", "application/json", true},
      {"noext", "-", "text/plain; charset=utf-8", true},  // sniffed
      {"a.txt", "application/x-custom", "application/x-custom", true},
      {"a.txt", "", "", false},
  };
  for (const Case& c : cases) {
    testsupport::ResponseRecorder w;
    // An entry recorded empty still counts as present, so ServeStaticContent does not go on to
    // pick a type for "a.txt".
    if (c.preset == "") w.header.SetEmpty("Content-Type");
    if (c.preset != "-" && c.preset != "") w.header.Set("Content-Type", c.preset);
    Serve(w, "GET", {}, c.name);
    EXPECT_EQ(w.sent.Get("Content-Type"), c.want) << c.name;
    EXPECT_EQ(!w.sent.IsEmptyMarker("Content-Type"), c.sent) << c.name;
  }
}

// With a Content-Encoding set, the length is left to the caller. This caller gave none, so none
// may appear, although the size is known to be 100.
TEST(StaticContent, EncodedContentKeepsTheCallersLength) {
  testsupport::ResponseRecorder w;
  w.header.Set("Content-Encoding", "gzip");
  Serve(w, "GET", {});
  EXPECT_FALSE(w.sent.Has("Content-Length"));
  EXPECT_EQ(w.sent.Get("Content-Encoding"), "gzip");
}

// The epoch as modification time means unknown, and the empty tag makes the one in the header
// count. A 304 would show that the date was used after all, a 200 that If-Range was not compared
// with the header's tag.
TEST(StaticContent, UnknownTimeAndTag) {
  testsupport::ResponseRecorder w;
  w.header.Set("Etag", "\"from-header\"");
  Serve(w, "GET", {{"If-Modified-Since", kModText}, {"If-Range", "\"from-header\""}, {"Range", "bytes=0-0"}},
        "a.txt", timeutil::Time::Unix(0, 0), "");
  EXPECT_EQ(w.code, 206);  // the date condition is ignored; the header's tag is used
  EXPECT_FALSE(w.sent.Has("Last-Modified"));
  EXPECT_EQ(w.sent.Get("Etag"), "\"from-header\"");
}

}  // namespace
}  // namespace http
