// Answers every request with 200 "Hello, world!\n": the engine's own speed,
// compared with nginx by bench/compare_*.sh.
//
//   quarn-bench-server --addr 127.0.0.1:8080 [--tls-cert FILE --tls-key FILE] [--h2c]
//                      [--tls-version 1.2|1.3] [--alpn h2,http/1.1] [--no-tls-tickets] [--loops N]
//
// --addr takes any network address that `quarn run` takes ("unix//run/b.sock").

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/h2_server.h"
#include "platform/http/h1_server.h"
#include "platform/net/conn.h"
#include "platform/net/event_loops.h"
#include "platform/text/format.h"
#include "platform/tls/tls.h"
#include "quarn/listeners.h"
#include "quarn/network_address.h"

namespace {

// Runs a small HTTP server with a fixed greeting and a body echo at /echo. Flags are parsed first,
// then the listener is opened, and only then are the protocol layers set up around the handler.
// Depending on the flags, the server speaks plain HTTP/1.1, HTTP/1.1 over TLS, or has HTTP/2
// configured on top. Usage mistakes exit with 2, while failures in setup or serving exit with 1.
class Hello final : public http::Handler {
 public:
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (r.url.path == "/echo") {
      // Echoes the request body (tests use it for uploads).
      std::string body;
      // The whole body is collected before anything is written, so a read error can still be
      // answered with status 400.
      if (Error e = http::ReadAll(*r.body, body)) {
        http::WriteError(w, e.Message(), 400);
        return;
      }
      w.Header().Set("Content-Type", "application/octet-stream");
      w.Header().Set("X-Body-Length", std::to_string(body.size()));
      (void)w.Write(body);
      return;
    }
    static constexpr std::string_view kHello = "Hello, world!\n";
    w.Header().AddCanonical("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write(kHello);
  }
};

void Usage() {
  std::fprintf(stderr,
               "usage: quarn-bench-server --addr HOST:PORT [--tls-cert FILE --tls-key FILE] [--h2c]\n"
               "       [--tls-version 1.2|1.3] [--alpn PROTO,...] [--no-tls-tickets]\n"
               "       [--read-header-timeout DURATION] [--idle-timeout DURATION] [--loops N]\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:8080";
  std::string tls_cert, tls_key;
  bool h2c = false;
  uint16_t tls_version = 0;  // 0: TLS 1.2 and 1.3
  std::vector<std::string> alpn = {"h2", "http/1.1"};
  bool tls_tickets = true;
  timeutil::Duration read_header_timeout = timeutil::Second * 10;
  timeutil::Duration idle_timeout = timeutil::Minute * 5;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read the value as a flag.
    // It takes that argument even if it begins with dashes, and exits with 2 if there is none.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    auto duration = [&]() {
      auto d = timeutil::ParseDuration(value());
      if (!d.ok()) {
        std::fprintf(stderr, "%s\n", d.error().Message().c_str());
        std::exit(2);
      }
      return *d;
    };
    if (a == "--addr") {
      addr = value();
    } else if (a == "--tls-cert") {
      tls_cert = value();
    } else if (a == "--tls-key") {
      tls_key = value();
    } else if (a == "--tls-version") {
      std::string v = value();
      if (v == "1.2") {
        tls_version = tls::VersionTLS12;
      } else if (v == "1.3") {
        tls_version = tls::VersionTLS13;
      } else {
        Usage();
        return 2;
      }
    } else if (a == "--alpn") {
      // The given list replaces the default one, and a repeated flag replaces the earlier list.
      alpn.clear();
      std::string v = value();
      // Splits at commas and drops empty items: "h2,,http/1.1" gives h2, then start 3 equals the
      // comma's position and is skipped, then http/1.1 is taken from 4. An empty value leaves the
      // list empty.
      for (size_t start = 0; start <= v.size();) {
        size_t comma = v.find(',', start);
        if (comma == std::string::npos) comma = v.size();
        if (comma > start) alpn.push_back(v.substr(start, comma - start));
        start = comma + 1;
      }
    } else if (a == "--no-tls-tickets") {
      tls_tickets = false;
    } else if (a == "--h2c") {
      h2c = true;
    } else if (a == "--read-header-timeout") {
      read_header_timeout = duration();
    } else if (a == "--idle-timeout") {
      idle_timeout = duration();
    } else if (a == "--loops") {
      // atoi gives 0 for text that does not start with a number, so the check below rejects that
      // along with zero and negative counts.
      int n = std::atoi(value().c_str());
      if (n < 1) {
        Usage();
        return 2;
      }
      net::EventLoops::Default().SetLoops(n);
    } else {
      Usage();
      return 2;
    }
  }
  // Certificate and key are accepted only together; with neither, TLS stays off.
  if (tls_cert.empty() != tls_key.empty()) {
    Usage();
    return 2;
  }
  // By default, writing to a connection the peer has closed can raise SIGPIPE and end the process;
  // ignored, it becomes an ordinary write error.
  std::signal(SIGPIPE, SIG_IGN);
  // The listener comes from the shared listener pool, as the app's do under `quarn run`.
  auto na = quarn::ParseNetworkAddress(addr);
  if (!na.ok()) {
    std::fprintf(stderr, "%s\n", na.error().Message().c_str());
    return 1;
  }
  auto lv = na->Listen(context::Background(), 0, quarn::ListenConfig{});
  if (!lv.ok()) {
    std::fprintf(stderr, "%s\n", lv.error().Message().c_str());
    return 1;
  }
  std::shared_ptr<net::Listener> l = quarn::AsStreamListener(*lv);
  if (!l) {
    std::fprintf(stderr, "%s is not a stream address\n", addr.c_str());
    return 1;
  }
  // HTTP/2: over TLS by ALPN ("h2", "http/1.1"), cleartext with --h2c. Made
  // first, so that it outlives srv, whose connections call into it.
  http::H2Server h2;
  h2.options.h2c = h2c;
  http::Server srv;
  srv.handler = std::make_shared<Hello>();
  srv.read_header_timeout = read_header_timeout;
  srv.idle_timeout = idle_timeout;
  std::shared_ptr<tls::Config> tls_config;
  if (!tls_cert.empty()) {
    auto cert = tls::Certificate::LoadX509KeyPair(tls_cert, tls_key);
    if (!cert.ok()) {
      std::fprintf(stderr, "%s\n", cert.error().Message().c_str());
      return 1;
    }
    tls_config = std::make_shared<tls::Config>();
    tls_config->certificates.push_back(*cert);
    tls_config->next_protos = alpn;
    // Setting both bounds to one value pins the version: with 1.2, nothing newer is negotiated
    // either.
    tls_config->min_version = tls_version;
    tls_config->max_version = tls_version;
    tls_config->session_tickets_disabled = !tls_tickets;
  }
  // A certificate with the default protocol list gives true, and with only http/1.1 gives false
  // unless --h2c is set. Without a certificate the list has no effect and --h2c alone decides.
  bool serve_h2 = h2c || (tls_config && std::find(alpn.begin(), alpn.end(), "h2") != alpn.end());
  if (tls_config && !serve_h2) {
    // HTTP/1.1 only: the server runs the handshakes on its loops.
    if (Error e = tls_config->Build()) {
      std::fprintf(stderr, "%s\n", e.Message().c_str());
      return 1;
    }
    srv.tls_config = tls_config;
  } else if (tls_config || h2c) {
    // With --h2c and no certificate, tls_config is null here. If neither branch applies, srv stays
    // a plain HTTP/1.1 server.
    if (Error e = h2.ConfigureServer(srv, tls_config)) {
      std::fprintf(stderr, "%s\n", e.Message().c_str());
      return 1;
    }
  }
  // Printed once the listener is open and setup has succeeded, with the listener's own address
  // rather than the flag's text.
  std::fprintf(stderr, "listening on %s\n", l->Addr().String().c_str());
  // Holds main for as long as the server runs; once it returns, the message is printed and the
  // exit status is 1 in each case.
  Error e = srv.Serve(l);
  std::fprintf(stderr, "%s\n", e.Message().c_str());
  return 1;
}
