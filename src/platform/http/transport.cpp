#include "platform/http/transport.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/errors/errorf.h"
#include "platform/http/h1_client.h"
#include "platform/http/h2_client.h"
#include "platform/http/idle_conns.h"
#include "platform/http/token.h"
#include "platform/memory/same_bytes.h"
#include "platform/net/event_loops.h"
#include "platform/net/socket.h"
#include "platform/task/blocking.h"
#include "platform/task/fiber.h"
#include "platform/task/timer.h"
#include "platform/text/byte_scan.h"
#include "platform/tls/tls.h"

namespace http {

const Error& ErrResponseHeaderTimeout() {
  static const Error e = errors::New("net/http: timeout awaiting response headers");
  return e;
}
const Error& ErrServerClosedIdle() {
  static const Error e = errors::New("http: server closed idle connection");
  return e;
}

namespace client_internal {

bool WaitWithContext(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                     const context::Context& ctx, std::chrono::steady_clock::time_point deadline,
                     const std::function<bool()>& pred, std::shared_ptr<void> owner, task::Fiber** fiber) {
  if (pred()) return true;
  if (ctx.Done()) return false;
  if (deadline != std::chrono::steady_clock::time_point{} && std::chrono::steady_clock::now() >= deadline) {
    return false;
  }
  if (task::FiberCanYield()) {
    // A parked fiber on this thread may be the one to make pred true (it holds
    // the connection this waits for): never block the thread, look again
    // after letting the loop run, then every millisecond.
    for (int round = 0;; round++) {
      if (round >= 8 && fiber != nullptr) {
        // Parked before the lock goes: a wake-up from whoever makes pred
        // true cannot come too early to count.
        task::Fiber* f = task::CurrentFiber();
        *fiber = f;
        task::FiberParkBegin(f);
        lk.unlock();
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        (void)task::FiberPark(
            f, std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count());
        lk.lock();
        *fiber = nullptr;
      } else {
        lk.unlock();
        if (round < 8) {
          task::FiberYieldNow();
        } else {
          task::FiberSleep(1'000'000);
        }
        lk.lock();
      }
      if (pred()) return true;
      if (ctx.Done()) return false;
      if (deadline != std::chrono::steady_clock::time_point{} && std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
    }
  }
  std::mutex* m = lk.mutex();
  lk.unlock();
  task::BeforeBlocking();
  // Registered without the lock: it may run at once on this thread.
  context::Context::CallbackId id = ctx.AfterFunc([m, &cv, owner] {
    std::lock_guard<std::mutex> g(*m);
    cv.notify_all();
  });
  lk.lock();
  while (!pred() && !ctx.Done()) {
    if (deadline == std::chrono::steady_clock::time_point{}) {
      cv.wait(lk);
    } else if (cv.wait_until(lk, deadline) == std::cv_status::timeout) {
      break;
    }
  }
  bool ok = pred();
  if (id != 0) {
    lk.unlock();
    ctx.StopAfterFunc(id);
    lk.lock();
    ok = pred();
  }
  return ok;
}

Error ContextError(const context::Context& ctx) {
  Error e = ctx.Cause();
  return e ? e : context::Canceled();
}

bool IdempotentMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE";
}

namespace {

// Inflates a gzip stream (several members in a row are one stream, as
// gzip files may be concatenated).
class GzipReader final : public Body {
 public:
  explicit GzipReader(std::shared_ptr<Body> inner) : inner_(std::move(inner)) {}
  ~GzipReader() override {
    if (init_) inflateEnd(&zs_);
  }
  Result<size_t> Read(char* buf, size_t len) override {
    if (err_) return err_;
    if (len == 0) return size_t{0};
    if (!init_) {
      zs_ = z_stream{};
      if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return err_ = errors::New("gzip: init failed");
      init_ = true;
    }
    for (;;) {
      if (zs_.avail_in == 0 && !eof_) {
        auto r = inner_->Read(in_, sizeof(in_));
        if (!r.ok()) {
          if (!errors::Is(r.error(), net::ErrEOF())) return err_ = r.error();
          eof_ = true;
        } else {
          zs_.next_in = reinterpret_cast<Bytef*>(in_);
          zs_.avail_in = static_cast<uInt>(*r);
        }
      }
      if (zs_.avail_in == 0 && eof_) {
        // An empty body is an empty stream, not a damaged one.
        if (member_done_ || !started_) return err_ = net::ErrEOF();
        return err_ = errors::New("unexpected EOF");
      }
      if (member_done_) {
        inflateReset(&zs_);
        member_done_ = false;
      }
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = static_cast<uInt>(std::min<size_t>(len, UINT32_MAX));
      started_ = true;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      size_t got = static_cast<size_t>(reinterpret_cast<char*>(zs_.next_out) - buf);
      if (rc == Z_STREAM_END) {
        member_done_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return err_ = errors::New("gzip: invalid header or data");
      }
      if (got > 0) return got;
    }
  }
  Error Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<Body> inner_;
  z_stream zs_{};
  bool init_ = false;
  bool eof_ = false;
  bool started_ = false;
  bool member_done_ = false;
  Error err_;
  char in_[16 << 10];
};

}  // namespace

void MaybeDecodeGzip(Response& resp, bool added_gzip) {
  if (!added_gzip) return;
  std::string_view ce = resp.header.GetCanonical("Content-Encoding");
  if (!EqualFold(ce, "gzip")) return;
  if (NoBody::Is(resp.body.get())) return;
  resp.header.Del("Content-Encoding");
  resp.header.Del("Content-Length");
  resp.content_length = -1;
  resp.uncompressed = true;
  resp.body = std::make_shared<GzipReader>(std::move(resp.body));
}

void AnnounceTrailers(Response& r) {
  // Most responses announce none: one look at the keys (canonical) tells.
  bool any = false;
  for (size_t i = 0; i < r.header.Size() && !any; i++) any = std::string_view(r.header.At(i).key) == "Trailer";
  if (!any) return;
  for (const std::string& t : r.header.Values("Trailer")) {
    std::string_view v = t;
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view k = v.substr(0, comma);
      while (!k.empty() && (k.front() == ' ' || k.front() == '\t')) k.remove_prefix(1);
      while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.remove_suffix(1);
      if (!k.empty()) r.trailer.SetEmpty(k);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  if (r.header.HasCanonical("Trailer")) r.header.Del("Trailer");
}

}  // namespace client_internal

using namespace client_internal;

namespace {

struct HostPool;

struct ConnRec {
  std::string key;
  // The pool of key, which stays while it counts this connection.
  HostPool* pool = nullptr;
  std::shared_ptr<PooledConn> conn;
  std::shared_ptr<H2Conn> h2;  // set for HTTP/2 connections
};

struct HostPool {
  IdleConns idle;
  std::vector<std::shared_ptr<H2Conn>> h2;
  int conns = 0;  // dialling, busy and idle, both protocols
  bool h2_dialing = false;
  int h2_state = 0;  // what the last connection spoke: 1 HTTP/2, -1 HTTP/1, 0 not known yet
};

// A new connection: HTTP/2 ones also as what the pool shares between requests.
struct Dialed {
  std::shared_ptr<PooledConn> conn;
  std::shared_ptr<H2Conn> h2;
};

const Error& ErrTLSHandshakeTimeout() {
  static const Error e = errors::New("net/http: TLS handshake timeout");
  return e;
}

// Takes the pool's lock, trying a while before sleeping on it: its sections
// are short, every loop takes it twice a request, and a loop thread asleep on
// the lock stalls every connection of its loop (and costs two system calls).
void LockPool(std::mutex& mu) {
  for (int i = 0; i < 64; i++) {
    if (mu.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    for (int k = 0; k <= (i >> 3); k++) __builtin_ia32_pause();
#endif
  }
  mu.lock();
}

}  // namespace

struct Transport::State : std::enable_shared_from_this<Transport::State> {
  // Every loop takes the lock twice a request and writes these in its sections:
  // on one line, so that a section moves one line between the loops' cores.
  alignas(64) std::mutex mu;
  uint64_t gen = 0;  // bumped on every pool change that may free a slot
  uint64_t seq = 0;
  int idle_count = 0;
  // Read by every notify, written only by waiters: off the written line.
  alignas(64) std::condition_variable cv;
  Transport* owner = nullptr;  // null once the Transport is gone
  // Looked up by a key built on the stack, without a string of its own.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  std::unordered_map<std::string, HostPool, KeyHash, std::equal_to<>> pools;
  // The pool PoolOf gave last, and its key (null when that pool is gone).
  HostPool* last_pool = nullptr;
  std::string last_key;
  std::unordered_map<PooledConn*, ConnRec> conns;
  // TLS configurations with our protocol list, made once.
  std::shared_ptr<const tls::Config> tls_h1;
  std::shared_ptr<const tls::Config> tls_h2;

  // Dials and sets up a connection (TLS and the protocol) for t's settings.
  Result<Dialed> Dial(const Transport& t, const context::Context& ctx, const std::string& addr,
                      const std::string& host, bool use_tls, bool offer_h2, bool want_h2c);

  void Changed() {
    gen++;
    cv.notify_all();
  }

  // mu held: the pool of key, made when there is none.
  HostPool& PoolOf(std::string_view key) {
    // Requests mostly go to the host of the one before: found without hashing.
    if (last_pool != nullptr && memory::SameText(last_key, key)) return *last_pool;
    auto it = pools.find(key);
    if (it == pools.end()) it = pools.emplace(std::string(key), HostPool{}).first;
    last_key.assign(key);
    last_pool = &it->second;
    return it->second;
  }

  // mu held: removes key's pool (there is one).
  void ErasePool(std::string_view key) {
    if (last_pool != nullptr && std::string_view(last_key) == key) last_pool = nullptr;
    pools.erase(pools.find(key));
  }

  // mu held.
  void DropLocked(PooledConn* c) {
    auto it = conns.find(c);
    if (it == conns.end()) return;
    if (HostPool* pool = it->second.pool) {
      HostPool& hp = *pool;
      hp.conns--;
      if (it->second.h2) {
        auto& v = hp.h2;
        v.erase(std::remove(v.begin(), v.end(), it->second.h2), v.end());
      }
      if (hp.conns <= 0 && hp.idle.empty() && hp.h2.empty() && !hp.h2_dialing) ErasePool(it->second.key);
    }
    c->pool_entry = nullptr;
    conns.erase(it);
    Changed();
  }

  // mu held: closes the oldest idle connection over all hosts.
  void EvictOldestLocked() {
    HostPool* best = nullptr;
    uint64_t best_seq = UINT64_MAX;
    for (auto& [k, hp] : pools) {
      if (uint64_t s = hp.idle.OldestSeq(); s < best_seq) {
        best_seq = s;
        best = &hp;
      }
    }
    if (!best) return;
    IdleConn ic = best->idle.TakeOldest();
    idle_count--;
    ic.conn->Close();
    DropLocked(ic.conn.get());
  }

  void OnEvent(PooledConn* c, bool reusable) {
    // Read before the lock: the section stays short.
    const auto now = std::chrono::steady_clock::now();
    LockPool(mu);
    std::lock_guard<std::mutex> lk(mu, std::adopt_lock);
    ConnRec* rec = static_cast<ConnRec*>(c->pool_entry);
    if (rec == nullptr) return;
    if (rec->h2) {
      if (!reusable || c->Dead()) {
        DropLocked(c);
      } else if (!owner && rec->h2->Streams() == 0) {
        // The Transport is gone: nobody will use or close this session later.
        c->Close();
      } else {
        Changed();
      }
      return;
    }
    if (!reusable || !owner || owner->disable_keep_alives || c->Dead()) {
      c->Close();
      DropLocked(c);
      return;
    }
    HostPool& hp = *rec->pool;
    size_t per_host = owner->max_idle_conns_per_host > 0 ? static_cast<size_t>(owner->max_idle_conns_per_host) : 2;
    if (hp.idle.size() >= per_host) {
      c->Close();
      DropLocked(c);
      return;
    }
    if (owner->max_idle_conns > 0 && idle_count >= owner->max_idle_conns) EvictOldestLocked();
    IdleConn ic;
    ic.conn = rec->conn;
    ic.seq = ++seq;
    ic.since = now;
    // Written only when changed: the line stays shared between the loops.
    if (const auto t = owner->idle_conn_timeout.Chrono(); t != idle_timeout) idle_timeout = t;
    // One sweep for every idle connection, not a timer each: an armed sweep
    // is due no later than this one's expiry (older connections go first).
    if (owner->idle_conn_timeout.ns > 0 && !sweep_armed) ArmSweepLocked(ic.since + idle_timeout);
    hp.idle.Put(net::EventLoops::CurrentLoop(), std::move(ic));
    idle_count++;
    Changed();
  }

  // mu held.
  void ArmSweepLocked(std::chrono::steady_clock::time_point at) {
    std::weak_ptr<State> weak = weak_from_this();
    sweep_armed = true;
    task::AfterAt(at, [weak] {
      if (auto st = weak.lock()) st->SweepIdle();
    });
  }

  // Closes the idle connections past the idle time-out, and sweeps again
  // when the next one is due.
  void SweepIdle() {
    std::lock_guard<std::mutex> lk(mu);
    sweep_armed = false;
    if (idle_timeout.count() <= 0) return;
    auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    std::vector<std::shared_ptr<PooledConn>> expired;
    for (auto& [key, hp] : pools) {
      const size_t before = expired.size();
      auto due = hp.idle.TakeExpired(now, idle_timeout, expired);
      idle_count -= static_cast<int>(expired.size() - before);
      if (due && (!next || *due < *next)) next = due;
    }
    for (auto& c : expired) {
      c->Close();
      DropLocked(c.get());  // may erase the pool: after the walk
    }
    if (next) ArmSweepLocked(*next);
  }

  bool sweep_armed = false;
  std::chrono::steady_clock::duration idle_timeout{};
};

Transport::Transport() : st_(std::make_shared<State>()) { st_->owner = this; }

Transport::~Transport() {
  CloseIdleConnections();
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->owner = nullptr;
}

void Transport::CloseIdleConnections() {
  std::vector<std::shared_ptr<PooledConn>> to_close;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    for (auto& [k, hp] : st_->pools) {
      hp.idle.TakeAll(to_close);
      for (auto& h : hp.h2) {
        if (h->Streams() == 0) to_close.push_back(h);
      }
    }
    st_->idle_count = 0;
    for (auto& c : to_close) {
      c->Close();
      if (!c->IsH2()) st_->DropLocked(c.get());
    }
  }
}

int64_t Transport::OpenConnCount() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return static_cast<int64_t>(st_->conns.size());
}

int64_t Transport::IdleConnCount() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->idle_count;
}

namespace {

// Where a request goes: its pool's key ("scheme|host:port"), built in place for
// the usual short one; the address to dial and the TLS name are worked out only
// when a connection is dialled.
struct Target {
  bool tls = false;
  std::string_view key;
  const URL* url = nullptr;

  std::string Host() const { return url->Hostname(); }
  std::string Addr() const {
    std::string port = url->Port();
    if (port.empty()) port = tls ? "443" : "80";
    return net::JoinHostPort(url->Hostname(), port);
  }
  // key followed by suffix.
  void SetKey(std::string_view scheme, std::string_view addr, std::string_view suffix) {
    const size_t n = scheme.size() + 1 + addr.size() + suffix.size();
    char* p = buf_;
    if (n > sizeof buf_) {
      long_.resize(n);
      p = long_.data();
    }
    std::memcpy(p, scheme.data(), scheme.size());
    p[scheme.size()] = '|';
    std::memcpy(p + scheme.size() + 1, addr.data(), addr.size());
    std::memcpy(p + scheme.size() + 1 + addr.size(), suffix.data(), suffix.size());
    key = std::string_view(p, n);
  }

  Target() = default;
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

 private:
  char buf_[96];
  std::string long_;
};

bool ValidValue(std::string_view v) { return !text::ContainsLineBreakOrNul(v); }

// What the bytes of a host are to the checks below: one look per byte.
enum : uint8_t { kHostBad = 1, kHostColon = 2, kHostBracket = 4 };
struct HostByteTable {
  uint8_t c[256] = {};
  constexpr HostByteTable() {
    for (int i = 0; i < 256; i++) {
      uint8_t v = 0;
      if (i <= ' ' || i == 0x7f || i == '/' || i == '?' || i == '#') v |= kHostBad;
      if (i == ':') v |= kHostColon;
      if (i == '[' || i == ']') v |= kHostBracket;
      c[i] = v;
    }
  }
};
constexpr HostByteTable kHostBytes{};

// What the table says of a host's bytes: their kinds together, how many
// colons and where the last one is.
struct HostFacts {
  uint8_t kinds = 0;
  size_t colons = 0;
  size_t colon = 0;
};

HostFacts ScanHost(std::string_view host) {
  HostFacts f;
  for (size_t i = 0; i < host.size(); i++) {
    const uint8_t k = kHostBytes.c[static_cast<unsigned char>(host[i])];
    if (k & kHostColon) {
      f.colons++;
      f.colon = i;
    }
    f.kinds |= k;
  }
  return f;
}

// The facts of the host looked at last, kept by a thread for each place that
// asks: the requests a thread sends mostly name the host of the one before.
class LastHost {
 public:
  const HostFacts& Of(std::string_view host) {
    if (!have_ || host.size() != last_.size() || !memory::SameBytes(host.data(), last_.data(), host.size())) {
      facts_ = ScanHost(host);
      last_.assign(host);
      have_ = true;
    }
    return facts_;
  }

 private:
  std::string last_;
  HostFacts facts_;
  bool have_ = false;
};

// Refuses what would change the message's framing on the wire (header
// injection, request smuggling) before anything is sent.
Error ValidateOutgoing(const Request& req) {
  if (!IsToken(req.method)) {
    return Errorf("net/http: invalid method %q", req.method);
  }
  // ":protocol" names the protocol of an extended CONNECT (HTTP/2 only).
  const bool extended_connect = req.method == "CONNECT";
  auto check = [extended_connect](const Header& h, bool trailer) -> Error {
    for (size_t i = 0; i < h.Size(); i++) {
      const Header::Field& f = h.At(i);
      // A sendable key is a token already.
      if (!f.key_sendable && !IsToken(f.key) && !(extended_connect && !trailer && f.key == ":protocol")) {
        return Errorf(trailer ? "net/http: invalid trailer field name %q" : "net/http: invalid header field name %q",
                      f.key);
      }
      // A clean value was looked at when it was given.
      if (!f.no_values && !f.value_clean && !ValidValue(f.value)) {
        return Errorf(trailer ? "net/http: invalid trailer field value for %q" : "net/http: invalid header field value for %q",
                      f.key);
      }
    }
    return {};
  };
  QUARN_RETURN_IF_ERROR(check(req.header, false));
  QUARN_RETURN_IF_ERROR(check(req.trailer, true));
  const std::string& host = req.host.empty() ? req.url.host : req.host;
  thread_local LastHost last;
  if (last.Of(host).kinds & kHostBad) return Errorf("http: invalid Host header");
  return {};
}

// Fills t for req; suffix ends the pool key (connections of their own).
Error TargetOf(const Request& req, std::string_view suffix, Target& t) {
  const std::string& scheme = req.url.scheme;
  if (memory::SameText(scheme, "https")) {
    t.tls = true;
  } else if (!memory::SameText(scheme, "http")) {
    return Errorf("unsupported protocol scheme %q", scheme);
  }
  const std::string& host = req.url.host;
  if (host.empty()) return errors::New("http: no Host in request URL");
  t.url = &req.url;
  // "name:port" (one colon, a port, no brackets) is its own address.
  thread_local LastHost last;
  const HostFacts& f = last.Of(host);
  const bool brackets = (f.kinds & kHostBracket) != 0;
  if (f.colons == 1 && f.colon + 1 < host.size() && !brackets) {
    t.SetKey(scheme, host, suffix);
  } else {
    t.SetKey(scheme, t.Addr(), suffix);
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<Response>> Transport::RoundTrip(Request& req) {
  auto close_body = [&] {
    if (req.body) (void)req.body->Close();
  };
  if (Error e = ValidateOutgoing(req)) {
    close_body();
    return e;
  }
  // The fields that change what is sent, found in one pass (keys are canonical).
  bool has_accept_encoding = false, has_range = false, upgrade = false;
  for (size_t i = 0; i < req.header.Size(); i++) {
    const std::string_view k = req.header.At(i).key;
    has_accept_encoding |= memory::SameText(k, "Accept-Encoding");
    has_range |= memory::SameText(k, "Range");
    upgrade |= memory::SameText(k, "Upgrade");
  }
  // Protocol switches exist in HTTP/1.1 only: such requests get connections
  // of their own that never speak HTTP/2.
  Target tg;
  if (Error e = TargetOf(req, upgrade ? std::string_view("|h1") : std::string_view(), tg)) {
    close_body();
    return e;
  }
  const context::Context& ctx = req.ctx;

  RequestOptions opt;
  opt.keep_alive = !disable_keep_alives;
  opt.response_header_timeout = response_header_timeout;
  opt.expect_continue_timeout = expect_continue_timeout;
  opt.max_header_bytes = max_response_header_bytes > 0 ? max_response_header_bytes : (1 << 20);
  opt.trace = req.trace ? req.trace.get() : ContextClientTrace(ctx);
  opt.added_gzip = !disable_compression && !has_accept_encoding && !has_range && req.method != "HEAD";
  bool offer_h2 = !upgrade && (force_attempt_http2 || (!tls_config && !dial && !dial_tls));
  bool want_h2c = !upgrade && h2c && !tg.tls;
  const std::string_view key = tg.key;

  State& st = *st_;
  for (int attempt = 0;; attempt++) {
    // Pick or make a connection.
    std::shared_ptr<PooledConn> pc;
    bool reused = false;
    {
      // Read before the lock: the section stays short.
      auto now = std::chrono::steady_clock::now();
      LockPool(st.mu);
      std::unique_lock<std::mutex> lk(st.mu, std::adopt_lock);
      for (;;) {
        if (ctx.Done()) {
          lk.unlock();
          close_body();
          return ContextError(ctx);
        }
        HostPool& hp = st.PoolOf(key);
        bool dropped = false;
        for (auto& h : hp.h2) {
          if (!h->Dead() && h->Reserve()) {
            pc = h;
            break;
          }
        }
        if (pc) {
          reused = true;
          break;
        }
        const void* here = hp.idle.empty() ? nullptr : net::EventLoops::CurrentLoop();
        while (!hp.idle.empty()) {
          IdleConn ic = hp.idle.Take(here);
          st.idle_count--;
          bool expired = st.idle_timeout.count() > 0 && ic.since + st.idle_timeout <= now;
          if (expired || ic.conn->Dead()) {
            if (expired) ic.conn->Close();
            // The pool counts its idle connections: with one left it stays
            // through the drop, with none it may go with this one.
            const bool last = hp.idle.empty();
            st.DropLocked(ic.conn.get());
            dropped = true;
            if (last) break;
            continue;
          }
          pc = std::move(ic.conn);
          break;
        }
        if (pc) {
          reused = true;
          break;
        }
        HostPool& hp2 = dropped ? st.PoolOf(key) : hp;  // DropLocked may have removed it
        bool may_dial = max_conns_per_host <= 0 || hp2.conns < max_conns_per_host;
        // A connection that may turn out to be HTTP/2 serves everyone: wait
        // for it rather than dialling more.
        bool maybe_h2 = want_h2c || hp2.h2_state > 0 || (tg.tls && offer_h2 && hp2.h2_state == 0);
        if (maybe_h2 && hp2.h2_dialing) may_dial = false;
        if (may_dial) {
          hp2.conns++;
          if (maybe_h2) hp2.h2_dialing = true;
          break;
        }
        uint64_t g = st.gen;
        WaitWithContext(lk, st.cv, ctx, {}, [&] { return st.gen != g; }, st_);
        now = std::chrono::steady_clock::now();
      }
    }

    if (!pc) {
      // Dial outside the lock.
      // The caller's dialling data reaches the dial hook only when there is a dial.
      auto dialed = st.Dial(*this, req.dial_arg ? WithDialArg(ctx, req.dial_arg) : ctx,
                            tg.Addr(), tg.Host(), tg.tls, offer_h2, want_h2c);
      std::unique_lock<std::mutex> lk(st.mu);
      HostPool& hp = st.PoolOf(key);
      hp.h2_dialing = false;
      if (!dialed.ok()) {
        hp.conns--;
        if (hp.conns <= 0 && hp.idle.empty() && hp.h2.empty()) st.ErasePool(key);
        st.Changed();
        lk.unlock();
        close_body();
        return dialed.error();
      }
      pc = dialed->conn;
      ConnRec rec;
      rec.key = key;
      rec.pool = &hp;
      rec.conn = pc;
      rec.h2 = dialed->h2;
      pc->pool_entry = &st.conns.emplace(pc.get(), std::move(rec)).first->second;
      if (dialed->h2) {
        hp.h2_state = 1;
        hp.h2.push_back(dialed->h2);
        if (!dialed->h2->Reserve()) {
          // Cannot happen on a fresh session with a non-zero limit; go round again.
          st.Changed();
          continue;
        }
      } else {
        hp.h2_state = -1;
      }
      st.Changed();
    }

    if (opt.trace && opt.trace->got_conn) opt.trace->got_conn(reused);
    bool retryable = false;
    auto r = pc->RoundTrip(req, opt, &retryable);
    if (r.ok()) return r;
    if (retryable && attempt < 5 && !ctx.Done()) continue;
    close_body();
    return r.error();
  }
}

Result<Dialed> Transport::State::Dial(const Transport& t, const context::Context& ctx, const std::string& addr,
                                     const std::string& host, bool use_tls, bool offer_h2, bool want_h2c) {
  Result<std::shared_ptr<net::Conn>> raw = [&]() -> Result<std::shared_ptr<net::Conn>> {
    if (use_tls && t.dial_tls) return t.dial_tls(ctx, "tcp", addr);
    if (t.dial) return t.dial(ctx, "tcp", addr);
    net::Dialer d;
    d.timeout = t.dial_timeout;
    return d.DialContext(ctx, "tcp", addr);
  }();
  if (!raw.ok()) {
    if (ctx.Done()) return ContextError(ctx);
    return raw.error();
  }
  std::shared_ptr<net::Conn> conn = *raw;
  std::shared_ptr<const tls::ConnectionState> state;
  bool is_h2 = want_h2c;
  if (use_tls && t.dial_tls) {
    // The hook did the handshake; a TLS connection tells what it agreed on.
    is_h2 = false;
    if (auto* tc = dynamic_cast<tls::Conn*>(conn.get())) {
      auto cs = std::make_shared<tls::ConnectionState>(tc->GetConnectionState());
      is_h2 = cs->negotiated_protocol == "h2";
      state = cs;
    }
  } else if (use_tls) {
    std::shared_ptr<const tls::Config> cfg;
    {
      std::lock_guard<std::mutex> lk(mu);
      auto& slot = offer_h2 ? tls_h2 : tls_h1;
      if (!slot) {
        auto c = t.tls_config ? std::make_shared<tls::Config>(*t.tls_config) : std::make_shared<tls::Config>();
        if (c->next_protos.empty()) {
          if (offer_h2) c->next_protos = {"h2", "http/1.1"};
        } else if (!offer_h2) {
          c->next_protos.erase(std::remove(c->next_protos.begin(), c->next_protos.end(), "h2"),
                               c->next_protos.end());
        }
        slot = c;
      }
      cfg = slot;
    }
    std::string sni = cfg->server_name.empty() ? host : cfg->server_name;
    auto tc = tls::ClientWithServerName(conn, cfg, sni);
    context::Context hctx = ctx;
    context::CancelFunc cancel;
    if (t.tls_handshake_timeout.ns > 0) {
      auto p = context::WithTimeout(ctx, t.tls_handshake_timeout);
      hctx = p.first;
      cancel = p.second;
    }
    Error e = tc->HandshakeContext(hctx);
    bool timed_out = e && hctx.Done() && !ctx.Done();
    if (cancel) cancel();
    if (e) {
      (void)tc->Close();
      if (ctx.Done()) return ContextError(ctx);
      if (timed_out) return ErrTLSHandshakeTimeout();
      return e;
    }
    auto cs = std::make_shared<tls::ConnectionState>(tc->GetConnectionState());
    is_h2 = cs->negotiated_protocol == "h2";
    state = cs;
    conn = tc;
  }
  Dialed d;
  std::weak_ptr<State> weak = weak_from_this();
  ConnEvent ev = [weak, self = this](PooledConn* c, bool reusable) {
    // From within the transport's RoundTrip the state is there (the transport
    // is): no reference taken, whose count every loop would share.
    if (c->in_round_trip.load(std::memory_order_relaxed)) {
      self->OnEvent(c, reusable);
    } else if (auto s = weak.lock()) {
      s->OnEvent(c, reusable);
    }
  };
  if (is_h2) {
    H2Settings hs;
    if (t.h2_initial_stream_window > 0) hs.stream_window = t.h2_initial_stream_window;
    if (t.h2_initial_conn_window > 0) hs.conn_window = t.h2_initial_conn_window;
    hs.idle_timeout = t.idle_conn_timeout;
    hs.read_idle_timeout = t.h2_read_idle_timeout;
    hs.ping_timeout = t.h2_ping_timeout.ns > 0 ? t.h2_ping_timeout : timeutil::Second * 15;
    auto h = NewH2Conn(conn, state, hs, std::move(ev));
    if (!h.ok()) {
      (void)conn->Close();
      return h.error();
    }
    d.h2 = *h;
    d.conn = d.h2;
  } else {
    d.conn = NewH1Conn(conn, state, t.read_buffer_size, t.write_buffer_size, std::move(ev));
  }
  return d;
}

}  // namespace http
