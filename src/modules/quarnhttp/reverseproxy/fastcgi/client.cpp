#include "modules/quarnhttp/reverseproxy/fastcgi/client.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <optional>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/reverseproxy/fastcgi/record.h"
#include "platform/errors/errorf.h"
#include "platform/memory/copy_bytes.h"
#include "platform/task/blocking.h"
#include "platform/text/format.h"

#if __has_include("modules/quarnhttp/reverseproxy/body.h")
#include "modules/quarnhttp/reverseproxy/body.h"
#define QUARN_PROXY_READY_BODY 1
#endif

namespace fastcgi {

const Error& ErrBodyLengthUnknown() {
  static const Error e = errors::New(
      "request body has no known length; increase request_buffers so the body can be buffered in full to "
      "determine it");
  return e;
}
const Error& ErrInvalidContentLength() {
  static const Error e = errors::New("request body length is not a valid CONTENT_LENGTH");
  return e;
}
const Error& ErrInvalidHeaderVersion() {
  static const Error e = errors::New("fcgi: invalid header version");
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error e = errors::New("unexpected EOF");
  return e;
}

namespace {

bool IsEOF(const Error& e) { return e == net::ErrEOF(); }

// Go's strconv error texts, for the errors callers see.
Error NumError(std::string_view fn, std::string_view s, std::errc ec) {
  return Errorf("strconv.%s: parsing %s: %s", fn, text::Quote(s),
                ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
}

// A base-10 integer, an optional sign included, the whole text.
template <typename T>
std::errc ParseDecimal(std::string_view s, T& out) {
  if (s.empty()) return std::errc::invalid_argument;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty() || s[0] == '+' || s[0] == '-') return std::errc::invalid_argument;
  }
  std::make_unsigned_t<T> u = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
  if (ec != std::errc{}) return ec;
  if (p != s.data() + s.size()) return std::errc::invalid_argument;
  auto max = static_cast<std::make_unsigned_t<T>>(std::numeric_limits<T>::max());
  if (u > max + (neg ? 1u : 0u)) return std::errc::result_out_of_range;
  out = neg ? static_cast<T>(-static_cast<std::make_signed_t<T>>(u - 1) - 1) : static_cast<T>(u);
  return {};
}

// ---- the request writer ----

// One record's worth of room: the header place, the most content a record
// takes, and its padding.
constexpr size_t kBufCap = kHeaderLen + kMaxWrite + 8;
// The writer's buffer: the records waiting to go out (less than kMaxWrite bytes
// of them) and the record being filled after them.
constexpr size_t kWriterCap = 2 * kBufCap;

// Each thread keeps one buffer for the request it writes: a request is written
// start to end on one thread, so borrowing needs no lock.
thread_local std::unique_ptr<char[]> t_spare_buffer;

// Writes a request's records: each is made in place after the ones before it in
// one buffer, and they go out together (a small request is one write), or once
// a record's worth waits.
class StreamWriter {
 public:
  StreamWriter(net::Conn& conn, uint16_t id) : conn_(conn), id_(id) {
    buf_ = std::move(t_spare_buffer);
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kWriterCap);
  }
  ~StreamWriter() { t_spare_buffer = std::move(buf_); }
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  void SetType(uint8_t t) { type_ = t; }

  // A whole record of type (the record being filled, if any, is sent first).
  Error WriteRecord(uint8_t type, std::string_view content) {
    if (Error e = Flush(); e) return e;
    if (Error e = Open(); e) return e;
    std::memcpy(buf_.get() + n_, content.data(), content.size());
    n_ += content.size();
    return Close(type, true);
  }

  // Copies body into stdin records, each sent as soon as it is full.
  Error CopyBody(http::Body& body) {
    for (;;) {
      if (!open_) {
        if (Error e = Open(); e) return e;
      }
      size_t room = kMaxWrite - Content();
      if (room == 0) {
        if (Error e = Flush(); e) return e;
        continue;
      }
      auto r = body.Read(buf_.get() + n_, room);
      if (!r.ok()) {
        if (IsEOF(r.error())) return {};
        return r.error();
      }
      n_ += *r;
    }
  }

  // Starts a record of pairs.
  Error BeginPairs() {
    if (Error e = Flush(); e) return e;
    return Open();
  }
  // Adds a pair of short name and value when the record being filled has room
  // for it; false leaves it to AddPair.
  bool AddShortPair(std::string_view name, std::string_view value) {
    const size_t nl = name.size(), vl = value.size();
    if ((nl | vl) >= 128 || !open_ || Content() + 2 + nl + vl > kMaxWrite) return false;
    n_ += PutShortPair(buf_.get() + n_, name, value);
    return true;
  }
  Error AddPair(std::string_view name, std::string_view value) {
    size_t size;
    if (name.size() + value.size() + 8 <= kMaxWrite) {
      // The usual pair: no cut.
      size = (name.size() < 128 ? 1 : 4) + (value.size() < 128 ? 1 : 4) + name.size() + value.size();
    } else {
      size = PairSize(name, value);
      if (size == 0) return {};  // a name too long for any record is left out
      value = FitValue(name, value);
    }
    if (!open_ || Content() + size > kMaxWrite) {
      if (Error e = Flush(); e) return e;
      if (Error e = Open(); e) return e;
    }
    char* p = PutPairLength(PutPairLength(buf_.get() + n_, name.size()), value.size());
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    std::memcpy(p, value.data(), value.size());
    n_ += size;
    return {};
  }

  // Ends the record being filled: it goes with the others when it holds content
  // and is dropped when it holds none.
  Error Flush() {
    if (!open_) return {};
    return Close(type_, false);
  }

  // The last record of the stream and the empty record that ends it.
  Error FlushStream() {
    if (Error e = Flush(); e) return e;
    return WriteRecord(type_, {});
  }

  // Writes the records that wait to go out.
  Error Push() {
    if (n_ == 0) return {};
    auto r = conn_.Write(buf_.get(), n_);
    n_ = 0;
    return r.ok() ? Error{} : r.error();
  }

 private:
  size_t Content() const { return n_ - rec_ - kHeaderLen; }

  // Starts a record after the ones waiting (none is open).
  Error Open() {
    if (n_ + kBufCap > kWriterCap) {
      if (Error e = Push(); e) return e;
    }
    rec_ = n_;
    n_ += kHeaderLen;
    open_ = true;
    return {};
  }

  // Puts the open record's header and padding in place (an empty one only when
  // keep_empty); once a record's worth waits, it all goes out.
  Error Close(uint8_t type, bool keep_empty) {
    open_ = false;
    const size_t content = Content();
    if (content == 0 && !keep_empty) {
      n_ = rec_;
      return {};
    }
    const uint8_t pad = PaddingFor(content);
    PutHeader(buf_.get() + rec_, type, id_, static_cast<uint16_t>(content), pad);
    std::memset(buf_.get() + n_, 0, pad);
    n_ += pad;
    return n_ >= kMaxWrite ? Push() : Error{};
  }

  net::Conn& conn_;
  uint16_t id_;
  uint8_t type_ = kTypeParams;
  std::unique_ptr<char[]> buf_;  // kWriterCap bytes
  size_t rec_ = 0;  // where the open record's header goes
  size_t n_ = 0;    // the end of what is written in buf_
  bool open_ = false;
};

}  // namespace

BodilessRequest::BodilessRequest(uint16_t req_id, std::string& storage) : req_id_(req_id), buf_(storage) {
  // Room for the usual environment; the storage keeps it for the next request.
  Grow(4096 - kTail);
}

void BodilessRequest::Grow(size_t n) {
  if (buf_.size() < n + kTail) buf_.resize(std::max(n + kTail, 2 * buf_.size()));
  room_ = std::min(buf_.size() - kTail, kContentEnd);
}

void BodilessRequest::PutLong(std::string_view name, std::string_view value) {
  const size_t size = PairLengthSize(name.size()) + PairLengthSize(value.size()) + name.size() + value.size();
  if (failed_ || n_ + size > kContentEnd) {
    failed_ = true;
    return;
  }
  if (n_ + size > room_) Grow(n_ + size);
  char* p = PutPairLength(PutPairLength(buf_.data() + n_, name.size()), value.size());
  std::memcpy(p, name.data(), name.size());
  std::memcpy(p + name.size(), value.data(), value.size());
  n_ += size;
}

std::string_view BodilessRequest::Records() {
  char* b = buf_.data();
  const std::string_view begin = BeginRequestBody();
  PutHeader(b, kTypeBeginRequest, req_id_, static_cast<uint16_t>(begin.size()), 0);
  std::memcpy(b + kHeaderLen, begin.data(), begin.size());
  size_t n = n_;
  const size_t content = n - kContentStart;
  // An environment with no pair sends no params record but the empty one.
  if (content == 0) {
    n = kContentStart - kHeaderLen;
  } else {
    const uint8_t pad = PaddingFor(content);
    PutHeader(b + kContentStart - kHeaderLen, kTypeParams, req_id_, static_cast<uint16_t>(content), pad);
    std::memset(b + n, 0, pad);
    n += pad;
  }
  PutHeader(b + n, kTypeParams, req_id_, 0, 0);
  PutHeader(b + n + kHeaderLen, kTypeStdin, req_id_, 0, 0);
  n += 2 * kHeaderLen;
  return {b, n};
}

namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The bytes a header name may hold: visible ASCII but the separators.
constexpr std::array<bool, 256> kKeyChars = [] {
  std::array<bool, 256> t{};
  for (int c = '!'; c < 0x7f; c++) t[static_cast<size_t>(c)] = true;
  for (const char* p = "()<>@,;:\\\"/[]?={}"; *p != '\0'; p++) t[static_cast<unsigned char>(*p)] = false;
  return t;
}();

// A name byte in canonical form, 0 for a byte no name holds: the first 256
// entries lower-case a letter (inside a word), the next 256 upper-case it (at a
// word's start).
constexpr std::array<char, 512> kCanonicalKeyChar = [] {
  std::array<char, 512> t{};
  for (int c = 0; c < 256; c++) {
    if (!kKeyChars[static_cast<size_t>(c)]) continue;
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
    const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : static_cast<char>(c);
    t[static_cast<size_t>(c)] = lower;
    t[256 + static_cast<size_t>(c)] = upper;
  }
  return t;
}();

bool ValidHeaderKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (!kKeyChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// Adds a field under its name's canonical form, as Header::Add does, when the
// name is a valid token (false adds nothing). A usual name is checked and put in
// that form in one pass on the stack, so that a field kept from the previous
// response with the same name and value is reused without copying either.
bool AddValidField(http::Header& out, std::string_view key, std::string_view value) {
  char buf[64];
  if (key.size() > sizeof buf) {
    if (!ValidHeaderKey(key)) return false;
    out.Add(key, value);
    return true;
  }
  if (key.empty()) return false;
  size_t upper = 256;  // the half of kCanonicalKeyChar to look in
  for (size_t i = 0; i < key.size(); i++) {
    const char c = kCanonicalKeyChar[upper + static_cast<unsigned char>(key[i])];
    if (c == 0) return false;
    buf[i] = c;
    upper = c == '-' ? 256 : 0;
  }
  out.AddCanonical(std::string_view(buf, key.size()), value);
  return true;
}

// Reads a MIME-style header block: "Name: value" lines, continuation lines
// folded into the value before them, up to an empty line. The end of the
// output inside the block ends it without error. Lines are read in place where
// the reader holds them whole.
Error ReadHeaderBlock(BufReader& br, http::Header& out) {
  std::string spill;
  std::string_view line;
  bool have = false;
  for (;;) {
    uint64_t used = br.LineBytes();
    if (used >= kMaxResponseHeaderBytes) return errors::New("fcgi: response header block too large");
    Error err = br.ReadLineView(line, spill, kMaxResponseHeaderBytes - used);
    if (err) {
      if (IsEOF(err)) break;
      return err;
    }
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      if (!have) return Errorf("malformed MIME header initial line: %s", std::string(line));
      std::string_view cont = TrimSpace(line);
      if (!cont.empty()) {
        std::string& value = out.MutableValue(out.Size() - 1);
        if (!value.empty()) value.push_back(' ');
        value.append(cont);
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos || !AddValidField(out, line.substr(0, colon), TrimSpace(line.substr(colon + 1)))) {
      return Errorf("malformed MIME header line: %s", std::string(line));
    }
    have = true;
  }
  return {};
}

// The output as it comes, to the end-request record.
class PlainBody final : public http::Body {
 public:
  explicit PlainBody(BufReader& br) : br_(&br) {}
  Result<size_t> Read(char* buf, size_t len) override { return br_->Read(buf, len); }

 private:
  BufReader* br_;
};

// HTTP/1.1 chunked data; the trailer section is read and dropped.
class ChunkedBody final : public http::Body {
 public:
  explicit ChunkedBody(BufReader& br) : br_(&br) {}
  Result<size_t> Read(char* buf, size_t len) override {
    if (err_) return err_;
    if (len == 0) return size_t{0};
    if (left_ == 0) {
      if (need_crlf_) {
        if (Error e = ExpectEmptyLine(); e) return Fail(e);
        need_crlf_ = false;
      }
      std::string line;
      Error e = br_->ReadLine(line, 4096);
      if (e) return Fail(IsEOF(e) ? ErrUnexpectedEOF() : e);
      std::string_view size = std::string_view(line).substr(0, line.find(';'));
      size = TrimSpace(size);
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
      if (size.empty() || ec != std::errc{} || p != size.data() + size.size()) {
        return Fail(errors::New("malformed chunked encoding"));
      }
      if (n == 0) {
        // Trailer lines up to the empty line, as bounded as the header block.
        uint64_t start = br_->LineBytes();
        for (;;) {
          if (br_->LineBytes() - start > kMaxResponseHeaderBytes) {
            return Fail(errors::New("fcgi: response trailer too large"));
          }
          Error te = br_->ReadLine(line, 4096);
          if (te) return Fail(IsEOF(te) ? ErrUnexpectedEOF() : te);
          if (line.empty()) break;
        }
        return Fail(net::ErrEOF());
      }
      left_ = n;
    }
    auto r = br_->Read(buf, static_cast<size_t>(std::min<uint64_t>(len, left_)));
    if (!r.ok()) return Fail(IsEOF(r.error()) ? ErrUnexpectedEOF() : r.error());
    left_ -= *r;
    if (left_ == 0) need_crlf_ = true;
    return *r;
  }

 private:
  Error ExpectEmptyLine() {
    std::string line;
    Error e = br_->ReadLine(line, 16);
    if (e) return IsEOF(e) ? ErrUnexpectedEOF() : e;
    if (!line.empty()) return errors::New("malformed chunked encoding");
    return {};
  }
  Error Fail(Error e) {
    err_ = e;
    return e;
  }
  BufReader* br_;
  uint64_t left_ = 0;
  bool need_crlf_ = false;
  Error err_;
};

}  // namespace

// A body that keeps to the response's declared length; surplus output is
// discarded (bounded in bytes and time) and logged.
class DeclaredBody final : public http::Body {
 public:
  // logger outlives the body.
  DeclaredBody(Client* c, StreamReader& sr, BufReader& br, const logger::Logger* logger, int64_t length)
      : conn_(c->conn_), sr_(&sr), logger_(logger), read_deadline_(c->read_deadline_), br_(&br), length_(length),
        remaining_(length) {}

  Result<size_t> Read(char* buf, size_t len) override {
    if (err_) return err_;
    if (remaining_ > 0) {
      if (len == 0) return size_t{0};
      auto r = br_->Read(buf, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), remaining_)));
      if (!r.ok()) {
        err_ = IsEOF(r.error()) ? ErrUnexpectedEOF() : r.error();
        return err_;
      }
      remaining_ -= static_cast<int64_t>(*r);
      return *r;
    }
    err_ = DiscardSurplus();
    return err_;
  }

 private:
  Error DiscardSurplus() {
    if (Error e = br_->Peek(); e) return e;
    net::Deadline deadline = net::Clock::now() + std::chrono::seconds(1);
    if (read_deadline_ != net::Deadline{} && read_deadline_ < deadline) deadline = read_deadline_;
    // Once the output has ended the rest is in memory (and the connection closed).
    if (!sr_->Ended()) {
      if (Error e = conn_->SetReadDeadline(deadline); e) return e;
    }
    char scratch[4096];
    int64_t surplus = 0;
    while (surplus < 65536) {
      auto r = br_->Read(scratch, static_cast<size_t>(std::min<int64_t>(sizeof scratch, 65536 - surplus)));
      if (!r.ok()) break;
      surplus += static_cast<int64_t>(*r);
    }
    logger_->Warn("discarding upstream response bytes beyond the declared Content-Length",
                 logger::Int64("content_length", length_), logger::Int64("surplus_bytes", surplus));
    return net::ErrEOF();
  }

  std::shared_ptr<net::Conn> conn_;
  StreamReader* sr_;
  const logger::Logger* logger_;
  net::Deadline read_deadline_;
  BufReader* br_;
  int64_t length_;
  int64_t remaining_;
  Error err_;
};

namespace {

#ifdef QUARN_PROXY_READY_BODY
using ReadyBodyBase = reverseproxy::ReadyBody;
#define QUARN_READY_OVERRIDE override
#else
class ReadyBodyBase {};
#define QUARN_READY_OVERRIDE
#endif

// The response body: reads the chosen body reader; Close logs stderr text and
// closes the connection.
class ClientCloser final : public http::Body, public ReadyBodyBase {
 public:
  // logger outlives the closer.
  ClientCloser(StreamReader& sr, BufReader& br, http::Body& body, bool chunked, int status, bool log,
               const logger::Logger* logger)
      : sr_(&sr), br_(&br), body_(&body), chunked_(chunked), status_(status), log_(log), logger_(logger) {}
  ~ClientCloser() override { (void)Close(); }

  Result<size_t> Read(char* buf, size_t len) override { return body_->Read(buf, len); }

  // All of the output is in, or a plain or declared body has bytes read ahead
  // (a chunked body may need more for its next size line).
  bool ReadReady() const QUARN_READY_OVERRIDE { return sr_->Ended() || (!chunked_ && br_->Buffered() > 0); }

  Error Close() override {
    if (closed_.exchange(true)) return {};
    if (log_ && !sr_->Stderr().empty()) {
      logger::Level level = status_ < 400 ? logger::Level::kWarn : logger::Level::kError;
      if (sr_->StderrDropped() > 0) {
        logger_->Log(level, "stderr", logger::String("body", sr_->Stderr()),
                    logger::Uint64("dropped_bytes", sr_->StderrDropped()));
      } else {
        logger_->Log(level, "stderr", logger::String("body", sr_->Stderr()));
      }
    }
    return sr_->Close();
  }

 private:
  StreamReader* sr_;
  BufReader* br_;
  http::Body* body_;
  bool chunked_;
  int status_;
  bool log_;
  const logger::Logger* logger_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// ---- StreamReader ----

namespace {
// Read buffers a thread's exchanges took and gave back, for the next ones.
// Readers parked on one thread's fibers take and give back in any order; a
// reader ending on another thread gives its buffer to that thread.
std::vector<std::unique_ptr<char[]>>& RawSpares() {
  thread_local std::vector<std::unique_ptr<char[]>> spares;
  return spares;
}
constexpr size_t kRawSpares = 16;
}  // namespace

StreamReader::StreamReader(std::shared_ptr<net::Conn> conn) : conn_(std::move(conn)) {
  auto& spares = RawSpares();
  if (spares.empty()) {
    raw_.reset(new char[kRawSize]);
  } else {
    raw_ = std::move(spares.back());
    spares.pop_back();
  }
}

StreamReader::~StreamReader() {
  auto& spares = RawSpares();
  if (raw_ && spares.size() < kRawSpares) spares.push_back(std::move(raw_));
}

Error StreamReader::ReadRaw() {
  if (pos_ == end_) {
    pos_ = end_ = 0;
  } else if (pos_ > 0 && end_ == kRawSize) {
    std::memmove(raw_.get(), raw_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  auto r = conn_->Read(raw_.get() + end_, kRawSize - end_);
  if (!r.ok()) return r.error();
  end_ += *r;
  return {};
}

Error StreamReader::Skip(size_t n) {
  while (n > 0) {
    if (pos_ == end_) {
      if (Error e = ReadRaw(); e) return IsEOF(e) ? ErrUnexpectedEOF() : e;
    }
    size_t k = std::min(n, end_ - pos_);
    pos_ += k;
    n -= k;
  }
  return {};
}

Error StreamReader::Close() {
  if (closed_.exchange(true)) return {};
  return conn_->Close();
}

namespace {
// Connections closed at the end of this loop's pass (see CloseAtPassEnd).
thread_local std::vector<std::shared_ptr<net::Conn>> t_close_at_pass_end;
void CloseDeferredConns() {
  auto& conns = t_close_at_pass_end;
  for (auto& c : conns) (void)c->Close();
  conns.clear();
}
}  // namespace

void CloseAtPassEnd(const std::shared_ptr<net::Conn>& conn) {
  if (!task::OnLoop()) {
    (void)conn->Close();
    return;
  }
  // The exchange's end and the request's end both ask, mostly in the same pass:
  // a connection is queued (and closed) once. A pass holds a few at most.
  auto& conns = t_close_at_pass_end;
  for (const auto& c : conns) {
    if (c == conn) return;
  }
  conns.push_back(conn);
  task::DeferToPassEnd(&CloseDeferredConns);
}

void StreamReader::End() {
  ended_ = true;
  // One request per connection: nothing follows the end-request record.
  if (!closed_.exchange(true)) CloseAtPassEnd(conn_);
}

void StreamReader::TakeEndIfBuffered() {
  // Empty stdout records (the end of the stream) on the way are taken too;
  // anything else is left to Read.
  while (remaining_ == 0 && !ended_ && end_ - pos_ >= padding_ + kHeaderLen) {
    RecordHeader h = ParseHeader(raw_.get() + pos_ + padding_);
    if (h.version != kVersion1) return;
    if (h.type == kTypeEndRequest) {
      pos_ += padding_ + kHeaderLen;
      padding_ = 0;
      End();
      return;
    }
    if (h.type != kTypeStdout || h.content_length != 0) return;
    pos_ += padding_ + kHeaderLen;
    type_ = h.type;
    padding_ = h.padding_length;
  }
}

Error StreamReader::Fill() {
  if (Error e = Skip(padding_); e) return e;
  padding_ = 0;
  while (end_ - pos_ < kHeaderLen) {
    bool none = pos_ == end_;
    if (Error e = ReadRaw(); e) {
      // A connection that ends between records ends the output.
      return IsEOF(e) && !none ? ErrUnexpectedEOF() : e;
    }
  }
  RecordHeader h = ParseHeader(raw_.get() + pos_);
  pos_ += kHeaderLen;
  if (h.version != kVersion1) return ErrInvalidHeaderVersion();
  if (h.type == kTypeEndRequest) {
    End();
    return net::ErrEOF();
  }
  type_ = h.type;
  remaining_ = h.content_length;
  padding_ = h.padding_length;
  return {};
}

Result<size_t> StreamReader::Read(char* buf, size_t len) {
  if (err_) return err_;
  if (ended_) return net::ErrEOF();
  if (len == 0) return size_t{0};
  for (;;) {
    while (remaining_ == 0) {
      if (Error e = Fill(); e) {
        err_ = e;
        return e;
      }
      if (type_ != kTypeStderr) break;
      while (remaining_ > 0) {
        if (pos_ == end_) {
          if (Error e = ReadRaw(); e) {
            err_ = IsEOF(e) ? ErrUnexpectedEOF() : e;
            return err_;
          }
        }
        size_t k = std::min(remaining_, end_ - pos_);
        size_t keep = std::min(k, kMaxStderrBytes - stderr_.size());
        stderr_.append(raw_.get() + pos_, keep);
        stderr_dropped_ += k - keep;
        pos_ += k;
        remaining_ -= k;
      }
    }
    if (remaining_ > 0) break;
  }
  size_t want = std::min(len, remaining_);
  if (pos_ == end_) {
    if (want >= 4096) {
      // Large reads go straight to the caller's buffer.
      auto r = conn_->Read(buf, want);
      if (!r.ok()) {
        err_ = IsEOF(r.error()) ? ErrUnexpectedEOF() : r.error();
        return err_;
      }
      remaining_ -= *r;
      return *r;
    }
    if (Error e = ReadRaw(); e) {
      err_ = IsEOF(e) ? ErrUnexpectedEOF() : e;
      return err_;
    }
  }
  size_t k = std::min(want, end_ - pos_);
  std::memcpy(buf, raw_.get() + pos_, k);
  pos_ += k;
  remaining_ -= k;
  TakeEndIfBuffered();
  return k;
}

// ---- BufReader ----

namespace {
// Buffers of the usual size that readers gave back, per thread, as RawSpares.
constexpr size_t kBufSpareSize = 4096;
std::vector<std::unique_ptr<char[]>>& BufSpares() {
  thread_local std::vector<std::unique_ptr<char[]>> spares;
  return spares;
}
}  // namespace

// Only bytes read into it are ever looked at: the buffer is not cleared first.
BufReader::BufReader(std::shared_ptr<http::Body> src, size_t size) : BufReader(*src, size) { owned_ = std::move(src); }

BufReader::BufReader(http::Body& src, size_t size) : src_(&src), cap_(size) {
  auto& spares = BufSpares();
  if (size == kBufSpareSize && !spares.empty()) {
    buf_ = std::move(spares.back());
    spares.pop_back();
  } else {
    buf_ = std::make_unique_for_overwrite<char[]>(size);
  }
}

BufReader::~BufReader() {
  auto& spares = BufSpares();
  if (buf_ && cap_ == kBufSpareSize && spares.size() < kRawSpares) spares.push_back(std::move(buf_));
}

Error BufReader::Fill() {
  if (err_) return err_;
  if (pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (end_ == cap_) return {};
  auto r = src_->Read(buf_.get() + end_, cap_ - end_);
  if (!r.ok()) {
    err_ = r.error();
    return err_;
  }
  end_ += *r;
  return {};
}

Result<size_t> BufReader::Read(char* buf, size_t len) {
  if (len == 0) return size_t{0};
  if (pos_ == end_) {
    if (err_) return err_;
    if (len >= cap_) {
      auto r = src_->Read(buf, len);
      if (!r.ok()) err_ = r.error();
      return r;
    }
    if (Error e = Fill(); e) return e;
  }
  size_t k = std::min(len, end_ - pos_);
  std::memcpy(buf, buf_.get() + pos_, k);
  pos_ += k;
  return k;
}

Error BufReader::Peek() {
  if (pos_ < end_) return {};
  return Fill();
}

Error BufReader::ReadLineView(std::string_view& line, std::string& spill, size_t limit) {
  for (size_t scanned = 0;;) {
    const char* start = buf_.get() + pos_;
    const size_t have = end_ - pos_;
    if (const void* nl = std::memchr(start + scanned, '\n', have - scanned); nl != nullptr) {
      size_t k = static_cast<size_t>(static_cast<const char*>(nl) - start);
      pos_ += k + 1;
      line_bytes_ += k + 1;
      if (k > 0 && start[k - 1] == '\r') k--;
      if (k > limit) return errors::New("fcgi: response header block too large");
      line = std::string_view(start, k);
      return {};
    }
    // Read on while the line may still fit in the buffer.
    if (err_ || have == cap_ || have > limit + 1) break;
    scanned = have;
    if (Fill()) break;
  }
  Error e = ReadLine(spill, limit);
  line = spill;
  return e;
}

Error BufReader::ReadLine(std::string& line, size_t limit) {
  line.clear();
  for (;;) {
    const char* start = buf_.get() + pos_;
    const void* nl = std::memchr(start, '\n', end_ - pos_);
    if (nl != nullptr) {
      size_t k = static_cast<const char*>(nl) - start;
      line.append(start, k);
      pos_ += k + 1;
      line_bytes_ += k + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > limit) return errors::New("fcgi: response header block too large");
      return {};
    }
    line.append(start, end_ - pos_);
    line_bytes_ += end_ - pos_;
    pos_ = end_;
    if (line.size() > limit) return errors::New("fcgi: response header block too large");
    if (Error e = Fill(); e) {
      if (IsEOF(e) && !line.empty()) {
        if (line.back() == '\r') line.pop_back();
        return {};
      }
      return e;
    }
  }
}

// ---- Client ----

Client::Client(std::shared_ptr<net::Conn> conn, uint16_t req_id, bool log_stderr, logger::Logger logger)
    : Client(std::move(conn), req_id, log_stderr, std::make_shared<const logger::Logger>(std::move(logger))) {}

Client::Client(std::shared_ptr<net::Conn> conn, uint16_t req_id, bool log_stderr,
               std::shared_ptr<const logger::Logger> logger)
    : conn_(std::move(conn)), req_id_(req_id), log_stderr_(log_stderr), logger_(std::move(logger)) {}

// ---- EnvList ----

std::vector<EnvList::Pair>::const_iterator EnvList::Find(std::string_view name) const {
  auto at = std::lower_bound(pairs_.begin(), pairs_.end(), name,
                             [](const Pair& p, std::string_view n) { return NameLess(p.first, n); });
  return at != pairs_.end() && at->first == name ? at : pairs_.end();
}

std::string_view EnvList::Get(std::string_view name) const {
  auto at = Find(name);
  return at == pairs_.end() ? std::string_view() : at->second;
}

bool EnvList::Has(std::string_view name) const { return Find(name) != pairs_.end(); }

void EnvList::SetOutOfOrder(std::string_view name, std::string_view value) {
  auto at = std::lower_bound(pairs_.begin(), pairs_.end(), name,
                             [](const Pair& p, std::string_view n) { return NameLess(p.first, n); });
  if (at != pairs_.end() && at->first == name) {
    bytes_ = bytes_ - at->second.size() + value.size();
    at->second = value;
    return;
  }
  pairs_.emplace(at, name, value);
  bytes_ += name.size() + value.size();
}

char* EnvList::RoomSlow(size_t n) {
  if (!block_) {
    block_ = std::make_unique_for_overwrite<char[]>(kBlock);
    used_ = 0;
    if (n <= kBlock) {
      used_ = n;
      return block_.get();
    }
  }
  // Larger pieces, and what comes once the block is full, get their own.
  more_.push_back(std::make_unique_for_overwrite<char[]>(n == 0 ? 1 : n));
  return more_.back().get();
}

std::string_view EnvList::KeepJoined(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  char* out = Room(n);
  char* w = out;
  for (std::string_view p : parts) {
    memory::CopyBytes(w, p.data(), p.size());
    w += p.size();
  }
  return {out, n};
}

void EnvList::Clear() {
  pairs_.clear();
  bytes_ = 0;
  used_ = 0;
  more_.clear();
}

EnvVars EnvList::ToMap() const {
  EnvVars m;
  for (const auto& [k, v] : pairs_) m.emplace_hint(m.end(), std::string(k), std::string(v));
  return m;
}

namespace {
std::string_view EnvGet(const EnvVars& env, std::string_view name) {
  auto it = env.find(std::string(name));
  return it == env.end() ? std::string_view() : std::string_view(it->second);
}
std::string_view EnvGet(const EnvList& env, std::string_view name) { return env.Get(name); }
void EnvSet(EnvVars& env, std::string_view name, std::string value) { env[std::string(name)] = std::move(value); }
void EnvSet(EnvList& env, std::string_view name, std::string_view value) { env.Set(name, env.Keep(value)); }
// The decimal text of v in env's storage.
std::string_view KeepDecimal(EnvList& env, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes hold any int64_t
  return env.Keep(std::string_view(buf, static_cast<size_t>(end - buf)));
}
const EnvVars& EnvPairs(EnvVars& env) { return env; }
const std::vector<EnvList::Pair>& EnvPairs(EnvList& env) { return env.Sorted(); }
}  // namespace

template <class Env>
Error Client::WriteIn(Env& env, http::Body* body) {
  std::string_view cl = EnvGet(env, "CONTENT_LENGTH");
  if (cl.empty()) return quarnhttp::HTTPError(411, ErrBodyLengthUnknown());
  int64_t length = 0;
  if (std::errc ec = ParseDecimal(cl, length); ec != std::errc{}) {
    return quarnhttp::HTTPError(411, Errorf("%w: %w", ErrInvalidContentLength(), NumError("ParseInt", cl, ec)));
  }
  if (length < 0) return quarnhttp::HTTPError(411, ErrBodyLengthUnknown());

  StreamWriter w(*conn_, req_id_);
  if (Error e = w.WriteRecord(kTypeBeginRequest, BeginRequestBody()); e) return e;
  w.SetType(kTypeParams);
  if (Error e = w.BeginPairs(); e) return e;
  for (const auto& [name, value] : EnvPairs(env)) {
    if (w.AddShortPair(name, value)) continue;
    if (Error e = w.AddPair(name, value); e) return e;
  }
  if (Error e = w.FlushStream(); e) return e;
  w.SetType(kTypeStdin);
  // An empty body (a request without one) has nothing to read.
  if (body != nullptr && !http::NoBody::Is(body)) {
    if (Error e = w.CopyBody(*body); e) return e;
  }
  if (Error e = w.FlushStream(); e) return e;
  return w.Push();
}

template <class Env>
Result<std::shared_ptr<StreamReader>> Client::DoIn(Env& env, http::Body* body) {
  if (Error e = WriteIn(env, body); e) return e;
  return std::make_shared<StreamReader>(conn_);
}

namespace {
// What reads one response, made in one piece once the request is out: the
// output stream, the buffer over it, the body reader the header chose and the
// body handed out, which owns the piece (and closes the stream first when it
// goes).
struct ResponseReaders {
  ResponseReaders(std::shared_ptr<net::Conn> conn, std::shared_ptr<const logger::Logger> logger)
      : logger(std::move(logger)), sr(std::move(conn)), br(sr, 4096) {}
  std::shared_ptr<const logger::Logger> logger;  // for the body's warnings and stderr
  StreamReader sr;
  BufReader br;
  std::optional<PlainBody> plain;
  std::optional<ChunkedBody> chunked;
  std::optional<DeclaredBody> declared;
  std::optional<ClientCloser> closer;
};
}  // namespace

template <class Env>
Result<std::shared_ptr<http::Response>> Client::RequestIn(Env& env, http::Body* body) {
  if (Error e = WriteIn(env, body); e) return e;
  return ReadResponse([&env] { return EnvGet(env, "REQUEST_METHOD") == "HEAD"; });
}

Result<std::shared_ptr<http::Response>> Client::Request(BodilessRequest& req, std::string_view method) {
  const std::string_view records = req.Records();
  if (auto w = conn_->Write(records.data(), records.size()); !w.ok()) return w.error();
  return ReadResponse([method] { return method == "HEAD"; });
}

template <class IsHead>
Result<std::shared_ptr<http::Response>> Client::ReadResponse(IsHead is_head) {
  auto readers = std::make_shared<ResponseReaders>(conn_, logger_);
  BufReader& br = readers->br;
  // The application has only just got the request: wait for its answer rather than
  // try a read that finds nothing (after the writer gave its buffer back for the
  // thread's next exchange). What ends the wait, the first read reports.
  (void)conn_->WaitReadable();
  // From the thread's spares: the fields of the last response (mostly the same
  // names and values again) are reused in place.
  auto resp = http::NewRecycledResponse();
  resp->proto_major = resp->proto_minor = 0;
  if (Error e = ReadHeaderBlock(br, resp->header); e) return e;

  std::string_view status = resp->header.Get("Status");
  if (!status.empty()) {
    size_t sp = status.find(' ');
    std::string_view code = status.substr(0, sp);
    int n = 0;
    if (std::errc ec = ParseDecimal(code, n); ec != std::errc{}) return NumError("Atoi", code, ec);
    // A status the HTTP side cannot carry is the application's fault.
    if (n < 100 || n > 999) {
      return quarnhttp::HTTPError(502, Errorf("fcgi: invalid status code %d", n));
    }
    resp->status_code = n;
    resp->status.assign(code);
    if (sp != std::string_view::npos) {
      resp->status.push_back(' ');
      resp->status.append(status.substr(sp + 1));
    }
  } else if (!resp->header.Get("Location").empty()) {
    resp->status_code = 302;
    resp->status = "302";
  } else {
    resp->status_code = 200;
    resp->status = "200";
  }

  resp->transfer_encoding = resp->header.Values("Transfer-Encoding");
  int64_t declared = -1;
  if (resp->header.Has("Content-Length")) {
    int64_t v = 0;
    if (ParseDecimal(resp->header.Get("Content-Length"), v) == std::errc{} && v >= 0) declared = v;
  }
  int code = resp->status_code;
  bool no_body = (code >= 100 && code < 200) || code == 204 || code == 304;

  http::Body* reader;
  const bool chunked = !resp->transfer_encoding.empty() && resp->transfer_encoding[0] == "chunked";
  if (chunked) {
    reader = &readers->chunked.emplace(br);
  } else if (declared >= 0 && !no_body && !is_head()) {
    reader = &readers->declared.emplace(this, readers->sr, br, readers->logger.get(), declared);
    resp->content_length = declared;
  } else {
    reader = &readers->plain.emplace(br);
  }
  ClientCloser& closer =
      readers->closer.emplace(readers->sr, br, *reader, chunked, code, log_stderr_, readers->logger.get());
  resp->body = std::shared_ptr<http::Body>(std::move(readers), &closer);
  return resp;
}

Result<std::shared_ptr<StreamReader>> Client::Do(EnvVars& env, http::Body* body) { return DoIn(env, body); }
Result<std::shared_ptr<StreamReader>> Client::Do(EnvList& env, http::Body* body) { return DoIn(env, body); }
Result<std::shared_ptr<http::Response>> Client::Request(EnvVars& env, http::Body* body) {
  return RequestIn(env, body);
}
Result<std::shared_ptr<http::Response>> Client::Request(EnvList& env, http::Body* body) {
  return RequestIn(env, body);
}

Result<std::shared_ptr<http::Response>> Client::Get(EnvVars& env, http::Body* body, int64_t length) {
  EnvSet(env, "REQUEST_METHOD", "GET");
  EnvSet(env, "CONTENT_LENGTH", std::to_string(length));
  return Request(env, body);
}
Result<std::shared_ptr<http::Response>> Client::Get(EnvList& env, http::Body* body, int64_t length) {
  env.Set("REQUEST_METHOD", "GET");
  env.Set("CONTENT_LENGTH", KeepDecimal(env, length));
  return Request(env, body);
}

Result<std::shared_ptr<http::Response>> Client::Head(EnvVars& env) {
  EnvSet(env, "REQUEST_METHOD", "HEAD");
  EnvSet(env, "CONTENT_LENGTH", "0");
  return Request(env, nullptr);
}
Result<std::shared_ptr<http::Response>> Client::Head(EnvList& env) {
  env.Set("REQUEST_METHOD", "HEAD");
  env.Set("CONTENT_LENGTH", "0");
  return Request(env, nullptr);
}

Result<std::shared_ptr<http::Response>> Client::Options(EnvVars& env) {
  EnvSet(env, "REQUEST_METHOD", "OPTIONS");
  EnvSet(env, "CONTENT_LENGTH", "0");
  return Request(env, nullptr);
}
Result<std::shared_ptr<http::Response>> Client::Options(EnvList& env) {
  env.Set("REQUEST_METHOD", "OPTIONS");
  env.Set("CONTENT_LENGTH", "0");
  return Request(env, nullptr);
}

Result<std::shared_ptr<http::Response>> Client::Post(EnvVars& env, std::string_view method,
                                                     std::string_view content_type, http::Body* body,
                                                     int64_t length) {
  return PostIn(env, method, content_type, body, length);
}
Result<std::shared_ptr<http::Response>> Client::Post(EnvList& env, std::string_view method,
                                                     std::string_view content_type, http::Body* body,
                                                     int64_t length) {
  return PostIn(env, method, content_type, body, length);
}

template <class Env>
Result<std::shared_ptr<http::Response>> Client::PostIn(Env& env, std::string_view method,
                                                       std::string_view content_type, http::Body* body,
                                                       int64_t length) {
  std::string m(method);
  for (char& c : m) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (m.empty() || m == "GET") m = "POST";
  EnvSet(env, "REQUEST_METHOD", std::move(m));
  EnvSet(env, "CONTENT_LENGTH", std::to_string(length));
  EnvSet(env, "CONTENT_TYPE",
         content_type.empty() ? std::string("application/x-www-form-urlencoded") : std::string(content_type));
  return Request(env, body);
}

Result<std::shared_ptr<http::Response>> Client::PostForm(
    EnvVars& env, const std::map<std::string, std::vector<std::string>>& values) {
  std::string form;
  for (const auto& [key, vals] : values) {
    for (const auto& v : vals) {
      if (!form.empty()) form.push_back('&');
      form += http::QueryEscape(key);
      form.push_back('=');
      form += http::QueryEscape(v);
    }
  }
  int64_t n = static_cast<int64_t>(form.size());
  http::StringBody body(std::move(form));
  return Post(env, "POST", "application/x-www-form-urlencoded", &body, n);
}

namespace {
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}
}  // namespace

Result<std::shared_ptr<http::Response>> Client::PostFile(EnvVars& env,
                                                         const std::map<std::string, std::vector<std::string>>& values,
                                                         const std::map<std::string, std::string>& files) {
  unsigned char rnd[30];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return errors::New("fcgi: no random boundary");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string boundary;
  for (unsigned char b : rnd) {
    boundary.push_back(kHex[b >> 4]);
    boundary.push_back(kHex[b & 15]);
  }
  std::string body;
  for (const auto& [key, vals] : values) {
    for (const auto& v : vals) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + EscapeQuotes(key) + "\"\r\n\r\n";
      body += v;
      body += "\r\n";
    }
  }
  task::BeforeLongWork();
  for (const auto& [field, path] : files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Errorf("open %s: %s", path, std::strerror(errno));
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return Errorf("read %s: %s", path, std::strerror(errno));
    std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + EscapeQuotes(field) +
            "\"; filename=\"" + EscapeQuotes(base) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    body += content.str();
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  int64_t n = static_cast<int64_t>(body.size());
  http::StringBody b(std::move(body));
  return Post(env, "POST", "multipart/form-data; boundary=" + boundary, &b, n);
}

Error Client::SetReadTimeout(timeutil::Duration d) {
  if (d.ns == 0) return {};
  read_deadline_ = net::Clock::now() + d.Chrono();
  return conn_->SetReadDeadline(read_deadline_);
}

Error Client::SetWriteTimeout(timeutil::Duration d) {
  if (d.ns == 0) return {};
  return conn_->SetWriteDeadline(net::Clock::now() + d.Chrono());
}

}  // namespace fastcgi
