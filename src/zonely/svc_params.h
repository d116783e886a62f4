#pragma once
// The parameters of service-binding records (SVCB and HTTPS, RFC 9460) in
// their presentation form: key=value pairs separated by white space, values
// being comma-separated lists, and keys without a value standing as flags.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/result.h"

namespace zonely {

// The longest parameter text ParseSvcParams reads (after trimming).
inline constexpr std::size_t kMaxSvcParamsLen = 4096;

// Key -> values; a key with no values is a flag ("no-default-alpn").
class SvcParams : public std::map<std::string, std::vector<std::string>> {
 public:
  using map::map;

  // The presentation text, keys in order, that ParseSvcParams reads back to the
  // same map. Inside a value '"', ',' and '\' are escaped with a backslash and
  // '(', ')', ';' as decimal escapes; values with a quote or white space are
  // written in double quotes. A key with no values or one empty value is a flag.
  std::string String() const;
};

// Reads the presentation text. Keys followed by "=" are lower-cased; bare keys
// stay as written. A value may be in double quotes (then white space is part of
// it); a backslash escapes the next character, or three digits a byte
// ("\044" is ','); unescaped commas separate values. A key given twice keeps
// its later values; a key with an empty value is left out.
Result<SvcParams> ParseSvcParams(std::string_view text);

}  // namespace zonely
