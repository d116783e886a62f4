#pragma once
// The log writer "quarn.logging.writers.file": appends entries to a file, rolled by
// size, interval and clock marks unless rolling is off.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/result.h"
#include "quarn/context.h"
#include "quarn/duration.h"
#include "quarn/logging.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/adapter.h"

namespace logging {

// Permission bits written in JSON as an octal string ("0644").
struct FileMode {
  uint32_t value = 0;
  Error UnmarshalJSON(std::string_view raw);
  Error MarshalJSON(std::string& out) const;
  bool empty() const { return value == 0; }
  bool operator==(const FileMode&) const = default;
};

// Octal mode text, padded on the left to four digits; "" is 0.
Result<uint32_t> ParseFileMode(std::string_view s);

class FileWriter final : public quarn::Module,
                         public quarn::Provisioner,
                         public quarn::WriterOpener,
                         public quarnfile::Unmarshaler {
 public:
  std::string Filename;
  FileMode Mode;
  std::string DirMode;
  std::optional<bool> Roll;
  int64_t RollSizeMB = 0;
  quarn::Duration RollInterval;
  std::vector<int64_t> RollAtMinutes;
  std::vector<std::string> RollAt;
  std::optional<bool> RollCompress;
  std::string RollCompression;
  bool RollLocalTime = false;
  int64_t RollKeep = 0;
  int64_t RollKeepDays = 0;
  std::string BackupTimeFormat;

  QUARN_JSON_FIELDS(FileWriter, QUARN_FIELD(Filename, "filename", json::OmitEmpty),
                    QUARN_FIELD(Mode, "mode", json::OmitEmpty), QUARN_FIELD(DirMode, "dir_mode", json::OmitEmpty),
                    QUARN_FIELD(Roll, "roll", json::OmitEmpty),
                    QUARN_FIELD(RollSizeMB, "roll_size_mb", json::OmitEmpty),
                    QUARN_FIELD(RollInterval, "roll_interval", json::OmitEmpty),
                    QUARN_FIELD(RollAtMinutes, "roll_minutes", json::OmitEmpty),
                    QUARN_FIELD(RollAt, "roll_at", json::OmitEmpty),
                    QUARN_FIELD(RollCompress, "roll_gzip", json::OmitEmpty),
                    QUARN_FIELD(RollCompression, "roll_compression", json::OmitEmpty),
                    QUARN_FIELD(RollLocalTime, "roll_local_time", json::OmitEmpty),
                    QUARN_FIELD(RollKeep, "roll_keep", json::OmitEmpty),
                    QUARN_FIELD(RollKeepDays, "roll_keep_days", json::OmitEmpty),
                    QUARN_FIELD(BackupTimeFormat, "backup_time_format", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*logging.FileWriter"; }
  // Expands the global and file placeholders of the file name.
  Error Provision(quarn::Context ctx) override;
  Result<std::shared_ptr<logger::Writer>> OpenWriter() override;
  std::string String() const override;
  std::string WriterKey() const override { return "file:" + Filename; }
  //   output file <path> {
  //       mode <octal>
  //       dir_mode <octal>|inherit|from_file
  //       roll_disabled | roll_size <size> | roll_uncompressed | roll_compression none|gzip|zstd
  //       roll_local_time | roll_keep <n> | roll_keep_for <duration> | roll_interval <duration>
  //       roll_minutes <m>[,<m>...] | roll_at <HH:MM>[,...] | backup_time_format <layout>
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;
};

}  // namespace logging
