// Writing a response: status line, header framing (Content-Length or
// chunked, Connection, Date, sniffed Content-Type), trailers and the writer
// the handler sees.
#include <charconv>
#include <ctime>
#include <cstring>

#include "platform/errors/errorf.h"
#include "platform/http/h1_conn.h"
#include "platform/http/token.h"
#include "platform/memory/copy_bytes.h"
#include "platform/task/blocking.h"
#include "platform/text/format.h"

namespace http::h1 {

namespace {

static_assert(kTrailerPrefix[0] == 'T');

// "Thu, 17 Dec 2026 20:30:00 GMT", formatted once per second per thread.
std::string_view DateNow() {
  thread_local time_t last = 0;
  thread_local char buf[40];
  thread_local size_t len = 0;
  time_t now = ::time(nullptr);
  if (now != last) {
    struct tm tm;
    gmtime_r(&now, &tm);
    len = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return std::string_view(buf, len);
}

bool BodyAllowedForStatus(int code) {
  if (code >= 100 && code <= 199) return false;
  return code != 204 && code != 304;
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendHex(std::string& out, size_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, r.ptr);
}

// A Content-Length value: decimal digits only, within int64; -1 for anything else.
int64_t ParseLength(std::string_view s) {
  if (s.empty() || s.size() > 19) {
    // Twenty digits or more: beyond int64 unless led by zeros.
    if (s.empty()) return -1;
    size_t zeros = 0;
    while (zeros + 19 < s.size() && s[zeros] == '0') zeros++;
    if (s.size() - zeros > 19) return -1;
    s.remove_prefix(zeros);
  }
  uint64_t v = 0;
  for (char c : s) {
    const unsigned d = static_cast<unsigned char>(c) - static_cast<unsigned>('0');
    if (d > 9) return -1;
    v = v * 10 + d;  // nineteen digits fit in 64 bits unsigned
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return -1;
  return static_cast<int64_t>(v);
}

void AppendStatusLineSlow(std::string& out, int code) {
  out.append("HTTP/1.1 ", 9);
  AppendInt(out, code);
  out.push_back(' ');
  std::string_view text = StatusText(code);
  if (text.empty()) text = "status code";
  out.append(text);
  out.append("\r\n", 2);
}

// Every response starts with one of these: the lines of the three-digit codes
// are made once. Empty for a code outside them.
std::string_view StatusLine(int code) {
  struct Lines {
    std::string line[900];
    Lines() {
      for (int c = 100; c < 1000; c++) AppendStatusLineSlow(line[c - 100], c);
    }
  };
  static const Lines lines;
  if (code >= 100 && code < 1000) return lines.line[code - 100];
  return {};
}

void AppendStatusLine(std::string& out, int code) {
  if (std::string_view line = StatusLine(code); !line.empty()) {
    out.append(line);
  } else {
    AppendStatusLineSlow(out, code);
  }
}

// A field this side adds to a response (canonical key, value without line
// breaks); left uninitialized until given.
struct AddedField {
  const char* key;
  size_t key_len;
  const char* value;
  size_t value_len;
};

size_t AddedSize(const AddedField* fields, size_t n) {
  size_t total = 0;
  for (size_t i = 0; i < n; i++) total += fields[i].key_len + fields[i].value_len + 4;
  return total;
}

// "Key: value\r\n" for each of fields at p (AddedSize bytes); returns the end.
char* WriteFields(char* p, const AddedField* fields, size_t n) {
  for (size_t i = 0; i < n; i++) {
    memory::CopyBytes(p, fields[i].key, fields[i].key_len);
    p += fields[i].key_len;
    p[0] = ':';
    p[1] = ' ';
    p += 2;
    memory::CopyBytes(p, fields[i].value, fields[i].value_len);
    p += fields[i].value_len;
    p[0] = '\r';
    p[1] = '\n';
    p += 2;
  }
  return p;
}

void AppendFields(std::string& out, const AddedField* fields, size_t n) {
  if (n == 0) return;
  const size_t at = out.size();
  out.resize(at + AddedSize(fields, n));
  WriteFields(out.data() + at, fields, n);
}

}  // namespace

Error Http1Conn::WriteOut(std::string_view e1, std::string_view e2, std::string_view e3) {
  // Only the pieces that hold bytes: most writes are of the output alone.
  std::string_view parts[4];
  size_t n_parts = 0;
  for (std::string_view part : {std::string_view(a_->out), e1, e2, e3}) {
    if (!part.empty()) parts[n_parts++] = part;
  }
  if (n_parts == 0) return {};
  // In full duplex only the writer gets here (the reader sends its 100
  // Continue on its own), so committed_ is ours to read.
  const bool duplex = duplex_.load(std::memory_order_relaxed);
  if (duplex) TakeWriteTurn();
  Result<size_t> n = conn_->WriteV(parts, n_parts);
  if (duplex) GiveWriteTurn(committed_);
  a_->out.clear();
  if (!n.ok()) {
    // Part of the output may be gone: the response's framing is broken, so the
    // connection must not carry another one.
    close_after_ = true;
    return n.error();
  }
  return {};
}

void Http1Conn::TakeWriteTurn() {
  ActiveState::WriteTurn& t = a_->turn;
  std::unique_lock lock(t.mu);
  if (t.writing) {
    lock.unlock();
    task::BeforeBlocking();
    lock.lock();
    t.cv.wait(lock, [&] { return !t.writing; });
  }
  t.writing = true;
}

void Http1Conn::GiveWriteTurn(bool final_written) {
  ActiveState::WriteTurn& t = a_->turn;
  {
    std::lock_guard lock(t.mu);
    t.writing = false;
    t.final_written = t.final_written || final_written;
  }
  t.cv.notify_one();
}

Error Http1Conn::SendContinue() {
  if (!duplex_.load(std::memory_order_relaxed)) {
    // Reads and writes on one thread: the output is ours too.
    sent_continue_ = true;
    if (committed_) return {};
    a_->out.append("HTTP/1.1 100 Continue\r\n\r\n");
    return WriteOut();
  }
  // Full duplex: the writer may be writing meanwhile. Nothing is owed once
  // the final header went out.
  TakeWriteTurn();
  bool owed = !sent_continue_.exchange(true) && !a_->turn.final_written;
  Result<size_t> n = size_t{0};
  if (owed) {
    static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
    n = conn_->Write(k100.data(), k100.size());
  }
  GiveWriteTurn(false);
  if (!n.ok()) return n.error();
  return {};
}

Error Http1Conn::EnableFullDuplex() {
  duplex_.store(true, std::memory_order_relaxed);
  return {};
}

Error Http1Conn::WriteLast() {
  std::string_view parts[2];
  size_t n_parts = 0;
  if (!a_->out.empty()) parts[n_parts++] = a_->out;
  if (body_held_ && !a_->pending.empty()) parts[n_parts++] = a_->pending;
  if (n_parts == 0) return {};
  Result<size_t> n = conn_->WriteFinal(parts, n_parts);
  a_->out.clear();
  if (body_held_) {
    a_->pending.clear();
    body_held_ = false;
  }
  if (!n.ok()) return n.error();
  return {};
}

void Http1Conn::Reply(std::string_view status_and_text) {
  // Error replies to bad input: status, plain text, then the connection closes.
  a_->out.append("HTTP/1.1 ");
  a_->out.append(status_and_text.substr(0, status_and_text.find(':')));
  a_->out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  a_->out.append(status_and_text);
  (void)WriteOut();
}

void Http1Conn::ResetResponse() {
  a_->resp_header.Clear();
  a_->status = 0;
  wrote_header_ = committed_ = chunked_ = close_after_ = head_ = hijacked_ = handler_done_ = false;
  body_allowed_ = true;
  expect_continue_ = false;
  // The last request is over: nothing else reads these before this one starts.
  sent_continue_.store(false, std::memory_order_relaxed);
  body_error_.store(false, std::memory_order_relaxed);
  duplex_.store(false, std::memory_order_relaxed);
  a_->turn.writing = a_->turn.final_written = false;
  a_->declared_length = -1;
  a_->written = 0;
  sendfile_fd_ = -1;
  body_held_ = false;
  body_too_large_.store(false, std::memory_order_relaxed);
  a_->pending.clear();
  a_->trailers.clear();
}

void Http1Conn::WriteHeader(int code) {
  if (hijacked_ || wrote_header_) return;
  if (code < 100 || code > 999) {
    st_->Log(text::Sprintf("http: invalid WriteHeader code %d", code));
    return;
  }
  if (code >= 100 && code <= 199 && code != 101) {
    // Informational responses go out at once with the header as it is now.
    AppendStatusLine(a_->out, code);
    a_->resp_header.WriteTo(a_->out);
    a_->out.append("\r\n", 2);
    if (code == 100) sent_continue_ = true;
    (void)WriteOut();
    return;
  }
  wrote_header_ = true;
  a_->status = code;
  body_allowed_ = BodyAllowedForStatus(code);
  std::string_view cl = a_->resp_header.GetCanonical("Content-Length");
  if (!cl.empty()) {
    if (int64_t v = ParseLength(cl); v >= 0) {
      a_->declared_length = v;
    } else {
      st_->Log(text::Sprintf("http: invalid Content-Length of %q", std::string(cl)));
      a_->resp_header.Del("Content-Length");
    }
  }
}

void Http1Conn::CommitHeader(bool final_write) {
  committed_ = true;
  ::http::Header& h = a_->resp_header;
  // One pass over the fields for everything the framing below looks at; the
  // lookups it replaces each walked the whole header.
  bool has_trailer_field = false, has_trailer_prefix = false, has_cl = false, has_content_type = false,
       has_date = false;
  // Fields added below may move the others: what is needed of values is taken now.
  bool te_seen = false, te_empty = true, te_chunked = false, connection_seen = false, says_close = false;
  for (size_t i = 0; i < h.Size(); i++) {
    const auto& f = h.At(i);
    const std::string_view k = f.key;
    switch (k.size()) {
      case 4:
        has_date |= k == "Date";
        break;
      case 7:
        has_trailer_field |= k == "Trailer" && !f.no_values;
        break;
      case 10:
        if (k == "Connection" && !connection_seen) {
          connection_seen = true;
          says_close = !f.no_values && HasToken(f.value, "close");
        }
        break;
      case 12:
        has_content_type |= k == "Content-Type";
        break;
      case 14:
        has_cl |= k == "Content-Length";
        break;
      case 17:
        if (k == "Transfer-Encoding" && !te_seen) {
          te_seen = true;
          te_empty = f.no_values || f.value.empty();
          te_chunked = !te_empty && EqualFold(f.value, "chunked");
        }
        break;
      default:
        break;
    }
    // The first byte rules out nearly every key before the folded compare.
    has_trailer_prefix |= k.size() > kTrailerPrefix.size() && (k[0] | 0x20) == 't' &&
                          EqualFold(k.substr(0, kTrailerPrefix.size()), kTrailerPrefix);
  }
  // Declared trailers.
  if (has_trailer_field) {
    for (const std::string& v : h.Values("Trailer")) {
      std::string_view rest = v;
      while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view k = rest.substr(0, comma);
        while (!k.empty() && k.front() == ' ') k.remove_prefix(1);
        while (!k.empty() && k.back() == ' ') k.remove_suffix(1);
        if (!k.empty()) a_->trailers.push_back(CanonicalHeaderKey(k));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  bool want_trailers = !a_->trailers.empty() || has_trailer_prefix;

  // The fields this commit adds after the handler's. At the final write nothing
  // looks at the header again (the handler is done, and no trailer can name
  // one of them), so they go straight to the output after it, in the order they
  // would have joined it; before that they join the header, which the handler
  // may still read.
  const bool direct = final_write && !want_trailers;
  AddedField added[5];
  size_t n_added = 0;
  auto add = [&](std::string_view k, std::string_view v) {
    if (direct) {
      added[n_added++] = AddedField{k.data(), k.size(), v.data(), v.size()};
    } else {
      h.AddCanonical(k, v);
    }
  };
  // A field the header has already is set in place (its position kept).
  auto set = [&](bool present, std::string_view k, std::string_view v) {
    if (present) {
      h.Set(k, v);
    } else {
      add(k, v);
    }
  };

  char num[24];
  if (body_allowed_ && final_write && a_->declared_length < 0 && !want_trailers && te_empty &&
      !(has_cl && h.IsEmptyMarker("Content-Length")) && !(head_ && a_->pending.empty())) {
    // Whole body known: send its length.
    a_->declared_length = static_cast<int64_t>(a_->pending.size());
    auto r = std::to_chars(num, num + sizeof num, a_->declared_length);
    set(has_cl, "Content-Length", std::string_view(num, static_cast<size_t>(r.ptr - num)));
  }
  if (body_allowed_ && !has_content_type && !a_->pending.empty() && te_empty) {
    add("Content-Type", DetectContentType(a_->pending));
  }
  if (!has_date) add("Date", DateNow());
  if (!body_allowed_) {
    h.Del("Transfer-Encoding");
    if (a_->status == 204) h.Del("Content-Length");
  } else if (a_->declared_length < 0 && !head_) {
    if (a_->req.ProtoAtLeast(1, 1) && te_empty) {
      chunked_ = true;
      set(te_seen, "Transfer-Encoding", "chunked");
    } else if (te_empty || !te_chunked) {
      close_after_ = true;  // the body ends with the connection
    } else {
      chunked_ = true;
    }
  }
  if (says_close) close_after_ = true;
  if (st_->ShuttingDown() || body_error_.load(std::memory_order_relaxed)) close_after_ = true;
  if (close_after_) {
    if (!says_close) set(connection_seen, "Connection", "close");
  } else if (a_->req.proto_minor == 0) {
    set(connection_seen, "Connection", "keep-alive");
  }
  const std::string_view status_line = StatusLine(a_->status);
  const bool send_body = !a_->pending.empty() && body_allowed_ && !head_;
  if (!has_trailer_prefix && !status_line.empty()) {
    // The usual header: sized first, then written in place in one go, with a
    // small body that goes as it is. A larger one follows by an append (the
    // growth fills its bytes with zeros before they are written over), or at the
    // final commit stays where it is, to follow the output in the same write.
    const bool plain_body = send_body && !chunked_;
    const bool small_body = plain_body && a_->pending.size() <= 256;
    const size_t fields = h.CachedWireSize();
    const size_t total = status_line.size() + fields + AddedSize(added, n_added) + 2 +
                         (small_body ? a_->pending.size() : 0);
    const size_t at = a_->out.size();
    a_->out.resize(at + total);
    char* p = a_->out.data() + at;
    memory::CopyBytes(p, status_line.data(), status_line.size());
    p += status_line.size();
    p = h.WriteCachedWire(p, fields);
    p = WriteFields(p, added, n_added);
    p[0] = '\r';
    p[1] = '\n';
    p += 2;
    if (plain_body) {
      if (small_body) {
        memory::CopyBytes(p, a_->pending.data(), a_->pending.size());
      } else if (final_write) {
        body_held_ = true;
        return;
      } else {
        a_->out.append(a_->pending);
      }
      a_->pending.clear();
      return;
    }
  } else {
    AppendStatusLine(a_->out, a_->status);
    // Trailer-prefixed keys are not header fields.
    if (has_trailer_prefix) {
      ::http::Header copy;
      for (size_t i = 0; i < h.Size(); i++) {
        const auto& f = h.At(i);
        if (f.key.size() > kTrailerPrefix.size() && EqualFold(std::string_view(f.key).substr(0, kTrailerPrefix.size()), kTrailerPrefix)) continue;
        if (f.no_values) {
          copy.SetEmpty(f.key);
        } else {
          copy.AddCanonical(f.key, f.value);
        }
      }
      copy.WriteTo(a_->out);
    } else {
      h.WriteTo(a_->out);
    }
    AppendFields(a_->out, added, n_added);
    a_->out.append("\r\n", 2);
  }
  if (send_body) {
    if (chunked_) {
      AppendHex(a_->out, a_->pending.size());
      a_->out.append("\r\n", 2);
      a_->out.append(a_->pending);
      a_->out.append("\r\n", 2);
    } else {
      a_->out.append(a_->pending);
    }
  }
  a_->pending.clear();
}

Result<size_t> Http1Conn::Write(std::string_view data) {
  if (hijacked_) return ErrHijacked();
  if (handler_done_) return errors::New("http: response already finished");
  if (!wrote_header_) WriteHeader(200);
  if (!body_allowed_) return ErrBodyNotAllowed();
  if (data.empty()) return size_t{0};
  const size_t total = data.size();
  a_->written += static_cast<int64_t>(data.size());
  if (a_->declared_length >= 0 && a_->written > a_->declared_length) {
    a_->written -= static_cast<int64_t>(data.size());
    return errors::New("http: wrote more than the declared Content-Length");
  }
  if (!committed_) {
    if (a_->pending.size() + data.size() <= kBodyBufSize) {
      a_->pending.append(data);
      return total;
    }
    if (a_->pending.empty() && !a_->resp_header.HasCanonical("Content-Type")) {
      a_->pending.append(data.substr(0, 512));  // for sniffing only
      CommitHeader(false);
      // CommitHeader sent those sniffing bytes as body already.
      data.remove_prefix(std::min<size_t>(512, data.size()));
    } else {
      CommitHeader(false);
    }
  }
  if (head_ || data.empty()) return total;
  if (chunked_) {
    char hdr[24];
    auto r = std::to_chars(hdr, hdr + sizeof hdr - 2, data.size(), 16);
    *r.ptr++ = '\r';
    *r.ptr++ = '\n';
    std::string_view chunk_head(hdr, static_cast<size_t>(r.ptr - hdr));
    if (a_->out.size() + data.size() < kOutFlushSize) {
      a_->out.append(chunk_head);
      a_->out.append(data);
      a_->out.append("\r\n", 2);
    } else if (Error e = WriteOut(chunk_head, data, "\r\n")) {
      return e;
    }
  } else if (a_->out.size() + data.size() < kOutFlushSize && !(data.size() >= kBodyBufSize && BodyComplete())) {
    // Gathered for one write; but the last piece of a body of known length, when
    // large, goes out at once with what precedes it instead of being copied:
    // nothing of this response follows it.
    a_->out.append(data);
  } else if (Error e = WriteOut(data)) {
    return e;
  }
  return total;
}

Error Http1Conn::FlushError() {
  if (hijacked_) return ErrHijacked();
  if (!wrote_header_) WriteHeader(200);
  if (!committed_) CommitHeader(false);
  Error e = WriteOut();
  Uncork();
  return e;
}

void Http1Conn::Finish() {
  if (!wrote_header_) WriteHeader(200);
  // Not reused: a connection whose request body went over a limit (its rest
  // is not worth reading), or whose response fell short of its declared
  // length (the client would wait for the missing bytes).
  if (body_too_large_.load(std::memory_order_relaxed) ||
      (a_->declared_length >= 0 && a_->written < a_->declared_length && body_allowed_ && !head_)) {
    close_after_ = true;
  }
  if (!committed_) {
    // The body is not fully read: drain a little so the connection can be
    // reused; a client still waiting for 100 Continue sent nothing, so close.
    if (a_->parser && !a_->parser->is_done() && !close_after_) {
      if (expect_continue_ && !sent_continue_) {
        close_after_ = true;
      } else if (!DiscardBody(kMaxPostHandlerRead)) {
        close_after_ = true;
      }
    }
    CommitHeader(true);
  } else if (a_->parser && !a_->parser->is_done() && !close_after_) {
    if ((expect_continue_ && !sent_continue_) || !DiscardBody(kMaxPostHandlerRead)) close_after_ = true;
  }
  if (chunked_) {
    a_->out.append("0\r\n", 3);
    ::http::Header trailer;
    for (const std::string& k : a_->trailers) {
      for (const std::string& v : a_->resp_header.Values(k)) trailer.Add(k, v);
    }
    for (size_t i = 0; i < a_->resp_header.Size(); i++) {
      const auto& f = a_->resp_header.At(i);
      if (f.key.size() > kTrailerPrefix.size() && EqualFold(f.key.substr(0, kTrailerPrefix.size()), kTrailerPrefix)) {
        trailer.Add(f.key.substr(kTrailerPrefix.size()), f.value);
      }
    }
    trailer.WriteTo(a_->out);
    a_->out.append("\r\n", 2);
  }
}

}  // namespace http::h1
