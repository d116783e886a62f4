#pragma once
// The encoder "quarn.logging.encoders.journald": puts the syslog priority of the
// entry's level ("<6>" for info) in front of each entry, as the systemd journal reads
// lines from a service's output. A console encoder inside it writes no time.

#include <memory>
#include <string>

#include "modules/logging/forwarding_encoder.h"
#include "modules/logging/wrapping.h"
#include "quarn/context.h"
#include "quarn/logging.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/adapter.h"

namespace logging {

class JournaldEncoder final : public quarn::Module,
                              public quarn::Provisioner,
                              public quarn::ConfiguresFormatterDefault,
                              public quarnfile::Unmarshaler,
                              public ForwardingEncoder {
 public:
  json::Raw WrappedRaw;

  QUARN_JSON_FIELDS(JournaldEncoder,
                    QUARN_MODULE_FIELD(WrappedRaw, "wrap", "namespace=quarn.logging.encoders inline_key=format"))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*logging.JournaldEncoder"; }
  Error Provision(quarn::Context ctx) override;
  Error ConfigureDefaultFormat(quarn::WriterOpener& wo) override;
  //   format journald {
  //       wrap <encoder> [...]
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

  WrappedEncoder& Wrapped() { return wrapped_; }

 protected:
  logger::Encoder& Target() override;

 private:
  void Rebuild();

  WrappedEncoder wrapped_;
  std::shared_ptr<logger::Encoder> impl_;
};

// "<7>" debug, "<6>" info, "<4>" warn, "<3>" error, "<2>" above.
std::string_view JournaldPrefix(logger::Level l);

// Removes the time element of the console encoder inside enc (looking through filter,
// append and journald encoders).
void SuppressConsoleEncoderTimestamp(const quarn::ModulePtr& enc);

}  // namespace logging
