#pragma once
// The command "respond": a throw-away HTTP server that answers every request with one
// fixed response, for development and testing.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/command.h"
#include "platform/errors/result.h"
#include "platform/json/value.h"

namespace quarnhttp {

// What the flags and the final argument settle: the status, the body and the header
// fields (canonical names, one value each).
struct RespondSettings {
  int64_t status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
};

// Steps 2-6 of the command without the standard input: the final argument, the status
// and body flags (a status flag in any form counts as given) and the header flags.
Result<RespondSettings> respondSettings(quarncmd::Flags flags);

// The body template with {{.N}}, {{.Port}} and {{.Address}} (white space inside the
// braces allowed, "{{-" and "-}}" trim around the action, {{/* comments */}}).
Result<std::string> executeBodyTemplate(std::string_view tpl, int64_t n, uint64_t port, std::string_view address);

// One server record (as JSON) listening on address and answering with settings, its
// body template executed with n, port and address.
Result<json::Value> buildHTTPServer(int64_t n, uint64_t port, std::string_view address,
                                    const RespondSettings& settings, bool access_log);

// The servers "static0", "static1", ... for the listen address: one per port of its
// range, or one for a unix socket or file descriptor.
Result<json::Object> buildServers(std::string_view listen, const RespondSettings& settings, bool access_log);

// The command's flags.
std::shared_ptr<cli::FlagSet> respondFlags();

std::pair<int, Error> cmdRespond(quarncmd::Flags flags);

// Registers the command at start-up.
void RegisterRespondCommand();

}  // namespace quarnhttp
