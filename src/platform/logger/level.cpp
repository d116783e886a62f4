/*
 * Maps levels to their names and back through two tables in level order, with a range test before
 * each lookup by level.
 */
#include "platform/logger/level.h"

namespace logger {

namespace {
constexpr std::string_view kLower[kLevelCount] = {"debug",  "info",  "warn", "error",
                                                  "dpanic", "panic", "fatal"};
constexpr std::string_view kUpper[kLevelCount] = {"DEBUG",  "INFO",  "WARN", "ERROR",
                                                  "DPANIC", "PANIC", "FATAL"};
bool InRange(Level l) { return l >= kMinLevel && l <= kMaxLevel; }
}  // namespace

std::string_view LevelString(Level l) { return InRange(l) ? kLower[LevelIndex(l)] : "unknown"; }

std::string_view LevelCapitalString(Level l) {
  return InRange(l) ? kUpper[LevelIndex(l)] : "UNKNOWN";
}

bool ParseLevel(std::string_view text, Level* out) {
  for (int i = 0; i < kLevelCount; ++i) {
    // Index i stands for level i - 1: "warn" matches at 2 and gives 1, kWarn. Mixed case such as
    // "Warn" matches neither table and leaves *out untouched.
    if (text == kLower[i] || text == kUpper[i]) {
      *out = static_cast<Level>(i - 1);
      return true;
    }
  }
  return false;
}

}  // namespace logger
