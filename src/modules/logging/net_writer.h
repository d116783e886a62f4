#pragma once
// The log writer "quarn.logging.writers.net": sends entries over one TCP or unix-socket
// connection. When the sink is away it redials at most once every 10 seconds and writes
// the entries it cannot send to standard error meanwhile.

#include <memory>
#include <string>

#include "platform/errors/result.h"
#include "quarn/context.h"
#include "quarn/duration.h"
#include "quarn/logging.h"
#include "quarn/modules.h"
#include "quarn/network_address.h"
#include "quarnconfig/quarnfile/adapter.h"

namespace logging {

class NetWriter final : public quarn::Module,
                        public quarn::Provisioner,
                        public quarn::WriterOpener,
                        public quarnfile::Unmarshaler {
 public:
  std::string Address;
  quarn::Duration DialTimeout;
  bool SoftStart = false;

  QUARN_JSON_FIELDS(NetWriter, QUARN_FIELD(Address, "address", json::OmitEmpty),
                    QUARN_FIELD(DialTimeout, "dial_timeout", json::OmitEmpty),
                    QUARN_FIELD(SoftStart, "soft_start", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*logging.NetWriter"; }
  Error Provision(quarn::Context ctx) override;
  Result<std::shared_ptr<logger::Writer>> OpenWriter() override;
  std::string String() const override { return addr_.String(); }
  std::string WriterKey() const override { return addr_.String(); }
  //   output net <address> {
  //       dial_timeout <duration>
  //       soft_start
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

 private:
  quarn::NetworkAddress addr_;
};

// Where entries go that cannot be sent (standard error; tests replace it).
void SetNetWriterFallback(std::shared_ptr<logger::Writer> w);

}  // namespace logging
