#pragma once
// Small logging utilities: the early-log buffer that keeps entries until the first
// configured log exists, and field marshalers for headers and string lists.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/errors/errorf.h"
#include "platform/logger/core.h"
#include "platform/logger/field.h"
#include "platform/logger/logger.h"

namespace http {
class Header;
}

namespace quarn {

// A core that keeps entries in memory; FlushTo replays them into a logger. What a
// replay keeps is each entry's level, message and call fields: fields attached with
// With are dropped, and time, name and caller come from the target logger.
class LogBufferCore final : public logger::Core {
 public:
  explicit LogBufferCore(logger::Level level) : level_(level) {}

  bool Enabled(logger::Level l) const override { return l >= level_; }
  std::shared_ptr<logger::Core> With(std::span<const logger::Field>) override {
    return shared_from_this();
  }
  void Check(const logger::Entry& ent, logger::CheckedEntry& ce) override {
    if (Enabled(ent.level)) ce.AddCore(this);
  }
  errors::Error Write(const logger::Entry& ent, std::span<const logger::Field> fields) override;
  errors::Error Sync() override { return {}; }

  // Replays every kept entry into l, in the order written, and empties the buffer.
  // Writers into the buffer wait until the replay is done.
  void FlushTo(const logger::Logger& l);

  size_t Size() const;

 private:
  struct Kept {
    logger::Level level;
    logger::TimePoint time;
    std::string logger_name;
    std::string message;
    std::string caller_file;
    int caller_line = 0;
    std::string stack;
  };

  mutable std::mutex mu_;
  std::vector<Kept> entries_;
  std::vector<logger::StoredFields> fields_;
  logger::Level level_;
};

std::shared_ptr<LogBufferCore> NewLogBufferCore(logger::Level level);

// HTTP headers as a log object, one array per header; credentials are written as
// "REDACTED" unless ShouldLogCredentials is set.
struct LoggableHTTPHeader final : public logger::ObjectMarshaler {
  const http::Header* Header = nullptr;
  bool ShouldLogCredentials = false;

  LoggableHTTPHeader() = default;
  LoggableHTTPHeader(const http::Header* h, bool creds) : Header(h), ShouldLogCredentials(creds) {}

  errors::Error MarshalLogObject(logger::ObjectEncoder& enc) const override;
  bool AppendJSONMembers(logger::JSONOut& out) const override;
};

// A list of strings as a log array.
struct LoggableStringArray final : public logger::ArrayMarshaler {
  const std::vector<std::string>* values = nullptr;

  explicit LoggableStringArray(const std::vector<std::string>& v) : values(&v) {}
  errors::Error MarshalLogArray(logger::ArrayEncoder& enc) const override {
    if (values) {
      for (const auto& s : *values) enc.AppendString(s);
    }
    return {};
  }
};

// At most max names of the set (a set of strings or a map keyed by them), in its order,
// followed by "(and N more...)" when some were left out.
template <class Set>
std::vector<std::string> MaxSizeSubjectsListForLog(const Set& set, int max) {
  if (max < 0) max = 0;
  const size_t limit = static_cast<size_t>(max);
  const size_t n = set.size() < limit ? set.size() : limit;
  std::vector<std::string> out;
  out.reserve(n + 1);
  for (const auto& item : set) {
    if (out.size() >= n) break;
    if constexpr (requires { item.first; }) {
      out.emplace_back(item.first);
    } else {
      out.emplace_back(item);
    }
  }
  if (set.size() > limit) {
    out.push_back(text::Sprintf("(and %d more...)", static_cast<int64_t>(set.size() - limit)));
  }
  return out;
}

}  // namespace quarn
