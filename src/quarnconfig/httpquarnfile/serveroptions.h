#pragma once
// The `servers` global option: per-listener server settings, and copying them onto the
// servers once they are built.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "modules/quarnhttp/server.h"
#include "quarn/duration.h"
#include "quarnconfig/httpquarnfile/directives.h"

namespace httpquarnfile {

// The http app's request metrics settings (the "metrics" option and the deprecated
// per-server form).
struct Metrics {
  bool PerHost = false;
  bool ObserveCatchallHosts = false;
  bool OTLP = false;
  QUARN_JSON_FIELDS(Metrics, QUARN_FIELD(PerHost, "per_host", json::OmitEmpty),
                    QUARN_FIELD(ObserveCatchallHosts, "observe_catchall_hosts", json::OmitEmpty),
                    QUARN_FIELD(OTLP, "otlp", json::OmitEmpty))
};

struct serverOptions {
  std::string ListenerAddress;
  std::string Name;
  std::vector<json::Raw> ListenerWrappersRaw;
  std::vector<json::Raw> PacketConnWrappersRaw;
  quarn::Duration ReadTimeout, ReadHeaderTimeout, ReadIdleTimeout;
  int64_t ReadMinRate = 0;
  quarn::Duration WriteTimeout, WriteIdleTimeout;
  int64_t WriteMinRate = 0;
  int64_t MaxWriteChunk = 0;
  quarn::Duration IdleTimeout, KeepAliveInterval, KeepAliveIdle;
  int64_t KeepAliveCount = 0;
  int64_t MaxHeaderBytes = 0;
  bool EnableFullDuplex = false;
  std::vector<std::string> ExpectedUnderscoreHeaders, ExpectedDotHeaders, Protocols;
  std::optional<bool> StrictSNIHost;
  json::Raw TrustedProxiesRaw;
  int64_t TrustedProxiesStrict = 0;
  bool TrustedProxiesUnix = false;
  std::vector<std::string> ClientIPHeaders;
  bool ShouldLogCredentials = false;
  std::optional<Metrics> metrics;
  bool Trace = false;
  std::optional<bool> Allow0RTT;
};

Result<std::any> parseServerOptions(quarnfile::Dispenser& d, const std::any* existing);

Error applyServerOptions(std::map<std::string, quarnhttp::Server>& servers, const Options& options,
                         Warnings* warnings);

// A human-readable byte size ("1MB", "1MiB", "512").
Result<int64_t> parseByteSize(std::string_view s);

}  // namespace httpquarnfile
