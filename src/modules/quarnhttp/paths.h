#pragma once
// Request paths turned into file paths under a root, and URL path cleaning that can
// keep runs of slashes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarnhttp {

// root joined with the cleaned request path; never a path outside root (an unsafe
// request path gives root itself). A request path ending in "/" keeps a final separator.
std::string SanitizedPathJoin(std::string_view root, std::string_view req_path);
// The same join written into out (which must not hold root or req_path), its
// storage kept from call to call.
void SanitizedPathJoinInto(std::string_view root, std::string_view req_path, std::string& out);

// The path cleaned lexically; a trailing slash survives (except on "/"). Without
// collapse_slashes, runs of slashes survive too: empty segments count as segments.
std::string CleanPath(std::string_view p, bool collapse_slashes);

// Whether a relative path stays within its base by this system's rules.
bool IsLocalPath(std::string_view p);

// Where a path splits into a script (or file) and what follows it (the path info):
// the end of the first occurrence of a delimiter, taking the delimiters in their
// order, that ends a path segment (the path ends there or a "/" follows), so that
// "/a.phps" never splits at ".php". ASCII letters compare without regard to case;
// other bytes compare exactly. -1 when no delimiter splits the path. The file
// matcher and the FastCGI transport both split with this, so that the file found
// is the script run.
int64_t SplitPathEnd(std::string_view path, const std::vector<std::string>& delimiters);

}  // namespace quarnhttp
