/*
 * Checks response recording, wrapping and matching by what reaches a fake writer at the bottom of
 * a chain. The recorder tests write statuses, bodies and files at or near the top, then compare
 * what the bottom writer received before and after WriteResponse, because holding back shows only
 * in that difference. The hijack test uses a real loopback connection, so that counting can be
 * followed past the recorder's lifetime. The matcher tests build their criteria directly, from
 * JSON and from config text, and the last test decodes and provisions a handler with routes.
 */
#include "modules/quarnhttp/responsewriter.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "modules/quarnhttp/response_handler.h"
#include "modules/quarnhttp/test_support.h"
#include "platform/net/conn.h"
#include "platform/testsupport/pass_through_writer.h"
#include "platform/testsupport/temp_dir.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace quarnhttp {
namespace {

// The writer below the wrappers: records every status (1xx included) and what it
// was asked to do through its optional features.
class Sink : public http::ResponseWriter,
             public http::Flusher,
             public http::Hijacker,
             public http::FileSender,
             public http::Pusher {
 public:
  http::Header& Header() override { return header; }
  // A body with no final status before it implies a 200. A 1xx leaves final_status false, so the
  // 200 is still added after one.
  Result<size_t> Write(std::string_view d) override {
    if (!final_status) WriteHeader(200);
    body.append(d);
    return d.size();
  }
  // Keeps 1xx statuses without closing the response, and drops whatever comes after the first
  // status of 200 or more. The header is copied at that moment, so a field set later shows in
  // header but not in sent.
  void WriteHeader(int s) override {
    if (final_status) return;
    statuses.push_back(s);
    if (s >= 200) {
      final_status = true;
      sent = header;
    }
  }
  Error FlushError() override {
    flushes++;
    return {};
  }
  // Fails until a test sets hijack_conn. The connection is handed out as a shared pointer, so the
  // test keeps its own hold on it.
  Result<http::Hijacked> Hijack() override {
    if (!hijack_conn) return errors::New("no connection");
    return http::Hijacked{hijack_conn, hijack_buffered};
  }
  // The call is counted before the read, so a failed one counts too. pread takes its own offset
  // and does not depend on the file position, which TempFile leaves at the end of the content.
  // Past the end of the file it returns fewer bytes than asked, and that real count is what gets
  // appended and returned.
  Result<int64_t> SendFile(int fd, int64_t offset, int64_t len) override {
    sendfile_calls++;
    std::string chunk(static_cast<size_t>(len), '\0');
    ssize_t n = pread(fd, chunk.data(), chunk.size(), offset);
    if (n < 0) return errors::New("pread");
    if (!final_status) WriteHeader(200);
    body.append(chunk.data(), static_cast<size_t>(n));
    return static_cast<int64_t>(n);
  }
  Error Push(std::string_view target, const http::PushOptions*) override {
    pushed.emplace_back(target);
    return {};
  }

  http::Header header;
  // The header as it stood when the final status was written.
  http::Header sent;
  std::vector<int> statuses;
  bool final_status = false;
  std::string body;
  int flushes = 0;
  // Tells a file sent as a file from one copied through Write, since the body looks the same
  // either way.
  int sendfile_calls = 0;
  std::vector<std::string> pushed;
  std::shared_ptr<net::Conn> hijack_conn;
  std::string hijack_buffered;
};

// A writer with no optional features at all.
class Plain : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header; }
  // Unlike Sink, adds no implicit 200, so statuses holds just what was passed to WriteHeader.
  Result<size_t> Write(std::string_view d) override {
    body.append(d);
    return d.size();
  }
  void WriteHeader(int s) override { statuses.push_back(s); }
  http::Header header;
  std::string body;
  std::vector<int> statuses;
};

// A temporary file holding content, open for reading.
struct TempFile {
  // The check is a non-fatal one because gtest's ASSERT macros return from the function, which a
  // constructor does not allow.
  explicit TempFile(const std::string& content) {
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  // Declared ahead of fd and path, whose initializers read from it: members are initialized in the
  // order of declaration.
  testsupport::TempFile file{"quarn-rw-test"};  // closed and unlinked when it goes
  int fd = file.fd();
  std::string path = file.path();
};

// Each row runs one recorder up to the release and past it. In "1xx passes, final held" the
// function answers true for 103 as well, yet 103 reaches the sink at once, being informational.
// The 200 waits, so the sink has {103} before the release and {103, 200} after it.
TEST(ResponseRecorderTest, StreamsOrHoldsBackAsDecided) {
  struct Case {
    std::string name;
    // When false, the recorder gets an empty function and buffer is not consulted.
    bool with_func;
    bool buffer;          // what the decision function answers
    std::vector<int> writes;  // statuses written before the body
    std::string body;
    // expected
    std::vector<int> sent_before_release;
    std::string body_before_release;
    int status;
    bool buffered;
    std::vector<int> sent_after_release;
  };
  std::vector<Case> cases = {
      {"no func streams", false, false, {}, "hello", {200}, "hello", 200, false, {200}},
      {"no func keeps the status", false, false, {404}, "nope", {404}, "nope", 404, false, {404}},
      {"func says stream", true, false, {201}, "x", {201}, "x", 201, false, {201}},
      {"func says buffer", true, true, {}, "held", {}, "", 200, true, {200}},
      {"1xx passes, final held", true, true, {103, 200}, "body", {103}, "", 200, true, {103, 200}},
      {"second final status ignored", true, true, {404, 500}, "", {}, "", 404, true, {404}},
      {"1xx then implicit 200", false, false, {100}, "ok", {100, 200}, "ok", 200, false, {100, 200}},
      {"only 1xx, held: release is a 200", true, true, {103}, "", {103}, "", 200, true, {103, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    std::string buf;
    ShouldBufferFunc fn;
    // Left empty without a decision function, which makes the recorder stream from construction
    // on.
    if (c.with_func) fn = [&](int, http::Header&) { return c.buffer; };
    ResponseRecorder rec(sink, &buf, fn);
    for (int s : c.writes) rec.WriteHeader(s);
    // An empty body is not written, because even an empty Write would first write a 200. The row
    // with only a 103 needs WriteResponse to find no final status yet.
    if (!c.body.empty()) {
      ASSERT_TRUE(rec.Write(c.body).ok());
    }
    EXPECT_EQ(sink.statuses, c.sent_before_release);
    EXPECT_EQ(sink.body, c.body_before_release);
    // Held bytes count as soon as they are accepted, so the size is already complete before the
    // release.
    EXPECT_EQ(rec.Size(), static_cast<int64_t>(c.body.size()));
    EXPECT_EQ(rec.Buffered(), c.buffered);
    // An Error converts to true on failure, so false means success. For a streamed response this
    // call does nothing, and the statuses sent before and after are the same.
    ASSERT_FALSE(rec.WriteResponse());
    // Read after the release on purpose: in the row with only a 103, Status is 103 until
    // WriteResponse turns the response into a 200.
    EXPECT_EQ(rec.Status(), c.status);
    EXPECT_EQ(sink.statuses, c.sent_after_release);
    EXPECT_EQ(sink.body, c.body);
    // The release writes the buffer out but does not clear it.
    if (c.buffered) {
      EXPECT_EQ(buf, c.body);
    }
  }
}

TEST(ResponseRecorderTest, DecisionSeesHeaderAndFieldsAreNeverHeld) {
  Sink sink;
  std::string buf;
  std::string seen;
  // Runs inside the first Write below, which writes a 200 before it takes the body. Answering true
  // for 200 holds the response back.
  ResponseRecorder rec(sink, &buf, [&](int status, http::Header& h) {
    seen = std::string(h.Get("X-Earlier"));
    return status == 200;
  });
  rec.Header().Set("X-Earlier", "yes");
  ASSERT_TRUE(rec.Write("abc").ok());
  EXPECT_EQ(seen, "yes");
  // The header is the real one: a holding handler may still change it until release.
  rec.Header().Set("X-Late", "1");
  EXPECT_EQ(sink.header.Get("X-Late"), "1");
  ASSERT_FALSE(rec.WriteResponse());
  // The late field is in the copy taken at the final status, which shows that the status itself
  // had been waiting for the release.
  EXPECT_EQ(sink.sent.Get("X-Late"), "1");
  EXPECT_EQ(sink.body, "abc");
}

TEST(ResponseRecorderTest, UntouchedHeldResponseReleasesEmpty200) {
  Sink sink;
  std::string buf;
  // Nothing is written to this recorder, so WriteResponse has to write the 200 itself. The
  // function then holds that status too, the release sends it, and the empty buffer ends the call
  // before any body write.
  ResponseRecorder rec(sink, &buf, [](int, http::Header&) { return true; });
  ASSERT_FALSE(rec.WriteResponse());
  EXPECT_EQ(sink.statuses, std::vector<int>{200});
  EXPECT_EQ(sink.body, "");
  EXPECT_EQ(rec.Size(), 0);
}

TEST(ResponseRecorderTest, BufferedIsFalseWithoutFunctionWhateverTheStatus) {
  // 0 stands for no status written.
  for (int status : {0, 103, 200, 404, 500}) {
    Sink sink;
    // Built in place from the returned value, since the class cannot be copied. The recorder holds
    // a pointer to its own buffer, and a copy or move would leave that pointing into another
    // object.
    ResponseRecorder rec = NewResponseRecorder(sink);
    if (status != 0) rec.WriteHeader(status);
    EXPECT_FALSE(rec.Buffered()) << status;
  }
}

TEST(ResponseRecorderTest, FileBodiesStayZeroCopyWhenStreamed) {
  TempFile f("0123456789");
  struct Case {
    std::string name;
    bool buffer;
    int sendfile_calls;
  };
  // Streamed, the sink is asked once to send the file. Held back, the recorder answers
  // ErrNotSupported and the sender copies the bytes through Write into buf, so the sink is never
  // asked.
  for (const Case& c : std::vector<Case>{{"stream", false, 1}, {"held", true, 0}}) {
    SCOPED_TRACE(c.name);
    Sink sink;
    std::string buf;
    ResponseRecorder rec(sink, &buf, [&](int, http::Header&) { return c.buffer; });
    // A pass-through wrapper above the recorder keeps the file path too.
    ResponseWriterWrapper top(rec);
    // Five bytes from offset 2 of "0123456789" are "23456".
    Result<int64_t> n = http::SendFileRange(top, f.fd, 2, 5);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(*n, 5);
    // Counted once on both paths: the refused SendFile adds nothing before the copy through Write
    // does.
    EXPECT_EQ(rec.Size(), 5);
    EXPECT_EQ(sink.sendfile_calls, c.sendfile_calls);
    ASSERT_FALSE(rec.WriteResponse());
    EXPECT_EQ(sink.body, "23456");
  }
}

TEST(ResponseRecorderTest, FlushAndPushReachThroughWrappers) {
  struct Case {
    std::string name;
    bool buffer;
    int flushes;
  };
  for (const Case& c : std::vector<Case>{{"streaming flushes", false, 1}, {"held does not", true, 0}}) {
    SCOPED_TRACE(c.name);
    Sink sink;
    ResponseWriterWrapper below(sink);
    std::string buf;
    // The chain from the top is pass-through writer, recorder, wrapper, sink, so a flush or push
    // has to get through layers on both sides of the recorder.
    ResponseRecorder rec(below, &buf, [&](int, http::Header&) { return c.buffer; });
    testsupport::PassThroughWriter top(rec);
    // The decision is made when a status is written. With a function set, the recorder counts as
    // holding back until then, so without this line the streaming row would not flush either.
    rec.WriteHeader(200);
    // A held-back flush reports success as well; the sink's count is what tells the two rows
    // apart.
    EXPECT_FALSE(http::ResponseController(top).Flush());
    EXPECT_EQ(sink.flushes, c.flushes);
    // Pushes are not held back: the recorder inherits Push from the wrapper, which goes below
    // whatever was decided about the response.
    EXPECT_FALSE(http::ResponseController(top).Push("/style.css"));
    EXPECT_EQ(sink.pushed, std::vector<std::string>{"/style.css"});
  }
  // A streaming recorder flushes before any status too (event streams send headers early).
  Sink sink;
  ResponseRecorder rec = NewResponseRecorder(sink);
  EXPECT_FALSE(http::ResponseController(rec).Flush());
  EXPECT_EQ(sink.flushes, 1);
}

// A status hook sees each status written through (1xx ones, then the final one, the
// 200 of a first body write), once, before the writer below does; the recorder still
// streams from the start, so a flush before any status reaches the writer below.
TEST(ResponseRecorderTest, StatusHookSeesEachStatusWrittenThrough) {
  struct Seen {
    Sink* sink;
    std::vector<int> statuses;
    // The i-th entry has to be i: the sink had received the earlier statuses but not yet the one
    // the hook was being told about.
    std::vector<size_t> below;  // statuses the sink had when the hook ran
  };
  struct Case {
    std::string name;
    std::vector<int> written;  // 0: a body write
    std::vector<int> want;
  };
  // In the first row 404 is final, so WriteHeader returns for 500 before it reaches the hook. In
  // the second the body write brings the 200, and 201 comes too late. In the third the 200 implied
  // by the body write is dropped after 204.
  for (const Case& c : std::vector<Case>{{"early hints then final", {103, 404, 500}, {103, 404}},
                                         {"body first", {0, 201}, {200}},
                                         {"final only", {204, 0}, {204}}}) {
    SCOPED_TRACE(c.name);
    Sink sink;
    Seen seen{&sink, {}, {}};
    ResponseRecorder rec = NewResponseRecorder(sink);
    // The hook is a plain function pointer, so the lambda captures nothing and gets its state
    // through arg. The recorder keeps just the pointer, so seen has to outlive the calls.
    rec.OnStatus(
        [](void* arg, int status) {
          auto* s = static_cast<Seen*>(arg);
          s->statuses.push_back(status);
          s->below.push_back(s->sink->statuses.size());
        },
        &seen);
    EXPECT_FALSE(http::ResponseController(rec).Flush());
    EXPECT_EQ(sink.flushes, 1);
    for (int status : c.written) {
      if (status == 0) {
        ASSERT_TRUE(rec.Write("body").ok());
      } else {
        rec.WriteHeader(status);
      }
    }
    EXPECT_EQ(seen.statuses, c.want);
    for (size_t i = 0; i < seen.below.size(); ++i) EXPECT_EQ(seen.below[i], i) << i;
    EXPECT_FALSE(rec.Buffered());
  }
}

TEST(ResponseRecorderTest, WithoutFeaturesBelow) {
  Plain plain;
  ResponseWriterWrapper w(plain);
  Error e = w.Push("/x", nullptr);
  ASSERT_TRUE(e);
  EXPECT_TRUE(errors::Is(e, ErrMethodUnsupported()));
  EXPECT_EQ(e.Message(), "method not implemented");
  ResponseRecorder rec = NewResponseRecorder(w);
  rec.WriteHeader(200);
  // The recorder is streaming, so the flush is really tried below and its failure comes back. Held
  // back, it would have returned success.
  EXPECT_TRUE(errors::Is(rec.FlushError(), http::ErrNotSupported()));
  EXPECT_TRUE(errors::Is(http::ResponseController(rec).Hijack().error(), http::ErrNotSupported()));
  // Files are read and written when nothing below can send them.
  TempFile f("abcdef");
  Result<int64_t> n = http::SendFileRange(rec, f.fd, 0, 6);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(plain.body, "abcdef");
  // The copying happens below the recorder, which takes the size from the count returned to it and
  // not from its own Write.
  EXPECT_EQ(rec.Size(), 6);
}

TEST(ResponseRecorderTest, HijackedConnectionKeepsCounting) {
  // Port 0 lets the system pick a free one; the client then dials the address the listener
  // reports.
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::shared_ptr<net::Conn> server_side;
  // A failed ASSERT in here leaves just the lambda, so server_side is checked again on the test's
  // own thread.
  std::thread acc([&] {
    auto c = (*l)->Accept();
    ASSERT_TRUE(c.ok());
    server_side = *c;
  });
  auto client = net::Dial(context::Background(), "tcp", (*l)->Addr().String());
  ASSERT_TRUE(client.ok());
  // Joined before server_side is read, as the other thread writes it.
  acc.join();
  ASSERT_TRUE(server_side);
  (void)(*client)->SetDeadline(net::Clock::now() + std::chrono::seconds(10));

  Sink sink;
  sink.hijack_conn = server_side;
  sink.hijack_buffered = "ahead";  // read by the server before the hijack
  // Starts above zero to show that the 5 read-ahead bytes are added to the count (10 + 5 = 15) and
  // do not replace it.
  int64_t read_size = 10;
  std::shared_ptr<net::Conn> hijacked;
  std::string buffered;
  {
    // Lives in an inner scope so that it is destroyed while the hijacked connection is still in
    // use.
    ResponseRecorder rec = NewResponseRecorder(sink);
    rec.SetReadSize(&read_size);
    // Goes to the sink's body and not to the socket, so the client never receives it, though it
    // counts in Size.
    ASSERT_TRUE(rec.Write("pre").ok());
    testsupport::PassThroughWriter top(rec);
    Result<http::Hijacked> h = http::ResponseController(top).Hijack();
    ASSERT_TRUE(h.ok());
    hijacked = h->conn;
    buffered = h->buffered;
    EXPECT_EQ(read_size, 15);  // the read-ahead bytes, once
    ASSERT_TRUE(hijacked->Write("hello", 5).ok());
    std::string_view parts[] = {"a", "bc"};
    ASSERT_TRUE(hijacked->WriteV(parts, 2).ok());
    // 3 for "pre" through the recorder, 5 for "hello" and 3 for "a" and "bc" on the hijacked
    // connection.
    EXPECT_EQ(rec.Size(), 3 + 5 + 3);
    ASSERT_TRUE((*client)->Write("xyz", 3).ok());
    char b[8];
    Result<size_t> n = hijacked->Read(b, sizeof b);
    ASSERT_TRUE(n.ok());
    // Compared with what this read returned, since a stream read may bring fewer than the 3 bytes
    // sent.
    EXPECT_EQ(rec.HijackedBytesRead(), static_cast<int64_t>(*n));
  }
  EXPECT_EQ(buffered, "ahead");
  // The connection outlives the recorder and still works.
  ASSERT_TRUE(hijacked->Write("!", 1).ok());
  std::string got;
  char b[32];
  // TCP keeps no message boundaries, so reads are joined until the 5 + 3 + 1 bytes are there.
  while (got.size() < 9) {
    auto n = (*client)->Read(b, sizeof b);
    ASSERT_TRUE(n.ok());
    got.append(b, *n);
  }
  EXPECT_EQ(got, "helloabc!");
  hijacked->Close();
  (*client)->Close();
  (*l)->Close();
}

// The rows fix the edges of both tests. Class 4 takes 404 and 499 but neither 399 nor 500, and the
// last row has the right header but a status outside class 2, so it must fail.
TEST(ResponseMatcherTest, StatusesAndHeaders) {
  using Codes = std::optional<std::vector<int>>;
  struct Case {
    std::string name;
    Codes codes;
    // A field without a value list must be absent, one with an empty list must be present with any
    // value, and otherwise one of the listed patterns has to match.
    HeaderCriteria headers;
    int status;
    std::vector<std::pair<std::string, std::string>> fields;
    bool want;
  };
  std::vector<Case> cases = {
      {"class 4 matches 404", Codes{{4}}, {}, 404, {}, true},
      {"class 4 matches 499", Codes{{4}}, {}, 499, {}, true},
      {"class 4 not 500", Codes{{4}}, {}, 500, {}, false},
      {"class 4 not 400-less", Codes{{4}}, {}, 399, {}, false},
      {"exact 404", Codes{{404}}, {}, 404, {}, true},
      {"exact 404 not 405", Codes{{404}}, {}, 405, {}, false},
      {"no list matches all", std::nullopt, {}, 123, {}, true},
      {"empty list matches none", Codes{std::vector<int>{}}, {}, 200, {}, false},
      {"several", Codes{{2, 404}}, {}, 404, {}, true},
      {"header present any", std::nullopt, {{"X-A", std::vector<std::string>{}}}, 200, {{"X-A", ""}}, true},
      {"header present any, absent", std::nullopt, {{"X-A", std::vector<std::string>{}}}, 200, {}, false},
      {"header absent wanted", std::nullopt, {{"X-A", std::nullopt}}, 200, {}, true},
      {"header absent wanted, present", std::nullopt, {{"X-A", std::nullopt}}, 200, {{"X-A", "1"}}, false},
      {"header absent, lower-case name", std::nullopt, {{"x-a", std::nullopt}}, 200, {{"X-A", "1"}}, false},
      {"suffix wildcard", std::nullopt, {{"Content-Type", std::vector<std::string>{"*json"}}}, 200,
       {{"Content-Type", "application/json"}}, true},
      {"case counts in values", std::nullopt, {{"Content-Type", std::vector<std::string>{"*json"}}}, 200,
       {{"Content-Type", "application/JSON"}}, false},
      {"prefix wildcard", std::nullopt, {{"Content-Type", std::vector<std::string>{"text/*"}}}, 200,
       {{"Content-Type", "text/html"}}, true},
      {"contains", std::nullopt, {{"Cache-Control", std::vector<std::string>{"*no-store*"}}}, 200,
       {{"Cache-Control", "private, no-store, max-age=0"}}, true},
      {"exact", std::nullopt, {{"X-A", std::vector<std::string>{"b"}}}, 200, {{"X-A", "bb"}}, false},
      {"any value of several", std::nullopt, {{"X-A", std::vector<std::string>{"z", "b"}}}, 200,
       {{"X-A", "a"}, {"X-A", "b"}}, true},
      {"star needs presence", std::nullopt, {{"X-A", std::vector<std::string>{"*"}}}, 200, {}, false},
      {"status and header both", Codes{{2}}, {{"X-A", std::vector<std::string>{"1"}}}, 404, {{"X-A", "1"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseMatcher m;
    m.StatusCode = c.codes;
    m.Headers = c.headers;
    http::Header h;
    // Add keeps earlier values, so a row naming X-A twice gives the field two values.
    for (const auto& [k, v] : c.fields) h.Add(k, v);
    EXPECT_EQ(m.Match(c.status, h), c.want);
  }
}

TEST(ResponseMatcherTest, JSONKeepsNullAndEmptyApart) {
  ResponseMatcher m;
  // null and [] mean opposite things for a header, absent and present, so decoding must not fold
  // them together.
  ASSERT_FALSE(json::Unmarshal(R"({"status_code":[4,200],"headers":{"X-Gone":null,"X-Any":[],"X-V":["a*"]}})", m));
  ASSERT_TRUE(m.StatusCode.has_value());
  EXPECT_EQ(*m.StatusCode, (std::vector<int>{4, 200}));
  ASSERT_EQ(m.Headers.size(), 3u);
  EXPECT_FALSE(m.Headers["X-Gone"].has_value());
  ASSERT_TRUE(m.Headers["X-Any"].has_value());
  EXPECT_TRUE(m.Headers["X-Any"]->empty());
  http::Header h;
  h.Add("X-Any", "");
  h.Add("X-V", "abc");
  // 404 falls in class 4, X-Any is present though empty, "abc" fits a*, and X-Gone is missing as
  // wanted.
  EXPECT_TRUE(m.Match(404, h));
  // The one change that turns the match into a miss.
  h.Add("X-Gone", "1");
  EXPECT_FALSE(m.Match(404, h));
}

TEST(ResponseMatcherTest, ParseNamed) {
  struct Case {
    std::string input;
    std::string err;  // substring; empty: success
    std::optional<std::vector<int>> codes;
    HeaderCriteria headers;
  };
  // "4xx" becomes the class 4, and repeated status lines add to one list. Header lines for the
  // same field also add up, whatever the case of the name. "axx" loses its xx and fails on "a",
  // while "4x" is not a class and is reported whole.
  std::vector<Case> cases = {
      {"@m status 4xx 404", "", std::vector<int>{4, 404}, {}},
      {"@m {\n status 2xx\n status 304\n}", "", std::vector<int>{2, 304}, {}},
      {"@m {\n header Content-Type text/*\n header content-type *json\n header !X-Gone\n}", "", std::nullopt,
       {{"Content-Type", std::vector<std::string>{"text/*", "*json"}}, {"X-Gone", std::nullopt}}},
      {"@m header X-A b", "", std::nullopt, {{"X-A", std::vector<std::string>{"b"}}}},
      {"@m status axx", "bad status value 'a': strconv.Atoi: parsing \"a\": invalid syntax", std::nullopt, {}},
      {"@m status 4x", "bad status value '4x'", std::nullopt, {}},
      {"@m status", "wrong argument count", std::nullopt, {}},
      {"@m {\n bogus 1\n}", "unrecognized response matcher bogus", std::nullopt, {}},
      {"@m {\n header X-A\n}", "malformed header matcher: expected both field and value", std::nullopt, {}},
      {"@m {\n header !\n}", "malformed header matcher: must have field name following ! character", std::nullopt,
       {}},
      {"@m {\n header !X-A b\n}", "malformed header matcher: null matching headers cannot have a field value",
       std::nullopt, {}},
      {"@m {\n header\n}", "malformed header matcher: expected field", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto tokens = quarnfile::Tokenize(c.input, "Quarnfile");
    ASSERT_TRUE(tokens.ok());
    quarnfile::Dispenser d(*tokens);
    std::map<std::string, ResponseMatcher> ms;
    // The dispenser is passed on with no token consumed, so the parser takes the matcher's name
    // itself.
    Error e = ParseNamedResponseMatcher(d, ms);
    if (!c.err.empty()) {
      ASSERT_TRUE(e);
      EXPECT_NE(e.Message().find(c.err), std::string::npos) << e.Message();
      // A failed parse must not leave a half-read matcher behind.
      EXPECT_TRUE(ms.empty());
      continue;
    }
    ASSERT_FALSE(e) << e.Message();
    // The name is kept with its @.
    ASSERT_EQ(ms.count("@m"), 1u);
    EXPECT_EQ(ms["@m"].StatusCode, c.codes);
    EXPECT_EQ(ms["@m"].Headers, c.headers);
  }
  // A name defined twice.
  auto tokens = quarnfile::Tokenize("@m status 200", "Quarnfile");
  ASSERT_TRUE(tokens.ok());
  // Already holds @m, so the single definition parsed next is the duplicate.
  std::map<std::string, ResponseMatcher> ms{{"@m", {}}};
  quarnfile::Dispenser d(*tokens);
  Error e = ParseNamedResponseMatcher(d, ms);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("matcher is defined more than once: @m"), std::string::npos);
}

TEST(ResponseHandlerTest, DecodesAndProvisionsItsRoutes) {
  testing::RegisterTestModules();
  ResponseHandler h;
  // Unknown fields are refused here, so success also shows that match, status_code and routes are
  // names the handler knows.
  ASSERT_FALSE(json::Unmarshal(
      R"({"match":{"status_code":[5]},"status_code":503,"routes":[{"handle":[{"handler":"test"}]}]})", h,
      {.disallow_unknown_fields = true}));
  ASSERT_TRUE(h.Match.has_value());
  EXPECT_TRUE(h.Match->Match(502, http::Header()));
  EXPECT_EQ(h.StatusCode.Int(), 503);
  testing::TestContext tc;
  ASSERT_FALSE(h.Provision(tc.ctx));
  ASSERT_EQ(h.Routes.size(), 1u);
  EXPECT_EQ(h.Routes[0].handlers.size(), 1u);

  // A route that fails to provision fails the handler with the route list's error.
  ResponseHandler bad;
  // Decoded without that strictness, and the unknown field inside the handler does no harm yet:
  // the failure comes from Provision, which loads the handler modules.
  ASSERT_FALSE(json::Unmarshal(R"({"routes":[{"handle":[{"handler":"test","bogus":1}]}]})", bad));
  Error e = bad.Provision(tc.ctx);
  ASSERT_TRUE(e);
  // The prefix names the failing route by its index, counted from 0.
  EXPECT_TRUE(e.Message().starts_with("route 0: loading handler modules: ")) << e.Message();
  // Without routes there is nothing to provision.
  ResponseHandler none;
  EXPECT_FALSE(none.Provision(tc.ctx));
}

}  // namespace
}  // namespace quarnhttp
