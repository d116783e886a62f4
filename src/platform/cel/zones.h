#pragma once
// Time zones by name ("America/New_York") from the system's zoneinfo files.

#include <cstdint>
#include <string_view>

namespace cel {

// The offset east of UTC, in seconds, of the named zone at the instant given in
// seconds since the Unix epoch; false when the zone is unknown. Zones are read once
// and kept. Past the last transition of the file, the last offset holds.
bool NamedZoneOffset(std::string_view name, int64_t unix_seconds, int64_t& offset);

}  // namespace cel
