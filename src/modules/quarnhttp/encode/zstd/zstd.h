#pragma once
// "http.encoders.zstd" (a Zstandard compressor for the encode handler) and
// "http.precompressed.zstd" (".zst" sidecar files).

#include <memory>
#include <optional>
#include <string>

#include "modules/quarnhttp/encode/encoding.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/adapter.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace quarnzstd {

// The four speed settings, in increasing effort.
enum class EncoderLevel { kFastest = 1, kDefault = 2, kBetter = 3, kBest = 4 };

// "fastest", "default", "better", "best" in any case; anything else is an error.
Result<EncoderLevel> parseEncoderLevel(std::string_view level);
// The library level each setting stands for.
int LibraryLevel(EncoderLevel level);

class Zstd : public quarn::Module, public quarn::Provisioner, public quarnfile::Unmarshaler, public encode::Encoding {
 public:
  std::string Level;              // empty: "default"
  std::optional<bool> Checksum;   // absent: checksums are written

  QUARN_JSON_FIELDS(Zstd, QUARN_FIELD(Level, "level", json::OmitEmpty),
                    QUARN_FIELD(Checksum, "checksum", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnzstd.Zstd"; }

  Error Provision(quarn::Context ctx) override;
  std::string AcceptEncoding() const override { return "zstd"; }
  // 128 KiB window, compression in the writing thread, a full frame for empty input.
  std::unique_ptr<encode::Encoder> NewEncoder() const override;
  EncoderLevel encoderLevel() const;

  //   zstd [<level>] {
  //       level <level>
  //       disable_checksum
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

 private:
  std::optional<EncoderLevel> level_;
};

class ZstdPrecompressed final : public Zstd, public encode::Precompressed {
 public:
  QUARN_JSON_FIELDS(ZstdPrecompressed, QUARN_FIELD(Level, "level", json::OmitEmpty),
                    QUARN_FIELD(Checksum, "checksum", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnzstd.ZstdPrecompressed"; }
  std::string AcceptEncoding() const override { return "zstd"; }
  std::string Suffix() const override { return ".zst"; }
};

// A Zstandard stream compressor with these settings.
std::unique_ptr<encode::Encoder> NewZstdEncoder(int library_level, std::optional<bool> checksum);

void RegisterModules();

}  // namespace quarnzstd
