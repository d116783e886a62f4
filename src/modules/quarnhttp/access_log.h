#pragma once
// Access, error and trace log entries of the HTTP app's servers: the servers' log
// configuration ("logs"), the choice of loggers per request, the access entry itself,
// what an error contributes to the error entry, and the request as a log object.
// Everything here runs once per request: entries are built only after a logger took
// them, and fields are written straight to the encoder from the request's own data.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/errors/error.h"
#include "platform/http/header.h"
#include "platform/http/request.h"
#include "platform/json/json.h"
#include "platform/logger/field.h"
#include "platform/logger/level.h"
#include "platform/logger/logger.h"
#include "platform/timeutil/duration.h"

namespace quarn {
class Module;
class Replacer;
}  // namespace quarn

namespace quarnhttp {

class RequestState;

// A list of strings written in JSON as an array of strings or as one string (a list of
// one). Anything else, null included, is "unsupported type".
struct StringArray {
  std::vector<std::string> values;

  StringArray() = default;
  StringArray(std::initializer_list<std::string> v) : values(v) {}

  Error UnmarshalJSON(std::string_view raw);
  Error MarshalJSON(std::string& out) const;
  bool empty() const { return values.empty(); }
  bool operator==(const StringArray&) const = default;
};

// The "logs" member of a server: which loggers take a request's access entry, which
// requests are skipped, whether credentials are logged, whether handlers are traced.
struct ServerLogConfig {
  // Logger for hosts not in LoggerNames; empty: the access logger itself.
  std::string DefaultLoggerName;
  // Host (or pattern with whole-label "*") to logger names; "" names the access logger.
  std::map<std::string, StringArray> LoggerNames;
  // Hosts (same patterns) whose requests are not access-logged.
  std::vector<std::string> SkipHosts;
  bool SkipUnmappedHosts = false;
  bool ShouldLogCredentials = false;
  // A debug entry on the trace logger for each handler that runs.
  bool Trace = false;

  QUARN_JSON_FIELDS(ServerLogConfig, QUARN_FIELD(DefaultLoggerName, "default_logger_name", json::OmitEmpty),
                    QUARN_FIELD(LoggerNames, "logger_names", json::OmitEmpty),
                    QUARN_FIELD(SkipHosts, "skip_hosts", json::OmitEmpty),
                    QUARN_FIELD(SkipUnmappedHosts, "skip_unmapped_hosts", json::OmitEmpty),
                    QUARN_FIELD(ShouldLogCredentials, "should_log_credentials", json::OmitEmpty),
                    QUARN_FIELD(Trace, "trace", json::OmitEmpty))

  // Lower-cases the keys of LoggerNames, merging the names of keys that become equal
  // (in ascending byte order of the original keys, without repeats). Run once at
  // provisioning.
  void NormalizeLoggerNames();

  // The logger names for a request to host: its own key, else the first wildcard key
  // reached by replacing labels from the left with "*", else DefaultLoggerName.
  std::vector<std::string> GetLoggerHosts(std::string_view host) const;

  // The loggers that take this request's entries: one per name of the request variable
  // "access_logger_names" when it holds a list, else one per GetLoggerHosts of the
  // request's host. A name "" gives l itself, others l.Named(name).
  std::vector<logger::Logger> WrapLogger(const logger::Logger& l, http::Request& r) const;

  // Calls fn for each logger WrapLogger would give, without building the list.
  template <typename F>
  void ForEachLogger(const logger::Logger& l, http::Request& r, F&& fn) const {
    ForEachLogger(l, r, nullptr, std::forward<F>(fn));
  }
  // The same with the request's state found already (nullptr: looked up).
  template <typename F>
  void ForEachLogger(const logger::Logger& l, http::Request& r, RequestState* state, F&& fn) const;

  // Whether host matches a key of LoggerNames (exactly or by wildcard labels).
  bool HostMapped(std::string_view host) const;

  // Makes base's sub-loggers for every configured name once, so that requests do not
  // build them (a name and a logger copy each). Call at provisioning, before serving;
  // names that only the request variable gives are still made per request.
  void PrepareLoggers(const logger::Logger& base);

 private:
  void ForEachLoggerName(http::Request& r, RequestState* state, void (*fn)(void*, std::string_view),
                         void* arg) const;
  // base.Named(name) made by PrepareLoggers; nullptr when none was.
  const logger::Logger* PreparedLogger(const logger::Logger& base, std::string_view name) const;

  struct Prepared {
    const logger::Core* core;
    std::string base_name;
    std::string name;
    logger::Logger logger;
  };
  std::vector<Prepared> prepared_;
};

// The host a request's log rules look at: the Host value without its port.
std::string_view LogHost(const http::Request& r);

// Whether host matches pattern: equal (both compared lower-case), or pattern is reached
// by replacing host's non-empty labels with "*" one after another from the left.
bool MatchWildcard(std::string_view host, std::string_view pattern);

// ShouldLogRequest for a configuration with host rules.
bool ShouldLogRequestByHost(const ServerLogConfig& logs, const http::Request& r);

// Whether the request gets an access entry. logs is nullptr for a server without logs
// (no access logger): never.
inline bool ShouldLogRequest(const ServerLogConfig* logs, const http::Request& r) {
  if (logs == nullptr) return false;
  // Without host rules the host need not be looked at.
  if (logs->LoggerNames.empty() && logs->SkipHosts.empty()) return !logs->SkipUnmappedHosts;
  return ShouldLogRequestByHost(*logs, r);
}

// What the road knows of a finished request, for its access entry.
struct AccessLogInput {
  int status = 0;                      // the status written (0: none, counted as 200 by the writer)
  int64_t size = 0;                    // response body bytes written
  const http::Header* resp_header = nullptr;
  timeutil::Duration duration;         // since the request entered the road
  const Error* write_error = nullptr;  // a failed response write; nullptr or empty: none
  int64_t bytes_read = 0;              // request body bytes the handlers read
  bool should_log_credentials = false;
  logger::TimePoint time{};            // the entry's time; zero: now
  RequestState* state = nullptr;       // StateOf(r), when the caller has it (nullptr: looked up)
};

// Writes the request's access entry on the loggers WrapLogger gives for access_logger
// (the server's "log.access" logger, without a "request" field of its own: the entry's
// first field "request" is the LoggableHTTPRequest, encoded only when a logger takes
// the entry). Honours the variables log_skip, log_level, unhandled and
// access_logger_names; sets http.response.status, .size, .duration and .duration_ms on
// the request's replacer. logs may be nullptr (no logger names, no skips).
void LogRequest(const ServerLogConfig* logs, const logger::Logger& access_logger, http::Request& r,
                const AccessLogInput& in);

// The level of a request's access entry: ERROR from status 500 on, else INFO; a text
// variable "log_level" naming debug, info, warn or error (any case; "" is info) wins.
logger::Level AccessLogLevel(http::Request& r, int status);

// What an error contributes to the error entry: the status it calls for, the message,
// and its fields (written with AddTo or passed to a logger). For a HandlerError (direct
// or wrapped): its status, the text of its inner error, and status, err_id, err_trace.
// Otherwise: 500, the error's text, and the one field "error". The fields refer to err
// and to this object: keep both alive while they are written.
class ErrLogValues {
 public:
  explicit ErrLogValues(const Error& err);
  int status = 500;
  std::string_view message;
  std::span<const logger::Field> Fields() const { return {fields_, n_}; }

 private:
  logger::Field fields_[3];
  size_t n_ = 0;
};

// A request as a log object: remote_ip, remote_port, client_ip, proto, method, host,
// uri, headers (credentials "REDACTED" unless ShouldLogCredentials), transfer_encoding,
// tls. Refers to the request; encodes nothing until a logger writes it. For the request
// the road serves, method, uri and the remote address are those it was received with.
struct LoggableHTTPRequest final : public logger::ObjectMarshaler {
  http::Request* request = nullptr;
  bool ShouldLogCredentials = false;

  LoggableHTTPRequest() = default;
  LoggableHTTPRequest(http::Request& r, bool creds) : request(&r), ShouldLogCredentials(creds) {}
  errors::Error MarshalLogObject(logger::ObjectEncoder& enc) const override;
  bool AppendJSONMembers(logger::JSONOut& out) const override;
};

// The TLS state of a request as a log object.
struct LoggableTLSConnState final : public logger::ObjectMarshaler {
  const tls::ConnectionState* state = nullptr;

  explicit LoggableTLSConnState(const tls::ConnectionState& s) : state(&s) {}
  errors::Error MarshalLogObject(logger::ObjectEncoder& enc) const override;
  bool AppendJSONMembers(logger::JSONOut& out) const override;
};

// The trace entry of one handler: DEBUG on trace_logger, the message the handler's
// module name, and the field "module" with that name (never its configuration, which
// may hold secrets).
void LogTrace(const logger::Logger& trace_logger, const quarn::Module& handler);

// ---- template definitions ----

template <typename F>
void ServerLogConfig::ForEachLogger(const logger::Logger& l, http::Request& r, RequestState* state, F&& fn) const {
  using Fn = std::remove_reference_t<F>;
  struct Ctx {
    const ServerLogConfig* self;
    const logger::Logger* l;
    Fn* fn;
  } ctx{this, &l, &fn};
  ForEachLoggerName(
      r, state,
      [](void* p, std::string_view name) {
        auto* c = static_cast<Ctx*>(p);
        if (name.empty()) {
          (*c->fn)(*c->l);
        } else if (const logger::Logger* prepared = c->self->PreparedLogger(*c->l, name)) {
          (*c->fn)(*prepared);
        } else {
          (*c->fn)(c->l->Named(name));
        }
      },
      &ctx);
}

}  // namespace quarnhttp
