// The FastCGI transport against a real php-fpm, started on loopback (TCP and a
// unix socket) with its own configuration in a temporary directory. Skipped
// when php-fpm is not installed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/reverseproxy/fastcgi/env.h"
#include "modules/quarnhttp/reverseproxy/fastcgi/fcgi_test_support.h"
#include "modules/quarnhttp/reverseproxy/fastcgi/transport.h"
#include "platform/json/json.h"
#include "platform/net/conn.h"
#include "platform/testsupport/temp_dir.h"
#include "platform/tls/tls.h"

namespace fastcgi {
namespace {

// Takes the first candidate this process may execute, so the 8.2 binary wins over the unversioned
// ones. With none found, SetUpTestSuite returns before it starts anything and SetUp skips the
// test.
std::string FindPHPFPM() {
  for (const char* p : {"/usr/sbin/php-fpm8.2", "/usr/sbin/php-fpm", "/usr/bin/php-fpm"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

void WriteFile(const std::string& path, const std::string& body) {
  std::ofstream f(path, std::ios::binary);
  f << body;
}

// Listens on port 0 so that the system picks a port, then closes the listener so that the number
// can be used: php-fpm binds it in SetUpTestSuite, and DialFailureAndBadPath dials one where
// nothing listens. Returns 0 when listening fails.
int FreePort() {
  auto l = net::Listen("tcp", "127.0.0.1:0");
  if (!l.ok()) return 0;
  std::string a = (*l)->Addr().String();
  (void)(*l)->Close();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

// Where the test sends its request: the unix socket when set.
std::string g_unix_socket;
// Returning false leaves the transport to its fallback, tcp to the request URL's host, which Req
// points at the php-fpm port. Returning true overrides that host with the socket path.
bool TestDialInfo(const http::Request&, std::string& network, std::string& address) {
  if (g_unix_socket.empty()) return false;
  network = "unix";
  address = g_unix_socket;
  return true;
}

// One php-fpm process serves the whole suite through the static members, while t_ is new for each
// test, so a timeout changed in one test does not reach the next. g_unix_socket outlives a test
// and is therefore cleared in SetUp.
class PHPFPMTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. It asserts nothing itself: a missing binary or a failed
  // start shows in bin_ and ready_, which SetUp turns into a skip or a failure.
  static void SetUpTestSuite() {
    bin_ = FindPHPFPM();
    if (bin_.empty()) return;
    dir_ = ::testsupport::MakeTempDir("quarn-fpm");  // removed when the tests end
    port_ = FreePort();
    sock_ = dir_ + "/fpm.sock";
    // As root, php-fpm needs a pool user, and running workers as root also needs the -R flag
    // passed below. For other users the setting is left out.
    std::string user = geteuid() == 0 ? "user = root\ngroup = root\n" : "";
    // Both pools share these settings. Each has three workers, and a sleeping script can hold its
    // worker after the client has gone: sleep.php is requested twice and slowstart.php once over
    // tcp, so fewer workers could make later tests wait. The empty error_log with log_errors on
    // sends error_log() text to the FastCGI stderr stream, and limit_extensions is what refuses
    // /a.phps.
    std::string pool_common = user +
                              "pm = static\npm.max_children = 3\ncatch_workers_output = yes\n"
                              "clear_env = no\nsecurity.limit_extensions = .php\n"
                              "php_admin_value[error_log] =\nphp_admin_flag[log_errors] = on\n";
    // daemonize = no keeps the master process as the forked child, so that pid_ is the process to
    // signal at the end.
    WriteFile(dir_ + "/fpm.conf", "[global]\nerror_log = " + dir_ + "/fpm.log\npid = " + dir_ +
                                      "/fpm.pid\ndaemonize = no\n\n[tcp]\nlisten = 127.0.0.1:" +
                                      std::to_string(port_) + "\n" + pool_common + "\n[unix]\nlisten = " + sock_ +
                                      "\n" + pool_common);
    // Echoes what the script received as JSON. An unset variable becomes null rather than an empty
    // string, so the tests can tell "not sent" from "sent empty".
    WriteFile(dir_ + "/index.php", R"(<?php
header('Content-Type: application/json');
$keys = ['SCRIPT_NAME','SCRIPT_FILENAME','PATH_INFO','PATH_TRANSLATED','REMOTE_ADDR','REMOTE_PORT','HTTPS',
         'QUERY_STRING','REQUEST_URI','REQUEST_METHOD','SERVER_PORT','SERVER_NAME','DOCUMENT_ROOT','HTTP_X_TRACE',
         'HTTP_PROXY','CONTENT_LENGTH','CONTENT_TYPE','SERVER_SOFTWARE','GATEWAY_INTERFACE'];
$out = [];
foreach ($keys as $k) { $out[$k] = isset($_SERVER[$k]) ? (string)$_SERVER[$k] : null; }
$out['body_md5'] = md5(file_get_contents('php://input'));
$out['body_len'] = (string)strlen(file_get_contents('php://input'));
$out['post_a'] = isset($_POST['a']) ? $_POST['a'] : null;
echo json_encode($out);
)");
    WriteFile(dir_ + "/status.php", "<?php http_response_code(418); header('X-From-PHP: yes'); echo 'teapot';");
    WriteFile(dir_ + "/stderr.php", "<?php error_log('boom from php'); http_response_code(500); echo 'failed';");
    // 10 bytes times 100000 is 1000000 bytes, far above the 65535 that one FastCGI record can
    // carry, so the answer must be put together from many records.
    WriteFile(dir_ + "/big.php", "<?php echo str_repeat('abcdefghij', 100000);");
    WriteFile(dir_ + "/sleep.php", "<?php sleep(20); echo 'late';");
    WriteFile(dir_ + "/a.php", "<?php echo 'this is a.php';");
    WriteFile(dir_ + "/slowstart.php", "<?php sleep(2); echo 'late';");
    // PHP's output buffers are closed first so that flush() really sends the header block and
    // "first," before the sleep. If they stayed buffered, the header would come after a second and
    // miss the 300 ms bound in WithoutReadTimeoutTheHeaderBlockIsBounded.
    WriteFile(dir_ + "/slowbody.php",
              "<?php while (ob_get_level()) ob_end_flush(); echo 'first,'; flush(); sleep(1); echo 'second';");
    pid_ = fork();
    if (pid_ == 0) {
      // -F stays in the foreground, -n ignores the machine's php.ini so that its settings cannot
      // change the results, and -R permits workers running as root.
      execl(bin_.c_str(), bin_.c_str(), "-F", "-n", "-R", "-y", (dir_ + "/fpm.conf").c_str(), "-p", dir_.c_str(),
            static_cast<char*>(nullptr));
      // Reached when exec fails. _exit ends the child without running the exit handlers it
      // inherited from the test process; the parent then finds no sockets and ready_ stays false.
      _exit(127);
    }
    // Ready when both sockets take connections.
    for (int i = 0; i < 100; i++) {
      // Both dials must succeed in the same round. The pauses add up to 100 times 50 ms, about 5
      // seconds, before the suite gives up.
      auto a = net::Dial({}, "tcp", "127.0.0.1:" + std::to_string(port_));
      auto b = net::Dial({}, "unix", sock_);
      if (a.ok() && b.ok()) {
        (void)(*a)->Close();
        (void)(*b)->Close();
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The lookup is global to the transport code, so TearDownTestSuite removes it again.
    SetDialInfoLookup(&TestDialInfo);
  }
  static void TearDownTestSuite() {
    SetDialInfoLookup(nullptr);
    // pid_ is -1 when nothing was started or fork failed, and kill with -1 would signal every
    // process this user may signal.
    if (pid_ > 0) {
      // SIGQUIT asks php-fpm for a graceful stop, which lets running scripts finish. As sleep.php
      // may run for 20 seconds, the wait is cut off after 100 rounds of 20 ms, about 2 seconds.
      kill(pid_, SIGQUIT);
      int st = 0;
      for (int i = 0; i < 100 && waitpid(pid_, &st, WNOHANG) == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, WNOHANG);
    }
  }
  // The skip comes before the ready_ check, since without a binary ready_ is false too. Root and
  // SplitPath must be set before Provision, which works from them.
  void SetUp() override {
    if (bin_.empty()) GTEST_SKIP() << "php-fpm not installed";
    ASSERT_TRUE(ready_) << "php-fpm did not start";
    g_unix_socket.clear();
    t_.Root = dir_;
    t_.SplitPath = {".php"};
    ASSERT_FALSE(t_.Provision(quarn::Context()));
  }

  // The two hosts differ on purpose: url.host is where the transport dials, while host is what the
  // client asked for and becomes SERVER_NAME and SERVER_PORT. request_uri is derived from the URL,
  // so path and query must be set before it.
  http::Request Req(std::string method, std::string path, std::string query = "") {
    http::Request r;
    r.method = std::move(method);
    r.url.path = std::move(path);
    r.url.raw_query = std::move(query);
    r.url.host = "127.0.0.1:" + std::to_string(port_);
    r.host = "example.test:8443";
    r.remote_addr = "192.0.2.9:41234";
    r.local_addr = "127.0.0.1:8443";
    r.request_uri = r.url.RequestURI();
    r.body = http::NoBody::Instance();
    return r;
  }

  // Reads to the end of the body. A read error fails the test but still returns what arrived, so
  // the caller's comparison shows how far it got.
  static std::string ReadAllBody(http::Response& resp) {
    std::string out;
    Error e = http::ReadAll(*resp.body, out);
    EXPECT_FALSE(e) << e.Message();
    return out;
  }

  // JSON null becomes nullopt, and so does a key the script did not report, because indexing the
  // map inserts an empty optional.
  static std::map<std::string, std::optional<std::string>> Vars(const std::string& js) {
    std::map<std::string, std::optional<std::string>> out;
    auto ok = json::Unmarshal(js, out);
    EXPECT_FALSE(ok) << js;
    return out;
  }

  Transport t_;
  static inline std::string bin_, dir_, sock_;
  static inline int port_ = 0;
  static inline pid_t pid_ = -1;
  static inline bool ready_ = false;
};

// The path is split after ".php": "/index.php/extra/path" gives the script "/index.php" and the
// path info "/extra/path", and PATH_TRANSLATED is the root followed by that path info. Both
// sockets must give the same environment.
TEST_F(PHPFPMTest, EnvironmentReachesTheScript) {
  for (bool over_unix : {false, true}) {
    g_unix_socket = over_unix ? sock_ : "";
    http::Request r = Req("GET", "/index.php/extra/path", "x=1&y=2");
    r.header.Add("X-Trace", "t1");
    // By the CGI naming rule this header would become HTTP_PROXY, which many HTTP libraries read
    // as their outgoing proxy setting. The transport must drop it, hence the nullopt expected
    // below.
    r.header.Add("Proxy", "http://attacker.example");
    auto resp = t_.RoundTrip(r);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ((*resp)->status_code, 200);
    EXPECT_EQ((*resp)->header.Get("Content-Type"), "application/json");
    auto v = Vars(ReadAllBody(**resp));
    (*resp)->body->Close();
    EXPECT_EQ(v["SCRIPT_NAME"], "/index.php");
    EXPECT_EQ(v["SCRIPT_FILENAME"], dir_ + "/index.php");
    EXPECT_EQ(v["PATH_INFO"], "/extra/path");
    EXPECT_EQ(v["PATH_TRANSLATED"], dir_ + "/extra/path");
    EXPECT_EQ(v["REMOTE_ADDR"], "192.0.2.9");
    EXPECT_EQ(v["REMOTE_PORT"], "41234");
    EXPECT_EQ(v["HTTPS"], std::nullopt);
    EXPECT_EQ(v["QUERY_STRING"], "x=1&y=2");
    EXPECT_EQ(v["REQUEST_URI"], "/index.php/extra/path?x=1&y=2");
    EXPECT_EQ(v["SERVER_NAME"], "example.test");
    EXPECT_EQ(v["SERVER_PORT"], "8443");
    EXPECT_EQ(v["DOCUMENT_ROOT"], dir_);
    EXPECT_EQ(v["HTTP_X_TRACE"], "t1");
    EXPECT_EQ(v["HTTP_PROXY"], std::nullopt);
    EXPECT_EQ(v["GATEWAY_INTERFACE"], "CGI/1.1");
    EXPECT_TRUE(v["SERVER_SOFTWARE"].value_or("").starts_with("Quarn/"));
  }
}

TEST_F(PHPFPMTest, HTTPSIsOnOverTLS) {
  http::Request r = Req("GET", "/index.php");
  auto st = std::make_shared<tls::ConnectionState>();
  st->version = 0x0304;
  st->cipher_suite = 0x1301;
  // A connection state on the request is what turns HTTPS on; the test above leaves it null and
  // expects the variable to be absent.
  r.tls = st;
  r.host = "example.test";
  auto resp = t_.RoundTrip(r);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  auto v = Vars(ReadAllBody(**resp));
  EXPECT_EQ(v["HTTPS"], "on");
  // The host has no port here and local_addr ends in 8443, so 443 shows that the port falls back
  // to the default of the scheme, not to the listening port.
  EXPECT_EQ(v["SERVER_PORT"], "443");
}

TEST_F(PHPFPMTest, StatusHeadersAndLargeBodies) {
  http::Request r = Req("GET", "/status.php");
  auto resp = t_.RoundTrip(r);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->status_code, 418);
  EXPECT_EQ((*resp)->header.Get("X-From-Php"), "yes");
  EXPECT_EQ(ReadAllBody(**resp), "teapot");

  http::Request big = Req("GET", "/big.php");
  resp = t_.RoundTrip(big);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  std::string body = ReadAllBody(**resp);
  EXPECT_EQ(body.size(), 1000000u);
  // The last ten bytes start at 999990, so this catches a tail that was cut or shifted.
  EXPECT_EQ(body.substr(999990), "abcdefghij");

  // The same script is asked for, but a HEAD answer must reach the caller without a body.
  http::Request head = Req("HEAD", "/big.php");
  resp = t_.RoundTrip(head);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(ReadAllBody(**resp), "");
}

TEST_F(PHPFPMTest, PostBodies) {
  // 200000 bytes need at least four FastCGI records of up to 65535 bytes. The pattern runs 0, 7,
  // 14 and so on, returning to 0 at index 251, so the body contains zero bytes as well.
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 % 251);
  http::Request r = Req("POST", "/index.php");
  r.body = std::make_shared<http::StringBody>(data);
  r.content_length = static_cast<int64_t>(data.size());
  r.header.Set("Content-Type", "application/octet-stream");
  auto resp = t_.RoundTrip(r);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  auto v = Vars(ReadAllBody(**resp));
  EXPECT_EQ(v["body_len"], "200000");
  EXPECT_EQ(v["REQUEST_METHOD"], "POST");
  EXPECT_EQ(v["CONTENT_LENGTH"], "200000");
  EXPECT_EQ(v["CONTENT_TYPE"], "application/octet-stream");

  http::Request form = Req("PUT", "/index.php");
  form.body = std::make_shared<http::StringBody>("a=hello+world");
  // The length comes from the header this time, with content_length left at its default;
  // "a=hello+world" is 13 bytes.
  form.header.Set("Content-Length", "13");
  form.header.Set("Content-Type", "application/x-www-form-urlencoded");
  resp = t_.RoundTrip(form);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  v = Vars(ReadAllBody(**resp));
  EXPECT_EQ(v["REQUEST_METHOD"], "PUT");
  EXPECT_EQ(v["body_len"], "13");

  // A body of unknown length cannot be sent: 411.
  http::Request unknown = Req("POST", "/index.php");
  unknown.body = std::make_shared<http::StringBody>("abc");
  // Neither this field nor a Content-Length header gives a length, so no CONTENT_LENGTH can be
  // formed.
  unknown.content_length = -1;
  resp = t_.RoundTrip(unknown);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(quarnhttp::StatusOf(resp.error()), 411);
}

TEST_F(PHPFPMTest, PathSplitsAtASegmentEnd) {
  // /a.phps is no request for a.php: the whole path is the script, which
  // php-fpm refuses (it does not end in .php).
  http::Request r = Req("GET", "/a.phps");
  auto resp = t_.RoundTrip(r);
  // A refusal by php-fpm is still a complete FastCGI answer, so RoundTrip succeeds and the refusal
  // shows in the status.
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  std::string body = ReadAllBody(**resp);
  EXPECT_EQ(body.find("this is a.php"), std::string::npos) << body;
  EXPECT_NE((*resp)->status_code, 200);

  http::Request ok = Req("GET", "/a.php");
  resp = t_.RoundTrip(ok);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(ReadAllBody(**resp), "this is a.php");
}

TEST_F(PHPFPMTest, StderrOfTheApplicationIsLogged) {
  // The client on a connection of its own, with a logger the test reads.
  auto conn = net::Dial({}, "tcp", "127.0.0.1:" + std::to_string(port_));
  ASSERT_TRUE(conn.ok());
  auto [log, core] = testsupport::RecordingCore::Make();
  Client c(*conn, 1, true, log);
  http::Request r = Req("GET", "/stderr.php");
  // Using the transport's own environment makes the direct client ask for the script just as
  // RoundTrip would.
  auto env = t_.BuildEnv(r);
  ASSERT_TRUE(env.ok());
  auto resp = c.Get(*env, nullptr, 0);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->status_code, 500);
  // The body is read to its end before the log is checked, so that the stderr records sent along
  // with it have been taken in.
  EXPECT_EQ(ReadAllBody(**resp), "failed");
  (*resp)->body->Close();
  auto lines = core->With("stderr");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logger::Level::kError);
  // Searched for as a part of the field, since PHP may put text of its own around the message.
  EXPECT_NE(lines[0].fields["body"].find("boom from php"), std::string::npos) << lines[0].fields["body"];
}

// The cancel comes from a second thread after 300 ms, while this one is blocked in RoundTrip. The
// script sleeps for 20 seconds, so returning within 5 shows that the cancellation ended the
// exchange.
TEST_F(PHPFPMTest, CancellationEndsAHungExchange) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  http::Request r = Req("GET", "/sleep.php");
  r.ctx = ctx;
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto resp = t_.RoundTrip(r);
  // Joined before the first ASSERT, because an early return with a joinable thread would terminate
  // the whole test program.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(errors::Is(resp.error(), context::Canceled())) << resp.error().Message();
}

TEST_F(PHPFPMTest, ReadTimeoutBoundsTheResponse) {
  // Set after Provision and still effective: the transport takes the value when the exchange runs.
  // 300 ms is far below the script's 20 seconds.
  t_.ReadTimeout = quarn::Duration(std::chrono::milliseconds(300));
  http::Request r = Req("GET", "/sleep.php");
  auto t0 = std::chrono::steady_clock::now();
  auto resp = t_.RoundTrip(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(net::IsTimeout(resp.error())) << resp.error().Message();
}

TEST_F(PHPFPMTest, WithoutReadTimeoutTheHeaderBlockIsBounded) {
  // The header bound applies just when no read timeout is set, so the test first makes sure that
  // Provision left it at zero.
  ASSERT_EQ(t_.ReadTimeout.ns, 0);
  // 300 ms lies below both the one second pause inside slowbody.php's body and the two seconds
  // slowstart.php waits before any output.
  t_.header_timeout_ = timeutil::Duration(std::chrono::milliseconds(300));
  // Once the header is in, the body may take longer than that bound.
  http::Request r = Req("GET", "/slowbody.php");
  auto resp = t_.RoundTrip(r);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(ReadAllBody(**resp), "first,second");
  (void)(*resp)->body->Close();
  // A worker that sends nothing in time: the exchange ends with a timeout.
  auto t0 = std::chrono::steady_clock::now();
  http::Request slow = Req("GET", "/slowstart.php");
  auto late = t_.RoundTrip(slow);
  // The limit lies between the 300 ms bound and the script's 2 seconds, so a RoundTrip that waited
  // for the script would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(net::IsTimeout(late.error())) << late.error().Message();
}

TEST_F(PHPFPMTest, DialFailureAndBadPath) {
  http::Request r = Req("GET", "/index.php");
  // With no unix socket set, this host is the one dialed, and nothing listens there. The error
  // must carry DialFailure, which tells the proxy that it may retry on another upstream.
  r.url.host = "127.0.0.1:" + std::to_string(FreePort());
  auto resp = t_.RoundTrip(r);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(errors::As<DialFailure>(resp.error()), nullptr);
  EXPECT_TRUE(resp.error().Message().starts_with("dialing backend: ")) << resp.error().Message();

  // The explicit length of 12 keeps the NUL and the "x" after the ten characters of "/index.php";
  // without it the string would end at the NUL. Such a path is refused as a bad request.
  http::Request nul = Req("GET", std::string("/index.php\0x", 12));
  resp = t_.RoundTrip(nul);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(quarnhttp::StatusOf(resp.error()), 400);
}

}  // namespace
}  // namespace fastcgi
