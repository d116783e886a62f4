#pragma once
// The log directives (log, log_skip/skip_log, log_name, log_level) and the reader that
// the log global option shares with the log directive.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quarn/logging.h"
#include "quarnconfig/httpquarnfile/directives.h"

namespace httpquarnfile {

// The value of class "custom_log".
struct namedCustomLog {
  std::string name;
  std::vector<std::string> hostnames;
  std::optional<quarn::CustomLog> log;
  bool noHostname = false;
};

// With globalLogNames the global option's form, without it the directive's.
Result<std::vector<ConfigValue>> parseLogHelper(Helper h, std::set<std::string>* globalLogNames);

void RegisterLogDirectives();

}  // namespace httpquarnfile
