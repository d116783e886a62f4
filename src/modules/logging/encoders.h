#pragma once
// The basic log encoder modules, "quarn.logging.encoders.json" and
// "quarn.logging.encoders.console", and the placeholder core "quarn.logging.cores.mock".

#include <memory>
#include <string>

#include "modules/logging/encoder_config.h"
#include "modules/logging/forwarding_encoder.h"
#include "platform/logger/core.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/adapter.h"

namespace logging {

class JSONEncoder final : public quarn::Module,
                          public quarn::Provisioner,
                          public quarnfile::Unmarshaler,
                          public ForwardingEncoder {
 public:
  LogEncoderConfig Config;
  QUARN_JSON_FIELDS(JSONEncoder, QUARN_EMBED(Config))

  JSONEncoder();
  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*logging.JSONEncoder"; }
  // Builds the encoder from the settings; may run again to rebuild it. Never fails.
  Error Provision(quarn::Context ctx) override;
  //   format json {
  //       <encoder settings>
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

 protected:
  logger::Encoder& Target() override { return *inner_; }

 private:
  std::shared_ptr<logger::Encoder> inner_;
};

class ConsoleEncoder final : public quarn::Module,
                             public quarn::Provisioner,
                             public quarnfile::Unmarshaler,
                             public ForwardingEncoder {
 public:
  LogEncoderConfig Config;
  QUARN_JSON_FIELDS(ConsoleEncoder, QUARN_EMBED(Config))

  ConsoleEncoder();
  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*logging.ConsoleEncoder"; }
  // Empty level and time formats become "color" and "wall_milli" (whatever the
  // environment says); may run again to rebuild the encoder. Never fails.
  Error Provision(quarn::Context ctx) override;
  //   format console {
  //       <encoder settings>
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

 protected:
  logger::Encoder& Target() override { return *inner_; }

 private:
  std::shared_ptr<logger::Encoder> inner_;
};

// A core that hands every operation to an inner core. Configuration cannot give it one,
// so provisioning refuses it; without an inner core it enables no level.
class MockCore final : public quarn::Module,
                       public quarn::Provisioner,
                       public quarnfile::Unmarshaler,
                       public logger::Core {
 public:
  QUARN_JSON_FIELDS(MockCore)

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*logging.MockCore"; }
  Error Provision(quarn::Context ctx) override;
  Error UnmarshalQuarnfile(quarnfile::Dispenser&) override { return {}; }

  void SetInner(std::shared_ptr<logger::Core> core) { inner_ = std::move(core); }

  bool Enabled(logger::Level l) const override { return inner_ && inner_->Enabled(l); }
  std::shared_ptr<logger::Core> With(std::span<const logger::Field> fields) override;
  void Check(const logger::Entry& ent, logger::CheckedEntry& ce) override;
  errors::Error Write(const logger::Entry& ent, std::span<const logger::Field> fields) override;
  errors::Error Sync() override;

 private:
  std::shared_ptr<logger::Core> inner_;
};

}  // namespace logging
