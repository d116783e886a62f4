#pragma once
// A log entry as cores see it, and the checked entry that collects the cores that
// accepted it. Both live on the caller's stack for the duration of one log call.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/logger/field.h"
#include "platform/logger/level.h"

namespace logger {

struct EntryCaller {
  bool defined = false;
  std::string_view file;
  int line = 0;
  std::string_view function;

  // "dir/file.cpp:12": the last directory, the file name and the line.
  void AppendShort(std::string& out) const;
  // The whole path and the line.
  void AppendFull(std::string& out) const;
};

struct Entry {
  Entry() = default;
  // Without a caller or a stack: the members set one by one (clearing the whole entry
  // first costs a string instruction's start-up on every line).
  Entry(Level l, TimePoint t, std::string_view name, std::string_view msg)
      : level(l), time(t), logger_name(name), message(msg) {}

  Level level = Level::kInfo;
  TimePoint time{};
  std::string_view logger_name;
  std::string_view message;
  EntryCaller caller;
  std::string_view stack;
};

class Core;

// What happens after the cores have written an entry.
enum class AfterWrite : uint8_t { kNoop, kPanic, kFatal };

class CheckedEntry {
 public:
  explicit CheckedEntry(const Entry& e) : entry(e) {}
  CheckedEntry(const CheckedEntry&) = delete;
  CheckedEntry& operator=(const CheckedEntry&) = delete;

  Entry entry;
  AfterWrite after = AfterWrite::kNoop;

  // Cores are kept by pointer: the logger that checks the entry holds them alive.
  void AddCore(Core* c) {
    if (n_ < kInline) {
      inline_[n_++] = c;
    } else {
      more_.push_back(c);
    }
  }
  bool HasCores() const { return n_ > 0; }
  int CoreCount() const { return n_ + static_cast<int>(more_.size()); }

  // Writes to every core that accepted the entry; the errors are joined.
  errors::Error Write(std::span<const Field> fields);

 private:
  static constexpr int kInline = 8;
  Core* inline_[kInline];
  int n_ = 0;
  std::vector<Core*> more_;
};

}  // namespace logger
