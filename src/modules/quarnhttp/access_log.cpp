#include "modules/quarnhttp/access_log.h"


#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include "modules/quarnhttp/extra_log_fields.h"
#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/request_state.h"
#include "platform/http/token.h"
#include "platform/logger/encoder.h"
#include "platform/logger/json_out.h"
#include "platform/memory/copy_bytes.h"
#include "platform/memory/same_bytes.h"
#include "platform/json/value.h"
#include "platform/net/netip.h"
#include "platform/net/socket.h"
#include "platform/tls/tls.h"
#include "quarn/log_buffer.h"
#include "quarn/modules.h"
#include "quarn/replacer.h"

namespace quarnhttp {

namespace {

using http::EqualFold;
constexpr auto Lower = http::LowerASCII;

void LowerInto(std::string_view s, std::string& out) {
  out.resize(s.size());
  for (size_t i = 0; i < s.size(); ++i) out[i] = Lower(s[i]);
}

// The next label of s from pos (up to the next "." or the end); pos moves past the dot.
std::string_view NextLabel(std::string_view s, size_t& pos) {
  size_t dot = s.find('.', pos);
  std::string_view label = s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
  pos = dot == std::string_view::npos ? s.size() + 1 : dot + 1;
  return label;
}

// A variable other than the built-ins (client_ip, trusted_proxy, start_time): every
// logged request asks for several, and most requests have none stored at all.
const quarn::AnyValue* VarOf(RequestState* s, std::string_view name) {
  return s != nullptr && s->AnyVarStored() ? s->GetVar(name) : nullptr;
}

bool VarIsTrue(RequestState* s, std::string_view name) {
  const quarn::AnyValue* v = VarOf(s, name);
  const bool* b = v != nullptr ? v->As<bool>() : nullptr;
  return b != nullptr && *b;
}

}  // namespace

// ---- StringArray ----

Error StringArray::UnmarshalJSON(std::string_view raw) {
  json::Value v;
  QUARN_RETURN_IF_ERROR(json::Unmarshal(raw, v));
  values.clear();
  if (v.IsString()) {
    values.push_back(v.AsString());
    return {};
  }
  if (v.IsArray()) {
    for (const json::Value& item : v.AsArray()) {
      if (!item.IsString()) return errors::New("unsupported type");
      values.push_back(item.AsString());
    }
    return {};
  }
  return errors::New("unsupported type");
}

Error StringArray::MarshalJSON(std::string& out) const { return json::Marshal(values, out); }

// ---- host patterns ----

bool MatchWildcard(std::string_view host, std::string_view pattern) {
  if (EqualFold(host, pattern)) return true;
  if (pattern.find('*') == std::string_view::npos) return false;
  // Walk both label lists together: a prefix of host's non-empty labels is replaced by
  // "*", the rest must be equal.
  size_t hp = 0, pp = 0;
  bool replacing = true;
  int replaced = 0;
  while (hp <= host.size() && pp <= pattern.size()) {
    std::string_view h = NextLabel(host, hp);
    std::string_view p = NextLabel(pattern, pp);
    if (replacing && !h.empty()) {
      if (p == "*") {
        ++replaced;
        continue;
      }
      replacing = false;
    }
    if (!EqualFold(h, p)) return false;
  }
  // Both lists must end together.
  return hp > host.size() && pp > pattern.size() && replaced > 0;
}

std::string_view LogHost(const http::Request& r) {
  std::string_view host, port;
  if (net::SplitHostPortView(r.host, host, port)) return host;
  return r.host;
}

// ---- ServerLogConfig ----

void ServerLogConfig::NormalizeLoggerNames() {
  if (LoggerNames.empty()) return;
  std::map<std::string, StringArray> merged;
  std::string key;
  // std::map iterates in ascending byte order of the original keys.
  for (const auto& [k, names] : LoggerNames) {
    LowerInto(k, key);
    std::vector<std::string>& into = merged[key].values;
    for (const std::string& n : names.values) {
      if (std::find(into.begin(), into.end(), n) == into.end()) into.push_back(n);
    }
  }
  LoggerNames = std::move(merged);
}

namespace {

// The names of the key host reaches (exactly, then with labels replaced by "*" from the
// left); nullptr when none.
const StringArray* FindLoggerNames(const std::map<std::string, StringArray>& names, std::string_view host) {
  if (names.empty()) return nullptr;
  // Reused per thread: long host names would otherwise allocate per request.
  thread_local std::string key;
  LowerInto(host, key);
  if (auto it = names.find(key); it != names.end()) return &it->second;
  size_t pos = 0;
  while (pos <= key.size()) {
    size_t start = pos;
    std::string_view label = NextLabel(key, pos);
    if (label.empty()) continue;
    key[start] = '*';
    key.erase(start + 1, label.size() - 1);
    pos = start + 2;
    if (auto it = names.find(key); it != names.end()) return &it->second;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> ServerLogConfig::GetLoggerHosts(std::string_view host) const {
  if (const StringArray* names = FindLoggerNames(LoggerNames, host)) return names->values;
  return {DefaultLoggerName};
}

bool ServerLogConfig::HostMapped(std::string_view host) const {
  for (const auto& entry : LoggerNames) {
    if (MatchWildcard(host, entry.first)) return true;
  }
  return false;
}

void ServerLogConfig::ForEachLoggerName(http::Request& r, RequestState* state, void (*fn)(void*, std::string_view),
                                        void* arg) const {
  if (state == nullptr) state = StateOf(r);
  if (const quarn::AnyValue* v = VarOf(state, "access_logger_names")) {
    if (const auto* list = v->As<std::vector<std::string>>()) {
      for (const std::string& name : *list) fn(arg, name);
      return;
    }
  }
  // The host is split only when some host has names of its own.
  if (const StringArray* names = LoggerNames.empty() ? nullptr : FindLoggerNames(LoggerNames, LogHost(r))) {
    for (const std::string& name : names->values) fn(arg, name);
    return;
  }
  fn(arg, DefaultLoggerName);
}

void ServerLogConfig::PrepareLoggers(const logger::Logger& base) {
  auto add = [&](const std::string& name) {
    if (name.empty() || PreparedLogger(base, name) != nullptr) return;
    prepared_.push_back({base.core().get(), base.Name(), name, base.Named(name)});
  };
  add(DefaultLoggerName);
  for (const auto& entry : LoggerNames) {
    for (const std::string& name : entry.second.values) add(name);
  }
}

const logger::Logger* ServerLogConfig::PreparedLogger(const logger::Logger& base, std::string_view name) const {
  // A logger with fields of its own has another core: it is not the prepared one.
  for (const Prepared& p : prepared_) {
    if (p.core == base.core().get() && p.name == name && p.base_name == base.Name()) return &p.logger;
  }
  return nullptr;
}

std::vector<logger::Logger> ServerLogConfig::WrapLogger(const logger::Logger& l, http::Request& r) const {
  std::vector<logger::Logger> out;
  ForEachLogger(l, r, [&](const logger::Logger& chosen) { out.push_back(chosen); });
  return out;
}

bool ShouldLogRequestByHost(const ServerLogConfig& logs, const http::Request& r) {
  std::string_view host = LogHost(r);
  if (logs.HostMapped(host)) return true;
  for (const std::string& skip : logs.SkipHosts) {
    if (MatchWildcard(host, skip)) return false;
  }
  return !logs.SkipUnmappedHosts;
}

namespace {

// What a request's log object shows of it: the road's request as it was received, not
// as handlers rewrote it (the state kept that part, so no copy of the request is made
// for the log). The remote address is split into ip and port by Split.
struct LoggedRequestParts {
  const std::string* remote;
  std::string_view ip, port, method, uri;
  RequestState* state;

  explicit LoggedRequestParts(http::Request& r) : LoggedRequestParts(r, StateOf(r)) { Split(); }
  // With the request's state (StateOf(r)) already found; the address is not split.
  LoggedRequestParts(http::Request& r, RequestState* st) : state(st) {
    const OriginalRequest* orig = state != nullptr && state->request == &r && !state->original.method.empty()
                                      ? &state->original
                                      : nullptr;
    remote = orig != nullptr ? &orig->remote_addr : &r.remote_addr;
    method = orig != nullptr ? orig->method : r.method;
    uri = orig != nullptr ? orig->request_uri : r.request_uri;
  }
  void Split() {
    if (!net::SplitHostPortView(*remote, ip, port)) {
      ip = *remote;
      port = {};
    }
  }
  const std::string* ClientIP() const { return state != nullptr ? state->ClientIPVar() : nullptr; }
};

// The first members of a request's log object for one peer address, written once:
// `"remote_ip":"…","remote_port":"…"` and, for a host that is a canonical IPv4
// address, `,"client_ip":"…"` with the host after them (the client IP of such a peer
// where no proxy is trusted).
struct PeerMembers {
  static constexpr size_t kMaxRemote = 47;  // "[v6]:port" of a long IPv6 address fits
  uint8_t key_len = 0;                      // 0: unused
  uint8_t remote_len = 0;                   // the bytes of the remote members
  uint8_t len = 0;                          // with the client_ip member (remote_len: none)
  char key[kMaxRemote];
  char bytes[2 * kMaxRemote + 48];
};

// Fills slot with the members of remote (of 3 to kMaxRemote bytes); nullptr when its
// address is not kept. Out of the line of a peer found again.
[[gnu::noinline, gnu::cold]] const PeerMembers* FillPeerMembers(PeerMembers& slot, const std::string& remote) {
  const size_t n = remote.size();
  const char* d = remote.data();
  std::string_view ip, port;
  if (!net::SplitHostPortView(remote, ip, port) || !logger::json_detail::AllPlain(remote)) return nullptr;
  char* p = slot.bytes;
  auto put = [&p](std::string_view v) {
    std::memcpy(p, v.data(), v.size());
    p += v.size();
  };
  put("\"remote_ip\":\"");
  put(ip);
  put("\",\"remote_port\":\"");
  put(port);
  *p++ = '"';
  slot.remote_len = static_cast<uint8_t>(p - slot.bytes);
  if (net::IsCanonicalIPv4(ip)) {
    put(",\"client_ip\":\"");
    put(ip);
    *p++ = '"';
  }
  slot.len = static_cast<uint8_t>(p - slot.bytes);
  std::memcpy(slot.key, d, n);
  slot.key_len = static_cast<uint8_t>(n);
  return &slot;
}

// The members of the last peers this thread logged. Every request of a connection has
// the same peer, and a loop serves its connections' requests in turn: a table of a few
// dozen peers, placed by the last digits of their port, is enough for most of them to
// be found. Only plain addresses ("ip:port", nothing to escape) are kept.
const PeerMembers* FindPeerMembers(const std::string& remote) {
  const size_t n = remote.size();
  if (n < 3 || n > PeerMembers::kMaxRemote) return nullptr;
  constexpr size_t kSlots = 64;
  thread_local PeerMembers slots[kSlots];
  const char* d = remote.data();
  const size_t h = (static_cast<unsigned char>(d[n - 1]) + 10u * static_cast<unsigned char>(d[n - 2]) +
                    100u * static_cast<unsigned char>(d[n - 3])) %
                   kSlots;
  PeerMembers& slot = slots[h];
  if (slot.key_len == n && memory::SameBytes(slot.key, d, n)) [[likely]] return &slot;
  return FillPeerMembers(slot, remote);
}

// What the members of the request's log object take from the peer: its ready-made
// members (nullptr: parts' ip and port, which are split), and the client IP, from the
// peer's members or given (nullptr: none).
struct PeerPart {
  const PeerMembers* peer = nullptr;
  bool client_from_peer = false;
  const std::string* client_ip = nullptr;
};

// PeerPart of parts (whose address it splits when the peer's members are not kept).
PeerPart FindPeerPart(LoggedRequestParts& parts) {
  PeerPart pp;
  pp.peer = FindPeerMembers(*parts.remote);
  if (pp.peer != nullptr && pp.peer->len != pp.peer->remote_len && parts.state != nullptr &&
      parts.state->ClientIPIsPeerHost(*parts.remote)) {
    pp.client_from_peer = true;
    return pp;
  }
  if (pp.peer == nullptr) parts.Split();
  pp.client_ip = parts.ClientIP();
  return pp;
}

// Whether s holds the bytes of v.
bool Same(const std::string& s, std::string_view v) {
  return s.size() == v.size() && memory::SameBytes(s.data(), v.data(), v.size());
}

// A small header list kept by its fields' names, values and markers, which are all
// that its log members depend on (with whether credentials are logged): a later list
// that Matches gives the same members.
class HeaderListKey {
 public:
  // Flattened: the byte comparisons are a few loads each, cheaper than their calls.
  [[gnu::flatten]] bool Matches(const http::Header& h) const {
    if (n_ != h.Size()) return false;
    const char* p = source_;
    for (size_t i = 0; i < n_; ++i) {
      const http::Header::Field& f = h.At(i);
      const size_t kl = key_len_[i], vl = value_len_[i];
      if (f.no_values != marker_[i] || f.key.size() != kl || f.value.size() != vl) return false;
      if (!memory::SameBytes(p, f.key.data(), kl) || !memory::SameBytes(p + kl, f.value.data(), vl)) return false;
      p += kl + vl;
    }
    return true;
  }

  // Keeps h: false (nothing kept) when it has too many fields or bytes.
  bool Keep(const http::Header& h) {
    n_ = kNone;
    const size_t n = h.Size();
    if (n > kMaxFields) return false;
    size_t len = 0;
    for (size_t i = 0; i < n; ++i) {
      const http::Header::Field& f = h.At(i);
      if (f.key.size() + f.value.size() > kMaxSource - len) return false;
      std::memcpy(source_ + len, f.key.data(), f.key.size());
      len += f.key.size();
      std::memcpy(source_ + len, f.value.data(), f.value.size());
      len += f.value.size();
      key_len_[i] = static_cast<uint16_t>(f.key.size());
      value_len_[i] = static_cast<uint16_t>(f.value.size());
      marker_[i] = f.no_values;
    }
    n_ = n;
    return true;
  }

 private:
  static constexpr size_t kMaxFields = 8;
  static constexpr size_t kMaxSource = 512;
  static constexpr size_t kNone = SIZE_MAX;
  size_t n_ = kNone;  // fields of the kept list; kNone: none kept
  uint16_t key_len_[kMaxFields];
  uint16_t value_len_[kMaxFields];
  bool marker_[kMaxFields];
  char source_[kMaxSource];  // the kept list's names and values, one after another
};

// `,"proto":…,"method":…,"host":…,"uri":…,"headers":{…}` of the last request this
// thread logged, kept with what it was made from: the requests a site gets mostly
// share all of them (a client sends the same header fields each time).
class RequestMidMemo {
 public:
  void Append(logger::JSONOut& out, std::string_view proto, std::string_view method, std::string_view host,
              std::string_view uri, const http::Header& h, bool creds) {
    if (Matches(proto, method, host, uri, h, creds)) [[likely]] {
      memory::CopyBytes(out.Grow(json_.size()), json_.data(), json_.size());
      return;
    }
    Remake(out, proto, method, host, uri, h, creds);
  }

 private:
  // Out of the line of a repeated request, so that its few instructions stay together.
  [[gnu::noinline, gnu::cold]] void Remake(logger::JSONOut& out, std::string_view proto, std::string_view method,
                                           std::string_view host, std::string_view uri, const http::Header& h,
                                           bool creds) {
    const size_t from = out.size();
    out.RawQuoted(",\"proto\":", proto);
    out.RawQuoted(",\"method\":", method);
    out.RawQuoted(",\"host\":", host);
    out.RawQuoted(",\"uri\":", uri);
    out += std::string_view(",\"headers\":{");
    quarn::LoggableHTTPHeader(&h, creds).AppendJSONMembers(out);
    out += '}';
    kept_ = false;
    // Long values are not kept (nor are the others of a request that has them).
    if (proto.size() + method.size() + host.size() + uri.size() > 512 || !headers_.Keep(h)) return;
    proto_.assign(proto);
    method_.assign(method);
    host_.assign(host);
    uri_.assign(uri);
    json_.assign(out.Written(from));
    creds_ = creds;
    kept_ = true;
  }

  [[gnu::flatten]] bool Matches(std::string_view proto, std::string_view method, std::string_view host,
                                std::string_view uri, const http::Header& h, bool creds) const {
    return kept_ && creds_ == creds && Same(method_, method) && Same(uri_, uri) && Same(host_, host) &&
           Same(proto_, proto) && headers_.Matches(h);
  }

  bool kept_ = false;
  bool creds_ = false;
  std::string proto_, method_, host_, uri_;
  HeaderListKey headers_;
  std::string json_;
};

// The members of a request's log object, as LoggableHTTPRequest writes them.
void AppendRequestMembers(logger::JSONOut& out, http::Request& r, const LoggedRequestParts& parts,
                          const PeerPart& pp, bool creds) {
  // The members MarshalLogObject gives, with their keys written ready-made.
  if (pp.peer != nullptr) {
    const size_t n = pp.client_from_peer ? pp.peer->len : pp.peer->remote_len;
    memory::CopyBytes(out.Grow(n), pp.peer->bytes, n);
  } else {
    out.RawQuoted("\"remote_ip\":", parts.ip);
    out.RawQuoted(",\"remote_port\":", parts.port);
  }
  if (pp.client_ip != nullptr) out.RawQuoted(",\"client_ip\":", *pp.client_ip);
  thread_local RequestMidMemo mid;
  mid.Append(out, r.proto, parts.method, r.host, parts.uri, r.header, creds);
  if (!r.transfer_encoding.empty()) {
    out += std::string_view(",\"transfer_encoding\":[");
    for (size_t i = 0; i < r.transfer_encoding.size(); ++i) {
      if (i > 0) out += ',';
      out.Quoted(r.transfer_encoding[i]);
    }
    out += ']';
  }
  if (r.tls) {
    out += std::string_view(",\"tls\":{");
    LoggableTLSConnState(*r.tls).AppendJSONMembers(out);
    out += '}';
  }
}

// A member whose value is an integer, its key ready-made with the comma (a literal, so
// that its copy is a few stores).
// Appends a literal: its length is known here, so that its copy is a few stores (a
// long view's copy is a call).
template <size_t N>
[[gnu::always_inline]] inline void AppendLiteral(logger::JSONOut& out, const char (&raw)[N]) {
  std::memcpy(out.Grow(N - 1), raw, N - 1);
}

template <size_t N>
void AppendIntMember(logger::JSONOut& out, const char (&raw)[N], int64_t v) {
  constexpr size_t kRaw = N - 1;
  char buf[24];
  const char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  const size_t n = static_cast<size_t>(end - buf);
  char* p = out.Grow(kRaw + n);
  std::memcpy(p, raw, kRaw);
  memory::CopyBytes(p + kRaw, buf, n);
}

// `,"size":…,"status":…,"resp_headers":{…}` of the last response this thread logged,
// kept with the size, the status and the header list it was made from: a site's
// responses mostly repeat all three, and they are compared faster than the members are
// written (names looked up among the credentials, values checked for escapes).
class ResponseTailMemo {
 public:
  void Append(logger::JSONOut& out, int64_t size, int64_t status, const http::Header* h, bool creds) {
    if (h == nullptr) {
      Write(out, size, status, h, creds);
      return;
    }
    if (kept_ && size_ == size && status_ == status && creds_ == creds && headers_.Matches(*h)) [[likely]] {
      memory::CopyBytes(out.Grow(json_.size()), json_.data(), json_.size());
      return;
    }
    Remake(out, size, status, *h, creds);
  }

 private:
  // Out of the line of a repeated response, so that its few instructions stay together.
  [[gnu::noinline, gnu::cold]] void Remake(logger::JSONOut& out, int64_t size, int64_t status, const http::Header& h,
                                           bool creds) {
    const size_t from = out.size();
    Write(out, size, status, &h, creds);
    kept_ = headers_.Keep(h);
    if (!kept_) return;
    json_.assign(out.Written(from));
    size_ = size;
    status_ = status;
    creds_ = creds;
  }

  static void Write(logger::JSONOut& out, int64_t size, int64_t status, const http::Header* h, bool creds) {
    AppendIntMember(out, ",\"size\":", size);
    AppendIntMember(out, ",\"status\":", status);
    out += std::string_view(",\"resp_headers\":{");
    if (h != nullptr) quarn::LoggableHTTPHeader(h, creds).AppendJSONMembers(out);
    out += '}';
  }

  bool kept_ = false;
  bool creds_ = false;
  int64_t size_ = 0, status_ = 0;
  HeaderListKey headers_;
  std::string json_;
};

}  // namespace

// ---- the access entry ----

namespace {

// AccessLogLevel with the request's state found.
logger::Level AccessLogLevelOf(RequestState* state, int status) {
  logger::Level level = status >= 500 ? logger::Level::kError : logger::Level::kInfo;
  const quarn::AnyValue* v = VarOf(state, "log_level");
  const std::string* name = v != nullptr ? v->As<std::string>() : nullptr;
  if (name == nullptr) return level;
  if (name->empty() || EqualFold(*name, "info")) return logger::Level::kInfo;
  if (EqualFold(*name, "debug")) return logger::Level::kDebug;
  if (EqualFold(*name, "warn")) return logger::Level::kWarn;
  if (EqualFold(*name, "error")) return logger::Level::kError;
  return level;
}

// The access entry from its fields, for loggers that cannot take the line in one pass.
// Every field refers to data that lives until the entry is written; the marshalers
// encode only when a logger takes the entry. Out of the line of the one-pass entries.
[[gnu::noinline]] void WriteAccessFields(const logger::Logger& l, logger::Level level, logger::TimePoint t,
                                         std::string_view msg, http::Request& r, const AccessLogInput& in,
                                         const std::string& user_id, std::span<const logger::Field> extra,
                                         bool has_write_error) {
  const LoggableHTTPRequest request(r, in.should_log_credentials);
  const quarn::LoggableHTTPHeader resp_headers(in.resp_header, in.should_log_credentials);
  // Built in place; a skip field writes nothing.
  const logger::Field own[] = {
      logger::Object("request", request),
      logger::Int64("bytes_read", in.bytes_read),
      logger::String("user_id", user_id),
      logger::Duration("duration", in.duration),
      logger::Int64("size", in.size),
      logger::Int64("status", in.status),
      logger::Object("resp_headers", resp_headers),
      has_write_error ? logger::String("write_error", in.write_error->Message()) : logger::Skip(),
  };
  if (extra.empty()) return l.WriteAt(level, t, logger::Msg(msg), own);
  std::vector<logger::Field> joined;
  joined.reserve(std::size(own) + extra.size());
  joined.insert(joined.end(), std::begin(own), std::end(own));
  joined.insert(joined.end(), extra.begin(), extra.end());
  l.WriteAt(level, t, logger::Msg(msg), joined);
}

}  // namespace

logger::Level AccessLogLevel(http::Request& r, int status) { return AccessLogLevelOf(StateOf(r), status); }

void LogRequest(const ServerLogConfig* logs, const logger::Logger& access_logger, http::Request& r,
                const AccessLogInput& in) {
  RequestState* state = in.state != nullptr ? in.state : StateOf(r);
  // Most requests have no variables at all: none of those looked at below is set.
  const bool vars = state != nullptr && state->AnyVarStored();
  if (vars && VarIsTrue(state, "log_skip")) return;

  std::string user_id;
  if (state != nullptr) {
    ExtraLogFields* extra = state->LogFieldsIfAny();
    // A request that never made its replacer has nothing that reads these values,
    // unless an extra log field expands placeholders while it is written.
    if (state->HasReplacer() || (extra != nullptr && !extra->Empty())) {
      quarn::Replacer& repl = state->Replacer();
      repl.Set("http.response.status", static_cast<int64_t>(in.status));
      repl.Set("http.response.size", in.size);
      repl.Set("http.response.duration", in.duration);
      repl.Set("http.response.duration_ms", static_cast<double>(in.duration.ns) / 1e6);
      quarn::AnyValue uid;
      if (repl.Get("http.auth.user.id", uid)) quarn::AppendToString(user_id, uid);
    }
  }

  const logger::Level level =
      vars ? AccessLogLevelOf(state, in.status) : in.status >= 500 ? logger::Level::kError : logger::Level::kInfo;
  // Views of the literals as they stand: no length is measured per entry.
  static constexpr std::string_view kNop = "NOP", kHandled = "handled request";
  const std::string_view msg = vars && VarIsTrue(state, "unhandled") ? kNop : kHandled;

  std::span<const logger::Field> extra;
  if (state != nullptr) {
    if (ExtraLogFields* e = state->LogFieldsIfAny()) extra = e->Fields();
  }
  const bool has_write_error = in.write_error != nullptr && *in.write_error && !in.write_error->Message().empty();

  const logger::TimePoint now = in.time != logger::TimePoint{} ? in.time : std::chrono::system_clock::now();
  // Without fields from handlers the line is written in one pass, when the logger can
  // (the same bytes as WriteAccessFields gives). The members are written under the
  // writer's batch lock, where nothing may wait: what they need is found first.
  // The parts are a few loads; the peer's members are looked up once, for the first
  // logger that takes the line.
  LoggedRequestParts parts(r, state);
  PeerPart peer;
  bool peer_found = false;
  thread_local ResponseTailMemo tail;
  auto members = [&](logger::JSONOut& out) {
    out += std::string_view(",\"request\":{");
    AppendRequestMembers(out, r, parts, peer, in.should_log_credentials);
    if (in.bytes_read == 0 && user_id.empty()) {
      // What the members below give for a request without a body read or a user.
      AppendLiteral(out, "},\"bytes_read\":0,\"user_id\":\"\",\"duration\":");
    } else {
      out += '}';
      AppendIntMember(out, ",\"bytes_read\":", in.bytes_read);
      out.RawQuoted(",\"user_id\":", user_id);
      out += std::string_view(",\"duration\":");
    }
    logger::AppendSecondsDuration(out, in.duration);
    tail.Append(out, in.size, in.status, in.resp_header, in.should_log_credentials);
    if (has_write_error) out.RawQuoted(",\"write_error\":", in.write_error->Message());
  };
  auto write = [&](const logger::Logger& l) {
    if (!l.Enabled(level)) return;
    if (extra.empty()) {
      if (!peer_found) {
        peer = FindPeerPart(parts);
        peer_found = true;
      }
      if (l.WriteJSONLine(level, now, logger::Msg(msg), members)) return;
    }
    WriteAccessFields(l, level, now, msg, r, in, user_id, extra, has_write_error);
  };
  // Without host rules, a default logger name or the variable that names loggers, the
  // entry goes to the access logger itself.
  if (logs == nullptr || (!vars && logs->LoggerNames.empty() && logs->DefaultLoggerName.empty())) {
    write(access_logger);
    return;
  }
  logs->ForEachLogger(access_logger, r, state, write);
}

// ---- error entries ----

ErrLogValues::ErrLogValues(const Error& err) {
  if (const HandlerError* he = FindHandlerError(err)) {
    status = he->StatusCode;
    message = he->Err ? std::string_view(he->Err.Message()) : std::string_view(err.Message());
    fields_[0] = logger::Int64("status", he->StatusCode);
    fields_[1] = logger::String("err_id", he->ID);
    fields_[2] = logger::String("err_trace", he->Trace);
    n_ = 3;
    return;
  }
  status = 500;
  message = err.Message();
  fields_[0] = logger::Err(err);
  n_ = 1;
}

// ---- the request as a log object ----

errors::Error LoggableHTTPRequest::MarshalLogObject(logger::ObjectEncoder& enc) const {
  if (request == nullptr) return {};
  http::Request& r = *request;
  const LoggedRequestParts parts(r);
  enc.AddString("remote_ip", parts.ip);
  enc.AddString("remote_port", parts.port);
  if (const std::string* s = parts.ClientIP()) enc.AddString("client_ip", *s);
  enc.AddString("proto", r.proto);
  enc.AddString("method", parts.method);
  enc.AddString("host", r.host);
  enc.AddString("uri", parts.uri);
  QUARN_RETURN_IF_ERROR(enc.AddObject("headers", quarn::LoggableHTTPHeader(&r.header, ShouldLogCredentials)));
  if (!r.transfer_encoding.empty()) {
    QUARN_RETURN_IF_ERROR(enc.AddArray("transfer_encoding", quarn::LoggableStringArray(r.transfer_encoding)));
  }
  if (r.tls) QUARN_RETURN_IF_ERROR(enc.AddObject("tls", LoggableTLSConnState(*r.tls)));
  return {};
}

bool LoggableHTTPRequest::AppendJSONMembers(logger::JSONOut& out) const {
  if (request == nullptr) return true;
  const LoggedRequestParts parts(*request);
  PeerPart pp;
  pp.client_ip = parts.ClientIP();
  AppendRequestMembers(out, *request, parts, pp, ShouldLogCredentials);
  return true;
}

namespace {

// The value of the first CN attribute of an RFC 2253 name, unescaped.
std::string CommonName(std::string_view dn) {
  size_t i = 0;
  while (i < dn.size()) {
    // At the start of an attribute "type=value".
    size_t eq = dn.find('=', i);
    if (eq == std::string_view::npos) return {};
    std::string_view type = dn.substr(i, eq - i);
    std::string value;
    size_t j = eq + 1;
    for (; j < dn.size(); ++j) {
      char c = dn[j];
      if (c == '\\' && j + 1 < dn.size()) {
        value += dn[++j];
        continue;
      }
      if (c == ',' || c == '+') break;
      value += c;
    }
    if (EqualFold(type, "CN")) return value;
    i = j + 1;
  }
  return {};
}

}  // namespace

errors::Error LoggableTLSConnState::MarshalLogObject(logger::ObjectEncoder& enc) const {
  if (state == nullptr) return {};
  const tls::ConnectionState& s = *state;
  enc.AddBool("resumed", s.did_resume);
  enc.AddUint64("version", s.version);
  enc.AddUint64("cipher_suite", s.cipher_suite);
  enc.AddString("proto", s.negotiated_protocol);
  enc.AddString("server_name", s.server_name);
  enc.AddBool("ech", s.ech_accepted);
  if (!s.peer_certificates.empty()) {
    Result<tls::CertificateFields> f = tls::ParseCertificateFields(s.peer_certificates.front());
    if (f.ok()) {
      enc.AddString("client_common_name", CommonName(f->subject));
      enc.AddString("client_serial", f->serial.empty() ? std::string_view("<nil>") : std::string_view(f->serial));
    }
  }
  return {};
}

bool LoggableTLSConnState::AppendJSONMembers(logger::JSONOut& out) const {
  if (state == nullptr) return true;
  const tls::ConnectionState& s = *state;
  out += std::string_view("\"resumed\":");
  out.Bool(s.did_resume);
  out += std::string_view(",\"version\":");
  out.Uint(s.version);
  out += std::string_view(",\"cipher_suite\":");
  out.Uint(s.cipher_suite);
  out.RawQuoted(",\"proto\":", s.negotiated_protocol);
  out.RawQuoted(",\"server_name\":", s.server_name);
  out += std::string_view(",\"ech\":");
  out.Bool(s.ech_accepted);
  if (!s.peer_certificates.empty()) {
    Result<tls::CertificateFields> f = tls::ParseCertificateFields(s.peer_certificates.front());
    if (f.ok()) {
      out.RawQuoted(",\"client_common_name\":", CommonName(f->subject));
      out.RawQuoted(",\"client_serial\":", f->serial.empty() ? std::string_view("<nil>") : std::string_view(f->serial));
    }
  }
  return true;
}

// ---- trace ----

void LogTrace(const logger::Logger& trace_logger, const quarn::Module& handler) {
  if (!trace_logger.Enabled(logger::Level::kDebug)) return;
  const quarn::ModuleInfo info = handler.QuarnModule();
  const std::string_view name = info.ID.Name();
  trace_logger.Debug(logger::Msg(name), logger::String("module", name));
}

}  // namespace quarnhttp
