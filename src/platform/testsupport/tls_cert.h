#pragma once
// For tests only: a throw-away self-signed certificate, made and loaded.

#include <string>

#include "platform/errors/result.h"
#include "platform/testsupport/command.h"
#include "platform/tls/tls.h"

namespace testsupport {

// SelfSignedCert in dir, loaded as a key pair.
inline Result<tls::Certificate> LoadSelfSignedCert(const std::string& dir) {
  SelfSignedCert(dir);
  return tls::Certificate::LoadX509KeyPair(dir + "/cert.pem", dir + "/key.pem");
}

}  // namespace testsupport
