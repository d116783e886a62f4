/*
 * Provides the JSON and console log encoders and a core that delegates to an inner core. Both
 * encoders build a working inner encoder in their constructor and build it again in Provision, so
 * settings read into Config in between take effect only after Provision. The core passes calls on
 * when an inner core has been set and otherwise does nothing, except that Provision then fails.
 */
#include "modules/logging/encoders.h"

namespace logging {

namespace {

// The module name line: "json" or "console" and no argument.
Error ReadEncoderQuarnfile(quarnfile::Dispenser& d, LogEncoderConfig& cfg) {
  d.Next();
  if (d.NextArg()) return d.ArgErr();
  return cfg.UnmarshalQuarnfile(d);
}

}  // namespace

// Config is declared before inner_ and is therefore initialized first, which this initializer
// relies on.
JSONEncoder::JSONEncoder() : inner_(logger::NewJSONEncoder(Config.Settings())) {}

quarn::ModuleInfo JSONEncoder::QuarnModule() const {
  return {"quarn.logging.encoders.json", [] { return std::make_shared<JSONEncoder>(); }};
}

Error JSONEncoder::Provision(quarn::Context) {
  inner_ = logger::NewJSONEncoder(Config.Settings());
  return {};
}

Error JSONEncoder::UnmarshalQuarnfile(quarnfile::Dispenser& d) { return ReadEncoderQuarnfile(d, Config); }

namespace {

// Writes the console defaults into the caller's record before deriving the settings from it;
// explicit formats are kept.
std::shared_ptr<logger::Encoder> NewConsole(LogEncoderConfig& cfg) {
  if (cfg.LevelFormat.empty()) cfg.LevelFormat = "color";
  if (cfg.TimeFormat.empty()) cfg.TimeFormat = "wall_milli";
  logger::EncoderConfig settings = cfg.Settings();
  settings.console_separator = "\t";
  return logger::NewConsoleEncoder(std::move(settings));
}

}  // namespace

// The defaults go into a copy: an unprovisioned encoder keeps its configuration as given.
ConsoleEncoder::ConsoleEncoder() {
  LogEncoderConfig defaults = Config;
  inner_ = NewConsole(defaults);
}

quarn::ModuleInfo ConsoleEncoder::QuarnModule() const {
  return {"quarn.logging.encoders.console", [] { return std::make_shared<ConsoleEncoder>(); }};
}

Error ConsoleEncoder::Provision(quarn::Context) {
  // Config itself is passed, so after provisioning it holds "color" and "wall_milli" where those
  // formats were empty.
  inner_ = NewConsole(Config);
  return {};
}

Error ConsoleEncoder::UnmarshalQuarnfile(quarnfile::Dispenser& d) { return ReadEncoderQuarnfile(d, Config); }

quarn::ModuleInfo MockCore::QuarnModule() const {
  return {"quarn.logging.cores.mock", [] { return std::make_shared<MockCore>(); }};
}

Error MockCore::Provision(quarn::Context) {
  // Succeeds only if SetInner was called with a core beforehand.
  if (!inner_) {
    return errors::New("log core 'mock' has nothing to write to: it is a stand-in for tests and "
                       "cannot be configured");
  }
  return {};
}

std::shared_ptr<logger::Core> MockCore::With(std::span<const logger::Field> fields) {
  // shared_from_this requires that a shared_ptr already owns this object. With an inner core, the
  // result is that core's own derivative, so a later SetInner here does not affect it.
  if (!inner_) return shared_from_this();
  return inner_->With(fields);
}

void MockCore::Check(const logger::Entry& ent, logger::CheckedEntry& ce) {
  // The inner core gets the checked entry directly, so it decides about the entry itself; without
  // one, ce is left as it was.
  if (inner_) inner_->Check(ent, ce);
}

errors::Error MockCore::Write(const logger::Entry& ent, std::span<const logger::Field> fields) {
  return inner_ ? inner_->Write(ent, fields) : errors::Error();
}

errors::Error MockCore::Sync() { return inner_ ? inner_->Sync() : errors::Error(); }

}  // namespace logging
