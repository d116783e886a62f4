#include "modules/quarnhttp/idle_timeout.h"

#include <algorithm>
#include <limits>

#include "platform/errors/errorf.h"
#include "platform/http/feature_cast.h"
#include "platform/http/structured_field.h"
#include "platform/logger/logger.h"
#include "platform/task/blocking.h"
#include "platform/timeutil/coarse_clock.h"

namespace quarnhttp {

namespace {

using Rep = net::Deadline::rep;

// t + ns, saturating at the clock's range: a huge allowance stays far in the future
// instead of wrapping into the past.
net::Deadline SatAdd(net::Deadline t, __int128 ns) {
  __int128 v = static_cast<__int128>(t.time_since_epoch().count()) + ns;
  if (v > std::numeric_limits<Rep>::max()) v = std::numeric_limits<Rep>::max();
  if (v < std::numeric_limits<Rep>::min()) v = std::numeric_limits<Rep>::min();
  return net::Deadline(net::Deadline::duration(static_cast<Rep>(v)));
}

bool IsSet(net::Deadline t) { return t != net::Deadline{}; }

// The write-deadline feature of w, as http::FindWriterFeature finds it. The road asks
// for it on every request, nearly always of the engine's own writer, which is a setter
// itself: found without a search of its classes (FeatureCast); setters further down
// the Unwrap chain are searched for.
http::WriteDeadlineSetter* FindWriteDeadlineSetter(http::ResponseWriter& w) {
  if (auto* setter = http::FeatureCast<http::WriteDeadlineSetter>(w)) return setter;
  return http::FindWriterFeature<http::WriteDeadlineSetter>(w);
}

// The earlier of two deadlines, zero standing for "none".
net::Deadline EarlierSet(net::Deadline a, net::Deadline b) {
  if (!IsSet(a)) return b;
  if (!IsSet(b)) return a;
  return std::min(a, b);
}

void LogFailure(const logger::Logger* log, std::string_view msg, const Error& err) {
  if (log != nullptr) log->Debug(msg, logger::Err(err));
}

}  // namespace

// ---- IdleDeadline ----

net::Deadline IdleDeadline::Next(net::Deadline now) const {
  net::Deadline d;
  if (MinRate <= 0) {
    d = SatAdd(now, Timeout.ns);
  } else {
    // transferred * 1e9 passes 2^63 after about 9.2 GB: computed in 128 bits.
    __int128 allowance = static_cast<__int128>(transferred) * 1'000'000'000 / MinRate;
    d = SatAdd(Start, allowance + Timeout.ns);
  }
  if (IsSet(HardDeadline) && d > HardDeadline) d = HardDeadline;
  return d;
}

IdleOverride IdleDeadline::Override(timeutil::Duration timeout, int64_t min_rate, net::Deadline now) {
  IdleOverride rec{*this, now};
  Start = now;
  Timeout = timeout;
  MinRate = min_rate;
  transferred = 0;
  return rec;
}

IdleDeadline IdleDeadline::Restore(const IdleOverride& rec, net::Deadline now) {
  IdleDeadline d = rec.prev;
  d.Start += now - rec.at;
  return d;
}

// ---- IdleTimeoutReader ----

IdleTimeoutReader::IdleTimeoutReader(std::shared_ptr<http::Body> body, http::ResponseWriter& ctrl_writer,
                                     IdleDeadline deadline, const logger::Logger* logger, bool drain_deadline,
                                     bool clear_between_reads)
    : body_(std::move(body)),
      ctrl_(ctrl_writer),
      logger_(logger),
      drain_deadline_(drain_deadline),
      clear_between_reads_(clear_between_reads),
      deadline_(deadline) {}

IdleTimeoutReader::~IdleTimeoutReader() = default;

net::Deadline IdleTimeoutReader::Ceiling() const { return EarlierSet(deadline_.HardDeadline, handler_deadline_); }

bool IdleTimeoutReader::Install(net::Deadline t, std::string_view msg) {
  if (Error e = ctrl_.SetReadDeadline(t)) {
    unsupported_ = true;
    LogFailure(logger_, msg, e);
    return false;
  }
  installed_ = t;
  return true;
}

void IdleTimeoutReader::ArmIdle(std::string_view msg) {
  net::Deadline d = deadline_.Next(net::Clock::now());
  if (IsSet(handler_deadline_) && handler_deadline_ < d) d = handler_deadline_;
  if (Install(d, msg)) armed_ = Armed::kIdle;
}

void IdleTimeoutReader::Release() {
  if (armed_ != Armed::kIdle || unsupported_) return;
  net::Deadline c = Ceiling();
  // An expired ceiling must keep failing reads: leave the idle deadline.
  if (IsSet(c) && c <= net::Clock::now()) return;
  if (Install(c, "could not release read deadline")) armed_ = IsSet(c) ? Armed::kCeiling : Armed::kNone;
}

bool IdleTimeoutReader::KeepExpired(net::Deadline now) const {
  return drain_deadline_ && IsSet(installed_) && installed_ <= now && terminal_err_ && net::IsTimeout(terminal_err_);
}

void IdleTimeoutReader::Clear() {
  if (armed_ == Armed::kNone || unsupported_ || KeepExpired(net::Clock::now())) return;
  if (Install(net::Deadline{}, "could not clear read deadline")) armed_ = Armed::kNone;
}

bool IdleTimeoutReader::CanRearm() const {
  return armed_ == Armed::kIdle && !finished_ && !unsupported_ && !terminal_err_;
}

bool IdleTimeoutReader::BeforeRead() {
  std::lock_guard lock(mu_);
  if (terminal_err_) return false;
  if (!finished_ && !unsupported_) ArmIdle("could not set read deadline");
  reading_ = true;
  return true;
}

void IdleTimeoutReader::AfterRead(size_t n, const Error* err) {
  std::lock_guard lock(mu_);
  reading_ = false;
  if (err != nullptr) {
    terminal_err_ = *err;
    if (!finished_) Clear();
    return;
  }
  deadline_.transferred += static_cast<int64_t>(n);
  if (clear_between_reads_ && !finished_) Release();
}

Result<size_t> IdleTimeoutReader::Read(char* buf, size_t len) {
  if (!BeforeRead()) {
    std::lock_guard lock(mu_);
    return terminal_err_;
  }
  Result<size_t> n = body_->Read(buf, len);
  if (!n.ok()) {
    AfterRead(0, &n.error());
  } else {
    AfterRead(*n, nullptr);
  }
  return n;
}

// Each call of the sink is one read: a splice returns, as a read does, with
// what came, so the deadline moves on with every arrival.
class IdleTimeoutReader::TimedSink final : public http::BodySplicer {
 public:
  TimedSink(IdleTimeoutReader& r, http::BodySplicer& sink) : r_(r), sink_(sink) {}
  net::SpliceResult SpliceBody(net::Conn& src, int64_t len) override {
    if (!r_.BeforeRead()) {
      net::SpliceResult res;
      std::lock_guard lock(r_.mu_);
      res.err = r_.terminal_err_;
      res.source_failed = true;
      return res;
    }
    net::SpliceResult res = sink_.SpliceBody(src, len);
    // The end or failure is the body's, told by the source: only the bytes count here.
    r_.AfterRead(res.n, nullptr);
    return res;
  }

 private:
  IdleTimeoutReader& r_;
  http::BodySplicer& sink_;
};

net::SpliceResult IdleTimeoutReader::SpliceRest(http::BodySplicer& sink) {
  http::SpliceSource* in = http::AsSpliceSource(*body_);
  if (in == nullptr) return http::NotSpliced();
  {
    std::lock_guard lock(mu_);
    if (terminal_err_) {
      net::SpliceResult res;
      res.err = terminal_err_;
      res.source_failed = true;
      return res;
    }
  }
  TimedSink timed(*this, sink);
  net::SpliceResult res = in->SpliceRest(timed);
  if (res.err && !http::Refused(res) && res.source_failed) AfterRead(0, &res.err);
  return res;
}

bool IdleTimeoutReader::ReadsOnFibers() const {
  return http::ReadsOnFibers(*body_);
}

Error IdleTimeoutReader::SetReadDeadline(net::Deadline t) {
  std::lock_guard lock(mu_);
  net::Deadline old = handler_deadline_;
  handler_deadline_ = t;
  net::Deadline c = Ceiling();
  // A running read keeps its idle deadline unless the handler's is earlier.
  bool keep_running = (reading_ && armed_ == Armed::kIdle) || KeepExpired(net::Clock::now());
  net::Deadline d = keep_running ? EarlierSet(installed_, c) : c;
  if (Error e = ctrl_.SetReadDeadline(d)) {
    handler_deadline_ = old;
    return e;
  }
  installed_ = d;
  if (!keep_running) armed_ = IsSet(d) ? Armed::kCeiling : Armed::kNone;
  return {};
}

void IdleTimeoutReader::HandlerDone() {
  std::lock_guard lock(mu_);
  if (finished_) return;
  if (terminal_err_) {
    Clear();
  } else if (drain_deadline_ && armed_ != Armed::kIdle && !unsupported_) {
    // The server drains an unread body after the handler: bound that too.
    ArmIdle("could not set final read deadline");
  } else if (armed_ == Armed::kCeiling) {
    Clear();
  }
  finished_ = true;
}

RestoreFunc IdleTimeoutReader::Override(timeutil::Duration timeout, int64_t min_rate) {
  std::lock_guard lock(mu_);
  IdleOverride rec = deadline_.Override(timeout, min_rate, net::Clock::now());
  if (CanRearm()) ArmIdle("could not set read deadline");
  return [this, rec] {
    std::lock_guard lock(mu_);
    deadline_ = IdleDeadline::Restore(rec, net::Clock::now());
    if (CanRearm()) ArmIdle("could not set read deadline");
  };
}

IdleDeadline IdleTimeoutReader::DeadlineCopy() const {
  std::lock_guard lock(mu_);
  return deadline_;
}

net::Deadline IdleTimeoutReader::Installed() const {
  std::lock_guard lock(mu_);
  return installed_;
}

// ---- IdleTimeoutWriter ----

IdleTimeoutWriter::IdleTimeoutWriter(http::ResponseWriter& w, http::ResponseWriter& ctrl_writer,
                                     IdleDeadline deadline, int64_t max_chunk, const logger::Logger* logger,
                                     bool clear_between_writes)
    : ResponseWriterWrapper(w),
      ctrl_writer_(ctrl_writer),
      deadline_(deadline),
      max_chunk_(max_chunk),
      logger_(logger),
      clear_between_writes_(clear_between_writes) {}

net::Deadline IdleTimeoutWriter::Ceiling() const { return EarlierSet(deadline_.HardDeadline, handler_deadline_); }

Error IdleTimeoutWriter::SetBelow(net::Deadline t) {
  if (!setter_found_) {
    setter_ = FindWriteDeadlineSetter(ctrl_writer_);
    setter_found_ = true;
  }
  if (setter_ == nullptr) return Errorf("%w", http::ErrNotSupported());
  return setter_->SetWriteDeadline(t);
}

bool IdleTimeoutWriter::Install(net::Deadline t, std::string_view msg) {
  if (Error e = SetBelow(t)) {
    unsupported_ = true;
    LogFailure(logger_, msg, e);
    return false;
  }
  return true;
}

void IdleTimeoutWriter::Reset() {
  if (unsupported_) return;
  // Every write resets the deadline: the coarse clock keeps that cheap.
  net::Deadline d = deadline_.Next(timeutil::CoarseNow());
  if (IsSet(handler_deadline_) && handler_deadline_ < d) d = handler_deadline_;
  if (Install(d, "could not set write deadline")) deadline_set_ = true;
}

void IdleTimeoutWriter::Clear() {
  if (!clear_between_writes_ || !deadline_set_ || unsupported_) return;
  net::Deadline c = Ceiling();
  if (IsSet(c) && c <= net::Clock::now()) return;
  if (Install(c, "could not clear write deadline")) deadline_set_ = false;
}

Result<size_t> IdleTimeoutWriter::Write(std::string_view data) {
  // An empty write still sends the header; nothing to time.
  if (data.empty()) return w_->Write(data);
  const size_t chunk = static_cast<size_t>(ChunkSize());
  size_t total = 0;
  while (total < data.size()) {
    Reset();
    Result<size_t> n = w_->Write(data.substr(total, chunk));
    if (!n.ok()) return n.error();
    total += *n;
    deadline_.transferred += static_cast<int64_t>(*n);
    if (*n > 0) unflushed_ = true;
  }
  Clear();
  return total;
}

Result<int64_t> IdleTimeoutWriter::SendFile(int fd, int64_t offset, int64_t len) {
  if (len <= 0) return http::SendFileRange(*w_, fd, offset, len);
  // Chunks are copied when the writer below cannot send files: a large file is long
  // work for a loop, though no single chunk is.
  http::FileSender* direct = http::AsFileSender(*w_);
  if (len > http::kInlineFileBytes && direct == nullptr) task::BeforeLongWork();
  const int64_t chunk = ChunkSize();
  int64_t done = 0;
  while (done < len) {
    // What the connection takes at once goes in one call: with no wait there is no
    // deadline at stake. The chunks, each under a fresh deadline, carry the rest.
    if (direct != nullptr) {
      Result<int64_t> n = direct->SendFileNoWait(fd, offset + done, len - done);
      if (!n.ok() && !errors::Is(n.error(), http::ErrNotSupported())) {
        Clear();
        return n.error();
      }
      if (!n.ok()) {
        direct = nullptr;
      } else if (*n > 0) {
        done += *n;
        deadline_.transferred += *n;
        unflushed_ = true;
        continue;
      }
    }
    Reset();
    Result<int64_t> n = http::SendFileRange(*w_, fd, offset + done, std::min(chunk, len - done));
    if (!n.ok()) {
      Clear();
      return n.error();
    }
    done += *n;
    deadline_.transferred += *n;
    if (*n > 0) unflushed_ = true;
  }
  Clear();
  return done;
}

net::SpliceResult IdleTimeoutWriter::SpliceBody(net::Conn& src, int64_t len) {
  const int64_t chunk = ChunkSize();
  net::SpliceResult total;
  http::BodySplicer* below = http::AsBodySplicer(*w_);
  if (below == nullptr) {
    total.err = http::ErrNotSupported();
    return total;
  }
  for (;;) {
    Reset();
    const int64_t want = len < 0 ? chunk : std::min(chunk, len - static_cast<int64_t>(total.n));
    net::SpliceResult r = below->SpliceBody(src, want);
    if (r.n == 0 && errors::Is(r.err, http::ErrNotSupported())) {
      Clear();
      if (total.n == 0) return r;
      // The writer below took the first chunks: it takes them all.
      total.err = errors::New("splice: refused mid-body");
      return total;
    }
    total.n += r.n;
    deadline_.transferred += static_cast<int64_t>(r.n);
    if (r.n > 0) unflushed_ = true;
    if (r.err || (len >= 0 && static_cast<int64_t>(total.n) >= len)) {
      total.err = std::move(r.err);
      total.source_failed = r.source_failed;
      Clear();
      return total;
    }
  }
}

Error IdleTimeoutWriter::FlushError() {
  Reset();
  if (Error e = http::ResponseController(*w_).Flush()) return e;
  unflushed_ = false;
  Clear();
  return {};
}

Error IdleTimeoutWriter::SetWriteDeadline(net::Deadline t) {
  if (Error e = SetBelow(t)) return e;
  handler_deadline_ = t;
  return {};
}

void IdleTimeoutWriter::HandlerDone() {
  // The server flushes what is left after the handler: give that a deadline,
  // unless the writer below sends the rest under a deadline of its own (an
  // HTTP/2 stream; a writer that wrote has been looked up by now).
  if (!clear_between_writes_ || !unflushed_ || deadline_set_) return;
  if (setter_ != nullptr && !setter_->DeadlineBoundsFinalFlush()) return;
  Reset();
}

RestoreFunc IdleTimeoutWriter::Override(timeutil::Duration timeout, int64_t min_rate, int64_t max_chunk) {
  IdleOverride rec = deadline_.Override(timeout, min_rate, net::Clock::now());
  int64_t old_chunk = max_chunk_;
  if (max_chunk > 0) max_chunk_ = max_chunk;
  if (deadline_set_) Reset();
  return [this, rec, old_chunk] {
    deadline_ = IdleDeadline::Restore(rec, net::Clock::now());
    max_chunk_ = old_chunk;
    if (deadline_set_) Reset();
  };
}

// ---- IsIncremental ----

bool IsIncremental(const http::Header& header) {
  constexpr std::string_view kKey = "Incremental";
  // Almost no message has the field: found without building anything.
  const http::Header::Field* only = nullptr;
  int count = 0;
  for (size_t i = 0; i < header.Size(); i++) {
    const http::Header::Field& f = header.At(i);
    if (f.no_values || std::string_view(f.key) != kKey) continue;
    if (count++ == 0) only = &f;
  }
  if (count == 0) return false;
  if (count == 1 && only->value == "?1") return true;
  std::string joined;
  count = 0;
  for (size_t i = 0; i < header.Size(); i++) {
    const http::Header::Field& f = header.At(i);
    if (f.no_values || std::string_view(f.key) != kKey) continue;
    if (count++ > 0) joined += ", ";
    joined += f.value;
  }
  Result<sf::Item> item = sf::ParseItem(joined);
  return item.ok() && item->value.type == sf::BareItem::kBoolean && item->value.boolean;
}

}  // namespace quarnhttp
