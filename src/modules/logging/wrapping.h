#pragma once
// What the wrapping encoders (filter, append, journald) share: the wrapped encoder,
// configured by `wrap` or a default JSON encoder, its switch to a console encoder for
// a terminal, and the Quarnfile `wrap` line.

#include <memory>
#include <string>

#include "platform/errors/result.h"
#include "platform/logger/encoder.h"
#include "quarn/context.h"
#include "quarn/logging.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace logging {

struct WrappedEncoder {
  quarn::ModulePtr module;                  // the encoder module in use
  std::shared_ptr<logger::Encoder> encoder; // the same object as an encoder
  bool is_default = false;                  // no `wrap`: a default JSON encoder
  quarn::Context ctx;                       // kept to provision a console encoder later

  // Takes a loaded `wrap` module; an error when it is no encoder.
  Error Use(quarn::ModulePtr mod);
  // Uses a new, provisioned JSON encoder (no `wrap`).
  Error UseDefault();
  // A default JSON encoder becomes a console encoder when the log writes to a standard
  // stream and standard error is a terminal; a configured encoder decides for itself.
  Error ConfigureDefaultFormat(quarn::WriterOpener& wo);
};

// The module as a log encoder, or an error naming the module and its type.
Result<std::shared_ptr<logger::Encoder>> AsLogEncoder(const quarn::ModulePtr& mod);

// Reads "wrap <name> [<args>] [{ ... }]" with d on the `wrap` token and gives the
// module's JSON with its member "format" set to the name.
Result<std::string> ReadWrapQuarnfile(quarnfile::Dispenser& d);

}  // namespace logging
