// Reading a request: its header through the parser into Request, the checks
// a request must pass before its handler runs, and its body.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/errors/errorf.h"
#include "platform/http/h1_conn.h"
#include "platform/http/token.h"

namespace http::h1 {

namespace {

// Bytes a Host header may not hold: controls, space, DEL and " < > \\ ^ ` { | } / ? #.
constexpr std::array<bool, 256> MakeBadHostByteTable() {
  std::array<bool, 256> t{};
  for (int c = 0; c <= ' '; c++) t[static_cast<size_t>(c)] = true;
  t[0x7f] = true;
  for (char c : std::string_view("\"<>\\^`{|}/?#")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kBadHostByte = MakeBadHostByteTable();

bool ValidHostHeader(std::string_view h) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(h.data());
  const size_t n = h.size();
  bool bad = false;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) bad |= kBadHostByte[p[i]] | kBadHostByte[p[i + 1]] | kBadHostByte[p[i + 2]] | kBadHostByte[p[i + 3]];
  for (; i < n; i++) bad |= kBadHostByte[p[i]];
  return !bad;
}

// Bytes of a request target the plain pass takes: printable ASCII (Beast takes
// these and more).
constexpr std::array<bool, 256> MakeTargetByteTable() {
  std::array<bool, 256> t{};
  for (int c = 0x21; c < 0x7f; c++) t[static_cast<size_t>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kTargetByte = MakeTargetByteTable();

// Bytes of a field value the plain pass takes: printable ASCII, space and tab.
constexpr std::array<bool, 256> MakeValueByteTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7f; c++) t[static_cast<size_t>(c)] = true;
  t['\t'] = true;
  return t;
}
constexpr std::array<bool, 256> kValueByte = MakeValueByteTable();

// The end of a field value's plain bytes (printable ASCII, space, tab) from p:
// eight at a time, each word's first byte that is a control byte, DEL or
// beyond ASCII found at once (a tab is taken and the look goes on past it;
// anything else, the CR that ends the line most often, ends the value); the
// last few bytes of the buffer one at a time.
const char* ValueEnd(const char* p, const char* end) {
  constexpr uint64_t k01 = 0x0101010101010101ULL, k80 = 0x8080808080808080ULL;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t del = w ^ (k01 * 0x7f);
    // High bit of some byte: one below 0x20, one of 0x80 and up, or DEL. The
    // lowest flagged byte is exact (no borrow reaches it from below).
    const uint64_t odd = (((w - k01 * 0x20) & ~w) | w | ((del - k01) & ~del)) & k80;
    if (odd == 0) {
      p += 8;
      continue;
    }
    p += static_cast<size_t>(__builtin_ctzll(odd)) / 8;
    if (*p != '\t') return p;
    p++;
  }
  while (p < end && kValueByte[static_cast<unsigned char>(*p)]) p++;
  return p;
}

// The end of a request target's bytes (printable ASCII but the space) from p:
// eight at a time, the first word's byte that is not one found at once, the last
// few bytes of the buffer one at a time.
const char* TargetEnd(const char* p, const char* end) {
  constexpr uint64_t k01 = 0x0101010101010101ULL, k80 = 0x8080808080808080ULL;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t del = w ^ (k01 * 0x7f);
    // High bit of some byte: one up to the space, one of 0x80 and up, or DEL. The
    // lowest flagged byte is exact (no borrow reaches it from below).
    const uint64_t odd = (((w - k01 * 0x21) & ~w) | w | ((del - k01) & ~del)) & k80;
    if (odd != 0) return p + static_cast<size_t>(__builtin_ctzll(odd)) / 8;
    p += 8;
  }
  while (p < end && kTargetByte[static_cast<unsigned char>(*p)]) p++;
  return p;
}

// Whether key, of four bytes, is "Host" in any case.
bool IsHostKey(std::string_view key) {
  uint32_t w;
  std::memcpy(&w, key.data(), 4);
  uint32_t host;
  std::memcpy(&host, "host", 4);
  return (w | 0x20202020U) == host;
}

// Bytes a path may hold and be its own decoding and encoding: letters, digits,
// "-._~" and the slash.
constexpr std::array<bool, 256> MakePlainPathByteTable() {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; c++) t[static_cast<size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; c++) t[static_cast<size_t>(c)] = true;
  for (int c = '0'; c <= '9'; c++) t[static_cast<size_t>(c)] = true;
  for (char c : std::string_view("-._~/")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kPlainPathByte = MakePlainPathByteTable();

// What a field name's byte is to the name scan: not a token byte (the name ends),
// or a token byte of one of the kinds the canonical form looks at.
enum NameByte : uint8_t { kNameEnd, kNameLower, kNameUpper, kNameDash, kNameOther };
constexpr std::array<uint8_t, 256> MakeNameByteTable() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; c++) {
    const auto u = static_cast<unsigned char>(c);
    if (!IsTokenChar(u)) t[u] = kNameEnd;
    else if (c >= 'a' && c <= 'z') t[u] = kNameLower;
    else if (c >= 'A' && c <= 'Z') t[u] = kNameUpper;
    else if (c == '-') t[u] = kNameDash;
    else t[u] = kNameOther;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kNameByte = MakeNameByteTable();

// token *( OWS "," OWS token ): a list Beast's check of Connection surely takes.
bool PlainTokenList(std::string_view v) {
  size_t i = 0;
  for (;;) {
    const size_t start = i;
    while (i < v.size() && IsTokenChar(static_cast<unsigned char>(v[i]))) i++;
    if (i == start) return false;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) i++;
    if (i == v.size()) return true;
    if (v[i] != ',') return false;
    i++;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) i++;
  }
}

}  // namespace

size_t ParsePlainHeader(const char* begin, const char* end, size_t limit, Request& req, FieldFacts& facts) {
  if (static_cast<size_t>(end - begin) > limit) end = begin + limit;
  const char* p = begin;
  // method SP
  while (p < end && IsTokenChar(static_cast<unsigned char>(*p))) p++;
  if (p == begin || p == end || *p != ' ') return 0;
  const std::string_view method(begin, static_cast<size_t>(p - begin));
  // request-target SP
  const char* target = ++p;
  p = TargetEnd(p, end);
  if (p == target || p == end || *p != ' ') return 0;
  const std::string_view target_v(target, static_cast<size_t>(p - target));
  p++;
  // HTTP/1.0 or HTTP/1.1, CRLF
  if (end - p < 10 || std::memcmp(p, "HTTP/1.", 7) != 0 || (p[7] != '0' && p[7] != '1') || p[8] != '\r' ||
      p[9] != '\n') {
    return 0;
  }
  const bool http10 = p[7] == '0';
  p += 10;
  // Appended to the emptied strings (a plain copy, cheaper than an assignment).
  req.method.clear();
  req.method.append(method);
  req.request_uri.clear();
  req.request_uri.append(target_v);
  req.proto_major = 1;
  req.proto_minor = http10 ? 0 : 1;
  req.proto.clear();
  req.proto.append(http10 ? "HTTP/1.0" : "HTTP/1.1", 8);
  facts = FieldFacts{};
  for (;;) {
    if (end - p < 2) return 0;
    if (*p == '\r') {
      if (p[1] != '\n') return 0;
      p += 2;
      break;
    }
    // field-name ":" OWS field-value OWS CRLF, not folded onto the next line
    const char* name = p;
    // Whether the name is in canonical form is seen as it is read: a letter is upper
    // case at the start and after a dash, lower case elsewhere.
    // Host, in nearly every request and kept apart from the header, is taken at once.
    bool canonical = true;
    if (end - p > 4 && p[4] == ':' && IsHostKey(std::string_view(p, 4))) {
      p += 4;
    } else {
      uint8_t wrong = kNameLower;
      for (; p < end; p++) {
        const uint8_t b = kNameByte[static_cast<unsigned char>(*p)];
        if (b == kNameEnd) break;
        canonical &= b != wrong;
        wrong = b == kNameDash ? kNameLower : kNameUpper;
      }
    }
    if (p == name || p == end || *p != ':') return 0;
    const std::string_view key(name, static_cast<size_t>(p - name));
    p++;
    while (p < end && (*p == ' ' || *p == '\t')) p++;
    const char* value = p;
    p = ValueEnd(p, end);
    if (end - p < 3 || p[0] != '\r' || p[1] != '\n' || p[2] == ' ' || p[2] == '\t') return 0;
    const char* value_end = p;
    while (value_end > value && (value_end[-1] == ' ' || value_end[-1] == '\t')) value_end--;
    const std::string_view v(value, static_cast<size_t>(value_end - value));
    p += 2;
    switch (key.size()) {
      case 4:
        if (IsHostKey(key)) {
          if (++facts.host_count == 1) {
            req.host.clear();
            req.host.append(v);
          }
          continue;
        }
        break;
      case 6:
        facts.saw_expect |= EqualFold(key, "Expect");
        break;
      case 10:
        if (EqualFold(key, "Connection")) {
          if (!PlainTokenList(v)) return 0;
          facts.saw_connection = true;
        }
        break;
      case 14:
        if (EqualFold(key, "Content-Length")) return 0;
        break;
      case 16:
        if (EqualFold(key, "Proxy-Connection")) return 0;
        break;
      case 17:
        if (EqualFold(key, "Transfer-Encoding")) return 0;
        break;
      default:
        break;
    }
    if (canonical) {
      req.header.AddCanonical(key, v);
    } else {
      req.header.Add(key, v);
    }
  }
  return static_cast<size_t>(p - begin);
}

bool PlainOriginTarget(std::string_view target, URL& u) {
  if (target.empty() || target[0] != '/') return false;
  size_t i = 0;
  while (i < target.size() && kPlainPathByte[static_cast<unsigned char>(target[i])]) i++;
  if (i < target.size() && target[i] != '?') return false;
  // The query is taken as sent (its bytes are printable, the header's pass saw to that).
  for (size_t j = i; j < target.size(); j++) {
    const unsigned char c = static_cast<unsigned char>(target[j]);
    if (c < 0x21 || c > 0x7e) return false;
  }
  u.Clear();
  u.path.append(target.data(), i);
  if (i < target.size()) {
    u.raw_query.append(target.data() + i + 1, target.size() - i - 1);
    u.force_query = u.raw_query.empty();
  }
  return true;
}

void Http1Conn::StartRequest() {
  a_->req.Reset();
  a_->parser.reset();
}

size_t Http1Conn::HeaderLimit() const {
  size_t max_header = static_cast<size_t>(srv_.max_header_bytes > 0 ? srv_.max_header_bytes : kDefaultMaxHeaderBytes);
  return std::min<size_t>(max_header + 4096, UINT32_MAX);
}

RequestParser& Http1Conn::StartParser() {
  a_->parser.emplace(a_->req);
  RequestParser& p = *a_->parser;
  p.header_limit(static_cast<std::uint32_t>(HeaderLimit()));
  p.body_limit(boost::none);
  p.eager(false);
  return p;
}

Http1Conn::HeaderRead Http1Conn::ReadHeader() {
  if (!a_->parser) {
    // Nothing of this request parsed yet: the usual header, all of it at hand,
    // takes the plain pass; anything else goes to Beast's parser from the start.
    if (!sniff_preface_ && rpos_ < rend_) {
      size_t n = ParsePlainHeader(a_->buf.get() + rpos_, a_->buf.get() + rend_, HeaderLimit(), a_->req, a_->facts);
      if (n > 0) {
        rpos_ += n;
        return CheckRequest();
      }
      a_->req.Reset();
    }
    StartParser();
  }
  RequestParser& p = *a_->parser;
  // A connection the loops can watch waits for the rest of a header parked,
  // so that slow or stalled clients cost no thread.
  const bool can_park = conn_->PollFd() >= 0;
  for (;;) {
    error_code ec;
    if (sniff_preface_) {
      std::string_view have(a_->buf.get() + rpos_, std::min(rend_ - rpos_, kH2Preface.size()));
      if (have != kH2Preface.substr(0, have.size())) {
        sniff_preface_ = false;
      } else if (have.size() == kH2Preface.size()) {
        return HeaderRead::kHandOver;
      }
    }
    size_t n = 0;
    if (!sniff_preface_) {
      // Leading blank lines between pipelined requests are tolerated (RFC 9112 2.2).
      while (!p.got_some() && rpos_ < rend_ && (a_->buf[rpos_] == '\r' || a_->buf[rpos_] == '\n')) rpos_++;
      n = rpos_ < rend_ ? p.put(boost::asio::const_buffer(a_->buf.get() + rpos_, rend_ - rpos_), ec) : 0;
    }
    if (rpos_ == rend_ || sniff_preface_) ec = bhttp::error::need_more;
    rpos_ += n;
    if (!ec && p.is_header_done()) break;
    if (ec == bhttp::error::need_more) {
      if (can_park && drained_ && !conn_->HasBuffered()) return HeaderRead::kWait;
      if (!Fill(/*wait=*/!can_park)) {
        if (!a_->err) return HeaderRead::kWait;
        if (errors::Is(a_->err, net::ErrEOF()) || errors::Is(a_->err, net::ErrClosed()) || net::IsTimeout(a_->err)) {
          // Slow or vanished client: nothing useful to answer.
          CloseConn();
        } else if (a_->err.Message() == "http: buffer full") {
          Reply("431 Request Header Fields Too Large");
          CloseAfterError();
        } else {
          CloseConn();
        }
        return HeaderRead::kDone;
      }
      continue;
    }
    if (ec == bhttp::error::header_limit) {
      Reply("431 Request Header Fields Too Large");
    } else if (ec == bhttp::error::bad_version && WellFormedVersion()) {
      Reply("505 HTTP Version Not Supported: unsupported protocol version");
    } else if (ec == bhttp::error::bad_version) {
      Reply("400 Bad Request: malformed HTTP version");
    } else if (ec == bhttp::error::bad_content_length || ec == bhttp::error::multiple_content_length ||
               ec == bhttp::error::bad_transfer_encoding) {
      Reply("400 Bad Request: conflicting or invalid message length");
    } else {
      Reply("400 Bad Request");
    }
    CloseAfterError();
    return HeaderRead::kDone;
  }
  return CheckRequest();
}

Http1Conn::HeaderRead Http1Conn::CheckRequest() {
  std::string_view bad;
  if (!ValidateRequest(bad)) {
    Reply(bad);
    CloseAfterError();
    return HeaderRead::kDone;
  }
  return HeaderRead::kReady;
}

bool Http1Conn::WellFormedVersion() const {
  // "HTTP/d.d" at the end of the request line: a version we do not speak (505),
  // as opposed to a request line that is broken (400).
  std::string_view line(a_->buf.get() + rpos_, rend_ - rpos_);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t sp = line.rfind(' ');
  // method SP target SP version: exactly two spaces.
  if (sp == std::string_view::npos || std::count(line.begin(), line.end(), ' ') != 2) return false;
  std::string_view v = line.substr(sp + 1);
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && std::isdigit(static_cast<unsigned char>(v[5])) && v[6] == '.' &&
         std::isdigit(static_cast<unsigned char>(v[7]));
}

bool Http1Conn::ValidateRequest(std::string_view& reply) {
  // Beast's parser, or the plain pass (no body then).
  RequestParser* parser = a_->parser ? &*a_->parser : nullptr;
  const FieldFacts& p = parser ? parser->facts : a_->facts;
  const bool connect = std::string_view(a_->req.method) == "CONNECT";
  if (p.host_count > 1) {
    reply = "400 Bad Request: too many Host headers";
    return false;
  }
  if (a_->req.proto_minor == 1 && p.host_count == 0 && !connect) {
    reply = "400 Bad Request: missing required Host header";
    return false;
  }
  if (!ValidHostHeader(a_->req.host)) {
    reply = "400 Bad Request: malformed Host header";
    return false;
  }
  std::string_view te = p.saw_transfer_encoding ? a_->req.header.GetCanonical("Transfer-Encoding") : std::string_view();
  if (p.saw_transfer_encoding && (!te.empty() || a_->req.header.Has("Transfer-Encoding"))) {
    // Only a lone "chunked" is understood; anything else could frame the body
    // differently from a proxy in front of us.
    if (a_->req.header.Values("Transfer-Encoding").size() != 1 || !EqualFold(te, "chunked")) {
      reply = "501 Not Implemented: unsupported transfer encoding";
      return false;
    }
    if (a_->req.proto_minor == 0) {
      reply = "400 Bad Request: Transfer-Encoding in an HTTP/1.0 request";
      return false;
    }
    a_->req.transfer_encoding.assign(1, "chunked");
    a_->req.header.Del("Transfer-Encoding");
    a_->req.content_length = -1;
  } else if (auto cl = parser ? parser->content_length() : boost::optional<std::uint64_t>()) {
    // Lengths are signed here and beyond (a negative one would mean unknown).
    if (*cl > static_cast<std::uint64_t>(INT64_MAX)) {
      reply = "400 Bad Request: invalid Content-Length";
      return false;
    }
    a_->req.content_length = static_cast<int64_t>(*cl);
  } else {
    a_->req.content_length = 0;
  }
  // URL.
  std::string_view target = a_->req.request_uri;
  if (connect && !target.empty() && target[0] != '/') {
    Result<URL> u = ParseURL("http://" + std::string(target));
    if (!u.ok()) {
      reply = "400 Bad Request: malformed request target";
      return false;
    }
    a_->req.url = std::move(*u);
  } else if (!PlainOriginTarget(target, a_->req.url) && ParseRequestURIInto(target, a_->req.url)) {
    reply = "400 Bad Request: malformed request target";
    return false;
  }
  if (connect && target[0] != '/') a_->req.url.scheme.clear();
  if (!a_->req.url.host.empty()) a_->req.host = a_->req.url.host;
  // Expect.
  std::string_view expect = p.saw_expect ? a_->req.header.GetCanonical("Expect") : std::string_view();
  if (!expect.empty()) {
    if (a_->req.ProtoAtLeast(1, 1) && EqualFold(expect, "100-continue")) {
      expect_continue_ = a_->req.content_length != 0;
    } else {
      reply = "417 Expectation Failed";
      return false;
    }
  }
  // Connection.
  std::string_view connection = p.saw_connection ? a_->req.header.GetCanonical("Connection") : std::string_view();
  if (a_->req.proto_minor == 0) {
    a_->req.close = !HasToken(connection, "keep-alive");
  } else {
    a_->req.close = HasToken(connection, "close");
  }
  return true;
}

Result<size_t> Http1Conn::ReadBody(char* buf, size_t len) {
  // handler_done_ first: hijacked_ belongs to the writer while the handler runs.
  if (handler_done_ && hijacked_) return ErrHijacked();
  if (!a_->parser || a_->parser->is_done()) return net::ErrEOF();
  if (body_error_) return errors::New("http: invalid request body");
  if (len == 0) return size_t{0};
  if (expect_continue_ && !sent_continue_.load(std::memory_order_relaxed)) {
    if (Error e = SendContinue()) return e;
  }
  RequestParser& p = *a_->parser;
  p.dst = buf;
  p.dst_cap = len;
  p.dst_len = 0;
  for (;;) {
    if (rpos_ < rend_) {
      error_code ec;
      size_t n = p.put(boost::asio::const_buffer(a_->buf.get() + rpos_, rend_ - rpos_), ec);
      rpos_ += n;
      if (ec && ec != bhttp::error::need_more) {
        body_error_ = true;
        return Errorf("http: invalid request body: %s", ec.message());
      }
      if (p.dst_len > 0) return p.dst_len;
      if (p.is_done()) return net::ErrEOF();
      if (!ec && n > 0) continue;  // framing consumed; maybe more in the buffer
    }
    if (Result<size_t> direct = ReadBodyDirect(buf, len); !direct.ok() || *direct > 0) return direct;
    if (!Fill()) {
      Error e = a_->err;
      a_->err = Error();
      if (errors::Is(e, net::ErrEOF())) {
        body_error_ = true;
        return errors::New("unexpected EOF");
      }
      return e;
    }
  }
}

// A large read of a length-delimited body with nothing buffered goes from the
// socket straight into the caller's buffer (up to what the body has left), not
// through the connection's small read buffer a few KiB at a time. 0: the
// buffered way applies.
Result<size_t> Http1Conn::ReadBodyDirect(char* buf, size_t len) {
  RequestParser& p = *a_->parser;
  if (rpos_ != rend_ || len < kReadBufSize || !p.header_done || p.chunked() ||
      (!duplex_.load(std::memory_order_relaxed) && !a_->out.empty())) {
    return size_t{0};
  }
  auto left = p.content_length_remaining();
  if (!left || *left == 0) return size_t{0};
  size_t want = static_cast<size_t>(std::min<std::uint64_t>(*left, len));
  Result<size_t> n = conn_->Read(buf, want);
  if (!n.ok()) {
    if (errors::Is(n.error(), net::ErrEOF())) {
      body_error_ = true;
      return errors::New("unexpected EOF");
    }
    return n.error();
  }
  drained_ = conn_->Drained();
  if (*n == 0) return size_t{0};
  p.dst = buf;
  p.dst_cap = len;
  p.dst_len = 0;
  error_code ec;
  size_t used = p.put(boost::asio::const_buffer(buf, *n), ec);
  if ((ec && ec != bhttp::error::need_more) || used != *n || p.dst_len != *n) {
    body_error_ = true;
    return Errorf("http: invalid request body: %s", ec ? ec.message() : std::string("short parse"));
  }
  return p.dst_len;
}

net::SpliceResult Http1Conn::SpliceRequestBody(BodySplicer& sink) {
  net::SpliceResult res;
  res.err = ErrNotSupported();
  // Anything but raw bytes of a declared length waiting in the socket itself
  // is left to ReadBody (which also reports the ends and errors). In half
  // duplex ReadBody sends what output waits before it waits for input.
  if ((handler_done_ && hijacked_) || !a_->parser || a_->parser->is_done() || body_error_) return res;
  RequestParser& p = *a_->parser;
  if (!p.header_done || p.chunked() || rpos_ != rend_ || (!duplex_.load(std::memory_order_relaxed) && !a_->out.empty()) ||
      conn_->HasBuffered() || conn_->PlainSocket() == nullptr) {
    return res;
  }
  auto left = p.content_length_remaining();
  if (!left || *left == 0 || *left > static_cast<std::uint64_t>(INT64_MAX)) return res;
  if (expect_continue_ && !sent_continue_.load(std::memory_order_relaxed)) {
    if (Error e = SendContinue()) {
      res.err = std::move(e);
      res.source_failed = true;
      return res;
    }
  }
  res.err = {};
  while (*left > 0) {
    net::SpliceResult r = sink.SpliceBody(*conn_, static_cast<int64_t>(*left));
    if (r.n == 0 && errors::Is(r.err, ErrNotSupported())) {
      if (res.n == 0) return r;
      r.err = errors::New("splice: refused mid-body");
    }
    res.n += r.n;
    if (r.n > 0 && !SkipBody(r.n)) {
      res.err = errors::New("http: invalid request body: short parse");
      res.source_failed = true;
      break;
    }
    if (r.err || r.n == 0) {
      // What the pipe held when it stopped is lost: the body's framing is too.
      body_error_ = true;
      res.source_failed = r.source_failed;
      if (!r.err) {
        res.err = errors::New("splice: no progress");
      } else if (r.source_failed && errors::Is(r.err, net::ErrEOF())) {
        res.err = errors::New("unexpected EOF");
      } else {
        res.err = std::move(r.err);
      }
      break;
    }
    left = p.content_length_remaining();
    if (!left) break;
  }
  drained_ = conn_->Drained();
  if (!res.err) {
    res.err = net::ErrEOF();
    res.source_failed = true;
  }
  return res;
}

bool Http1Conn::SkipBody(size_t n) {
  // Never read: the parser only counts body bytes.
  static const char kNothing[64 << 10] = {};
  RequestParser& p = *a_->parser;
  p.skip = true;
  bool ok = true;
  while (n > 0 && ok) {
    const size_t k = std::min(n, sizeof kNothing);
    error_code ec;
    ok = p.put(boost::asio::const_buffer(kNothing, k), ec) == k && (!ec || ec == bhttp::error::need_more);
    n -= k;
  }
  p.skip = false;
  if (!ok) body_error_ = true;
  return ok;
}

void Http1Conn::InterruptBodyRead() {
  body_error_.store(true, std::memory_order_release);
  (void)conn_->SetReadDeadline(net::Clock::now());
}

bool Http1Conn::DiscardBody(int64_t limit) {
  if (!a_->parser || a_->parser->is_done()) return true;
  if (body_error_) return false;
  // A body known to be longer than the limit is not worth waiting for.
  if (auto left = a_->parser->content_length_remaining(); left && *left > static_cast<std::uint64_t>(limit)) return false;
  char scratch[8192];
  while (limit > 0) {
    // Only what has arrived: waiting for the rest of a body nobody reads would
    // hold a thread per slow client; such a connection closes instead.
    if (rpos_ == rend_ && drained_ && !conn_->HasBuffered()) return false;
    Result<size_t> n = ReadBody(scratch, sizeof scratch);
    if (!n.ok()) return errors::Is(n.error(), net::ErrEOF());
    limit -= static_cast<int64_t>(*n);
  }
  return a_->parser->is_done();
}

}  // namespace http::h1
