#pragma once
// The http app: the HTTP servers of one configuration. Provision builds each server
// (loggers, defaults, sub-modules, compiled route chains), Start opens their listeners
// through the core's shared pool and serves them with the engine's HTTP/1 and HTTP/2
// servers, Stop shuts them down gracefully (shutdown_delay, grace_period).

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "modules/quarnhttp/metrics.h"
#include "modules/quarnhttp/server.h"
#include "platform/json/json.h"
#include "platform/logger/logger.h"
#include "quarn/context.h"
#include "quarn/duration.h"
#include "quarn/modules.h"

namespace quarnhttp {

class App final : public quarn::Module,
                  public quarn::App,
                  public quarn::Provisioner,
                  public quarn::Validator,
                  public quarn::CleanerUpper {
 public:
  int64_t HTTPPort = 0;   // 0: 80
  int64_t HTTPSPort = 0;  // 0: 443
  quarn::Duration GracePeriod;
  quarn::Duration ShutdownDelay;
  std::map<std::string, Server> Servers;
  // Request metrics; on when the member is present.
  std::optional<quarnhttp::Metrics> Metrics;

  QUARN_JSON_FIELDS(App, QUARN_FIELD(HTTPPort, "http_port", json::OmitEmpty),
                    QUARN_FIELD(HTTPSPort, "https_port", json::OmitEmpty),
                    QUARN_FIELD(GracePeriod, "grace_period", json::OmitEmpty),
                    QUARN_FIELD(ShutdownDelay, "shutdown_delay", json::OmitEmpty),
                    QUARN_FIELD(Servers, "servers", json::OmitEmpty),
                    QUARN_FIELD(Metrics, "metrics", json::OmitEmpty))

  quarn::ModuleInfo QuarnModule() const override;
  std::string TypeName() const override { return "*quarnhttp.App"; }

  Error Provision(quarn::Context ctx) override;
  Error Validate() override;
  Error Start() override;
  // Shuts the servers down; when the process exits, waits for them (and for earlier
  // configurations' shutdowns) within the grace period, and fails when one of them
  // did not finish cleanly.
  Error Stop() override;
  Error Cleanup() override;

  // The plain-HTTP port (http_port, or 80).
  int64_t httpPort() const { return HTTPPort != 0 ? HTTPPort : 80; }
  int64_t httpsPort() const { return HTTPSPort != 0 ? HTTPSPort : 443; }

  const logger::Logger& Logger() const { return logger_; }

  // stop with an explicit exiting flag (Stop and Cleanup pass the core's).
  Error stop(bool exiting);

 private:
  quarn::Context ctx_;
  std::weak_ptr<quarn::Module> self_;  // this app as the configuration holds it
  logger::Logger logger_;
  std::atomic<bool> stopped_{false};
};

// The protocol server's own text lines as entries of l: panics at ERROR, the rest at
// DEBUG, one trailing newline dropped.
std::function<void(std::string_view)> StdlibLogRouter(logger::Logger l);

}  // namespace quarnhttp
