/*
 * Registers the handler module Encode, has the gzip, zstd and brotli packages register theirs, and
 * binds the "encode" directive to a function that parses into a fresh Encode and returns it, or
 * the parse error.
 */
#include "modules/quarnhttp/encode/brotli/brotli.h"
#include "modules/quarnhttp/encode/encode.h"
#include "modules/quarnhttp/encode/gzip/gzip.h"
#include "modules/quarnhttp/encode/zstd/zstd.h"
#include "quarnconfig/httpquarnfile/directives.h"

namespace encode {

void RegisterModules() {
  quarn::RegisterModule<Encode>();
  quarngzip::RegisterModules();
  quarnzstd::RegisterModules();
  quarnbrotli::RegisterModules();
  httpquarnfile::RegisterHandlerDirective("encode", [](httpquarnfile::Helper h) -> Result<httpquarnfile::HandlerPtr> {
    auto enc = std::make_shared<Encode>();
    if (Error err = enc->UnmarshalQuarnfile(h.Disp())) return err;
    return httpquarnfile::HandlerPtr(enc);
  });
}

}  // namespace encode
