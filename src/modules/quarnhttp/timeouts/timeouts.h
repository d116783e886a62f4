#pragma once
// The handler "http.handlers.timeouts": for the rest of its route, sets the idle timeouts
// and minimum rates of reading the request body and writing the response in place of
// the server's, and puts the server's back when the route has returned. Where the
// server armed no idle timeout, the handler makes its own reader or writer.

#include <cstdint>
#include <string>

#include "modules/quarnhttp/handler.h"
#include "platform/logger/logger.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace timeouts {

class Timeouts final : public quarn::Module, public quarn::Provisioner, public quarnhttp::MiddlewareHandler {
 public:
  // Durations are JSON numbers of nanoseconds only (no duration text).
  int64_t ReadTimeout = 0;   // 0: reading left alone
  int64_t ReadMinRate = 0;   // bytes per second
  int64_t WriteTimeout = 0;  // 0: writing left alone
  int64_t WriteMinRate = 0;
  int64_t MaxWriteChunk = 0;  // 0: the server writer's, or 65536 for a writer made here
  QUARN_JSON_FIELDS(Timeouts, QUARN_FIELD(ReadTimeout, "read_timeout", json::OmitEmpty),
                    QUARN_FIELD(ReadMinRate, "read_min_rate", json::OmitEmpty),
                    QUARN_FIELD(WriteTimeout, "write_timeout", json::OmitEmpty),
                    QUARN_FIELD(WriteMinRate, "write_min_rate", json::OmitEmpty),
                    QUARN_FIELD(MaxWriteChunk, "max_write_chunk", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*timeouts.Timeouts"; }

  Error Provision(quarn::Context ctx) override;
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) override;

  //   timeouts [<matcher>] {
  //       read_timeout <duration> [<min_rate>]
  //       write_timeout <duration> [<min_rate>]
  //       max_write_chunk <size>
  //   }
  // Arguments after the matcher are refused (they would leave the block unread).
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d);

 private:
  logger::Logger logger_;
};

void RegisterModules();

}  // namespace timeouts
