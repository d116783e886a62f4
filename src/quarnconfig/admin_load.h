#pragma once
// The admin.api.load module: the /load and /adapt administration routes.

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "quarnconfig/warning/warning.h"

namespace quarnconfig {

// Largest request body either route reads; the /config/ routes use the same cap.
constexpr int64_t kMaxAdminLoadBody = 100 * 1024 * 1024;

struct AdaptedBody {
  std::string json;
  std::vector<warning::Warning> warnings;
  Error err;  // carries an APIError with status 400
};

// Adapts body by the adapter its media type names; JSON media types and an empty
// content_type give the body unchanged.
AdaptedBody adaptByContentType(std::string_view content_type, std::string_view body);

// Whether any Cache-Control value holds the token "must-revalidate".
bool MustRevalidate(const std::vector<std::string>& cache_control_values);

void RegisterAdminLoad();

}  // namespace quarnconfig
