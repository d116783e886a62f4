// The FastCGI transport against a recording application server on loopback:
// what each method puts on the wire.

#include "modules/quarnhttp/reverseproxy/fastcgi/transport.h"

#include <gtest/gtest.h>

#include <thread>

#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/reverseproxy/fastcgi/fcgi_test_support.h"
#include "modules/quarnhttp/reverseproxy/fastcgi/record.h"
#include "platform/http/client.h"
#include "platform/net/conn.h"
#include "quarn/replacer.h"

namespace fastcgi {
namespace {

// Accepts one connection, keeps the records it brings up to the end of stdin and
// answers with a small response.
class RecordingApp {
 public:
  RecordingApp() {
    auto l = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    if (!l.ok()) return;
    listener_ = *l;
    address_ = listener_->Addr().String();
    thread_ = std::thread([this] { Serve(); });
  }
  ~RecordingApp() {
    if (listener_) (void)listener_->Close();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& Address() const { return address_; }
  // Everything the client wrote (valid once its response was read).
  std::string Written() {
    if (thread_.joinable()) thread_.join();
    return written_;
  }

 private:
  void Serve() {
    auto c = listener_->Accept();
    if (!c.ok()) return;
    std::shared_ptr<net::Conn> conn = *c;
    char buf[4096];
    for (;;) {
      auto recs = testsupport::ParseRecords(written_);
      if (recs.ok() && !recs->empty() && recs->back().header.type == kTypeStdin && recs->back().content.empty()) {
        break;
      }
      auto r = conn->Read(buf, sizeof buf);
      if (!r.ok()) break;
      written_.append(buf, *r);
    }
    const std::string out = testsupport::Output().Stdout("Content-Type: text/plain\r\n\r\nok").End();
    (void)conn->Write(out.data(), out.size());
    (void)conn->Close();
  }

  std::shared_ptr<net::Listener> listener_;
  std::string address_;
  std::string written_;
  std::thread thread_;
};

// A request for /index.php/more?q=1 on example.test:8080 to the application at
// address, from remote.
void FillIndexRequest(http::Request& r, std::string_view method, const std::string& address, std::string_view remote) {
  r.method = method;
  r.url.path = "/index.php/more";
  r.url.raw_query = "q=1";
  r.url.host = address;
  r.host = "example.test:8080";
  r.proto = "HTTP/1.1";
  r.remote_addr = remote;
  r.local_addr = "127.0.0.1:8080";
  r.request_uri = r.url.RequestURI();
}

// Each method's environment as it goes out, pair by pair in the order sent: the
// transport's environment with REQUEST_METHOD and CONTENT_LENGTH as the client's
// Get, Head, Options and Post give them (the declared length, "0" for HEAD and
// OPTIONS, whatever the Content-Length field says), and the body as stdin.
TEST(FastCGITransport, EachMethodSendsItsEnvironment) {
  struct Case {
    std::string method;
    std::string content_length_field;  // "" for none
    int64_t content_length;            // the request's declared length
    std::string body;
    std::string want_method;
    std::string want_length;
    std::string want_type;  // CONTENT_TYPE
  };
  const std::vector<Case> cases{
      {"GET", "", 0, "", "GET", "0", ""},
      {"GET", "3", 3, "abc", "GET", "3", ""},
      {"GET", "7", 0, "", "GET", "7", ""},
      {"HEAD", "", 0, "", "HEAD", "0", ""},
      {"HEAD", "12", 12, "", "HEAD", "0", ""},
      {"OPTIONS", "", 0, "", "OPTIONS", "0", ""},
      {"POST", "5", 5, "a=1&b", "POST", "5", "application/x-www-form-urlencoded"},
      {"DELETE", "", 0, "", "DELETE", "0", "application/x-www-form-urlencoded"},
  };
  for (const Case& tc : cases) {
    RecordingApp app;
    Transport t;
    t.Root = "/srv/site";
    t.SplitPath = {".php"};
    ASSERT_FALSE(t.Provision(quarn::Context()));
    http::Request r;
    FillIndexRequest(r, tc.method, app.Address(), "192.0.2.7:5555");
    r.header.Add("User-Agent", "test");
    if (!tc.content_length_field.empty()) r.header.Add("Content-Length", tc.content_length_field);
    r.content_length = tc.content_length;
    if (tc.body.empty()) {
      r.body = http::NoBody::Instance();
    } else {
      r.body = std::make_shared<http::StringBody>(tc.body);
    }
    auto built = t.BuildEnv(r);
    ASSERT_TRUE(built.ok()) << tc.method;
    EnvVars want = *built;
    want["REQUEST_METHOD"] = tc.want_method;
    want["CONTENT_LENGTH"] = tc.want_length;
    if (!tc.want_type.empty()) want["CONTENT_TYPE"] = tc.want_type;

    auto resp = t.RoundTrip(r);
    ASSERT_TRUE(resp.ok()) << tc.method << ": " << resp.error().Message();
    std::string got_body;
    EXPECT_FALSE(http::ReadAll(*(*resp)->body, got_body));
    EXPECT_EQ(got_body, "ok");
    (void)(*resp)->body->Close();

    auto recs = testsupport::ParseRecords(app.Written());
    ASSERT_TRUE(recs.ok()) << tc.method;
    std::string params, stdin_data;
    for (const auto& rec : *recs) {
      if (rec.header.type == kTypeParams) params += rec.content;
      if (rec.header.type == kTypeStdin) stdin_data += rec.content;
    }
    auto pairs = DecodePairs(params);
    ASSERT_TRUE(pairs.ok()) << tc.method;
    const std::vector<std::pair<std::string, std::string>> want_pairs(want.begin(), want.end());
    std::vector<std::pair<std::string, std::string>> got_pairs(pairs->begin(), pairs->end());
    EXPECT_EQ(got_pairs, want_pairs) << tc.method << " " << tc.content_length_field;
    EXPECT_EQ(stdin_data, tc.method == "HEAD" || tc.method == "OPTIONS" ? "" : tc.body) << tc.method;
  }
}

// A request without a body goes out made whole as its environment is built
// (when no debug entry lists its variables); the same request sent through the
// environment list (a transport that captures stderr keeps the list for its
// log) goes out byte for byte the same: fields in
// any order, repeated, named alike, replacing the host, or too many or too long
// for the whole request (those fall back to the list).
TEST(FastCGITransport, BodilessRequestMatchesTheListOnTheWire) {
  struct Case {
    std::string name;
    std::string method;
    std::string remote;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 40; i++) many.emplace_back("X-Field-" + std::to_string(39 - i), std::to_string(i));
  const std::vector<Case> cases{
      {"one field", "GET", "192.0.2.7:5555", {{"User-Agent", "test"}}},
      {"no field", "GET", "192.0.2.7:5555", {}},
      {"fields out of order, one repeated", "GET", "192.0.2.7:5555",
       {{"Zeta", "z"}, {"X-Trace-Id", "a"}, {"Accept", "*/*"}, {"X-Trace-Id", "b"}, {"Content-Type", "t"}}},
      {"a Host field", "GET", "192.0.2.7:5555", {{"Host", "other.test"}, {"Accept", "x"}}},
      {"a Proxy field", "GET", "192.0.2.7:5555", {{"Proxy", "evil"}, {"Accept", "x"}}},
      {"names alike", "GET", "192.0.2.7:5555", {{"X-Dup", "first"}, {"X_dup", "second"}}},
      {"head", "HEAD", "[::1]:5000", {{"User-Agent", "test"}}},
      {"options", "OPTIONS", "192.0.2.7:5555", {{"User-Agent", "test"}}},
      {"a long value", "GET", "192.0.2.7:5555", {{"Cookie", std::string(300, 'c')}}},
      {"too many fields", "GET", "192.0.2.7:5555", many},
      {"a value beyond a record", "GET", "192.0.2.7:5555", {{"X-Big", std::string(70000, 'b')}}},
  };
  for (const Case& tc : cases) {
    std::string sent[2];
    for (int list = 0; list < 2; list++) {
      RecordingApp app;
      Transport t;
      t.Root = "/srv/site";
      t.SplitPath = {".php"};
      t.CaptureStderr = list == 1;
      ASSERT_FALSE(t.Provision(quarn::Context()));
      t.logger_ = logger::Logger();  // no debug entry, which would want the list
      http::Request r;
      FillIndexRequest(r, tc.method, app.Address(), tc.remote);
      for (const auto& [k, v] : tc.fields) r.header.Add(k, v);
      r.body = http::NoBody::Instance();
      auto resp = t.RoundTrip(r);
      ASSERT_TRUE(resp.ok()) << tc.name << ": " << resp.error().Message();
      std::string got_body;
      EXPECT_FALSE(http::ReadAll(*(*resp)->body, got_body));
      EXPECT_EQ(got_body, "ok") << tc.name;
      (void)(*resp)->body->Close();
      sent[list] = app.Written();
    }
    EXPECT_EQ(sent[0], sent[1]) << tc.name;
    auto recs = testsupport::ParseRecords(sent[0]);
    ASSERT_TRUE(recs.ok()) << tc.name;
    ASSERT_GE(recs->size(), 3u) << tc.name;
    EXPECT_EQ((*recs)[0].header.type, kTypeBeginRequest) << tc.name;
    EXPECT_EQ(recs->back().header.type, kTypeStdin) << tc.name;
    EXPECT_TRUE(recs->back().content.empty()) << tc.name;
    auto got = testsupport::SentRequest(sent[0]);
    ASSERT_TRUE(got.ok()) << tc.name;
    EXPECT_EQ(got->params["REQUEST_METHOD"], tc.method) << tc.name;
    EXPECT_EQ(got->params.count("HTTP_PROXY"), 0u) << tc.name;
  }
}

// The request path goes in cleaned (runs of "/" collapsed, "." and ".."
// segments resolved) and with what Windows would drop from a segment removed,
// whatever the path the thread had before was.
TEST(FastCGITransport, RequestPathIsCleanedWhateverCameBefore) {
  Transport t;
  t.Root = "/srv/site";
  t.SplitPath = {".php"};
  ASSERT_FALSE(t.Provision(quarn::Context()));
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/a/b.php", "/a/b.php"},
      {"/a//b.php", "/a/b.php"},
      {"/a/b.php", "/a/b.php"},
      {"/a/./c/../b.php", "/a/b.php"},
      {"/a/b.php", "/a/b.php"},
      {"/a./b.php", "/a/b.php"},
      {"/a/b.php", "/a/b.php"},
  };
  for (const auto& [path, want] : cases) {
    http::Request r;
    r.method = "GET";
    r.url.path = path;
    r.host = "example.test";
    r.proto = "HTTP/1.1";
    r.remote_addr = "192.0.2.7:5555";
    r.body = http::NoBody::Instance();
    auto env = t.BuildEnv(r);
    ASSERT_TRUE(env.ok()) << path;
    EXPECT_EQ((*env)["SCRIPT_NAME"], want) << path;
    EXPECT_EQ((*env)["SCRIPT_FILENAME"], "/srv/site" + want) << path;
  }
}

// The user an authentication handler published and the path info a file matcher
// split off reach REMOTE_USER and PATH_INFO; without them both are empty.
TEST(FastCGITransport, PublishedUserAndRemainderReachTheEnvironment) {
  Transport t;
  t.Root = "/srv/site";
  t.SplitPath = {".php"};
  ASSERT_FALSE(t.Provision(quarn::Context()));
  for (bool published : {false, true}) {
    http::Request r;
    r.method = "GET";
    r.url.path = "/index.php";
    r.host = "example.test";
    r.proto = "HTTP/1.1";
    r.remote_addr = "192.0.2.7:5555";
    r.body = http::NoBody::Instance();
    if (published) {
      quarn::Replacer& repl = quarnhttp::GetReplacer(r);
      repl.Set("http.auth.user.id", quarn::AnyValue(std::string("alice")));
      repl.Set("http.matchers.file.remainder", quarn::AnyValue(std::string("/rest/of/it")));
    }
    auto env = t.BuildEnv(r);
    ASSERT_TRUE(env.ok());
    EXPECT_EQ((*env)["REMOTE_USER"], published ? "alice" : "") << published;
    EXPECT_EQ((*env)["PATH_INFO"], published ? "/rest/of/it" : "") << published;
    EXPECT_EQ((*env)["PATH_TRANSLATED"], published ? "/srv/site/rest/of/it" : "") << published;
  }
}

}  // namespace
}  // namespace fastcgi
