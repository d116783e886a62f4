#pragma once
// What the REST API wants of a CSR: its names and its PEM text.

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/result.h"

namespace ostrel {

// The CSR's names in this order: the subject common name (when set), DNS names,
// e-mail addresses, IP addresses, URIs. Repeats stay.
Result<std::vector<std::string>> IdentifiersFromCSR(std::string_view csr_der);

// "-----BEGIN CERTIFICATE REQUEST-----\n<base64 on one line>\n-----END CERTIFICATE REQUEST-----",
// with no newline at the end, as the API takes it.
std::string CSRToPEM(std::string_view csr_der);

}  // namespace ostrel
