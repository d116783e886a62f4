/*
 * Plays the application's side of a FastCGI exchange in memory. Output assembles response records
 * into a string, FakeConn serves that string to the reader and gathers what is written, and
 * SentRequest turns the gathered bytes back into parameters and stdin by way of ParseRecords.
 * Builder and parser both work with request id 1 alone. RecordingCore stands apart from this path
 * and stores log entries under a lock, so that a test can read them back.
 */
#pragma once
// Test helpers of the FastCGI package: an in-memory connection, a builder of
// application output records, a record parser for what the client sent, and a
// log core that keeps entries.

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modules/quarnhttp/reverseproxy/fastcgi/client.h"
#include "modules/quarnhttp/reverseproxy/fastcgi/record.h"
#include "platform/logger/core.h"
#include "platform/logger/entry.h"
#include "platform/logger/logger.h"

namespace fastcgi::testsupport {

// Reads from a canned output; keeps what is written.
class FakeConn final : public net::Conn {
 public:
  explicit FakeConn(std::string input) : input(std::move(input)) {}
  // Close wins over unread input: once closed, the rest of it is not served. Otherwise a read
  // returns at most what is left, so with 10 bytes of input, pos at 8 and room for 16 it gives 2,
  // and the next read gives EOF.
  Result<size_t> Read(char* buf, size_t len) override {
    if (closed) return net::ErrClosed();
    if (pos >= input.size()) return net::ErrEOF();
    size_t k = std::min(len, input.size() - pos);
    std::memcpy(buf, input.data() + pos, k);
    pos += k;
    return k;
  }
  // Only fail_writes makes a write fail. Each success takes the whole buffer, so short writes do
  // not occur here.
  Result<size_t> Write(const char* buf, size_t len) override {
    if (fail_writes) return errors::New("broken pipe");
    written.append(buf, len);
    return len;
  }
  // Counts each call, so a test can tell one close from several.
  Error Close() override {
    ++closes;
    closed = true;
    return {};
  }
  Error CloseWrite() override { return {}; }
  net::Addr LocalAddr() const override { return {"tcp", "127.0.0.1:9000"}; }
  net::Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:50000"}; }
  Error SetDeadline(net::Deadline) override { return {}; }
  // Deadlines are stored for inspection and never enforced; reads and writes do not wait.
  // SetDeadline stores nothing, so only the separate read and write setters leave a trace.
  Error SetReadDeadline(net::Deadline t) override {
    read_deadline = t;
    return {};
  }
  Error SetWriteDeadline(net::Deadline t) override {
    write_deadline = t;
    return {};
  }

  std::string input;
  size_t pos = 0;
  std::string written;
  bool closed = false;
  int closes = 0;
  bool fail_writes = false;
  net::Deadline read_deadline{}, write_deadline{};
};

// Application output: stdout and stderr records, then the end-request record.
struct Output {
  std::string bytes;
  // Content in records of at most chunk bytes each.
  Output& Stdout(std::string_view s, size_t chunk = 65535) { return Stream(kTypeStdout, s, chunk); }
  Output& Stderr(std::string_view s) { return Stream(kTypeStderr, s, 65535); }
  // Writes one record with a chosen type and padding. Content must fit the 16-bit length field, at
  // most 65535 bytes, as the cast would turn 65536 into 0. The padding bytes are 'P' and not zero,
  // so a reader that let padding into the content would show it.
  Output& Raw(uint8_t type, std::string_view content, uint8_t padding) {
    size_t at = bytes.size();
    bytes.resize(at + kHeaderLen);
    PutHeader(bytes.data() + at, type, 1, static_cast<uint16_t>(content.size()), padding);
    bytes.append(content);
    bytes.append(padding, 'P');
    return *this;
  }
  // Closes the output and returns a copy, so it belongs last in a chain. The length 8 is given
  // because the body is all zero bytes and a plain C string would come out empty. Converting to
  // std::string without this call gives output that lacks its end record.
  std::string End() {
    AppendRecord(bytes, kTypeEndRequest, 1, std::string_view("\0\0\0\0\0\0\0\0", 8));
    return bytes;
  }
  operator std::string() const { return bytes; }  // NOLINT

 private:
  // Five bytes with a chunk of 2 become records of 2, 2 and 1. Empty content adds no record, and
  // chunk must be above zero or the loop would make no progress.
  Output& Stream(uint8_t type, std::string_view s, size_t chunk) {
    while (!s.empty()) {
      size_t k = std::min(chunk, s.size());
      AppendRecord(bytes, type, 1, s.substr(0, k));
      s.remove_prefix(k);
    }
    return *this;
  }
};

// Owns its content, without the padding, so it stays valid after the parsed bytes are gone.
struct Record {
  RecordHeader header;
  std::string content;
};

// Splits a byte stream into records; fails on a truncated record or a padding
// byte that is not zero.
inline Result<std::vector<Record>> ParseRecords(std::string_view in) {
  std::vector<Record> out;
  while (!in.empty()) {
    if (in.size() < kHeaderLen) return errors::New("truncated header");
    Record r;
    r.header = ParseHeader(in.data());
    // A record takes header, content and padding together. With the protocol's 8-byte header, 5
    // bytes of content and 3 of padding take 16. The size check that follows has to come before
    // the content and padding are cut out.
    size_t total = kHeaderLen + r.header.content_length + r.header.padding_length;
    if (in.size() < total) return errors::New("truncated record");
    r.content.assign(in.substr(kHeaderLen, r.header.content_length));
    for (char c : in.substr(kHeaderLen + r.header.content_length, r.header.padding_length)) {
      if (c != 0) return errors::New("padding not zero");
    }
    if (r.header.version != 1 || r.header.id != 1) return errors::New("bad version or id");
    out.push_back(std::move(r));
    in.remove_prefix(total);
  }
  return out;
}

// What a client sent: the environment and the stdin stream.
struct Sent {
  EnvVars params;
  std::string stdin_data;
};

// Joins the content of all params records before decoding, because a name or value may run across
// a record boundary. The begin record must come first, while the order of the others is not
// checked. A name sent twice keeps its last value.
inline Result<Sent> SentRequest(std::string_view written) {
  auto recs = ParseRecords(written);
  if (!recs.ok()) return recs.error();
  if (recs->empty() || (*recs)[0].header.type != kTypeBeginRequest) return errors::New("no begin request");
  std::string params;
  Sent s;
  for (const auto& r : *recs) {
    if (r.header.type == kTypeParams) params += r.content;
    if (r.header.type == kTypeStdin) s.stdin_data += r.content;
  }
  auto pairs = DecodePairs(params);
  if (!pairs.ok()) return pairs.error();
  for (auto& [k, v] : *pairs) s.params[k] = v;
  return s;
}

// Keeps every entry's level, message and its scalar fields as text.
class RecordingCore final : public logger::Core {
 public:
  struct Line {
    logger::Level level;
    std::string message;
    std::map<std::string, std::string> fields;
  };
  // Returns the core beside its logger, so the test can read the lines after handing the logger
  // away. The core has to be owned by a shared_ptr, since With hands out shared_from_this.
  static std::pair<logger::Logger, std::shared_ptr<RecordingCore>> Make() {
    auto core = std::make_shared<RecordingCore>();
    return {logger::Logger(core), core};
  }
  bool Enabled(logger::Level) const override { return true; }
  // Returns this same core and leaves out the fields it is given, so a line holds just the fields
  // passed with its own entry.
  std::shared_ptr<logger::Core> With(std::span<const logger::Field>) override { return shared_from_this(); }
  void Check(const logger::Entry&, logger::CheckedEntry& ce) override { ce.AddCore(this); }
  // Turns fields to text before taking the lock, which then covers only the append. A repeated key
  // keeps the later value, and a field of a kind not listed becomes "?".
  errors::Error Write(const logger::Entry& e, std::span<const logger::Field> fields) override {
    Line line{e.level, std::string(e.message), {}};
    for (const logger::Field& f : fields) {
      std::string& v = line.fields[std::string(f.key)];
      switch (f.type) {
        case logger::FieldType::kString:
        case logger::FieldType::kError: v = std::string(f.str); break;
        case logger::FieldType::kInt64: v = std::to_string(f.integer); break;
        case logger::FieldType::kUint64: v = std::to_string(static_cast<uint64_t>(f.integer)); break;
        case logger::FieldType::kBool: v = f.integer ? "true" : "false"; break;
        default: v = "?"; break;
      }
    }
    std::lock_guard l(mu_);
    lines_.push_back(std::move(line));
    return {};
  }
  errors::Error Sync() override { return {}; }
  // Returns a copy made under the lock, so a caller can walk it while other threads go on logging.
  std::vector<Line> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  // Picks entries whose message matches exactly. It must not take the lock itself, as Lines does
  // so and std::mutex cannot be locked twice by one thread.
  std::vector<Line> With(const std::string& message) {
    std::vector<Line> out;
    for (auto& l : Lines()) {
      if (l.message == message) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace fastcgi::testsupport
