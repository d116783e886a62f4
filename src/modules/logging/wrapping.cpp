/*
 * Manages an encoder that sits inside another one, held as two pointers to one object. Use or
 * UseDefault fills both pointers, and ConfigureDefaultFormat may later replace a default encoder.
 * ReadWrapQuarnfile works apart from that state: it turns Quarnfile text into the JSON from which
 * the module is loaded afterwards.
 */
#include "modules/logging/wrapping.h"

#include "modules/logging/encoders.h"
#include "quarnconfig/quarnconfig.h"
#include "quarnconfig/quarnfile/adapter.h"

namespace logging {

Result<std::shared_ptr<logger::Encoder>> AsLogEncoder(const quarn::ModulePtr& mod) {
  // The cast pointer shares ownership with mod. A null mod is not allowed, since the error text
  // reads its ID.
  auto enc = std::dynamic_pointer_cast<logger::Encoder>(mod);
  if (!enc) {
    return Errorf("module %s (%s) is not a log encoder", mod->QuarnModule().ID.String(), mod->TypeName());
  }
  return enc;
}

Error WrappedEncoder::Use(quarn::ModulePtr mod) {
  auto enc = AsLogEncoder(mod);
  if (!enc.ok()) return enc.error();
  // Nothing is assigned before the cast has succeeded, so a failed call keeps the previous
  // encoder.
  module = std::move(mod);
  encoder = *std::move(enc);
  is_default = false;
  return {};
}

Error WrappedEncoder::UseDefault() {
  // ctx must be set before this call, because provisioning uses it.
  auto json = std::make_shared<JSONEncoder>();
  if (Error err = json->Provision(ctx)) return Errorf("provisioning fallback encoder module: %v", err);
  module = json;
  encoder = json;
  is_default = true;
  return {};
}

Error WrappedEncoder::ConfigureDefaultFormat(quarn::WriterOpener& wo) {
  if (is_default) {
    // Standard error decides even when the log writes to standard output.
    if (quarn::IsWriterStandardStream(&wo) && quarn::StderrIsTerminal()) {
      auto console = std::make_shared<ConsoleEncoder>();
      if (Error err = console->Provision(ctx)) return Errorf("provisioning fallback encoder module: %v", err);
      module = console;
      encoder = console;
    }
    // is_default stays true after the switch.
    return {};
  }
  if (auto* cfd = dynamic_cast<quarn::ConfiguresFormatterDefault*>(module.get())) {
    return cfd->ConfigureDefaultFormat(wo);
  }
  return {};
}

Result<std::string> ReadWrapQuarnfile(quarnfile::Dispenser& d) {
  if (!d.NextArg()) return d.ArgErr();
  const std::string name = d.Val();
  auto mod = quarnfile::UnmarshalModule(d, "quarn.logging.encoders." + name);
  if (!mod.ok()) return mod.error();
  // Only the error matters here; the cast pointer is dropped.
  if (auto enc = AsLogEncoder(*mod); !enc.ok()) return d.WrapErr(enc.error());
  std::vector<warning::Warning> warnings;
  std::string json = quarnconfig::JSONModuleObject(**mod, "format", name, &warnings);
  if (json.empty()) return d.Errf("encoding wrapped encoder %s: %v", name, warnings.empty() ? "" : warnings[0].Message);
  return json;
}

}  // namespace logging
