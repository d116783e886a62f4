#pragma once
// Where the file server meets directory listings: the listing settings that the
// configuration and the file_server directive write, and the hook through which the
// listing component serves a directory that has no index file.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace fileserver {

struct Browse {
  std::string TemplateFile;
  bool RevealSymlinks = false;
  std::vector<std::string> SortOptions;
  int64_t FileLimit = 0;

  QUARN_JSON_FIELDS(Browse, QUARN_FIELD(TemplateFile, "template_file", json::OmitEmpty),
                    QUARN_FIELD(RevealSymlinks, "reveal_symlinks", json::OmitEmpty),
                    QUARN_FIELD(SortOptions, "sort", json::OmitEmpty),
                    QUARN_FIELD(FileLimit, "file_limit", json::OmitEmpty))
};

}  // namespace fileserver
