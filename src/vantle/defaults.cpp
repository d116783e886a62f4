#include "vantle/defaults.h"

namespace vantle {

std::string ManagerUserAgent;
ACMEIssuerDefaults DefaultACME;

}  // namespace vantle
