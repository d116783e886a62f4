#pragma once
// Health checks of a reverse proxy's upstreams: active checks (a request of our own
// to each static upstream every interval, marking it down after `fails` failures
// and up after `passes` passes, with "unhealthy" and "healthy" events) and passive
// checks (failures of proxied requests counted on the address's shared counters and
// forgotten after fail_duration).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/client.h"
#include "platform/logger/logger.h"
#include "quarn/context.h"
#include "quarn/duration.h"

namespace re2 {
class RE2;
}

namespace reverseproxy {

class Handler;
struct Upstream;
struct DialInfo;

struct ActiveHealthChecks {
  std::string Path;
  std::string URI;
  std::string Upstream;
  int64_t Port = 0;
  std::map<std::string, std::vector<std::string>> Headers;
  std::string Method;
  std::string Body;
  bool FollowRedirects = false;
  quarn::Duration Interval;
  quarn::Duration Timeout;
  int64_t Passes = 0;
  int64_t Fails = 0;
  int64_t MaxSize = 0;
  int64_t ExpectStatus = 0;
  std::string ExpectBody;

  QUARN_JSON_FIELDS(ActiveHealthChecks, QUARN_FIELD(Path, "path", json::OmitEmpty),
                    QUARN_FIELD(URI, "uri", json::OmitEmpty), QUARN_FIELD(Upstream, "upstream", json::OmitEmpty),
                    QUARN_FIELD(Port, "port", json::OmitEmpty), QUARN_FIELD(Headers, "headers", json::OmitEmpty),
                    QUARN_FIELD(Method, "method", json::OmitEmpty), QUARN_FIELD(Body, "body", json::OmitEmpty),
                    QUARN_FIELD(FollowRedirects, "follow_redirects", json::OmitEmpty),
                    QUARN_FIELD(Interval, "interval", json::OmitEmpty),
                    QUARN_FIELD(Timeout, "timeout", json::OmitEmpty), QUARN_FIELD(Passes, "passes", json::OmitEmpty),
                    QUARN_FIELD(Fails, "fails", json::OmitEmpty), QUARN_FIELD(MaxSize, "max_size", json::OmitEmpty),
                    QUARN_FIELD(ExpectStatus, "expect_status", json::OmitEmpty),
                    QUARN_FIELD(ExpectBody, "expect_body", json::OmitEmpty))

  // Checks run when a path, a URI or a port is set. An `upstream` alone is refused at
  // provisioning: it would never be checked.
  bool IsEnabled() const { return !Path.empty() || !URI.empty() || Port != 0; }
  Error Provision(quarn::Context ctx, Handler& h);

  // ---- provisioned ----
  std::optional<http::URL> uri_;
  std::shared_ptr<http::Client> httpClient_;
  std::shared_ptr<re2::RE2> bodyRegexp_;
  logger::Logger logger_;
};

struct PassiveHealthChecks {
  quarn::Duration FailDuration;
  int64_t MaxFails = 0;
  int64_t UnhealthyRequestCount = 0;
  std::vector<int64_t> UnhealthyStatus;
  quarn::Duration UnhealthyLatency;

  QUARN_JSON_FIELDS(PassiveHealthChecks, QUARN_FIELD(FailDuration, "fail_duration", json::OmitEmpty),
                    QUARN_FIELD(MaxFails, "max_fails", json::OmitEmpty),
                    QUARN_FIELD(UnhealthyRequestCount, "unhealthy_request_count", json::OmitEmpty),
                    QUARN_FIELD(UnhealthyStatus, "unhealthy_status", json::OmitEmpty),
                    QUARN_FIELD(UnhealthyLatency, "unhealthy_latency", json::OmitEmpty))

  logger::Logger logger_;
};

struct HealthChecks {
  std::optional<ActiveHealthChecks> Active;
  std::optional<PassiveHealthChecks> Passive;
  QUARN_JSON_FIELDS(HealthChecks, QUARN_FIELD(Active, "active", json::OmitEmpty),
                    QUARN_FIELD(Passive, "passive", json::OmitEmpty))
};

// Whether status matches an entry that is a status or, under 100, a class (5 = 5xx).
bool statusMatches(int64_t entry, int status);

}  // namespace reverseproxy
