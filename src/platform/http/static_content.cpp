#include "platform/http/static_content.h"

#include <charconv>
#include <string>
#include <vector>

#include "platform/http/conditional.h"
#include "platform/http/date.h"
#include "platform/http/file_sender.h"
#include "platform/http/mime.h"
#include "platform/http/range.h"
#include "platform/uuid/uuid.h"

namespace http {

namespace {

std::string Itoa(int64_t v) {
  char buf[24];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void WriteNotModified(ResponseWriter& w) {
  Header& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");  // the tag is the better validator
  w.WriteHeader(304);
}

// Errors drop what the caller set for a successful answer.
void WriteContentError(ResponseWriter& w, std::string_view message, int code) {
  Header& h = w.Header();
  for (std::string_view k : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"}) h.Del(k);
  WriteError(w, message, code);
}

// Which of the fields set here the header holds already: one pass over it instead of
// a search per field (most are absent and get appended).
struct Present {
  bool last_modified = false, accept_ranges = false, content_length = false, content_type = false;
  bool content_encoding = false;  // with a value
};

Present FindPresent(const Header& h) {
  Present p;
  bool encoding_seen = false;
  for (size_t i = 0; i < h.Size(); i++) {
    const Header::Field& f = h.At(i);
    const std::string_view k = f.key;
    switch (k.size()) {
      case 12:
        p.content_type |= k == "Content-Type";
        break;
      case 13:
        p.last_modified |= k == "Last-Modified";
        p.accept_ranges |= k == "Accept-Ranges";
        break;
      case 14:
        p.content_length |= k == "Content-Length";
        break;
      case 16:
        // The first one counts, as a lookup of the key finds it.
        if (!encoding_seen && k == "Content-Encoding") {
          encoding_seen = true;
          p.content_encoding = !f.no_values && !f.value.empty();
        }
        break;
      default:
        break;
    }
  }
  return p;
}

// Sets key (canonical) to value, appending it when the header is known not to hold it.
void SetKnown(Header& h, bool present, std::string_view key, std::string_view value) {
  if (present) {
    h.SetCanonical(key, value);
  } else {
    h.AddCanonical(key, value);
  }
}

// The media type to send: set by the caller, by extension, or sniffed. A view of the
// header's value, valid until the header changes; "" for one the caller set (the
// header has it).
Result<std::string_view> ContentType(ResponseWriter& w, const StaticContent& c, bool present) {
  Header& h = w.Header();
  if (present) return std::string_view();
  std::string_view ctype = TypeByExtension(Ext(c.name));
  std::string sniffed;
  if (ctype.empty()) {
    char head[512];
    Result<size_t> n = c.content->ReadAt(head, static_cast<size_t>(std::min<int64_t>(sizeof head, c.size)), 0);
    if (!n.ok()) return n.error();
    sniffed = DetectContentType(std::string_view(head, *n));
    ctype = sniffed;
  }
  h.AddCanonical("Content-Type", ctype);
  return std::string_view(h.At(h.Size() - 1).value);
}

// multipart/byteranges: each part's header, then the closing delimiter.
struct Multipart {
  std::string boundary;
  std::vector<std::string> heads;
  std::string tail;
  int64_t size = 0;  // all of it, with the data
};

Multipart MakeMultipart(const std::vector<ByteRange>& ranges, std::string_view ctype, int64_t total) {
  Multipart m;
  Result<uuid::UUID> id = uuid::NewRandom();
  // A boundary the content cannot predict; without randomness, one the client never saw.
  for (uint8_t b : id.ok() ? id->Bytes() : std::array<uint8_t, 16>{}) {
    static const char kHex[] = "0123456789abcdef";
    m.boundary.push_back(kHex[b >> 4]);
    m.boundary.push_back(kHex[b & 15]);
  }
  for (size_t i = 0; i < ranges.size(); i++) {
    std::string head = i == 0 ? "--" : "\r\n--";
    head += m.boundary;
    head += "\r\nContent-Range: ";
    head += ranges[i].ContentRange(total);
    if (!ctype.empty()) {
      head += "\r\nContent-Type: ";
      head += ctype;
    }
    head += "\r\n\r\n";
    m.size += static_cast<int64_t>(head.size()) + ranges[i].length;
    m.heads.push_back(std::move(head));
  }
  m.tail = "\r\n--" + m.boundary + "--\r\n";
  m.size += static_cast<int64_t>(m.tail.size());
  return m;
}

}  // namespace

void ServeStaticContent(ResponseWriter& w, const Request& r, const StaticContent& c) {
  Header& h = w.Header();
  // The tag the preconditions see: ours (c outlives this call), or one the
  // handler set, copied as later header changes may move it.
  std::string handler_etag;
  std::string_view etag = c.etag;
  if (!c.etag.empty()) {
    if (!c.etag_in_header) h.SetCanonical("Etag", c.etag);
  } else {
    handler_etag = h.Get("Etag");
    etag = handler_etag;
  }
  const Present present = FindPresent(h);
  if (!IsUnsetDate(c.mod_time)) {
    if (!c.last_modified.empty()) {
      SetKnown(h, present.last_modified, "Last-Modified", c.last_modified);
    } else {
      SetKnown(h, present.last_modified, "Last-Modified", FormatHTTPDate(c.mod_time));
    }
  }

  // Most requests carry no condition and no range: one look at the keys says so.
  bool conditional = false;
  for (size_t i = 0; i < r.header.Size() && !conditional; i++) {
    const std::string_view k = r.header.At(i).key;
    conditional = k.starts_with("If-") || k == "Range";
  }
  switch (conditional ? EvaluatePreconditions(r, Validators{etag, c.mod_time}) : Precondition::kProceed) {
    case Precondition::kFailed:
      h.Del("Content-Length");
      w.WriteHeader(412);
      return;
    case Precondition::kNotModified:
      WriteNotModified(w);
      return;
    case Precondition::kProceed:
      break;
  }

  Result<std::string_view> ctype = ContentType(w, c, present.content_type);
  if (!ctype.ok()) {
    WriteContentError(w, "500 Internal Server Error", 500);
    return;
  }

  const bool ranged_method = r.method == "GET" || r.method == "HEAD";
  std::string_view range_header = ranged_method && conditional ? r.header.Get("Range") : std::string_view();
  if (!range_header.empty() && !IfRangeMatches(r, Validators{etag, c.mod_time})) range_header = {};
  RangeRequest ranges = ParseRange(range_header, c.size);

  int code = 200;
  int64_t start = 0, send_size = c.size;
  Multipart parts;
  switch (ranges.kind) {
    case RangeRequest::Kind::kInvalid:
    case RangeRequest::Kind::kUnsatisfiable:
      h.Set("Content-Range", "bytes */" + Itoa(c.size));
      WriteContentError(
          w, ranges.kind == RangeRequest::Kind::kInvalid ? "invalid range" : "invalid range: failed to overlap", 416);
      return;
    case RangeRequest::Kind::kPartial:
      code = 206;
      if (ranges.ranges.size() == 1) {
        start = ranges.ranges[0].start;
        send_size = ranges.ranges[0].length;
        h.Set("Content-Range", ranges.ranges[0].ContentRange(c.size));
      } else {
        parts = MakeMultipart(ranges.ranges, present.content_type ? h.Get("Content-Type") : *ctype, c.size);
        send_size = parts.size;
        h.Set("Content-Type", "multipart/byteranges; boundary=" + parts.boundary);
      }
      break;
    case RangeRequest::Kind::kWhole:
      break;
  }

  SetKnown(h, present.accept_ranges, "Accept-Ranges", "bytes");
  if (!present.content_encoding) {
    char len[24];
    SetKnown(h, present.content_length, "Content-Length",
             std::string_view(len, std::to_chars(len, len + sizeof len, send_size).ptr));
  }
  w.WriteHeader(code);
  if (r.method == "HEAD") return;

  if (parts.heads.empty()) {
    if (c.in_memory && start >= 0 && send_size >= 0 && start <= static_cast<int64_t>(c.bytes.size()) &&
        send_size <= static_cast<int64_t>(c.bytes.size()) - start) {
      if (send_size > 0) (void)w.Write(c.bytes.substr(static_cast<size_t>(start), static_cast<size_t>(send_size)));
      return;
    }
    (void)CopyRange(w, *c.content, start, send_size);
    return;
  }
  for (size_t i = 0; i < parts.heads.size(); i++) {
    if (!w.Write(parts.heads[i]).ok()) return;
    if (!CopyRange(w, *c.content, ranges.ranges[i].start, ranges.ranges[i].length).ok()) return;
  }
  (void)w.Write(parts.tail);
}

}  // namespace http
