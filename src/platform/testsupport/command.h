#pragma once
// For tests only: running a shell command for its output, and a throw-away
// certificate made by the openssl command line.

#include <cstdio>
#include <string>

namespace testsupport {

// The command's standard output ("" when it could not start).
inline std::string CommandOutput(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// Writes dir/cert.pem and dir/key.pem: a self-signed ECDSA P-256 certificate
// for "localhost" and 127.0.0.1, valid for a day.
inline void SelfSignedCert(const std::string& dir) {
  CommandOutput("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost "
                "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null");
}

}  // namespace testsupport
