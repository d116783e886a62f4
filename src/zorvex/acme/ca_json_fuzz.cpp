// libFuzzer target: whatever JSON a CA sends, decoding it into the protocol
// records never crashes, and what decodes re-encodes to a fixed point (after
// one round, which turns invalid UTF-8 into escaped replacement characters).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zorvex/acme/account.h"
#include "zorvex/acme/ari.h"
#include "zorvex/acme/certificate.h"
#include "zorvex/acme/directory.h"
#include "zorvex/acme/order.h"
#include "zorvex/acme/problem.h"

namespace {

template <class T>
std::string RoundTrip(std::string_view data, bool must_decode) {
  T record;
  if (json::Unmarshal(data, record)) {
    if (must_decode) std::abort();
    return {};
  }
  auto out = json::Marshal(record);
  if (!out.ok()) {
    if (must_decode) std::abort();
    return {};
  }
  return *out;
}

template <class T>
void Check(std::string_view input) {
  std::string once = RoundTrip<T>(input, false);
  if (once.empty()) return;
  std::string twice = RoundTrip<T>(once, true);
  if (RoundTrip<T>(twice, true) != twice) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace zorvex::acme;
  Check<Directory>(input);
  Check<Problem>(input);
  Check<Order>(input);
  Check<Authorization>(input);
  Check<Challenge>(input);
  Check<Account>(input);
  Check<RenewalInfo>(input);
  Check<Certificate>(input);
  return 0;
}
