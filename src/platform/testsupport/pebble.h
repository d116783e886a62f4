#pragma once
// For tests only: a pebble ACME test server (and pebble-challtestsrv as its DNS)
// on loopback, started per test and stopped with the object. Start() gives
// false when the programs are not installed, so the test can skip.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/client.h"
#include "platform/testsupport/command.h"
#include "platform/testsupport/temp_dir.h"
#include "platform/tls/tls.h"

extern char** environ;

namespace testsupport {

// Ports free at the time of the call, for programs that cannot report the
// port they bound (pebble takes its ports from its configuration). Each port
// stays bound until the picker goes, so one picker never gives a port twice.
class FreeLoopbackPorts {
 public:
  FreeLoopbackPorts() = default;
  FreeLoopbackPorts(const FreeLoopbackPorts&) = delete;
  FreeLoopbackPorts& operator=(const FreeLoopbackPorts&) = delete;
  ~FreeLoopbackPorts() {
    for (int fd : held_) ::close(fd);
  }
  int Take() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    held_.push_back(fd);
    return ntohs(a.sin_port);
  }

 private:
  std::vector<int> held_;
};

inline int FreeLoopbackPort() { return FreeLoopbackPorts().Take(); }

// A child process, ended (SIGTERM, then waited for) with the object.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  bool Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
             const std::string& log_path) {
    std::vector<std::string> env_store;
    for (char** e = environ; *e; e++) env_store.emplace_back(*e);
    for (const auto& [k, v] : extra_env) env_store.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_store = argv;
    for (auto& s : argv_store) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

inline bool PebbleInstalled() {
  return ::access("/usr/bin/pebble", X_OK) == 0 && ::access("/usr/bin/pebble-challtestsrv", X_OK) == 0;
}

struct PebbleOptions {
  int http_port = 0;        // where pebble validates HTTP-01 (0: a port nothing serves)
  int tls_port = 0;         // where pebble validates TLS-ALPN-01
  int nonce_reject = -1;    // percentage of good nonces rejected; -1: pebble's default (5)
  int alternate_roots = 0;  // PEBBLE_ALTERNATE_ROOTS
  bool eab = false;         // accounts need an external account binding
};

class Pebble {
 public:
  // The binding credentials of an EAB instance.
  static constexpr const char* kEABKeyID = "kid-1";
  static constexpr const char* kEABMACKey = "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W";

  ~Pebble() {
    pebble_.Stop();
    chall_.Stop();
    tmp_.reset();
  }

  // Starts both programs and waits until pebble answers; false when they are
  // not installed or do not come up (see Log()).
  bool Start(PebbleOptions opts) {
    if (!PebbleInstalled()) return false;
    dir_ = tmp_.emplace("zorvex-pebble").path();
    if (dir_.empty()) return false;
    SelfSignedCert(dir_);
    int http_port = opts.http_port, tls_port = opts.tls_port;
    {
      // Six distinct ports (picked one by one and released at once, two could be
      // the same one and the second program would fail to bind).
      FreeLoopbackPorts ports;
      port_ = ports.Take();
      mgmt_port_ = ports.Take();
      dns_port_ = ports.Take();
      chall_mgmt_port_ = ports.Take();
      if (http_port == 0) http_port = ports.Take();
      if (tls_port == 0) tls_port = ports.Take();
    }
    std::string cfg = "{\"pebble\":{\"listenAddress\":\"127.0.0.1:" + std::to_string(port_) +
                      "\",\"managementListenAddress\":\"127.0.0.1:" + std::to_string(mgmt_port_) +
                      "\",\"certificate\":\"" + dir_ + "/cert.pem\",\"privateKey\":\"" + dir_ +
                      "/key.pem\",\"httpPort\":" + std::to_string(http_port) +
                      ",\"tlsPort\":" + std::to_string(tls_port) + ",\"ocspResponderURL\":\"\"" +
                      ",\"externalAccountBindingRequired\":" + (opts.eab ? "true" : "false");
    if (opts.eab) cfg += std::string(",\"externalAccountMACKeys\":{\"") + kEABKeyID + "\":\"" + kEABMACKey + "\"}";
    cfg += "}}";
    std::ofstream(dir_ + "/pebble.json") << cfg;

    if (!chall_.Start({"/usr/bin/pebble-challtestsrv", "-management", "127.0.0.1:" + std::to_string(chall_mgmt_port_),
                       "-dns01", "127.0.0.1:" + std::to_string(dns_port_), "-http01", "", "-https01", "",
                       "-tlsalpn01", "", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""},
                      {}, dir_ + "/challtestsrv.log")) {
      return false;
    }
    std::map<std::string, std::string> env{{"PEBBLE_VA_NOSLEEP", "1"}};
    if (opts.nonce_reject >= 0) env["PEBBLE_WFE_NONCEREJECT"] = std::to_string(opts.nonce_reject);
    if (opts.alternate_roots > 0) env["PEBBLE_ALTERNATE_ROOTS"] = std::to_string(opts.alternate_roots);
    if (!pebble_.Start({"/usr/bin/pebble", "-config", dir_ + "/pebble.json", "-dnsserver",
                        "127.0.0.1:" + std::to_string(dns_port_)},
                       env, dir_ + "/pebble.log")) {
      return false;
    }

    auto pool = std::make_shared<tls::CertPool>();
    std::ifstream in(dir_ + "/cert.pem");
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    pool->AppendCertsFromPEM(pem);
    auto transport = std::make_shared<http::Transport>();
    auto tc = std::make_shared<tls::Config>();
    tc->root_cas = pool;
    transport->tls_config = tc;
    client_ = std::make_shared<http::Client>();
    client_->transport = transport;
    client_->timeout = std::chrono::seconds(30);
    plain_client_ = std::make_shared<http::Client>();
    plain_client_->timeout = std::chrono::seconds(10);

    // Both come up within moments; poll their readiness briefly.
    for (int i = 0; i < 300; i++) {
      if (!pebble_.Running() || !chall_.Running()) return false;
      auto dir = Fetch(client_, "GET", DirectoryURL(), "");
      auto chall = Fetch(plain_client_, "POST", ChallURL("/set-default-ipv4"), R"({"ip":"127.0.0.1"})");
      if (dir.first == 200 && chall.first == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string DirectoryURL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dir"; }
  const std::shared_ptr<http::Client>& HTTPClient() const { return client_; }
  std::string Log() const { return CommandOutput("tail -n 40 " + dir_ + "/pebble.log " + dir_ + "/challtestsrv.log"); }
  const std::string& Dir() const { return dir_; }

  // The PEM of pebble's root (index 0) or an alternate root.
  std::string Root(int i) {
    return Fetch(client_, "GET", "https://127.0.0.1:" + std::to_string(mgmt_port_) + "/roots/" + std::to_string(i), "")
        .second;
  }

  // DNS TXT records served to pebble's validator.
  bool SetTXT(const std::string& host, const std::string& value) {
    return Fetch(plain_client_, "POST", ChallURL("/set-txt"),
                 "{\"host\":\"" + host + ".\",\"value\":\"" + value + "\"}")
               .first == 200;
  }
  bool ClearTXT(const std::string& host) {
    return Fetch(plain_client_, "POST", ChallURL("/clear-txt"), "{\"host\":\"" + host + ".\"}").first == 200;
  }

 private:
  std::string ChallURL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(chall_mgmt_port_) + path;
  }
  static std::pair<int, std::string> Fetch(const std::shared_ptr<http::Client>& c, const std::string& method,
                                           const std::string& url, const std::string& body) {
    auto req = http::NewRequest(context::Background(), method, url,
                                body.empty() ? nullptr : std::make_shared<http::StringBody>(body));
    if (!req.ok()) return {0, ""};
    auto resp = c->Do(*req);
    if (!resp.ok()) return {0, ""};
    std::string out;
    (void)http::ReadAll(*(*resp)->body, out);
    (void)(*resp)->body->Close();
    return {(*resp)->status_code, out};
  }

  std::optional<TempDir> tmp_;  // removed once both programs have stopped
  std::string dir_;
  int port_ = 0, mgmt_port_ = 0, dns_port_ = 0, chall_mgmt_port_ = 0;
  ChildProcess chall_, pebble_;
  std::shared_ptr<http::Client> client_, plain_client_;
};

}  // namespace testsupport
