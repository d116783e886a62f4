// libFuzzer target: any application output (records, header block, chunked or
// declared body, stderr) is read without crashing, within the header and
// stderr bounds, and a body never yields more than its declared length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "modules/quarnhttp/reverseproxy/fastcgi/client.h"
#include "modules/quarnhttp/reverseproxy/fastcgi/fcgi_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the method; the rest is the output.
  std::string out(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto conn = std::make_shared<fastcgi::testsupport::FakeConn>(out);
  fastcgi::Client c(conn, 1, true, logger::Logger());
  fastcgi::EnvVars env;
  auto resp = (data[0] & 1) ? c.Head(env) : c.Get(env, nullptr, 0);
  if (!resp.ok()) return 0;
  std::string body;
  char buf[513];
  for (;;) {
    auto r = (*resp)->body->Read(buf, sizeof buf);
    if (!r.ok()) break;
    body.append(buf, *r);
    if (body.size() > out.size()) std::abort();  // more out than came in
  }
  if ((*resp)->content_length >= 0 && static_cast<int64_t>(body.size()) > (*resp)->content_length) std::abort();
  (void)(*resp)->body->Close();
  return 0;
}
