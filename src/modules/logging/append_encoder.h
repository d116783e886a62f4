#pragma once
// The encoder "quarn.logging.encoders.append": adds configured fields to every entry
// after the entry's own. A text that is exactly one placeholder ({system.hostname},
// {env.NAME}, {time.now}) is resolved again for each entry.

#include <map>
#include <memory>
#include <string>

#include "modules/logging/forwarding_encoder.h"
#include "modules/logging/wrapping.h"
#include "quarn/context.h"
#include "quarn/logging.h"
#include "quarn/modules.h"
#include "quarn/replacer.h"
#include "quarnconfig/quarnfile/adapter.h"

namespace logging {

class AppendEncoder final : public quarn::Module,
                            public quarn::Provisioner,
                            public quarn::ConfiguresFormatterDefault,
                            public quarnfile::Unmarshaler,
                            public ForwardingEncoder {
 public:
  json::Raw WrappedRaw;
  std::map<std::string, json::Raw> Fields;  // any JSON value

  QUARN_JSON_FIELDS(AppendEncoder,
                    QUARN_MODULE_FIELD(WrappedRaw, "wrap", "namespace=quarn.logging.encoders inline_key=format"),
                    QUARN_FIELD(Fields, "fields", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*logging.AppendEncoder"; }
  Error Provision(quarn::Context ctx) override;
  Error ConfigureDefaultFormat(quarn::WriterOpener& wo) override;
  //   format append {
  //       wrap <encoder> [...]
  //       [fields {]
  //           <name> <value>
  //       [}]
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

  WrappedEncoder& Wrapped() { return wrapped_; }

  // A configured field, read once at provisioning.
  struct Appended {
    std::string name;
    enum class Kind : uint8_t { kText, kPlaceholder, kJSON } kind = Kind::kText;
    std::string value;  // the text, the placeholder's key, or the JSON value
  };

 protected:
  logger::Encoder& Target() override;

 private:
  void Rebuild();

  WrappedEncoder wrapped_;
  std::shared_ptr<const std::vector<Appended>> appended_ = std::make_shared<std::vector<Appended>>();
  std::shared_ptr<quarn::Replacer> repl_;
  std::shared_ptr<logger::Encoder> impl_;
};

}  // namespace logging
