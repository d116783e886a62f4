#pragma once
// "http.encoders.gzip" (a gzip compressor for the encode handler) and
// "http.precompressed.gzip" (".gz" sidecar files).

#include <memory>
#include <string>

#include "modules/quarnhttp/encode/encoding.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/adapter.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace quarngzip {

class Gzip : public quarn::Module,
             public quarn::Provisioner,
             public quarn::Validator,
             public quarnfile::Unmarshaler,
             public encode::Encoding {
 public:
  // -3 stateless (each write on its own), -2 Huffman only, -1 the library default,
  // 1 fastest to 9 best; 0 means 5.
  int Level = 0;

  QUARN_JSON_FIELDS(Gzip, QUARN_FIELD(Level, "level", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarngzip.Gzip"; }

  Error Provision(quarn::Context ctx) override;
  Error Validate() override;
  std::string AcceptEncoding() const override { return "gzip"; }
  std::unique_ptr<encode::Encoder> NewEncoder() const override;

  //   gzip [<level>]
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;
};

class GzipPrecompressed final : public Gzip, public encode::Precompressed {
 public:
  QUARN_JSON_FIELDS(GzipPrecompressed, QUARN_FIELD(Level, "level", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarngzip.GzipPrecompressed"; }
  std::string AcceptEncoding() const override { return "gzip"; }
  std::string Suffix() const override { return ".gz"; }
};

// A gzip stream compressor at level (the scale above; 0 is not translated here).
std::unique_ptr<encode::Encoder> NewGzipEncoder(int level);

void RegisterModules();

}  // namespace quarngzip
