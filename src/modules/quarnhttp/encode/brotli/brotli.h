#pragma once
// "http.precompressed.br": ".br" sidecar files. There is no Brotli compressor: Brotli
// is served only from files compressed ahead of time.

#include <string>

#include "modules/quarnhttp/encode/encoding.h"
#include "quarn/modules.h"

namespace quarnbrotli {

class BrotliPrecompressed final : public quarn::Module, public encode::Precompressed {
 public:
  QUARN_JSON_FIELDS(BrotliPrecompressed)

  quarn::ModuleInfo QuarnModule() const override {
    return {"http.precompressed.br", [] { return std::make_shared<BrotliPrecompressed>(); }};
  }
  std::string TypeName() const override { return "*quarnbrotli.BrotliPrecompressed"; }
  std::string AcceptEncoding() const override { return "br"; }
  std::string Suffix() const override { return ".br"; }
};

inline void RegisterModules() { quarn::RegisterModule<BrotliPrecompressed>(); }

}  // namespace quarnbrotli
