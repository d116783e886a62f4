#pragma once
// The program's version texts as the command line shows them.

#include <string>

namespace quarncmd {

// "0.1.0": the simple version (user agent, build record).
std::string SimpleVersion();
// The full version (`version`, `--version`).
std::string FullVersion();

}  // namespace quarncmd
