#pragma once
// Request paths as matchers and file servers compare them: backslashes count as
// slashes, and trailing dots and blanks of segments do not count (what a Windows file
// system ignores), so that such forms cannot slip past a path rule.

#include <string>
#include <string_view>

namespace quarnhttp {

// "" for ""; otherwise CleanPath of NormalizeWindowsPath(path).
std::string NormalizedPath(std::string_view path, bool collapse_slashes);

// Every "\" becomes "/"; in each segment other than "." and "..", trailing dots and
// blanks are removed.
std::string NormalizeWindowsPath(std::string_view path);
// Whether NormalizeWindowsPath would change path (false for nearly every request).
bool NeedsWindowsNormalizing(std::string_view path);

// The escaped form of the same: segments end at "/", "%2f" or "%2F" (kept as written);
// each segment other than "." and ".." loses trailing ".", " ", "%2e"/"%2E" and "%20".
std::string NormalizeWindowsEscapedPath(std::string_view escaped);
std::string_view TrimWindowsEscapedTrailingDotSpace(std::string_view segment);

// The request path as path patterns see it before cleaning: lower-cased (any script),
// then NormalizeWindowsPath when that changes it. Replaces out's contents.
void LowerNormalizedPath(std::string_view decoded, std::string& out);

// Whether CleanPath(path, collapse_slashes) would give path itself.
bool IsCleanPath(std::string_view path, bool collapse_slashes);

// The usual request path in one pass: when decoded is ASCII, starts with a slash, and
// has no backslash, no run of slashes and no segment ending in a dot or a space, out
// becomes LowerNormalizedPath(decoded), which is clean with and without merged slashes,
// and the result is true. Otherwise false (out unspecified): take the general way.
// decoded must not be a view of out.
bool LowerPlainPath(std::string_view decoded, std::string& out);
// The same into out[0..decoded.size()), which must have room for it.
bool LowerPlainPath(std::string_view decoded, char* out);
// The same test without the lowering: when true, decoded is its own
// NormalizedPath(decoded, true) (and NormalizedPath(decoded, false)).
bool PlainPath(std::string_view decoded);

}  // namespace quarnhttp
