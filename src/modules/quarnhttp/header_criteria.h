#pragma once
// Header criteria, as the header request matcher and the response matchers test them:
// field name to accepted value patterns.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/http/header.h"

namespace quarn {
class Replacer;
}
namespace quarnfile {
class Dispenser;
}

namespace quarnhttp {

// An absent list (null) wants the field absent; an empty list wants it present; a list
// of patterns wants some value to match some pattern: "*" (anything), "*part*"
// (contains), "*suffix", "prefix*", or the exact value. Letter case counts in values.
using HeaderCriteria = std::map<std::string, std::optional<std::vector<std::string>>>;

// Whether every criterion holds on header. host, when not empty, stands for the "Host"
// field (the request's Host value, port included); transfer_codings for a missing
// "Transfer-Encoding" field. Patterns are expanded through repl (unknown placeholders
// empty) when it is given.
bool MatchHeaders(const http::Header& header, const HeaderCriteria& criteria, std::string_view host = {},
                  const std::vector<std::string>* transfer_codings = nullptr, const quarn::Replacer* repl = nullptr);

// The values of one field (any letter case): the host for "Host" when host is not
// empty, transfer_codings for a missing "Transfer-Encoding"; nullopt when absent.
std::optional<std::vector<std::string_view>> GetHeaderFieldVals(const http::Header& header, std::string_view field,
                                                                std::string_view host,
                                                                const std::vector<std::string>* transfer_codings);

// Reads header matcher lines ("<field> <value>" adds the value, "!<field>" wants the
// field absent) from d, a dispenser over the lines' tokens starting before the first
// line's name token, into criteria.
Error UnmarshalHeaderCriteria(quarnfile::Dispenser& d, HeaderCriteria& criteria);

}  // namespace quarnhttp
