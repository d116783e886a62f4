/*
 * Passes on the simple and full texts of quarn::Version().
 */
#include "cmd/version.h"

#include "quarn/version.h"

namespace quarncmd {

std::string SimpleVersion() { return quarn::Version().simple; }
std::string FullVersion() { return quarn::Version().full; }

}  // namespace quarncmd
