/*
 * Translates textual log settings into the logger's encoder configuration. UnmarshalQuarnfile
 * fills the record from a configuration block, and Settings starts from the production defaults,
 * overlays the keys that are present and picks functions for times, durations and levels. Format
 * names are not checked while reading: Settings gives unknown ones a meaning of their own, which
 * differs between the three kinds.
 */
#include "modules/logging/encoder_config.h"

namespace logging {

namespace {

// Whole milliseconds, truncated toward zero.
void WholeMillisDurationEncoder(timeutil::Duration d, logger::ArrayEncoder& enc) {
  // The result is an integer: 1999999 ns is written as 1, and -1999999 ns as -1.
  enc.AppendInt64(d.ns / 1000000);
}

}  // namespace

logger::TimeEncoder TimeEncoderFor(const std::string& format, bool local) {
  const bool utc = !local;
  // This format and the next three ignore the local flag; it matters only from "rfc3339" on.
  if (format.empty() || format == "unix_seconds_float") return logger::EpochTimeEncoder;
  if (format == "unix_milli_float") return logger::EpochMillisTimeEncoder;
  if (format == "unix_nano") return logger::EpochNanosTimeEncoder;
  if (format == "iso8601") return logger::ISO8601TimeEncoder;
  // The common UTC forms have encoders that do not go through a layout.
  if (format == "rfc3339") {
    // The local variant needs a layout whose "Z07:00" part writes the zone offset.
    return utc ? logger::TimeEncoder(logger::RFC3339TimeEncoder)
               : logger::LayoutTimeEncoder("2006-01-02T15:04:05Z07:00", false);
  }
  if (format == "rfc3339_nano") {
    return utc ? logger::TimeEncoder(logger::RFC3339NanoTimeEncoder)
               : logger::LayoutTimeEncoder("2006-01-02T15:04:05.999999999Z07:00", false);
  }
  if (format == "wall") return logger::LayoutTimeEncoder("2006/01/02 15:04:05", utc);
  if (format == "wall_milli") {
    return utc ? logger::TimeEncoder(logger::UTCWallMillisTimeEncoder)
               : logger::LayoutTimeEncoder("2006/01/02 15:04:05.000", false);
  }
  if (format == "wall_nano") return logger::LayoutTimeEncoder("2006/01/02 15:04:05.000000000", utc);
  if (format == "common_log") return logger::LayoutTimeEncoder("02/Jan/2006:15:04:05 -0700", utc);
  // Any other text is taken as a layout itself, so no format is rejected: "2006-01-02" writes only
  // the date.
  return logger::LayoutTimeEncoder(format, utc);
}

logger::EncoderConfig LogEncoderConfig::Settings() const {
  logger::EncoderConfig cfg = logger::ProductionEncoderConfig();
  // No setting can bring this element back, as the record has no key for it.
  cfg.function_key.clear();
  // These tests ask whether a value is present, not whether it has text: an explicitly empty key
  // must replace the default in order to switch its element off.
  if (MessageKey) cfg.message_key = *MessageKey;
  if (LevelKey) cfg.level_key = *LevelKey;
  if (TimeKey) cfg.time_key = *TimeKey;
  if (NameKey) cfg.name_key = *NameKey;
  if (CallerKey) cfg.caller_key = *CallerKey;
  if (StacktraceKey) cfg.stacktrace_key = *StacktraceKey;
  if (LineEnding) cfg.line_ending = *LineEnding;
  cfg.encode_time = TimeEncoderFor(TimeFormat, TimeLocal);
  cfg.encode_caller = logger::ShortCallerEncoder;
  cfg.encode_name = logger::FullNameEncoder;

  if (DurationFormat == "ms" || DurationFormat == "milli" || DurationFormat == "millis") {
    cfg.encode_duration = WholeMillisDurationEncoder;
  } else if (DurationFormat == "ns" || DurationFormat == "nano" || DurationFormat == "nanos") {
    cfg.encode_duration = logger::NanosDurationEncoder;
  } else if (DurationFormat == "string") {
    cfg.encode_duration = logger::StringDurationEncoder;
  } else {
    // Empty and unknown formats both end up as seconds, unlike an unknown level format, which
    // drops the level.
    cfg.encode_duration = logger::SecondsDurationEncoder;
  }

  // Empty means lower case here. The console encoder fills in "color" before calling Settings, so
  // it does not reach this default with an empty format.
  if (LevelFormat.empty() || LevelFormat == "lower") {
    cfg.encode_level = logger::LowercaseLevelEncoder;
  } else if (LevelFormat == "upper") {
    cfg.encode_level = logger::CapitalLevelEncoder;
  } else if (LevelFormat == "color") {
    cfg.encode_level = logger::CapitalColorLevelEncoder;
  } else {
    cfg.encode_level = nullptr;  // an unknown format writes no level at all
  }
  return cfg;
}

Error LogEncoderConfig::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  // The starting depth is taken once and passed to each NextBlock call, which ties the loop to
  // this block. A repeated setting overwrites the earlier one, and settings read before an error
  // stay in the record.
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string subdir = d.Val();
    if (subdir == "time_local") {
      // This setting is a bare flag: its presence means true, and even "time_local false" is an
      // argument error.
      if (d.NextArg()) return d.ArgErr();
      TimeLocal = true;
      continue;
    }
    // Every other line holds one argument, whatever its name.
    if (!d.NextArg()) return d.ArgErr();
    // The value is saved before the next NextArg call, which would move on to an extra argument if
    // there were one.
    std::string arg = d.Val();
    if (d.NextArg()) return d.ArgErr();
    if (subdir == "message_key") {
      MessageKey = std::move(arg);
    } else if (subdir == "level_key") {
      LevelKey = std::move(arg);
    } else if (subdir == "time_key") {
      TimeKey = std::move(arg);
    } else if (subdir == "name_key") {
      NameKey = std::move(arg);
    } else if (subdir == "caller_key") {
      CallerKey = std::move(arg);
    } else if (subdir == "stacktrace_key") {
      StacktraceKey = std::move(arg);
    } else if (subdir == "line_ending") {
      LineEnding = std::move(arg);
    } else if (subdir == "time_format") {
      TimeFormat = std::move(arg);
    } else if (subdir == "duration_format") {
      DurationFormat = std::move(arg);
    } else if (subdir == "level_format") {
      LevelFormat = std::move(arg);
    } else {
      // Reached only by a line with exactly one argument; an unknown name with none or two has
      // already failed with an argument error.
      return d.Errf("unrecognized subdirective %s", subdir);
    }
  }
  return {};
}

}  // namespace logging
