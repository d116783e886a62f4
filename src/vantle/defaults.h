#pragma once
// Process-wide defaults of the certificate manager that the command line sets once
// during start-up, before any other thread runs; read-only afterwards.

#include <string>

namespace vantle {

// Sent by the ACME client, followed by " Vantle" (only "Vantle" when empty), and by
// the TLS app when it asks the commercial CA for external account binding credentials.
extern std::string ManagerUserAgent;

// The template from which every new ACME issuer fills the settings it leaves empty.
struct ACMEIssuerDefaults {
  // The CA's terms of service count as accepted, so no issuer asks interactively.
  bool Agreed = false;
};
extern ACMEIssuerDefaults DefaultACME;

}  // namespace vantle
