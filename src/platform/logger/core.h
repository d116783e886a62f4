#pragma once
// Cores decide whether an entry is written (Check) and write it (Write). Loggers hold
// their core by shared pointer; With gives a new core carrying context fields.

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/logger/entry.h"
#include "platform/logger/field.h"
#include "platform/logger/fn_ref.h"
#include "platform/logger/level.h"
#include "platform/timeutil/duration.h"

namespace logger {

class Encoder;
class Writer;

class Core : public std::enable_shared_from_this<Core> {
 public:
  virtual ~Core() = default;
  virtual bool Enabled(Level l) const = 0;
  // A core that adds fields to every entry it writes.
  virtual std::shared_ptr<Core> With(std::span<const Field> fields) = 0;
  // Adds this core (or the cores under it) to ce when the entry is to be written here.
  virtual void Check(const Entry& ent, CheckedEntry& ce) = 0;
  virtual errors::Error Write(const Entry& ent, std::span<const Field> fields) = 0;
  virtual errors::Error Sync() = 0;
  // A core that checks and writes exactly the entries this one would, for entries
  // whose logger name is always name: name filters decided once instead of per entry.
  // nullptr when that is this core itself.
  virtual std::shared_ptr<Core> ForName(std::string_view name) {
    (void)name;
    return nullptr;
  }
  // Writes ent (its time set, no caller and no stack) as one JSON line whose members
  // after the message members writes (see Encoder::EncodeJSONLine), when this core
  // decides and writes it alone that way: the result of the write, empty when the core
  // does not take the entry's level. nullopt when it cannot (nothing was written): the
  // caller then writes the entry with its fields through Check and Write. members must
  // not log or wait.
  virtual std::optional<errors::Error> WriteJSONLine(const Entry& ent, FnRef<JSONOut> members) {
    (void)ent;
    (void)members;
    return std::nullopt;
  }
};

// Drops everything.
std::shared_ptr<Core> NewNopCore();

// Encodes with enc and writes to w every entry that enabler allows; entries above
// error level are followed by a Sync of the writer.
std::shared_ptr<Core> NewIOCore(std::unique_ptr<Encoder> enc, std::shared_ptr<Writer> w,
                                std::shared_ptr<const LevelEnabler> enabler);
std::shared_ptr<Core> NewIOCore(std::unique_ptr<Encoder> enc, std::shared_ptr<Writer> w,
                                Level min_level);

// Fans entries out to every core (nullptr entries are skipped).
std::shared_ptr<Core> NewTee(std::vector<std::shared_ptr<Core>> cores);

// Passes on only levels that enabler allows (it can only raise the level).
std::shared_ptr<Core> NewLevelFilterCore(std::shared_ptr<Core> core,
                                         std::shared_ptr<const LevelEnabler> enabler);

// Include and exclude lists of logger-name prefixes. Entries match on dotted
// boundaries ("foo.b" does not match "foo.bar").
struct NameFilter {
  std::vector<std::string> include;
  std::vector<std::string> exclude;

  // module: the name is a module's, which may log through sub-loggers nested inside an
  // include entry, so an include entry inside the name also admits it.
  bool Allowed(std::string_view name, bool module = false) const;
};

// Entries whose logger name the filter refuses are not written to core.
std::shared_ptr<Core> NewNameFilterCore(std::shared_ptr<Core> core,
                                        std::shared_ptr<const NameFilter> filter);

// Within each tick, of the entries that share level and message, writes the first
// `first` and after that every `thereafter`-th (none after the first when 0).
std::shared_ptr<Core> NewSampler(std::shared_ptr<Core> core, timeutil::Duration tick, int64_t first,
                                 int64_t thereafter);

}  // namespace logger
