#pragma once
// What must hold for URL patterns and URLs of any bytes; the fuzz target aborts on a
// violation and the unit tests run the inputs it once found.

#include <string>
#include <string_view>

namespace urlpattern {

// data: a flags byte (bit 0: ignore case), a constructor string, then optionally a NUL
// byte and a base URL. Returns what does not hold, "" when everything does.
std::string FuzzPropertyViolation(std::string_view data);

}  // namespace urlpattern
