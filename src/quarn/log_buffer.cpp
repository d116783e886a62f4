#include "quarn/log_buffer.h"

#include <cstring>

#include "platform/http/header.h"
#include "platform/http/token.h"
#include "platform/logger/json_out.h"

namespace quarn {

errors::Error LogBufferCore::Write(const logger::Entry& ent,
                                   std::span<const logger::Field> fields) {
  Kept k;
  k.level = ent.level;
  k.time = ent.time;
  k.logger_name = ent.logger_name;
  k.message = ent.message;
  if (ent.caller.defined) {
    k.caller_file = ent.caller.file;
    k.caller_line = ent.caller.line;
  }
  k.stack = ent.stack;
  logger::StoredFields stored(fields);
  std::lock_guard<std::mutex> lock(mu_);
  entries_.push_back(std::move(k));
  fields_.push_back(std::move(stored));
  return {};
}

void LogBufferCore::FlushTo(const logger::Logger& l) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Kept& k = entries_[i];
    if (!l.Enabled(k.level) && k.level < logger::Level::kDPanic) continue;
    l.Replay(k.level, k.message, fields_[i].Fields());
  }
  entries_.clear();
  fields_.clear();
}

size_t LogBufferCore::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

std::shared_ptr<LogBufferCore> NewLogBufferCore(logger::Level level) {
  return std::make_shared<LogBufferCore>(level);
}

namespace {

bool IsCredentialHeader(std::string_view name) {
  // Every header of every access entry comes here: the length and the first letter
  // rule out most names.
  auto first_is = [&](char lower) { return (static_cast<unsigned char>(name[0]) | 0x20) == lower; };
  switch (name.size()) {
    case 6:
      return first_is('c') && http::EqualFold(name, "cookie");
    case 10:
      return first_is('s') && http::EqualFold(name, "set-cookie");
    case 13:
      return first_is('a') && http::EqualFold(name, "authorization");
    case 19:
      return first_is('p') && http::EqualFold(name, "proxy-authorization");
    default:
      return false;
  }
}

// Whether two header names are the same: names of a header list mostly differ in
// length or in their first or last letter, which are looked at before the rest.
inline bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && (a.empty() || (a.front() == b.front() && a.back() == b.back())) &&
         std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// The values of one header, read in place from the flat field list.
class HeaderValues final : public logger::ArrayMarshaler {
 public:
  HeaderValues(const http::Header& h, size_t first, bool redact)
      : h_(h), first_(first), redact_(redact) {}
  errors::Error MarshalLogArray(logger::ArrayEncoder& enc) const override {
    if (redact_) {
      enc.AppendString("REDACTED");
      return {};
    }
    const std::string& key = h_.At(first_).key;
    for (size_t i = first_; i < h_.Size(); ++i) {
      if (SameName(h_.At(i).key, key) && !h_.IsMarker(i)) enc.AppendString(h_.At(i).value);
    }
    return {};
  }

 private:
  const http::Header& h_;
  size_t first_;
  bool redact_;
};

}  // namespace

errors::Error LoggableHTTPHeader::MarshalLogObject(logger::ObjectEncoder& enc) const {
  if (Header == nullptr) return {};
  const http::Header& h = *Header;
  // Access logs write headers on every request: walk the flat list without building
  // a map, taking each name at its first appearance.
  for (size_t i = 0; i < h.Size(); ++i) {
    const std::string& key = h.At(i).key;
    bool seen = false;
    for (size_t j = 0; j < i && !seen; ++j) seen = SameName(h.At(j).key, key);
    if (seen) continue;
    HeaderValues values(h, i, !ShouldLogCredentials && IsCredentialHeader(key));
    enc.AddArray(key, values);
  }
  return {};
}

bool LoggableHTTPHeader::AppendJSONMembers(logger::JSONOut& out) const {
  if (Header == nullptr) return true;
  const http::Header& h = *Header;
  const size_t n = h.Size();
  // As MarshalLogObject writes it through the JSON encoder, from the same flat list.
  bool first = true;
  for (size_t i = 0; i < n; ++i) {
    const http::Header::Field& f = h.At(i);
    const std::string& key = f.key;
    bool seen = false;
    for (size_t j = 0; j < i && !seen; ++j) seen = SameName(h.At(j).key, key);
    if (seen) continue;
    const bool redact = !ShouldLogCredentials && IsCredentialHeader(key);
    if (!redact && !f.no_values) {
      // Most headers have one plain value: `"Key":["value"]` goes in as one piece. A
      // name that may go on the wire is a token, which JSON takes as it is.
      bool more = false;
      for (size_t j = i + 1; j < n && !more; ++j) more = SameName(h.At(j).key, key);
      if (!more && (f.key_sendable || logger::json_detail::AllPlain(key))) {
        const std::string& value = f.value;
        const size_t sep = first ? 0 : 1;
        char* const start = out.Grow(sep + key.size() + value.size() + 7);
        char* p = start;
        if (sep) *p++ = ',';
        *p++ = '"';
        logger::json_detail::CopyBytes(p, key.data(), key.size());
        p += key.size();
        std::memcpy(p, "\":[\"", 4);
        p += 4;
        if (logger::json_detail::CopyIfPlain(p, value)) {
          p += value.size();
          p[0] = '"';
          p[1] = ']';
          first = false;
          continue;
        }
        out.BackTo(start);
      }
    }
    if (!first) out += ',';
    first = false;
    out.Key(key);
    if (redact) {
      out.append("[\"REDACTED\"]", 12);
      continue;
    }
    out += '[';
    bool first_value = true;
    for (size_t j = i; j < h.Size(); ++j) {
      if ((j != i && !SameName(h.At(j).key, key)) || h.IsMarker(j)) continue;
      if (!first_value) out += ',';
      first_value = false;
      out.Quoted(h.At(j).value);
    }
    out += ']';
  }
  return true;
}

}  // namespace quarn
