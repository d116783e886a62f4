/*
 * Takes a request from the engine through the server's checks and handler chain to its log
 * entries. ServeHTTP wraps the body and the writer for timeouts and logging, attaches the
 * request's state and calls serveHTTP, which rejects bad methods and hosts, filters header names
 * and runs the primary chain. An error from there goes to handleError, which restores the request
 * as received and answers through the error routes or with a bare status. The access log comes
 * after that, so it sees the final status. The allowlists for header names are built at
 * provisioning and only read per request.
 */
#include "modules/quarnhttp/server.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "modules/quarnhttp/access_log.h"
#include "modules/quarnhttp/client_ip.h"
#include "modules/quarnhttp/idle_timeout.h"
#include "modules/quarnhttp/ip_sources.h"
#include "modules/quarnhttp/placeholders.h"
#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/responsewriter.h"
#include "platform/errors/errorf.h"
#include "platform/http/body_splice.h"
#include "platform/http/token.h"
#include "platform/memory/slot.h"
#include "platform/text/byte_scan.h"
#include "platform/text/format.h"

namespace quarnhttp {

// Kept behind a pointer because an atomic can't be moved while a Server can. A moved-from Server
// has no cell, which is why the accessors below test for null.
struct Server::ShutdownAtCell {
  std::atomic<int64_t> unix_nanos{0};  // 0: none scheduled
};

Server::Server() : shutdown_at_(std::make_unique<ShutdownAtCell>()) {}
Server::~Server() = default;
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;

// trusted_proxy_ranges is a view of the module that trusted_proxies keeps alive, so the two have
// to change together. It is null when there is no module or when the module is no IPRangeSource,
// and ServeHTTP then marks the client's address as the peer's.
void Server::SetTrustedProxies(quarn::ModulePtr source) {
  trusted_proxies = std::move(source);
  trusted_proxy_ranges = dynamic_cast<IPRangeSource*>(trusted_proxies.get());
}

// The acquire load pairs with the release store in SetShutdownAt. As 0 stands for nothing
// scheduled, a shutdown at the Unix epoch itself can't be represented.
std::optional<timeutil::Time> Server::ShutdownAt() const {
  int64_t n = shutdown_at_ ? shutdown_at_->unix_nanos.load(std::memory_order_acquire) : 0;
  if (n == 0) return std::nullopt;
  return timeutil::Time::Unix(0, n);
}

void Server::SetShutdownAt(timeutil::Time t) {
  if (shutdown_at_) shutdown_at_->unix_nanos.store(t.UnixNano(), std::memory_order_release);
}

namespace {

// Counted in bytes and inclusive: a method of 32 bytes passes, one of 33 is answered with 405.
constexpr size_t kMaxMethodLen = 32;

// Letters, digits and ! $ % & ' ( ) * + , - . : ; = [ ] _ ~
constexpr std::array<bool, 256> MakeHostByteTable() {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; c++) t[static_cast<size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; c++) t[static_cast<size_t>(c)] = true;
  for (int c = '0'; c <= '9'; c++) t[static_cast<size_t>(c)] = true;
  // The cast keeps the index non-negative where char is signed. Bytes not listed stay false, among
  // them the space, '/', '@' and everything above 0x7F.
  for (char c : std::string_view("!$%&'()*+,-.:;=[]_~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kHostByte = MakeHostByteTable();

}  // namespace

// Returns the host without its port, or the whole input when it doesn't split cleanly.
// "example.com:443" gives "example.com" and "[::1]:8080" gives "::1", while "[::1]" keeps its
// brackets and "::1" stays whole because of its two colons. The port isn't checked to be a number.
// The result points into v and lives no longer than it.
std::string_view HostPart(std::string_view v) {
  if (!v.empty() && v.front() == '[') {
    size_t end = v.find(']');
    if (end == std::string_view::npos) return v;
    if (end + 1 == v.size()) return v;  // no port: the split fails
    if (v[end + 1] != ':') return v;
    if (v.find_first_of("[]", end + 1) != std::string_view::npos) return v;
    return v.substr(1, end - 1);
  }
  // A single colon and no brackets split host from port: one pass, a table look-up a byte.
  static constexpr auto kMark = [] {
    std::array<uint8_t, 256> t{};
    t[':'] = 1;
    t['['] = 2;
    t[']'] = 2;
    return t;
  }();
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < v.size(); i++) {
    const uint8_t m = kMark[static_cast<unsigned char>(v[i])];
    if (m == 0) continue;
    // The second colon ends the scan at once, so a bare IPv6 address comes back whole.
    if (m == 2 || colon != std::string_view::npos) return v;  // a bracket, or too many colons
    colon = i;
  }
  if (colon == std::string_view::npos) return v;  // missing port
  return v.substr(0, colon);
}

namespace {

// True when each byte is allowed and the host part is either empty or more than dots. ":80"
// passes, since its host part is empty; "..." and "..:80" don't.
bool ValidHost(std::string_view host) {
  // One pass for the usual host (name or IPv4 address, with or without a port):
  // the bytes, the colons, and whether the part before the first colon is more
  // than dots. Bracketed (IPv6) hosts take the general way below.
  size_t colons = 0;
  bool bracket = false, name_not_dots = false;
  for (char ch : host) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (!kHostByte[c]) return false;
    if (c == ':') {
      colons++;
    } else if (c == '[' || c == ']') {
      bracket = true;
    } else if (colons == 0 && c != '.') {
      name_not_dots = true;
    }
  }
  // Gives the answer HostPart would lead to without calling it. With one colon, a leading ':'
  // means an empty host part, which is valid. With several colons the host part is the whole
  // string, and a colon in it already makes it more than dots.
  if (!bracket) {
    // HostPart splits at a single colon; otherwise it is the whole host.
    if (colons == 1) return host.front() == ':' || name_not_dots;
    return colons > 1 || host.empty() || name_not_dots;
  }
  // "[::1]:80" is judged by "::1" here; without a port the brackets stay in h and count as more
  // than dots.
  std::string_view h = HostPart(host);
  if (h.empty()) return true;
  for (char c : h) {
    if (c != '.') return true;
  }
  return false;  // dots only
}

// ValidHost, remembering the last host found valid on this thread: a client
// names the same host in request after request.
bool ValidHostSeen(std::string_view host) {
  // One entry per thread needs no lock, and it can't go stale because the result of ValidHost
  // depends on the bytes alone. An empty string here means that nothing has been remembered yet.
  thread_local std::string last;
  if (!last.empty() && host.size() == last.size() && std::memcmp(host.data(), last.data(), host.size()) == 0) {
    return true;
  }
  if (!ValidHost(host)) return false;
  // The limit bounds what each thread holds on to. A longer valid host is accepted too, but is
  // checked again each time.
  if (host.size() <= 255) last.assign(host);
  return true;
}

bool Contains(const std::vector<std::string>& set, std::string_view s) {
  for (const auto& x : set) {
    if (x == s) return true;
  }
  return false;
}

// substr stops at the end of s, so a name shorter than the prefix compares unequal instead of
// reading past its end.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool MatchesPrefixAllow(const std::vector<AliasPrefixRule>& rules, std::string_view name) {
  for (const auto& r : rules) {
    if (StartsWith(name, r.allow)) return true;
  }
  return false;
}

bool MatchesPrefixDrop(const std::vector<AliasPrefixRule>& rules, std::string_view name) {
  for (const auto& r : rules) {
    if (StartsWith(name, r.drop)) return true;
  }
  return false;
}

// u into to, a pooled copy whose strings keep their storage: most parts of a
// request's URL are empty, and an empty one is cleared rather than assigned.
void CopyURLParts(const http::URL& u, http::URL& to) {
  // Breaks the build when URL grows beyond eight strings and a flag, as a part left out below
  // would keep the value of an earlier request in the pooled copy.
  static_assert(sizeof(http::URL) <= 8 * sizeof(std::string) + sizeof(void*), "a new part of URL is copied here too");
  auto part = [](const std::string& from, std::string& into) {
    if (from.empty()) {
      into.clear();
    } else {
      into = from;
    }
  };
  part(u.scheme, to.scheme);
  part(u.opaque, to.opaque);
  part(u.user, to.user);
  part(u.host, to.host);
  part(u.path, to.path);
  part(u.raw_path, to.raw_path);
  part(u.raw_query, to.raw_query);
  part(u.fragment, to.fragment);
  to.force_query = u.force_query;
}

// A status that can go on a status line; anything else is the server's fault.
int WritableStatus(int status, const logger::Logger& l) {
  if (status >= 100 && status <= 999) return status;
  l.Error("handler error has a status outside 100-999; answering 500", logger::Int("status", status));
  return 500;
}

// Counts the request body bytes the handlers read, for the access log.
class LengthReader final : public http::Body, public http::SpliceSource {
 public:
  explicit LengthReader(std::shared_ptr<http::Body> src) : src_(std::move(src)) {}
  Result<size_t> Read(char* buf, size_t len) override {
    auto n = src_->Read(buf, len);
    // A failed read adds nothing.
    if (n.ok()) length += static_cast<int64_t>(*n);
    return n;
  }
  net::SpliceResult SpliceRest(http::BodySplicer& sink) override {
    http::SpliceSource* in = http::AsSpliceSource(*src_);
    // Splicing depends on the wrapped body. When that can't do it, the caller is told so and
    // nothing is counted here.
    if (in == nullptr) return http::NotSpliced();
    net::SpliceResult r = in->SpliceRest(sink);
    length += static_cast<int64_t>(r.n);
    return r;
  }
  bool ReadsOnFibers() const override {
    return http::ReadsOnFibers(*src_);
  }
  Error Close() override { return src_->Close(); }
  int64_t length = 0;

 private:
  std::shared_ptr<http::Body> src_;
};

}  // namespace

// The order of the wrappers matters: the timeout writers sit next to w, and the recorder goes on
// top so that it sees what the handlers write. The error is handled before finish, which lets the
// access log record the status that handleError sent. State, wrappers and recorder belong to this
// call, and pointers to them must not outlive it.
void Server::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  const net::Deadline mono_start = net::Clock::now();
  const timeutil::Time start = timeutil::Time::AtMonotonic(mono_start);

  // The TLS state of a connection that a listener wrapper wrapped above TLS: the
  // engine terminates TLS itself and always sets r.tls, so there is nothing to look up.

  if (EnableFullDuplex && r.proto_major == 1) {
    if (Error e = http::ResponseController(w).EnableFullDuplex()) {
      logger.Warn("failed to enable full duplex", logger::Err(e));
    }
  }

  http::ResponseWriter* wp = &w;
  // The hard deadlines count from the start of the request, not from the last progress. A timeout
  // of 0 or less leaves a default-built deadline.
  const net::Deadline hard_read = ReadTimeout.ns > 0 ? mono_start + ReadTimeout.Chrono() : net::Deadline{};
  const net::Deadline hard_write = WriteTimeout.ns > 0 ? mono_start + WriteTimeout.Chrono() : net::Deadline{};

  std::shared_ptr<IdleTimeoutReader> idle_reader;
  memory::Slot<ReadDeadlineWriter> read_deadline_writer;
  // A body of length 0 has nothing to wait for, so it gets no wrapper. Any other length does, and
  // the writer is then wrapped along with the body so that the two share one IdleTimeoutReader.
  if (ReadIdleTimeout.ns > 0 && r.content_length != 0) {
    idle_reader = std::make_shared<IdleTimeoutReader>(
        r.body, w, IdleDeadline{mono_start, ReadIdleTimeout, ReadMinRate, hard_read}, &logger,
        r.proto_major == 1 && r.content_length != 0, r.proto_major == 2);
    r.body = idle_reader;
    read_deadline_writer.emplace(*wp, *idle_reader);
    wp = &*read_deadline_writer;
  }
  memory::Slot<IdleTimeoutWriter> idle_writer;
  if (WriteIdleTimeout.ns > 0) {
    idle_writer.emplace(*wp, w, IdleDeadline{mono_start, WriteIdleTimeout, WriteMinRate, hard_write}, MaxWriteChunk,
                        &logger, r.proto_major == 2);
    wp = &*idle_writer;
  }

  http::Header& h = wp->Header();
  if (h.empty()) {
    // An empty header can't hold a Server field yet, so it can be added without replacing one.
    // Either way it is set before the handlers run, and they can still change or remove it.
    h.AddCanonical("Server", "Quarn");
  } else {
    h.SetCanonical("Server", "Quarn");
  }
  // Alt-Svc: only a server with an HTTP/3 server announces it (none in this build).

  RequestState::Handle state = RequestState::Acquire();
  RequestState& st = *state;
  st.server = this;
  st.request = &r;
  st.writer = wp;
  st.start_time = start;
  st.mono_start = mono_start;
  // handleError puts these values back after handlers have rewritten the request, so they must be
  // copied before the chain runs.
  st.original.method = r.method;
  st.original.remote_addr = r.remote_addr;
  st.original.request_uri = r.request_uri;
  CopyURLParts(r.url, st.original.url);
  st.idle_reader = idle_reader.get();
  st.idle_writer = idle_writer ? &*idle_writer : nullptr;
  // Both made on first use: a request that nothing asks about pays nothing.
  st.client_ip_func = &DetermineTrustedProxyOfServer;
  st.client_ip_is_peer = trusted_proxy_ranges == nullptr;
  st.add_placeholders = &AddHTTPPlaceholders;
  // Saved before the state is attached. finish puts it back, so that r doesn't keep a context
  // leading to this call's state.
  context::Context outer_ctx = r.ctx;
  AttachState(r, st);

  timeutil::Duration duration;
  Error write_error;
  const ServerLogConfig* logs = Logs ? &*Logs : nullptr;

  // The access log: a recorder that streams (no buffer) and counts.
  memory::Slot<ResponseRecorder> recorder;
  std::shared_ptr<LengthReader> length_reader;
  // Decided on the request as it arrived, since the recorder has to be in place before the first
  // handler writes.
  const bool log_access = has_access_logger && ShouldLogRequest(logs, r);
  if (log_access) {
    recorder.emplace(*wp);
    if (r.content_length != 0) {
      // Wraps whatever body r has by now, the idle reader included, so the count covers what the
      // handlers actually take.
      length_reader = std::make_shared<LengthReader>(r.body);
      r.body = length_reader;
      recorder->SetReadSize(&length_reader->length);
    }
    wp = &*recorder;
  }

  // ACME HTTP challenges are answered here once the tls app exists.

  // The end of the road, however the handlers left it (an aborted request included).
  auto finish = [&] {
    if (log_access) {
      // When the handlers ran past the write timeout, data still buffered may fail to go out after
      // they return. Flushing now brings that failure out in time for the log entry: with a
      // timeout of 5s and a handler that took 6s, the error ends up in write_error. A hijacked
      // connection or a writer that can't flush is no write error.
      if (WriteTimeout.ns > 0 && r.proto_major == 1 && duration >= WriteTimeout) {
        Error ferr = http::ResponseController(*recorder).Flush();
        if (ferr && !errors::Is(ferr, http::ErrHijacked()) && !errors::Is(ferr, http::ErrNotSupported())) {
          write_error = ferr;
        }
      }
      AccessLogInput in;
      in.status = recorder->Status();
      in.size = recorder->Size();
      in.resp_header = &recorder->Header();
      in.duration = duration;
      // The entry's time is the request's end on the clock its start was read from
      // (the monotonic one, with the wall clock's offset), which saves reading the
      // wall clock once more per request.
      in.time = logger::TimePoint(std::chrono::duration_cast<logger::TimePoint::duration>(
          std::chrono::nanoseconds(start.UnixNano() + duration.ns)));
      in.write_error = &write_error;
      in.bytes_read = length_reader ? length_reader->length + recorder->HijackedBytesRead() : 0;
      in.should_log_credentials = logs != nullptr && logs->ShouldLogCredentials;
      in.state = &st;
      LogRequest(logs, access_logger, r, in);
    }
    if (idle_writer) idle_writer->HandlerDone();
    if (idle_reader) idle_reader->HandlerDone();
    r.ctx = std::move(outer_ctx);
  };

  Error err;
  try {
    // An exception skips handleError, so no error response is written for it, but the access log
    // and the clean-up still happen before it travels on.
    err = serveHTTP(*wp, r);
  } catch (...) {
    duration = timeutil::Since(start);
    finish();
    throw;
  }
  // Only the access log and the error log report how long the request took.
  if (log_access || err) duration = timeutil::Since(start);
  if (err) handleError(*wp, r, st, err, duration);
  finish();
}

// Logs the error and makes sure the client gets a status. When the error routes succeed, the
// answer is theirs and the original error is logged at debug level; when they fail or don't exist,
// the status is written here without a body.
void Server::handleError(http::ResponseWriter& w, http::Request& r, RequestState& st, const Error& err,
                         timeutil::Duration duration) {
  // Back to the request as it was received (headers stay as the handlers left them).
  r.method = st.original.method;
  r.remote_addr = st.original.remote_addr;
  r.request_uri = st.original.request_uri;
  r.url = st.original.url;

  const ServerLogConfig* logs = Logs ? &*Logs : nullptr;
  LoggableHTTPRequest logged(r, logs != nullptr && logs->ShouldLogCredentials);
  const logger::Logger elog = error_logger.With(logger::Object("request", logged), logger::Duration("duration", duration));
  // One error can go to several loggers when logging is configured per server; otherwise it goes
  // to the error logger alone.
  auto each_logger = [&](auto&& fn) {
    if (logs != nullptr) {
      logs->ForEachLogger(elog, r, fn);
    } else {
      fn(elog);
    }
  };

  ErrLogValues ev(err);
  // The error routes run on a request that carries the error, while the chain's writer stays the
  // same.
  http::Request er = WithError(r, err);
  if (Errors && !Errors->Routes.empty() && error_handler_chain) {
    Error ferr = error_handler_chain->ServeHTTP(w, er);
    if (!ferr) {
      each_logger([&](const logger::Logger& l) { l.Write(logger::Level::kDebug, ev.message, ev.Fields()); });
      return;
    }
    each_logger([&](const logger::Logger& l) {
      // Tested first, so that the fields aren't gathered for a logger that would drop them.
      if (!l.Enabled(logger::Level::kError)) return;
      // The error routes' failure leads the entry, and the original error follows inside the
      // namespace "first_error", so fields of the same name don't collide.
      std::vector<logger::Field> fields = {logger::Err(ferr), logger::Namespace("first_error"),
                                           logger::String("msg", ev.message)};
      for (const logger::Field& f : ev.Fields()) fields.push_back(f);
      l.Write(logger::Level::kError, "error handling handler error", fields);
    });
    // The first error's status, also when it wraps the HandlerError that carries it.
    w.WriteHeader(WritableStatus(StatusOf(err), elog));
    return;
  }
  // Client errors stay at debug level: a 404 is logged there, a 502 as an error.
  const logger::Level level = ev.status < 500 ? logger::Level::kDebug : logger::Level::kError;
  each_logger([&](const logger::Logger& l) { l.Write(level, ev.message, ev.Fields()); });
  w.WriteHeader(WritableStatus(ev.status, elog));
}

// Each rejection is returned as an error rather than written, which sends it through handleError
// and thus through configured error routes.
Error Server::serveHTTP(http::ResponseWriter& w, http::Request& r) {
  if (r.method.size() > kMaxMethodLen) {
    if (has_access_logger && access_logger.Enabled(logger::Level::kDebug) &&
        ShouldLogRequest(Logs ? &*Logs : nullptr, r)) {
      access_logger.Debug("rejecting request with long method",
                          logger::String("method_trunc", std::string_view(r.method).substr(0, kMaxMethodLen)),
                          logger::String("remote_addr", r.remote_addr));
    }
    return BareHandlerError(405);
  }
  if (r.host.empty()) {
    // An empty host is refused for HTTP/1.1 alone; an HTTP/1.0 or HTTP/2 request without one goes
    // on.
    if (r.proto_major == 1 && r.proto_minor == 1) {
      return BareHandlerError(400, errors::New("rfc9112 forbids empty Host"));
    }
  } else if (!ValidHostSeen(r.host)) {
    return BareHandlerError(400, errors::New("invalid host"));
  }
  // Has to come before the chain, so that matchers and handlers don't see the names that are
  // dropped.
  filterHeaderNames(r);
  return primary_handler_chain->ServeHTTP(w, r);
}

// Compares the name from the TLS handshake with the Host, ignoring case and the port:
// "Example.com:443" agrees with "example.com". Requests without TLS pass, as does everything while
// StrictSNIHost is unset.
Error Server::enforcementHandler(http::ResponseWriter& w, http::Request& r, Handler& next) {
  if (StrictSNIHost.value_or(false) && r.tls != nullptr) {
    std::string_view host = HostPart(r.host);
    const std::string& sni = r.tls->server_name;
    if (!http::EqualFold(sni, host)) {
      // The server name is fixed for the life of the connection, so one that disagreed is marked
      // for closing along with the 421.
      r.close = true;
      return HTTPError(421, errors::New(text::Sprintf(
                                "strict host matching: TLS ServerName (%s) and HTTP Host (%s) values differ", sni,
                                host)));
    }
  }
  return next.ServeHTTP(w, r);
}

// Has the signature of HandlerTraceFunc. The server comes from the request, and may be null there.
void TraceHandler(http::Request& r, const quarn::Module& handler) {
  Server* s = ServerOf(r);
  if (s != nullptr && s->has_trace_logger) LogTrace(s->trace_logger, handler);
}

// ---- header names with "_" or "." ----

Result<HeaderAliasAllowlist> ProvisionHeaderAliasAllowlist(const std::vector<std::string>& entries, char sep,
                                                           std::string_view setting) {
  HeaderAliasAllowlist out;
  for (const std::string& entry : entries) {
    for (char c : entry) {
      if (static_cast<unsigned char>(c) > 0x7F) {
        return errors::Errorf("%s: entry %q contains non-ASCII characters", setting, entry);
      }
    }
    std::string_view base = entry;
    bool prefix = false;
    if (!base.empty() && base.back() == '*') {
      prefix = true;
      base.remove_suffix(1);
    }
    // Just one '*' was removed above, so "X_**" fails here like "X_*_Y". A lone "*" leaves an
    // empty base and fails the separator check below.
    if (base.find('*') != std::string_view::npos) {
      return errors::Errorf("%s: entry %q has '*' in an invalid position (only a trailing '*' is allowed)", setting,
                            entry);
    }
    if (base.find(sep) == std::string_view::npos) {
      // %q of a single character: in single quotes.
      return errors::Errorf("%s: entry %q does not contain a '%s'", setting, entry, std::string(1, sep));
    }
    std::string allow = http::CanonicalHeaderKey(base);
    std::string hyphenated(base);
    for (char& c : hyphenated) {
      if (c == sep) c = '-';
    }
    std::string drop = http::CanonicalHeaderKey(hyphenated);
    if (prefix) {
      out.prefix_rules.push_back({std::move(allow), std::move(drop)});
    } else {
      // The two lists grow together, so an exact entry has the same index in both.
      out.exact_allow.push_back(std::move(allow));
      out.exact_drop.push_back(std::move(drop));
    }
  }
  return out;
}

// The result is moved in only after the whole list has parsed; an error leaves underscore_headers
// as it was.
Error Server::provisionUnderscoreHeaders() {
  if (ExpectedUnderscoreHeaders.empty()) return {};
  auto r = ProvisionHeaderAliasAllowlist(ExpectedUnderscoreHeaders, '_', "expected_underscore_headers");
  if (!r.ok()) return r.error();
  underscore_headers = std::move(*r);
  return {};
}

Error Server::provisionDotHeaders() {
  if (ExpectedDotHeaders.empty()) return {};
  auto r = ProvisionHeaderAliasAllowlist(ExpectedDotHeaders, '.', "expected_dot_headers");
  if (!r.ok()) return r.error();
  dot_headers = std::move(*r);
  return {};
}

// True for a name that an allowlisted header would have with hyphens. Dropping it leaves the
// listed spelling as the single source of that value.
bool Server::isHyphenatedVariant(std::string_view name) const {
  return Contains(underscore_headers.exact_drop, name) || Contains(dot_headers.exact_drop, name) ||
         MatchesPrefixDrop(underscore_headers.prefix_rules, name) || MatchesPrefixDrop(dot_headers.prefix_rules, name);
}

// Removes names with '_' or '.' unless they are allowlisted and occur once, and also the
// hyphenated twins of allowlisted names. The index moves on only past a kept entry: after a
// deletion the next entry has moved into position i.
void Server::filterHeaderNames(http::Request& r) const {
  http::Header& hdr = r.header;
  const bool aliases = !underscore_headers.exact_drop.empty() || !dot_headers.exact_drop.empty() ||
                       !underscore_headers.prefix_rules.empty() || !dot_headers.prefix_rules.empty();
  size_t i = 0;
  while (i < hdr.Size()) {
    std::string_view name = hdr.At(i).key;
    bool us = false, dot = false;
    // Almost no name has either: a word-at-a-time look first.
    if (text::ContainsEither(name, '_', '.')) {
      for (char c : name) {
        us |= c == '_';
        dot |= c == '.';
      }
    }
    // The twin check is skipped altogether when no allowlist is configured, so an ordinary name
    // costs one scan.
    if (!us && !dot && !(aliases && isHyphenatedVariant(name))) {
      i++;
      continue;
    }
    bool keep = false;
    const char* drop_msg = nullptr;
    const char* repeat_msg = nullptr;
    if (us && dot) {
      // A name with both characters must be listed exactly. Prefix rules don't count here: with
      // "a_*" allowed, "a_b.c" is still dropped.
      keep = Contains(underscore_headers.exact_allow, name) || Contains(dot_headers.exact_allow, name);
      drop_msg = "dropping header containing both underscore and dot";
      repeat_msg = "dropping allowlisted underscore/dot header with repeated values (possible spoofing)";
    } else if (us) {
      keep = !ExpectedUnderscoreHeaders.empty() && (Contains(underscore_headers.exact_allow, name) ||
                                                    MatchesPrefixAllow(underscore_headers.prefix_rules, name));
      drop_msg = "dropping header containing underscore";
      repeat_msg = "dropping allowlisted underscore header with repeated values (possible spoofing)";
    } else if (dot) {
      keep = !ExpectedDotHeaders.empty() &&
             (Contains(dot_headers.exact_allow, name) || MatchesPrefixAllow(dot_headers.prefix_rules, name));
      drop_msg = "dropping header containing dot";
      repeat_msg = "dropping allowlisted dot header with repeated values (possible spoofing)";
    } else {
      drop_msg = "dropping hyphenated variant of expected underscore/dot header";
    }
    if (keep) {
      // Repeats are counted over the whole header. With two or more, all values go, as there is no
      // telling which one is meant.
      int64_t count = 0;
      for (size_t j = 0; j < hdr.Size(); j++) {
        if (hdr.At(j).key == name) count++;
      }
      if (count < 2) {
        i++;
        continue;
      }
      // Copied because name points into the header that Del is about to change.
      std::string key(name);
      logger.Warn(repeat_msg, logger::String("header", key), logger::Int("count", count));
      hdr.Del(key);
      continue;
    }
    std::string key(name);
    logger.Debug(drop_msg, logger::String("header", key));
    hdr.Del(key);
  }
}

}  // namespace quarnhttp
