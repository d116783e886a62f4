/*
 * Exercises log configuration from JSON to written text: default encoders, level parsing, include
 * and exclude routing, sampling, the shared writer pool, early buffering and the fallback after
 * unloading. The configuration tests build a Loaded, which opens its logs under a cancellable
 * context; entries logged through Log() or a module logger end up in a TrackedWriter, which the
 * test finds again by the name given in the JSON. The default logger, the plain-text log target
 * and the writer pool are shared by the whole process, so tests that load a configuration declare
 * a Reset first. Writer names should stay distinct between tests, because opening counts are never
 * cleared.
 */
#include "quarn/logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/context/context.h"
#include "platform/task/pool.h"
#include "quarn/config.h"
#include "quarn/context.h"
#include "quarn/fatal.h"

namespace quarn {
namespace {

// A writer that keeps what it gets and counts openings and closings, so tests can see
// which writers a configuration opened and whether the pool closed them.
class TrackedWriter final : public logger::Writer {
 public:
  errors::Error Write(std::string_view p) override {
    // Entries may arrive from another thread while a test reads, so text is touched only under mu.
    std::lock_guard<std::mutex> lock(mu);
    text.append(p);
    return {};
  }
  errors::Error Close() override {
    closed++;
    return {};
  }
  // Gives a copy, so the caller can search it after the lock is released.
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
  // Counts calls rather than keeping a flag, so a test expecting 1 also catches a second close. It
  // is atomic because it is read without mu.
  std::atomic<int> closed{0};
};

// Guards both maps below.
std::mutex g_mu;
// The writer opened last under each name. The shared pointer keeps it readable after the pool has
// closed it and its configuration is gone.
std::map<std::string, std::shared_ptr<TrackedWriter>> g_writers;
// Successful openings for each name, added up over the whole process. A writer shared through the
// pool adds nothing here the second time.
std::map<std::string, int> g_opened;

// A writer module whose name field selects both the pool key and the slot in g_writers. It lets
// JSON documents direct logs into memory, and the name "fail" simulates a destination that cannot
// be opened.
class MemoryLogWriter final : public Module, public WriterOpener {
 public:
  std::string Name;
  QUARN_JSON_FIELDS(MemoryLogWriter, QUARN_FIELD(Name, "name"))
  ModuleInfo QuarnModule() const override {
    return {"quarn.logging.writers.logging_test_memory",
            [] { return std::make_shared<MemoryLogWriter>(); }};
  }
  Result<std::shared_ptr<logger::Writer>> OpenWriter() override {
    // Returns before anything is recorded, so a failed opening neither counts nor leaves a writer
    // in the map.
    if (Name == "fail") return errors::New("cannot open");
    std::lock_guard<std::mutex> lock(g_mu);
    auto w = std::make_shared<TrackedWriter>();
    // A fresh opening under a used name replaces the earlier writer here; a test that wants the
    // old one must already hold it.
    g_writers[Name] = w;
    g_opened[Name]++;
    return std::shared_ptr<logger::Writer>(w);
  }
  std::string String() const override { return "memory:" + Name; }
  // Depends on the name alone, so two configurations naming the same writer get the same key and
  // share one opening.
  std::string WriterKey() const override { return "memory:" + Name; }
};

void RegisterTestWriter() {
  // Each Loaded calls this, but the module must be registered only once per process.
  static std::once_flag once;
  std::call_once(once, [] { RegisterModule<MemoryLogWriter>(); });
}

// Gives null when no writer was opened under the name, which tests check before using the result
// where that could hide a mistake.
std::shared_ptr<TrackedWriter> WriterNamed(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_writers.find(name);
  return it == g_writers.end() ? nullptr : it->second;
}

int OpenedCount(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_mu);
  // Indexing inserts a zero for an unknown name, so a writer that was never opened counts as 0.
  return g_opened[name];
}

// One loaded logging configuration: its record, root context and cancel function.
struct Loaded {
  // Must be declared before logging, which refers to the record inside it, and must outlive ctx,
  // which is given its address.
  Config cfg;
  Logging& logging;
  Context ctx;
  std::function<void(Error)> cancel;
  // What openLogs returned. The constructor does not report it, so each test decides whether an
  // error is expected.
  Error err;

  explicit Loaded(std::string_view json) : logging(cfg.Logging.emplace()) {
    RegisterTestWriter();
    // Unknown fields are refused, so a misspelled key in a test document fails here instead of
    // being ignored.
    Error derr = json::Unmarshal(json, logging, {.disallow_unknown_fields = true});
    // An EXPECT, because the ASSERT macros return from the enclosing function and cannot be used
    // in a constructor.
    EXPECT_FALSE(derr) << derr.Message();
    auto [c, cancel_fn] = NewContextWithCause(Context(context::Context(), &cfg));
    ctx = c;
    cancel = cancel_fn;
    // Runs after cancel is stored, so a configuration that fails half-way is still cancelled by
    // the destructor.
    err = logging.openLogs(ctx);
  }
  // Cancelling the context is what closes the logs. Clearing cancel afterwards makes a second
  // call, such as the one from the destructor, do nothing.
  void Unload() {
    if (cancel) cancel({});
    cancel = nullptr;
  }
  // The body runs before the members are destroyed, so the logging record is still alive while its
  // logs close.
  ~Loaded() { Unload(); }
};

// Puts back a default log on standard error so later tests do not write into a writer
// a finished test owns.
void ResetDefaultLog() {
  // The last configuration is deliberately kept for the rest of the process, since its log remains
  // the default. Deleting the old one first is a no-op on the first call, when keep is null.
  static Loaded* keep = nullptr;
  delete keep;
  keep = new Loaded("{}");
}

// Declare it as the first local of a test: locals are destroyed in reverse order, so the fresh
// default is installed after the test's own configurations have been unloaded.
struct Reset {
  ~Reset() { ResetDefaultLog(); }
};

// A fixed entry encoded with enc: tells console from JSON output exactly.
std::string EncodeSample(logger::Encoder& enc) {
  logger::Entry e;
  e.level = logger::Level::kInfo;
  // The fixed instant is 1741064767.089 seconds after the epoch, which is 2025/03/04 05:06:07.089
  // in UTC; the expected console and JSON strings are both derived from it.
  e.time = logger::TimePoint(std::chrono::duration_cast<logger::TimePoint::duration>(
      std::chrono::milliseconds(1741064767089)));
  e.message = "m";
  std::string out;
  const logger::Field f[] = {logger::String("k", "v")};
  enc.EncodeEntry(e, f, out);
  return out;
}

// TerminalCheck is a plain function pointer and cannot carry state, so the answer it gives has to
// live in a global.
bool g_fake_terminal = false;
bool FakeTerminal() { return g_fake_terminal; }

// Replaces the terminal check and the colour setting for one scope. Create it before the encoder
// or configuration it should affect, since the default encoder is chosen when that is built.
struct TerminalOverride {
  TerminalCheck prev;
  bool colors;
  TerminalOverride(bool terminal, bool colours)
      : prev(SetStderrTerminalCheck(&FakeTerminal)), colors(LogColors()) {
    g_fake_terminal = terminal;
    SetLogColors(colours);
  }
  ~TerminalOverride() {
    // Both settings are process-wide; leaving them changed would alter the output format seen by
    // later tests.
    SetStderrTerminalCheck(prev);
    SetLogColors(colors);
  }
};

TEST(DefaultEncoder, ConsoleOnATerminalForStandardStreamsJSONOtherwise) {
  StdoutWriter out;
  StderrWriter err;
  MemoryLogWriter mem;
  mem.Name = "enc";
  const std::string json = "{\"level\":\"info\",\"ts\":1741064767.089,\"msg\":\"m\",\"k\":\"v\"}\n";
  // Console output needs a standard stream and a terminal together. Each of the two JSON cases
  // breaks just one of these conditions, and colours being on does not change that result.
  struct Case {
    const char* name;
    const WriterOpener* wo;
    bool terminal, colours;
    std::string want;
  } cases[] = {
      {"stderr on terminal, colours", &err, true, true,
       "2025/03/04 05:06:07.089\t\x1b[34mINFO\x1b[0m\tm\t{\"k\":\"v\"}\n"},
      {"stdout on terminal, no colours", &out, true, false,
       "2025/03/04 05:06:07.089\tinfo\tm\t{\"k\":\"v\"}\n"},
      {"stderr not a terminal", &err, false, true, json},
      {"other writer on terminal", &mem, true, true, json},
  };
  for (const auto& c : cases) {
    TerminalOverride t(c.terminal, c.colours);
    auto enc = newDefaultProductionLogEncoder(c.wo);
    EXPECT_EQ(EncodeSample(*enc), c.want) << c.name;
  }
}

TEST(LogColors, DecidedFromNoColorAndTerm) {
  // An empty NO_COLOR counts as not set, so {"", "xterm"} still gives colours, and a missing TERM
  // does not turn them off either.
  struct Case {
    const char* no_color;  // nullptr: unset
    const char* term;
    bool want;
  } cases[] = {
      {nullptr, "xterm-256color", true}, {"", "xterm", true},      {"1", "xterm", false},
      {nullptr, "xterm-mono", false},    {nullptr, nullptr, true},
  };
  // Copies the value into a string, because the pointer from getenv may become invalid once the
  // variable is changed.
  auto save = [](const char* n) {
    const char* v = std::getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto saved_nc = save("NO_COLOR"), saved_term = save("TERM");
  // A null value removes the variable, which differs from setting it to an empty string.
  auto set = [](const char* n, const char* v) { v ? setenv(n, v, 1) : unsetenv(n); };
  bool before = LogColors();
  for (const auto& c : cases) {
    set("NO_COLOR", c.no_color);
    set("TERM", c.term);
    // LogColors() reports a stored decision, so it has to be made again after each change of the
    // environment.
    DecideLogColors();
    EXPECT_EQ(LogColors(), c.want)
        << (c.no_color ? c.no_color : "(unset)") << " " << (c.term ? c.term : "(unset)");
  }
  set("NO_COLOR", saved_nc ? saved_nc->c_str() : nullptr);
  set("TERM", saved_term ? saved_term->c_str() : nullptr);
  // Puts back the stored setting itself, which may have been set by hand rather than decided from
  // the environment.
  SetLogColors(before);
}

TEST(ParseLevel, NamesAndPlaceholders) {
  // Mixed case on purpose: the placeholder becomes "Debug" first and is then matched without
  // regard to case, giving debug.
  setenv("QUARN_LOGGING_TEST_LEVEL", "Debug", 1);
  unsetenv("QUARN_LOGGING_TEST_UNSET");
  // An empty want means that parsing must fail with a message starting with err. An empty text
  // gives info, but a placeholder that expands to nothing is an error, so a forgotten variable
  // does not pass as the default.
  struct Case {
    const char* in;
    std::optional<logger::Level> want;
    const char* err;
  } cases[] = {
      {"", logger::Level::kInfo, ""},
      {"info", logger::Level::kInfo, ""},
      {"WARN", logger::Level::kWarn, ""},
      {"debug", logger::Level::kDebug, ""},
      {"error", logger::Level::kError, ""},
      {"panic", logger::Level::kPanic, ""},
      {"fatal", logger::Level::kFatal, ""},
      {"{env.QUARN_LOGGING_TEST_LEVEL}", logger::Level::kDebug, ""},
      {"warning", std::nullopt, "unrecognized log level: warning"},
      {"DPanic", std::nullopt, "unrecognized log level: dpanic"},
      {"{env.QUARN_LOGGING_TEST_UNSET}", std::nullopt, "invalid log level: "},
  };
  for (const auto& c : cases) {
    auto r = parseLevel(c.in);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, *c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      // rfind with position 0 matches only at the start, so this is a prefix check; the rest of
      // the message is left open.
      EXPECT_EQ(r.error().Message().rfind(c.err, 0), 0u) << c.in << ": " << r.error().Message();
    }
  }
}

TEST(Logging, EmptyLoggingGivesADefaultLogOnStderrAtInfo) {
  Reset reset;
  struct Case {
    bool terminal;
    bool console;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    // Declared before the configuration, so the check is in place when openLogs picks the encoder.
    // Colours are off to keep escape codes out of the sample.
    TerminalOverride t(c.terminal, false);
    Loaded l("{}");
    ASSERT_FALSE(l.err) << l.err.Message();
    // The document names no logs, so openLogs itself must have added this entry. Checking the
    // count first matters because indexing the map below would create an empty one.
    ASSERT_EQ(l.logging.Logs.count("default"), 1u);
    const CustomLog& d = l.logging.Logs["default"];
    EXPECT_NE(dynamic_cast<StderrWriter*>(d.Base.writerOpener.get()), nullptr);
    std::string sample = EncodeSample(*d.Base.encoder);
    // A JSON line starts with a brace, a console line with the time.
    EXPECT_EQ(sample.front() == '{', !c.console) << sample;
    EXPECT_TRUE(Log().Enabled(logger::Level::kInfo));
    EXPECT_FALSE(Log().Enabled(logger::Level::kDebug));
  }
}

TEST(Logging, DefaultLogWritesThroughLogAndModuleLoggersFollowIncludeExclude) {
  Reset reset;
  Loaded l(R"({"logs":{
      "default":{"writer":{"output":"logging_test_memory","name":"d1"},"level":"debug","exclude":["http.log.access"]},
      "access":{"writer":{"output":"logging_test_memory","name":"a1"},"include":["http.log.access.srv0"]}}})");
  ASSERT_FALSE(l.err) << l.err.Message();
  // Passes only because the default log is set to debug; without a level it would stop at info.
  Log().Debug("through log", logger::Int("n", 1));
  auto d = WriterNamed("d1");
  auto a = WriterNamed("a1");
  ASSERT_TRUE(d && a);
  EXPECT_NE(d->Text().find("\"msg\":\"through log\",\"n\":1"), std::string::npos) << d->Text();

  logger::Logger http = l.logging.Logger("http");
  http.Info("from http");
  // Each Named adds a dotted part, giving http.log.access.srv0. The default log's exclusion of
  // http.log.access covers it as a parent name, while the access log includes it by its full name.
  http.Named("log").Named("access").Named("srv0").Info("access entry");
  http.Named("handlers").Named("file_server").Info("file server");
  l.logging.Logger("tls").Info("from tls");

  // Taken after the last entry, so the checks below all look at the complete output.
  std::string dt = d->Text(), at = a->Text();
  // The access log takes only its own logger's entries.
  EXPECT_EQ(at.find("from http"), std::string::npos);
  EXPECT_NE(at.find("\"logger\":\"http.log.access.srv0\",\"msg\":\"access entry\""),
            std::string::npos)
      << at;
  EXPECT_EQ(at.find("file server"), std::string::npos);
  // The default log takes everything but the excluded access logger.
  EXPECT_NE(dt.find("from http"), std::string::npos);
  EXPECT_NE(dt.find("file server"), std::string::npos);
  EXPECT_NE(dt.find("from tls"), std::string::npos);
  EXPECT_EQ(dt.find("access entry"), std::string::npos);
}

TEST(Logging, IncludeExcludeChecks) {
  Reset reset;
  // With both lists filled, their entries must be related by name: http and tls are not, equal
  // names are refused, and http with http.log.access is accepted because the exclusion carves a
  // part out of the inclusion.
  struct Case {
    const char* json;
    const char* err;  // empty: accepted
  } cases[] = {
      {R"({"logs":{"x":{"include":["http"],"exclude":["tls"]}}})",
       "setting up custom log 'x': when both include and exclude are populated, each element must "
       "be a superspace or subspace of one in the other list; check 'http' in include"},
      {R"({"logs":{"x":{"include":["http"],"exclude":["http"]}}})",
       "setting up custom log 'x': include and exclude must not intersect, but found http in both "
       "lists"},
      {R"({"logs":{"x":{"include":["http"],"exclude":["http.log.access"]}}})", ""},
      {R"({"logs":{"x":{"level":"warning"}}})",
       "setting up custom log 'x': unrecognized log level: warning"},
      {R"({"logs":{"default":{"with_stacktrace":"bogus"}}})",
       "setting up default log: setting up default Quarn log: unrecognized log level: bogus"},
      {R"({"logs":{"x":{"writer":{"output":"logging_test_memory","name":"fail"}}}})",
       "setting up custom log 'x': opening log writer using "
       "&MemoryLogWriter{\"name\":\"fail\"}: cannot open"},
      {R"({"logs":{"x":{"writer":{"output":"nope"}}}})",
       "setting up custom log 'x': loading log writer module: "},
      {R"({"sink":{"level":"nope"}})", "setting up sink log: unrecognized log level: nope"},
  };
  for (const auto& c : cases) {
    // A fresh configuration for each case; failed ones are also cancelled at the end of the
    // iteration, which is what the pool check after the loop relies on.
    Loaded l(c.json);
    if (*c.err == 0) {
      EXPECT_FALSE(l.err) << c.json << ": " << l.err.Message();
    } else {
      ASSERT_TRUE(l.err) << c.json;
      // Only the start is compared, since the unknown writer case ends in a module error whose
      // wording is not fixed here.
      EXPECT_EQ(l.err.Message().rfind(c.err, 0), 0u) << c.json << "\n got: " << l.err.Message();
    }
  }
  // A writer that failed to open leaves nothing in the pool.
  EXPECT_EQ(WriterPoolReferences("memory:fail"), 0);
}

TEST(Logging, DiscardLogsAndSamplingDefaults) {
  Reset reset;
  Loaded l(R"({"logs":{
      "default":{"writer":{"output":"discard"}},
      "gone":{"writer":{"output":"discard"}},
      "sampled":{"writer":{"output":"logging_test_memory","name":"s1"},"sampling":{}}}})");
  ASSERT_FALSE(l.err) << l.err.Message();
  // A custom log that writes to discard is dropped from the map, but the default log stays even
  // though it lets nothing through.
  EXPECT_EQ(l.logging.Logs.count("default"), 1u);
  EXPECT_EQ(l.logging.Logs.count("gone"), 0u);
  EXPECT_FALSE(Log().Enabled(logger::Level::kError));
  // An empty sampling object is enough to turn sampling on. Its zero fields are then filled in: an
  // interval of 1000000000 nanoseconds, or one second, and 100 for both counts.
  const auto& s = l.logging.Logs["sampled"].Base.Sampling;
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Interval, 1000000000);
  EXPECT_EQ(s->First, 100);
  EXPECT_EQ(s->Thereafter, 100);
  // The sampler is in place: of 150 equal entries only the first 100 pass (the next
  // one to pass would be the 200th).
  logger::Logger m = l.logging.Logger("mod");
  // The entries are identical so that they count together, and the expected total depends on the
  // loop finishing within the one-second interval.
  for (int i = 0; i < 150; ++i) m.Info("same");
  std::string text = WriterNamed("s1")->Text();
  // Each entry ends in a newline, so counting newlines counts entries.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 100);
}

TEST(Logging, WritersAreSharedAcrossConfigurationsAndClosedWithTheLastOne) {
  Reset reset;
  const char* doc =
      R"({"logs":{"default":{"writer":{"output":"logging_test_memory","name":"shared"}}}})";
  // Held by pointer so that both configurations overlap, as they do when a new one is loaded
  // before the old one goes.
  auto first = std::make_unique<Loaded>(doc);
  ASSERT_FALSE(first->err) << first->err.Message();
  EXPECT_EQ(OpenedCount("shared"), 1);
  auto w = WriterNamed("shared");
  auto second = std::make_unique<Loaded>(doc);
  ASSERT_FALSE(second->err) << second->err.Message();
  // Still 1: the second configuration found the key in the pool and only raised its reference
  // count to 2.
  EXPECT_EQ(OpenedCount("shared"), 1);
  EXPECT_EQ(WriterPoolReferences("memory:shared"), 2);
  first->Unload();
  // The first unloading takes the count from 2 to 1, so the writer must stay open for the second
  // configuration.
  EXPECT_EQ(w->closed.load(), 0);
  EXPECT_EQ(WriterPoolReferences("memory:shared"), 1);
  second->Unload();
  // The count reaches 0 here, and the writer is closed exactly once.
  EXPECT_EQ(w->closed.load(), 1);
  EXPECT_EQ(WriterPoolReferences("memory:shared"), 0);
}

TEST(Logging, EarlyLogBufferIsReplayedIntoTheFirstConfiguredLog) {
  Reset reset;
  BufferedLogResult b = BufferedLog();
  Log().Info("before config", logger::Int("n", 1));
  Log().Debug("below info");
  // Loading makes the new default log replace the buffering logger and replays into it what was
  // buffered so far.
  Loaded l(
      R"({"logs":{"default":{"writer":{"output":"logging_test_memory","name":"replay"},"level":"debug"}}})");
  ASSERT_FALSE(l.err) << l.err.Message();
  Log().Info("after config");
  std::string text = WriterNamed("replay")->Text();
  size_t p1 = text.find("\"msg\":\"before config\",\"n\":1");
  size_t p2 = text.find(
      "\"msg\":\"redirected default logger\",\"from\":\"stderr\",\"to\":\"memory:replay\"");
  size_t p3 = text.find("\"msg\":\"after config\"");
  // These come before the order checks because npos is the largest size_t: with the second message
  // missing, p1 < p2 would still hold.
  EXPECT_NE(p1, std::string::npos) << text;
  EXPECT_NE(p2, std::string::npos) << text;
  EXPECT_NE(p3, std::string::npos) << text;
  EXPECT_LT(p1, p2);
  EXPECT_LT(p2, p3);
  // The configured log accepts debug, but the buffer takes only info and up, so the entry was lost
  // before the replay.
  EXPECT_EQ(text.find("below info"), std::string::npos);
  EXPECT_EQ(b.buffer->Size(), 0u);
  // The configuration took over: unbuffering changes nothing any more.
  UnbufferDefaultLogger(b.previous);
  Log().Info("still configured");
  EXPECT_NE(WriterNamed("replay")->Text().find("still configured"), std::string::npos);
}

TEST(Logging, UnbufferWithoutConfigurationReplaysIntoTheGivenLogger) {
  Reset reset;
  BufferedLogResult b = BufferedLog();
  Log().Warn("kept");
  auto w = std::make_shared<logger::MemoryWriter>();
  logger::EncoderConfig cfg;
  // Without a time key the encoder leaves the time out, so whole lines can be compared.
  cfg.time_key = "";
  logger::Logger target(logger::NewIOCore(logger::NewJSONEncoder(cfg), w, logger::Level::kInfo));
  UnbufferDefaultLogger(target);
  Log().Info("now direct");
  // The first line is the replayed entry; the second was logged after the switch and reaches the
  // target without passing through the buffer.
  EXPECT_EQ(w->Writes(),
            (std::vector<std::string>{"{\"level\":\"warn\",\"msg\":\"kept\"}\n",
                                      "{\"level\":\"info\",\"msg\":\"now direct\"}\n"}));
}

TEST(Logging, SinkWithoutDefaultLeavesStdLogInTheBuiltInDefault) {
  Reset reset;
  Loaded l(R"({"sink":{"writer":{"output":"logging_test_memory","name":"sink"}}})");
  ASSERT_FALSE(l.err) << l.err.Message();
  BufferedLogResult b = BufferedLog();  // keeps the std log entry off the console
  logger::StdLogPrint("plain text line");
  auto sink = WriterNamed("sink");
  // The sink's writer was opened, so the empty text below shows that nothing was routed to it.
  // With no default log configured, the built-in one takes the plain-text log over from the sink.
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->Text(), "");
  UnbufferDefaultLogger(b.previous);
}

TEST(Logging, SinkTakesTheStdLogWhileItIsTheLatestRedirection) {
  Reset reset;
  RegisterTestWriter();
  // Uses a bare record instead of Loaded, because openLogs would also set up a default log, and
  // that would take the plain-text log away from the sink.
  Logging logging;
  ASSERT_FALSE(json::Unmarshal(
      R"({"sink":{"writer":{"output":"logging_test_memory","name":"sink2"}}})", logging));
  Config cfg;
  auto [ctx, cancel] = NewContextWithCause(Context(context::Context(), &cfg));
  ASSERT_FALSE(logging.Sink->provision(ctx, logging));
  // The surrounding spaces and the newline are trimmed before the text becomes a message.
  logger::StdLogPrint("  to the sink \n");
  EXPECT_NE(WriterNamed("sink2")->Text().find("\"msg\":\"to the sink\""), std::string::npos);
  cancel({});
  // Called by hand, since openLogs, which ties closing to the cancelled context, was never run for
  // this record.
  logging.closeLogs();
}

TEST(Logging, UnloadedDefaultAndSinkFallBackToStandardError) {
  Reset reset;
  auto l = std::make_unique<Loaded>(R"({
      "sink":{"writer":{"output":"logging_test_memory","name":"orphan-sink"}},
      "logs":{"default":{"writer":{"output":"logging_test_memory","name":"orphan"}}}})");
  ASSERT_FALSE(l->err) << l->err.Message();
  Log().Info("while loaded");
  logger::StdLogPrint("std while loaded");
  auto def = WriterNamed("orphan");
  auto sink = WriterNamed("orphan-sink");
  ASSERT_TRUE(def && sink);
  // The configuration goes (as a failed one would) while its logs are still the
  // default and the plain-text log's target.
  l->Unload();
  EXPECT_EQ(def->closed.load(), 1);
  EXPECT_EQ(sink->closed.load(), 1);
  Log().Info("after unload");
  logger::StdLogPrint("std after unload");
  EXPECT_NE(def->Text().find("while loaded"), std::string::npos);
  EXPECT_NE(sink->Text().find("std while loaded"), std::string::npos);
  // TrackedWriter still accepts text after Close, so an entry sent to the closed writer would show
  // up here.
  EXPECT_EQ(def->Text().find("after unload"), std::string::npos);
  EXPECT_EQ(sink->Text().find("std after unload"), std::string::npos);
  EXPECT_TRUE(Log().Enabled(logger::Level::kInfo));
}

TEST(ContextLogger, WithoutConfigurationADevelopmentLoggerAtDebug) {
  Context ctx;
  EXPECT_TRUE(ctx.Logger().Enabled(logger::Level::kDebug));
  StderrWriter mod;
  EXPECT_TRUE(ctx.Logger(mod).Enabled(logger::Level::kDebug));
}

TEST(ContextLogger, AModulesLoggerIsNamedByItsIDAndWritesToTheLogsThatTakeIt) {
  Reset reset;
  Loaded l(R"({"logs":{
      "default":{"writer":{"output":"logging_test_memory","name":"ctx-default"},"exclude":["quarn.logging"]},
      "writers":{"writer":{"output":"logging_test_memory","name":"ctx-writers"},"include":["quarn.logging.writers"]}}})");
  ASSERT_FALSE(l.err) << l.err.Message();
  StdoutWriter mod;
  // The name is quarn.logging.writers.stdout. The exclusion quarn.logging and the inclusion
  // quarn.logging.writers are both parents of it, so the entry goes to the second log only.
  logger::Logger log = l.ctx.Logger(mod);
  EXPECT_EQ(log.Name(), "quarn.logging.writers.stdout");
  log.Info("from the module");
  EXPECT_NE(WriterNamed("ctx-writers")->Text().find(
                "\"logger\":\"quarn.logging.writers.stdout\",\"msg\":\"from the module\""),
            std::string::npos);
  EXPECT_EQ(WriterNamed("ctx-default")->Text().find("from the module"), std::string::npos);

  // Without a logging member the module's logger drops everything.
  Config bare;
  Context ctx(context::Context(), &bare);
  // Asks about the fatal level because a logger that refuses it accepts nothing less severe.
  EXPECT_FALSE(ctx.Logger(mod).Enabled(logger::Level::kFatal));
  EXPECT_EQ(ctx.Logger(mod).Name(), "quarn.logging.writers.stdout");
}

TEST(Logging, SavedDefaultLogCanBePutBack) {
  Reset reset;
  Loaded a(R"({"logs":{"default":{"writer":{"output":"logging_test_memory","name":"keep-a"}}}})");
  ASSERT_FALSE(a.err) << a.err.Message();
  // Must be taken before the second configuration loads, as loading replaces the default log.
  DefaultLogSnapshot snap = SaveDefaultLog();
  Loaded b(R"({"logs":{"default":{"writer":{"output":"logging_test_memory","name":"keep-b"}}}})");
  ASSERT_FALSE(b.err) << b.err.Message();
  // The first configuration is still loaded, so the log put back has an open writer.
  RestoreDefaultLog(snap);
  Log().Info("after restore");
  EXPECT_NE(WriterNamed("keep-a")->Text().find("after restore"), std::string::npos);
  EXPECT_EQ(WriterNamed("keep-b")->Text().find("after restore"), std::string::npos);
}

TEST(ContextLogger, WithConfigurationAndNoModuleTheDefaultLogger) {
  Reset reset;
  Config cfg;
  Context ctx(context::Context(), &cfg);
  BufferedLogResult b = BufferedLog();
  // With no module given, the logger is the process default even though this configuration has no
  // logging record; asking for a module's logger would give one that drops everything.
  ctx.Logger().Info("via context");
  EXPECT_EQ(b.buffer->Size(), 1u);
  UnbufferDefaultLogger(b.previous);
}

TEST(Logging, TaskPanicsGoToTheDefaultLogger) {
  Reset reset;
  BufferedLogResult b = BufferedLog();
  task::WaitGroup wg;
  wg.Add();
  task::Go([&] {
    // Signals from a destructor, so that Wait returns even though the task leaves by an exception.
    struct Done {
      task::WaitGroup& wg;
      ~Done() { wg.Done(); }
    } done{wg};
    throw std::runtime_error("task blew up");
  });
  wg.Wait();
  // Done runs while the exception is still unwinding, so the panic may be logged after Wait
  // returns. Polls for up to 500 times 10 milliseconds, or five seconds.
  for (int i = 0; i < 500 && b.buffer->Size() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto w = std::make_shared<logger::MemoryWriter>();
  logger::EncoderConfig cfg;
  cfg.time_key = "";
  b.buffer->FlushTo(
      logger::Logger(logger::NewIOCore(logger::NewJSONEncoder(cfg), w, logger::Level::kInfo)));
  EXPECT_EQ(
      w->Text(),
      "{\"level\":\"error\",\"msg\":\"panic in background task\",\"error\":\"task blew up\"}\n");
  UnbufferDefaultLogger(b.previous);
}

TEST(LoggingDeathTest, FatalGoesThroughTheDefaultLogger) {
  // This style runs the test program anew for the child instead of only forking, which matters
  // when other threads, such as a task pool's, already exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child process. The override comes before the new default log so that
  // the encoder is JSON even when the tests run in a terminal, as the expected pattern requires.
  EXPECT_EXIT(
      {
        TerminalOverride t(false, false);
        ResetDefaultLog();
        Fatal("something impossible happened");
      },
      testing::ExitedWithCode(1),
      "\"level\":\"fatal\",\"ts\":[0-9.]+,\"msg\":\"something impossible happened\"");
}

TEST(WriterModules, NamesAndKeys) {
  struct Case {
    std::shared_ptr<WriterOpener> wo;
    const char* id;
    const char* name;
    const char* key;
    bool standard;
  } cases[] = {
      {std::make_shared<StdoutWriter>(), "quarn.logging.writers.stdout", "stdout", "std:out", true},
      {std::make_shared<StderrWriter>(), "quarn.logging.writers.stderr", "stderr", "std:err", true},
      {std::make_shared<DiscardWriter>(), "quarn.logging.writers.discard", "discard", "discard",
       false},
  };
  for (const auto& c : cases) {
    // Module and WriterOpener are separate bases of the same object, so getting from one to the
    // other takes a dynamic_cast.
    EXPECT_EQ(dynamic_cast<Module*>(c.wo.get())->QuarnModule().ID.String(), c.id);
    EXPECT_EQ(c.wo->String(), c.name);
    EXPECT_EQ(c.wo->WriterKey(), c.key);
    EXPECT_EQ(IsWriterStandardStream(c.wo.get()), c.standard);
    // Opened directly rather than through the pool, so there is no reference count to release
    // afterwards.
    auto w = c.wo->OpenWriter();
    ASSERT_TRUE(w.ok());
    EXPECT_FALSE((*w)->Close());  // the standard streams stay open
    // Succeeds only if the built-in modules have been registered beforehand; this test does not do
    // so itself.
    EXPECT_TRUE(GetModule(c.id).ok()) << c.id;
  }
}

}  // namespace
}  // namespace quarn
