#include "platform/http/header.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/testsupport/pass_through_writer.h"

namespace http {
namespace {

TEST(CanonicalHeaderKey, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"a", "A"},
      {"-foo-", "-Foo-"},
      {"www-authenticate", "Www-Authenticate"},
      {"foo bar", "foo bar"},  // not a token: unchanged
      {"X_y", "X_y"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

// Add keeps a key that is canonical already and canonicalizes every other: both ways
// must store what CanonicalHeaderKey gives.
TEST(CanonicalHeaderKey, AddStoresTheCanonicalForm) {
  for (const char* key : {"Content-Type", "content-Type", "Content-type", "X-Y-Z", "x", "X", "-Foo", "-foo",
                          "-FOO", "X_y", "X_Y", "foo bar", "A1b", "A1B", "a1b", "Www-Authenticate", "X--Y", "X--y"}) {
    Header h;
    h.Add(key, "v");
    EXPECT_EQ(h.At(0).key, CanonicalHeaderKey(key)) << key;
  }
}

TEST(CookieValue, Table) {
  struct Case {
    std::vector<std::string> lines;
    std::string name;
    bool fold;
    std::string want;
  };
  const Case cases[] = {
      {{"a=1; sort=size; order=desc"}, "sort", false, "size"},
      {{"a=1", " sort = \"name\" "}, "sort", false, "name"},  // second line, spaces and quotes
      {{"Sort=time"}, "sort", false, ""},                      // names match exactly by default
      {{"Sort=time"}, "sort", true, "time"},
      {{"sorted=x; sort"}, "sort", false, ""},                 // a prefix or a bare name is no match
      {{"sort=first; sort=second"}, "sort", false, "first"},
      {{}, "sort", false, ""},
  };
  for (const Case& c : cases) {
    Header h;
    for (const std::string& l : c.lines) h.Add("Cookie", l);
    EXPECT_EQ(CookieValue(h, c.name, c.fold), c.want) << (c.lines.empty() ? "" : c.lines[0]);
  }
}

TEST(Header, GetSetAddDelAnyCase) {
  Header h;
  h.Add("x-a", "1");
  h.Add("X-A", "2");
  h.Add("Other", "o");
  EXPECT_EQ(h.Get("x-A"), "1");
  EXPECT_EQ(h.Values("X-a"), (std::vector<std::string>{"1", "2"}));
  h.Set("x-a", "3");
  EXPECT_EQ(h.Values("X-A"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(h.Size(), 2u);
  h.Del("X-A");
  EXPECT_FALSE(h.Has("x-a"));
  EXPECT_EQ(h.Get("Other"), "o");
  EXPECT_EQ(h.Get("Missing"), "");
}

TEST(Header, ClearKeepsWorkingAfterReuse) {
  Header h;
  for (int round = 0; round < 3; round++) {
    h.Clear();
    EXPECT_TRUE(h.empty());
    h.Add("A", std::string(40, 'a' + round));
    h.Add("B", "b");
    h.Del("A");
    h.Add("C", "c");
    EXPECT_EQ(h.Keys(), (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(h.Get("A"), "");
  }
}

TEST(Header, EmptyMarkerIsPresentButNotSent) {
  Header h;
  h.SetEmpty("content-type");
  EXPECT_TRUE(h.Has("Content-Type"));
  EXPECT_TRUE(h.IsEmptyMarker("Content-Type"));
  EXPECT_EQ(h.Get("Content-Type"), "");
  EXPECT_TRUE(h.Values("Content-Type").empty());
  std::string out;
  h.WriteTo(out);
  EXPECT_EQ(out, "");
  h.Add("Content-Type", "text/html");
  EXPECT_FALSE(h.IsEmptyMarker("Content-Type"));
}

TEST(Header, WriteToDropsInjection) {
  Header h;
  h.Add("Good", "a\r\nEvil: 1");
  h.Add("Bad Name", "x");
  h.Add("Bad\r\nName", "x");
  std::string out;
  h.WriteTo(out);
  EXPECT_EQ(out, "Good: a  Evil: 1\r\n");
}

// Either size of header writes the same bytes after what out already holds,
// with the same fields dropped and the same line breaks neutralised.
TEST(Header, WriteToAppendsTheSameForFewAndManyFields) {
  for (int n : {3, 64, 65, 70}) {
    Header h;
    std::string want = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < n; i++) {
      const std::string key = "X-F" + std::to_string(i);
      if (i % 7 == 5) {
        h.Add(key + " bad", "v");  // not a token: dropped
        continue;
      }
      const std::string value = i % 5 == 1 ? "a\nb\rc" : "value-" + std::to_string(i);
      h.Add(key, value);
      want += key + ": " + (i % 5 == 1 ? std::string("a b c") : value) + "\r\n";
    }
    h.SetEmpty("Marker");  // present, never sent
    std::string out = "HTTP/1.1 200 OK\r\n";
    h.WriteTo(out);
    EXPECT_EQ(out, want) << n;
    // With a filter that takes nothing out, and written at a pointer after sizing.
    std::string filtered = "HTTP/1.1 200 OK\r\n";
    h.WriteTo(filtered, [](std::string_view) { return false; });
    EXPECT_EQ(filtered, want) << n;
    const size_t size = h.WireSize();
    std::string raw(size + 1, '#');
    EXPECT_EQ(h.WriteWire(raw.data(), size), raw.data() + size) << n;
    EXPECT_EQ("HTTP/1.1 200 OK\r\n" + raw, want + "#") << n;
  }
}

// A connection reuses one header for every response: fields given the key or a
// value of the same length as the one they held before must still write what they
// hold now, and a key that stops (or starts) being a token must be judged afresh.
TEST(Header, ReusedFieldsWriteWhatTheyHoldNow) {
  struct Round {
    std::vector<std::pair<std::string, std::string>> fields;  // added with AddCanonical
    std::string want;
  };
  const std::vector<Round> rounds = {
      {{{"Ab-C", "one"}, {"Date", "same-len"}}, "Ab-C: one\r\nDate: same-len\r\n"},
      {{{"Ab C", "two"}, {"Date", "SAME-LEN"}}, "Date: SAME-LEN\r\n"},  // same length, not a token
      {{{"Ab-C", "six"}, {"Date", ""}}, "Ab-C: six\r\nDate: \r\n"},
      {{{"", "x"}, {"Ab\nC", "y"}}, ""},
      {{{"Ab-C", "a\rb"}, {"Ab-D", "same-len"}}, "Ab-C: a b\r\nAb-D: same-len\r\n"},
      // Keys and values past 32 bytes, the same again, then changed at the same length.
      {{{"X-A-Field-Name-Longer-Than-32-Bytes", "a value that is longer than 32 bytes"}},
       "X-A-Field-Name-Longer-Than-32-Bytes: a value that is longer than 32 bytes\r\n"},
      {{{"X-A-Field-Name-Longer-Than-32-Bytes", "a value that is longer than 32 bytes"}},
       "X-A-Field-Name-Longer-Than-32-Bytes: a value that is longer than 32 bytes\r\n"},
      {{{"X-A-Field-Name-Longer-Than-32-Bytes", "a value that is longer than 32 bytez"}},
       "X-A-Field-Name-Longer-Than-32-Bytes: a value that is longer than 32 bytez\r\n"},
  };
  Header h;
  for (size_t i = 0; i < rounds.size(); i++) {
    h.Clear();
    for (const auto& [k, v] : rounds[i].fields) h.AddCanonical(k, v);
    std::string out;
    h.WriteTo(out);
    EXPECT_EQ(out, rounds[i].want) << "round " << i;
  }

  // A marker's field (not sent) given the same key and value is sent.
  h.Clear();
  h.SetEmpty("Content-Type");
  h.Clear();
  h.AddCanonical("Content-Type", "");
  std::string marker_out;
  h.WriteTo(marker_out);
  EXPECT_EQ(marker_out, "Content-Type: \r\n");
  EXPECT_FALSE(h.IsEmptyMarker("Content-Type"));

  // Add canonicalizes a reused field's key; Set and a copy into a used header
  // carry keys and values over whole.
  h.Clear();
  h.Add("x-lower", "12345");
  h.Set("x-lower", std::string_view(h.Get("X-Lower")).substr(1));  // a view of the value it replaces
  Header src;
  src.Add("Bad Key", "v");
  src.Add("Ok", "w");
  Header dst;
  dst.Add("Bad-Key", "q");
  dst.Add("Other", "z");
  dst = src;
  std::string out;
  h.WriteTo(out);
  dst.WriteTo(out);
  EXPECT_EQ(out, "X-Lower: 2345\r\nOk: w\r\n");
  EXPECT_EQ(dst.Keys(), (std::vector<std::string>{"Bad Key", "Ok"}));
}

// A header reused round after round writes through its kept copy exactly what
// WriteTo writes, whatever was done to it in between: the same fields again,
// a value of the same length changed, fields set, deleted, marked, edited in
// place, fewer or more of them, a copy assigned over it.
TEST(Header, CachedWireWritesWhatTheHeaderHoldsNow) {
  std::mt19937 rng(20261220);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> keys = {"Server", "Content-Type", "Etag", "X-A", "Bad Key"};
  const std::vector<std::string> values = {"Quarn", "text/plain", "\"abc\"", "\"abd\"", "", "a\r\nb"};
  Header h;
  Header other;
  other.Add("Other", "o");
  for (int round = 0; round < 3000; round++) {
    h.Clear();
    // Mostly the same few fields, in the same order, as a connection's responses have.
    const size_t n = 1 + pick(4);
    for (size_t i = 0; i < n; i++) {
      const std::string& k = pick(4) == 0 ? keys[pick(keys.size())] : keys[i];
      const std::string& v = pick(4) == 0 ? values[pick(values.size())] : values[i % 3];
      h.AddCanonical(k, v);
    }
    switch (pick(10)) {
      case 0: h.Set("Etag", values[pick(values.size())]); break;
      case 1: h.Del(keys[pick(keys.size())]); break;
      case 2: h.SetEmpty(keys[pick(keys.size())]); break;
      case 3: h.MutableValue(pick(h.Size())) += "z"; break;
      case 4: h.SetCanonical("Server", values[pick(values.size())]); break;
      case 5: h = other; break;
      case 6: h.Add("x-added", "v"); break;
      default: break;
    }
    std::string want;
    h.WriteTo(want);
    const size_t size = h.CachedWireSize();
    ASSERT_EQ(size, want.size()) << round;
    std::string got(size, '#');
    ASSERT_EQ(h.WriteCachedWire(got.data(), size), got.data() + size);
    ASSERT_EQ(got, want) << round;
    // And once more with nothing changed: the kept copy.
    ASSERT_EQ(h.CachedWireSize(), size) << round;
    std::string again(size, '#');
    h.WriteCachedWire(again.data(), size);
    EXPECT_EQ(again, want) << round;
  }
}

TEST(Header, CopyIsDeep) {
  Header a;
  a.Add("X", "1");
  Header b = a;
  b.Set("X", "2");
  EXPECT_EQ(a.Get("X"), "1");
  EXPECT_EQ(b.Get("X"), "2");
  EXPECT_FALSE(a == b);
  b.Set("X", "1");
  EXPECT_TRUE(a == b);
}

TEST(ParseRequestURI, Table) {
  struct Case {
    const char* in;
    bool ok;
    const char* path;
    const char* raw_path;
    const char* query;
    const char* host;
  } cases[] = {
      {"/", true, "/", "", "", ""},
      {"/a/b?x=1&y=2", true, "/a/b", "", "x=1&y=2", ""},
      {"/a%20b", true, "/a b", "", "", ""},
      {"/a%2Fb", true, "/a/b", "/a%2Fb", "", ""},
      {"/%7Efoo", true, "/~foo", "/%7Efoo", "", ""},
      {"http://example.com/p?q", true, "/p", "", "q", "example.com"},
      {"*", true, "*", "", "", ""},
      {"/bad%zz", false, "", "", "", ""},
      {"/trunc%2", false, "", "", "", ""},
      {"noslash", false, "", "", "", ""},
      {"", false, "", "", "", ""},
      {"/ctl\x01", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseRequestURI(c.in);
    ASSERT_EQ(u.ok(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_path, c.raw_path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
  }
}

TEST(URL, EscapedPathAndRequestURI) {
  auto u = ParseRequestURI("/a%2Fb/c%20d?x=1");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->EscapedPath(), "/a%2Fb/c%20d");
  EXPECT_EQ(u->RequestURI(), "/a%2Fb/c%20d?x=1");
  URL v;
  v.path = "/a b?c";
  EXPECT_EQ(v.EscapedPath(), "/a%20b%3Fc");
  auto w = ParseURL("https://h:8443/x?y#frag");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->Hostname(), "h");
  EXPECT_EQ(w->Port(), "8443");
  EXPECT_EQ(w->fragment, "frag");
  EXPECT_EQ(w->String(), "https://h:8443/x?y#frag");
  auto six = ParseURL("http://[::1]:80/");
  ASSERT_TRUE(six.ok());
  EXPECT_EQ(six->Hostname(), "::1");
  EXPECT_EQ(six->Port(), "80");
}

// The appending forms write what RequestURI and EscapedPath give, after what out
// held already.
TEST(URL, AppendRequestURIMatchesRequestURI) {
  struct Case {
    const char* path;
    const char* raw_path;
    const char* opaque;
    const char* query;
    bool force_query;
    const char* want;
  } cases[] = {
      {"", "", "", "", false, "/"},
      {"/", "", "", "", false, "/"},
      {"/a/b", "", "", "x=1", false, "/a/b?x=1"},
      {"", "", "", "q", false, "/?q"},
      {"/a", "", "", "", true, "/a?"},
      {"/a b?c", "", "", "", false, "/a%20b%3Fc"},
      {"/a/b", "/a%2Fb", "", "", false, "/a%2Fb"},
      {"*", "", "", "", false, "*"},
      {"", "", "//h/p", "", false, "http://h/p"},
      {"", "", "x:y", "z", false, "x:y?z"},
      {"/a$&+,:;=@~b", "", "", "", false, "/a$&+,:;=@~b"},
      {"/\xc3\xa9/100%", "", "", "", false, "/%C3%A9/100%25"},
      {"/a b", "/a%2Xb", "", "", false, "/a%20b"},
  };
  for (const Case& c : cases) {
    URL u;
    u.scheme = "http";
    u.path = c.path;
    u.raw_path = c.raw_path;
    u.opaque = c.opaque;
    u.raw_query = c.query;
    u.force_query = c.force_query;
    SCOPED_TRACE(c.want);
    EXPECT_EQ(u.RequestURI(), c.want);
    std::string out = "GET ";
    u.AppendRequestURI(out);
    EXPECT_EQ(out, std::string("GET ") + c.want);
    if (*c.opaque == '\0') {
      std::string path = "at ";
      u.AppendEscapedPath(path);
      EXPECT_EQ(path, "at " + u.EscapedPath());
    }
  }
}

TEST(Escaping, RoundTrips) {
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(*QueryUnescape("a+b%26c"), "a b&c");
  EXPECT_EQ(PathEscape("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(*PathUnescape("a+b%2F"), "a+b/");
  EXPECT_FALSE(PathUnescape("%g0").ok());
}

TEST(DetectContentType, Table) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"Hello, world!\n", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl><body>", "text/html; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\x89PNG\r\n\x1a\nxxxx", "image/png"},
      {std::string("\x1f\x8b\x08\x00", 4), "application/x-gzip"},
      {std::string("ab") + '\0' + "cd", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.in), c.want) << c.in;
}

class Base : public ResponseWriter, public Flusher, public WriteDeadlineSetter {
 public:
  ::http::Header& Header() override { return h_; }
  Result<size_t> Write(std::string_view d) override { return d.size(); }
  void WriteHeader(int) override {}
  Error FlushError() override {
    flushed++;
    return {};
  }
  Error SetWriteDeadline(net::Deadline t) override {
    deadline = t;
    return {};
  }
  int flushed = 0;
  net::Deadline deadline{};

 private:
  ::http::Header h_;
};

TEST(ResponseController, ReachesFeaturesThroughWrappers) {
  Base base;
  testsupport::PassThroughWriter w1(base);
  testsupport::PassThroughWriter w2(w1);
  ResponseController rc(w2);
  EXPECT_FALSE(rc.Flush());
  EXPECT_EQ(base.flushed, 1);
  auto t = net::Clock::now() + std::chrono::seconds(5);
  EXPECT_FALSE(rc.SetWriteDeadline(t));
  EXPECT_EQ(base.deadline, t);
  // Not offered anywhere in the chain.
  EXPECT_TRUE(errors::Is(rc.SetReadDeadline(t), ErrNotSupported()));
  EXPECT_TRUE(errors::Is(rc.Hijack().error(), ErrNotSupported()));
  EXPECT_TRUE(errors::Is(rc.EnableFullDuplex(), ErrNotSupported()));
}

}  // namespace
}  // namespace http
