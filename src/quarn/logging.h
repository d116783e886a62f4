#pragma once
// Logging as the configuration sets it up: the `logging` record with its sink and named
// logs, the process default logger (Log), the writer pool shared across reloads, the
// built-in writer modules and the default encoder.
//
// Module kinds that subsystem 14 implements:
// - log writers (quarn.logging.writers.*): a Module that also derives from WriterOpener;
// - log encoders (quarn.logging.encoders.*): a Module that also derives from
//   logger::Encoder (and from ConfiguresFormatterDefault to take defaults from the writer);
// - log cores (quarn.logging.cores.*): a Module that also derives from logger::Core.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/result.h"
#include "platform/json/json.h"
#include "platform/logger/core.h"
#include "platform/logger/encoder.h"
#include "platform/logger/logger.h"
#include "platform/logger/writer.h"
#include "quarn/log_buffer.h"
#include "quarn/modules.h"

namespace quarn {

class Context;
struct Logging;

// A log writer module.
class WriterOpener {
 public:
  virtual ~WriterOpener() = default;
  // Opens the destination; the writer is closed when the last log using it goes.
  virtual Result<std::shared_ptr<logger::Writer>> OpenWriter() = 0;
  // A short human-readable name of the destination.
  virtual std::string String() const = 0;
  // Equal for two writer modules exactly when they write to the same resource.
  virtual std::string WriterKey() const = 0;
};

// An encoder module that takes defaults from the writer it encodes for.
class ConfiguresFormatterDefault {
 public:
  virtual ~ConfiguresFormatterDefault() = default;
  virtual Error ConfigureDefaultFormat(WriterOpener& wo) = 0;
};

// The built-in writers have no configuration fields; an empty field table leaves the
// macro's local alias unused.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-local-typedefs"

// quarn.logging.writers.stdout
class StdoutWriter final : public Module, public WriterOpener {
 public:
  QUARN_JSON_FIELDS(StdoutWriter)
  ModuleInfo QuarnModule() const override;
  Result<std::shared_ptr<logger::Writer>> OpenWriter() override;
  std::string String() const override { return "stdout"; }
  std::string WriterKey() const override { return "std:out"; }
};

// quarn.logging.writers.stderr
class StderrWriter final : public Module, public WriterOpener {
 public:
  QUARN_JSON_FIELDS(StderrWriter)
  ModuleInfo QuarnModule() const override;
  Result<std::shared_ptr<logger::Writer>> OpenWriter() override;
  std::string String() const override { return "stderr"; }
  std::string WriterKey() const override { return "std:err"; }
};

// quarn.logging.writers.discard
class DiscardWriter final : public Module, public WriterOpener {
 public:
  QUARN_JSON_FIELDS(DiscardWriter)
  ModuleInfo QuarnModule() const override;
  Result<std::shared_ptr<logger::Writer>> OpenWriter() override;
  std::string String() const override { return "discard"; }
  std::string WriterKey() const override { return "discard"; }
};

#pragma GCC diagnostic pop

// True for the standard-output and standard-error writer modules.
bool IsWriterStandardStream(const WriterOpener* wo);

struct LogSampling {
  int64_t Interval = 0;  // nanoseconds, as a plain number
  int64_t First = 0;
  int64_t Thereafter = 0;

  QUARN_JSON_FIELDS(LogSampling, QUARN_FIELD(Interval, "interval", json::OmitEmpty),
                    QUARN_FIELD(First, "first", json::OmitEmpty),
                    QUARN_FIELD(Thereafter, "thereafter", json::OmitEmpty))
};

// The settings every log has.
struct BaseLog {
  json::Raw WriterRaw;
  json::Raw EncoderRaw;
  json::Raw CoreRaw;
  std::string Level;
  std::optional<LogSampling> Sampling;
  bool WithCaller = false;
  int64_t WithCallerSkip = 0;
  std::string WithStacktrace;

  QUARN_JSON_FIELDS(BaseLog,
                    QUARN_MODULE_FIELD(WriterRaw, "writer",
                                       "namespace=quarn.logging.writers inline_key=output"),
                    QUARN_MODULE_FIELD(EncoderRaw, "encoder",
                                       "namespace=quarn.logging.encoders inline_key=format"),
                    QUARN_MODULE_FIELD(CoreRaw, "core",
                                       "namespace=quarn.logging.cores inline_key=module"),
                    QUARN_FIELD(Level, "level", json::OmitEmpty),
                    QUARN_FIELD(Sampling, "sampling", json::OmitEmpty),
                    QUARN_FIELD(WithCaller, "with_caller", json::OmitEmpty),
                    QUARN_FIELD(WithCallerSkip, "with_caller_skip", json::OmitEmpty),
                    QUARN_FIELD(WithStacktrace, "with_stacktrace", json::OmitEmpty))

  // Run-time state.
  std::shared_ptr<WriterOpener> writerOpener;
  std::shared_ptr<logger::Writer> writer;
  std::shared_ptr<logger::Encoder> encoder;
  std::shared_ptr<const logger::LevelEnabler> levelEnabler;
  std::shared_ptr<logger::Core> core;

  Error provisionCommon(Context& ctx, Logging& logging);
  void buildCore();
  struct OptionsResult {
    logger::Options opts;
    Error err;
  };
  OptionsResult buildOptions() const;
};

struct SinkLog {
  BaseLog Base;

  QUARN_JSON_FIELDS(SinkLog, QUARN_EMBED(Base))

  Error provision(Context& ctx, Logging& logging);
};

struct CustomLog {
  BaseLog Base;
  std::vector<std::string> Include;
  std::vector<std::string> Exclude;

  QUARN_JSON_FIELDS(CustomLog, QUARN_EMBED(Base), QUARN_FIELD(Include, "include", json::OmitEmpty),
                    QUARN_FIELD(Exclude, "exclude", json::OmitEmpty))

  Error provision(Context& ctx, Logging& logging);
  bool loggerAllowed(std::string_view name, bool is_module) const;
  bool matchesModule(std::string_view module_id) const;
  // The log's core behind its include and exclude lists.
  std::shared_ptr<logger::Core> filteringCore() const;
};

struct Logging {
  std::optional<SinkLog> Sink;
  std::map<std::string, CustomLog> Logs;

  QUARN_JSON_FIELDS(Logging, QUARN_FIELD(Sink, "sink", json::OmitEmpty),
                    QUARN_FIELD(Logs, "logs", json::OmitEmpty))

  // Keys this configuration's logs opened in the writer pool, once per opening.
  std::vector<std::string> writerKeys;

  // Sets up the sink, the default log and the custom logs; the first step of
  // provisioning a configuration. The logs close when ctx is cancelled, so this
  // record must stay alive until then.
  Error openLogs(Context ctx);
  // The logger for a module, named by its ID.
  logger::Logger Logger(const Module& mod);
  logger::Logger Logger(std::string_view module_id);

  Error setupNewDefault(Context& ctx);
  Error closeLogs();
  // Opens the module's writer through the writer pool; gives the writer and whether
  // this call opened it.
  Result<std::pair<std::shared_ptr<logger::Writer>, bool>> openWriter(WriterOpener& wo);
};

// The default logger: that of the current default log.
logger::Logger Log();
// The default log as it stands, so that a configuration that fails after replacing it
// can put it back.
struct DefaultLogSnapshot {
  std::shared_ptr<const void> state;
};
DefaultLogSnapshot SaveDefaultLog();
// Makes the saved default log current again (and the destination of plain-text logs).
void RestoreDefaultLog(const DefaultLogSnapshot& snapshot);

struct BufferedLogResult {
  logger::Logger buffered;
  logger::Logger previous;
  std::shared_ptr<LogBufferCore> buffer;
};
// Makes the default logger write into a new early-log buffer (info and up) and gives
// that logger, the one it replaced and the buffer.
BufferedLogResult BufferedLog();
// When the default logger still writes into an early-log buffer, replays the buffer
// into l and makes l the default logger.
void UnbufferDefaultLogger(const logger::Logger& l);

// "" and "info" give info; "debug", "warn", "error", "panic", "fatal" those levels;
// placeholders are expanded first.
Result<logger::Level> parseLevel(std::string_view text);

// The built-in encoder for a writer: console on an interactive standard error when the
// writer is a standard stream, JSON otherwise.
std::unique_ptr<logger::Encoder> newDefaultProductionLogEncoder(const WriterOpener* wo);

// Whether standard error is an interactive console; tests replace the check.
using TerminalCheck = bool (*)();
TerminalCheck SetStderrTerminalCheck(TerminalCheck check);
bool StderrIsTerminal();

// Log colours, decided once at start from NO_COLOR and TERM.
void DecideLogColors();
bool LogColors();
void SetLogColors(bool on);

// The writer pool's reference count for a key (0 when absent).
int32_t WriterPoolReferences(std::string_view key);

// Registers the writer modules and installs the default logger as the destination of
// plain-text logs, task panics and fatal errors.
void RegisterLogging();

}  // namespace quarn
