/*
 * Derives the directories from environment variables read afresh on each call, where the first
 * non-empty candidate wins.
 */
#include "quarn/dirs.h"

#include <cstdlib>
#include <filesystem>

namespace quarn {

namespace {

// Unset and empty both give an empty string, so callers treat the two alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string Join(std::string_view dir, std::string_view rest) {
  // Normalising and trimming make "/x/data/" and "/x/data" give the same "/x/data/quarn".
  std::string p = (std::filesystem::path(dir) / rest).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

std::string homeDirUnsafe() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  // Both halves are needed: with HOMEDRIVE alone, the result comes from USERPROFILE.
  std::string drive = Env("HOMEDRIVE"), path = Env("HOMEPATH");
  if (!drive.empty() && !path.empty()) return drive + path;
  return Env("USERPROFILE");
}

Result<std::string> AppConfigDir() {
  if (std::string xdg = Env("XDG_CONFIG_HOME"); !xdg.empty()) return Join(xdg, "quarn");
  if (std::string home = Env("HOME"); !home.empty()) return Join(home, ".config/quarn");
  return errors::New(
      "unable to determine directory for user configuration: neither $XDG_CONFIG_HOME nor $HOME is defined");
}

Result<std::string> AppDataDir() {
  if (std::string xdg = Env("XDG_DATA_HOME"); !xdg.empty()) return Join(xdg, "quarn");
  if (std::string home = Env("HOME"); !home.empty()) return Join(home, ".local/share/quarn");
  return errors::New("unable to determine data directory: neither $XDG_DATA_HOME nor $HOME is defined");
}

}  // namespace quarn
