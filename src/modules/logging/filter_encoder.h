#pragma once
// The encoder "quarn.logging.encoders.filter": passes each field through the filter
// configured for its key path (nested keys joined with ">", as request>headers>Cookie)
// before the wrapped encoder writes it.

#include <map>
#include <memory>
#include <string>

#include "modules/logging/forwarding_encoder.h"
#include "modules/logging/log_field.h"
#include "modules/logging/wrapping.h"
#include "quarn/context.h"
#include "quarn/logging.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/adapter.h"

namespace logging {

// Filters by key path.
using FieldFilters = std::map<std::string, std::shared_ptr<const LogFieldFilter>, std::less<>>;

// Writes the fields it is given to target, each through its filter. Objects are
// descended into, one level of key path each; arrays are filtered whole.
class FilteringObjectEncoder final : public logger::ObjectEncoder {
 public:
  FilteringObjectEncoder(const FieldFilters& filters, std::string prefix, logger::ObjectEncoder& target)
      : filters_(filters), prefix_(std::move(prefix)), target_(target) {}

  void AddString(std::string_view k, std::string_view v) override;
  void AddInt64(std::string_view k, int64_t v) override;
  void AddUint64(std::string_view k, uint64_t v) override;
  void AddFloat64(std::string_view k, double v) override;
  void AddBool(std::string_view k, bool v) override;
  void AddDuration(std::string_view k, timeutil::Duration d) override;
  void AddTime(std::string_view k, logger::TimePoint t) override;
  errors::Error AddObject(std::string_view k, const logger::ObjectMarshaler& m) override;
  errors::Error AddArray(std::string_view k, const logger::ArrayMarshaler& m) override;
  void OpenNamespace(std::string_view k) override { target_.OpenNamespace(k); }
  void AddReflected(std::string_view k, std::string_view json) override;

 private:
  const LogFieldFilter* Find(std::string_view key);
  // Writes f through filter to the target.
  void Filtered(const LogFieldFilter& filter, const logger::Field& f);

  const FieldFilters& filters_;
  std::string prefix_;
  std::string path_;  // scratch for lookups
  logger::ObjectEncoder& target_;
};

class FilterEncoder final : public quarn::Module,
                            public quarn::Provisioner,
                            public quarn::ConfiguresFormatterDefault,
                            public quarnfile::Unmarshaler,
                            public ForwardingEncoder {
 public:
  json::Raw WrappedRaw;
  quarn::ModuleMap FieldsRaw;

  QUARN_JSON_FIELDS(FilterEncoder,
                    QUARN_MODULE_FIELD(WrappedRaw, "wrap", "namespace=quarn.logging.encoders inline_key=format"),
                    QUARN_MODULE_FIELD(FieldsRaw, "fields",
                                       "namespace=quarn.logging.encoders.filter inline_key=filter"))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*logging.FilterEncoder"; }
  Error Provision(quarn::Context ctx) override;
  Error ConfigureDefaultFormat(quarn::WriterOpener& wo) override;
  //   format filter {
  //       wrap <encoder> [...]
  //       [fields {]
  //           <key path> <filter> [...]
  //       [}]
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

  // The wrapped encoder in use.
  WrappedEncoder& Wrapped() { return wrapped_; }
  const FieldFilters& Fields() const { return *filters_; }

 protected:
  logger::Encoder& Target() override;

 private:
  void Rebuild();

  WrappedEncoder wrapped_;
  std::shared_ptr<FieldFilters> filters_ = std::make_shared<FieldFilters>();
  std::shared_ptr<logger::Encoder> impl_;
};

}  // namespace logging
