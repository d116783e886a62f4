#pragma once
// The settings the JSON and console encoder modules share: element keys, line ending
// and the formats of times, durations and levels.

#include <optional>
#include <string>

#include "platform/errors/error.h"
#include "platform/json/json.h"
#include "platform/logger/encoder.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace logging {

struct LogEncoderConfig {
  // Absent: the default key; present and empty: the element is left out.
  std::optional<std::string> MessageKey;
  std::optional<std::string> LevelKey;
  std::optional<std::string> TimeKey;
  std::optional<std::string> NameKey;
  std::optional<std::string> CallerKey;
  std::optional<std::string> StacktraceKey;
  std::optional<std::string> LineEnding;
  std::string TimeFormat;
  bool TimeLocal = false;
  std::string DurationFormat;
  std::string LevelFormat;

  QUARN_JSON_FIELDS(LogEncoderConfig, QUARN_FIELD(MessageKey, "message_key", json::OmitEmpty),
                    QUARN_FIELD(LevelKey, "level_key", json::OmitEmpty),
                    QUARN_FIELD(TimeKey, "time_key", json::OmitEmpty),
                    QUARN_FIELD(NameKey, "name_key", json::OmitEmpty),
                    QUARN_FIELD(CallerKey, "caller_key", json::OmitEmpty),
                    QUARN_FIELD(StacktraceKey, "stacktrace_key", json::OmitEmpty),
                    QUARN_FIELD(LineEnding, "line_ending", json::OmitEmpty),
                    QUARN_FIELD(TimeFormat, "time_format", json::OmitEmpty),
                    QUARN_FIELD(TimeLocal, "time_local", json::OmitEmpty),
                    QUARN_FIELD(DurationFormat, "duration_format", json::OmitEmpty),
                    QUARN_FIELD(LevelFormat, "level_format", json::OmitEmpty))

  // The logger's encoder settings for this record (the record is left unchanged).
  logger::EncoderConfig Settings() const;

  // Reads the lines of the block that follows the encoder's name:
  //   message_key|level_key|time_key|name_key|caller_key|stacktrace_key <key>
  //   line_ending <text>
  //   time_format|duration_format|level_format <format>
  //   time_local
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d);
};

// The time encoder of a time_format value (see LogEncoderConfig).
logger::TimeEncoder TimeEncoderFor(const std::string& format, bool local);

}  // namespace logging
