#pragma once
// The administration API client: address discovery, requests, and the stop and reload
// commands.

#include <map>
#include <string>
#include <utility>

#include "cmd/command.h"
#include "platform/errors/result.h"

namespace quarncmd {

struct AdminResponse {
  int status = 0;
  std::string body;
};

Result<std::string> DetermineAdminAPIAddress(const std::string& address, const std::string& config_json,
                                             const std::string& config_file, const std::string& adapter);
// headers may be empty; body empty means no body.
Result<AdminResponse> AdminAPIRequest(const std::string& admin_addr, const std::string& method,
                                      const std::string& path, const std::map<std::string, std::string>& headers,
                                      const std::string& body);

std::pair<int, Error> cmdStop(Flags flags);
std::pair<int, Error> cmdReload(Flags flags);

}  // namespace quarncmd
