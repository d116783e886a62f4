#pragma once
// The FastCGI client: one request in the responder role over one open
// connection. It writes the begin-request record, the environment as params
// records and the body as stdin records, then reads stdout up to the
// end-request record as an HTTP response whose body streams from the
// connection. The connection carries one request (id 1) and is closed with the
// response body.

#include <atomic>
#include <cassert>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "modules/quarnhttp/reverseproxy/fastcgi/record.h"
#include "platform/errors/result.h"
#include "platform/http/client.h"
#include "platform/http/request.h"
#include "platform/logger/logger.h"
#include "platform/memory/copy_bytes.h"
#include "platform/net/conn.h"
#include "platform/timeutil/duration.h"

namespace fastcgi {

// The CGI environment of one request, name to value.
using EnvVars = std::map<std::string, std::string>;

// The same environment as it is built for a request on its way: pairs kept in
// name order, one per name, views into the request or into the list's own
// storage for computed values. A name set again keeps its place and takes the
// new value, so the pairs sent are those an EnvVars assigned in turn would hold.
// Pairs mostly come in order: one that does is appended after one comparison.
class EnvList {
 public:
  using Pair = std::pair<std::string_view, std::string_view>;
  EnvList() { pairs_.reserve(48); }  // room for the usual variables and headers
  EnvList(const EnvList&) = delete;
  EnvList& operator=(const EnvList&) = delete;
  // name and value must outlive the list (or be kept by it).
  void Set(std::string_view name, std::string_view value) {
    if (pairs_.empty() || NameLess(pairs_.back().first, name)) {
      pairs_.emplace_back(name, value);
      bytes_ += name.size() + value.size();
      return;
    }
    SetOutOfOrder(name, value);
  }
  // Set for a name that sorts after every name set so far (so it is not set
  // yet): a caller's fixed order of names. Appended without a comparison.
  void Append(std::string_view name, std::string_view value) {
    assert(pairs_.empty() || NameLess(pairs_.back().first, name));
    pairs_.emplace_back(name, value);
    bytes_ += name.size() + value.size();
  }
  // A copy of s kept for the list's lifetime (until Clear); the view stays valid.
  std::string_view Keep(std::string_view s) {
    char* p = Room(s.size());
    memory::CopyBytes(p, s.data(), s.size());
    return {p, s.size()};
  }
  // The concatenation of the parts, kept as Keep keeps one.
  std::string_view KeepJoined(std::initializer_list<std::string_view> parts);
  // n bytes of the list's storage, valid as long as what Keep gives.
  char* Room(size_t n) {
    if (n <= kBlock - used_ && block_) {
      char* p = block_.get() + used_;
      used_ += n;
      return p;
    }
    return RoomSlow(n);
  }
  // The value set for name; "" when never set.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Ordered by name, one pair per name.
  const std::vector<Pair>& Sorted() const { return pairs_; }
  // The names' and values' bytes, all pairs together (what the pairs take on
  // the wire but their length bytes).
  size_t PairBytes() const { return bytes_; }
  EnvVars ToMap() const;
  // Empty again, its storage kept for the next request.
  void Clear();

  // a < b, byte by byte (as unsigned bytes, then the shorter first): names are
  // compared 8 bytes at a time (they mostly differ within their first 8), the
  // rest byte by byte, without a call.
  static bool NameLess(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) {
        if constexpr (std::endian::native == std::endian::little) {
          x = __builtin_bswap64(x);
          y = __builtin_bswap64(y);
        }
        return x < y;
      }
    }
    for (; i < n; i++) {
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
  }

 private:
  void SetOutOfOrder(std::string_view name, std::string_view value);
  char* RoomSlow(size_t n);
  std::vector<Pair>::const_iterator Find(std::string_view name) const;

  static constexpr size_t kBlock = 2048;
  std::vector<Pair> pairs_;
  size_t bytes_ = 0;  // see PairBytes
  std::unique_ptr<char[]> block_;  // the first kBlock bytes of storage, reused
  size_t used_ = 0;
  std::vector<std::unique_ptr<char[]>> more_;  // what did not fit in block_
};

// A request without a body made whole as its environment is built: the
// begin-request record, the pairs put in one params record as they come, then
// the empty params and stdin records, in storage the caller keeps (and reuses
// for its next request). The pairs are sent in the order put, so the caller
// puts each name once, in name order. A pair that does not fit the one record
// (kMaxWrite bytes of content) fails the whole: the caller then builds the
// environment as an EnvList instead.
class BodilessRequest {
 public:
  BodilessRequest(uint16_t req_id, std::string& storage);
  BodilessRequest(const BodilessRequest&) = delete;
  BodilessRequest& operator=(const BodilessRequest&) = delete;
  void Put(std::string_view name, std::string_view value) {
    const size_t nl = name.size(), vl = value.size();
    if ((nl | vl) < 128 && n_ + 2 + nl + vl <= room_) {
      n_ += PutShortPair(buf_.data() + n_, name, value);
      return;
    }
    PutLong(name, value);
  }
  void Fail() { failed_ = true; }
  bool Failed() const { return failed_; }
  // The records, complete (views into the storage).
  std::string_view Records();

 private:
  void PutLong(std::string_view name, std::string_view value);
  // Grows the storage to hold n bytes and what closes the records after them.
  void Grow(size_t n);
  static constexpr size_t kContentStart = 24;  // after the begin-request record and the params header
  static constexpr size_t kContentEnd = kContentStart + kMaxWrite;
  static constexpr size_t kTail = 7 + 2 * kHeaderLen;  // padding, the empty params and stdin records
  uint16_t req_id_;
  std::string& buf_;
  size_t room_ = 0;  // where the content may end without growing
  size_t n_ = kContentStart;
  bool failed_ = false;
};

// Bounds on what the application may send before the body: the header block,
// and the standard-error text kept for the log (more is counted, not kept).
inline constexpr size_t kMaxResponseHeaderBytes = 1 << 20;
inline constexpr size_t kMaxStderrBytes = 64 << 10;

// "request body has no known length; ..." (status 411).
const Error& ErrBodyLengthUnknown();
// "request body length is not a valid CONTENT_LENGTH" (status 411, wrapped with
// the conversion error).
const Error& ErrInvalidContentLength();
// "fcgi: invalid header version".
const Error& ErrInvalidHeaderVersion();
// "unexpected EOF": the output ended before the declared body length.
const Error& ErrUnexpectedEOF();

// Closes conn; on a loop, at the end of its current pass. The close wakes the
// application's worker (it waits for the end of the connection) and the worker
// often takes this CPU at once: the responses finished in the pass leave first.
void CloseAtPassEnd(const std::shared_ptr<net::Conn>& conn);

// Reads the application's output: the content of stdout (and any other record
// type but end-request and stderr) as one stream, ending at the end-request
// record; stderr content is collected on the side. The connection is closed as
// soon as the end-request record is in (the application's worker is free from
// then on; see CloseAtPassEnd), even while output read with it is still to be
// taken.
class StreamReader final : public http::Body {
 public:
  explicit StreamReader(std::shared_ptr<net::Conn> conn);
  ~StreamReader() override;
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  Result<size_t> Read(char* buf, size_t len) override;
  // Closes the connection (once; later calls and a close at the end-request
  // record make this a no-op).
  Error Close() override;

  // Whether the end-request record was read: what is left of the output is in
  // memory and no read waits any more.
  bool Ended() const { return ended_; }

  // The stderr text met so far (at most kMaxStderrBytes) and how many bytes
  // were dropped beyond that.
  const std::string& Stderr() const { return stderr_; }
  uint64_t StderrDropped() const { return stderr_dropped_; }

 private:
  Error Fill();       // reads the next record header
  Error ReadRaw();    // more connection bytes into raw_
  Error Skip(size_t n);
  // Takes the end-request record when it is next and already received.
  void TakeEndIfBuffered();
  void End();

  std::shared_ptr<net::Conn> conn_;
  std::atomic<bool> closed_{false};
  static constexpr size_t kRawSize = 16 << 10;
  std::unique_ptr<char[]> raw_;  // from the thread's spares; not zeroed: only read after written
  size_t pos_ = 0, end_ = 0;
  size_t remaining_ = 0;  // unread content of the current record
  size_t padding_ = 0;    // padding to skip before the next header
  uint8_t type_ = 0;      // type of the current record
  bool ended_ = false;
  Error err_;
  std::string stderr_;
  uint64_t stderr_dropped_ = 0;
};

// A buffered reader over the output, for the header block and the body.
class BufReader {
 public:
  explicit BufReader(std::shared_ptr<http::Body> src, size_t size = 4096);
  // Over a source that outlives the reader.
  explicit BufReader(http::Body& src, size_t size = 4096);
  ~BufReader();
  BufReader(const BufReader&) = delete;
  BufReader& operator=(const BufReader&) = delete;
  Result<size_t> Read(char* buf, size_t len);
  // The next line without its "\n" or "\r\n"; a last line without an end is
  // given as it is; net::ErrEOF() when nothing is left. Lines longer than limit
  // fail.
  Error ReadLine(std::string& line, size_t limit);
  // ReadLine, the line given as a view into the reader's buffer when it is
  // there whole (valid until the next read), else gathered in spill.
  Error ReadLineView(std::string_view& line, std::string& spill, size_t limit);
  // Whether one more byte can be read (false at the end or on an error).
  Error Peek();
  Error Fill();
  // Bytes taken by ReadLine so far, line ends included.
  uint64_t LineBytes() const { return line_bytes_; }
  // Bytes read ahead and not taken yet.
  size_t Buffered() const { return end_ - pos_; }

 private:
  http::Body* src_;
  std::shared_ptr<http::Body> owned_;  // src_, when the reader keeps it
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  size_t pos_ = 0, end_ = 0;
  uint64_t line_bytes_ = 0;
  Error err_;
};

class Client {
 public:
  // log_stderr: whether the application's stderr text is logged when the body
  // closes; logger also takes the surplus-body warning.
  Client(std::shared_ptr<net::Conn> conn, uint16_t req_id, bool log_stderr, logger::Logger logger);
  // The same with a logger shared with the caller (and the response body).
  Client(std::shared_ptr<net::Conn> conn, uint16_t req_id, bool log_stderr,
         std::shared_ptr<const logger::Logger> logger);

  // Writes the whole request and gives the output stream.
  Result<std::shared_ptr<StreamReader>> Do(EnvVars& env, http::Body* body);
  Result<std::shared_ptr<StreamReader>> Do(EnvList& env, http::Body* body);
  // Do, then the output parsed into a response whose body reads from the
  // connection and closes it.
  Result<std::shared_ptr<http::Response>> Request(EnvVars& env, http::Body* body);
  Result<std::shared_ptr<http::Response>> Request(EnvList& env, http::Body* body);

  // Each for either form of the environment, which gets the method's variables.
  Result<std::shared_ptr<http::Response>> Get(EnvVars& env, http::Body* body, int64_t length);
  Result<std::shared_ptr<http::Response>> Get(EnvList& env, http::Body* body, int64_t length);
  Result<std::shared_ptr<http::Response>> Head(EnvVars& env);
  Result<std::shared_ptr<http::Response>> Head(EnvList& env);
  Result<std::shared_ptr<http::Response>> Options(EnvVars& env);
  Result<std::shared_ptr<http::Response>> Options(EnvList& env);
  Result<std::shared_ptr<http::Response>> Post(EnvVars& env, std::string_view method, std::string_view content_type,
                                               http::Body* body, int64_t length);
  Result<std::shared_ptr<http::Response>> Post(EnvList& env, std::string_view method, std::string_view content_type,
                                               http::Body* body, int64_t length);
  // A URL-encoded form of values (keys sorted) posted.
  Result<std::shared_ptr<http::Response>> PostForm(EnvVars& env,
                                                   const std::map<std::string, std::vector<std::string>>& values);
  // A multipart form of values and files (field name to path) posted; an error
  // reading a file sends nothing.
  Result<std::shared_ptr<http::Response>> PostFile(EnvVars& env,
                                                   const std::map<std::string, std::vector<std::string>>& values,
                                                   const std::map<std::string, std::string>& files);

  // Sends a request made whole (its REQUEST_METHOD is method) and parses the
  // output as Request does.
  Result<std::shared_ptr<http::Response>> Request(BodilessRequest& req, std::string_view method);

  // Zero sets nothing; otherwise the deadline is now + d, for everything read
  // (or written) from here on.
  Error SetReadTimeout(timeutil::Duration d);
  Error SetWriteTimeout(timeutil::Duration d);

 private:
  friend class DeclaredBody;
  // Writes the request records.
  template <class Env>
  Error WriteIn(Env& env, http::Body* body);
  template <class Env>
  Result<std::shared_ptr<StreamReader>> DoIn(Env& env, http::Body* body);
  template <class Env>
  Result<std::shared_ptr<http::Response>> RequestIn(Env& env, http::Body* body);
  // The output parsed once the request is out; is_head() tells whether the
  // request was HEAD (asked only of a response that declares its length).
  template <class IsHead>
  Result<std::shared_ptr<http::Response>> ReadResponse(IsHead is_head);
  template <class Env>
  Result<std::shared_ptr<http::Response>> PostIn(Env& env, std::string_view method, std::string_view content_type,
                                                 http::Body* body, int64_t length);
  std::shared_ptr<net::Conn> conn_;
  uint16_t req_id_;
  bool log_stderr_;
  std::shared_ptr<const logger::Logger> logger_;
  net::Deadline read_deadline_{};
};


}  // namespace fastcgi
