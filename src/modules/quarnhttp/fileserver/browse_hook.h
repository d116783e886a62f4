#pragma once
// The file server's "browse" member: the listing settings that the configuration and
// the file_server directive write (browse.h serves the listings).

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
  int64_t FileLimit = 0;  // 0: 10000; negative: every entry

  QUARN_JSON_FIELDS(Browse, QUARN_FIELD(TemplateFile, "template_file", json::OmitEmpty),
                    QUARN_FIELD(RevealSymlinks, "reveal_symlinks", json::OmitEmpty),
                    QUARN_FIELD(SortOptions, "sort", json::OmitEmpty),
                    QUARN_FIELD(FileLimit, "file_limit", json::OmitEmpty))
};

}  // namespace fileserver
