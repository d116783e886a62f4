#pragma once
// What a DNS provider implements: any of these interfaces, each operation taking
// the operation's context and the zone ("example.com."). Record names are
// relative to the zone (RelativeName). Providers are plug-ins; none lives here.

#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/result.h"
#include "zonely/record.h"

namespace zonely {

class RecordGetter {
 public:
  virtual ~RecordGetter() = default;
  // The zone's records.
  virtual Result<std::vector<RecordPtr>> GetRecords(const context::Context& ctx, std::string_view zone) = 0;
};

class RecordAppender {
 public:
  virtual ~RecordAppender() = default;
  // Adds the records; gives those added (what DeleteRecords takes back later).
  virtual Result<std::vector<RecordPtr>> AppendRecords(const context::Context& ctx, std::string_view zone,
                                                       const std::vector<RecordPtr>& records) = 0;
};

class RecordSetter {
 public:
  virtual ~RecordSetter() = default;
  // Writes the records in place of the zone's records of the same name and type.
  virtual Result<std::vector<RecordPtr>> SetRecords(const context::Context& ctx, std::string_view zone,
                                                    const std::vector<RecordPtr>& records) = 0;
};

class RecordDeleter {
 public:
  virtual ~RecordDeleter() = default;
  // Deletes the records; gives those deleted.
  virtual Result<std::vector<RecordPtr>> DeleteRecords(const context::Context& ctx, std::string_view zone,
                                                       const std::vector<RecordPtr>& records) = 0;
};

}  // namespace zonely
