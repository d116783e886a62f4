#pragma once
// The HTTP/1.x response reader of the client: the head (status line, fields)
// into a Response, then the body's framing (Content-Length, chunked, or up to
// the connection's end). Strict wherever a message could be read two ways by
// two parties: one CRLF line ending only, no folded lines, no white space
// before a field's colon, Content-Length values that agree, no Content-Length
// beside Transfer-Encoding, chunked only as the final coding, chunk sizes of
// hexadecimal digits that fit in 64 bits.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace http {

struct Response;

class H1ResponseParser {
 public:
  enum class Step {
    kNeedMore,  // give more input (or, for a body, more room: see Blocked)
    kDone,      // the head (ParseHead) or the whole message (ParseBody) is read
    kError,     // see Error(); the connection cannot be read further
  };

  // Starts a new message into r. head_request: the answer to a HEAD request
  // (no body whatever the fields say). header_limit bounds the head's bytes
  // and, apart, the trailer's.
  void Reset(Response* r, bool head_request, size_t header_limit);

  // Consumes whole lines of the head from in (*consumed, also on kNeedMore:
  // the caller drops them from its buffer).
  Step ParseHead(std::string_view in, size_t* consumed);

  // Consumes framing and body bytes from in, copying body bytes into out (up
  // to cap, *produced). With cap 0 only the framing before the next body byte
  // is consumed: an exchange ends as soon as its end has arrived.
  Step ParseBody(std::string_view in, char* out, size_t cap, size_t* consumed, size_t* produced);

  // How many of cap body bytes the caller may read from the connection straight
  // into its own buffer, past what the parser was given (0 when framing comes
  // next): the rest of a declared length or of a chunk, or cap up to the end.
  size_t DirectRoom(size_t cap) const {
    switch (state_) {
      case State::kLength:
      case State::kChunkData:
        return left_ < cap ? static_cast<size_t>(left_) : cap;
      case State::kUntilEOF:
        return cap;
      default:
        return 0;
    }
  }
  // Whether the body is at a chunk's data (DirectRoom then ends with the chunk).
  bool InChunk() const { return state_ == State::kChunkData; }
  // n body bytes (at most DirectRoom) were read straight into the caller's buffer.
  void TookDirect(size_t n);

  // The connection ended: completes a body that runs up to it (true), or
  // reports a truncated message (false).
  bool PutEOF();

  bool HeadDone() const { return state_ > State::kHead; }
  bool Done() const { return state_ == State::kDone; }
  // The last ParseBody stopped with body bytes at hand for which out had no room.
  bool Blocked() const { return blocked_; }
  // The body runs up to the connection's end.
  bool NeedEOF() const { return state_ == State::kUntilEOF; }
  bool Chunked() const { return chunked_; }
  std::optional<uint64_t> ContentLength() const {
    return has_length_ ? std::optional<uint64_t>(length_) : std::nullopt;
  }
  // The connection may carry another exchange after this one.
  bool KeepAlive() const;
  std::string_view Error() const { return error_; }
  // The head grew past header_limit.
  bool HeaderLimitExceeded() const { return over_limit_; }

 private:
  enum class State : uint8_t {
    kStatus,     // the status line
    kHead,       // field lines up to the empty line
    kLength,     // left_ body bytes left
    kUntilEOF,   // body up to the connection's end
    kChunkSize,  // a chunk-size line
    kChunkData,  // left_ data bytes left
    kChunkCRLF,  // the CRLF after a chunk's data
    kTrailer,    // trailer field lines up to the empty line
    kDone,
    kFailed,
  };

  Step Fail(std::string_view why);
  // Reads one line ending in CRLF from in at pos, of at most budget bytes with
  // its CRLF: its content and the position behind it. false: no whole line
  // yet, or an error (state_ is kFailed then).
  bool Line(std::string_view in, size_t pos, size_t budget, std::string_view* line, size_t* next);
  bool StatusLine(std::string_view line);
  // A field line of the head (trailer: of the trailer), with readable bytes of
  // the input from its start (its CRLF at least).
  bool FieldLine(std::string_view line, bool trailer, size_t readable);
  bool ContentLengthField(std::string_view v);
  bool TransferEncodingField(std::string_view v);
  void ConnectionField(std::string_view v);
  // The head is read: where the body's framing goes from here.
  void EndHead();
  bool ChunkSizeLine(std::string_view line);

  Response* r_ = nullptr;
  State state_ = State::kStatus;
  bool head_request_ = false;
  bool has_length_ = false;
  bool chunked_ = false;
  bool has_te_ = false;
  bool conn_close_ = false;
  bool conn_keep_alive_ = false;
  bool blocked_ = false;
  bool over_limit_ = false;
  int version_ = 11;  // 10 * major + minor
  int status_ = 0;
  uint64_t length_ = 0;
  uint64_t left_ = 0;  // body or chunk-data bytes still to come
  size_t limit_ = 0;
  size_t head_bytes_ = 0;  // of the head, or of the trailer once in it
  std::string_view error_;
};

}  // namespace http
