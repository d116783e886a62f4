#include "platform/http/h2_server.h"

#include <nghttp2/nghttp2.h>
#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QUARN_H2_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QUARN_H2_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define QUARN_H2_POISON(p, n) ((void)(p), (void)(n))
#define QUARN_H2_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/errors/errorf.h"
#include "platform/http/token.h"
#include "platform/memory/copy_bytes.h"
#include "platform/memory/same_bytes.h"
#include "platform/net/event_loops.h"
#include "platform/text/byte_scan.h"
#include "platform/task/blocking.h"
#include "platform/task/fiber.h"
#include "platform/task/pool.h"
#include "platform/tls/tls.h"

namespace http {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// An idle session lets go of the streams it keeps for reuse after this long.
constexpr std::chrono::seconds kTrimAfter{1};
// The library's output frame buffer (a header and the largest frame payload);
// it gets whole pages of its own, given back while the session is idle.
constexpr size_t kFrameBufMin = 16384;
constexpr size_t kPage = 4096;
constexpr size_t kFrameBufPages = kFrameBufMin / kPage * kPage;

const Error& ErrStreamClosed() {
  static const Error e = errors::New("http2: stream closed");
  return e;
}
const Error& ErrBodyClosed() {
  static const Error e = errors::New("http: invalid Read on closed Body");
  return e;
}

bool IsConnectionSpecific(std::string_view k) {
  return k == "Connection" || k == "Keep-Alive" || k == "Proxy-Connection" ||
         k == "Transfer-Encoding" || k == "Upgrade";
}

// What a response field key means to the HTTP/2 framing, found in one look
// (by length first: most keys are none of these).
enum KeyKind : uint8_t {
  kKeyPlain,
  kKeyConnection,  // connection-specific: never sent
  kKeyTrailerKey,  // with the trailer prefix: sent as a trailer
  kKeyTrailer,     // "Trailer": declares trailers
  kKeyLength,      // "Content-Length"
  kKeyType,        // "Content-Type"
};
KeyKind KindOf(std::string_view k) {
  switch (k.size()) {
    case 7:
      if (k == "Upgrade") return kKeyConnection;
      if (k == "Trailer") return kKeyTrailer;
      break;
    case 10:
      if (k == "Connection" || k == "Keep-Alive") return kKeyConnection;
      break;
    case 12:
      if (k == "Content-Type") return kKeyType;
      break;
    case 14:
      if (k == "Content-Length") return kKeyLength;
      break;
    case 16:
      if (k == "Proxy-Connection") return kKeyConnection;
      break;
    case 17:
      if (k == "Transfer-Encoding") return kKeyConnection;
      break;
    default:
      break;
  }
  if (k.starts_with(kTrailerPrefix)) return kKeyTrailerKey;
  return kKeyPlain;
}

class Session;

// In each byte of x below 0x80, 'A'..'Z' gains 0x20.
template <typename U>
U LowerWord(U x) {
  constexpr U kOnes = static_cast<U>(0x0101010101010101ULL);
  U low = x & static_cast<U>(0x7f * kOnes);
  U ge_a = low + static_cast<U>((0x80 - 'A') * kOnes);  // high bit set where >= 'A'
  U gt_z = low + static_cast<U>((0x7f - 'Z') * kOnes);  // high bit set where > 'Z'
  U upper = ge_a & ~gt_z & ~x & static_cast<U>(0x80 * kOnes);
  return x | static_cast<U>(upper >> 2);
}

template <typename U>
void LowerAt(char* d, const char* s) {
  U x;
  std::memcpy(&x, s, sizeof x);
  x = LowerWord(x);
  std::memcpy(d, &x, sizeof x);
}

// Copies name into d in lower case (the form HTTP/2 sends field names in),
// eight bytes at a time; the last word overlaps the one before it, as the
// two words of a name of four to seven bytes do (lowering twice changes
// nothing).
[[gnu::always_inline]] inline void LowerInto(char* d, std::string_view name) {
  const size_t n = name.size();
  const char* s = name.data();
  if (n >= 8) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) LowerAt<uint64_t>(d + i, s + i);
    if (i < n) LowerAt<uint64_t>(d + n - 8, s + n - 8);
    return;
  }
  if (n >= 4) {
    LowerAt<uint32_t>(d, s);
    LowerAt<uint32_t>(d + n - 4, s + n - 4);
    return;
  }
  for (size_t i = 0; i < n; i++) {
    char c = s[i];
    d[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  }
}

// What a request's header block showed (Stream::seen).
enum : uint16_t {
  kSawMethod = 1 << 0,
  kSawPath = 1 << 1,
  kSawScheme = 1 << 2,
  kSawAuthority = 1 << 3,
  kSawProtocol = 1 << 4,
  kSawHost = 1 << 5,
  kSawField = 1 << 6,  // a regular field: no pseudo-header may follow
  kConnect = 1 << 7,
  kOptions = 1 << 8,
  kPathSlash = 1 << 9,  // a path starting with "/"
  kPathStar = 1 << 10,  // the path "*"
  kSchemeHTTP = 1 << 11,  // "http" or "https", in any case
};

// A field name as HTTP/2 carries it: token bytes, no upper case (RFC 9113 8.2.1).
struct LowerTokenTable {
  bool is[256] = {};
  constexpr LowerTokenTable() {
    for (int c = 0; c < 256; c++) is[c] = IsTokenChar(static_cast<unsigned char>(c)) && !(c >= 'A' && c <= 'Z');
  }
};
inline constexpr LowerTokenTable kLowerToken{};

bool ValidName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    if (!kLowerToken.is[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// A field value: no control bytes but HT, no white space at either end
// (RFC 9113 8.2.1).
bool ValidValue(std::string_view v) {
  if (v.empty()) return true;
  auto ws = [](char c) { return c == ' ' || c == '\t'; };
  return !ws(v.front()) && !ws(v.back()) && !text::ContainsControlButTab(v);
}

// RFC 3986 scheme: a letter, then letters, digits, "+", "-" and ".".
bool ValidScheme(std::string_view v) {
  auto alpha = [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
  if (v.empty() || !alpha(v[0])) return false;
  for (char c : v.substr(1)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// A Content-Length value: digits only, within int64; -1 when it is not.
int64_t ParseLength(std::string_view v) {
  if (v.empty()) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    const int d = c - '0';
    if (n > (INT64_MAX - d) / 10) return -1;
    n = n * 10 + d;
  }
  return n;
}

// Whether v is lower (all letters) in any case, without a call.
bool IsFolded(std::string_view v, std::string_view lower) {
  if (v.size() != lower.size()) return false;
  for (size_t i = 0; i < v.size(); i++) {
    if ((v[i] | 0x20) != lower[i]) return false;
  }
  return true;
}

bool CheckedBy(int (*check)(const uint8_t*, size_t), std::string_view v) {
  return check(reinterpret_cast<const uint8_t*>(v.data()), v.size()) != 0;
}

// The session whose inline handler runs on this thread: its output waits for
// the driver's one batched write after the handlers of this read.
thread_local const Session* t_deferring = nullptr;

struct Stream {
  int32_t id = 0;
  Request req;
  int64_t header_bytes = 0;
  bool started = false;     // handler launched or queued
  bool waiting = false;     // body incomplete, no handler slot free yet
  bool slot = false;        // runs in a body-handler slot
  bool pushed = false;      // a promised stream (its request is ours)
  net::Deadline start_by{};  // a waiting stream is refused after this
  // The handler's body reads and writes fail past these (settable while
  // blocked). Set without the session lock (SetDeadline), read under it.
  std::atomic<net::Deadline> read_dl{};
  std::atomic<net::Deadline> write_dl{};
  // Ran on the driver without a body: nothing refers to it once both its
  // handler and the stream are done, so the session reuses it.
  bool reusable = false;
  std::string cookie;       // cookie crumbs joined with "; "
  // The request as the protocol's rules see it (RFC 9113 8.1, 8.3), checked
  // here rather than by the library: the fields seen (kSaw*) and what they
  // said, and the body's length, declared and received.
  uint16_t seen = 0;
  int64_t declared_length = -1;
  int64_t received_length = 0;
  // The request's context: a child of the connection's, whose state a reused
  // stream takes over for its next request (no allocation per stream).
  context::Renewable ctx;

  // Request body (guarded by the session mutex).
  std::condition_variable cv;
  // Handler threads waiting on cv: changed under the session mutex, read
  // without it by SetDeadline after it stored a deadline (a waiter counts
  // itself before it reads the deadline, so one of the two sees the other).
  std::atomic<int> waiters{0};
  // Wakes the handler if it waits on cv (session mutex held).
  void Notify() {
    if (waiters.load(std::memory_order_relaxed) > 0) cv.notify_all();
  }
  std::string in;
  size_t in_pos = 0;
  bool in_eof = false;
  bool body_closed = false;
  Header in_trailer;

  // Response.
  Header resp_header;
  // The final response header as it was when it was written: the fields to
  // send (names in lower case, then values) in one buffer that no other
  // write touches until the stream is done, so the library sends them without
  // copies of its own; and what decides the framing.
  struct SentField {
    uint32_t name, name_len, value, value_len;
  };
  std::string sent_buf;
  std::vector<SentField> sent_fields;
  bool sent_length = false;        // "Content-Length" among the keys
  bool sent_type = false;          // "Content-Type" among the keys (recorded empty too)
  bool sent_trailer_keys = false;  // keys with the trailer prefix
  int status = 0;
  bool wrote_header = false;
  bool submitted = false;
  bool deferred = false;
  bool handler_done = false;
  std::string out;
  size_t out_pos = 0;
  std::vector<std::string> declared_trailers;
  Header trailers;

  bool closed = false;
  // closed, for SetDeadline (which takes no lock); set with it.
  std::atomic<bool> gone{false};
  bool cut = false;  // reset by this side (a write deadline passed)
  uint32_t close_code = 0;

  // Back to the state of a new stream, keeping the capacity of its strings.
  void Reset() {
    id = 0;
    req.Reset();
    header_bytes = 0;
    started = reusable = waiting = slot = pushed = false;
    start_by = net::Deadline{};
    read_dl.store(net::Deadline{}, std::memory_order_relaxed);
    write_dl.store(net::Deadline{}, std::memory_order_relaxed);
    cookie.clear();
    seen = 0;
    declared_length = -1;
    received_length = 0;
    in.clear();
    in_pos = 0;
    in_eof = body_closed = false;
    in_trailer.Clear();
    resp_header.Clear();
    sent_buf.clear();
    sent_fields.clear();
    sent_length = sent_type = sent_trailer_keys = false;
    status = 0;
    wrote_header = submitted = deferred = handler_done = false;
    out.clear();
    out_pos = 0;
    declared_trailers.clear();
    trailers.Clear();
    closed = cut = false;
    gone.store(false, std::memory_order_relaxed);
    close_code = 0;
  }
};

void RegisterSession(H2Server::State& st, const std::shared_ptr<Session>& s);
void UnregisterSession(H2Server::State& st, const std::shared_ptr<Session>& s);

// Handlers running while their request body is still arriving, over all
// sessions, and the sessions with streams waiting for one of them to end.
struct BodySlots {
  std::mutex mu;
  int used = 0;
  std::deque<std::weak_ptr<Session>> waiting;
};
BodySlots& Slots() {
  static BodySlots* s = new BodySlots();  // lives until exit
  return *s;
}

class Session : public std::enable_shared_from_this<Session>, public net::EventLoops::Waiter {
 public:
  // identity: the connection as the server's conn_state hook first saw it.
  Session(Server& srv, const H2Options& opt, std::shared_ptr<net::Conn> conn,
          std::shared_ptr<const tls::ConnectionState> tls_state, std::shared_ptr<H2Server::State> owner,
          net::Conn* identity)
      : srv_(srv),
        opt_(opt),
        conn_(std::move(conn)),
        tls_(std::move(tls_state)),
        owner_(std::move(owner)),
        state_conn_(identity ? identity : conn_.get()) {
    // The server stays until the session and its handlers (which run its
    // handler and read its fields, and keep the session alive) are done,
    // as it stays for its own connections.
    srv_.BeginTask();
  }
  ~Session() {
    net::EventLoops::Default().ForgetClosing(this);
    if (session_) nghttp2_session_del(session_);
    DropKeptMem();
    srv_.EndTask();
  }

  Error Init();
  // Stream 1 from an "Upgrade: h2c" request (whose settings are settings_payload).
  Error InitUpgrade(const Request& r, std::string_view settings_payload);
  // Drives the session on the calling thread until its input is used up
  // (then it parks on a loop, which drives it again on input), it ends, or
  // the driving moves to another thread (an inline handler blocked).
  void Drive();
  void GoAway();
  // Closes the connection now (from any thread).
  void CloseConn();

  // Called from handlers.
  Result<size_t> BodyRead(Stream& s, char* buf, size_t len);
  void BodyClose(Stream& s);
  Result<size_t> Write(Stream& s, std::string_view data);
  void WriteHeader(Stream& s, int code);
  Error Flush(Stream& s);
  Error SetDeadline(Stream& s, bool read, net::Deadline t);
  // Waits on s.cv until ready() or dl (re-read on each wake-up) passes; false
  // at the deadline. mu_ held through lock.
  template <typename Pred>
  bool WaitStream(std::unique_lock<std::mutex>& lock, Stream& s, const std::atomic<net::Deadline>& dl, Pred ready);
  Error Push(Stream& parent, std::string_view target, const PushOptions* opts);

  // net::EventLoops::Waiter: input arrived (or the park's deadline passed).
  void OnIdleWake(bool readable) override;

 private:
  friend struct Callbacks;
  friend struct SessionMem;

  // Installed while an inline handler runs: when it is about to block, a new
  // thread takes the driving over and this one finishes the handler alone.
  // The hook it replaced (a loop's, when the session runs inline on one) is
  // run first, so that the loop moves on too.
  struct DriverHook final : task::BlockingHook {
    explicit DriverHook(Session& s) : s(s) {}
    void HandOff() override {
      fired = true;
      t_deferring = nullptr;
      if (outer) outer->HandOff();
      task::Go([self = s.shared_from_this()] { self->Drive(); });
    }
    Session& s;
    task::BlockingHook* outer = nullptr;
    bool fired = false;
  };

  enum class ParkResult { kParked, kInput, kNoPoller };
  // Hands the session to its loop until input arrives or the next deadline.
  ParkResult Park();
  // When a parked session must wake up at the latest. mu_ held.
  net::Deadline NextDeadline(net::Clock::time_point now);
  // After a park's deadline: refuses streams that waited too long for a slot,
  // ends the session when it has been idle for the idle time-out. On the driver.
  void Expire();
  // A parked session is taken back from its loop and ended (its connection closed).
  void WakeToEnd();

  void Kick();
  // Kick, unless the driver sends for this thread once its inline handlers
  // are done; on a loop, at the end of its pass, so that the responses that
  // complete during one pass (proxied ones, as their upstreams answer) leave
  // in one write.
  void KickSoon() {
    if (t_deferring == this) return;
    if (task::OnLoop()) {
      KickAtPassEnd();
      return;
    }
    Kick();
  }
  void KickAtPassEnd();
  // Kicks the sessions this thread deferred (see KickSoon).
  static void KickDeferred();
  void StartHandler(const std::shared_ptr<Stream>& st);  // mu_ held
  // Queues or launches the handlers of requests with a body begun in this read. mu_ held.
  void DispatchPending();
  // Runs st's handler on a pooled thread in a body-handler slot; false when
  // no slot is free (then this session waits for one). mu_ held.
  bool TryStartBodyHandler(const std::shared_ptr<Stream>& st);
  // Starts waiting streams while slots are free. mu_ held.
  void StartWaiting();
  void ReleaseBodySlot();
  void RunHandler(const std::shared_ptr<Stream>& st);
  void Finish(const std::shared_ptr<Stream>& st, bool reset, uint32_t code);
  // Runs the queued complete requests; false once the driving moved away.
  bool RunReady(DriverHook& hook);
  void End();
  void Submit(Stream& s, bool final_submit);  // mu_ held
  // Records s.resp_header as the header written (once per stream). mu_ held.
  void TakeHeader(Stream& s);
  static void AddSent(Stream& s, std::string_view name, std::string_view value);
  void Resume(Stream& s) {                    // mu_ held
    if (s.deferred && !s.closed) {
      s.deferred = false;
      nghttp2_session_resume_data(session_, s.id);
    }
  }
  // Fills nv_ with status (when given) and h's fields, pointing into h (the
  // library's submit functions copy them, names in lower case). mu_ held;
  // valid until the next call.
  void BuildNV(const Header& h, const char* status, size_t status_len, bool skip_trailer_keys);
  std::shared_ptr<Stream> NewStream() {  // mu_ held
    if (free_.empty()) return std::make_shared<Stream>();
    auto st = std::move(free_.back());
    free_.pop_back();
    return st;
  }
  using StreamMap = std::unordered_map<int32_t, std::shared_ptr<Stream>>;
  // Lists st under id; the map node of an earlier stream serves again. mu_ held.
  void AddStream(int32_t id, std::shared_ptr<Stream> st) {
    if (spare_nodes_.empty()) {
      streams_[id] = std::move(st);
      return;
    }
    StreamMap::node_type nh = std::move(spare_nodes_.back());
    spare_nodes_.pop_back();
    nh.key() = id;
    nh.mapped() = std::move(st);
    auto ins = streams_.insert(std::move(nh));
    if (!ins.inserted) ins.position->second = std::move(ins.node.mapped());
  }
  // Unlists the stream at it, keeping its map node for the next one. mu_ held.
  std::shared_ptr<Stream> TakeStream(StreamMap::iterator it) {
    StreamMap::node_type nh = streams_.extract(it);
    std::shared_ptr<Stream> st = std::move(nh.mapped());
    if (spare_nodes_.size() < 64) spare_nodes_.push_back(std::move(nh));
    return st;
  }
  void Recycle(const std::shared_ptr<Stream>& st) {  // mu_ held
    st->Reset();
    if (free_.size() < 64) free_.push_back(st);
  }
  // Streams reset by this side: the peer may still send frames on them.
  void NoteReset(int32_t id) {  // mu_ held
    reset_ids_[reset_pos_++ % reset_ids_.size()] = id;
  }
  bool WasReset(int32_t id) const {  // mu_ held
    return std::find(reset_ids_.begin(), reset_ids_.end(), id) != reset_ids_.end();
  }
  void SetState(ConnState cs) {
    if (srv_.conn_state) srv_.conn_state(*state_conn_, cs);
  }
  void Log(std::string_view msg) {
    if (srv_.error_log) srv_.error_log(msg);
  }

  Server& srv_;
  const H2Options opt_;  // a copy: handlers may outlive the H2Server
  std::shared_ptr<net::Conn> conn_;
  std::shared_ptr<const tls::ConnectionState> tls_;
  std::shared_ptr<H2Server::State> owner_;
  net::Conn* state_conn_;  // the identity conn_state sees
  std::string remote_;
  std::string local_;
  context::Context conn_ctx_;
  timeutil::Duration idle_;

  std::mutex mu_;
  nghttp2_session* session_ = nullptr;
  StreamMap streams_;
  Stream* hdr_stream_ = nullptr;  // the last stream begun (listed in streams_ or null)
  std::vector<StreamMap::node_type> spare_nodes_;  // of closed streams, for reuse
  std::vector<std::shared_ptr<Stream>> ready_;    // complete requests for the driver
  std::vector<std::shared_ptr<Stream>> pending_;  // requests with a body, begun in this read
  // Requests with a body waiting for a slot (a vector: a deque allocates even
  // when empty, which every idle session would pay for).
  std::vector<std::shared_ptr<Stream>> waiting_;
  size_t ready_pos_ = 0;
  std::vector<std::shared_ptr<Stream>> free_;
  std::string scheme_;  // scratch for StartHandler
  std::vector<nghttp2_nv> nv_;
  bool dead_ = false;
  bool goaway_sent_ = false;
  int body_handlers_ = 0;       // handlers in a body slot
  bool in_slot_queue_ = false;  // listed in Slots().waiting
  int32_t last_peer_id_ = 0;    // highest stream the peer opened
  std::array<int32_t, 32> reset_ids_{};
  size_t reset_pos_ = 0;
  net::Clock::time_point idle_since_ = net::Clock::now();  // streams_ empty since
  bool active_ = false;  // reported kActive (streams open)
  bool ended_ = false;
  void* framebuf_ = nullptr;  // the library's frame buffer, page-aligned
  size_t framebuf_cap_ = 0;
  // Blocks of the library kept for reuse (SessionMem), by size: 128 bytes
  // and doubling.
  static constexpr size_t kMemClasses = 4;
  static constexpr size_t kMemKeep = 64;
  std::array<std::vector<void*>, kMemClasses> mem_keep_;
  void DropKeptMem();
  nghttp2_mem mem_{};

  std::atomic<int> want_{0};
  std::atomic<bool> kick_deferred_{false};  // listed for a loop's pass end
  // Set (before the connection closes) when the session must end; a driver
  // about to park looks at it after parking.
  std::atomic<bool> stop_{false};
  std::shared_ptr<Session> self_;  // keeps a parked session alive
  bool drained_ = true;            // the last read left no input behind
};

// The ResponseWriter of one stream.
class H2Writer final : public ResponseWriter,
                       public Flusher,
                       public ReadDeadlineSetter,
                       public WriteDeadlineSetter,
                       public Pusher {
 public:
  H2Writer(Session& s, Stream& st) : s_(s), st_(st) {}
  ::http::Header& Header() override { return st_.resp_header; }
  Result<size_t> Write(std::string_view data) override { return s_.Write(st_, data); }
  void WriteHeader(int status) override { s_.WriteHeader(st_, status); }
  Error FlushError() override { return s_.Flush(st_); }
  Error SetReadDeadline(net::Deadline t) override { return s_.SetDeadline(st_, true, t); }
  Error SetWriteDeadline(net::Deadline t) override { return s_.SetDeadline(st_, false, t); }
  // The stream's write deadline bounds only the handler's own writes.
  bool DeadlineBoundsFinalFlush() const override { return false; }
  Error Push(std::string_view target, const PushOptions* opts) override { return s_.Push(st_, target, opts); }

 private:
  Session& s_;
  Stream& st_;
};

// The body lives in its stream's request, so it refers to the stream and the session weakly:
// strong references would form a cycle that keeps both alive after the stream ends.
class H2Body final : public Body {
 public:
  H2Body(const std::shared_ptr<Session>& s, const std::shared_ptr<Stream>& st) : s_(s), st_(st) {}
  Result<size_t> Read(char* buf, size_t len) override {
    auto s = s_.lock();
    auto st = st_.lock();
    if (!s || !st) return Errorf("http: invalid Read on closed Body");
    return s->BodyRead(*st, buf, len);
  }
  Error Close() override {
    auto s = s_.lock();
    auto st = st_.lock();
    if (s && st) s->BodyClose(*st);
    return {};
  }

 private:
  std::weak_ptr<Session> s_;
  std::weak_ptr<Stream> st_;
};

struct Callbacks {
  static Session* S(void* p) { return static_cast<Session*>(p); }

  // The library ignores HEADERS on a stream it no longer knows. Unless that
  // stream is one we reset (the peer may not have seen the reset yet), the
  // peer went back or reused an identifier (RFC 9113 5.1.1).
  static int OnBeginFrame(nghttp2_session* ses, const nghttp2_frame_hd* hd, void* p) {
    if (hd->type != NGHTTP2_HEADERS) return 0;
    Session* s = S(p);
    int32_t id = hd->stream_id;
    if (id > s->last_peer_id_) {
      if (id % 2 == 1) s->last_peer_id_ = id;
      return 0;
    }
    if (id == 0 || id % 2 == 0 || s->WasReset(id)) return 0;
    // Trailers on a stream whose request is still open.
    nghttp2_stream* st = nghttp2_session_find_stream(ses, id);
    if (st && nghttp2_stream_get_state(st) == NGHTTP2_STREAM_STATE_OPEN) return 0;
    if (st && nghttp2_stream_get_state(st) == NGHTTP2_STREAM_STATE_HALF_CLOSED_LOCAL) return 0;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* p) {
    Session* s = S(p);
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    if (f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = s->NewStream();
    st->id = f->hd.stream_id;
    st->req.proto = "HTTP/2.0";
    st->req.proto_major = 2;
    st->req.proto_minor = 0;
    st->req.method.clear();
    int32_t id = st->id;
    s->hdr_stream_ = st.get();
    s->AddStream(id, std::move(st));
    return 0;
  }

  // The stream whose header block is being received: the one just begun,
  // or else looked up.
  static Stream* HeaderStream(Session* s, int32_t id) {
    if (s->hdr_stream_ && s->hdr_stream_->id == id) return s->hdr_stream_;
    auto it = s->streams_.find(id);
    return it == s->streams_.end() ? nullptr : it->second.get();
  }

  // h.Add(n, v) for a request field whose name is valid (false when it is
  // not): the key canonicalized in one pass on the stack, checked on the way
  // (lower-case token bytes), which the header then takes as it is; a reused
  // stream's field already holding that key keeps it.
  static bool AddRequestField(Header& h, std::string_view n, std::string_view v) {
    char canon[64];
    if (n.size() > sizeof canon) {
      if (!ValidName(n)) return false;
      h.Add(n, v);
      return true;
    }
    bool valid = !n.empty();
    bool upper = true;
    for (size_t i = 0; i < n.size(); i++) {
      const auto c = static_cast<unsigned char>(n[i]);
      valid &= kLowerToken.is[c];
      char o = static_cast<char>(c);
      if (upper && c >= 'a' && c <= 'z') o = static_cast<char>(c - 32);
      canon[i] = o;
      upper = o == '-';
    }
    if (!valid) return false;
    h.AddCanonical(std::string_view(canon, n.size()), v);
    return true;
  }

  // A malformed request (RFC 9113 8.1.1): a stream error; the library skips
  // the rest of its header block.
  static int Malformed(nghttp2_session* ses, const Stream& st) {
    nghttp2_submit_rst_stream(ses, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_PROTOCOL_ERROR);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }

  // A regular field of a request or its trailers (its name checked apart):
  // its value, the connection-specific fields HTTP/2 forbids, "te" other
  // than "trailers", and "host" and "content-length" once each and well
  // formed (RFC 9113 8.2.2, 8.3.1).
  static bool CheckField(Stream& st, std::string_view n, std::string_view v) {
    switch (n.size()) {
      case 2:
        if (n == "te") return IsFolded(v, "trailers");
        break;
      case 4:
        if (n == "host") {
          if ((st.seen & kSawHost) || v.empty()) return false;
          st.seen |= kSawHost;
          return CheckedBy(nghttp2_check_authority, v);
        }
        break;
      case 7:
        if (n == "upgrade") return false;
        break;
      case 10:
        if (n == "connection" || n == "keep-alive") return false;
        break;
      case 14:
        if (n == "content-length") {
          if (st.declared_length != -1) return false;
          st.declared_length = ParseLength(v);
          return st.declared_length != -1;
        }
        break;
      case 16:
        if (n == "proxy-connection") return false;
        break;
      case 17:
        if (n == "transfer-encoding") return false;
        break;
      default:
        break;
    }
    return ValidValue(v);
  }

  // Whether a request's pseudo-headers add up (RFC 9113 8.3.1, 8.5; RFC 8441
  // 4), once its header block is in.
  static bool RequestComplete(Stream& st) {
    const uint16_t k = st.seen;
    if ((k & kConnect) && !(k & kSawProtocol)) {
      // A tunnel: the authority alone, and a body of no declared length.
      if ((k & (kSawScheme | kSawPath)) || !(k & kSawAuthority)) return false;
      st.declared_length = -1;
      return true;
    }
    constexpr uint16_t kRequired = kSawMethod | kSawScheme | kSawPath;
    if ((k & kRequired) != kRequired || !(k & (kSawAuthority | kSawHost))) return false;
    if ((k & kSawProtocol) && (!(k & kConnect) || !(k & kSawAuthority))) return false;
    // For http and https: an absolute path, or "*" asking OPTIONS of the server.
    return !(k & kSchemeHTTP) || (k & kPathSlash) || ((k & (kOptions | kPathStar)) == (kOptions | kPathStar));
  }

  // At the end of the request: the body as long as it said.
  static bool LengthMet(const Stream& st) {
    return st.declared_length == -1 || st.declared_length == st.received_length;
  }

  static void ResetMalformed(nghttp2_session* ses, const Stream& st) {
    nghttp2_submit_rst_stream(ses, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_PROTOCOL_ERROR);
  }

  static int OnHeader(nghttp2_session* ses, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* p) {
    Session* s = S(p);
    Stream* st = HeaderStream(s, f->hd.stream_id);
    if (st == nullptr) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    st->header_bytes += static_cast<int64_t>(namelen + valuelen + 32);
    int64_t limit = s->srv_.max_header_bytes > 0 ? s->srv_.max_header_bytes : kDefaultMaxHeaderBytes;
    if (st->header_bytes > limit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (n.empty()) return Malformed(ses, *st);
    if (st->started) {  // trailers
      if (n[0] == ':' || !ValidName(n) || !CheckField(*st, n, v)) return Malformed(ses, *st);
      st->in_trailer.Add(n, v);
      return 0;
    }
    Request& r = st->req;
    // Told apart by length first: most fields are neither "cookie" nor
    // "host". The values go into the reused stream's strings by clear and
    // append, which skips assign's aliasing checks.
    auto is = [&](std::string_view known) { return memory::SameBytes(n.data(), known.data(), known.size()); };
    auto take = [&](std::string& d) {
      d.clear();
      d.append(v);
    };
    if (n[0] == ':') {
      // Each known one once, not empty, before every regular field.
      auto first = [&](uint16_t flag) {
        if ((st->seen & (flag | kSawField)) || v.empty()) return false;
        st->seen |= flag;
        return true;
      };
      switch (n.size()) {
        case 5:
          if (is(":path")) {
            if (!first(kSawPath) || !CheckedBy(nghttp2_check_path, v)) break;
            if (v[0] == '/') {
              st->seen |= kPathSlash;
            } else if (v.size() == 1 && v[0] == '*') {
              st->seen |= kPathStar;
            }
            take(r.request_uri);
            return 0;
          }
          break;
        case 7:
          if (is(":method")) {
            if (!first(kSawMethod) || !CheckedBy(nghttp2_check_method, v)) break;
            if (v.size() == 7) {
              if (memory::SameBytes(v.data(), "CONNECT", 7)) {
                st->seen |= kConnect;
              } else if (memory::SameBytes(v.data(), "OPTIONS", 7)) {
                st->seen |= kOptions;
              }
            }
            take(r.method);
            return 0;
          }
          if (is(":scheme")) {
            if (!first(kSawScheme) || !ValidScheme(v)) break;
            if (IsFolded(v, "http") || IsFolded(v, "https")) st->seen |= kSchemeHTTP;
            take(r.url.scheme);
            return 0;
          }
          break;
        case 9:
          if (is(":protocol")) {
            if (!s->opt_.enable_connect_protocol || !first(kSawProtocol) || !ValidValue(v)) break;
            r.header.Set(":protocol", v);
            return 0;
          }
          break;
        case 10:
          if (is(":authority")) {
            if (!first(kSawAuthority) || !CheckedBy(nghttp2_check_authority, v)) break;
            take(r.host);
            return 0;
          }
          break;
        default:
          break;
      }
      return Malformed(ses, *st);  // unknown, repeated, empty, late or ill-formed
    }
    st->seen |= kSawField;
    if (!CheckField(*st, n, v)) return Malformed(ses, *st);
    if (n.size() == 6 && n == "cookie") {
      if (!st->cookie.empty()) st->cookie += "; ";
      st->cookie.append(v);
      return 0;
    }
    if (n.size() == 4 && n == "host") {
      if (r.host.empty()) r.host.assign(v);
      return 0;
    }
    if (!AddRequestField(r.header, n, v)) return Malformed(ses, *st);
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* ses, const nghttp2_frame* f, void* p) {
    Session* s = S(p);
    if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
    auto it = s->streams_.find(f->hd.stream_id);
    if (it == s->streams_.end()) return 0;
    const auto& st = it->second;
    bool end = (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (f->hd.type == NGHTTP2_HEADERS && !st->started) {
      if (!RequestComplete(*st) || (end && !LengthMet(*st))) {
        ResetMalformed(ses, *st);
        return 0;
      }
      if (end) st->in_eof = true;
      s->StartHandler(st);
      return 0;
    }
    // Trailers end the request; the body must have been as long as it said.
    if ((f->hd.type == NGHTTP2_HEADERS && !end) || (end && !LengthMet(*st))) {
      ResetMalformed(ses, *st);
      return 0;
    }
    if (end) {
      st->in_eof = true;
      if (!st->in_trailer.empty()) st->req.trailer = st->in_trailer;
      st->Notify();
      if (st->waiting) {
        // Its whole body is here: it runs on the driver, needing no slot.
        st->waiting = false;
        s->ready_.push_back(st);
      }
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* ses, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* p) {
    Session* s = S(p);
    auto it = s->streams_.find(id);
    Stream* st = it == s->streams_.end() ? nullptr : it->second.get();
    if (st) {
      st->received_length += static_cast<int64_t>(len);
      if (st->declared_length != -1 && st->received_length > st->declared_length) {
        // More than it declared: malformed, and nobody reads the rest.
        ResetMalformed(ses, *st);
        nghttp2_session_consume(ses, id, len);
        return 0;
      }
    }
    if (!st || st->body_closed) {
      // Nobody reads it: credit the window back at once.
      nghttp2_session_consume(ses, id, len);
      return 0;
    }
    if (st->in_pos == st->in.size()) {
      st->in.clear();
      st->in_pos = 0;
    }
    st->in.append(reinterpret_cast<const char*>(data), len);
    st->Notify();
    return 0;
  }

  static int OnStreamClose(nghttp2_session* ses, int32_t id, uint32_t code, void* p) {
    Session* s = S(p);
    auto it = s->streams_.find(id);
    if (it == s->streams_.end()) return 0;
    auto st = s->TakeStream(it);
    if (s->hdr_stream_ == st.get()) s->hdr_stream_ = nullptr;
    if (s->streams_.empty()) s->idle_since_ = net::Clock::now();
    st->closed = true;
    st->gone.store(true, std::memory_order_release);
    st->waiting = false;
    st->close_code = code;
    size_t unread = st->in.size() - st->in_pos;
    if (unread > 0) nghttp2_session_consume_connection(ses, unread);
    st->in.clear();
    st->in_pos = 0;
    st->out.clear();
    st->out_pos = 0;
    st->ctx.Cancel();
    st->Notify();
    if (st->reusable && st->handler_done) s->Recycle(st);
    return 0;
  }

  static int OnFrameSend(nghttp2_session* ses, const nghttp2_frame* f, void* p) {
    Session* s = S(p);
    if (f->hd.type == NGHTTP2_RST_STREAM) {
      s->NoteReset(f->hd.stream_id);
      return 0;
    }
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
        (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      auto it = s->streams_.find(f->hd.stream_id);
      // The response is complete but the request body is not: tell the peer
      // to stop sending it.
      if (it != s->streams_.end() && !it->second->in_eof) {
        nghttp2_submit_rst_stream(ses, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_NO_ERROR);
      }
    }
    return 0;
  }

  static ssize_t ReadData(nghttp2_session* ses, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* src, void* p) {
    Session* s = S(p);
    Stream* st = static_cast<Stream*>(src->ptr);
    size_t avail = st->out.size() - st->out_pos;
    size_t n = std::min(avail, length);
    if (n > 0) {
      std::memcpy(buf, st->out.data() + st->out_pos, n);
      st->out_pos += n;
      if (st->out_pos == st->out.size()) {
        st->out.clear();
        st->out_pos = 0;
      }
      st->Notify();
    }
    if (st->out_pos == st->out.size() && st->handler_done) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!st->trailers.empty()) {
        s->BuildNV(st->trailers, nullptr, 0, false);
        if (nghttp2_submit_trailer(ses, id, s->nv_.data(), s->nv_.size()) == 0) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
      }
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }
};

void Session::BuildNV(const Header& h, const char* status, size_t status_len, bool skip_trailer_keys) {
  // Names as the header has them: the library copies every name in lower case.
  nv_.clear();
  if (status) {
    nv_.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(":status")),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(status)), 7, status_len, NGHTTP2_NV_FLAG_NONE});
  }
  for (size_t i = 0; i < h.Size(); i++) {
    if (h.IsMarker(i)) continue;
    const auto& f = h.At(i);
    if (IsConnectionSpecific(f.key) || (skip_trailer_keys && f.key.starts_with(kTrailerPrefix))) continue;
    nv_.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(f.key.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(f.value.data())), f.key.size(), f.value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
}

// The library's allocations. The first frame-sized buffer (its output frame
// buffer) starts on a page boundary and spans whole pages. The small blocks
// it takes and gives back for every stream (the stream, its queued frames,
// their header lists) are kept for reuse by the session, a few of each size,
// behind a header naming their size; all of them are made and freed under
// the session's lock, as every call into the library is.
struct SessionMem {
  struct Head {
    uint32_t cls;  // kClasses: not kept for reuse
    uint32_t unused;
    size_t cap;
  };
  static_assert(sizeof(Head) == 16, "blocks keep malloc's alignment");
  static constexpr size_t kHead = sizeof(Head);

  static size_t ClassOf(size_t n) {
    for (size_t c = 0; c < Session::kMemClasses; c++) {
      if (n <= (size_t{128} << c)) return c;
    }
    return Session::kMemClasses;
  }
  static void* Alloc(Session* s, size_t n) {
    size_t c = ClassOf(n);
    if (c < Session::kMemClasses && !s->mem_keep_[c].empty()) {
      void* b = s->mem_keep_[c].back();
      s->mem_keep_[c].pop_back();
      QUARN_H2_UNPOISON(b, kHead + (size_t{128} << c));
      return static_cast<char*>(b) + kHead;
    }
    size_t cap = c < Session::kMemClasses ? size_t{128} << c : n;
    auto* h = static_cast<Head*>(std::malloc(kHead + cap));
    if (h == nullptr) return nullptr;
    h->cls = static_cast<uint32_t>(c);
    h->cap = cap;
    return reinterpret_cast<char*>(h) + kHead;
  }
  static void Release(Session* s, void* p) {
    auto* h = reinterpret_cast<Head*>(static_cast<char*>(p) - kHead);
    if (h->cls < Session::kMemClasses && s->mem_keep_[h->cls].size() < Session::kMemKeep) {
      s->mem_keep_[h->cls].push_back(h);
      QUARN_H2_POISON(h, kHead + h->cap);
      return;
    }
    std::free(h);
  }

  static void* Malloc(size_t n, void* ud) { return Alloc(static_cast<Session*>(ud), n); }
  static void Free(void* p, void* ud) {
    if (p == nullptr) return;
    auto* s = static_cast<Session*>(ud);
    if (p == s->framebuf_) {
      s->framebuf_ = nullptr;
      std::free(p);
      return;
    }
    Release(s, p);
  }
  static void* Calloc(size_t n, size_t size, void* ud) {
    if (size != 0 && n > SIZE_MAX / size) return nullptr;
    void* p = Alloc(static_cast<Session*>(ud), n * size);
    if (p) std::memset(p, 0, n * size);
    return p;
  }
  static void* Realloc(void* p, size_t n, void* ud) {
    auto* s = static_cast<Session*>(ud);
    if (p == nullptr) {
      if (n >= kFrameBufMin && s->framebuf_ == nullptr) {
        s->framebuf_cap_ = (n + kPage - 1) / kPage * kPage;
        s->framebuf_ = std::aligned_alloc(kPage, s->framebuf_cap_);
        return s->framebuf_;
      }
      return Alloc(s, n);
    }
    if (n == 0) {
      Free(p, ud);
      return nullptr;
    }
    if (p == s->framebuf_) {
      // Grown on whole pages again.
      if (n <= s->framebuf_cap_) return p;
      size_t cap = (n + kPage - 1) / kPage * kPage;
      void* q = std::aligned_alloc(kPage, cap);
      if (q == nullptr) return nullptr;
      std::memcpy(q, p, s->framebuf_cap_);
      std::free(p);
      s->framebuf_ = q;
      s->framebuf_cap_ = cap;
      return q;
    }
    auto* h = reinterpret_cast<Head*>(static_cast<char*>(p) - kHead);
    if (n <= h->cap) return p;
    void* q = Alloc(s, n);
    if (q == nullptr) return nullptr;
    std::memcpy(q, p, h->cap);
    Release(s, p);
    return q;
  }
};

void Session::DropKeptMem() {
  for (size_t c = 0; c < kMemClasses; c++) {
    auto& list = mem_keep_[c];
    for (void* b : list) {
      QUARN_H2_UNPOISON(b, SessionMem::kHead + (size_t{128} << c));
      std::free(b);
    }
    std::vector<void*>().swap(list);
  }
}

Error Session::Init() {
  remote_ = conn_->RemoteAddr().String();
  local_ = conn_->LocalAddr().String();
  idle_ = srv_.idle_timeout.ns > 0 ? srv_.idle_timeout : srv_.read_timeout;
  conn_ctx_ = srv_.base_context;
  if (srv_.conn_context) conn_ctx_ = srv_.conn_context(conn_ctx_, *conn_);
  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cb, Callbacks::OnBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, Callbacks::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, Callbacks::OnFrameSend);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // Windows are credited as handlers read (back-pressure), not on arrival.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_deflate_dynamic_table_size(opt, 4096);
  // Requests are checked against the protocol's rules as their fields arrive
  // (OnHeader and the frame callbacks), in the same pass that copies them.
  nghttp2_option_set_no_http_messaging(opt, 1);
  mem_ = nghttp2_mem{this, SessionMem::Malloc, SessionMem::Free, SessionMem::Calloc, SessionMem::Realloc};
  int rv = nghttp2_session_server_new3(&session_, cb, this, opt, &mem_);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return Errorf("http2: %s", nghttp2_strerror(rv));
  nghttp2_settings_entry iv[4] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opt_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(opt_.initial_stream_window)},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, opt_.max_frame_size},
      {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, opt_.enable_connect_protocol ? 4 : 3);
  if (opt_.initial_conn_window > 65535) {
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, opt_.initial_conn_window);
  }
  return {};
}

Error Session::InitUpgrade(const Request& r, std::string_view settings_payload) {
  QUARN_RETURN_IF_ERROR(Init());
  int rv = nghttp2_session_upgrade2(session_, reinterpret_cast<const uint8_t*>(settings_payload.data()),
                                    settings_payload.size(), r.method == "HEAD", nullptr);
  if (rv != 0) return Errorf("http2: upgrade: %s", nghttp2_strerror(rv));
  last_peer_id_ = 1;
  auto st = std::make_shared<Stream>();
  st->id = 1;
  st->req = r.WithContext(context::Context());
  st->req.proto = "HTTP/2.0";
  st->req.proto_major = 2;
  st->req.proto_minor = 0;
  st->req.header.Del("Upgrade");
  st->req.header.Del("Http2-Settings");
  st->req.header.Del("Connection");
  st->req.url.scheme = "http";
  st->in_eof = true;
  std::lock_guard lock(mu_);
  AddStream(1, st);
  StartHandler(st);
  return {};
}

void Session::StartHandler(const std::shared_ptr<Stream>& st) {
  st->started = true;
  Request& r = st->req;
  if (!st->cookie.empty()) {
    r.header.Set("Cookie", st->cookie);
    st->cookie.clear();
  }
  if (r.host.empty()) r.host.assign(r.header.Get("Host"));
  // A reused stream's request holds the session's addresses already, unless
  // its handler changed them.
  if (r.remote_addr != remote_) r.remote_addr = remote_;
  if (r.local_addr != local_) r.local_addr = local_;
  r.tls = tls_;
  if (r.url.path.empty() && r.url.host.empty()) {
    if (r.method == "CONNECT" && r.request_uri.empty()) {
      r.url.host = r.host;
    } else {
      // Parsed into the request's URL, whose strings a reused stream keeps;
      // the scheme from ":scheme" stands unless the target names one (kept
      // aside by copy: a scheme is short, and two swaps of short strings
      // cost more than two copies).
      scheme_.assign(r.url.scheme);
      if (ParseRequestURIInto(r.request_uri, r.url)) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_PROTOCOL_ERROR);
        return;
      }
      if (r.url.scheme.empty()) r.url.scheme.assign(scheme_);
    }
  }
  r.ctx = st->ctx.Renew(conn_ctx_);
  if (srv_.read_timeout.ns > 0 || srv_.write_timeout.ns > 0) {
    auto now = net::Clock::now();
    if (srv_.read_timeout.ns > 0) {
      st->start_by = now + srv_.read_timeout.Chrono();
      st->read_dl.store(st->start_by, std::memory_order_relaxed);
    }
    if (srv_.write_timeout.ns > 0) st->write_dl.store(now + srv_.write_timeout.Chrono(), std::memory_order_relaxed);
  }
  if (st->in_eof) {
    // Complete: reading its body cannot wait for the peer, so the driver runs
    // it once this read is processed (never inside a library callback).
    r.content_length = 0;
    r.body = NoBody::Instance();
    st->reusable = true;
    ready_.push_back(st);
    return;
  }
  r.content_length = -1;
  std::string_view cl = r.header.Get("Content-Length");
  if (!cl.empty()) {
    int64_t v = 0;
    bool ok = true;
    for (char c : cl) {
      if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    if (ok) r.content_length = v;
  }
  r.body = std::make_shared<H2Body>(shared_from_this(), st);
  // Decided once the whole read is processed: the body may end in it.
  pending_.push_back(st);
}

void Session::DispatchPending() {
  for (auto& st : pending_) {
    if (st->in_eof) {
      // The whole body is here: reading it cannot wait for the peer.
      ready_.push_back(std::move(st));
    } else if (!st->closed) {
      // The rest of the body arrives through the driver: the handler needs
      // its own thread, in a slot of its own (in order of arrival).
      st->waiting = true;
      waiting_.push_back(std::move(st));
    }
  }
  pending_.clear();
  StartWaiting();
}

bool Session::TryStartBodyHandler(const std::shared_ptr<Stream>& st) {
  if (body_handlers_ >= opt_.max_body_handlers_per_conn) return false;
  {
    BodySlots& slots = Slots();
    std::lock_guard lock(slots.mu);
    if (slots.used >= opt_.max_body_handlers) {
      if (!in_slot_queue_) {
        in_slot_queue_ = true;
        slots.waiting.push_back(weak_from_this());
      }
      return false;
    }
    slots.used++;
  }
  body_handlers_++;
  st->slot = true;
  st->waiting = false;
  task::Go([self = shared_from_this(), st] { self->RunHandler(st); });
  return true;
}

void Session::StartWaiting() {
  size_t done = 0;
  while (done < waiting_.size()) {
    const auto& st = waiting_[done];
    if (st->waiting && !dead_ && !TryStartBodyHandler(st)) break;
    done++;
  }
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(done));
}

void Session::ReleaseBodySlot() {
  std::shared_ptr<Session> next;
  {
    BodySlots& slots = Slots();
    std::lock_guard lock(slots.mu);
    slots.used--;
    while (!next && !slots.waiting.empty()) {
      next = slots.waiting.front().lock();
      slots.waiting.pop_front();
    }
  }
  {
    std::lock_guard lock(mu_);
    body_handlers_--;
    StartWaiting();
  }
  if (next) {
    // A session of its own may take the freed slot; another was waiting for one.
    task::Go([next] {
      std::lock_guard lock(next->mu_);
      next->in_slot_queue_ = false;
      next->StartWaiting();
    });
  }
}

void Session::RunHandler(const std::shared_ptr<Stream>& st) {
  const bool slot = st->slot;  // the stream may be reused once finished
  H2Writer w(*this, *st);
  bool reset = false;
  uint32_t code = NGHTTP2_NO_ERROR;
  try {
    srv_.handler->ServeHTTP(w, st->req);
  } catch (const AbortHandler&) {
    reset = true;
    code = NGHTTP2_CANCEL;
  } catch (const std::exception& e) {
    Log(std::string("http2: panic serving ") + remote_ + ": " + e.what());
    reset = true;
    code = NGHTTP2_INTERNAL_ERROR;
  } catch (...) {
    Log("http2: panic serving " + remote_);
    reset = true;
    code = NGHTTP2_INTERNAL_ERROR;
  }
  Finish(st, reset, code);
  if (slot) ReleaseBodySlot();
}

Error Session::Push(Stream& parent, std::string_view target, const PushOptions* opts) {
  std::string_view method = opts && !opts->method.empty() ? std::string_view(opts->method) : "GET";
  if (method != "GET" && method != "HEAD") return Errorf("http2: push method must be GET or HEAD, not %q", method);
  if (opts) {
    for (std::string_view k : {"Content-Length", "Content-Encoding", "Trailer", "Te", "Expect", "Host"}) {
      if (opts->header.Has(k)) return Errorf("http2: promised request headers cannot include %q", k);
    }
  }
  std::string scheme, authority, path;
  if (target.starts_with("/")) {
    path.assign(target);
  } else {
    auto u = ParseURL(target);
    if (!u.ok() || u->scheme.empty() || u->host.empty()) {
      return Errorf("http2: push target must be an absolute path or URL: %q", target);
    }
    scheme = u->scheme;
    authority = u->host;
    path = u->RequestURI();
  }
  std::unique_lock lock(mu_);
  if (parent.pushed) return errors::New("http2: recursive push not allowed");
  if (parent.closed || dead_) return ErrStreamClosed();
  if (nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_ENABLE_PUSH) == 0) {
    return Errorf("%w", ErrNotSupported());
  }
  if (scheme.empty()) scheme = parent.req.url.scheme.empty() ? (tls_ ? "https" : "http") : parent.req.url.scheme;
  if (authority.empty()) authority = parent.req.host;
  auto st = NewStream();
  Request& r = st->req;
  r.proto = "HTTP/2.0";
  r.proto_major = 2;
  r.proto_minor = 0;
  r.method.assign(method);
  r.request_uri = path;
  r.url.scheme = scheme;
  r.host = authority;
  Header empty;
  const Header& h = opts ? opts->header : empty;
  r.header = h;
  nv_.clear();
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  BuildNV(h, nullptr, 0, true);
  std::vector<nghttp2_nv> all = {nv(":method", r.method), nv(":scheme", scheme), nv(":authority", authority),
                                 nv(":path", path)};
  all.insert(all.end(), nv_.begin(), nv_.end());
  int32_t id = nghttp2_submit_push_promise(session_, NGHTTP2_FLAG_NONE, parent.id, all.data(), all.size(), nullptr);
  if (id < 0) {
    Recycle(st);
    return Errorf("http2: push: %s", nghttp2_strerror(id));
  }
  st->id = id;
  st->pushed = true;
  st->in_eof = true;
  AddStream(id, st);
  StartHandler(st);
  if (t_deferring != this && !ready_.empty() && ready_.back() == st) {
    // Not on the driver, which may be parked: the promised response gets a thread.
    ready_.pop_back();
    st->reusable = false;
    task::Go([self = shared_from_this(), st] { self->RunHandler(st); });
  }
  lock.unlock();
  KickSoon();
  return {};
}

bool Session::RunReady(DriverHook& hook) {
  for (;;) {
    std::shared_ptr<Stream> st;
    {
      std::lock_guard lock(mu_);
      if (ready_pos_ == ready_.size()) {
        ready_.clear();
        ready_pos_ = 0;
        return true;
      }
      st = std::move(ready_[ready_pos_++]);
    }
    t_deferring = this;
    // The hook in place now (a loop's, or none); an earlier one may have
    // fired since the last handler.
    hook.outer = task::CurrentBlockingHook();
    task::SetBlockingHook(&hook);
    if (task::CurrentFiber() && net::EventLoops::OnLoopThread()) {
      // Each stream on a fiber of its own: a handler that parks (a proxied
      // request waiting for its upstream) lets the next one run meanwhile.
      struct Job {
        std::shared_ptr<Session> s;
        std::shared_ptr<Stream> st;
      } job{shared_from_this(), std::move(st)};
      task::RunOnFiber(
          [](void* p) {
            // Moved out first: the job goes once this parks. The session is
            // kept alive by the handler, as a pooled handler's task keeps it.
            Job mine = std::move(*static_cast<Job*>(p));
            mine.s->RunHandler(mine.st);
          },
          &job);
    } else {
      RunHandler(st);
    }
    if (hook.fired) return false;  // another thread drives now, and runs the rest
    task::SetBlockingHook(hook.outer);
    t_deferring = nullptr;
    // A driver on a plain thread has no loop pass to end: what the handler
    // deferred to it is done now.
    if (hook.outer == nullptr) task::RunPassEnd();
  }
}

void Session::AddSent(Stream& s, std::string_view name, std::string_view value) {
  const size_t at = s.sent_buf.size();
  s.sent_buf.resize(at + name.size() + value.size());
  char* d = s.sent_buf.data() + at;
  LowerInto(d, name);
  memory::CopyBytes(d + name.size(), value.data(), value.size());
  s.sent_fields.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(name.size()),
                           static_cast<uint32_t>(at + name.size()), static_cast<uint32_t>(value.size())});
}

void Session::TakeHeader(Stream& s) {
  const Header& h = s.resp_header;
  // One pass over the fields: what is sent (and its size), the trailers
  // declared in "Trailer", and what decides the framing. Whether a field is
  // sent is noted for the copy that follows (for the first 64; past them it
  // is looked at again).
  uint64_t unsent = 0;
  auto sent = [&](size_t i) {
    if (i < 64) return (unsent >> i & 1) == 0;
    if (h.IsMarker(i)) return false;
    KeyKind kind = KindOf(h.At(i).key);
    return kind != kKeyConnection && kind != kKeyTrailerKey;
  };
  size_t total = 0;
  size_t count = 0;
  for (size_t i = 0; i < h.Size(); i++) {
    const auto& f = h.At(i);
    std::string_view k = f.key;
    const KeyKind kind = KindOf(k);
    if (kind == kKeyLength) {
      s.sent_length = true;
    } else if (kind == kKeyType) {
      s.sent_type = true;
    } else if (kind == kKeyTrailerKey) {
      s.sent_trailer_keys = true;
    } else if (kind == kKeyTrailer) {
      std::string_view v = f.value;
      while (!v.empty()) {
        size_t c = v.find(',');
        std::string_view part = v.substr(0, c);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        if (!part.empty()) s.declared_trailers.push_back(CanonicalHeaderKey(part));
        if (c == std::string_view::npos) break;
        v.remove_prefix(c + 1);
      }
    }
    if (!h.IsMarker(i) && kind != kKeyConnection && kind != kKeyTrailerKey) {
      total += k.size() + f.value.size();
      count++;
    } else if (i < 64) {
      unsent |= uint64_t{1} << i;
    }
  }
  s.sent_buf.resize(total);
  s.sent_fields.resize(count);  // sized once, filled in place
  char* d = s.sent_buf.data();
  Stream::SentField* out = s.sent_fields.data();
  uint32_t at = 0;
  for (size_t i = 0; i < h.Size(); i++) {
    if (!sent(i)) continue;
    const auto& f = h.At(i);
    auto n = static_cast<uint32_t>(f.key.size());
    auto v = static_cast<uint32_t>(f.value.size());
    LowerInto(d + at, f.key);
    memory::CopyBytes(d + at + n, f.value.data(), v);
    *out++ = {at, n, at + n, v};
    at += n + v;
  }
}

void Session::Submit(Stream& s, bool final_submit) {
  s.submitted = true;
  if (s.status == 0) s.status = 200;
  bool body_allowed = s.status >= 200 && s.status != 204 && s.status != 304 && s.req.method != "HEAD";
  if (final_submit && s.declared_trailers.empty() && !s.sent_length && body_allowed) {
    char len[24];
    char* end = std::to_chars(len, len + sizeof len, s.out.size() - s.out_pos).ptr;
    AddSent(s, "Content-Length", std::string_view(len, static_cast<size_t>(end - len)));
  }
  // A "Content-Type" recorded empty counts as present: not sniffed.
  if (body_allowed && !s.sent_type && s.out.size() > s.out_pos) {
    AddSent(s, "Content-Type", DetectContentType(std::string_view(s.out).substr(s.out_pos, 512)));
  }
  char status[8];
  char* status_end = std::to_chars(status, status + sizeof status, s.status).ptr;
  // The status goes last into the buffer, which changes no more from here
  // on: the fields point into it until the stream is done.
  const size_t status_at = s.sent_buf.size();
  s.sent_buf.append(status, static_cast<size_t>(status_end - status));
  constexpr uint8_t kNoCopy = NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE;
  auto* base = reinterpret_cast<uint8_t*>(s.sent_buf.data());
  // Sized once and filled in place (the fields are known by now).
  nv_.resize(1 + s.sent_fields.size());
  nghttp2_nv* nv = nv_.data();
  *nv++ = {reinterpret_cast<uint8_t*>(const_cast<char*>(":status")), base + status_at, 7,
           static_cast<size_t>(status_end - status), kNoCopy};
  for (const Stream::SentField& f : s.sent_fields) {
    *nv++ = {base + f.name, base + f.value, f.name_len, f.value_len, kNoCopy};
  }
  bool no_body = final_submit && s.out.size() == s.out_pos && s.declared_trailers.empty() && !s.sent_trailer_keys;
  if (!body_allowed) {
    s.out.clear();
    s.out_pos = 0;
  }
  if (no_body || (!body_allowed && final_submit && s.declared_trailers.empty())) {
    nghttp2_submit_response(session_, s.id, nv_.data(), nv_.size(), nullptr);
    return;
  }
  nghttp2_data_provider dp;
  dp.source.ptr = &s;
  dp.read_callback = Callbacks::ReadData;
  nghttp2_submit_response(session_, s.id, nv_.data(), nv_.size(), &dp);
}

void Session::WriteHeader(Stream& s, int code) {
  std::unique_lock lock(mu_);
  if (s.wrote_header || s.closed) return;
  if (code < 100 || code > 999) return;
  if (code >= 100 && code < 200 && code != 101) {
    // Informational: sent at once, the final one follows.
    char status[8];
    char* status_end = std::to_chars(status, status + sizeof status, code).ptr;
    BuildNV(s.resp_header, status, static_cast<size_t>(status_end - status), false);
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, s.id, nullptr, nv_.data(), nv_.size(), nullptr);
    lock.unlock();
    Kick();
    return;
  }
  s.wrote_header = true;
  s.status = code;
  TakeHeader(s);
}

Result<size_t> Session::Write(Stream& s, std::string_view data) {
  std::unique_lock lock(mu_);
  if (!s.wrote_header) {
    s.wrote_header = true;
    if (s.status == 0) s.status = 200;
    TakeHeader(s);
  }
  if (s.closed) return ErrStreamClosed();
  if (s.status < 200 || s.status == 204 || s.status == 304) return ErrBodyNotAllowed();
  if (s.cut) return net::ErrDeadlineExceeded();
  if (net::Deadline dl = s.write_dl.load(); dl != net::Deadline{} && net::Clock::now() >= dl) {
    s.cut = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
    lock.unlock();
    KickSoon();
    return net::ErrDeadlineExceeded();
  }
  size_t written = 0;
  while (written < data.size()) {
    if (s.closed) return ErrStreamClosed();
    size_t buffered = s.out.size() - s.out_pos;
    if (buffered >= opt_.stream_write_buffer) {
      // Full: send what we have and wait for the window to drain it. The
      // driver (if this is its thread) moves on first.
      if (!s.submitted) Submit(s, false);
      Resume(s);
      lock.unlock();
      task::BeforeBlocking();
      Kick();
      lock.lock();
      if (!WaitStream(lock, s, s.write_dl,
                      [&] { return s.closed || dead_ || s.out.size() - s.out_pos < opt_.stream_write_buffer; })) {
        // A response that cannot be finished in time is cut off.
        if (!s.closed && !s.cut && !dead_) {
          s.cut = true;
          nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
        }
        lock.unlock();
        KickSoon();
        return net::ErrDeadlineExceeded();
      }
      if (dead_ && !s.closed) return net::ErrClosed();
      continue;
    }
    size_t n = std::min(data.size() - written, opt_.stream_write_buffer - buffered);
    s.out.append(data.data() + written, n);
    written += n;
  }
  // Small writes stay buffered until the handler returns or flushes, so a
  // short response goes out as one HEADERS+DATA with Content-Length.
  if (s.submitted && s.out.size() - s.out_pos >= 4096) {
    Resume(s);
    lock.unlock();
    KickSoon();
  } else if (!s.submitted && s.out.size() - s.out_pos >= 4096) {
    Submit(s, false);
    lock.unlock();
    KickSoon();
  }
  return written;
}

Error Session::Flush(Stream& s) {
  {
    std::lock_guard lock(mu_);
    if (s.closed) return ErrStreamClosed();
    if (!s.wrote_header) {
      s.wrote_header = true;
      if (s.status == 0) s.status = 200;
      TakeHeader(s);
    }
    if (!s.submitted) Submit(s, false);
    Resume(s);
  }
  Kick();
  return {};
}

template <typename Pred>
bool Session::WaitStream(std::unique_lock<std::mutex>& lock, Stream& s, const std::atomic<net::Deadline>& dl,
                         Pred ready) {
  // dl is re-read after every wake-up: SetDeadline notifies.
  struct Waiting {
    explicit Waiting(std::atomic<int>& n) : n(n) { n.fetch_add(1); }
    ~Waiting() { n.fetch_sub(1); }
    std::atomic<int>& n;
  } waiting(s.waiters);
  while (!ready()) {
    const net::Deadline t = dl.load();
    if (t == net::Deadline{}) {
      s.cv.wait(lock);
    } else if (net::Clock::now() >= t || s.cv.wait_until(lock, t) == std::cv_status::timeout) {
      const net::Deadline now_dl = dl.load();
      if (!ready() && now_dl != net::Deadline{} && net::Clock::now() >= now_dl) return false;
    }
  }
  return true;
}

Error Session::SetDeadline(Stream& s, bool read, net::Deadline t) {
  // No lock: a handler moves its deadlines around every write (the idle
  // time-outs), and only a handler waiting on its stream, on another thread,
  // needs to hear of it. The store comes before the look at the waiters, and
  // a waiter counts itself before it reads the deadline: either this sees
  // the waiter and wakes it, or the waiter reads the new deadline.
  if (s.gone.load(std::memory_order_acquire)) return ErrStreamClosed();
  (read ? s.read_dl : s.write_dl).store(t);
  if (s.waiters.load() > 0) {
    std::lock_guard lock(mu_);
    s.cv.notify_all();
  }
  return {};
}

Result<size_t> Session::BodyRead(Stream& s, char* buf, size_t len) {
  if (len == 0) return size_t{0};
  std::unique_lock lock(mu_);
  auto ready = [&] { return s.in_pos < s.in.size() || s.in_eof || s.closed || s.body_closed || dead_; };
  if (!ready()) {
    lock.unlock();
    task::BeforeBlocking();
    lock.lock();
    if (!WaitStream(lock, s, s.read_dl, ready)) return net::ErrDeadlineExceeded();
  }
  if (s.body_closed) return ErrBodyClosed();
  if (s.in_pos < s.in.size()) {
    size_t n = std::min(len, s.in.size() - s.in_pos);
    std::memcpy(buf, s.in.data() + s.in_pos, n);
    s.in_pos += n;
    if (s.in_pos == s.in.size()) {
      s.in.clear();
      s.in_pos = 0;
    }
    if (!s.closed) nghttp2_session_consume(session_, s.id, n);
    lock.unlock();
    KickSoon();
    return n;
  }
  if (s.in_eof) {
    if (!s.in_trailer.empty() && s.req.trailer.empty()) s.req.trailer = s.in_trailer;
    return net::ErrEOF();
  }
  if (s.closed) return Errorf("http2: stream reset (code %d)", static_cast<int>(s.close_code));
  return net::ErrClosed();
}

void Session::BodyClose(Stream& s) {
  {
    std::lock_guard lock(mu_);
    if (s.body_closed) return;
    s.body_closed = true;
    size_t unread = s.in.size() - s.in_pos;
    if (unread > 0 && !s.closed) nghttp2_session_consume(session_, s.id, unread);
    s.in.clear();
    s.in_pos = 0;
    s.Notify();
  }
  KickSoon();
}

void Session::Finish(const std::shared_ptr<Stream>& st, bool reset, uint32_t code) {
  Stream& s = *st;
  {
    std::lock_guard lock(mu_);
    s.handler_done = true;
    if (!s.closed && !s.cut && !dead_) {
      if (reset) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
      } else {
        // Trailers: the declared keys and those set with the "Trailer:" prefix.
        Header& h = s.resp_header;
        if (!s.submitted) {
          if (!s.wrote_header) {
            s.wrote_header = true;
            s.status = s.status ? s.status : 200;
            TakeHeader(s);
          }
          Submit(s, true);
        }
        for (const auto& k : s.declared_trailers) {
          for (size_t i = 0; i < h.Size(); i++)
            if (h.At(i).key == k && !h.IsMarker(i)) s.trailers.Add(k, h.At(i).value);
        }
        for (size_t i = 0; i < h.Size(); i++) {
          const auto& f = h.At(i);
          if (f.key.starts_with(kTrailerPrefix) && !h.IsMarker(i)) {
            s.trailers.Add(std::string_view(f.key).substr(kTrailerPrefix.size()), f.value);
          }
        }
        Resume(s);
      }
    }
    s.ctx.Cancel();
    // Closed already (reset by the peer, or a session that ended): reuse it now;
    // otherwise its close does.
    if (s.closed && s.reusable && !dead_) Recycle(st);
  }
  KickSoon();
}

// Sessions waiting for the end of this thread's loop pass to send.
thread_local std::vector<std::shared_ptr<Session>> t_kicks;

void Session::KickAtPassEnd() {
  if (kick_deferred_.exchange(true, std::memory_order_acq_rel)) return;  // listed already
  t_kicks.push_back(shared_from_this());
  task::DeferToPassEnd(&Session::KickDeferred);
}

void Session::KickDeferred() {
  // Taken first: a Kick that hands the loop off runs the pass end again.
  std::vector<std::shared_ptr<Session>> list;
  list.swap(t_kicks);
  for (auto& s : list) {
    s->kick_deferred_.store(false, std::memory_order_release);
    s->Kick();
  }
  list.clear();
  if (t_kicks.empty()) t_kicks.swap(list);  // keeps the capacity
}

void Session::Kick() {
  if (want_.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  // The frames go through one buffer per thread: this write must not park
  // while another stream's fiber on the thread fills it.
  task::NoFiberYield no_yield;
  // Only the thread that won want_ fills and writes it, until the write is done.
  thread_local std::string wbuf;
  int seen = 1;
  for (;;) {
    for (;;) {
      bool done = false;
      {
        std::lock_guard lock(mu_);
        if (dead_) {
          wbuf.clear();
          break;
        }
        while (wbuf.size() < (64 << 10)) {
          const uint8_t* data;
          ssize_t n = nghttp2_session_mem_send(session_, &data);
          if (n < 0) {
            dead_ = true;
            break;
          }
          if (n == 0) break;
          wbuf.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        }
        if (wbuf.empty()) {
          done = true;
          if (!dead_ && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
            dead_ = true;
          }
        }
      }
      if (done) break;
      // A peer that stops reading holds this thread no longer than the write time-out.
      if (srv_.write_timeout.ns > 0) (void)conn_->SetWriteDeadline(net::Clock::now() + srv_.write_timeout.Chrono());
      auto w = conn_->Write(wbuf.data(), wbuf.size());
      wbuf.clear();
      if (wbuf.capacity() > (256 << 10)) std::string().swap(wbuf);
      if (!w.ok()) {
        std::lock_guard lock(mu_);
        dead_ = true;
        break;
      }
    }
    bool dead;
    {
      std::lock_guard lock(mu_);
      dead = dead_;
    }
    if (dead) {
      stop_.store(true, std::memory_order_release);
      conn_->Close();
      {
        std::lock_guard lock(mu_);
        for (auto& [id, st] : streams_) st->Notify();
      }
      WakeToEnd();
    }
    int left = want_.fetch_sub(seen, std::memory_order_acq_rel) - seen;
    if (left == 0) return;
    seen = left;
  }
}

void Session::GoAway() {
  {
    std::lock_guard lock(mu_);
    if (dead_ || goaway_sent_) return;
    goaway_sent_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
  }
  Kick();
}

void Session::Drive() {
  auto self = shared_from_this();
  DriverHook hook(*this);
  // Input goes from the socket straight into the library, which keeps what it needs.
  thread_local std::vector<char> rbuf(16 << 10);
  // A short read left the socket empty: what arrives after it is announced
  // to the park, so the next look goes there instead of to a read that, as a
  // rule, finds nothing.
  bool read_short = false;
  for (;;) {
    if (!RunReady(hook)) return;
    // Everything the handlers of this read produced, in one write.
    Kick();
    {
      std::lock_guard lock(mu_);
      if (dead_) break;
    }
    Result<size_t> n = size_t{0};
    if (!read_short) n = conn_->ReadAvailable(rbuf.data(), rbuf.size());
    if (n.ok() && *n == 0) {
      if (!read_short) drained_ = conn_->Drained();
      read_short = false;
      ParkResult pr = Park();
      if (pr == ParkResult::kParked) return;
      if (pr == ParkResult::kInput) continue;
      // No descriptor to watch: wait on this thread.
      task::BeforeBlocking();
      net::Deadline dl;
      {
        std::lock_guard lock(mu_);
        dl = NextDeadline(net::Clock::now());
      }
      (void)conn_->SetReadDeadline(dl);
      n = conn_->Read(rbuf.data(), rbuf.size());
      if (!n.ok() && net::IsTimeout(n.error())) {
        Expire();
        continue;
      }
    }
    if (!n.ok()) break;
    drained_ = conn_->Drained();
    read_short = drained_;
    ssize_t rv;
    bool report_active = false;
    {
      std::lock_guard lock(mu_);
      if (dead_) break;
      rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(rbuf.data()), *n);
      if (rv >= 0) DispatchPending();
      if (rv < 0) {
        // A broken preface or a fatal framing error: answer with GOAWAY when
        // the library has not already queued one.
        nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
      }
      if (!active_ && !streams_.empty()) report_active = active_ = true;
    }
    if (report_active) SetState(ConnState::kActive);
    if (rv < 0) {
      Kick();
      break;
    }
  }
  End();
}

Session::ParkResult Session::Park() {
  int fd = conn_->PollFd();
  if (fd < 0) return ParkResult::kNoPoller;
  auto& poller = net::EventLoops::Default();
  // The loop announces input that arrives from now on; input left behind by
  // the last read must be looked for here.
  if (!drained_ && net::EventLoops::InputWaiting(fd)) return ParkResult::kInput;
  bool report_idle = false;
  net::Deadline dl;
  {
    std::lock_guard lock(mu_);
    if (active_ && streams_.empty()) {
      active_ = false;
      report_idle = true;
    }
    dl = NextDeadline(net::Clock::now());
  }
  if (report_idle) SetState(ConnState::kIdle);
  self_ = shared_from_this();
  if (net::EventLoops::ArmResult r = poller.ArmUntilParked(this, fd, dl); r != net::EventLoops::ArmResult::kParked) {
    self_.reset();
    return r == net::EventLoops::ArmResult::kPending ? ParkResult::kInput : ParkResult::kNoPoller;
  }
  // Closed or ended from another thread meanwhile: whoever takes the session
  // back from the loop ends it. The caller holds a reference.
  if (stop_.load(std::memory_order_acquire) && poller.Cancel(this)) {
    self_.reset();
    return ParkResult::kInput;
  }
  return ParkResult::kParked;
}

net::Deadline Session::NextDeadline(net::Clock::time_point now) {
  net::Deadline dl{};
  if (idle_.ns > 0) {
    // With streams open the session is not idle; it looks again after a while.
    dl = streams_.empty() ? idle_since_ + idle_.Chrono() : now + idle_.Chrono();
  }
  if (streams_.empty() && (!free_.empty() || !spare_nodes_.empty())) {
    // Streams kept for reuse go once the session has been idle a moment.
    net::Deadline trim = idle_since_ + kTrimAfter;
    if (dl == net::Deadline{} || trim < dl) dl = trim;
  }
  for (const auto& st : waiting_) {
    if (st->waiting && st->start_by != net::Deadline{} && (dl == net::Deadline{} || st->start_by < dl)) {
      dl = st->start_by;
    }
  }
  return dl;
}

void Session::Expire() {
  std::lock_guard lock(mu_);
  if (dead_) return;
  auto now = net::Clock::now();
  for (const auto& st : waiting_) {
    if (st->waiting && st->start_by != net::Deadline{} && st->start_by <= now) {
      // Its body stopped before a handler was free: never processed.
      st->waiting = false;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
    }
  }
  if (streams_.empty() && now >= idle_since_ + kTrimAfter) {
    free_.clear();
    std::vector<StreamMap::node_type>().swap(spare_nodes_);
    if (ready_.empty()) std::vector<std::shared_ptr<Stream>>().swap(ready_);
    if (waiting_.empty()) std::vector<std::shared_ptr<Stream>>().swap(waiting_);
    std::vector<nghttp2_nv>().swap(nv_);
    DropKeptMem();
    // Nothing to send: the library's frame buffer holds no bytes it needs.
    if (framebuf_ && nghttp2_session_want_write(session_) == 0) {
      (void)::madvise(framebuf_, kFrameBufPages, MADV_DONTNEED);
    }
  }
  if (idle_.ns > 0 && streams_.empty() && now >= idle_since_ + idle_.Chrono()) {
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  }
}

void Session::OnIdleWake(bool readable) {
  auto self = std::move(self_);
  if (!readable) Expire();
  Drive();
}

void Session::WakeToEnd() {
  if (!net::EventLoops::Default().Cancel(this)) return;  // not parked: its driver sees stop_
  auto self = std::move(self_);
  task::Go([self] { self->Drive(); });
}

void Session::CloseConn() {
  stop_.store(true, std::memory_order_release);
  // Taken back from its loop before the socket closes, so that the loop never
  // drops a registration by a descriptor number another socket may have now.
  bool parked = net::EventLoops::Default().Cancel(this);
  conn_->Close();
  if (!parked) return;  // not parked: its driver sees stop_ (or the closed socket)
  auto self = std::move(self_);
  task::Go([self] { self->Drive(); });
}

void Session::End() {
  stop_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    dead_ = true;
    for (auto& [id, st] : streams_) {
      st->closed = true;
      st->gone.store(true, std::memory_order_release);
      st->close_code = NGHTTP2_CANCEL;
      st->ctx.Cancel();
      st->Notify();
    }
    streams_.clear();
    hdr_stream_ = nullptr;
    ready_.clear();
    ready_pos_ = 0;
    pending_.clear();
    waiting_.clear();
    free_.clear();
    spare_nodes_.clear();
  }
  net::EventLoops::Default().ForgetClosing(this);
  conn_->Close();
  SetState(ConnState::kClosed);
  if (owner_) UnregisterSession(*owner_, shared_from_this());
}

std::string Base64URLDecode(std::string_view in, bool& ok) {
  ok = true;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-' || c == '+') v = 62;
    else if (c == '_' || c == '/') v = 63;
    else if (c == '=') break;
    else {
      ok = false;
      return {};
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

struct H2Server::State {
  std::mutex mu;
  std::unordered_set<std::shared_ptr<Session>> sessions;
  task::WaitGroup wg;
  bool shutting_down = false;
};

H2Server::H2Server() : st_(std::make_shared<State>()) {}

H2Server::~H2Server() {
  Close();
  st_->wg.Wait();
}

int64_t H2Server::SessionCount() const {
  std::lock_guard lock(st_->mu);
  return static_cast<int64_t>(st_->sessions.size());
}

namespace {
// On the shared state, so that the hooks given to the HTTP/1 server stay safe
// when that server outlives this object.
std::vector<std::shared_ptr<Session>> StopSessions(H2Server::State& st) {
  std::lock_guard lock(st.mu);
  st.shutting_down = true;
  return {st.sessions.begin(), st.sessions.end()};
}

void GoAwayAll(H2Server::State& st) {
  for (auto& s : StopSessions(st)) s->GoAway();
}

void CloseAll(H2Server::State& st) {
  for (auto& s : StopSessions(st)) s->CloseConn();
}

Error WaitAll(H2Server::State& st, const context::Context& ctx) {
  // Sessions end on their own once their streams are done after GOAWAY.
  int64_t interval_ms = 1;
  for (;;) {
    {
      std::lock_guard lock(st.mu);
      if (st.sessions.empty()) return {};
    }
    if (ctx.WaitFor(timeutil::Millisecond * interval_ms)) return ctx.Err();
    interval_ms = std::min<int64_t>(interval_ms * 2, 100);
  }
}
}  // namespace

void H2Server::Shutdown() { GoAwayAll(*st_); }

void H2Server::Close() { CloseAll(*st_); }

Error H2Server::WaitSessions(const context::Context& ctx) { return WaitAll(*st_, ctx); }

namespace {
void RegisterSession(H2Server::State& st, const std::shared_ptr<Session>& s) {
  bool shutting;
  {
    std::lock_guard lock(st.mu);
    st.sessions.insert(s);
    shutting = st.shutting_down;
    st.wg.Add(1);
  }
  if (shutting) s->GoAway();
}

void UnregisterSession(H2Server::State& st, const std::shared_ptr<Session>& s) {
  {
    std::lock_guard lock(st.mu);
    st.sessions.erase(s);
  }
  st.wg.Done();
}

// The HTTP/1 server lets go of the connection as soon as its hook returns, so
// that only the session (known to shutdown from here on) holds it.
void StartSession(H2Server::State& st, const std::shared_ptr<Session>& s) {
  RegisterSession(st, s);
  task::Go([s] { s->Drive(); });
}
}  // namespace

void H2Server::ServeConn(Server& srv, std::shared_ptr<net::Conn> conn,
                         std::shared_ptr<const tls::ConnectionState> tls_state) {
  net::Conn* identity = conn.get();
  Serve(srv, std::move(conn), std::move(tls_state), identity);
}

void H2Server::Serve(Server& srv, std::shared_ptr<net::Conn> conn,
                     std::shared_ptr<const tls::ConnectionState> tls_state, net::Conn* identity) {
  auto s = std::make_shared<Session>(srv, options, conn, std::move(tls_state), st_, identity);
  if (Error e = s->Init()) {
    if (srv.error_log) srv.error_log(e.Message());
    conn->Close();
    return;
  }
  // Driven here until its input is used up, then parked on a loop.
  RegisterSession(*st_, s);
  s->Drive();
}

namespace {
// Answers "Upgrade: h2c" requests by switching the connection to HTTP/2
// with the request as stream 1; everything else goes to the inner handler.
class UpgradeHandler final : public Handler {
 public:
  UpgradeHandler(std::shared_ptr<Handler> inner, Server& srv, H2Server& h2,
                 std::shared_ptr<H2Server::State> st)
      : inner_(std::move(inner)), srv_(srv), h2_(h2), st_(std::move(st)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override {
    // HTTP/2 streams and plain requests only pass through: the upgrade is out
    // of line, so that its large frame stays off their (fibers') stacks.
    if (r.tls == nullptr && r.proto_major == 1 && r.content_length == 0 && Upgrade(w, r)) return;
    inner_->ServeHTTP(w, r);
  }

 private:
  // Switches the connection of an "Upgrade: h2c" request; false when r is
  // none (or its settings do not decode, or the connection cannot be taken).
  [[gnu::noinline]] bool Upgrade(ResponseWriter& w, const Request& r) {
    if (!HasToken(r.header, "Upgrade", "h2c") || !HasToken(r.header, "Connection", "upgrade") ||
        r.header.Values("Http2-Settings").size() != 1) {
      return false;
    }
    bool ok;
    std::string settings = Base64URLDecode(r.header.Get("Http2-Settings"), ok);
    if (!ok) return false;
    auto hj = ResponseController(w).Hijack();
    if (!hj.ok()) return false;
    static constexpr std::string_view k101 =
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
    auto conn = NewReplayConn(hj->conn, std::move(hj->buffered));
    if (!conn->Write(k101.data(), k101.size()).ok()) {
      conn->Close();
      return true;
    }
    (void)conn->SetDeadline(net::Deadline{});
    auto s = std::make_shared<Session>(srv_, h2_.options, conn, nullptr, st_, hj->conn.get());
    if (Error e = s->InitUpgrade(r, settings)) {
      if (srv_.error_log) srv_.error_log(e.Message());
      conn->Close();
      return true;
    }
    StartSession(*st_, s);
    return true;
  }

  std::shared_ptr<Handler> inner_;
  Server& srv_;
  H2Server& h2_;
  std::shared_ptr<H2Server::State> st_;
};
}  // namespace

Error H2Server::ConfigureServer(Server& srv, std::shared_ptr<const tls::Config> tls_config) {
  if (!srv.handler) return errors::New("http2: server has no handler");
  if (tls_config) {
    // ALPN offers what the config lists, nothing added: a server configured
    // for one protocol does not announce the other.
    tls::ConfigPtr c = tls_config;
    if (tls_config->next_protos.empty()) {
      // A copy offering both. It has ticket keys of its own: a caller that
      // rotates keys lists its protocols itself, so that its config is used as it is.
      auto cfg = std::make_shared<tls::Config>(*tls_config);
      cfg->next_protos = {"h2", "http/1.1"};
      c = cfg;
    }
    QUARN_RETURN_IF_ERROR(c->Build());
    // The server runs the handshake on its loops; ALPN then picks the protocol.
    srv.tls_config = c;
    srv.after_handshake = [this, &srv](std::shared_ptr<net::Conn>& conn, ConnInfo& info) {
      if (info.tls->negotiated_protocol != "h2") return true;
      Serve(srv, conn, info.tls, info.accepted.get());
      return false;
    };
  } else if (options.h2c) {
    srv.h2_prior_knowledge = [this, &srv](std::shared_ptr<net::Conn> conn, std::shared_ptr<net::Conn> accepted) {
      Serve(srv, std::move(conn), nullptr, accepted.get());
    };
  }
  if (options.h2c) srv.handler = std::make_shared<UpgradeHandler>(srv.handler, srv, *this, st_);
  // GOAWAY as soon as shutdown starts; the server then waits for the sessions
  // after its own connections, or cuts them on Close.
  std::weak_ptr<State> ws = st_;
  srv.RegisterOnShutdown([ws] {
    if (auto st = ws.lock()) GoAwayAll(*st);
  });
  srv.AddParticipant(Server::Participant{
      [ws](const context::Context& ctx) -> Error {
        auto st = ws.lock();
        if (!st) return {};
        GoAwayAll(*st);
        return WaitAll(*st, ctx);
      },
      [ws] {
        if (auto st = ws.lock()) CloseAll(*st);
      }});
  return {};
}

}  // namespace http
