#pragma once
// The URL parser of the WHATWG URL standard: what URL patterns match against and how
// they canonicalise the pieces of a pattern. Inputs are UTF-8; code points outside
// ASCII are percent-encoded byte by byte, so the parser walks bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace urlpattern {

struct URLRecord {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialized ("" is the empty host)
  std::optional<uint16_t> port;
  bool has_opaque_path = false;
  std::string opaque_path;        // when has_opaque_path
  std::vector<std::string> path;  // otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool IsSpecial() const;
  bool IncludesCredentials() const { return !username.empty() || !password.empty(); }
  // The URL path serializer.
  std::string PathString() const;
  std::string Href() const;
};

// States the parser can be told to start in (and stop after), as the setters do.
enum class URLState : uint8_t {
  kNone,
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kHostname,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Parses input (against base when given); nullopt on failure.
std::optional<URLRecord> ParseURL(std::string_view input, const URLRecord* base = nullptr);
// Runs the parser on url starting in state override; false on failure (url may then
// be partly changed, as the standard's setters leave it).
bool ParseURLWithOverride(std::string_view input, URLRecord& url, URLState state_override);

// The scheme's default port; -1 for none.
int DefaultPort(std::string_view scheme);
bool IsSpecialScheme(std::string_view scheme);

// Percent-encode sets of the standard.
enum class EncodeSet : uint8_t { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo, kComponent };
bool InEncodeSet(unsigned char c, EncodeSet set);
void PercentEncodeAppend(std::string& out, std::string_view in, EncodeSet set);

// The host parser: the serialized host, or nullopt on failure.
std::optional<std::string> ParseHost(std::string_view input, bool is_opaque);

// Input as Unicode scalar values: invalid UTF-8 sequences become U+FFFD.
std::string ToScalarValues(std::string_view in);

}  // namespace urlpattern
