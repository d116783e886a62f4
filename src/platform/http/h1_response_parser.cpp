#include "platform/http/h1_response_parser.h"

#include <algorithm>
#include <cstring>

#include "platform/http/client.h"
#include "platform/http/token.h"

namespace http {

namespace {

// Longest chunk-size line (size and extensions) taken.
constexpr size_t kMaxChunkLine = 4096;

// Bytes a field value or a reason phrase may hold: HTAB, SP, visible ASCII
// and obs-text; no other control character (NUL, a lone CR, DEL).
struct TextTable {
  bool is[256] = {};
  constexpr TextTable() {
    for (int c = 0; c < 256; c++) is[c] = c == '\t' || (c >= 0x20 && c != 0x7f);
  }
};
constexpr TextTable kText{};

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

// Whether some byte of w is below 0x20 or is 0x7f (exact for "some").
inline bool WordHasControl(uint64_t w) {
  const uint64_t del = w ^ (kOnes * 0x7f);
  return (((w - kOnes * 0x20) & ~w) | ((del - kOnes) & ~del)) & kHigh;
}

// Whether the n bytes at p are all text, reading up to readable (>= n) bytes
// from p: eight bytes at a time, the last few as one word too (overlapping the
// one before, or with the bytes past the end made harmless); a word with a
// control byte (usually a HTAB) is looked at byte by byte.
inline bool AllText(const char* p, size_t n, size_t readable) {
  const size_t whole = n;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (WordHasControl(w)) {
      for (int i = 0; i < 8; i++) {
        if (!kText.is[static_cast<unsigned char>(p[i])]) return false;
      }
    }
    p += 8;
    n -= 8;
    readable -= 8;
  }
  if (n == 0) return true;
  uint64_t w = 0;
  bool word = true;
  if (whole >= 8) {
    std::memcpy(&w, p + n - 8, 8);
  } else if (readable >= 8) {
    std::memcpy(&w, p, 8);
    const uint64_t keep = (uint64_t{1} << (8 * n)) - 1;
    w = (w & keep) | (kOnes * 'a' & ~keep);
  } else {
    word = false;
  }
  if (word && !WordHasControl(w)) return true;
  for (; n > 0; n--, p++) {
    if (!kText.is[static_cast<unsigned char>(*p)]) return false;
  }
  return true;
}

inline bool AllText(std::string_view s) { return AllText(s.data(), s.size(), s.size()); }

// Token characters, and whether a name is already in canonical form
// ("Content-Type"): an upper-case letter first and after each "-", lower case
// elsewhere.
enum : uint8_t { kTok = 1, kUpper = 2, kLower = 4 };
struct NameTable {
  uint8_t c[256] = {};
  constexpr NameTable() {
    for (int i = 0; i < 256; i++) {
      uint8_t v = IsTokenChar(static_cast<unsigned char>(i)) ? kTok : 0;
      if (i >= 'A' && i <= 'Z') v |= kUpper;
      if (i >= 'a' && i <= 'z') v |= kLower;
      c[i] = v;
    }
  }
};
constexpr NameTable kName{};

// For bytes below 0x80: the high bit of each byte within [lo, hi]. Bytes of
// 0x80 and above may carry into the bytes above them; callers look at those
// bytes first and count none above one.
inline uint64_t InRange(uint64_t w, unsigned char lo, unsigned char hi) {
  return (w + kOnes * (0x80 - lo)) & ~(w + kOnes * (0x7f - hi)) & kHigh;
}

// One word of a name (care: the high bits of the bytes that are the name's):
// false when a byte is not a letter, digit or "-" (the byte loop decides
// then). bad gains the letters in the wrong case; after_dash carries whether
// the byte before the word was a "-" or the word starts the name (0x80).
inline bool NameWord(uint64_t w, uint64_t care, uint64_t& after_dash, uint64_t& bad) {
  if (w & care & kHigh) return false;
  const uint64_t up = InRange(w, 'A', 'Z'), lo = InRange(w, 'a', 'z');
  const uint64_t dash = InRange(w, '-', '-');
  if (((up | lo | dash | InRange(w, '0', '9')) & care) != care) return false;
  const uint64_t upper_here = ((dash << 8) | after_dash) & care;  // where canonical wants upper case
  bad |= ((lo & upper_here) | (up & ~upper_here)) & care;
  after_dash = (dash >> 56) & 0x80;
  return true;
}

// Whether the n bytes at s are a token (*canonical: in the form canonicalizing
// gives), reading up to readable bytes from s. Eight bytes at a time for the
// usual names of letters, digits and "-".
bool NameOf(const char* s, size_t n, size_t readable, bool* canonical) {
  uint64_t after_dash = 0x80, bad = 0;
  size_t i = 0;
  bool fast = true;
  for (; fast && n - i >= 8; i += 8) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    fast = NameWord(w, kHigh, after_dash, bad);
  }
  if (fast && i < n) {
    if (readable - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      fast = NameWord(w, kHigh & ((uint64_t{1} << (8 * (n - i))) - 1), after_dash, bad);
    } else {
      fast = false;
    }
  }
  if (fast) {
    *canonical = bad == 0;
    return true;
  }
  uint8_t any_bad = 0, wrong = kLower;
  for (i = 0; i < n; i++) {
    const uint8_t k = kName.c[static_cast<unsigned char>(s[i])];
    if (!(k & kTok)) return false;
    any_bad |= k & wrong;
    wrong = s[i] == '-' ? kLower : kUpper;
  }
  *canonical = any_bad == 0;
  return true;
}

// The colon that ends the name starting a field line of n bytes at s, the
// name checked on the way (*canonical: in canonical form), reading up to
// readable (>= n) bytes from s; null when the line has no colon or the name is
// not a token. The usual names (letters, digits and "-", then the colon) are
// read eight bytes at a time in one pass; others go by memchr and NameOf.
inline const char* NameAndColon(const char* s, size_t n, size_t readable, bool* canonical) {
  uint64_t after_dash = 0x80, bad = 0;
  for (size_t i = 0; i < n && readable - i >= 8; i += 8) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    if (w & kHigh) break;  // InRange needs bytes below 0x80
    const uint64_t up = InRange(w, 'A', 'Z'), lo = InRange(w, 'a', 'z');
    const uint64_t dash = InRange(w, '-', '-');
    const uint64_t other = ~(up | lo | dash | InRange(w, '0', '9')) & kHigh;
    // The name's bytes in this word: those before the first other byte.
    const uint64_t care = other ? (other & -other) - 1 : ~uint64_t{0};
    const uint64_t upper_here = ((dash << 8) | after_dash) & care & kHigh;
    bad |= ((lo & upper_here) | (up & ~upper_here)) & care & kHigh;
    if (other) {
      const size_t at = i + static_cast<size_t>(__builtin_ctzll(other) >> 3);
      if (at == 0 || at >= n || s[at] != ':') break;
      *canonical = bad == 0;
      return s + at;
    }
    after_dash = (dash >> 56) & 0x80;
  }
  const auto* p = static_cast<const char*>(std::memchr(s, ':', n));
  if (p == nullptr || p == s || !NameOf(s, static_cast<size_t>(p - s), readable, canonical)) return nullptr;
  return p;
}

// Exact comparison with a canonical name first: upstreams mostly send them so.
inline bool NameIs(std::string_view name, bool canonical, std::string_view want) {
  return canonical ? name == want : EqualFold(name, want);
}

inline bool IsOWS(char c) { return c == ' ' || c == '\t'; }

inline std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && IsOWS(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsOWS(s.back())) s.remove_suffix(1);
  return s;
}

// Calls fn for each element of a comma-separated list, trimmed; false when an
// element is empty or fn refuses one.
template <class Fn>
bool EachElement(std::string_view v, Fn fn) {
  for (;;) {
    size_t comma = v.find(',');
    std::string_view e = TrimOWS(v.substr(0, comma));
    if (e.empty()) return false;
    if (!fn(e, comma == std::string_view::npos)) return false;
    if (comma == std::string_view::npos) return true;
    v.remove_prefix(comma + 1);
  }
}

}  // namespace

void H1ResponseParser::Reset(Response* r, bool head_request, size_t header_limit) {
  *this = H1ResponseParser();
  r_ = r;
  head_request_ = head_request;
  limit_ = header_limit;
}

H1ResponseParser::Step H1ResponseParser::Fail(std::string_view why) {
  if (state_ != State::kFailed) error_ = why;
  state_ = State::kFailed;
  return Step::kError;
}

bool H1ResponseParser::Line(std::string_view in, size_t pos, size_t budget, std::string_view* line, size_t* next) {
  const char* start = in.data() + pos;
  const size_t avail = in.size() - pos;
  const void* lf = std::memchr(start, '\n', std::min(avail, budget));
  if (lf == nullptr) {
    if (avail >= budget) {
      over_limit_ = state_ <= State::kHead || state_ == State::kTrailer;
      Fail(over_limit_ ? "header too long" : "chunk size line too long");
    }
    return false;
  }
  size_t n = static_cast<size_t>(static_cast<const char*>(lf) - start);
  if (n == 0 || start[n - 1] != '\r') {
    Fail("line ending without CR");
    return false;
  }
  *line = std::string_view(start, n - 1);
  *next = pos + n + 1;
  return true;
}

bool H1ResponseParser::StatusLine(std::string_view line) {
  // HTTP/1.x SP 3DIGIT [SP reason-phrase]
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || line[5] != '1' || line[6] != '.' || line[7] < '0' ||
      line[7] > '9' || line[8] != ' ') {
    Fail("invalid status line");
    return false;
  }
  const char d0 = line[9], d1 = line[10], d2 = line[11];
  if (d0 < '1' || d0 > '9' || d1 < '0' || d1 > '9' || d2 < '0' || d2 > '9') {
    Fail("invalid status code");
    return false;
  }
  std::string_view reason;
  if (line.size() > 12) {
    if (line[12] != ' ') {
      Fail("invalid status code");
      return false;
    }
    reason = line.substr(13);
    if (!AllText(reason)) {
      Fail("invalid reason phrase");
      return false;
    }
  }
  status_ = (d0 - '0') * 100 + (d1 - '0') * 10 + (d2 - '0');
  version_ = 10 + (line[7] - '0');
  Response& r = *r_;
  r.status_code = status_;
  // "200 OK" is the line's tail as it stands (one space before a reason). A
  // recycled response mostly holds it, and the version, already.
  const std::string_view status(line.data() + 9, reason.empty() ? 3 : line.size() - 9);
  if (r.status != status) r.status.assign(status);
  r.proto_major = 1;
  r.proto_minor = version_ == 10 ? 0 : 1;
  const std::string_view proto = version_ == 10 ? "HTTP/1.0" : "HTTP/1.1";
  if (r.proto != proto) r.proto.assign(proto);
  return true;
}

bool H1ResponseParser::FieldLine(std::string_view line, bool trailer, size_t readable) {
  if (IsOWS(line.front())) {
    Fail("folded field line");
    return false;
  }
  // The name runs to the first colon (no token character).
  const char* const end = line.data() + line.size();
  bool canonical = false;
  const char* const p = NameAndColon(line.data(), line.size(), readable, &canonical);
  if (p == nullptr) {
    Fail("invalid field name");
    return false;
  }
  const std::string_view name(line.data(), static_cast<size_t>(p - line.data()));
  const char* v = p + 1;
  const char* ve = end;
  while (v < ve && IsOWS(*v)) v++;
  while (ve > v && IsOWS(ve[-1])) ve--;
  const std::string_view value(v, static_cast<size_t>(ve - v));
  if (!AllText(v, value.size(), readable - static_cast<size_t>(v - line.data()))) {
    Fail("invalid field value");
    return false;
  }
  Response& r = *r_;
  if (trailer) {
    if (r.trailer.IsEmptyMarker(name)) r.trailer.Del(name);
    r.trailer.Add(name, value);
    return true;
  }
  if (canonical) {
    r.header.AddCanonical(name, value);
  } else {
    r.header.Add(name, value);
  }
  // The fields that frame the message: told apart by their length first.
  switch (name.size()) {
    case 10:
      if (NameIs(name, canonical, "Connection")) ConnectionField(value);
      break;
    case 14:
      if (NameIs(name, canonical, "Content-Length")) return ContentLengthField(value);
      break;
    case 17:
      if (NameIs(name, canonical, "Transfer-Encoding")) return TransferEncodingField(value);
      break;
    default:
      break;
  }
  return true;
}

bool H1ResponseParser::ContentLengthField(std::string_view v) {
  if (has_te_) {
    Fail("Content-Length with Transfer-Encoding");
    return false;
  }
  bool differ = false;
  bool ok = EachElement(v, [&](std::string_view e, bool) {
    uint64_t n = 0;
    for (char c : e) {
      if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return false;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (has_length_ && n != length_) {
      differ = true;
      return false;
    }
    has_length_ = true;
    length_ = n;
    return true;
  });
  if (!ok) {
    Fail(differ ? "differing Content-Length values" : "invalid Content-Length");
    return false;
  }
  return true;
}

bool H1ResponseParser::TransferEncodingField(std::string_view v) {
  if (has_length_) {
    Fail("Transfer-Encoding with Content-Length");
    return false;
  }
  // chunked only once, and last: a coding after it would leave the body's end
  // to whoever reads the message.
  if (chunked_) {
    Fail("chunked is not the final transfer coding");
    return false;
  }
  has_te_ = true;
  bool ok = EachElement(v, [&](std::string_view e, bool last) {
    if (!IsToken(e)) return false;
    if (EqualFold(e, "chunked")) {
      if (!last) return false;
      chunked_ = true;
    }
    return true;
  });
  if (!ok) {
    Fail("invalid Transfer-Encoding");
    return false;
  }
  return true;
}

void H1ResponseParser::ConnectionField(std::string_view v) {
  // The usual values alone first.
  if (v == "keep-alive") {
    conn_keep_alive_ = true;
    return;
  }
  if (v == "close") {
    conn_close_ = true;
    return;
  }
  (void)EachElement(v, [&](std::string_view e, bool) {
    if (EqualFold(e, "close")) conn_close_ = true;
    if (EqualFold(e, "keep-alive")) conn_keep_alive_ = true;
    return true;
  });
}

void H1ResponseParser::EndHead() {
  if (head_request_ || status_ / 100 == 1 || status_ == 204 || status_ == 304) {
    state_ = State::kDone;  // no body, whatever the fields say
  } else if (chunked_) {
    state_ = State::kChunkSize;
  } else if (has_te_) {
    state_ = State::kUntilEOF;  // a coding, not chunked: the end of the connection ends it
  } else if (has_length_) {
    left_ = length_;
    state_ = length_ > 0 ? State::kLength : State::kDone;
  } else {
    state_ = State::kUntilEOF;
  }
}

bool H1ResponseParser::KeepAlive() const {
  if (state_ == State::kUntilEOF) return false;
  return version_ >= 11 ? !conn_close_ : conn_keep_alive_;
}

H1ResponseParser::Step H1ResponseParser::ParseHead(std::string_view in, size_t* consumed) {
  size_t pos = 0;
  *consumed = 0;
  for (;;) {
    if (state_ == State::kFailed) return Step::kError;
    if (state_ > State::kHead) return Step::kDone;
    std::string_view line;
    size_t next = 0;
    if (!Line(in, pos, limit_ - std::min(limit_, head_bytes_), &line, &next)) {
      *consumed = pos;
      return state_ == State::kFailed ? Step::kError : Step::kNeedMore;
    }
    head_bytes_ += next - pos;
    pos = next;
    *consumed = pos;
    if (state_ == State::kStatus) {
      if (!StatusLine(line)) return Step::kError;
      state_ = State::kHead;
      continue;
    }
    if (line.empty()) {
      EndHead();
      return Step::kDone;
    }
    // The whole input lies behind the line (its CRLF at least).
    if (!FieldLine(line, false, in.size() - static_cast<size_t>(line.data() - in.data()))) return Step::kError;
  }
}

bool H1ResponseParser::ChunkSizeLine(std::string_view line) {
  uint64_t n = 0;
  size_t i = 0;
  for (; i < line.size(); i++) {
    const char c = line[i];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      break;
    }
    if (n > (UINT64_MAX >> 4)) {
      Fail("chunk size too large");
      return false;
    }
    n = (n << 4) | d;
  }
  if (i == 0) {
    Fail("invalid chunk size");
    return false;
  }
  // Extensions are skipped, but only after white space and a ";".
  std::string_view rest = line.substr(i);
  while (!rest.empty() && IsOWS(rest.front())) rest.remove_prefix(1);
  if (!rest.empty() && (rest.front() != ';' || !AllText(rest))) {
    Fail("invalid chunk size");
    return false;
  }
  left_ = n;
  if (n == 0) {
    head_bytes_ = 0;
    state_ = State::kTrailer;
  } else {
    state_ = State::kChunkData;
  }
  return true;
}

H1ResponseParser::Step H1ResponseParser::ParseBody(std::string_view in, char* out, size_t cap, size_t* consumed,
                                                   size_t* produced) {
  size_t pos = 0, got = 0;
  blocked_ = false;
  auto stop = [&](Step s) {
    *consumed = pos;
    *produced = got;
    return s;
  };
  // Copies up to left (all with until_eof) body bytes; false when nothing could be.
  auto copy = [&](bool until_eof) {
    const size_t avail = in.size() - pos;
    if (avail == 0) return false;
    if (got == cap) {
      blocked_ = true;
      return false;
    }
    size_t n = std::min(avail, cap - got);
    if (!until_eof) n = static_cast<size_t>(std::min<uint64_t>(n, left_));
    std::memcpy(out + got, in.data() + pos, n);
    pos += n;
    got += n;
    if (!until_eof) left_ -= n;
    return true;
  };
  for (;;) {
    std::string_view line;
    size_t next = 0;
    switch (state_) {
      case State::kLength:
        if (!copy(false)) return stop(Step::kNeedMore);
        if (left_ == 0) state_ = State::kDone;
        break;
      case State::kUntilEOF:
        if (!copy(true)) return stop(Step::kNeedMore);
        break;
      case State::kChunkData:
        if (!copy(false)) return stop(Step::kNeedMore);
        if (left_ == 0) state_ = State::kChunkCRLF;
        break;
      case State::kChunkCRLF: {
        const size_t avail = in.size() - pos;
        if (avail >= 1 && in[pos] != '\r') return stop(Fail("chunk data not followed by CRLF"));
        if (avail >= 2 && in[pos + 1] != '\n') return stop(Fail("chunk data not followed by CRLF"));
        if (avail < 2) return stop(Step::kNeedMore);
        pos += 2;
        state_ = State::kChunkSize;
        break;
      }
      case State::kChunkSize:
        if (!Line(in, pos, kMaxChunkLine, &line, &next)) {
          return stop(state_ == State::kFailed ? Step::kError : Step::kNeedMore);
        }
        pos = next;
        if (!ChunkSizeLine(line)) return stop(Step::kError);
        break;
      case State::kTrailer:
        if (!Line(in, pos, limit_ - std::min(limit_, head_bytes_), &line, &next)) {
          return stop(state_ == State::kFailed ? Step::kError : Step::kNeedMore);
        }
        head_bytes_ += next - pos;
        pos = next;
        if (line.empty()) {
          state_ = State::kDone;
        } else if (!FieldLine(line, true, in.size() - static_cast<size_t>(line.data() - in.data()))) {
          return stop(Step::kError);
        }
        break;
      case State::kDone:
        return stop(Step::kDone);
      case State::kFailed:
        return stop(Step::kError);
      case State::kStatus:
      case State::kHead:
        return stop(Fail("body read before the head"));
    }
  }
}

void H1ResponseParser::TookDirect(size_t n) {
  if (state_ == State::kUntilEOF) return;
  left_ -= n;
  if (left_ == 0) state_ = state_ == State::kLength ? State::kDone : State::kChunkCRLF;
}

bool H1ResponseParser::PutEOF() {
  if (state_ == State::kUntilEOF) state_ = State::kDone;
  return state_ == State::kDone;
}

}  // namespace http
