/*
 * Runs the HTTP configuration loader against real servers on loopback ports and checks both what
 * LoadConfig returns and what the server saw. Endpoint answers from a script and records requests
 * under one mutex, because its handlers run on server threads while the test reads the record. The
 * number of requests and the elapsed time tell a retried failure from a final one. The TLS cases
 * first make their certificates with the openssl program, then call makeClient and attemptHttpCall
 * directly, so that refused settings and refused connections are seen apart.
 */
#include "quarnconfig/http_loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/http/client.h"
#include "platform/http/h1_server.h"
#include "platform/net/socket.h"
#include "platform/testsupport/temp_dir.h"
#include "platform/tls/tls.h"
#include "quarnconfig/quarnconfig.h"

namespace quarnconfig {
namespace {

using namespace std::chrono_literals;

// One scripted answer of the endpoint.
struct Answer {
  // Not explicit and with defaults, so that a table can write {503} for a bare status and {200,
  // "application/json", doc} for a full answer. An empty type means that the response carries no
  // Content-Type.
  Answer(int s, std::string type = "", std::string b = "")
      : status(s), content_type(std::move(type)), body(std::move(b)) {}
  int status;
  std::string content_type;
  std::string body;
};

// What the endpoint saw of one request.
struct Seen {
  std::string method;
  // The path and query as RequestURI gives them, without scheme and host, so tests compare with
  // values such as "/cfg/first".
  std::string target;
  http::Header header;
};

// An endpoint on a loopback port that gives its scripted answers in turn (the last one
// repeats) and records every request.
class Endpoint {
 public:
  // The port is bound before the constructor returns, and only the serving moves to a thread, so a
  // test can connect at once. The list of answers must not be empty, since the handler indexes it
  // by min(size) - 1. With tls_cfg the same port speaks TLS.
  explicit Endpoint(std::vector<Answer> answers, std::shared_ptr<tls::Config> tls_cfg = nullptr)
      : answers_(std::move(answers)) {
    srv_.handler = std::make_shared<http::HandlerFunc>([this](http::ResponseWriter& w, http::Request& r) {
      // Filled under the lock and used after it is released, so a slow write to the client does
      // not hold up Requests() or another handler.
      Answer a(0);
      {
        std::lock_guard lock(mu_);
        // Recorded before the answer is chosen, so the size of seen_ is the number of this
        // request, counted from 1.
        seen_.push_back({r.method, r.url.RequestURI(), r.header});
        // With three answers, request 1 takes index min(1, 3) - 1 = 0, request 3 takes index 2,
        // and request 4 takes min(4, 3) - 1 = 2 again.
        a = answers_[std::min(seen_.size(), answers_.size()) - 1];
      }
      // Recorded empty, the type is not sniffed: the response carries none.
      if (a.content_type.empty()) {
        w.Header().SetEmpty("Content-Type");
      } else {
        w.Header().Set("Content-Type", a.content_type);
      }
      w.WriteHeader(a.status);
      (void)w.Write(a.body);
    });
    // Port 0 lets the system choose a free port, so several endpoints can run side by side, as the
    // retry cases do.
    auto l = net::Listen("tcp", "127.0.0.1:0");
    // EXPECT and not ASSERT: a fatal assertion returns from the function, which does not compile
    // in a constructor.
    EXPECT_TRUE(l.ok());
    listener_ = *l;
    // The port is known only once the listener is bound.
    addr_ = listener_->Addr().String();
    // Done before the thread below starts, because that thread reads listener_.
    if (tls_cfg) listener_ = tls::NewListener(listener_, tls_cfg);
    serve_ = std::thread([this] { (void)srv_.Serve(listener_); });
  }
  // Close comes before join because the thread stays in Serve until the server is closed; joined
  // first, it would be waited for without end.
  ~Endpoint() {
    (void)srv_.Close();
    serve_.join();
  }
  // The scheme does not follow from tls_cfg: tests of a TLS endpoint have to pass "https".
  std::string URL(const std::string& scheme = "http") const { return scheme + "://" + addr_ + "/cfg"; }
  // Returns a copy taken under the lock, so a test can look at it while further requests arrive.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Guards seen_ and the choice from answers_ that depends on its size.
  std::mutex mu_;
  std::vector<Answer> answers_;
  std::vector<Seen> seen_;
  std::shared_ptr<net::Listener> listener_;
  std::string addr_;
  std::thread serve_;
  http::Server srv_;  // last: its destructor waits for handlers that use the members above
};

HTTPLoader LoaderFor(const std::string& url) {
  HTTPLoader l;
  l.URL = url;
  return l;
}

// Success gives an empty string, so a search for an expected message simply fails when there was
// no error.
std::string Msg(const Error& e) { return e ? e.Message() : ""; }

// Gives the body back as the document, with one warning, so tests see that the
// adapter named by the settings or the Content-Type was used.
class EchoAdapter final : public Adapter {
 public:
  // The size stands for the body: the 16 bytes of "some config text" give {"echoed":16}. Non-null
  // options would add a member, so that exact result also shows that the loader passes none.
  AdaptResult Adapt(std::string_view body, const Options* options) const override {
    AdaptResult r;
    r.json = "{\"echoed\":" + std::to_string(body.size()) + (options ? ",\"options\":true" : "") + "}";
    // The loader must log this as "Loaderfile:2 (dir): a note".
    r.warnings.push_back({"Loaderfile", 2, "dir", "a note"});
    return r;
  }
};

class FailingAdapter final : public Adapter {
 public:
  AdaptResult Adapt(std::string_view, const Options*) const override {
    AdaptResult r;
    r.err = errors::New("bad input");
    return r;
  }
};

// The adapter registry belongs to the process, so a second registration, as with repeated test
// runs, has to be avoided; call_once makes further calls do nothing.
void RegisterTestAdapters() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The name serves twice: as the adapter setting and as the subtype in "text/loaderecho".
    ASSERT_FALSE(TryRegisterAdapter("loaderecho", std::make_shared<EchoAdapter>()));
    ASSERT_FALSE(TryRegisterAdapter("loaderfail", std::make_shared<FailingAdapter>()));
  });
}

TEST(HTTPLoader, ModuleAndJSON) {
  auto info = HTTPLoader().QuarnModule();
  EXPECT_EQ(info.ID.String(), "quarn.config_loaders.http");
  ASSERT_TRUE(info.New());
  // The cast gives null when the module does not implement the interface. The temporary from New()
  // lives until the whole expression is evaluated.
  EXPECT_TRUE(dynamic_cast<quarn::ConfigLoader*>(info.New().get()));

  HTTPLoader l;
  // Decoding leaves placeholders as written: the URL is checked with {env.X} still in it, since
  // expansion belongs to LoadConfig.
  ASSERT_FALSE(quarn::StrictUnmarshalJSON(
      R"({"method":"POST","url":"http://h/{env.X}","header":{"X-A":["1","2"]},"timeout":"1.5s",)"
      R"("adapter":"quarnfile","tls":{"use_server_identity":true,"client_certificate_file":"c",)"
      R"("client_certificate_key_file":"k","root_ca_pem_files":["a","b"]}})",
      l));
  EXPECT_EQ(l.Method, "POST");
  EXPECT_EQ(l.URL, "http://h/{env.X}");
  EXPECT_EQ(l.Headers["X-A"], (std::vector<std::string>{"1", "2"}));
  // 1.5 s is 1 500 000 000 ns, a product that still fits a 32-bit int.
  EXPECT_EQ(l.Timeout.ns, 1500 * 1000 * 1000);
  EXPECT_EQ(l.Adapter, "quarnfile");
  ASSERT_TRUE(l.TLS);
  EXPECT_TRUE(l.TLS->UseServerIdentity);
  EXPECT_EQ(l.TLS->ClientCertificateFile, "c");
  EXPECT_EQ(l.TLS->ClientCertificateKeyFile, "k");
  EXPECT_EQ(l.TLS->RootCAPEMFiles, (std::vector<std::string>{"a", "b"}));

  HTTPLoader d;
  ASSERT_FALSE(quarn::StrictUnmarshalJSON(R"({"timeout":"1d"})", d));
  EXPECT_EQ(d.Timeout.ns, 24 * timeutil::Hour.ns);

  // Every member is left out when empty; an empty "tls" record is still present.
  HTTPLoader e;
  EXPECT_EQ(*json::Marshal(e), "{}");
  // Presence alone has an effect: makeClient gives such a loader a transport of its own, so the
  // JSON must keep the empty record.
  e.TLS.emplace();
  EXPECT_EQ(*json::Marshal(e), R"({"tls":{}})");

  HTTPLoader u;
  // The JSON key is "header". The plural, which resembles the C++ member, must be refused and not
  // silently ignored.
  EXPECT_NE(Msg(quarn::StrictUnmarshalJSON(R"({"headers":{}})", u)).find("unknown field \"headers\""),
            std::string::npos);
}

TEST(HTTPLoader, RetriesUntilSuccessAndRefusesClientErrors) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    // The exact number of requests the server must see. It also sets the shortest time allowed, as
    // n attempts have n - 1 waits between them.
    size_t attempts;
    std::string want_json;
    // Empty when the load must succeed; otherwise compared with the whole message.
    std::string want_err;
  };
  const std::string doc = R"({"apps":{}})";
  // The last answer repeats, so one 503 serves all ten attempts. A single 404 would likewise be
  // served again if the loader retried it, and the count would show that.
  std::vector<Case> cases = {
      {"503 four times then 200", {{503}, {503}, {503}, {503}, {200, "application/json", doc}}, 5, doc, ""},
      {"500 and 502 then 200 without a type", {{502}, {500}, {200, "", doc}}, 3, doc, ""},
      {"404 is final", {{404, "application/json", doc}}, 1, "", "server responded with HTTP 404"},
      {"499 is final", {{499}}, 1, "", "server responded with HTTP 499"},
      {"ten 503s", {{503}}, 10, "", "bad response status code from http loader url: 503"},
  };
  // The cases wait between attempts; running them side by side keeps the test short.
  std::vector<std::future<void>> runs;
  for (const Case& c : cases) {
    // The async policy forces real threads; deferred tasks would run one after the other in get().
    // Each task refers to an element of cases, which stays unchanged and outlives the tasks.
    runs.push_back(std::async(std::launch::async, [&c] {
      Endpoint ep(c.answers);
      HTTPLoader l = LoaderFor(ep.URL());
      auto start = std::chrono::steady_clock::now();
      auto got = l.LoadConfig(quarn::Context());
      auto took = std::chrono::steady_clock::now() - start;
      // Checked before the ASSERTs below, which leave the lambda, so a failing case still reports
      // its count.
      EXPECT_EQ(ep.Requests().size(), c.attempts) << c.name;
      if (c.want_err.empty()) {
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
        EXPECT_EQ(*got, c.want_json) << c.name;
      } else {
        ASSERT_FALSE(got.ok()) << c.name;
        EXPECT_EQ(got.error().Message(), c.want_err) << c.name;
      }
      // 500 ms between attempts.
      EXPECT_GE(took, (c.attempts - 1) * 490ms) << c.name;
    }));
  }
  for (auto& r : runs) r.get();
}

TEST(HTTPLoader, TransportFailuresAndCancellation) {
  // A port nobody listens on: every attempt fails in the transport.
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // The address is read while the listener is still open, because the system chose the port.
  const std::string dead = "http://" + (*l)->Addr().String() + "/";
  (void)(*l)->Close();

  // Runs beside the cancellation part because its waits take over four seconds. A future from
  // std::async waits in its destructor, so leaving the test early still keeps dead alive for this
  // task.
  auto refused = std::async(std::launch::async, [&] {
    HTTPLoader loader = LoaderFor(dead);
    auto start = std::chrono::steady_clock::now();
    auto got = loader.LoadConfig(quarn::Context());
    // Nine waits of 500 ms make 4500 ms and eight only 4000, so this bound notices a missing
    // attempt.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4400ms);
    ASSERT_FALSE(got.ok());
    // rfind with position 0 tests for a prefix; the text after it comes from the transport and may
    // differ between systems.
    EXPECT_EQ(got.error().Message().rfind("problem calling http loader url: ", 0), 0u) << got.error().Message();
  });

  // Cancelling the configuration ends the waits between attempts with its error.
  Endpoint ep(std::vector<Answer>{Answer(503)});
  auto [cctx, cancel] = context::WithCancel(context::Background());
  quarn::Context qctx(cctx, nullptr);
  // Cancel once the second attempt reached the server, that is within the wait
  // before the third (or during the second), whatever the machine's load.
  std::thread canceller([c = cancel, &ep] {
    while (ep.Requests().size() < 2) std::this_thread::sleep_for(5ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = LoaderFor(ep.URL()).LoadConfig(qctx);
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before any ASSERT, since returning with a joinable std::thread ends the process.
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(errors::Is(got.error(), context::Canceled())) << got.error().Message();
  EXPECT_EQ(ep.Requests().size(), 2u);
  // Two attempts with one wait take about 500 ms and all ten at least 4500, so 3000 separates them
  // even on a busy machine.
  EXPECT_LT(took, 3000ms);

  refused.get();
}

TEST(HTTPLoader, RequestFromSettingsWithPlaceholders) {
  const std::string doc = R"({"admin":{"disabled":true}})";
  Endpoint ep({{200, "application/json; charset=utf-8", doc}});
  ::setenv("QUARN_LOADER_TEST_PATH", "first", 1);
  ::setenv("QUARN_LOADER_TEST_TOKEN", "secret", 1);

  HTTPLoader l;
  l.URL = ep.URL() + "/{env.QUARN_LOADER_TEST_PATH}";
  l.Headers["x-token{unknown.key}"] = {"Bearer {env.QUARN_LOADER_TEST_TOKEN}", "keep {unknown.key}"};
  l.Headers["Accept"] = {"application/json"};
  auto got = l.LoadConfig(quarn::Context());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, doc);

  // The variable is read at each call.
  ::setenv("QUARN_LOADER_TEST_PATH", "second", 1);
  // The variable is set only afterwards: the setting keeps the placeholder and LoadConfig expands
  // it.
  l.Method = "{env.QUARN_LOADER_TEST_METHOD}";
  ::setenv("QUARN_LOADER_TEST_METHOD", "PUT", 1);
  ASSERT_TRUE(l.LoadConfig(quarn::Context()).ok());
  ::unsetenv("QUARN_LOADER_TEST_METHOD");  // expands to nothing: GET
  ASSERT_TRUE(l.LoadConfig(quarn::Context()).ok());

  auto seen = ep.Requests();
  // Fatal, because the lines below index three entries.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/cfg/first");
  // The name loses the unknown placeholder and is canonical; values stay separate and
  // keep unknown placeholders as written.
  EXPECT_EQ(seen[0].header.Values("X-Token"),
            (std::vector<std::string>{"Bearer secret", "keep {unknown.key}"}));
  EXPECT_EQ(seen[0].header.Get("Accept"), "application/json");
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].target, "/cfg/second");
  EXPECT_EQ(seen[2].method, "GET");

  // A malformed URL or method is the request builder's error, before any request.
  auto start = std::chrono::steady_clock::now();
  // The variable still holds "second", so this expands to "://second", which has no scheme.
  HTTPLoader bad = LoaderFor("://{env.QUARN_LOADER_TEST_PATH}");
  auto bad_url = bad.LoadConfig(quarn::Context());
  ASSERT_FALSE(bad_url.ok());
  EXPECT_NE(bad_url.error().Message().find("missing protocol scheme"), std::string::npos) << bad_url.error().Message();
  HTTPLoader bad_method = LoaderFor(ep.URL());
  // A method is a token in HTTP and may not contain a space.
  bad_method.Method = "BAD METHOD";
  auto bad_m = bad_method.LoadConfig(quarn::Context());
  ASSERT_FALSE(bad_m.ok());
  EXPECT_NE(bad_m.error().Message().find("invalid method"), std::string::npos) << bad_m.error().Message();
  // One wait alone lasts 500 ms, so both calls together staying under 400 shows that neither was
  // tried again.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms) << "builder errors are not retried";
  EXPECT_EQ(ep.Requests().size(), 3u);
  ::unsetenv("QUARN_LOADER_TEST_PATH");
  ::unsetenv("QUARN_LOADER_TEST_TOKEN");
}

TEST(HTTPLoader, BodyAdaptedByContentTypeOrSetting) {
  RegisterTestAdapters();
  // Deliberately not JSON: cases that pass it unchanged show that the loader does not parse a body
  // it has no need to adapt.
  const std::string text = "some config text";
  struct Case {
    const char* name;
    std::string content_type;
    std::string adapter;
    std::string want_json;
    // Part of the message here, not the whole of it.
    std::string want_err;
  };
  // The adapter setting wins when given; otherwise the subtype names the adapter, so "text/plain"
  // asks for 'plain', which is not registered. JSON and a missing type need no adapter.
  std::vector<Case> cases = {
      {"json passes unchanged", "application/json", "", text, ""},
      {"no content type passes unchanged", "", "", text, ""},
      {"plain without adapter", "text/plain", "", "", "unrecognized config adapter 'plain'"},
      {"adapter by content type", "text/loaderecho", "", R"({"echoed":16})", ""},
      {"adapter setting wins over content type", "application/json", "loaderecho", R"({"echoed":16})", ""},
      {"adapter setting json", "text/plain", "json", text, ""},
      {"adapter failure", "", "loaderfail", "", "adapting config using loaderfail adapter: bad input"},
      {"unknown adapter setting", "application/json", "nosuch", "", "unrecognized config adapter 'nosuch'"},
      {"malformed content type", "text/", "", "", "invalid Content-Type"},
  };
  for (const Case& c : cases) {
    Endpoint ep({{200, c.content_type, text}});
    HTTPLoader l = LoaderFor(ep.URL());
    l.Adapter = c.adapter;
    ::testing::internal::CaptureStderr();
    auto got = l.LoadConfig(quarn::Context());
    // Ends the capture before any ASSERT can leave the test, as gtest allows one capture of stderr
    // at a time.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    // The adapter's warnings go to the log at WARN, in their text form.
    const bool echoed = got.ok() && got->find("echoed") != std::string::npos;
    // Checks both directions: the note is logged when the echo adapter ran and absent otherwise.
    EXPECT_EQ(logged.find("Loaderfile:2 (dir): a note") != std::string::npos, echoed) << c.name << ": " << logged;
    if (echoed) {
      EXPECT_NE(logged.find("WARN"), std::string::npos) << logged;
    }
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want_json) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_NE(got.error().Message().find(c.want_err), std::string::npos)
          << c.name << ": " << got.error().Message();
    }
    // Failures in adapting are final, so they too cost a single request.
    EXPECT_EQ(ep.Requests().size(), 1u) << c.name;
  }
}

TEST(HTTPLoader, TimeoutCoversTheBody) {
  // The header arrives at once, the body never ends: the limit ends the body read,
  // which is not retried.
  std::atomic<int> calls{0};
  // Lets the test end the handler's sleep early instead of waiting out its five seconds.
  auto [hold, release] = context::WithCancel(context::Background());
  // Declared after calls and hold, which its handler uses by reference, so it is destroyed before
  // them.
  http::Server srv;
  srv.handler = std::make_shared<http::HandlerFunc>([&](http::ResponseWriter& w, http::Request& r) {
    calls++;
    w.Header().Set("Content-Type", "application/json");
    // Promises 100 bytes while one is sent, so the client cannot take the body as complete.
    w.Header().Set("Content-Length", "100");
    (void)w.Write("{");
    // Sends the header and first byte now; left in a buffer, they would make the limit strike
    // before the header arrived.
    if (auto* f = dynamic_cast<http::Flusher*>(&w)) f->Flush();
    (void)context::Sleep(hold, timeutil::Second * 5);
  });
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::shared_ptr<net::Listener> listener = *l;
  std::thread serve([&] { (void)srv.Serve(listener); });

  HTTPLoader loader = LoaderFor("http://" + listener->Addr().String() + "/");
  loader.Timeout = timeutil::Millisecond * 300;
  auto start = std::chrono::steady_clock::now();
  auto got = loader.LoadConfig(quarn::Context());
  auto took = std::chrono::steady_clock::now() - start;
  // Releases the handler before closing and joining. The checks come after the join, so none can
  // leave a running thread behind.
  release();
  (void)srv.Close();
  serve.join();
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(calls.load(), 1);
  // The limit is 300 ms and the handler would hold for 5 s, so a result within 3 s came from the
  // limit.
  EXPECT_LT(took, 3s);
}

// A CA with a server certificate for 127.0.0.1 and a client certificate, made with openssl.
class LoaderCerts : public ::testing::Test {
 protected:
  // Runs once for the suite. The CA must come first, because Issue signs with its key.
  static void SetUpTestSuite() {
    dir_ = testsupport::MakeTempDir("quarn-loader-test");  // removed when the tests end
    Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt "
       "-subj '/CN=Loader Test CA' -days 2");
    Issue("server", "IP:127.0.0.1", false);
    Issue("client", "DNS:client.test", true);
    // A readable file without a certificate: listed as a root file it is accepted and adds
    // nothing, which two of the cases use.
    std::ofstream(Path("empty.pem")) << "no certificates here\n";
  }

  // Runs in dir_, so commands can name files without a path. Output is discarded, so a failure
  // shows just the command.
  static void Sh(const std::string& cmd) {
    ASSERT_EQ(std::system(("cd " + dir_ + " && " + cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
  }
  // Makes the key and the request, then has the CA sign it. The extensions come from the .ext
  // file, since openssl x509 -req does not copy them from the request by default.
  static void Issue(const std::string& name, const std::string& sans, bool client) {
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // openssl reads it.
    std::ofstream(Path(name + ".ext")) << "subjectAltName=" << sans << "\n"
                                       << "extendedKeyUsage=" << (client ? "clientAuth" : "serverAuth") << "\n";
    Sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name + ".key -out " + name +
       ".csr -subj '/CN=" + name + "'");
    Sh("openssl x509 -req -in " + name + ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -out " + name +
       ".crt -days 2 -extfile " + name + ".ext");
  }
  static std::string Path(const std::string& f) { return dir_ + "/" + f; }

  // A server that requires a client certificate issued by the CA.
  static std::shared_ptr<tls::Config> ServerConfig() {
    auto cfg = std::make_shared<tls::Config>();
    auto cert = tls::Certificate::LoadX509KeyPair(Path("server.crt"), Path("server.key"));
    EXPECT_TRUE(cert.ok());
    cfg->certificates = {*cert};
    auto pool = std::make_shared<tls::CertPool>();
    std::ifstream in(Path("ca.crt"));
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    pool->AppendCertsFromPEM(pem);
    cfg->client_cas = pool;
    cfg->client_auth = tls::ClientAuthType::RequireAndVerifyClientCert;
    return cfg;
  }

  static inline std::string dir_;
};

// Settings can fail in two places: makeClient refuses them, or the client is built and the
// handshake fails. want_err covers the first and connects the second.
TEST_F(LoaderCerts, TLSSettings) {
  struct Case {
    const char* name;
    HTTPLoaderTLS tls;
    // "?" accepts an error with any text.
    std::string want_err;  // from makeClient
    bool connects = false;
  };
  const std::string crt = Path("server.crt"), ca = Path("ca.crt"), ccrt = Path("client.crt"), ckey = Path("client.key");
  // The server's certificate comes from the test CA, so without that CA among the roots the
  // connection fails, as it does without a client certificate. In the mismatch case server.crt is
  // paired with client.key.
  std::vector<Case> cases = {
      {"roots and client pair", {false, ccrt, ckey, {Path("empty.pem"), ca}}, "", true},
      {"identity instead of the files", {true, ccrt, ckey, {ca}},
       "getting server identity credentials: no server identity configured"},
      {"only the certificate file", {false, ccrt, "", {ca}},
       "client_certificate_file is set without client_certificate_key_file"},
      {"only the key file", {false, "", ckey, {ca}},
       "client_certificate_key_file is set without client_certificate_file"},
      {"missing root file", {false, ccrt, ckey, {Path("nosuch.pem")}}, "failed reading ca cert: "},
      {"key of another certificate", {false, crt, ckey, {ca}}, "?"},
      {"no client certificate", {false, "", "", {ca}}, "", false},
      {"system roots only", {false, ccrt, ckey, {}}, "", false},
      {"roots without the CA", {false, ccrt, ckey, {Path("empty.pem")}}, "", false},
  };
  Endpoint ep({{200, "application/json", "{}"}}, ServerConfig());
  for (const Case& c : cases) {
    HTTPLoader l = LoaderFor(ep.URL("https"));
    l.TLS = c.tls;
    auto client = l.makeClient(quarn::Context());
    if (!c.want_err.empty()) {
      ASSERT_FALSE(client.ok()) << c.name;
      if (c.want_err != "?") {
        EXPECT_EQ(client.error().Message().rfind(c.want_err, 0), 0u) << c.name << ": " << client.error().Message();
      }
      // LoadConfig gives the same error without sending anything.
      auto got = l.LoadConfig(quarn::Context());
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), client.error().Message()) << c.name;
      continue;
    }
    ASSERT_TRUE(client.ok()) << c.name << ": " << client.error().Message();
    ASSERT_TRUE((*client)->transport) << c.name << ": needs a transport of its own";
    // The default transport is shared, so TLS settings of one loader must not end up in it.
    EXPECT_NE((*client)->transport, std::static_pointer_cast<http::RoundTripper>(http::DefaultTransport())) << c.name;
    auto req = http::NewRequest(context::Background(), "GET", ep.URL("https"));
    ASSERT_TRUE(req.ok());
    // A single attempt, so a refused connection does not cost the waits that LoadConfig would add.
    auto resp = attemptHttpCall(**client, *req);
    if (c.connects) {
      ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().Message();
      EXPECT_EQ((*resp)->status_code, 200);
      (void)(*resp)->body->Close();
      auto got = l.LoadConfig(quarn::Context());
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, "{}");
    } else {
      ASSERT_FALSE(resp.ok()) << c.name;
      EXPECT_EQ(resp.error().Message().rfind("problem calling http loader url: ", 0), 0u)
          << c.name << ": " << resp.error().Message();
    }
  }
  // "tls" that sets nothing still gives a transport of its own, with default TLS.
  HTTPLoader l = LoaderFor(ep.URL("https"));
  l.TLS.emplace();
  auto client = l.makeClient(quarn::Context());
  ASSERT_TRUE(client.ok());
  EXPECT_TRUE((*client)->transport);
  // Without "tls" the default transport is used.
  HTTPLoader plain = LoaderFor(ep.URL());
  auto pc = plain.makeClient(quarn::Context());
  ASSERT_TRUE(pc.ok());
  EXPECT_FALSE((*pc)->transport);
}

// A 4xx counts as a response here; it is LoadConfig that turns 404 into "server responded with
// HTTP 404". Statuses from 500 on are errors already at this level, which is what makes them worth
// another attempt.
TEST(HTTPLoader, AttemptClassifiesStatuses) {
  struct Case {
    int status;
    bool ok;
  };
  // Takes both sides of the border, 499 and 500. The 302 carries no Location, so the client has
  // nothing to follow.
  for (Case c : std::vector<Case>{{200, true}, {204, true}, {302, true}, {400, true}, {499, true},
                                  {500, false}, {503, false}, {599, false}}) {
    Endpoint ep(std::vector<Answer>{Answer(c.status)});
    http::Client client;
    auto req = http::NewRequest(context::Background(), "GET", ep.URL());
    ASSERT_TRUE(req.ok());
    auto resp = attemptHttpCall(client, *req);
    EXPECT_EQ(resp.ok(), c.ok) << c.status;
    if (resp.ok()) {
      EXPECT_EQ((*resp)->status_code, c.status);
      (void)(*resp)->body->Close();
    } else {
      EXPECT_EQ(resp.error().Message(),
                "bad response status code from http loader url: " + std::to_string(c.status));
    }
  }
}

}  // namespace
}  // namespace quarnconfig
