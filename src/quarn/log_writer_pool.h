#pragma once
// The process-wide pool of open log writers, keyed by writer key and shared across
// configuration reloads: a reload that keeps a log file keeps it open.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/errors/result.h"
#include "platform/logger/writer.h"

namespace quarn::logpool {

using Opener = std::function<Result<std::shared_ptr<logger::Writer>>()>;

// Takes a reference to the writer under key, opening it with open when absent. Gives
// the writer and whether this call opened it. A failed opening leaves no entry.
Result<std::pair<std::shared_ptr<logger::Writer>, bool>> Open(std::string_view key,
                                                              const Opener& open);

// Gives back one reference; the last one closes the writer.
struct Released {
  bool closed = false;  // this was the last reference
  Error err;            // from closing the writer
};
Released Release(std::string_view key);

// The reference count under key (0 when absent).
int32_t References(std::string_view key);

}  // namespace quarn::logpool
