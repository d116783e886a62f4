// Writing the upstream's response: header fields, Via, the body copied with
// flushing as the response calls for, and trailers (upgrades: upgrade.cpp).

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstring>
#include <vector>

#include "modules/quarnhttp/expression.h"
#include "modules/quarnhttp/idle_timeout.h"
#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/reverseproxy/body.h"
#include "modules/quarnhttp/reverseproxy/reverseproxy.h"
#include "modules/quarnhttp/reverseproxy/values.h"
#include "platform/errors/errorf.h"
#include "platform/http/body_splice.h"
#include "platform/http/token.h"
#include "platform/memory/same_bytes.h"
#include "platform/memory/spare_buffers.h"
#include "platform/net/conn.h"
#include "platform/task/fiber.h"
#include "platform/task/pool.h"
#include "platform/task/timer.h"

namespace reverseproxy {

namespace {

using Clock = std::chrono::steady_clock;

bool isResponsePlaceholder(std::string_view name) {
  return name.empty() || name == "http.reverse_proxy.status_code" || name == "http.reverse_proxy.status_text" ||
         name == "http.reverse_proxy.upstream.latency" || name == "http.reverse_proxy.upstream.latency_ms" ||
         name.rfind("http.reverse_proxy.header.", 0) == 0;
}

// A copy buffer borrowed from the thread's spares, and lent back while the
// copy waits for a slow upstream. Borrowed and given back in any order:
// copies parked on one thread's fibers interleave. It starts at the spares'
// size; a body whose reads fill it (it comes fast) goes on in larger reads.
class CopyBuffer {
 public:
  static constexpr size_t kSmall = memory::SpareBuffers::kSize;
  static constexpr size_t kLarge = 256 << 10;
  // large: the body is known to be larger than the small size.
  explicit CopyBuffer(bool large) : large_(large) {}
  ~CopyBuffer() { Release(); }
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;
  char* data() {
    if (!p_) p_ = large_ ? TakeLarge() : memory::SpareBuffers::Take();
    return p_.get();
  }
  size_t size() const { return large_ ? kLarge : kSmall; }
  // A read filled the buffer: the next ones take the larger size (unless
  // the client proved slow).
  void Filled() {
    if (large_ || slow_) return;
    Release();
    large_ = true;
  }
  bool large() const { return large_; }
  // The client takes the bytes slower than they come: the copy may wait in
  // its writes with the buffer full, so it keeps to the small size (the
  // thousands of slow downloads a proxy may carry hold no large ones).
  void SlowClient() {
    slow_ = true;
    if (!large_) return;
    Release();
    large_ = false;
  }
  void Release() {
    if (!p_) return;
    if (large_) {
      GiveLarge(std::move(p_));
    } else {
      memory::SpareBuffers::Give(std::move(p_));
    }
  }

 private:
  static constexpr size_t kKeepLarge = 8;
  static std::vector<std::unique_ptr<char[]>>& LargeSpares() {
    thread_local std::vector<std::unique_ptr<char[]>> v;
    return v;
  }
  static std::unique_ptr<char[]> TakeLarge() {
    auto& v = LargeSpares();
    if (v.empty()) return std::unique_ptr<char[]>(new char[kLarge]);
    auto b = std::move(v.back());
    v.pop_back();
    return b;
  }
  static void GiveLarge(std::unique_ptr<char[]> b) {
    auto& v = LargeSpares();
    if (v.size() < kKeepLarge) v.push_back(std::move(b));
  }

  std::unique_ptr<char[]> p_;
  bool large_ = false;
  bool slow_ = false;
};

// A write of a large piece that takes longer than this waited for the client.
constexpr auto kSlowWrite = std::chrono::milliseconds(2);

const Error& errClientWrite() {
  static const Error e = errors::New("writing");
  return e;
}

}  // namespace

bool matcherSetReferencesResponse(const quarnhttp::MatcherSet& set) {
  for (const auto& m : set.matchers) {
    auto* expr = dynamic_cast<quarnhttp::MatchExpression*>(m.module.get());
    if (!expr) continue;
    for (const std::string& p : expr->Placeholders()) {
      if (isResponsePlaceholder(p)) return true;
    }
  }
  return false;
}

timeutil::Duration Handler::flushInterval(const http::Request& req, const http::Response& res,
                                          bool incremental) const {
  (void)req;
  std::string_view ct = res.header.GetCanonical("Content-Type");
  std::string_view mt = ct.substr(0, ct.find(';'));
  while (!mt.empty() && mt.back() == ' ') mt.remove_suffix(1);
  if (incremental || http::EqualFold(mt, "text/event-stream") || res.content_length == -1) {
    return timeutil::Duration{-1};
  }
  // A bidirectional stream: an HTTP/2 request of unknown length answered with a stream.
  if (req.proto_major == 2 && req.content_length == -1 && res.content_length == -1) return timeutil::Duration{-1};
  return FlushInterval;
}

Error Handler::copyResponse(http::ResponseWriter& w, http::Body& body, timeutil::Duration flush,
                            int64_t length) {
  // Raw bytes from a plain upstream socket to a plain client socket, through
  // writers that pass them on unchanged, go by splice: every byte is sent as
  // it comes, which keeps any flush interval. Anything else is copied.
  if (auto* from = http::AsSpliceableBody(body)) {
    if (auto* to = http::AsBodySplicer(w)) {
      net::SpliceResult s = from->SpliceTo(w, *to);
      if (!errors::Is(s.err, http::ErrNotSupported())) {
        if (s.source_failed) {
          if (errors::Is(s.err, net::ErrEOF())) return {};
          return Errorf("reading: %w", s.err);
        }
        // The client's side failed, or refused after taking part of it.
        return errors::Join({errClientWrite(), s.err ? s.err : errors::New("short write")});
      }
    }
  }
  CopyBuffer buf(length > static_cast<int64_t>(CopyBuffer::kSmall));
  http::ResponseController rc(w);
  Clock::time_point lastFlush = Clock::now();
  bool pending = false;
  // Flushing after every write waits only for reads that wait: what the next
  // read gives at once goes out with it (a body read to its end goes out with
  // the end of the response).
  const auto* ready = flush.ns < 0 ? dynamic_cast<const ReadyBody*>(&body) : nullptr;
  bool deferred = false;
  for (;;) {
    Result<size_t> r = size_t{0};
    if (body.WouldWait()) {
      // What is at hand is taken without a wait; else thousands of slow
      // streams hold no copy buffer while they wait.
      r = body.ReadNoWait(buf.data(), buf.size());
      if (r.ok() && *r == 0) {
        buf.Release();
        body.AwaitInput();
        r = body.Read(buf.data(), buf.size());
      }
    } else {
      r = body.Read(buf.data(), buf.size());
    }
    if (!r.ok()) {
      if (errors::Is(r.error(), net::ErrEOF())) {
        if (pending && flush.ns != 0 && !deferred) (void)rc.Flush();
        return {};
      }
      return Errorf("reading: %w", r.error());
    }
    if (*r == 0) continue;
    const bool timed = buf.large();
    const Clock::time_point before = timed ? Clock::now() : Clock::time_point{};
    auto wr = w.Write(std::string_view(buf.data(), *r));
    if (!wr.ok()) return errors::Join({errClientWrite(), wr.error()});
    if (*wr < *r) return errors::New("short write");
    if (timed && Clock::now() - before > kSlowWrite) {
      buf.SlowClient();
    } else if (*r == buf.size()) {
      buf.Filled();
    }
    pending = true;
    if (flush.ns < 0) {
      deferred = ready != nullptr && ready->ReadReady();
      if (!deferred) {
        (void)rc.Flush();
        pending = false;
      }
    } else if (flush.ns > 0 && Clock::now() - lastFlush >= std::chrono::nanoseconds(flush.ns)) {
      (void)rc.Flush();
      lastFlush = Clock::now();
      pending = false;
    }
  }
}

Error Handler::finalizeResponse(http::ResponseWriter& w, http::Request& req, http::Response& res,
                                quarn::Replacer& repl, Clock::time_point start, const roundTripLogger& log,
                                ProxyValues* values) {
  if (values == nullptr) values = &*repl.Source<ProxyValues>(kProxyValuesPrefix);
  bool wasIncremental = quarnhttp::IsIncremental(res.header);
  // Put back after the strip below: a switch's only.
  std::string upgrade(res.status_code == 101 ? res.header.GetCanonical("Upgrade") : std::string_view());
  // The header is changed in place only for an upgrade or the response's header
  // operations (the placeholders keep it as it came); otherwise its end-to-end
  // fields are copied as they stand.
  const bool inPlace = res.status_code == 101 || (Headers && Headers->Response);
  if (inPlace) {
    repl.Source(values)->OwnHeader();
    stripHopByHopHeaders(res.header);
  }

  if (res.status_code == 101) {
    if (!upgrade.empty()) {
      res.header.Set("Upgrade", upgrade);
      res.header.Set("Connection", "Upgrade");
    }
    // The copies run on this request's loop (as fibers) when they can, else on
    // threads; wg waits for the ones on threads.
    task::WaitGroup wg;
    handleUpgradeResponse(log.get(), wg, w, req, res);
    wg.Wait();
    return {};
  }

  http::Header& out = w.Header();
  // Keys are canonical: compared as they are.
  out.DeleteIf([](std::string_view k) { return k == "Server"; });
  const std::string_view protoName = std::string_view(res.proto).substr(0, 5);
  const bool httpProto =
      memory::SameText(protoName, "HTTP/") || (protoName.size() == 5 && http::EqualFold(protoName, "HTTP/"));
  if (httpProto || res.proto.find('/') == std::string::npos) {
    out.AddCanonical("Via", viaValue(res.proto_major, res.proto_minor));
  } else {
    // Another protocol names itself: "SHTTP/1.3 Quarn".
    std::string via = res.proto.substr(0, res.proto.find('/') + 1);
    via += viaValue(res.proto_major, res.proto_minor);
    out.AddCanonical("Via", via);
  }

  applyResponseHeaderOps(res, repl);

  bool hasBody = req.method != "HEAD" && res.content_length != 0 && res.body &&
                 !http::NoBody::Is(res.body.get());
  bool connectOK = req.method == "CONNECT" && res.status_code >= 200 && res.status_code < 300;
  bool bodyStatus = !(res.status_code < 200 || res.status_code == 204 || res.status_code == 205 ||
                      res.status_code == 304);
  if (hasBody && !connectOK && bodyStatus && ResponseBuffers != 0 &&
      (wasIncremental || quarnhttp::IsIncremental(res.header))) {
    (void)res.body->Close();
    Error e = refuseIncremental(w, &res.header);
    return errors::WithDetail(e.Message(), roundtripSucceededError{}, {e});
  }

  if (inPlace) {
    copyHeader(out, res.header);
  } else {
    copyEndToEndHeader(out, res.header);
  }
  size_t announced = 0;
  if (!res.trailer.empty()) {
    std::vector<std::string> keys = res.trailer.Keys();
    std::string list;
    for (const std::string& k : keys) {
      if (!list.empty()) list += ", ";
      list += k;
    }
    out.Add("Trailer", list);
    announced = keys.size();
  }
  w.WriteHeader(res.status_code);
  if (VerboseLogs) log.get().Debug("wrote header");

  Error copyErr = copyResponse(w, *res.body, flushInterval(req, res, wasIncremental), res.content_length);
  Error closeErr = res.body->Close();
  if (VerboseLogs || closeErr) log.get().Debug("closed response body from upstream", logger::Err(closeErr));
  if (copyErr) {
    log.get().Warn("aborting with incomplete response", logger::Err(copyErr));
    (void)http::ResponseController(w).Flush();
    auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    repl.Source(values)->SetUpstreamDuration(timeutil::Duration{d});
    http::Abort();
  }
  if (!res.trailer.empty()) (void)http::ResponseController(w).Flush();
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  repl.Source(values)->SetUpstreamDuration(timeutil::Duration{d});

  if (!res.trailer.empty()) {
    std::vector<std::string> keys = res.trailer.Keys();
    if (keys.size() == announced) {
      // Declared trailers: setting them now sends them after the body.
      for (size_t i = 0; i < res.trailer.Size(); i++) {
        const auto& f = res.trailer.At(i);
        if (f.no_values) continue;
        if (out.IsEmptyMarker(f.key)) out.Del(f.key);
        out.AddCanonical(f.key, f.value);
      }
    } else {
      for (size_t i = 0; i < res.trailer.Size(); i++) {
        const auto& f = res.trailer.At(i);
        if (!f.no_values) out.Add(std::string(http::kTrailerPrefix) + f.key, f.value);
      }
    }
  }
  return {};
}

}  // namespace reverseproxy
