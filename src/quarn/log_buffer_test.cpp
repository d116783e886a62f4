/*
 * Checks the in-memory log core and the log marshalers by their finished output: most tests send
 * entries through a JSON encoder into a memory writer and compare whole lines. The buffer tests
 * log through a logger built on the buffer, then replay it into a separate target logger and look
 * at what arrives there. The expected lines carry no time, so they can be plain literals; the one
 * test about time reads the number out of the line instead.
 */
#include "quarn/log_buffer.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/http/header.h"
#include "platform/logger/encoder.h"
#include "platform/logger/writer.h"

namespace quarn {
namespace {

// A logger that writes JSON lines into memory. The core and the test share w, so a test can read
// the lines while log is still in use; entries below min are dropped by the target itself.
struct Target {
  std::shared_ptr<logger::MemoryWriter> w = std::make_shared<logger::MemoryWriter>();
  logger::Logger log;
  explicit Target(logger::Level min = logger::Level::kDebug, std::string name = "target") {
    logger::EncoderConfig cfg;
    cfg.time_key = "";
    log =
        logger::Logger(logger::NewIOCore(logger::NewJSONEncoder(cfg), w, min), {}, std::move(name));
  }
};

TEST(LogBufferCore, KeepsFromItsLevelAndReplaysLevelMessageAndCallFields) {
  auto buf = NewLogBufferCore(logger::Level::kInfo);
  logger::Logger early(buf, {}, "early");
  early.Debug("dropped at once");
  early.Info("one", logger::Int("n", 1));
  // With on the buffer core hands back the same core, so ctx is lost, while kept is passed with
  // the call and stored.
  early.With(logger::String("ctx", "lost")).Warn("two", logger::String("kept", "yes"));
  {
    // The string is gone before FlushTo runs, so the replay is right only if Write took its own
    // copy of the value.
    std::string temporary = "a value that dies before the replay";
    early.Error("three", logger::String("v", temporary));
  }
  // Three and not four: the Debug entry is below the buffer's Info level, so Check does not add
  // the core for it.
  EXPECT_EQ(buf->Size(), 3u);

  Target t(logger::Level::kDebug, "target");
  buf->FlushTo(t.log);
  EXPECT_EQ(t.w->Writes(),
            (std::vector<std::string>{
                "{\"level\":\"info\",\"logger\":\"target\",\"msg\":\"one\",\"n\":1}\n",
                "{\"level\":\"warn\",\"logger\":\"target\",\"msg\":\"two\",\"kept\":\"yes\"}\n",
                "{\"level\":\"error\",\"logger\":\"target\",\"msg\":\"three\",\"v\":\"a value that "
                "dies before the replay\"}\n"}));
}

TEST(LogBufferCore, FlushEmptiesAndKeepsLaterEntriesForTheNextFlush) {
  auto buf = NewLogBufferCore(logger::Level::kInfo);
  logger::Logger early(buf);
  early.Info("first");
  Target a;
  buf->FlushTo(a.log);
  // The second flush finds the buffer empty, hence one line in the target and not two.
  buf->FlushTo(a.log);
  EXPECT_EQ(a.w->Writes().size(), 1u);
  // The early logger still holds the buffer core after a flush, so it goes on buffering.
  early.Info("second");
  Target b;
  buf->FlushTo(b.log);
  EXPECT_EQ(b.w->Writes(), std::vector<std::string>{
                               "{\"level\":\"info\",\"logger\":\"target\",\"msg\":\"second\"}\n"});
}

TEST(LogBufferCore, ReplayDropsWhatTheTargetDoesNotTakeAndNeverEndsTheProcess) {
  auto buf = NewLogBufferCore(logger::Level::kInfo);
  logger::Options o;
  o.on_fatal = [] {};  // the original fatal call must not end the test
  logger::Logger early(buf, o);
  early.Info("info");
  early.Fatal("fatal");
  // Info is not enabled at a minimum of Warn and is below kDPanic, so FlushTo skips that entry.
  Target t(logger::Level::kWarn);
  // A fatal entry replayed must not end the process a second time.
  buf->FlushTo(t.log);
  EXPECT_EQ(t.w->Writes(), std::vector<std::string>{
                               "{\"level\":\"fatal\",\"logger\":\"target\",\"msg\":\"fatal\"}\n"});
}

TEST(LogBufferCore, ReplayTakesTheTargetsTime) {
  auto buf = NewLogBufferCore(logger::Level::kInfo);
  logger::Logger(buf).Info("m");
  // The pause parts the time kept with the entry from the time of the replay; without it the two
  // could be too close to tell apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto w = std::make_shared<logger::MemoryWriter>();
  logger::EncoderConfig cfg;
  cfg.encode_time = logger::EpochNanosTimeEncoder;
  const auto before = std::chrono::system_clock::now();
  buf->FlushTo(
      logger::Logger(logger::NewIOCore(logger::NewJSONEncoder(cfg), w, logger::Level::kInfo)));
  auto lines = w->Writes();
  ASSERT_EQ(lines.size(), 1u);
  // The searched text is five characters long, so pos + 5 is the first digit of the number.
  auto pos = lines[0].find("\"ts\":");
  ASSERT_NE(pos, std::string::npos);
  long long ts = std::stoll(lines[0].substr(pos + 5));
  EXPECT_GE(
      ts, std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count());
}

std::string EncodeObject(const logger::ObjectMarshaler& m) {
  auto w = std::make_shared<logger::MemoryWriter>();
  logger::EncoderConfig cfg;
  cfg.time_key = "";
  cfg.level_key = "";
  cfg.message_key = "";
  logger::Logger(logger::NewIOCore(logger::NewJSONEncoder(cfg), w, logger::Level::kInfo))
      .Info("", logger::Object("h", m));
  return w->Text();
}

TEST(LoggableHTTPHeader, RedactsCredentialsUnlessAsked) {
  http::Header h;
  h.Add("Authorization", "Bearer secret");
  h.Add("Cookie", "a=1");
  h.Add("Cookie", "b=2");
  h.Add("X-Api-Key", "k");
  h.Add("Accept", "text/html");
  h.Add("Accept", "*/*");
  h.Add("Proxy-Authorization", "Basic x");
  h.Add("Set-Cookie", "s=1");
  // Cookie was added twice, yet its redacted form is a single REDACTED: the marshaler writes that
  // once for the header, whatever the number of values.
  struct Case {
    bool creds;
    const char* want;
  } cases[] = {
      {false,
       "{\"h\":{\"Authorization\":[\"REDACTED\"],\"Cookie\":[\"REDACTED\"],\"X-Api-Key\":[\"k\"],"
       "\"Accept\":[\"text/html\",\"*/*\"],\"Proxy-Authorization\":[\"REDACTED\"],"
       "\"Set-Cookie\":[\"REDACTED\"]}}\n"},
      {true,
       "{\"h\":{\"Authorization\":[\"Bearer "
       "secret\"],\"Cookie\":[\"a=1\",\"b=2\"],\"X-Api-Key\":[\"k\"],"
       "\"Accept\":[\"text/html\",\"*/*\"],\"Proxy-Authorization\":[\"Basic x\"],"
       "\"Set-Cookie\":[\"s=1\"]}}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeObject(LoggableHTTPHeader(&h, c.creds)), c.want) << c.creds;
  }
  // A null header still gives an object, only with no members.
  EXPECT_EQ(EncodeObject(LoggableHTTPHeader(nullptr, false)), "{\"h\":{}}\n");
}

TEST(LoggableStringArray, AppendsInOrder) {
  std::vector<std::string> v = {"b", "a"};
  // The array keeps a pointer to v, so v has to outlive the logging call.
  LoggableStringArray arr(v);
  auto w = std::make_shared<logger::MemoryWriter>();
  logger::EncoderConfig cfg;
  cfg.time_key = cfg.level_key = cfg.message_key = "";
  logger::Logger(logger::NewIOCore(logger::NewJSONEncoder(cfg), w, logger::Level::kInfo))
      .Info("", logger::Array("l", arr));
  EXPECT_EQ(w->Text(), "{\"l\":[\"b\",\"a\"]}\n");
}

TEST(MaxSizeSubjectsListForLog, BoundsTheList) {
  // With five names and a max of 3, the first three come out in set order and 5 - 3 = 2 are
  // counted; exactly three names add no count, and a max of 0 leaves the count alone.
  struct Case {
    std::set<std::string> names;
    int max;
    std::vector<std::string> want;
  } cases[] = {
      {{}, 1000, {}},
      {{"a", "b", "c"}, 3, {"a", "b", "c"}},
      {{"a", "b", "c", "d", "e"}, 3, {"a", "b", "c", "(and 2 more...)"}},
      {{"a", "b"}, 0, {"(and 2 more...)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaxSizeSubjectsListForLog(c.names, c.max), c.want) << c.max;
  }
  // For a map the keys are listed and the values ignored.
  std::map<std::string, int> m = {{"x", 1}, {"y", 2}};
  EXPECT_EQ(MaxSizeSubjectsListForLog(m, 1), (std::vector<std::string>{"x", "(and 1 more...)"}));
}

}  // namespace
}  // namespace quarn
