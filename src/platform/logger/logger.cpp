/*
 * Builds loggers and carries each log call to its core. The deriving methods copy the logger,
 * change one part and return the copy, so the original stays as it was. WriteImpl makes the entry,
 * lets the checking core decide who takes it, adds caller and stack, writes, and last throws or
 * ends the process where the level asks for it. WriteJSONLine is a shorter path that declines
 * whatever needs those extra steps. The plain-text log keeps one process-wide target behind a
 * shared mutex.
 */
#include "platform/logger/logger.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <shared_mutex>

#include "platform/logger/encoder.h"
#include "platform/logger/loop_batch.h"
#include "platform/logger/writer.h"

namespace logger {

namespace {

const std::shared_ptr<const Options>& DefaultOptions() {
  static const std::shared_ptr<const Options> opts = std::make_shared<const Options>();
  return opts;
}

// Goes straight to standard error, not through a logger, so a failing core is not entered again to
// report its own failure.
void DefaultWriteError(const errors::Error& err) {
  std::string line;
  AppendUTCWallMillis(line, std::chrono::system_clock::now());
  line += " write error: ";
  line += err.Message();
  line += '\n';
  Stderr()->Write(line);
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

struct StdLogState {
  std::shared_mutex mu;
  std::optional<Logger> target;
};

StdLogState& StdLog() {
  static StdLogState* s = new StdLogState();  // never destroyed: used until the process ends
  return *s;
}

}  // namespace

// No Resolve here: named_core_ stays null and Checking falls back to core_.
Logger::Logger() : core_(NewNopCore()), opts_(DefaultOptions()) {}

Logger::Logger(std::shared_ptr<Core> core, Options opts, std::string name)
    : core_(core ? std::move(core) : NewNopCore()),
      opts_(std::make_shared<const Options>(std::move(opts))),
      name_(std::move(name)) {
  Resolve();
}

Logger Logger::Named(std::string_view name) const {
  if (name.empty()) return *this;
  Logger l = *this;
  if (l.name_.empty()) {
    l.name_ = name;
  } else {
    l.name_ += '.';
    l.name_ += name;
  }
  l.Resolve();
  return l;
}

Logger Logger::With(std::span<const Field> fields) const {
  if (fields.empty()) return *this;
  Logger l = *this;
  // Derived from core_, not named_core_, so that Resolve can settle the name afresh on the new
  // core.
  l.core_ = core_->With(fields);
  l.Resolve();
  return l;
}

Logger Logger::WithOptions(Options opts) const {
  Logger l = *this;
  l.opts_ = std::make_shared<const Options>(std::move(opts));
  return l;
}

Logger Logger::WithCore(std::shared_ptr<Core> core) const {
  Logger l = *this;
  l.core_ = core ? std::move(core) : NewNopCore();
  l.Resolve();
  return l;
}

bool Logger::WriteJSONLine(Level l, TimePoint t, const Msg& msg, FnRef<JSONOut> members) const {
  // These levels may have to throw or end the process after the write, which only WriteImpl does.
  if (l >= Level::kDPanic) return false;
  const Options& o = *opts_;
  if (o.add_caller || (o.stack_level && l >= *o.stack_level)) return false;
  const Entry ent(l, t, name_, msg.text);
  std::optional<errors::Error> done = Checking().WriteJSONLine(ent, members);
  // An empty optional means nothing was written and the caller must use WriteAt. A held error is
  // reported but still returns true, so the entry is not written a second time.
  if (!done) return false;
  if (*done) ReportWriteError(*done);
  return true;
}

void Logger::ReportWriteError(const errors::Error& err) const {
  if (opts_->on_write_error) {
    opts_->on_write_error(err);
  } else {
    DefaultWriteError(err);
  }
}

void Logger::WriteImpl(Level l, const Msg& msg, std::span<const Field> fields, bool after, TimePoint t) const {
  Entry ent;
  ent.level = l;
  // A default TimePoint stands for "now", so WriteAt given exactly the clock's epoch gets the
  // current time too.
  ent.time = t != TimePoint{} ? t : std::chrono::system_clock::now();
  ent.logger_name = name_;
  ent.message = msg.text;

  CheckedEntry ce(ent);
  Checking().Check(ent, ce);
  const Options& o = *opts_;
  if (after) {
    if (l == Level::kPanic || (l == Level::kDPanic && o.development)) ce.after = AfterWrite::kPanic;
    if (l == Level::kFatal) ce.after = AfterWrite::kFatal;
  }
  // A panic or fatal entry that no core takes goes on from here, since its action must still run.
  if (!ce.HasCores() && ce.after == AfterWrite::kNoop) return;

  if (o.add_caller) {
    ce.entry.caller.defined = true;
    ce.entry.caller.file = msg.loc.file_name();
    ce.entry.caller.line = static_cast<int>(msg.loc.line());
    ce.entry.caller.function = msg.loc.function_name();
  }
  std::string stack;
  if (o.stack_level && l >= *o.stack_level) {
    // With caller_skip 0 the listing starts at frame 2, past TakeStacktrace and this method.
    stack = TakeStacktrace(1 + o.caller_skip);
    ce.entry.stack = stack;
  }
  if (ce.HasCores()) {
    if (errors::Error err = ce.Write(fields); err) ReportWriteError(err);
  }
  switch (ce.after) {
    case AfterWrite::kNoop:
      return;
    case AfterWrite::kPanic:
      throw PanicError(std::string(msg.text));
    case AfterWrite::kFatal:
      core_->Sync();
      // Other logs' gathered entries too: the process ends without its exit handlers.
      FlushLoopBatches();
      // When on_fatal returns, so does the log call, and the process goes on.
      if (o.on_fatal) {
        o.on_fatal();
        return;
      }
      // _Exit does not flush stdio buffers, so they are flushed first.
      std::fflush(nullptr);
      std::_Exit(1);
  }
}

std::string TakeStacktrace(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1 + (skip > 0 ? skip : 0); i < n; ++i) {
    std::string_view sym = symbols ? symbols[i] : "?";
    std::string line(sym);
    // "binary(mangled+0x12) [0xaddr]": demangle the function name when there is one.
    size_t open = sym.find('(');
    size_t plus = sym.find('+', open == std::string_view::npos ? 0 : open);
    // Needs at least one character between '(' and '+': "app(+0x1f)" has no name and keeps its raw
    // line.
    if (open != std::string_view::npos && plus != std::string_view::npos && plus > open + 1) {
      std::string mangled(sym.substr(open + 1, plus - open - 1));
      int status = 0;
      char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && dem) {
        line = dem;
        line += "\n\t";
        line += sym.substr(0, open);
        line += sym.substr(plus);
      }
      std::free(dem);
    }
    if (!out.empty()) out += '\n';
    out += line;
  }
  // backtrace_symbols returns one malloc'd block holding all the strings, so a single free is
  // enough; each line was copied before this.
  std::free(symbols);
  return out;
}

void StdLogPrint(std::string_view text) {
  StdLogState& s = StdLog();
  {
    std::shared_lock<std::shared_mutex> lock(s.mu);
    if (s.target) {
      // Copied under the lock and used after its release, so that logging which itself prints here
      // or redirects cannot deadlock on the mutex.
      Logger target = *s.target;
      lock.unlock();
      target.Info(Msg(TrimSpace(text)));
      return;
    }
  }
  std::string line;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  line += stamp;
  line += text;
  // Adds a newline only when text does not bring its own.
  if (line.empty() || line.back() != '\n') line += '\n';
  Stderr()->Write(line);
}

void RedirectStdLog(Logger l) {
  StdLogState& s = StdLog();
  std::unique_lock<std::shared_mutex> lock(s.mu);
  // A print that has already copied the earlier target still finishes on that one.
  s.target = std::move(l);
}

}  // namespace logger
