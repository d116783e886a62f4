#include "modules/quarnhttp/responsewriter.h"

#include <atomic>
#include <typeinfo>

#include "modules/quarnhttp/idle_timeout.h"
#include "platform/errors/errorf.h"
#include "platform/net/wrapper.h"

namespace quarnhttp {

const Error& ErrMethodUnsupported() {
  static const Error e = errors::New("method not implemented");
  return e;
}

Result<int64_t> ResponseWriterWrapper::SendFile(int fd, int64_t offset, int64_t len) {
  return http::SendFileRange(*w_, fd, offset, len);
}

Error ResponseWriterWrapper::Push(std::string_view target, const http::PushOptions* opts) {
  if (auto* p = http::FindWriterFeature<http::Pusher>(*w_)) return p->Push(target, opts);
  return ErrMethodUnsupported();
}

// ---- ResponseRecorder ----

struct ResponseRecorder::HijackCounts {
  std::atomic<int64_t> written{0};
  std::atomic<int64_t> read{0};
};

namespace {

// A hijacked connection that keeps counting its reads and writes into a block it shares
// with the recorder (the connection may outlive the recorder). Reads and writes may
// run on two tasks at once.
class HijackedConn final : public net::ConnWrapper {
 public:
  HijackedConn(std::shared_ptr<net::Conn> inner, std::shared_ptr<ResponseRecorder::HijackCounts> counts)
      : ConnWrapper(std::move(inner)), counts_(std::move(counts)) {}

  Result<size_t> Read(char* buf, size_t len) override { return CountRead(inner_->Read(buf, len)); }
  Result<size_t> ReadAvailable(char* buf, size_t len) override {
    return CountRead(inner_->ReadAvailable(buf, len));
  }
  Result<size_t> Write(const char* buf, size_t len) override { return CountWrite(inner_->Write(buf, len)); }
  Result<size_t> WriteV(const std::string_view* bufs, size_t count) override {
    return CountWrite(inner_->WriteV(bufs, count));
  }
  Result<size_t> WriteFinal(const std::string_view* bufs, size_t count) override {
    return CountWrite(inner_->WriteFinal(bufs, count));
  }
  Result<size_t> SendFile(int fd, int64_t offset, size_t len) override {
    return CountWrite(inner_->SendFile(fd, offset, len));
  }
  Result<size_t> SendFileNoWait(int fd, int64_t offset, size_t len) override {
    return CountWrite(inner_->SendFileNoWait(fd, offset, len));
  }
  void LocalAddrString(std::string& out) const override { inner_->LocalAddrString(out); }
  void RemoteAddrString(std::string& out) const override { inner_->RemoteAddrString(out); }

 private:
  Result<size_t> CountRead(Result<size_t> n) {
    if (n.ok()) counts_->read.fetch_add(static_cast<int64_t>(*n), std::memory_order_relaxed);
    return n;
  }
  Result<size_t> CountWrite(Result<size_t> n) {
    if (n.ok()) counts_->written.fetch_add(static_cast<int64_t>(*n), std::memory_order_relaxed);
    return n;
  }

  std::shared_ptr<ResponseRecorder::HijackCounts> counts_;
};

}  // namespace

ResponseRecorder::ResponseRecorder(http::ResponseWriter& w, std::string* buf, ShouldBufferFunc should_buffer)
    : ResponseWriterWrapper(w),
      buf_(buf != nullptr ? buf : &own_buf_),
      should_buffer_(std::move(should_buffer)),
      // Without a decision function nothing is ever held back, even before a status:
      // an early flush (event streams) must reach the client.
      stream_(!should_buffer_) {}

void ResponseRecorder::WriteHeader(int status) {
  if (wrote_header_) return;
  status_ = status;
  if (hook_ != nullptr) hook_(hook_arg_, status);
  stream_ = should_buffer_ ? !should_buffer_(status, w_->Header()) : true;
  bool informational = status >= 100 && status < 200;
  if (!informational) wrote_header_ = true;
  if (stream_ || informational) w_->WriteHeader(status);
}

Result<size_t> ResponseRecorder::Write(std::string_view data) {
  WriteHeader(200);
  if (stream_) {
    Result<size_t> n = w_->Write(data);
    if (n.ok()) size_ += static_cast<int64_t>(*n);
    return n;
  }
  buf_->append(data);
  size_ += static_cast<int64_t>(data.size());
  return data.size();
}

Result<int64_t> ResponseRecorder::SendFile(int fd, int64_t offset, int64_t len) {
  WriteHeader(200);
  if (!stream_) return Errorf("%w", http::ErrNotSupported());
  Result<int64_t> n = ResponseWriterWrapper::SendFile(fd, offset, len);
  if (n.ok()) size_ += *n;
  return n;
}

net::SpliceResult SpliceBelow(http::ResponseWriter& w, net::Conn& src, int64_t len) {
  if (auto* s = http::AsBodySplicer(w)) return s->SpliceBody(src, len);
  net::SpliceResult res;
  res.err = http::ErrNotSupported();
  return res;
}

net::SpliceResult ResponseRecorder::SpliceBody(net::Conn& src, int64_t len) {
  WriteHeader(200);
  if (!stream_) {
    net::SpliceResult res;
    res.err = http::ErrNotSupported();
    return res;
  }
  net::SpliceResult res = SpliceBelow(*w_, src, len);
  size_ += static_cast<int64_t>(res.n);
  return res;
}

Error ResponseRecorder::FlushError() {
  if (!stream_) return {};
  return http::ResponseController(*w_).Flush();
}

Result<http::Hijacked> ResponseRecorder::Hijack() {
  Result<http::Hijacked> h = http::ResponseController(*w_).Hijack();
  if (!h.ok()) return h.error();
  if (!hijack_) hijack_ = std::make_shared<HijackCounts>();
  // Read ahead by the server before the hijack: the caller gets them in h->buffered
  // and reads them first; counted once, now.
  if (read_size_ != nullptr) *read_size_ += static_cast<int64_t>(h->buffered.size());
  h->conn = std::make_shared<HijackedConn>(std::move(h->conn), hijack_);
  return h;
}

int64_t ResponseRecorder::HijackedBytesRead() const {
  return hijack_ ? hijack_->read.load(std::memory_order_relaxed) : 0;
}

int64_t ResponseRecorder::HijackedBytesWritten() const { return hijack_->written.load(std::memory_order_relaxed); }

Error ResponseRecorder::WriteResponse() {
  // Only 1xx statuses (or none) so far: the response itself is a 200. (Releasing the
  // last 1xx as if it were final would send it twice.)
  if (!wrote_header_) WriteHeader(200);
  if (stream_) return {};
  w_->WriteHeader(status_);
  if (buf_->empty()) return {};
  Result<size_t> n = w_->Write(*buf_);
  if (!n.ok()) return n.error();
  return {};
}

}  // namespace quarnhttp
