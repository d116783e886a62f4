#pragma once
// Entry encoders: JSON and console. An encoder also takes context fields (With), which
// it keeps pre-encoded so that each entry only appends them.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/logger/entry.h"
#include "platform/logger/field.h"
#include "platform/logger/fn_ref.h"
#include "platform/logger/level.h"
#include "platform/timeutil/duration.h"

namespace logger {

using LevelEncoder = std::function<void(Level, ArrayEncoder&)>;
using TimeEncoder = std::function<void(TimePoint, ArrayEncoder&)>;
using DurationEncoder = std::function<void(timeutil::Duration, ArrayEncoder&)>;
using CallerEncoder = std::function<void(const EntryCaller&, ArrayEncoder&)>;
using NameEncoder = std::function<void(std::string_view, ArrayEncoder&)>;

// Level encoders.
void LowercaseLevelEncoder(Level l, ArrayEncoder& enc);
void CapitalLevelEncoder(Level l, ArrayEncoder& enc);
void LowercaseColorLevelEncoder(Level l, ArrayEncoder& enc);
void CapitalColorLevelEncoder(Level l, ArrayEncoder& enc);

// Time encoders.
void EpochTimeEncoder(TimePoint t, ArrayEncoder& enc);          // seconds, fractional
void EpochMillisTimeEncoder(TimePoint t, ArrayEncoder& enc);    // milliseconds, fractional
void EpochNanosTimeEncoder(TimePoint t, ArrayEncoder& enc);     // integer nanoseconds
void RFC3339TimeEncoder(TimePoint t, ArrayEncoder& enc);        // UTC, "2006-01-02T15:04:05Z"
void RFC3339NanoTimeEncoder(TimePoint t, ArrayEncoder& enc);    // UTC, trailing zeros dropped
void UTCWallMillisTimeEncoder(TimePoint t, ArrayEncoder& enc);  // "2006/01/02 15:04:05.000"

// Formats with a reference-time layout ("2006-01-02T15:04:05.000Z0700"), in UTC or in
// the process's local zone.
TimeEncoder LayoutTimeEncoder(std::string layout, bool utc);
// "2006-01-02T15:04:05.000Z0700" in the local zone.
void ISO8601TimeEncoder(TimePoint t, ArrayEncoder& enc);

// Duration encoders.
void SecondsDurationEncoder(timeutil::Duration d, ArrayEncoder& enc);  // fractional seconds
void MillisDurationEncoder(timeutil::Duration d, ArrayEncoder& enc);   // fractional ms
void NanosDurationEncoder(timeutil::Duration d, ArrayEncoder& enc);    // integer ns
void StringDurationEncoder(timeutil::Duration d, ArrayEncoder& enc);   // "1.5s"

// Caller encoders.
void ShortCallerEncoder(const EntryCaller& c, ArrayEncoder& enc);
void FullCallerEncoder(const EntryCaller& c, ArrayEncoder& enc);

void FullNameEncoder(std::string_view name, ArrayEncoder& enc);

// Appends the text of time t ("2006/01/02 15:04:05.000", UTC) to out.
void AppendUTCWallMillis(std::string& out, TimePoint t);

struct EncoderConfig {
  // An empty key leaves that part out.
  std::string message_key = "msg";
  std::string level_key = "level";
  std::string time_key = "ts";
  std::string name_key = "logger";
  std::string caller_key = "caller";
  std::string function_key;
  std::string stacktrace_key = "stacktrace";
  bool skip_line_ending = false;
  std::string line_ending = "\n";
  LevelEncoder encode_level = LowercaseLevelEncoder;
  TimeEncoder encode_time = EpochTimeEncoder;
  DurationEncoder encode_duration = SecondsDurationEncoder;
  CallerEncoder encode_caller = ShortCallerEncoder;
  NameEncoder encode_name = FullNameEncoder;
  // Between the elements of a console line.
  std::string console_separator = "\t";
};

// The production settings: the defaults above.
EncoderConfig ProductionEncoderConfig();

// Writes the members of an entry that follow its message straight as JSON, each with
// its comma in front.
using MembersFn = FnRef<JSONOut>;

class Encoder : public ObjectEncoder {
 public:
  virtual std::unique_ptr<Encoder> Clone() const = 0;
  // Appends the encoded entry, context fields and fields to out.
  virtual void EncodeEntry(const Entry& ent, std::span<const Field> fields,
                           std::string& out) const = 0;

  // Whether EncodeJSONLine writes entries of level l. Only the JSON encoder does, with
  // the stock level, epoch time, name and seconds duration encoders and every key of
  // the entry's head set.
  virtual bool WritesJSONLines(Level l) const {
    (void)l;
    return false;
  }
  // Appends ent (its time set, no caller and no stack) in one pass, byte for byte as
  // EncodeEntry writes it with the fields whose JSON members writes. Only where
  // WritesJSONLines(ent.level).
  virtual void EncodeJSONLine(const Entry& ent, MembersFn members, JSONOut& out) const {
    (void)ent;
    (void)members;
    (void)out;
  }
};

// Appends the value of a duration as the JSON encoder writes it with the stock seconds
// duration encoder.
void AppendSecondsDuration(JSONOut& out, timeutil::Duration d);

std::unique_ptr<Encoder> NewJSONEncoder(EncoderConfig cfg);
std::unique_ptr<Encoder> NewConsoleEncoder(EncoderConfig cfg);

}  // namespace logger
