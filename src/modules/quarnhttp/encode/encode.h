#pragma once
// The handler "http.handlers.encode": compresses responses on the fly with the coding
// the client accepts best among the enabled encoders. The response header is held back
// until the writer can tell whether the response qualifies (criteria, not encoded
// already, transformable, not partial, long enough); event streams, incremental
// responses and tunnels are decided at once and never buffered.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "modules/quarnhttp/encode/encoding.h"
#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/responsewriter.h"
#include "platform/logger/logger.h"
#include "quarn/context.h"
#include "quarn/modules.h"
#include "quarnconfig/quarnfile/adapter.h"
#include "quarnconfig/quarnfile/dispenser.h"

namespace encode {

// Reusable encoders of one coding. An event-loop thread keeps the encoder it used last
// for itself: a loop compresses one response at a time, and the encoder's tables stay
// in that core's cache instead of moving between cores through the shared list.
class EncoderPool {
 public:
  explicit EncoderPool(std::shared_ptr<const Encoding> enc);
  std::unique_ptr<Encoder> Get();
  void Put(std::unique_ptr<Encoder> e);

 private:
  const uint64_t id_;  // names this pool in the threads' own slots (an address could be reused)
  std::shared_ptr<const Encoding> enc_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Encoder>> free_;
};

class Encode final : public quarn::Module,
                     public quarn::Provisioner,
                     public quarn::Validator,
                     public quarnfile::Unmarshaler,
                     public quarnhttp::MiddlewareHandler {
 public:
  quarn::ModuleMap EncodingsRaw;
  std::vector<std::string> Prefer;
  int64_t MinLength = 0;  // 0: 512
  std::optional<quarnhttp::ResponseMatcher> Matcher;

  QUARN_JSON_FIELDS(Encode, QUARN_MODULE_FIELD(EncodingsRaw, "encodings", "namespace=http.encoders"),
                    QUARN_FIELD(Prefer, "prefer", json::OmitEmpty),
                    QUARN_FIELD(MinLength, "minimum_length", json::OmitEmpty),
                    QUARN_FIELD(Matcher, "match", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*encode.Encode"; }

  Error Provision(quarn::Context ctx) override;
  Error Validate() override;
  Error ServeHTTP(http::ResponseWriter& w, http::Request& r, quarnhttp::Handler& next) override;

  //   encode [<matcher>] [<formats...>] {
  //       <format> [<args...>] { ... }
  //       minimum_length <length>
  //       match {
  //           status <code...>
  //           header <field> [<value>]
  //       }
  //   }
  Error UnmarshalQuarnfile(quarnfile::Dispenser& d) override;

  // Whether a response with this status and header meets the criteria.
  bool Match(int status, const http::Header& header) const;
  // The pool of a coding token; nullptr when the coding is not enabled.
  EncoderPool* Pool(const std::string& token) const;
  int64_t MinimumLength() const { return MinLength; }
  const logger::Logger& Logger() const { return logger_; }

 private:
  std::map<std::string, std::unique_ptr<EncoderPool>, std::less<>> pools_;
  logger::Logger logger_;
};

// The criteria used when none is configured: common compressible media types.
quarnhttp::ResponseMatcher DefaultResponseMatcher();

// Whether a Content-Type value names an event stream.
bool IsEventStream(std::string_view content_type);

void RegisterModules();

}  // namespace encode
