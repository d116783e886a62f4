#include "modules/quarnhttp/reverseproxy/fastcgi/transport.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "modules/quarnhttp/access_log.h"
#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/path_normalize.h"
#include "modules/quarnhttp/paths.h"
#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/reverseproxy/fastcgi/env.h"
#include "modules/quarnhttp/reverseproxy/fastcgi/php_fastcgi.h"
#include "modules/quarnhttp/server.h"
#include "platform/errors/errorf.h"
#include "platform/memory/same_bytes.h"
#include "platform/net/conn.h"
#include "platform/task/blocking.h"
#include "platform/timeutil/coarse_clock.h"
#include "platform/tls/tls.h"
#include "quarn/replacer.h"
#include "quarn/version.h"

namespace fastcgi {

namespace {
std::atomic<DialInfoLookup> g_dial_info_lookup{nullptr};

// The path made absolute against the working directory and cleaned.
Result<std::string> AbsPath(const std::string& p) {
  std::string full = p;
  if (full.empty() || full[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return Errorf("getwd: %s", std::strerror(errno));
    full = std::string(cwd) + "/" + full;
  }
  std::string clean = quarnhttp::CleanPath(full, true);
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// AbsPath(p) into out (which must not hold p): a path that is absolute and
// clean already (the usual root) is copied as it is.
Error AbsPathInto(std::string_view p, std::string& out) {
  // The root mostly repeats from request to request: the last one this thread
  // found clean is known without looking at it again.
  thread_local std::string t_clean;
  if (!p.empty() && p == t_clean) {
    if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    out.assign(p);
    return {};
  }
  if (quarnhttp::IsCleanPath(p, true)) {
    t_clean.assign(p);
    if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    out.assign(p);
    return {};
  }
  auto abs = AbsPath(std::string(p));
  if (!abs.ok()) return abs.error();
  out = *std::move(abs);
  return {};
}

// Whether the request path goes into the environment as it is (clean, and
// nothing a Windows normalization would change). Paths mostly repeat: the last
// one this thread found so is known without looking at it again.
bool PlainRequestPath(std::string_view p) {
  if (p.empty()) return true;
  thread_local std::string t_plain;
  if (memory::SameText(p, t_plain)) return true;
  if (quarnhttp::NeedsWindowsNormalizing(p) || !quarnhttp::IsCleanPath(p, true)) return false;
  t_plain.assign(p);
  return true;
}

Result<std::string> ResolveSymlinks(const std::string& p) {
  task::BeforeBlocking();  // file-system work
  char buf[PATH_MAX];
  if (realpath(p.c_str(), buf) == nullptr) return Errorf("lstat %s: %s", p, std::strerror(errno));
  return std::string(buf);
}

// An environment up to this size, with no body, is sent in one write well
// within a new connection's send buffer.
constexpr size_t kOneWriteBytes = 8192;

// The text "{key}" expands to ("" for an unknown key), into out. The names asked
// for here are only ever set among the replacer's own values (no provider of a
// request's replacer answers a name under "http.matchers." or "http.auth."):
// those are looked at alone.
void PlaceholderText(quarn::Replacer& repl, const quarn::PlaceholderKey& key, std::string& out) {
  repl.LookupOwnText(key.name, key.hash, out);
}
constexpr quarn::PlaceholderKey kFileRemainder("http.matchers.file.remainder");
constexpr quarn::PlaceholderKey kUserID("http.auth.user.id");
}  // namespace

// A request's environment scratch, borrowed from its thread's spares and given
// back (to the thread it ends on) with its storage, for the next request.
// Requests parked on one thread's fibers take and give back in any order.
struct Transport::ScratchLease {
  static constexpr size_t kSpares = 16;
  static std::vector<std::unique_ptr<EnvScratch>>& Spares() {
    thread_local std::vector<std::unique_ptr<EnvScratch>> spares;
    return spares;
  }
  ScratchLease() {
    auto& spares = Spares();
    if (spares.empty()) {
      scratch = std::make_unique<EnvScratch>();
    } else {
      scratch = std::move(spares.back());
      spares.pop_back();
    }
  }
  ~ScratchLease() {
    auto& spares = Spares();
    if (spares.size() >= kSpares) return;
    scratch->Clear();
    spares.push_back(std::move(scratch));
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  std::unique_ptr<EnvScratch> scratch;
};

void SetDialInfoLookup(DialInfoLookup fn) { g_dial_info_lookup.store(fn); }

quarn::ModuleInfo Transport::QuarnModule() const {
  return {"http.reverse_proxy.transport.fastcgi", [] { return std::make_shared<Transport>(); }};
}

Error Transport::Provision(quarn::Context ctx) {
  logger_ = ctx.Logger(*this);
  static std::atomic<uint64_t> next_id{1};
  id_ = next_id.fetch_add(1, std::memory_order_relaxed);
  thread_loggers_ = std::make_shared<ThreadLoggers>();
  if (Root.empty()) Root = "{http.vars.root}";
  server_software_ = "Quarn/" + quarn::Version().simple;
  if (DialTimeout.ns == 0) DialTimeout = quarn::Duration(std::chrono::seconds(3));
  // An absolute root without placeholders expands to itself on every request.
  if (!Root.empty() && Root[0] == '/' && Root.find_first_of("{}\\") == std::string::npos) {
    auto abs = AbsPath(Root);
    if (abs.ok()) {
      fixed_root_ = *abs;
      root_fixed_ = true;
    }
  }
  root_var_ = quarnhttp::RequestVarPlaceholder::ForTemplate(Root);
  for (std::string& s : SplitPath) {
    for (char& c : s) {
      if (static_cast<unsigned char>(c) >= 0x80) return errors::New("split path contains non-ASCII characters");
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return {};
}

Error Transport::BuildEnvList(http::Request& r, EnvScratch& out, std::optional<std::string_view> content_length,
                              BodilessRequest* whole) const {
  quarn::Replacer& repl = quarnhttp::GetReplacer(r);
  if (root_fixed_ && !ResolveRootSymlink) {
    out.doc_root = fixed_root_;
  } else {
    if (root_fixed_) {
      out.doc_root_buf = fixed_root_;
    } else {
      // The expansion goes through this thread's buffer (nothing here waits).
      thread_local std::string t_root_text;
      std::string_view text;
      if (!root_var_ || !root_var_->ExpandView(r, ".", t_root_text, text)) text = repl.ReplaceAll(Root, ".", t_root_text);
      if (Error e = AbsPathInto(text, out.doc_root_buf)) return e;
    }
    if (ResolveRootSymlink) {
      auto resolved = ResolveSymlinks(out.doc_root_buf);
      if (!resolved.ok()) return resolved.error();
      out.doc_root_buf = *std::move(resolved);
    }
    out.doc_root = out.doc_root_buf;
  }
  // A path that is clean already (the usual one) stays as it is.
  if (PlainRequestPath(r.url.path)) {
    out.path.assign(r.url.path);
  } else {
    out.path = quarnhttp::NormalizedPath(r.url.path, true);
  }

  out.operator_env.reserve(EnvVars.size());
  for (const auto& [k, v] : EnvVars) out.operator_env.emplace_back(k, repl.ReplaceAll(v, ""));

  PlaceholderText(repl, kFileRemainder, out.remainder);
  PlaceholderText(repl, kUserID, out.user);

  const quarnhttp::RequestState* st = quarnhttp::StateOf(r);
  const http::URL& orig = st ? st->original.url : r.url;
  out.orig_path.clear();
  orig.AppendEscapedPath(out.orig_path);

  EnvSettings s;
  s.document_root = out.doc_root;
  s.split_path = &SplitPath;
  s.env = &out.operator_env;
  s.server_software = server_software_;
  EnvRequest in;
  in.method = r.method;
  in.path = out.path;
  in.raw_query = r.url.raw_query;
  in.original_escaped_path = out.orig_path;
  in.original_raw_query = orig.raw_query;
  in.original_force_query = orig.force_query;
  in.remote_addr = r.remote_addr;
  in.local_addr = r.local_addr;
  in.host = r.host;
  in.proto = r.proto;
  in.header = &r.header;
  if (r.tls) {
    in.tls = true;
    in.tls_version = r.tls->version;
    in.tls_cipher_suite = r.tls->cipher_suite;
  }
  in.file_remainder = out.remainder;
  in.remote_user = out.user;
  in.content_length = content_length;
  if (whole != nullptr) {
    fastcgi::BuildEnvRequest(s, in, out.list, *whole);
  } else {
    fastcgi::BuildEnvInto(s, in, out.list);
  }
  return {};
}

std::shared_ptr<const logger::Logger> Transport::ThreadLogger() const {
  // Each thread references its own copy of the logger: the requests' references
  // (taken and dropped with each response) then count in a line of that thread's,
  // not in one that every loop passes around. The transport holds the copies; a
  // thread remembers a few transports' by their number, which no later transport
  // takes again, and no copy outlives its transport but in the responses using it.
  struct Kept {
    uint64_t id = 0;
    std::weak_ptr<const logger::Logger> logger;
  };
  thread_local std::array<Kept, 4> kept;
  thread_local size_t next = 0;
  if (id_ == 0 || !thread_loggers_) return std::make_shared<const logger::Logger>(logger_);  // not provisioned
  for (const Kept& k : kept) {
    if (k.id != id_) continue;
    if (auto l = k.logger.lock()) return l;
  }
  std::shared_ptr<const logger::Logger> copy;
  {
    std::lock_guard lock(thread_loggers_->mu);
    auto& mine = thread_loggers_->copies[std::this_thread::get_id()];
    if (!mine) mine = std::make_shared<const logger::Logger>(logger_);
    copy = mine;
  }
  Kept& k = kept[next++ % kept.size()];
  k.id = id_;
  k.logger = copy;
  return copy;
}

Result<fastcgi::EnvVars> Transport::BuildEnv(http::Request& r) const {
  EnvScratch scratch;
  if (Error e = BuildEnvList(r, scratch); e) return e;
  return scratch.list.ToMap();
}

Result<std::shared_ptr<http::Response>> Transport::RoundTrip(http::Request& r) {
  quarnhttp::Server* server = quarnhttp::ServerOf(r);
  if (r.url.path.find('\0') != std::string::npos) {
    return quarnhttp::HTTPError(400, errors::New("invalid request path"));
  }
  // The environment stays views into the request and the scratch until it is
  // written; a map of it is made only for the logs that list its names.
  int64_t length = r.content_length;
  // A request without a body mostly has no Content-Length to read.
  if (std::string_view cl; length == 0 && !(cl = r.header.Get("Content-Length")).empty()) {
    char* end = nullptr;
    std::string tmp(cl);
    errno = 0;
    long long v = std::strtoll(tmp.c_str(), &end, 10);
    length = (!tmp.empty() && end && *end == '\0' && errno == 0) ? v : 0;
  }
  // GET, HEAD and OPTIONS go out with the method as it stands (the client's Get,
  // Head and Options set the same) and a CONTENT_LENGTH known here: the
  // environment is built with it in place of setting it again.
  ScratchLease lease;
  EnvScratch& scratch = *lease.scratch;
  enum class Send { kGet, kNoBody, kOther };
  const Send send = r.method == "GET"                           ? Send::kGet
                    : r.method == "HEAD" || r.method == "OPTIONS" ? Send::kNoBody
                                                                  : Send::kOther;
  std::optional<std::string_view> env_length;
  if (send == Send::kGet) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, length);
    (void)ec;  // 24 bytes hold any int64_t
    scratch.content_length.assign(digits, static_cast<size_t>(end - digits));
    env_length = scratch.content_length;
  } else if (send == Send::kNoBody) {
    env_length = "0";
  }
  // A request without a body whose environment is only what the request gives
  // (no operator's variables, no log that lists the names) is made whole as the
  // environment is built: no list of it is kept.
  const bool debug = logger_.Enabled(logger::Level::kDebug);
  const bool no_body = send == Send::kNoBody ||
                       (send == Send::kGet && length == 0 && (r.body == nullptr || http::NoBody::Is(r.body.get())));
  std::optional<BodilessRequest> whole;
  if (no_body && EnvVars.empty() && !debug && !CaptureStderr) whole.emplace(1, scratch.records);
  if (Error e = BuildEnvList(r, scratch, env_length, whole ? &*whole : nullptr); e) {
    return Errorf("building environment: %v", e);
  }
  if (whole && whole->Failed()) {
    // More fields than it takes, or one too long for a single record: the list
    // writes as many records as they need.
    whole.reset();
    scratch.Clear();
    if (Error e = BuildEnvList(r, scratch, env_length); e) return Errorf("building environment: %v", e);
  }
  EnvList& env = scratch.list;

  std::string network = "tcp", address = r.url.host;
  if (DialInfoLookup lookup = g_dial_info_lookup.load(); lookup != nullptr) {
    std::string n, a;
    if (lookup(r, n, a)) {
      network = n.empty() ? "tcp" : n;
      address = a;
    }
  }
#ifdef QUARN_PROXY_TRANSPORT_TYPES
  else if (const auto* di = reverseproxy::DialInfoOf(r)) {
    network = di->Network.empty() ? "tcp" : di->Network;
    address = di->Address;
  }
#endif
  bool creds = server != nullptr && server->Logs && server->Logs->ShouldLogCredentials;

  // The environment's values may hold secrets the operator configured: the
  // debug entry names the variables only.
  std::optional<fastcgi::EnvVars> env_map;
  if (debug || CaptureStderr) env_map = env.ToMap();
  LoggableEnvNames names;
  names.vars = env_map ? &*env_map : nullptr;
  if (debug) {
    quarnhttp::LoggableHTTPRequest lr(r, creds);
    logger_.Debug("roundtrip", logger::String("dial", address), logger::Array("env", names),
                  logger::Object("request", lr));
  }

  net::Dialer dialer;
  dialer.timeout = DialTimeout;
  // A request without a body whose environment is small goes out in one write:
  // Nagle's algorithm has nothing to hold back, so TCP_NODELAY is not set.
  if (whole) {
    dialer.no_delay = whole->Records().size() > kOneWriteBytes;
  } else if (length == 0) {
    dialer.no_delay = env.PairBytes() + 8 * env.Sorted().size() > kOneWriteBytes;
  }
  auto conn = dialer.DialContext(r.ctx, network, address);
  if (!conn.ok()) {
    return errors::WithDetail(Errorf("dialing backend: %v", conn.error()).Message(), DialFailure{},
                              {conn.error()});
  }
  std::shared_ptr<net::Conn> c = *conn;
  // A request that ends (client gone, handler done) closes the connection, so
  // a worker that hangs cannot hold the exchange.
  r.ctx.AfterFunc([c] { CloseAtPassEnd(c); });
  auto fail = [&c](Error e) -> Error {
    (void)c->Close();
    return e;
  };

  // Only a client asked to log stderr needs the request's fields on its logger.
  std::shared_ptr<const logger::Logger> req_logger = ThreadLogger();
  if (CaptureStderr) {
    quarnhttp::LoggableHTTPRequest lr(r, creds);
    req_logger = std::make_shared<const logger::Logger>(
        logger_.With(logger::Object("request", lr), logger::Array("env", names)));
  }
  Client client(c, 1, CaptureStderr, std::move(req_logger));
  if (Error e = client.SetReadTimeout(ReadTimeout); e) return fail(Errorf("setting read timeout: %v", e));
  if (Error e = client.SetWriteTimeout(WriteTimeout); e) return fail(Errorf("setting write timeout: %v", e));
  const bool headerBound = ReadTimeout.ns == 0 && header_timeout_.ns > 0;
  if (headerBound) {
    // A bound this long may end a few milliseconds late: the cheap clock serves.
    if (Error e = c->SetReadDeadline(timeutil::CoarseNow() + header_timeout_.Chrono()); e) {
      return fail(Errorf("setting read timeout: %v", e));
    }
  }

  http::Body* body = r.body.get();
  Result<std::shared_ptr<http::Response>> resp = [&] {
    if (whole) return client.Request(*whole, r.method);
    switch (send) {
      case Send::kGet: return client.Request(env, body);
      case Send::kNoBody: return client.Request(env, nullptr);
      case Send::kOther: break;
    }
    return client.Post(env, r.method, r.header.Get("Content-Type"), body, length);
  }();
  if (!resp.ok()) {
    // An exchange cut by the request's end reports that end.
    if (r.ctx.Done()) return fail(Errorf("%w: %v", r.ctx.Err(), resp.error()));
    return fail(resp.error());
  }
  // The header block is in: the body streams without the header's bound.
  if (headerBound) (void)c->SetReadDeadline(net::Deadline{});
  (*resp)->request = &r;
  return resp;
}

Error Transport::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();  // the transport's name
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    if (sub == "root") {
      if (!d.NextArg()) return d.ArgErr();
      Root = d.Val();
    } else if (sub == "split") {
      SplitPath = d.RemainingArgs();
      if (SplitPath.empty()) return d.ArgErr();
    } else if (sub == "env") {
      auto args = d.RemainingArgs();
      if (args.size() != 2) return d.ArgErr();
      EnvVars[args[0]] = args[1];
    } else if (sub == "resolve_root_symlink") {
      if (d.NextArg()) return d.ArgErr();
      ResolveRootSymlink = true;
    } else if (sub == "dial_timeout" || sub == "read_timeout" || sub == "write_timeout") {
      if (!d.NextArg()) return d.ArgErr();
      const std::string text = d.Val();
      auto dur = quarn::ParseDuration(text);
      if (!dur.ok()) return d.Errf("bad timeout value %s: %v", text, dur.error());
      (sub == "dial_timeout" ? DialTimeout : sub == "read_timeout" ? ReadTimeout : WriteTimeout) = *dur;
    } else if (sub == "capture_stderr") {
      if (d.NextArg()) return d.ArgErr();
      CaptureStderr = true;
    } else {
      return d.Errf("unrecognized subdirective %s", sub);
    }
  }
  return {};
}

void RegisterModules() {
  quarn::RegisterModule<Transport>();
  httpquarnfile::RegisterDirective("php_fastcgi", ParsePHPFastCGI);
}

}  // namespace fastcgi
