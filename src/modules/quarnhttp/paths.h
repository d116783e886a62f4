#pragma once
// Request paths turned into file paths under a root, and URL path cleaning that can
// keep runs of slashes.

#include <string>
#include <string_view>

namespace quarnhttp {

// root joined with the cleaned request path; never a path outside root (an unsafe
// request path gives root itself). A request path ending in "/" keeps a final separator.
std::string SanitizedPathJoin(std::string_view root, std::string_view req_path);

// The path cleaned lexically; a trailing slash survives (except on "/"). Without
// collapse_slashes, runs of slashes survive too: empty segments count as segments.
std::string CleanPath(std::string_view p, bool collapse_slashes);

// Whether a relative path stays within its base by this system's rules.
bool IsLocalPath(std::string_view p);

}  // namespace quarnhttp
