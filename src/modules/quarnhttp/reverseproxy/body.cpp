/*
 * Lets a request body be read ahead, replayed and watched while its trailer stays reachable.
 * bufferedBody reads into a pooled string and hands back a bodyReadCloser, which serves the buffer
 * first and then the unread rest. Each wrapper finds the trailer of the body beneath it when
 * asked, because trailer fields are complete only after the body has ended. The buffer pool is
 * shared by the whole process under one mutex.
 */
#include "modules/quarnhttp/reverseproxy/body.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/net/conn.h"

namespace reverseproxy {

const http::Header* trailerOf(const http::Body* b) {
  // A null body and a body that carries no trailer both fail the cast and give null.
  auto* t = dynamic_cast<const http::TrailerSource*>(b);
  return t ? t->BodyTrailer() : nullptr;
}

void requestBodyWithTrailers::copyTrailer() {
  std::lock_guard lk(mu_);
  // The copy is made once. After detach the pointer is null and the client's request is not
  // touched; the shared lock makes detach wait for a copy that is under way.
  if (original_ != nullptr && !copied_) {
    trailer_.Clear();
    for (size_t i = 0; i < original_->trailer.Size(); i++) {
      const auto& f = original_->trailer.At(i);
      if (!f.no_values) trailer_.AddCanonical(f.key, f.value);
    }
    copied_ = true;
    original_ = nullptr;
  }
}

Result<size_t> requestBodyWithTrailers::Read(char* buf, size_t len) {
  auto r = inner_->Read(buf, len);
  // Trailer fields follow the last body bytes, so the copy waits for the end; another error leaves
  // nothing copied.
  if (!r.ok() && errors::Is(r.error(), net::ErrEOF())) copyTrailer();
  return r;
}

net::SpliceResult requestBodyWithTrailers::SpliceRest(http::BodySplicer& sink) {
  http::SpliceSource* in = http::AsSpliceSource(*inner_);
  if (in == nullptr) return http::NotSpliced();
  net::SpliceResult r = in->SpliceRest(sink);
  // Spliced bytes do not pass through Read above, so the end of the body has to be noticed here
  // too, or the trailer would be lost.
  if (r.source_failed && errors::Is(r.err, net::ErrEOF())) copyTrailer();
  return r;
}

bool requestBodyWithTrailers::ReadsOnFibers() const {
  return http::ReadsOnFibers(*inner_);
}

const http::Header* requestBodyWithTrailers::BodyTrailer() const {
  std::lock_guard lk(mu_);
  return copied_ ? &trailer_ : nullptr;
}

void requestBodyWithTrailers::detach() {
  std::lock_guard lk(mu_);
  original_ = nullptr;
}

namespace {
std::mutex poolMu;
std::vector<std::unique_ptr<std::string>>& bufferPool() {
  // The vector is never destroyed, so a buffer released while static objects are torn down still
  // finds it.
  static auto* p = new std::vector<std::unique_ptr<std::string>>();
  return *p;
}
constexpr size_t kKeepBuffers = 64;
constexpr size_t kKeepBufferBytes = 1 << 20;  // larger buffers are not kept
}  // namespace

std::unique_ptr<std::string> getBuffer() {
  {
    std::lock_guard lk(poolMu);
    auto& p = bufferPool();
    if (!p.empty()) {
      auto b = std::move(p.back());
      p.pop_back();
      b->clear();
      return b;
    }
  }
  return std::make_unique<std::string>();
}

void putBuffer(std::unique_ptr<std::string> b) {
  // Capacity counts here, not size: a cleared string keeps its memory, and one that grew past 1
  // MiB would hold it in the pool.
  if (!b || b->capacity() > kKeepBufferBytes) return;
  b->clear();
  std::lock_guard lk(poolMu);
  if (bufferPool().size() < kKeepBuffers) bufferPool().push_back(std::move(b));
}

// After Close or takeBuffer the pointer is null and putBuffer ignores it, so a buffer is not given
// back twice.
bodyReadCloser::~bodyReadCloser() { putBuffer(std::move(buf_)); }

Result<size_t> bodyReadCloser::Read(char* buf, size_t len) {
  // One read does not mix the two parts: it gives at most what is left in the buffer, and the next
  // call goes on to the rest.
  if (buf_ && pos_ < buf_->size()) {
    size_t n = std::min(len, buf_->size() - pos_);
    std::memcpy(buf, buf_->data() + pos_, n);
    pos_ += n;
    return n;
  }
  if (rest_) return rest_->Read(buf, len);
  return net::ErrEOF();
}

Error bodyReadCloser::Close() {
  putBuffer(std::move(buf_));
  if (rest_) return rest_->Close();
  return {};
}

const http::Header* bodyReadCloser::BodyTrailer() const {
  if (trailerSrc_) return trailerOf(trailerSrc_.get());
  return rest_ ? trailerOf(rest_.get()) : nullptr;
}

std::pair<std::shared_ptr<http::Body>, int64_t> bufferedBody(std::shared_ptr<http::Body> body, int64_t limit) {
  if (limit == 0) return {body, 0};
  auto buf = getBuffer();
  char chunk[16384];
  bool eof = false;
  bool failed = false;
  for (;;) {
    size_t want = sizeof chunk;
    if (limit > 0) {
      // With a limit of 20000, a full first read of 16384 bytes leaves 3616 for the next, so the
      // buffer cannot pass the limit. A body of exactly that length stops here before its end is
      // seen and counts as partly buffered.
      int64_t left = limit - static_cast<int64_t>(buf->size());
      if (left <= 0) break;
      want = std::min<size_t>(want, static_cast<size_t>(left));
    }
    auto r = body->Read(chunk, want);
    if (!r.ok()) {
      if (errors::Is(r.error(), net::ErrEOF())) {
        eof = true;
      } else {
        failed = true;
      }
      break;
    }
    buf->append(chunk, *r);
  }
  auto n = static_cast<int64_t>(buf->size());
  if (failed || !eof) {
    // Part buffered (or a read error that the next read reports again).
    return {std::make_shared<bodyReadCloser>(std::move(buf), body), n};
  }
  auto whole = std::make_shared<bodyReadCloser>(std::move(buf), nullptr);
  // The source is closed below but kept alive, since its trailer is still looked up through this
  // wrapper.
  whole->setTrailerSource(body);
  (void)body->Close();
  return {whole, n};
}

Result<size_t> replayBody::Read(char* buf, size_t len) {
  // The data is borrowed and must outlive this reader. The position is the reader's own, so each
  // new replayBody starts again at the first byte.
  if (pos_ >= data_->size()) return net::ErrEOF();
  size_t n = std::min(len, data_->size() - pos_);
  std::memcpy(buf, data_->data() + pos_, n);
  pos_ += n;
  return n;
}

const http::Header* replayBody::BodyTrailer() const { return trailerSrc_ ? trailerOf(trailerSrc_.get()) : nullptr; }

Result<size_t> bodyNopCloserIfNotRead::Read(char* buf, size_t len) {
  // Set before reading, so a read that fails or gives no bytes counts as well.
  read_.store(true);
  return inner_->Read(buf, len);
}

net::SpliceResult bodyNopCloserIfNotRead::SpliceRest(http::BodySplicer& sink) {
  http::SpliceSource* in = http::AsSpliceSource(*inner_);
  if (in == nullptr) return http::NotSpliced();
  // Marked before the splice starts: the upload runs beside the round trip, whose
  // failure may be looked at (to decide on a retry) while bytes are still moving.
  const bool before = read_.exchange(true);
  net::SpliceResult r = in->SpliceRest(sink);
  // A refused splice does not count as a read, so the mark is taken back, unless an earlier read
  // had already set it.
  if (http::Refused(r) && !before) read_.store(false);
  return r;
}

bool bodyNopCloserIfNotRead::ReadsOnFibers() const {
  return http::ReadsOnFibers(*inner_);
}

Error bodyNopCloserIfNotRead::Close() {
  if (read_.load()) return inner_->Close();
  return {};
}

const http::Header* bodyNopCloserIfNotRead::BodyTrailer() const { return trailerOf(inner_.get()); }

}  // namespace reverseproxy
