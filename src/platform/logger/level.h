#pragma once
// Log levels, lowest first. DPanic panics only in development loggers; Panic throws after
// writing; Fatal writes, syncs and ends the process.

#include <cstdint>
#include <string_view>

namespace logger {

enum class Level : int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5,
};

inline constexpr Level kMinLevel = Level::kDebug;
inline constexpr Level kMaxLevel = Level::kFatal;
inline constexpr int kLevelCount = 7;

// Index 0..6 for tables indexed by level.
constexpr int LevelIndex(Level l) { return static_cast<int>(l) + 1; }

// "debug", "info", "warn", "error", "dpanic", "panic", "fatal".
std::string_view LevelString(Level l);
// Upper-case form: "DEBUG", "INFO", ...
std::string_view LevelCapitalString(Level l);
// Parses the lower-case names above (and their upper-case forms); false when unknown.
bool ParseLevel(std::string_view text, Level* out);

// Decides whether a level is enabled; cores and options use it.
class LevelEnabler {
 public:
  virtual ~LevelEnabler() = default;
  virtual bool Enabled(Level l) const = 0;
};

// Enables every level at or above a minimum.
class MinLevel final : public LevelEnabler {
 public:
  constexpr explicit MinLevel(Level min = Level::kInfo) : min_(min) {}
  bool Enabled(Level l) const override { return l >= min_; }
  Level min() const { return min_; }

 private:
  Level min_;
};

}  // namespace logger
