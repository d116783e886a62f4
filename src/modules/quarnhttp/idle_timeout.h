#pragma once
// Idle and minimum-rate timeouts for reading a request body and writing a response.
// The wrappers keep the connection's (or stream's) read and write deadlines through a
// ResponseController over the writer the request road received: a plain idle timeout
// moves the deadline forward with every read or write; a minimum rate makes it follow
// the bytes moved since the start. Deadlines never pass the hard deadline (the server's
// read_timeout / write_timeout) nor one a handler set.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "modules/quarnhttp/responsewriter.h"
#include "platform/http/body_splice.h"
#include "platform/errors/result.h"
#include "platform/http/header.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/net/conn.h"
#include "platform/timeutil/duration.h"

namespace logger {
class Logger;
}

namespace quarnhttp {

// Puts the state an override replaced back.
using RestoreFunc = std::function<void()>;

struct IdleOverride;

struct IdleDeadline {
  net::Deadline Start{};         // when the current allowance began
  timeutil::Duration Timeout;    // idle allowance (the slack under a minimum rate)
  int64_t MinRate = 0;           // bytes per second; 0 or less: none
  net::Deadline HardDeadline{};  // never exceeded; zero: none
  int64_t transferred = 0;       // bytes moved since Start

  // The deadline for the next read or write. Far-away results saturate instead of
  // overflowing (a large transfer at a low rate stays in the future).
  net::Deadline Next(net::Deadline now) const;

  // Restarts the allowance at now with the new timeout and rate (hard deadline kept).
  IdleOverride Override(timeutil::Duration timeout, int64_t min_rate, net::Deadline now);
  // The state before the override, its start moved later by the time the override lasted.
  static IdleDeadline Restore(const IdleOverride& rec, net::Deadline now);
};

// What an override replaced, and when.
struct IdleOverride {
  IdleDeadline prev;
  net::Deadline at{};
};

// The request body with an idle deadline armed for every read. Safe to use from several
// tasks (a handler's read and its deadline calls); the lock is not held while the
// body below is read.
class IdleTimeoutReader final : public http::Body, public http::SpliceSource {
 public:
  // ctrl_writer: the writer whose connection or stream the deadlines apply to (the one
  // the road received, below any readDeadlineWriter). logger may be null.
  IdleTimeoutReader(std::shared_ptr<http::Body> body, http::ResponseWriter& ctrl_writer, IdleDeadline deadline,
                    const logger::Logger* logger, bool drain_deadline, bool clear_between_reads);
  ~IdleTimeoutReader() override;

  Result<size_t> Read(char* buf, size_t len) override;
  // The body below's splice, each of its waits under the deadline a read would have.
  net::SpliceResult SpliceRest(http::BodySplicer& sink) override;
  // Its lock is never held across a read.
  bool ReadsOnFibers() const override;
  Error Close() override { return body_->Close(); }

  // A handler's read deadline (zero clears it): it shortens a running idle deadline,
  // and stands between reads.
  Error SetReadDeadline(net::Deadline t);
  // The handler chain returned: arms the deadline for draining an unread body, or
  // clears what is installed. Runs once.
  void HandlerDone();
  // New idle settings for the rest of the request (a route's timeouts).
  RestoreFunc Override(timeutil::Duration timeout, int64_t min_rate);

  const std::shared_ptr<http::Body>& Inner() const { return body_; }
  // For tests.
  IdleDeadline DeadlineCopy() const;
  net::Deadline Installed() const;

 private:
  class TimedSink;
  // Read's bookkeeping around the read below: before it (false: fail with
  // terminal_err_), and after it with what it moved or its error.
  bool BeforeRead();
  void AfterRead(size_t n, const Error* err);

  enum class Armed { kNone, kIdle, kCeiling };
  // All under mu_.
  bool Install(net::Deadline t, std::string_view msg);
  void ArmIdle(std::string_view msg);
  void Release();
  void Clear();
  net::Deadline Ceiling() const;
  bool KeepExpired(net::Deadline now) const;
  bool CanRearm() const;

  std::shared_ptr<http::Body> body_;
  http::ResponseController ctrl_;
  const logger::Logger* logger_;
  bool drain_deadline_;
  bool clear_between_reads_;

  mutable std::mutex mu_;
  IdleDeadline deadline_;
  bool unsupported_ = false;
  Armed armed_ = Armed::kNone;
  net::Deadline installed_{};
  bool reading_ = false;
  bool finished_ = false;
  Error terminal_err_;
  net::Deadline handler_deadline_{};
};

// The response writer with an idle deadline for every chunk it writes. Used only by the
// task writing the response (no lock).
class IdleTimeoutWriter final : public ResponseWriterWrapper,
                                public http::Flusher,
                                public http::WriteDeadlineSetter,
                                public http::BodySplicer {
 public:
  // Writes go to w; deadlines apply through ctrl_writer (w itself unless a wrapper
  // between them must be skipped). max_chunk <= 0 means 65536.
  IdleTimeoutWriter(http::ResponseWriter& w, http::ResponseWriter& ctrl_writer, IdleDeadline deadline,
                    int64_t max_chunk, const logger::Logger* logger, bool clear_between_writes);

  Result<size_t> Write(std::string_view data) override;
  // The file in chunks, each under a fresh deadline, zero-copy where the writer can.
  Result<int64_t> SendFile(int fd, int64_t offset, int64_t len) override;
  // Spliced in chunks as Write writes them, each under a fresh deadline.
  net::SpliceResult SpliceBody(net::Conn& src, int64_t len) override;
  Error FlushError() override;
  // A handler's write deadline.
  Error SetWriteDeadline(net::Deadline t) override;
  void HandlerDone();
  // max_chunk > 0 replaces the chunk size until the restore.
  RestoreFunc Override(timeutil::Duration timeout, int64_t min_rate, int64_t max_chunk);

  const IdleDeadline& Deadline() const { return deadline_; }
  int64_t MaxChunk() const { return max_chunk_; }

 private:
  int64_t ChunkSize() const { return max_chunk_ > 0 ? max_chunk_ : 65536; }
  void Reset();
  void Clear();
  net::Deadline Ceiling() const;
  bool Install(net::Deadline t, std::string_view msg);
  // Sets the deadline on the connection or stream below.
  Error SetBelow(net::Deadline t);

  // The setter below ctrl_writer, found on first use: every chunk sets a deadline,
  // and the chain of writers below does not change.
  http::ResponseWriter& ctrl_writer_;
  http::WriteDeadlineSetter* setter_ = nullptr;
  bool setter_found_ = false;
  IdleDeadline deadline_;
  int64_t max_chunk_;
  const logger::Logger* logger_;
  bool clear_between_writes_;
  bool unsupported_ = false;
  bool deadline_set_ = false;
  bool unflushed_ = false;
  net::Deadline handler_deadline_{};
};

// Sits above the writer the road received when the body is read through an
// IdleTimeoutReader: a handler's read deadline (through ResponseController) goes to the
// reader, which keeps it in its own arithmetic.
class ReadDeadlineWriter final : public ResponseWriterWrapper,
                                 public http::ReadDeadlineSetter,
                                 public http::BodySplicer {
 public:
  ReadDeadlineWriter(http::ResponseWriter& w, IdleTimeoutReader& reader) : ResponseWriterWrapper(w), reader_(reader) {}
  Error SetReadDeadline(net::Deadline t) override { return reader_.SetReadDeadline(t); }
  net::SpliceResult SpliceBody(net::Conn& src, int64_t len) override { return SpliceBelow(*w_, src, len); }

 private:
  IdleTimeoutReader& reader_;
};

// Whether the request asks for incremental delivery: its "Incremental" field is the
// structured-field boolean true.
bool IsIncremental(const http::Header& header);

}  // namespace quarnhttp
