/*
 * Builds loggers from the logging configuration and holds the process-wide default logger.
 * openLogs provisions the sink, then the default log, then the remaining logs; each opens its
 * writer through the shared pool and leaves its key in writerKeys, from which closeLogs gives the
 * references back. Logger joins the cores of the logs that accept a module into one logger. The
 * default logger sits behind a shared mutex in DefaultState, and the plain-text log's writer key
 * behind a mutex of its own. RegisterLogging creates the built-in default and installs the hooks
 * that lead to it.
 */
#include "quarn/logging.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "platform/errors/errorf.h"
#include "platform/task/pool.h"
#include "quarn/context.h"
#include "quarn/fatal.h"
#include "quarn/log_writer_pool.h"
#include "quarn/replacer.h"

namespace quarn {

// ---- writer modules ----

ModuleInfo StdoutWriter::QuarnModule() const {
  return {"quarn.logging.writers.stdout", [] { return std::make_shared<StdoutWriter>(); }};
}
ModuleInfo StderrWriter::QuarnModule() const {
  return {"quarn.logging.writers.stderr", [] { return std::make_shared<StderrWriter>(); }};
}
ModuleInfo DiscardWriter::QuarnModule() const {
  return {"quarn.logging.writers.discard", [] { return std::make_shared<DiscardWriter>(); }};
}

// The standard stream writers never close their descriptors, so the process's streams
// stay open whatever log lets go of them.
Result<std::shared_ptr<logger::Writer>> StdoutWriter::OpenWriter() { return logger::Stdout(); }
Result<std::shared_ptr<logger::Writer>> StderrWriter::OpenWriter() { return logger::Stderr(); }
Result<std::shared_ptr<logger::Writer>> DiscardWriter::OpenWriter() { return logger::Discard(); }

// A null opener gives false, since dynamic_cast turns a null pointer into null.
bool IsWriterStandardStream(const WriterOpener* wo) {
  return dynamic_cast<const StdoutWriter*>(wo) != nullptr ||
         dynamic_cast<const StderrWriter*>(wo) != nullptr;
}

namespace {

bool IsDiscard(const WriterOpener* wo) { return dynamic_cast<const DiscardWriter*>(wo) != nullptr; }

// ---- terminal, colours ----

bool IsattyStderr() { return ::isatty(STDERR_FILENO) == 1; }

std::atomic<TerminalCheck> g_terminal_check{&IsattyStderr};
std::atomic<int> g_colors{-1};  // -1: not decided yet

// ---- the default log ----

// The writer key of the log that the plain-text log is redirected to ("" for the
// built-in default, whose standard error is never closed).
std::mutex g_stdlog_mu;
std::string g_stdlog_key;

// The redirect and the key change under one lock, so the key belongs to the logger in force. The
// mutex is not recursive: a caller that holds g_stdlog_mu must let go of it first.
void RedirectStdLogTo(const logger::Logger& l, std::string key) {
  std::lock_guard<std::mutex> lock(g_stdlog_mu);
  logger::RedirectStdLog(l);
  g_stdlog_key = std::move(key);
}

// A log's configuration and the logger in use for it. BufferedLog swaps the logger alone, so for a
// while the two need not belong together.
struct defaultCustomLog {
  std::shared_ptr<CustomLog> log;
  logger::Logger logger;
};

// Fills in by hand what provisionCommon would work out, so it needs no context and loads no
// modules. As the writer is not from the pool, closeLogs has no reference to it that it could
// release.
defaultCustomLog newDefaultProductionLog() {
  auto cl = std::make_shared<CustomLog>();
  auto wo = std::make_shared<StderrWriter>();
  cl->Base.writerOpener = wo;
  cl->Base.writer = logger::Stderr();  // opened directly, never through the pool
  cl->Base.encoder = newDefaultProductionLogEncoder(wo.get());
  cl->Base.levelEnabler = std::make_shared<logger::MinLevel>(logger::Level::kInfo);
  cl->Base.buildCore();
  logger::Logger l(cl->Base.core);
  return {std::move(cl), std::move(l)};
}

// mu guards current: Log and SaveDefaultLog take it shared, and whoever replaces current takes it
// exclusively.
struct DefaultState {
  std::shared_mutex mu;
  defaultCustomLog current;
};

// The static is initialised once, even when several threads come here first. Its lambda works on
// st directly, because calling Default() or Log() from inside the initialisation would enter it
// again.
DefaultState& Default() {
  static DefaultState* s = [] {
    auto* st = new DefaultState();  // used until the very end of the process
    st->current = newDefaultProductionLog();
    RedirectStdLogTo(st->current.logger, "");
    return st;
  }();
  return *s;
}

std::string WriterKeyOf(const std::shared_ptr<CustomLog>& cl) {
  if (!cl || !cl->Base.writerOpener) return "";
  return cl->Base.writerOpener->WriterKey();
}

std::string WriterNameOf(const std::shared_ptr<CustomLog>& cl) {
  if (!cl || !cl->Base.writerOpener) return "";
  return cl->Base.writerOpener->String();
}

// The writer module in a source-like form for messages: its type and its fields.
std::string DescribeModule(const std::shared_ptr<WriterOpener>& wo) {
  // The result is null both for a null opener and for one that is not a module, and either is
  // shown as <nil>.
  auto* mod = dynamic_cast<const Module*>(wo.get());
  if (!mod) return "<nil>";
  std::string out = "&" + mod->TypeName();
  auto encoded = json::Marshal(*mod);
  // Fields that cannot be marshalled must not hide the error being reported, so the type is then
  // shown with an empty object.
  out += encoded.ok() ? *encoded : std::string("{}");
  return out;
}

// caller_skip is not looked at, as buildOptions sets it only together with add_caller.
bool HasOptions(const logger::Options& o) { return o.add_caller || o.stack_level.has_value(); }

// Serves contexts that have no configuration: console text on standard error from Debug up, with
// the caller, and with stacks from Warn. It is built once, and callers get copies.
logger::Logger DevLogger() {
  static const logger::Logger dev = [] {
    logger::EncoderConfig cfg;
    cfg.encode_level = logger::CapitalLevelEncoder;
    cfg.encode_time = logger::UTCWallMillisTimeEncoder;
    cfg.encode_duration = logger::StringDurationEncoder;
    logger::Options o;
    o.add_caller = true;
    o.stack_level = logger::Level::kWarn;
    o.development = true;
    return logger::Logger(
        logger::NewIOCore(logger::NewConsoleEncoder(cfg), logger::Stderr(), logger::Level::kDebug),
        o);
  }();
  return dev;
}

// A configuration that fails after it replaced the default log, or a sink that is
// still the plain-text log's target after its configuration is gone, would leave them
// writing into closed writers. Fall back to the built-in default log on standard error.
void KeepDefaultsWritable(const std::vector<std::string>& closed) {
  auto was_closed = [&](const std::string& key) {
    // An empty key names no pooled writer, so it never counts as closed.
    return !key.empty() && std::find(closed.begin(), closed.end(), key) != closed.end();
  };
  logger::Logger fallback;
  {
    DefaultState& st = Default();
    std::unique_lock<std::shared_mutex> lock(st.mu);
    // When the current logger is a buffer it writes to memory and not to the closed writer, and
    // replacing it would lose the entries it keeps for the next flush.
    if (was_closed(WriterKeyOf(st.current.log)) &&
        !dynamic_cast<LogBufferCore*>(st.current.logger.core().get())) {
      st.current = newDefaultProductionLog();
    }
    // Copied under the lock because the redirect below runs after the lock is gone.
    fallback = st.current.logger;
  }
  std::string stdlog_key;
  {
    std::lock_guard<std::mutex> lock(g_stdlog_mu);
    stdlog_key = g_stdlog_key;
  }
  if (was_closed(stdlog_key)) RedirectStdLogTo(fallback, "");
}

}  // namespace

// Gives back the check used before, so a caller can put it back later. Null selects the isatty
// test, so the stored check is never null and StderrIsTerminal can call it without looking.
TerminalCheck SetStderrTerminalCheck(TerminalCheck check) {
  return g_terminal_check.exchange(check ? check : &IsattyStderr);
}

bool StderrIsTerminal() { return g_terminal_check.load()(); }

// A NO_COLOR that is set but empty does not count, and TERM turns colours off only when it is
// exactly xterm-mono.
void DecideLogColors() {
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  bool off = (no_color && *no_color) || (term && std::string_view(term) == "xterm-mono");
  g_colors.store(off ? 0 : 1);
}

// The environment is read here only while nothing is decided; after SetLogColors or an earlier
// decision the stored value stands.
bool LogColors() {
  if (g_colors.load() < 0) DecideLogColors();
  return g_colors.load() == 1;
}

void SetLogColors(bool on) { g_colors.store(on ? 1 : 0); }

int32_t WriterPoolReferences(std::string_view key) { return logpool::References(key); }

// Console text needs both a standard stream writer and a terminal on standard error. Everything
// else gets JSON, such as a file writer, a null opener or standard error sent into a pipe.
std::unique_ptr<logger::Encoder> newDefaultProductionLogEncoder(const WriterOpener* wo) {
  logger::EncoderConfig cfg = logger::ProductionEncoderConfig();
  if (IsWriterStandardStream(wo) && StderrIsTerminal()) {
    cfg.encode_time = logger::UTCWallMillisTimeEncoder;
    cfg.encode_level = LogColors() ? logger::LevelEncoder(logger::CapitalColorLevelEncoder)
                                   : logger::LevelEncoder(logger::LowercaseLevelEncoder);
    return logger::NewConsoleEncoder(std::move(cfg));
  }
  return logger::NewJSONEncoder(std::move(cfg));
}

// Placeholders are expanded before the text is compared, so a level can come from one. Case does
// not matter, and text that expands to nothing means info. For example, WARN becomes warn and
// gives kWarn, while warning matches no name and is an error.
Result<logger::Level> parseLevel(std::string_view text) {
  auto repl = NewReplacer();
  auto expanded = repl->ReplaceOrErr(text, true, true);
  if (!expanded.ok()) return Errorf("invalid log level: %v", expanded.error());
  std::string lower = *expanded;
  // tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.empty() || lower == "info") return logger::Level::kInfo;
  if (lower == "debug") return logger::Level::kDebug;
  if (lower == "warn") return logger::Level::kWarn;
  if (lower == "error") return logger::Level::kError;
  if (lower == "panic") return logger::Level::kPanic;
  if (lower == "fatal") return logger::Level::kFatal;
  return Errorf("unrecognized log level: %s", lower);
}

// ---- BaseLog ----

Error BaseLog::provisionCommon(Context& ctx, Logging& logging) {
  if (!WriterRaw.empty()) {
    auto mod = ctx.LoadModule(*this, &BaseLog::WriterRaw);
    if (!mod.ok()) return Errorf("loading log writer module: %v", mod.error());
    auto wo = std::dynamic_pointer_cast<WriterOpener>(*mod);
    if (!wo) {
      return Errorf("loading log writer module: %s is not a log writer",
                    (*mod)->QuarnModule().ID.String());
    }
    writerOpener = std::move(wo);
  } else {
    writerOpener = std::make_shared<StderrWriter>();
  }

  auto opened = logging.openWriter(*writerOpener);
  if (!opened.ok()) {
    return Errorf("opening log writer using %s: %v", DescribeModule(writerOpener), opened.error());
  }
  writer = opened->first;

  auto lvl = parseLevel(Level);
  if (!lvl.ok()) return lvl.error();
  levelEnabler = std::make_shared<logger::MinLevel>(*lvl);

  if (!EncoderRaw.empty()) {
    auto mod = ctx.LoadModule(*this, &BaseLog::EncoderRaw);
    if (!mod.ok()) return Errorf("loading log encoder module: %v", mod.error());
    auto enc = std::dynamic_pointer_cast<logger::Encoder>(*mod);
    if (!enc) {
      return Errorf("loading log encoder module: %s is not a log encoder",
                    (*mod)->QuarnModule().ID.String());
    }
    // An encoder module may choose its format by where the output goes, so it is shown the opener
    // now, before buildCore clones the encoder.
    if (auto* cfd = dynamic_cast<ConfiguresFormatterDefault*>(mod->get())) {
      if (Error err = cfd->ConfigureDefaultFormat(*writerOpener); err) {
        return Errorf("configuring default format for encoder module: %v", err);
      }
    }
    encoder = std::move(enc);
  }
  // An encoder set beforehand is kept, as with the built-in default log that setupNewDefault
  // copies into Logs.
  if (!encoder) encoder = newDefaultProductionLogEncoder(writerOpener.get());

  buildCore();

  if (!CoreRaw.empty()) {
    auto mod = ctx.LoadModule(*this, &BaseLog::CoreRaw);
    if (!mod.ok()) return Errorf("loading log core module: %v", mod.error());
    auto extra = std::dynamic_pointer_cast<logger::Core>(*mod);
    if (!extra) {
      return Errorf("loading log core module: %s is not a log core",
                    (*mod)->QuarnModule().ID.String());
    }
    // The extra core is joined after buildCore, so the sampler and the minimum level made there
    // apply to the main core and not to this one.
    core = logger::NewTee({core, extra});
  }
  return {};
}

// Turns the provisioned fields into core. What is not set is filled in with the Info level,
// standard error and the default encoder. The core gets a clone of the encoder, so the one in this
// object stays available for another build.
void BaseLog::buildCore() {
  // Entries for a log that only discards are dropped before they are encoded.
  if (IsDiscard(writerOpener.get())) {
    core = logger::NewNopCore();
    return;
  }
  if (!levelEnabler) levelEnabler = std::make_shared<logger::MinLevel>(logger::Level::kInfo);
  std::shared_ptr<logger::Writer> w = writer ? writer : logger::Stderr();
  std::unique_ptr<logger::Encoder> enc =
      encoder ? encoder->Clone() : newDefaultProductionLogEncoder(writerOpener.get());
  core = logger::NewIOCore(std::move(enc), std::move(w), levelEnabler);
  if (Sampling) {
    // Zero counts as not set. The defaults are written back into Sampling itself, so it then shows
    // the values in force.
    if (Sampling->Interval == 0) Sampling->Interval = 1000000000;
    if (Sampling->First == 0) Sampling->First = 100;
    if (Sampling->Thereafter == 0) Sampling->Thereafter = 100;
    core = logger::NewSampler(core, timeutil::Duration(Sampling->Interval), Sampling->First,
                              Sampling->Thereafter);
  }
}

// A failure is carried in err, and opts then holds what was set up to that point, so callers have
// to look at err. WithCallerSkip has an effect only together with WithCaller.
BaseLog::OptionsResult BaseLog::buildOptions() const {
  OptionsResult r;
  if (WithCaller) {
    r.opts.add_caller = true;
    if (WithCallerSkip != 0) r.opts.caller_skip = static_cast<int>(WithCallerSkip);
  }
  if (!WithStacktrace.empty()) {
    auto lvl = parseLevel(WithStacktrace);
    if (!lvl.ok()) {
      r.err = Errorf("setting up default Quarn log: %v", lvl.error());
      return r;
    }
    r.opts.stack_level = *lvl;
  }
  return r;
}

// ---- SinkLog, CustomLog ----

Error SinkLog::provision(Context& ctx, Logging& logging) {
  QUARN_RETURN_IF_ERROR(Base.provisionCommon(ctx, logging));
  auto opts = Base.buildOptions();
  if (opts.err) return opts.err;
  RedirectStdLogTo(logger::Logger(Base.core, opts.opts),
                   Base.writerOpener ? Base.writerOpener->WriterKey() : "");
  return {};
}

Error CustomLog::provision(Context& ctx, Logging& logging) {
  QUARN_RETURN_IF_ERROR(Base.provisionCommon(ctx, logging));
  // With only one of the lists filled there is nothing to compare, and the checks are skipped.
  if (!Include.empty() && !Exclude.empty()) {
    for (const auto& allow : Include) {
      for (const auto& deny : Exclude) {
        // Equal names are ruled out first, because they would pass the prefix test below as
        // nested.
        if (allow == deny) {
          return Errorf("include and exclude must not intersect, but found %s in both lists",
                        allow);
        }
      }
    }
    for (const auto& allow : Include) {
      bool nested = false;
      for (const auto& deny : Exclude) {
        // The added dot makes the prefix test respect name borders. Include a.b with exclude a
        // compares "a.b." with "a." and counts as nested; include ab gives "ab.", which does not
        // start with "a.", and does not.
        const std::string a = allow + ".", d = deny + ".";
        if (a.starts_with(d) || d.starts_with(a)) {
          nested = true;
          break;
        }
      }
      if (!nested) {
        return Errorf(
            "when both include and exclude are populated, each element must be a superspace or "
            "subspace of one in the other list; check '%s' in include",
            allow);
      }
    }
  }
  return {};
}

bool CustomLog::loggerAllowed(std::string_view name, bool is_module) const {
  return logger::NameFilter{Include, Exclude}.Allowed(name, is_module);
}

bool CustomLog::matchesModule(std::string_view module_id) const {
  return loggerAllowed(module_id, true);
}

std::shared_ptr<logger::Core> CustomLog::filteringCore() const {
  // A log that has not been provisioned has no core yet, and gets one that drops everything.
  if (!Base.core) return logger::NewNopCore();
  return logger::NewNameFilterCore(
      Base.core, std::make_shared<const logger::NameFilter>(logger::NameFilter{Include, Exclude}));
}

// ---- Logging ----

Result<std::pair<std::shared_ptr<logger::Writer>, bool>> Logging::openWriter(WriterOpener& wo) {
  const std::string key = wo.WriterKey();
  auto got = logpool::Open(key, [&wo] { return wo.OpenWriter(); });
  if (!got.ok()) return got.error();
  writerKeys.push_back(key);
  return *got;
}

// An error from one writer is printed to the plain-text log and the loop goes on, so the remaining
// references are still given back. The result is therefore no error in every case.
Error Logging::closeLogs() {
  std::vector<std::string> closed;
  for (const auto& key : writerKeys) {
    logpool::Released r = logpool::Release(key);
    if (r.closed) closed.push_back(key);
    if (r.err) logger::StdLogPrintf("[ERROR] Closing log writer %v: %v", key, r.err);
  }
  // A second call then finds no keys and releases nothing twice.
  writerKeys.clear();
  // This waits for the end of the loop because the fallback has to know all the writers closed in
  // this call.
  if (!closed.empty()) KeepDefaultsWritable(closed);
  return {};
}

Error Logging::openLogs(Context ctx) {
  // Registered before the first writer is opened, so that cancelling after a failure halfway also
  // releases the writers opened up to then. The callback keeps this pointer, so the Logging object
  // must stay in place until the context is cancelled.
  ctx.OnCancel([this] {
    if (Error err = closeLogs(); err) Log().Error("closing logs", logger::Err(err));
  });

  if (Sink) {
    if (Error err = Sink->provision(ctx, *this); err) return Errorf("setting up sink log: %v", err);
  }

  QUARN_RETURN_IF_ERROR(setupNewDefault(ctx));

  // The names are collected first because the loop over them may erase entries from Logs. The
  // default log is left out, as setupNewDefault has already provisioned it.
  std::vector<std::string> names;
  for (const auto& [name, cl] : Logs) {
    if (name != "default") names.push_back(name);
  }
  for (const auto& name : names) {
    CustomLog& cl = Logs[name];
    if (Error err = cl.provision(ctx, *this); err) {
      return Errorf("setting up custom log '%s': %v", name, err);
    }
    // No logger ever encodes entries for a log that only discards.
    if (IsDiscard(cl.Base.writerOpener.get())) Logs.erase(name);
  }
  return {};
}

Error Logging::setupNewDefault(Context& ctx) {
  // Without a configured default log, a copy of the built-in one is put into Logs. From there it
  // goes through provision like a configured one, and so gets its writer from the pool.
  if (Logs.find("default") == Logs.end()) {
    defaultCustomLog builtin = newDefaultProductionLog();
    if (!builtin.log->Base.core)
      return Errorf("setting up default Quarn log: %v", errors::New("no core"));
    RedirectStdLogTo(builtin.logger, "");
    Logs["default"] = *builtin.log;
  }
  CustomLog& cl = Logs["default"];

  // The options are checked before provision, so a bad stack trace level fails before this log
  // opens a writer.
  auto opts = cl.Base.buildOptions();
  if (opts.err) return Errorf("setting up default log: %v", opts.err);
  if (Error err = cl.provision(ctx, *this); err) return Errorf("setting up default log: %v", err);

  defaultCustomLog next;
  // The default state gets its own shared copy, since it can outlast this Logging object and its
  // map.
  next.log = std::make_shared<CustomLog>(cl);
  next.logger = logger::Logger(cl.filteringCore(), opts.opts);

  defaultCustomLog prev;
  {
    // The former state is copied out under the lock and used after it. Logging and replaying
    // inside this block would keep callers of Log() waiting for the writers.
    DefaultState& st = Default();
    std::unique_lock<std::shared_mutex> lock(st.mu);
    prev = st.current;
    st.current = next;
  }

  // The notice goes to the former logger, so the old log ends with where its entries go from now
  // on. If the former logger is a buffer, the notice is kept there and reaches the new log with
  // the replay below.
  if (WriterKeyOf(next.log) != WriterKeyOf(prev.log)) {
    prev.logger.Info("redirected default logger", logger::String("from", WriterNameOf(prev.log)),
                     logger::String("to", WriterNameOf(next.log)));
  }
  // Entries kept since start-up come out first and in their order.
  if (auto* buf = dynamic_cast<LogBufferCore*>(prev.logger.core().get())) buf->FlushTo(next.logger);
  return {};
}

logger::Logger Logging::Logger(const Module& mod) { return Logger(mod.QuarnModule().ID.String()); }

// Asks each log whether it takes module_id and joins the cores of those that do, so one entry can
// end up in several logs.
logger::Logger Logging::Logger(std::string_view module_id) {
  std::vector<std::shared_ptr<logger::Core>> cores;
  logger::Options opts;
  bool have_opts = false;
  for (auto& [name, cl] : Logs) {
    if (!cl.matchesModule(module_id)) continue;
    // A log without filters takes every name, so its core is used without the filtering wrapper.
    if (cl.Include.empty() && cl.Exclude.empty()) {
      if (cl.Base.core) cores.push_back(cl.Base.core);
      continue;
    }
    cores.push_back(cl.filteringCore());
    // A logger carries one set of options, so the first filtered log that sets a caller or stack
    // option decides, and later ones are passed over.
    if (!have_opts) {
      auto built = cl.Base.buildOptions();
      if (built.err) {
        Log().Error("building options for logger", logger::String("module", module_id),
                    logger::Err(built.err));
      }
      if (HasOptions(built.opts)) {
        opts = built.opts;
        have_opts = true;
      }
    }
  }
  std::shared_ptr<logger::Core> core;
  // A single core is used directly, without a tee around it.
  if (cores.size() == 1) {
    core = cores[0];
  } else {
    core = logger::NewTee(std::move(cores));  // a nop core when there is none
  }
  return logger::Logger(std::move(core), std::move(opts), std::string(module_id));
}

// ---- the default logger ----

logger::Logger Log() {
  DefaultState& st = Default();
  std::shared_lock<std::shared_mutex> lock(st.mu);
  return st.current.logger;
}

DefaultLogSnapshot SaveDefaultLog() {
  DefaultState& st = Default();
  std::shared_lock<std::shared_mutex> lock(st.mu);
  return DefaultLogSnapshot{std::make_shared<const defaultCustomLog>(st.current)};
}

// An empty snapshot changes nothing. The cast cannot check what state points to, so only snapshots
// made by SaveDefaultLog may be passed. The plain-text log is moved to the restored logger too,
// whatever it was aimed at before.
void RestoreDefaultLog(const DefaultLogSnapshot& snapshot) {
  auto saved = std::static_pointer_cast<const defaultCustomLog>(snapshot.state);
  if (!saved) return;
  {
    DefaultState& st = Default();
    std::unique_lock<std::shared_mutex> lock(st.mu);
    st.current = *saved;
  }
  RedirectStdLogTo(saved->logger, WriterKeyOf(saved->log));
}

// Only the logger is swapped, while current.log still describes the former log. A second call puts
// in a fresh buffer, and previous is then the logger on the first one.
BufferedLogResult BufferedLog() {
  DefaultState& st = Default();
  std::unique_lock<std::shared_mutex> lock(st.mu);
  BufferedLogResult r;
  r.previous = st.current.logger;
  r.buffer = NewLogBufferCore(logger::Level::kInfo);
  r.buffered = logger::Logger(r.buffer);
  st.current.logger = r.buffered;
  return r;
}

// Does nothing when the default logger is no longer a buffer, for instance after setupNewDefault
// has replaced it. The replay runs under the exclusive lock, so Log() cannot hand out the buffer
// between the flush and the swap. For the same reason, writing to l must not call Log(), which
// would wait for this very lock.
void UnbufferDefaultLogger(const logger::Logger& l) {
  DefaultState& st = Default();
  std::unique_lock<std::shared_mutex> lock(st.mu);
  if (auto* buf = dynamic_cast<LogBufferCore*>(st.current.logger.core().get())) {
    buf->FlushTo(l);
    st.current.logger = l;
  }
}

// ---- Context's loggers ----

namespace {

// The configuration's `logging` member, whatever form the configuration record keeps
// it in; nullptr when absent.
template <class C>
Logging* LoggingOf(C* cfg) {
  if (!cfg) return nullptr;
  // The form of the member is settled at compile time, and branches that do not fit are not
  // instantiated. A member held by value is never absent; an optional or a pointer gives null when
  // empty.
  if constexpr (requires { cfg->Logging; }) {
    auto& m = cfg->Logging;
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (std::is_same_v<M, Logging>) {
      return &m;
    } else if constexpr (requires {
                           m.has_value();
                           *m;
                         }) {
      return m.has_value() ? &*m : nullptr;
    } else {
      return m ? &*m : nullptr;
    }
  } else if constexpr (requires { cfg->logging; }) {
    auto& m = cfg->logging;
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (std::is_same_v<M, Logging>) {
      return &m;
    } else if constexpr (requires {
                           m.has_value();
                           *m;
                         }) {
      return m.has_value() ? &*m : nullptr;
    } else {
      return m ? &*m : nullptr;
    }
  } else {
    return nullptr;
  }
}

// A configuration without logging gives a logger that drops everything but still carries the
// module's ID as its name.
logger::Logger ModuleLogger(Config* cfg, const Module& mod) {
  Logging* logging = LoggingOf(cfg);
  if (!logging) return logger::Logger(logger::NewNopCore(), {}, mod.QuarnModule().ID.String());
  return logging->Logger(mod);
}

}  // namespace

// Without a configuration this is the development logger, and with one but no current module it is
// the default log.
logger::Logger Context::Logger() const {
  if (!cfg_) return DevLogger();
  ModulePtr mod = Module();
  if (!mod) return Log();
  return ModuleLogger(cfg_, *mod);
}

// The parameter type is written as quarn::Module because inside Context the plain name finds the
// member function Module.
logger::Logger Context::Logger(const quarn::Module& mod) const {
  if (!cfg_) return DevLogger();
  return ModuleLogger(cfg_, mod);
}

// ---- start-up ----

void RegisterLogging() {
  RegisterModule<StdoutWriter>();
  RegisterModule<StderrWriter>();
  RegisterModule<DiscardWriter>();
  // Comes before Default(), whose encoder may depend on whether colours are on.
  DecideLogColors();
  Default();  // the built-in default log, before anything is logged
  SetStdLogHook([](std::string_view line) { logger::StdLogPrint(line); });
  // This hook and the two below call Log() when they run and hold no logger, so they follow the
  // default log each time it is replaced.
  SetFatalHook([](std::string_view message) {
    // Logger::Fatal ends the process once the entry is written.
    Log().Fatal(logger::Msg(message));
  });
  task::SetPanicHandler([](std::string_view what) {
    Log().Error("panic in background task", logger::String("error", what));
  });
  SetPlaceholderLogger([] { return Log(); });
}

}  // namespace quarn
