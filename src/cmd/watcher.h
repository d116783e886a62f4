#pragma once
// Loading the configuration from a file, and the --watch poller.

#include <string>

#include "platform/errors/result.h"
#include "platform/logger/logger.h"

namespace quarncmd {

struct LoadedConfig {
  std::string json;     // possibly empty
  std::string file;     // the file actually used
  std::string adapter;  // the adapter actually used
};

Result<LoadedConfig> LoadConfig(const std::string& file, const std::string& adapter);
// log == nullptr logs nothing.
Result<LoadedConfig> loadConfigWithLogger(const logger::Logger* log, const std::string& file,
                                          const std::string& adapter);
bool isQuarnfile(const std::string& file, const std::string& adapter);

// Polls the file once a second and applies the adapted JSON when it changed. Ends at
// the first failure to read an existing file; a file that is briefly missing (editors
// replace files by rename) is waited for.
void watchConfigFile(std::string file, std::string adapter);

}  // namespace quarncmd
