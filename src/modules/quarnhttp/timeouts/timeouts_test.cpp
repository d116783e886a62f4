/*
 * Drives the timeouts handler directly with a recorder and a stateful request, then checks its
 * directive through the config adapter. The serving tests look from inside the next handler,
 * because the overrides exist only while the route runs, and look again afterwards to see them
 * undone. They cover three situations: a server pair already in the state, no pair at all, and
 * settings that must change nothing. The remaining tests cover JSON decoding and the directive's
 * output and error texts.
 */
#include "modules/quarnhttp/timeouts/timeouts.h"

#include <gtest/gtest.h>

#include "modules/quarnhttp/idle_timeout.h"
#include "modules/quarnhttp/test_support.h"
#include "quarnconfig/httpquarnfile/adapt_test_support.h"

namespace timeouts {
namespace {

using quarnhttp::testing::StatefulRequest;
using quarnhttp::testing::TestContext;
using std::chrono::minutes;

// Reports end of input at once; the tests need a body that is neither null nor NoBody, not its
// data.
class SomeBody final : public http::Body {
 public:
  Result<size_t> Read(char*, size_t) override { return net::ErrEOF(); }
};

int64_t Ns(std::chrono::nanoseconds d) { return d.count(); }

// Nests two handlers over a server pair set to one minute. The reader's timeout should go 1, 5, 7
// minutes on the way in and be back at 1 at the end.
TEST(Timeouts, OverridesTheServersReaderAndWriterForTheRoute) {
  StatefulRequest sr;
  sr.req.body = std::make_shared<SomeBody>();
  sr.req.content_length = 10;
  testsupport::ResponseRecorder w;
  const net::Deadline now = net::Clock::now();
  auto reader = std::make_shared<quarnhttp::IdleTimeoutReader>(
      sr.req.body, w, quarnhttp::IdleDeadline{now, minutes(1), 0, {}}, nullptr, true, false);
  quarnhttp::IdleTimeoutWriter writer(w, w, quarnhttp::IdleDeadline{now, minutes(1), 0, {}}, 4096, nullptr, false);
  // The state holds plain pointers, so reader and writer must outlive both ServeHTTP calls; here
  // they are locals of the test.
  sr.state->idle_reader = reader.get();
  sr.state->idle_writer = &writer;
  sr.req.body = reader;

  Timeouts outer, inner;
  outer.ReadTimeout = Ns(minutes(5));
  outer.WriteTimeout = Ns(minutes(5));
  outer.WriteMinRate = 100;
  // The inner handler sets no write timeout, so the writer keeps the outer handler's values during
  // the inner route.
  inner.ReadTimeout = Ns(minutes(7));
  int64_t seen_outer = 0, seen_inner = 0, chunk_outer = 0;
  auto leaf = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter&, http::Request&) -> Error {
    seen_inner = reader->DeadlineCopy().Timeout.ns;
    return {};
  });
  auto middle = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter& mw, http::Request& r) -> Error {
    // Read before the inner handler runs, so this sees the outer override alone.
    seen_outer = reader->DeadlineCopy().Timeout.ns;
    chunk_outer = writer.MaxChunk();
    EXPECT_EQ(&mw, &w);  // the server's writer is overridden, not wrapped
    EXPECT_EQ(writer.Deadline().MinRate, 100);
    return inner.ServeHTTP(mw, r, *leaf);
  });
  EXPECT_FALSE(outer.ServeHTTP(w, sr.req, *middle));
  EXPECT_EQ(seen_outer, Ns(minutes(5)));
  EXPECT_EQ(seen_inner, Ns(minutes(7)));
  EXPECT_EQ(chunk_outer, 4096);  // max_write_chunk 0 keeps the server's
  // Back to the server's values once the route returned.
  EXPECT_EQ(reader->DeadlineCopy().Timeout.ns, Ns(minutes(1)));
  EXPECT_EQ(writer.Deadline().Timeout.ns, Ns(minutes(1)));
  EXPECT_EQ(writer.Deadline().MinRate, 0);
  EXPECT_EQ(sr.state->idle_reader, reader.get());
}

TEST(Timeouts, MakesItsOwnWhenTheServerHasNone) {
  StatefulRequest sr;
  sr.req.body = std::make_shared<SomeBody>();
  // An unknown length must still be treated as a body, or no reader would be made.
  sr.req.content_length = -1;
  testsupport::ResponseRecorder w;
  Timeouts t;
  t.ReadTimeout = Ns(minutes(2));
  t.WriteTimeout = Ns(minutes(3));
  t.MaxWriteChunk = 1000;
  bool reader_made = false, writer_made = false;
  auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter& nw, http::Request& r) -> Error {
    auto* rd = dynamic_cast<quarnhttp::IdleTimeoutReader*>(r.body.get());
    // The made reader has to be reachable both as the request body and through the state, and be
    // the same object in both places.
    reader_made = rd != nullptr && quarnhttp::StateOf(r)->idle_reader == rd && rd->DeadlineCopy().Timeout.ns == Ns(minutes(2));
    auto* wr = dynamic_cast<quarnhttp::IdleTimeoutWriter*>(&nw);
    writer_made = wr != nullptr && quarnhttp::StateOf(r)->idle_writer == wr && wr->MaxChunk() == 1000;
    return {};
  });
  EXPECT_FALSE(t.ServeHTTP(w, sr.req, *next));
  EXPECT_TRUE(reader_made);
  EXPECT_TRUE(writer_made);
  // The state began with null pointers, so null is what must be put back.
  EXPECT_EQ(sr.state->idle_reader, nullptr);
  EXPECT_EQ(sr.state->idle_writer, nullptr);
}

// The two cases stop at different checks: the first leaves by the early return, while the second
// gets past it and is held back by the missing body.
TEST(Timeouts, LeavesAloneWhatIsNotSet) {
  StatefulRequest sr;  // no body
  testsupport::ResponseRecorder w;
  struct Case {
    const char* name;
    int64_t read, write, chunk;
  } cases[] = {{"only max_write_chunk", 0, 0, 100}, {"read_timeout without a body", Ns(minutes(1)), 0, 0}};
  for (const Case& c : cases) {
    Timeouts t;
    t.ReadTimeout = c.read;
    t.WriteTimeout = c.write;
    t.MaxWriteChunk = c.chunk;
    // Starts false and is set only inside next, so the test also fails if the handler never calls
    // on.
    bool untouched = false;
    auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter& nw, http::Request& r) -> Error {
      untouched = &nw == &w && dynamic_cast<quarnhttp::IdleTimeoutReader*>(r.body.get()) == nullptr;
      return {};
    });
    EXPECT_FALSE(t.ServeHTTP(w, sr.req, *next)) << c.name;
    EXPECT_TRUE(untouched) << c.name;
  }
}

TEST(Timeouts, JSONDurationsAreNumbersOnly) {
  Timeouts t;
  // Unmarshal returns an Error, which is true on failure: the duration text must be refused and
  // the plain number accepted.
  EXPECT_TRUE(json::Unmarshal(R"({"read_timeout":"30s"})", t));
  EXPECT_FALSE(json::Unmarshal(R"({"read_timeout":30000000000})", t));
  EXPECT_EQ(t.ReadTimeout, 30000000000);
}

// Durations come out in nanoseconds, so 1m becomes 60000000000, and 64KiB becomes 64 * 1024 =
// 65536.
TEST(TimeoutsDirective, AdaptsAndRefuses) {
  EXPECT_TRUE(httpquarnfile::testing::SiteRoutesAre(
      "\ttimeouts /upload/* {\n\t\tread_timeout 30s 1000\n\t\twrite_timeout 1m\n\t\tmax_write_chunk 64KiB\n\t}",
      R"([{"match":[{"path":["/upload/*"]}],"handle":[{"handler":"timeouts","read_timeout":30000000000,)"
      R"("read_min_rate":1000,"write_timeout":60000000000,"max_write_chunk":65536}]}])"));
  // Each site breaks one rule: a bad duration, no argument, three arguments, a rate that is no
  // number, a bad size, an unknown name, and an argument after the matcher.
  struct Case {
    const char* site;
    const char* want;
  } cases[] = {
      {"\ttimeouts {\n\t\tread_timeout 1d\n\t}", "parsing read_timeout: "},
      {"\ttimeouts {\n\t\tread_timeout\n\t}", "wrong argument count"},
      {"\ttimeouts {\n\t\twrite_timeout 1s 2 3\n\t}", "wrong argument count"},
      {"\ttimeouts {\n\t\twrite_timeout 1s fast\n\t}", "parsing write_timeout min_rate: "},
      {"\ttimeouts {\n\t\tmax_write_chunk big\n\t}", "parsing max_write_chunk: "},
      {"\ttimeouts {\n\t\tidle 1s\n\t}", "unrecognized timeouts subdirective 'idle'"},
      {"\ttimeouts /x 5s {\n\t\tread_timeout 1s\n\t}", "unexpected argument '5s'"},
  };
  for (const Case& c : cases) EXPECT_TRUE(httpquarnfile::testing::SiteFails(c.site, c.want)) << c.site;
}

}  // namespace
}  // namespace timeouts
