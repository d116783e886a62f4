#pragma once
// Loggers: a core, a dotted name and options. Copies are cheap and safe to use from
// many threads. A call at a disabled level costs one level test; to skip building
// costly fields as well, test Enabled first or use QUARN_LOG.

#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/errors/error.h"
#include "platform/logger/core.h"
#include "platform/logger/entry.h"
#include "platform/logger/field.h"
#include "platform/logger/level.h"

namespace logger {

// Thrown after an entry at panic level (or dpanic in development) has been written.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  bool add_caller = false;
  // Further frames to skip when the caller is looked up. The caller is the call site of
  // the log method; a skip is honoured only where a stack walk can find frames.
  int caller_skip = 0;
  // Entries at or above this level carry a stack trace.
  std::optional<Level> stack_level;
  // DPanic throws like Panic.
  bool development = false;
  // Runs after a fatal entry has been written and synced; the default ends the process
  // with exit code 1. Tests replace it.
  std::function<void()> on_fatal;
  // Runs when a core fails to write; the default prints to standard error.
  std::function<void(const errors::Error&)> on_write_error;
};

// A log message together with the place it was logged from.
struct Msg {
  std::string_view text;
  std::source_location loc;

  Msg(const char* s, std::source_location l = std::source_location::current())  // NOLINT
      : text(s), loc(l) {}
  Msg(std::string_view s, std::source_location l = std::source_location::current())  // NOLINT
      : text(s), loc(l) {}
  Msg(const std::string& s, std::source_location l = std::source_location::current())  // NOLINT
      : text(s), loc(l) {}
};

class Logger {
 public:
  // A logger that drops everything.
  Logger();
  explicit Logger(std::shared_ptr<Core> core, Options opts = {}, std::string name = {});

  // A sub-logger: its name is this name, a dot and name (or name alone).
  Logger Named(std::string_view name) const;
  // A logger that adds fields to every entry.
  Logger With(std::span<const Field> fields) const;
  template <typename... F>
  Logger With(F&&... fields) const {
    if constexpr (sizeof...(F) == 0) {
      return *this;
    } else {
      const Field arr[] = {Field(std::forward<F>(fields))...};
      return With(std::span<const Field>(arr));
    }
  }
  Logger WithOptions(Options opts) const;
  Logger WithCore(std::shared_ptr<Core> core) const;

  bool Enabled(Level l) const { return Checking().Enabled(l); }
  const std::string& Name() const { return name_; }
  const std::shared_ptr<Core>& core() const { return core_; }
  const Options& options() const { return *opts_; }

  // Logs msg with fields at level l.
  void Write(Level l, const Msg& msg, std::span<const Field> fields) const {
    WriteImpl(l, msg, fields, true);
  }
  // As Write, at time t instead of now.
  void WriteAt(Level l, TimePoint t, const Msg& msg, std::span<const Field> fields) const {
    WriteImpl(l, msg, fields, true, t);
  }
  // Writes the entry of level l at time t whose fields' JSON members writes (each with
  // its comma in front), byte for byte as Write would with those fields, in one pass
  // straight into the line when this logger's core can (one stock JSON core, see
  // Core::WriteJSONLine) and nothing asks for a caller or a stack: false when it
  // cannot (nothing was written), and the caller then writes the fields with WriteAt.
  // members must not log or wait. Levels from dpanic up are never written this way.
  bool WriteJSONLine(Level l, TimePoint t, const Msg& msg, FnRef<JSONOut> members) const;

  // Writes an entry kept from earlier (a replayed buffer): as Write, but a panic or
  // fatal entry does not throw or end the process again.
  void Replay(Level l, const Msg& msg, std::span<const Field> fields) const {
    WriteImpl(l, msg, fields, false);
  }

  template <typename... F>
  void Debug(const Msg& msg, F&&... f) const {
    Log(Level::kDebug, msg, std::forward<F>(f)...);
  }
  template <typename... F>
  void Info(const Msg& msg, F&&... f) const {
    Log(Level::kInfo, msg, std::forward<F>(f)...);
  }
  template <typename... F>
  void Warn(const Msg& msg, F&&... f) const {
    Log(Level::kWarn, msg, std::forward<F>(f)...);
  }
  template <typename... F>
  void Error(const Msg& msg, F&&... f) const {
    Log(Level::kError, msg, std::forward<F>(f)...);
  }
  template <typename... F>
  void DPanic(const Msg& msg, F&&... f) const {
    Log(Level::kDPanic, msg, std::forward<F>(f)...);
  }
  template <typename... F>
  void Panic(const Msg& msg, F&&... f) const {
    Log(Level::kPanic, msg, std::forward<F>(f)...);
  }
  template <typename... F>
  void Fatal(const Msg& msg, F&&... f) const {
    Log(Level::kFatal, msg, std::forward<F>(f)...);
  }

  template <typename... F>
  void Log(Level l, const Msg& msg, F&&... f) const {
    // Panic and fatal entries must run their after-write action even when no core
    // takes them.
    if (l < Level::kDPanic && !core_->Enabled(l)) return;
    if constexpr (sizeof...(F) == 0) {
      Write(l, msg, {});
    } else {
      const Field arr[] = {Field(std::forward<F>(f))...};
      Write(l, msg, std::span<const Field>(arr));
    }
  }

  errors::Error Sync() const { return core_->Sync(); }

 private:
  void WriteImpl(Level l, const Msg& msg, std::span<const Field> fields, bool after,
                 TimePoint t = TimePoint{}) const;
  void ReportWriteError(const errors::Error& err) const;
  // Core::ForName of core_ for this logger's name, made whenever either changes.
  void Resolve() { named_core_ = core_->ForName(name_); }
  Core& Checking() const { return named_core_ ? *named_core_ : *core_; }

  std::shared_ptr<Core> core_;
  // What decides and writes this logger's entries when it is not core_ itself (a name
  // filter that is settled for the name); core_ stays the logger's core for With.
  std::shared_ptr<Core> named_core_;
  std::shared_ptr<const Options> opts_;
  std::string name_;
};

// The stack of the calling thread, one frame a line, skipping `skip` frames of the
// caller's own.
std::string TakeStacktrace(int skip);

// The process-wide plain-text log: core code that prints plain lines (not structured
// entries) writes through it. Until redirected, lines go to standard error with a
// local date and time in front.
void StdLogPrint(std::string_view text);
template <typename... A>
void StdLogPrintf(std::string_view fmt, const A&... args) {
  StdLogPrint(text::Sprintf(fmt, args...));
}
// From now on each text written to the plain-text log becomes one info entry of l,
// its message the text trimmed of surrounding white space. Replaces an earlier
// redirection.
void RedirectStdLog(Logger l);

}  // namespace logger

// Logs only when the level is enabled, so that the fields are not even built otherwise.
#define QUARN_LOG(log, level, ...)                           \
  do {                                                       \
    const ::logger::Logger& quarn_log_l_ = (log);            \
    if (quarn_log_l_.Enabled(::logger::Level::level)) {      \
      quarn_log_l_.Log(::logger::Level::level, __VA_ARGS__); \
    }                                                        \
  } while (0)
