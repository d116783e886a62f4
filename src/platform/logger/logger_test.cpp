/*
 * Drives loggers through whole call chains and compares what comes out as exact JSON text, so
 * member order, escaping and the closing newline are all part of the checks. Most tests build a
 * core over an in-memory writer, wrap it in a tee, level filter, sampler or name filter, log
 * through a Logger, and then read the writer back. Loggers made with Named, With or WithCore share
 * the writers below them, so one list of lines shows the combined effect of several loggers in
 * call order. The standard log redirection is the exception to this isolation: it is process-wide
 * and has to be put back by the test that changes it.
 */
#include "platform/logger/logger.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/logger/encoder.h"
#include "platform/logger/json_out.h"
#include "platform/logger/writer.h"

namespace logger {
namespace {

using namespace std::chrono_literals;

// A JSON logger without time stamps, so that output can be compared exactly.
struct Capture {
  // Shared with the cores made from this Capture: two loggers built from the same one add to a
  // single list, which some tests use to show that a second logger wrote nothing.
  std::shared_ptr<MemoryWriter> w = std::make_shared<MemoryWriter>();

  std::shared_ptr<Core> MakeCore(Level min = Level::kDebug) {
    EncoderConfig cfg;
    cfg.time_key = "";
    return NewIOCore(NewJSONEncoder(cfg), w, min);
  }
  // One element per write, newline included. An entry is one write, so the size of the result is
  // the number of entries that got through.
  std::vector<std::string> Lines() { return w->Writes(); }
};

TEST(Logger, LevelsBelowTheCoreLevelAreDropped) {
  Capture c;
  Logger log(c.MakeCore(Level::kWarn));
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  // Comparing the whole list proves two things at once: the dropped entries left no trace, and the
  // kept ones arrived in call order.
  EXPECT_EQ(c.Lines(), (std::vector<std::string>{"{\"level\":\"warn\",\"msg\":\"w\"}\n",
                                                 "{\"level\":\"error\",\"msg\":\"e\"}\n"}));
  // Enabled must agree with what was written: the threshold itself counts as enabled, the level
  // just below it does not.
  EXPECT_FALSE(log.Enabled(Level::kInfo));
  EXPECT_TRUE(log.Enabled(Level::kWarn));
}

TEST(Logger, DisabledLevelDoesNotBuildFieldsWithTheMacro) {
  Capture c;
  Logger log(c.MakeCore(Level::kInfo));
  int built = 0;
  // Counts its own calls, so the test can see whether the argument expression ran at all, which
  // the output alone would not show.
  auto costly = [&] {
    ++built;
    return String("k", "v");
  };
  // A plain method call would evaluate costly() before the level could be looked at. The macro has
  // to test the level first, so built stays 0 here and reaches 1 only at the next line.
  QUARN_LOG(log, kDebug, "skipped", costly());
  QUARN_LOG(log, kInfo, "kept", costly());
  EXPECT_EQ(built, 1);
  EXPECT_EQ(c.Lines(),
            std::vector<std::string>{"{\"level\":\"info\",\"msg\":\"kept\",\"k\":\"v\"}\n"});
}

TEST(Logger, NamedAndWith) {
  Capture c;
  Logger root(c.MakeCore());
  // Names join with a dot, and fields given to With come before those of the call itself: server
  // precedes n in the expected line.
  Logger http = root.Named("http").Named("log").With(String("server", "srv0"));
  http.Info("m", Int("n", 1));
  // An empty name adds nothing, so the line has no logger member. The missing server field also
  // shows that deriving http left root unchanged.
  root.Named("").Info("root");
  EXPECT_EQ(http.Name(), "http.log");
  EXPECT_EQ(c.Lines(), (std::vector<std::string>{"{\"level\":\"info\",\"logger\":\"http.log\","
                                                 "\"msg\":\"m\",\"server\":\"srv0\",\"n\":1}\n",
                                                 "{\"level\":\"info\",\"msg\":\"root\"}\n"}));
}

TEST(Logger, CallerIsTheCallSite) {
  Capture c;
  Options o;
  o.add_caller = true;
  Logger log(c.MakeCore(), o);
  log.Info("here");
  // Must stay directly below the log call, since it computes that call's line by subtracting one.
  const int line = __LINE__ - 1;
  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Only the last directory and the file name of the path are expected, followed by the line
  // number.
  EXPECT_NE(lines[0].find("\"caller\":\"logger/logger_test.cpp:" + std::to_string(line) + "\""),
            std::string::npos)
      << lines[0];
}

TEST(Logger, StacktraceFromTheConfiguredLevel) {
  Capture c;
  Options o;
  // The bound is inclusive: an error entry carries a stack, a warning does not.
  o.stack_level = Level::kError;
  Logger log(c.MakeCore(), o);
  log.Warn("no stack");
  log.Error("with stack");
  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].find("stacktrace"), std::string::npos);
  // Matches just the start of the member, because the stack's text depends on the build and the
  // platform.
  EXPECT_NE(lines[1].find("\"stacktrace\":\""), std::string::npos);
}

TEST(Logger, PanicThrowsAfterWritingAndFatalRunsItsHook) {
  Capture c;
  bool fatal = false;
  Options o;
  // The hook returns, and Fatal then returns too, which lets the test go on and look at the
  // output.
  o.on_fatal = [&] { fatal = true; };
  Logger log(c.MakeCore(Level::kError), o);
  EXPECT_THROW(log.Panic("p"), PanicError);
  // Without the development option DPanic writes its entry and returns; with it, as checked at the
  // end of this test, it throws like Panic.
  EXPECT_NO_THROW(log.DPanic("dp"));
  log.Fatal("f");
  EXPECT_TRUE(fatal);
  // The panic line is present although the call threw, so the entry is written before the
  // exception leaves. All three levels also pass a core whose minimum is error.
  EXPECT_EQ(c.Lines(), (std::vector<std::string>{"{\"level\":\"panic\",\"msg\":\"p\"}\n",
                                                 "{\"level\":\"dpanic\",\"msg\":\"dp\"}\n",
                                                 "{\"level\":\"fatal\",\"msg\":\"f\"}\n"}));
  // A panic must throw even when no core takes the entry.
  Logger nop;
  EXPECT_THROW(nop.Panic("p"), PanicError);
  Options dev;
  dev.development = true;
  // Shares the writer of c and may add to it, so the exact comparison of lines has to come before
  // this call.
  EXPECT_THROW(Logger(c.MakeCore(), dev).DPanic("dp"), PanicError);
}

TEST(Logger, WriteErrorsAreReported) {
  class Broken final : public Writer {
   public:
    // Fails on every call, so a single entry is enough to reach the error hook.
    errors::Error Write(std::string_view) override { return errors::New("disk full"); }
  };
  std::string reported;
  Options o;
  o.on_write_error = [&](const errors::Error& e) { reported = e.Message(); };
  Logger log(NewIOCore(NewJSONEncoder({}), std::make_shared<Broken>(), Level::kInfo), o);
  log.Info("m");
  // The hook has already run when Info returns, and it receives the writer's message without any
  // added prefix.
  EXPECT_EQ(reported, "disk full");
}

TEST(Tee, WritesToEveryCoreThatTakesTheEntry) {
  Capture a, b;
  // A null core in the list is tolerated and must not disturb its neighbours. The tee is enabled
  // for a level as soon as one of its cores is: info passes through a although b starts at error.
  Logger log(NewTee({a.MakeCore(Level::kInfo), b.MakeCore(Level::kError), nullptr}));
  EXPECT_TRUE(log.Enabled(Level::kInfo));
  EXPECT_FALSE(log.Enabled(Level::kDebug));
  log.Info("i");
  log.Error("e");
  // With has to reach the cores on both sides of the tee; b's last line shows the added field.
  auto with = log.With(String("k", "v"));
  with.Error("e2");
  // The entries i, e and e2 all reach a, while b gets only the two errors.
  EXPECT_EQ(a.Lines().size(), 3u);
  EXPECT_EQ(b.Lines(),
            (std::vector<std::string>{"{\"level\":\"error\",\"msg\":\"e\"}\n",
                                      "{\"level\":\"error\",\"msg\":\"e2\",\"k\":\"v\"}\n"}));
}

TEST(LevelFilterCore, OnlyRaisesTheLevel) {
  Capture c;
  // The stricter of the two levels wins: an info core behind a warn filter takes warn and above.
  Logger log(
      NewLevelFilterCore(c.MakeCore(Level::kInfo), std::make_shared<MinLevel>(Level::kWarn)));
  log.Info("i");
  log.Warn("w");
  // The reverse case: a debug filter cannot open an info core. It writes to the same capture, so a
  // debug entry that slipped through would appear as a second line in the final comparison.
  Logger lower(
      NewLevelFilterCore(c.MakeCore(Level::kInfo), std::make_shared<MinLevel>(Level::kDebug)));
  lower.Debug("d");
  EXPECT_FALSE(lower.Enabled(Level::kDebug));
  EXPECT_EQ(c.Lines(), std::vector<std::string>{"{\"level\":\"warn\",\"msg\":\"w\"}\n"});
}

TEST(Sampler, FirstNThenEveryMthPerLevelAndMessage) {
  Capture c;
  // The tick of an hour keeps the whole test inside one counting period. Of the entries with equal
  // level and message the first 3 pass, then every 4th.
  Logger log(NewSampler(c.MakeCore(), timeutil::Duration(1h), 3, 4));
  // The field i differs on each call but is not part of what is counted together. Entries 1 to 3
  // pass, then 7, 11, 15 and 19, each 4 after the last one kept; 20 is dropped.
  for (int i = 1; i <= 20; ++i) log.Info("same", Int("i", i));
  for (int i = 1; i <= 2; ++i) log.Info("other", Int("i", i));
  // Same text at another level has a count of its own: 1 to 3 pass again, and the 4th is only the
  // first of the next four, so it is dropped.
  for (int i = 1; i <= 4; ++i) log.Warn("same", Int("i", i));
  std::vector<std::string> want;
  for (int i : {1, 2, 3, 7, 11, 15, 19}) {
    want.push_back("{\"level\":\"info\",\"msg\":\"same\",\"i\":" + std::to_string(i) + "}\n");
  }
  for (int i : {1, 2})
    want.push_back("{\"level\":\"info\",\"msg\":\"other\",\"i\":" + std::to_string(i) + "}\n");
  for (int i : {1, 2, 3})
    want.push_back("{\"level\":\"warn\",\"msg\":\"same\",\"i\":" + std::to_string(i) + "}\n");
  EXPECT_EQ(c.Lines(), want);
}

TEST(Sampler, CountsStartAgainAfterTheTickAndZeroThereafterDropsTheRest) {
  Capture c;
  Logger log(NewSampler(c.MakeCore(), timeutil::Duration(500ms), 2, 0));
  for (int i = 0; i < 5; ++i) log.Info("m");
  EXPECT_EQ(c.Lines().size(), 2u);
  // Longer than the 500ms tick, so the next entry starts a new count and two more pass, making 4
  // lines in all.
  std::this_thread::sleep_for(600ms);
  for (int i = 0; i < 5; ++i) log.Info("m");
  EXPECT_EQ(c.Lines().size(), 4u);
  // With shares the counters.
  Logger with = log.With(String("k", "v"));
  // The count for this message is already past 2 in the current period. A derived logger with
  // fresh counters would let this entry through and give 5 lines.
  with.Info("m");
  EXPECT_EQ(c.Lines().size(), 4u);
}

TEST(NameFilter, IncludeAndExclude) {
  // The rows read as include, exclude, name, module, want. An empty include list admits all that
  // is not excluded, and an exclude beneath an include wins: with http included and
  // http.log.access excluded, http.log.access.srv0 is refused while http.handlers.file_server
  // passes. Excluding * refuses even the empty name but spares the name consisting of a single
  // dot.
  struct Case {
    std::vector<std::string> include, exclude;
    std::string name;
    // Asks about a whole subtree instead of one name: http passes for an include of
    // http.log.access.srv0 only when this is true, because something beneath it may be allowed.
    bool module;
    bool want;
  } cases[] = {
      {{}, {}, "anything", false, true},
      {{"http.log.access.srv0"}, {}, "http.log.access.srv0", false, true},
      {{"http.log.access.srv0"}, {}, "http.log.access.srv0.sub", false, true},
      {{"http.log.access.srv0"}, {}, "http", false, false},
      {{"http.log.access.srv0"}, {}, "http", true, true},  // the module may log inside it
      {{"http.log.access.srv0"}, {}, "http.log.access.srv1", true, false},
      {{}, {"http.log.access"}, "http.log.access", false, false},
      {{}, {"http.log.access"}, "http.log.access.srv0", false, false},
      {{}, {"http.log.access"}, "http.log", false, true},
      {{"http"}, {"http.log.access"}, "tls", false, false},
      {{"http"}, {"http.log.access"}, "http.handlers.file_server", false, true},
      {{"http"}, {"http.log.access"}, "http.log.access.srv0", false, false},
      {{}, {"*"}, "", false, false},
      {{}, {"*"}, "tls", false, false},
      {{}, {"*"}, ".", false, true},
      {{}, {"."}, ".", false, false},
      {{}, {"."}, "tls", false, true},
      {{"foo.b"}, {}, "foo.bar", false, false},
      {{"foo.b"}, {}, "foo.b", false, true},
      // Prefixes end at dots on both sides.
      {{"http.log"}, {}, "http.logs", false, false},
      {{"http.logs"}, {}, "http.log", false, false},
      {{"http.log.access"}, {}, "http.log", true, true},
      {{"http.log.access"}, {}, "http.lo", true, false},
      {{"http.log.access"}, {}, "http.log.accessx", true, false},
  };
  for (const auto& c : cases) {
    NameFilter f{c.include, c.exclude};
    // Prints the full row on failure, since the rows have no names, and does not stop at the first
    // mismatch.
    EXPECT_EQ(f.Allowed(c.name, c.module), c.want)
        << "include=" << testing::PrintToString(c.include)
        << " exclude=" << testing::PrintToString(c.exclude) << " name=" << c.name
        << " module=" << c.module;
  }
}

TEST(NameFilterCore, FiltersByLoggerName) {
  Capture c;
  auto filter = std::make_shared<NameFilter>(NameFilter{{"http"}, {"http.log.access"}});
  Logger root(NewNameFilterCore(c.MakeCore(), filter));
  root.Named("http").Named("handlers").Info("a");
  // Falls under the included http but is refused by the longer exclude.
  root.Named("http").Named("log").Named("access").Info("b");
  root.Named("tls").Info("c");
  // With must carry both the name and the filter along, so the entry passes with its extra field.
  root.Named("http").With(String("k", "v")).Info("d");
  EXPECT_EQ(c.Lines(),
            (std::vector<std::string>{
                "{\"level\":\"info\",\"logger\":\"http.handlers\",\"msg\":\"a\"}\n",
                "{\"level\":\"info\",\"logger\":\"http\",\"msg\":\"d\",\"k\":\"v\"}\n"}));
}

// Loggers settle the name filters of their cores once, for their name: what each core
// receives must stay what filtering every entry would give, through tees, level filters
// and samplers, for names made from a filtered-out parent and after With.
TEST(NameFilterCore, LoggersSettleNameFiltersForTheirNameAsPerEntryFilteringWould) {
  Capture access, rest, sampled;
  auto only_access = std::make_shared<NameFilter>(NameFilter{{"http.log.access"}, {}});
  auto not_access = std::make_shared<NameFilter>(NameFilter{{}, {"http.log.access"}});
  auto only_tls = std::make_shared<NameFilter>(NameFilter{{"tls"}, {}});
  // Each branch places its name filter differently: directly in the tee, inside a level filter,
  // and inside a sampler. Settling the filters for a name has to work through all three wrappers.
  Logger root(NewTee({NewNameFilterCore(access.MakeCore(), only_access),
                      NewLevelFilterCore(NewNameFilterCore(rest.MakeCore(), not_access),
                                         std::make_shared<MinLevel>(Level::kInfo)),
                      NewSampler(NewNameFilterCore(sampled.MakeCore(), only_tls), timeutil::Duration(1h), 1, 0)}));
  Logger http_log = root.Named("http").Named("log");
  Logger acc = http_log.Named("access");
  // The parent is refused by the access log; its child is taken again.
  http_log.Info("parent");
  acc.Info("a1");
  acc.With(String("k", "v")).Info("a2");
  acc.Debug("a3");  // only the access core takes debug
  root.Named("tls").Info("t1");
  root.Named("tls").Info("t1");  // sampled away: first 1, none after
  // A logger given another core settles that one.
  Capture other;
  // The new core is settled for the name the logger already has, http.log.access, which this
  // filter excludes. The http.log logger on the next line passes the same filter.
  acc.WithCore(NewNameFilterCore(other.MakeCore(), not_access)).Info("dropped");
  http_log.WithCore(NewNameFilterCore(other.MakeCore(), not_access)).Info("kept");

  EXPECT_TRUE(acc.Enabled(Level::kDebug));
  // No core takes it; the sampler's inner filter still decides per entry.
  http_log.Debug("nowhere");
  // For a refused name even error is disabled, so callers can skip building an entry that no core
  // would take.
  EXPECT_FALSE(acc.WithCore(NewNameFilterCore(other.MakeCore(), not_access)).Enabled(Level::kError));
  EXPECT_EQ(access.Lines(),
            (std::vector<std::string>{
                "{\"level\":\"info\",\"logger\":\"http.log.access\",\"msg\":\"a1\"}\n",
                "{\"level\":\"info\",\"logger\":\"http.log.access\",\"msg\":\"a2\",\"k\":\"v\"}\n",
                "{\"level\":\"debug\",\"logger\":\"http.log.access\",\"msg\":\"a3\"}\n"}));
  // Both t1 entries arrive here: the sampler limits only its own branch of the tee, not its
  // siblings.
  EXPECT_EQ(rest.Lines(),
            (std::vector<std::string>{"{\"level\":\"info\",\"logger\":\"http.log\",\"msg\":\"parent\"}\n",
                                      "{\"level\":\"info\",\"logger\":\"tls\",\"msg\":\"t1\"}\n",
                                      "{\"level\":\"info\",\"logger\":\"tls\",\"msg\":\"t1\"}\n"}));
  EXPECT_EQ(sampled.Lines(),
            (std::vector<std::string>{"{\"level\":\"info\",\"logger\":\"tls\",\"msg\":\"t1\"}\n"}));
  EXPECT_EQ(other.Lines(),
            (std::vector<std::string>{"{\"level\":\"info\",\"logger\":\"http.log\",\"msg\":\"kept\"}\n"}));
}

// Cores a name leaves unchanged keep their place beside those its filters settle,
// wherever in the tee the first settled one is.
TEST(NameFilterCore, SettledTeesKeepTheUnfilteredCoresInOrder) {
  auto only_tls = std::make_shared<NameFilter>(NameFilter{{"tls"}, {}});
  // Moves the filtered core through first, middle and last place, as the position of the first
  // settled core is what could upset the ones around it.
  for (int filtered_at = 0; filtered_at < 3; ++filtered_at) {
    SCOPED_TRACE(filtered_at);
    Capture c[3];
    std::vector<std::shared_ptr<Core>> cores;
    for (int i = 0; i < 3; ++i) {
      cores.push_back(i == filtered_at ? NewNameFilterCore(c[i].MakeCore(), only_tls) : c[i].MakeCore());
    }
    Logger root(NewTee(cores));
    root.Named("http").Info("h");
    root.Named("tls").Info("t");
    for (int i = 0; i < 3; ++i) {
      // The filtered core gets only the tls entry; the other two get both. A lost or doubled
      // neighbour would change its count.
      EXPECT_EQ(c[i].Lines().size(), i == filtered_at ? 1u : 2u) << i;
    }
  }
}

TEST(StdLog, RedirectedTextBecomesTrimmedInfoEntries) {
  Capture c;
  RedirectStdLog(Logger(c.MakeCore()).Named("stdlog"));
  StdLogPrint("  hello world \n");
  // The level word inside the text is not interpreted: the entry stays at info and the word
  // remains in the message.
  StdLogPrintf("[ERROR] Closing log writer %v: %v", "file:/x", "boom");
  EXPECT_EQ(c.Lines(), (std::vector<std::string>{
                           "{\"level\":\"info\",\"logger\":\"stdlog\",\"msg\":\"hello world\"}\n",
                           "{\"level\":\"info\",\"logger\":\"stdlog\",\"msg\":\"[ERROR] Closing "
                           "log writer file:/x: boom\"}\n"}));
  // Puts a logger without a core back in place, so that text printed by later tests does not end
  // up in this capture.
  RedirectStdLog(Logger());
}

// A line written in one pass is the line Write gives for the same entry with its
// fields as members, entry after entry of loggers whose names, messages and encoders
// (their member keys) change from one to the next.
TEST(Logger, OnePassLinesFollowEachEntrysNameAndMessage) {
  EncoderConfig other = ProductionEncoderConfig();
  // Different member keys make it visible if anything prepared for one encoder is reused for the
  // other.
  other.name_key = "L";
  other.message_key = "M";
  // One core per encoder and way, made once: the loggers of the entries share them.
  auto one = std::make_shared<MemoryWriter>();
  auto general = std::make_shared<MemoryWriter>();
  const EncoderConfig stock = ProductionEncoderConfig();
  // Both encoders of one way write to the same memory writer, so after a reset its text is the
  // line of whichever core the case picked.
  std::shared_ptr<Core> one_stock = NewIOCore(NewJSONEncoder(stock), one, Level::kDebug);
  std::shared_ptr<Core> one_other = NewIOCore(NewJSONEncoder(other), one, Level::kDebug);
  std::shared_ptr<Core> general_stock = NewIOCore(NewJSONEncoder(stock), general, Level::kDebug);
  std::shared_ptr<Core> general_other = NewIOCore(NewJSONEncoder(other), general, Level::kDebug);
  struct Case {
    const EncoderConfig* cfg;
    std::string name;
    std::string msg;
  };
  // The order matters: neighbouring rows repeat an entry or change its message, name or encoder,
  // so anything kept from the previous line would show. Later rows add characters that need
  // escaping and a name of 300 bytes.
  const Case cases[] = {
      {&stock, "http.log.access", "handled request"}, {&stock, "http.log.access", "handled request"},
      {&stock, "http.log.access", "NOP"},             {&stock, "http.log.access.srv0", "NOP"},
      {&stock, "", "NOP"},                            {&other, "", "NOP"},
      {&other, "http.log.access", "NOP"},             {&stock, "http.log.access", "NOP"},
      {&stock, "a\"b", "m\\n"},                       {&stock, std::string(300, 'n'), "long"},
      {&stock, "http.log.access", "handled request"},
  };
  // A fixed time goes to both ways, as two clock readings could differ and make the lines unequal.
  const TimePoint t = TimePoint(std::chrono::seconds(1766160000));
  // The second round replays the rows with whatever state the first one left behind.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      one->Reset();
      general->Reset();
      // Compares addresses, not contents: the rows point at the two local configurations.
      const bool is_stock = c.cfg == &stock;
      const Logger fast(is_stock ? one_stock : one_other, {}, c.name);
      // Appends raw JSON, including the comma that separates it from the members before it. It
      // must stay equal to what the field n below encodes to.
      auto members = [](JSONOut& out) { out += std::string_view(",\"n\":1"); };
      // Asserted before the comparison, which means something only if the one-pass way took the
      // entry.
      ASSERT_TRUE(fast.WriteJSONLine(Level::kInfo, t, Msg(c.msg), members));
      const Field f[] = {Int64("n", 1)};
      Logger(is_stock ? general_stock : general_other, {}, c.name).WriteAt(Level::kInfo, t, Msg(c.msg), f);
      EXPECT_EQ(one->Text(), general->Text()) << c.name << " " << c.msg;
    }
  }
}

TEST(Logger, ConcurrentWritersDoNotInterleave) {
  Capture c;
  Logger log(c.MakeCore());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run; log is captured by
    // reference and must outlive them, which the joins below ensure.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.Info("m", Int("t", t), Int("i", i));
    });
  }
  for (auto& th : threads) th.join();
  auto lines = c.Lines();
  // 4 threads with 200 entries each give 800 writes; the order between threads is left open.
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Together with the closing newline it catches a line that begins or ends inside another.
    ASSERT_EQ(l.rfind("{\"level\":\"info\",\"msg\":\"m\",\"t\":", 0), 0u) << l;
    ASSERT_EQ(l.back(), '\n');
  }
}

}  // namespace
}  // namespace logger
