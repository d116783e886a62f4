// TLS against real peers on loopback: openssl s_client and our own client.

#include "platform/tls/tls.h"
#include "platform/testsupport/command.h"
#include "platform/testsupport/loop_accepting.h"
#include "platform/testsupport/temp_dir.h"

#include <sys/ioctl.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/net/event_loops.h"
#include "platform/net/replay_conn.h"
#include "platform/net/wrapper.h"

namespace tls {
namespace {

// A path that can't be opened gives an empty string instead of an error, so a missing ca.crt shows
// up later as a pool without certificates.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A throw-away CA and leaf certificates made with the openssl tool.
class Certs {
 public:
  // Makes the self-signed CA that Issue signs with. It runs in the constructor so that ca.key and
  // ca.crt exist before the first Issue or Pool call.
  Certs() {
    Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
       "-out ca.crt -subj '/CN=Quarn Test CA' -days 2");
  }

  // Issues a leaf for the given names (the first is the common name), with a P-256
  // key unless rsa.
  Certificate Issue(const std::string& name, const std::string& sans, bool client = false, bool rsa = false) {
    // The names go into an extension file because openssl x509 -req does not take extensions over
    // from the signing request by default.
    std::string ext = name + ".ext";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // openssl command below reads the file.
    std::ofstream(dir_ + "/" + ext) << "subjectAltName=" << sans << "\n"
                                    << "extendedKeyUsage=" << (client ? "clientAuth" : "serverAuth")
                                    << "\n";
    // -nodes leaves the key unencrypted, so it loads without a passphrase. The key, request and
    // certificate files are all named after the leaf, so issuing the same name again overwrites
    // them.
    Sh(std::string("openssl req -newkey ") + (rsa ? "rsa:2048" : "ec -pkeyopt ec_paramgen_curve:P-256") +
       " -nodes -keyout " + name +
       ".key -out " + name + ".csr -subj '/CN=" + name + "'");
    Sh("openssl x509 -req -in " + name + ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -out " +
       name + ".crt -days 2 -extfile " + ext);
    auto c = Certificate::LoadX509KeyPair(Path(name + ".crt"), Path(name + ".key"));
    // The error is read only on failure. A failed load marks the test as failed and returns an
    // empty Certificate, so the caller keeps running.
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Message());
    return c.ok() ? *c : Certificate();
  }

  std::string Path(const std::string& f) const { return dir_ + "/" + f; }
  // Reads ca.crt again and builds a separate pool on each call, so a test that changes its pool
  // does not affect another.
  std::shared_ptr<CertPool> Pool() const {
    auto p = std::make_shared<CertPool>();
    p->AppendCertsFromPEM(ReadAll(Path("ca.crt")));
    return p;
  }

 private:
  // Runs cmd inside the temporary directory, which lets the callers use bare file names. The
  // command's output is discarded and only the command text is reported. ASSERT_EQ needs a void
  // function and returns from this one alone, so the caller goes on after a failure.
  void Sh(const std::string& cmd) {
    int rc = std::system(("cd " + dir_ + " && " + cmd + " >/dev/null 2>&1").c_str());
    ASSERT_EQ(rc, 0) << cmd;
  }
  // Must stay declared before dir_: members are initialized in declaration order and dir_ reads
  // the path of tmp_.
  testsupport::TempDir tmp_{"quarn-tls-test"};
  std::string dir_ = tmp_.path();
};

// An echo server: each connection reads once, answers "<negotiated protocol>|<data>",
// and closes. The config may change between connections.
class EchoServer {
 public:
  // Port 0 lets the system pick a free port, which Addr and Port report afterwards. The accept
  // thread starts last, when the listener it uses has been set.
  explicit EchoServer(ConfigPtr config) : config_(std::move(config)) {
    auto l = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    inner_ = *l;
    thread_ = std::thread([this] { Loop(); });
  }
  // The order matters. Closing the listener ends Loop, and joining it means no further connection
  // or worker is added. Closing the connections then wakes workers blocked in Read. The workers
  // are moved out and joined without mu_, because each one takes mu_ to record its state and a
  // join under the lock would deadlock.
  ~EchoServer() {
    inner_->Close();
    thread_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) c->Close();
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
  }
  std::string Addr() const { return inner_->Addr().String(); }
  std::string Port() const { return Addr().substr(Addr().rfind(':') + 1); }
  // Applies to connections accepted from now on; those already accepted keep the configuration
  // that Loop copied for them.
  void SetConfig(ConfigPtr c) {
    std::lock_guard lock(mu_);
    config_ = std::move(c);
  }
  // Returns a copy taken under the lock. A connection appears here once its first Read has
  // returned, also when that Read or the handshake failed.
  std::vector<ConnectionState> States() {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  // Accepts until the listener is closed. The configuration is copied under the lock for each
  // connection, so SetConfig may run at the same time. The handshake is left to the worker, so a
  // slow certificate callback does not hold up the next Accept.
  void Loop() {
    while (true) {
      auto c = inner_->Accept();
      if (!c.ok()) return;
      ConfigPtr cfg;
      {
        std::lock_guard lock(mu_);
        cfg = config_;
      }
      auto conn = Server(*c, cfg);
      std::lock_guard lock(mu_);
      conns_.push_back(conn);
      // The worker holds its own reference to the connection. It may start at once, but can't
      // store its state until this iteration releases mu_.
      workers_.emplace_back([this, conn] {
        char buf[1024];
        // The first Read also runs the handshake, which is why the connection state is taken only
        // after it.
        auto n = conn->Read(buf, sizeof buf);
        auto st = conn->GetConnectionState();
        {
          // The state is stored before the reply is written, so a client that has read its reply
          // can count on finding the state in States.
          std::lock_guard lock(mu_);
          states_.push_back(st);
        }
        if (n.ok()) {
          // With h2 negotiated and "ping" received the reply is "h2|ping"; without ALPN it is
          // "|ping". Tests search for these texts to prove both the protocol and the round trip.
          std::string reply = st.negotiated_protocol + "|" + std::string(buf, *n);
          (void)conn->Write(reply.data(), reply.size());
        }
        conn->Close();
      });
    }
  }

  // Guards config_, states_, conns_ and workers_, which the accept thread, the workers and the
  // test thread share.
  std::mutex mu_;
  ConfigPtr config_;
  std::vector<ConnectionState> states_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> workers_;
  std::shared_ptr<net::Listener> inner_;
  std::thread thread_;
};

class TLSTest : public ::testing::Test {
 protected:
  // Runs once for the suite, since each certificate costs two openssl processes. The tests share
  // these objects and copy the certificates into their own configurations.
  static void SetUpTestSuite() {
    certs_ = new Certs();
    a_ = new Certificate(certs_->Issue("a.test", "DNS:a.test"));
    // Both names are needed: the wildcard covers x.b.test but not b.test itself.
    b_ = new Certificate(certs_->Issue("b.test", "DNS:b.test,DNS:*.b.test"));
    client_ = new Certificate(certs_->Issue("client", "DNS:client", true));
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    delete client_;
    delete certs_;
  }

  // Returns what s_client prints, with standard error merged in. -ign_eof keeps it running after
  // the piped input ends, so it still prints the server's reply, and timeout ends it after 10
  // seconds if the server never closes. The input is a printf format inside single quotes and must
  // contain neither quotes nor percent signs.
  std::string SClient(const EchoServer& srv, const std::string& args, const std::string& input = "ping") {
    return testsupport::CommandOutput("printf '" + input + "' | timeout 10 openssl s_client -connect 127.0.0.1:" + srv.Port() +
               " -CAfile " + certs_->Path("ca.crt") + " -ign_eof " + args + " 2>&1");
  }

  // Each call gives a fresh configuration that trusts only the test CA, so the caller may change
  // it before its first use.
  std::shared_ptr<Config> ClientConfig(const std::string& name) {
    auto c = std::make_shared<Config>();
    c->server_name = name;
    c->root_cas = certs_->Pool();
    return c;
  }

  // A handshaken connection to a server with certificate a: both ends.
  struct Connected {
    std::shared_ptr<net::Listener> listener;
    std::shared_ptr<net::Conn> server_side;
    std::shared_ptr<Conn> client;
  };
  // On failure some of the pointers stay null, so callers check client and server_side before
  // using them.
  Connected Connect() {
    Connected c;
    auto scfg = std::make_shared<Config>();
    scfg->certificates = {*a_};
    auto l = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    if (!l.ok()) return c;
    c.listener = NewListener(*l, scfg);
    // Dial returns only after the client handshake, which needs the server's answers. The server
    // side therefore accepts and handshakes on a second thread; on a single thread both ends would
    // wait for each other.
    std::thread acc([&] {
      auto s = c.listener->Accept();
      EXPECT_TRUE(s.ok());
      if (!s.ok()) return;
      c.server_side = *s;
      // An Error is true when it holds a failure, so EXPECT_FALSE on an Error means success here
      // and in the tests below. The cast relies on the TLS listener handing out Conn objects.
      EXPECT_FALSE(static_cast<Conn*>(c.server_side.get())->Handshake());
    });
    auto conn = Dial(context::Background(), net::Dialer{}, "tcp", (*l)->Addr().String(), ClientConfig("a.test"));
    // The thread writes server_side through a reference to c, so it must end before c is used or
    // returned.
    acc.join();
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a successful result.
    EXPECT_TRUE(conn.ok()) << conn.error().Message();
    if (conn.ok()) c.client = *conn;
    return c;
  }

  static Certs* certs_;
  static Certificate* a_;
  static Certificate* b_;
  static Certificate* client_;
};

Certs* TLSTest::certs_ = nullptr;
Certificate* TLSTest::a_ = nullptr;
Certificate* TLSTest::b_ = nullptr;
Certificate* TLSTest::client_ = nullptr;

TEST_F(TLSTest, SClientALPNAndBlockingCertificateCallback) {
  auto cfg = std::make_shared<Config>();
  cfg->next_protos = {"h2", "http/1.1"};
  // Atomic because the callback runs on the server's worker threads. It is declared before srv,
  // whose destructor joins those workers while the counter still exists.
  std::atomic<int> calls{0};
  cfg->get_certificate = [&](const ClientHelloInfo& hello) -> Result<Certificate> {
    ++calls;
    // Certificate work (issuance, permission checks) may block the handshake.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (hello.server_name == "a.test") return *a_;
    if (hello.server_name.ends_with("b.test")) return *b_;
    return errors::New("no certificate for " + hello.server_name);
  };
  EchoServer srv(cfg);

  struct Case {
    std::string sni, alpn, want_subject, want_alpn;
  };
  // x.b.test is served through the wildcard of b_, so the subject expected there is b.test and not
  // the name asked for. -verify_return_error makes s_client stop on a verification failure instead
  // of carrying on.
  const std::vector<Case> cases = {
      {"a.test", "h2,http/1.1", "CN = a.test", "ALPN protocol: h2"},
      {"x.b.test", "http/1.1", "CN = b.test", "ALPN protocol: http/1.1"},
      {"b.test", "h2", "CN = b.test", "ALPN protocol: h2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sni);
    std::string out = SClient(srv, "-servername " + c.sni + " -alpn " + c.alpn + " -verify_return_error");
    EXPECT_NE(out.find(c.want_subject), std::string::npos) << out;
    EXPECT_NE(out.find(c.want_alpn), std::string::npos) << out;
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    // Cuts the protocol out of the expected line: "ALPN protocol: h2" gives "h2", and the reply
    // must then contain "h2|ping".
    std::string proto = c.want_alpn.substr(c.want_alpn.find(": ") + 2);
    EXPECT_NE(out.find(proto + "|ping"), std::string::npos) << out;
  }
  // One callback per handshake for the three cases. The check stands here because the s_client
  // runs below raise the counter further.
  EXPECT_EQ(calls.load(), 3);

  // No certificate for the name: the handshake fails, the server keeps serving.
  std::string out = SClient(srv, "-servername c.test");
  // s_client does not print its own input, so "|ping" in the output can only be the server's
  // reply.
  EXPECT_EQ(out.find("|ping"), std::string::npos) << out;
  EXPECT_NE(SClient(srv, "-servername a.test").find("|ping"), std::string::npos);

  // An ALPN list without overlap is refused; http/1.1 against h2-only is let through.
  EXPECT_EQ(SClient(srv, "-servername a.test -alpn spdy/3").find("|ping"), std::string::npos);
  // A copy, because cfg has already been used by connections and must not change any more. The
  // certificate callback is copied along with it.
  auto h2only = std::make_shared<Config>(*cfg);
  h2only->next_protos = {"h2"};
  srv.SetConfig(h2only);
  out = SClient(srv, "-servername a.test -alpn http/1.1");
  EXPECT_NE(out.find("No ALPN negotiated"), std::string::npos) << out;
  EXPECT_NE(out.find("|ping"), std::string::npos) << out;
}

// Configured certificates by server name, also when the one chosen has another key
// type than the first (which is set up once for all handshakes) or comes with a
// configuration switched per hello.
TEST_F(TLSTest, ConfiguredCertificateByNameAcrossKeyTypes) {
  static const Certificate rsa = certs_->Issue("r.test", "DNS:r.test", false, true);
  auto both = std::make_shared<Config>();
  // The order is part of the test: the first certificate matching the name is chosen, and the
  // first in the list when none matches or the client sends no name.
  both->certificates = {*a_, rsa};
  auto rsa_first = std::make_shared<Config>();
  rsa_first->certificates = {rsa, *a_};
  auto switching = std::make_shared<Config>();
  switching->certificates = {*a_};
  // rsa_first is captured by value, so the switching configuration keeps it alive. A null
  // ConfigPtr means that the current configuration stays.
  switching->get_config_for_client = [rsa_first](const ClientHelloInfo& hello) -> Result<ConfigPtr> {
    if (hello.server_name == "r.test") return ConfigPtr(rsa_first);
    return ConfigPtr();
  };
  struct Case {
    std::string name;
    ConfigPtr config;
    std::string args, want_subject, want_sig;
  };
  // The expected text is searched as a substring, so "RSA" also accepts "RSA-PSS". Only the 1.3
  // row insists on PSS, because TLS 1.3 does not allow the older RSA padding for handshake
  // signatures.
  const std::vector<Case> cases = {
      {"rsa by name, 1.3", both, "-servername r.test -tls1_3", "CN = r.test", "Peer signature type: RSA-PSS"},
      {"rsa by name, 1.2", both, "-servername r.test -tls1_2", "CN = r.test", "Peer signature type: RSA"},
      {"first by name", both, "-servername a.test", "CN = a.test", "Peer signature type: ECDSA"},
      {"first without name", both, "-noservername", "CN = a.test", "Peer signature type: ECDSA"},
      {"ecdsa after rsa first", rsa_first, "-servername a.test", "CN = a.test", "Peer signature type: ECDSA"},
      {"switched config", switching, "-servername r.test", "CN = r.test", "Peer signature type: RSA"},
      {"unswitched config", switching, "-servername a.test", "CN = a.test", "Peer signature type: ECDSA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is new for each row but the configuration is not: four rows share the object
    // named both. Its later handshakes must still pick the right key after an earlier one used the
    // other type.
    EchoServer srv(c.config);
    std::string out = SClient(srv, c.args);
    EXPECT_NE(out.find("subject=" + c.want_subject), std::string::npos) << out;
    EXPECT_NE(out.find(c.want_sig), std::string::npos) << out;
    EXPECT_NE(out.find("|ping"), std::string::npos) << out;
  }
}

TEST_F(TLSTest, ClientHelloInspection) {
  auto cfg = std::make_shared<Config>();
  cfg->certificates = {*a_};
  cfg->next_protos = {"h2"};
  // The callback fills seen on a server worker while the checks below read it on the test thread.
  std::mutex mu;
  ClientHelloInfo seen;
  cfg->get_config_for_client = [&](const ClientHelloInfo& hello) -> Result<ConfigPtr> {
    std::lock_guard lock(mu);
    seen = hello;
    return ConfigPtr();
  };
  EchoServer srv(cfg);
  // The mixed-case name checks that the server name arrives in lower case, and foo checks that
  // protocols the server does not know are still reported. -tls1_3 reduces the offered versions to
  // one.
  std::string out = SClient(srv, "-servername A.Test -alpn h2,foo -tls1_3");
  EXPECT_NE(out.find("h2|ping"), std::string::npos) << out;
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.server_name, "a.test");
  EXPECT_EQ(seen.supported_protos, (std::vector<std::string>{"h2", "foo"}));
  EXPECT_EQ(seen.supported_versions, (std::vector<uint16_t>{VersionTLS13}));
  EXPECT_FALSE(seen.cipher_suites.empty());
  EXPECT_NE(std::find(seen.cipher_suites.begin(), seen.cipher_suites.end(), 0x1301), seen.cipher_suites.end());
  EXPECT_FALSE(seen.signature_schemes.empty());
  EXPECT_FALSE(seen.supported_curves.empty());
  EXPECT_NE(seen.conn, nullptr);
  // The same object, not a copy: the server received cfg itself and the hello points back to it.
  EXPECT_EQ(seen.config, cfg.get());
  // What a real client offered fits the certificate it was given.
  EXPECT_FALSE(seen.SupportsCertificate(*a_));
}

TEST_F(TLSTest, SupportsCertificate) {
  // a_ is an ECDSA P-256 certificate for a.test.
  ClientHelloInfo modern;
  // A client that fits the certificate in every respect. Each case changes a copy of it, so a
  // refusal comes from the change in that row. No configuration is set, so config stays null
  // throughout.
  modern.server_name = "a.test";
  modern.supported_versions = {VersionTLS13, VersionTLS12};
  modern.signature_schemes = {0x0403, 0x0804};
  modern.supported_curves = {X25519, CurveP256};
  modern.cipher_suites = {0x1301, 0xc02b, 0xc02f};
  struct Case {
    std::string name;
    std::function<void(ClientHelloInfo&)> change;
    std::string error;  // empty: supported
  };
  // The two rows with 0x0503 differ only in version. TLS 1.3 ties an ECDSA scheme to one curve, so
  // it does not fit the P-256 key; TLS 1.2 has no such tie and the scheme is accepted.
  const std::vector<Case> cases = {
      {"modern", [](ClientHelloInfo&) {}, ""},
      {"no sni", [](ClientHelloInfo& h) { h.server_name.clear(); }, ""},
      {"other name", [](ClientHelloInfo& h) { h.server_name = "b.test"; },
       "tls: certificate is not valid for requested server name"},
      {"rsa-only schemes", [](ClientHelloInfo& h) { h.signature_schemes = {0x0804, 0x0401}; },
       "tls: peer doesn't support any of the certificate's signature algorithms"},
      {"tls1.3 p384 scheme only", [](ClientHelloInfo& h) { h.signature_schemes = {0x0503}; },
       "tls: peer doesn't support any of the certificate's signature algorithms"},
      {"tls1.2 any ecdsa scheme", [](ClientHelloInfo& h) {
         // The 1.2 rows replace the version list, because the TLS 1.3 offer in modern would
         // otherwise still be available to satisfy the check.
         h.supported_versions = {VersionTLS12};
         h.signature_schemes = {0x0503};
       }, ""},
      {"tls1.2 without ecdsa suites", [](ClientHelloInfo& h) {
         h.supported_versions = {VersionTLS12};
         // Drops 0xc02b and keeps 0xc02f. The refusal expected here shows that the remaining suite
         // can't be used with an ECDSA key.
         h.cipher_suites = {0xc02f};
       }, "tls: client doesn't support any cipher suites compatible with the certificate"},
      {"tls1.2 without the curve", [](ClientHelloInfo& h) {
         h.supported_versions = {VersionTLS12};
         h.supported_curves = {X25519};
       }, "tls: client doesn't support certificate curve"},
      {"only tls1.1", [](ClientHelloInfo& h) { h.supported_versions = {VersionTLS11}; },
       "tls: no mutually supported protocol versions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientHelloInfo h = modern;
    c.change(h);
    Error e = h.SupportsCertificate(*a_);
    if (c.error.empty()) {
      EXPECT_FALSE(e) << e.Message();
    } else {
      // Stops the test before the message is compared when no error came back.
      ASSERT_TRUE(e);
      EXPECT_EQ(e.Message(), c.error);
    }
  }
}

TEST_F(TLSTest, ConfigForClientSwitchesWholeConfiguration) {
  auto alt = std::make_shared<Config>();
  alt->certificates = {*b_};
  alt->next_protos = {"acme-tls/1"};
  auto base = std::make_shared<Config>();
  base->certificates = {*a_};
  base->next_protos = {"h2"};
  // alt is captured by reference. It is declared before the server, which is destroyed first and
  // joins its workers, so no callback outlives it.
  base->get_config_for_client = [&](const ClientHelloInfo& hello) -> Result<ConfigPtr> {
    if (hello.server_name == "b.test") return ConfigPtr(alt);
    return ConfigPtr();
  };
  EchoServer srv(base);
  // base lists only h2, so a reply with acme-tls/1 proves that the protocol, and not just the
  // certificate, came from the switched configuration.
  std::string out = SClient(srv, "-servername b.test -alpn acme-tls/1 -verify_return_error");
  EXPECT_NE(out.find("CN = b.test"), std::string::npos) << out;
  EXPECT_NE(out.find("acme-tls/1|ping"), std::string::npos) << out;
  out = SClient(srv, "-servername a.test -alpn h2");
  EXPECT_NE(out.find("CN = a.test"), std::string::npos) << out;
  EXPECT_NE(out.find("h2|ping"), std::string::npos) << out;
}

TEST_F(TLSTest, SessionResumptionWithCallerTicketKeys) {
  // One key of each accepted length: 80, 48 and 32 bytes.
  std::string k1(80, '\1'), k2(48, '\2'), k3(32, '\3');
  // Builds a new configuration per call, so tickets can carry over between two of them only
  // through the keys.
  auto make = [&](std::vector<std::string> keys) {
    auto c = std::make_shared<Config>();
    c->certificates = {*a_};
    EXPECT_FALSE(c->SetSessionTicketKeys(keys));
    return c;
  };
  EchoServer srv(make({k1}));
  std::string sess = certs_->Path("sess.pem");
  for (std::string version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    // Removes the session left by the previous version's round. Otherwise a run that saved nothing
    // would go unnoticed and the old session would be used.
    std::filesystem::remove(sess);
    srv.SetConfig(make({k1}));
    std::string out = SClient(srv, version + " -servername a.test -sess_out " + sess);
    ASSERT_NE(out.find("|ping"), std::string::npos) << out;
    EXPECT_NE(out.find("New, TLS"), std::string::npos) << out;

    // Another configuration (as after a reload) with a new key first and the old one
    // still listed resumes the session.
    srv.SetConfig(make({k2, k1}));
    // k2 now encrypts new tickets, while the saved one was sealed under k1. It opens because every
    // listed key decrypts.
    out = SClient(srv, version + " -servername a.test -sess_in " + sess);
    EXPECT_NE(out.find("Reused, TLS"), std::string::npos) << out;
    EXPECT_NE(out.find("|ping"), std::string::npos) << out;

    // Keys that no longer include the old one: full handshake.
    srv.SetConfig(make({k3}));
    // Also saves the session of this full handshake. Its ticket is sealed under k3, the 32-byte
    // key, for the next step.
    out = SClient(srv, version + " -servername a.test -sess_in " + sess + " -sess_out " + sess + ".2");
    EXPECT_NE(out.find("New, TLS"), std::string::npos) << out;
    EXPECT_NE(out.find("|ping"), std::string::npos) << out;

    // A ticket under a 32-byte key still opens after rotation to a new first key.
    srv.SetConfig(make({std::string(32, '\4'), k3}));
    out = SClient(srv, version + " -servername a.test -sess_in " + sess + ".2");
    EXPECT_NE(out.find("Reused, TLS"), std::string::npos) << out;

    // Keys replaced on a configuration in use take effect at the next handshake.
    auto live = make({k1});
    srv.SetConfig(live);
    out = SClient(srv, version + " -servername a.test -sess_out " + sess + ".3");
    ASSERT_NE(out.find("|ping"), std::string::npos) << out;
    // Changes the configuration the server is already using; SetConfig is not called again. The
    // ticket just saved under k1 can't be opened any more, so the next run must be a full
    // handshake.
    ASSERT_FALSE(live->SetSessionTicketKeys({k3}));
    out = SClient(srv, version + " -servername a.test -sess_in " + sess + ".3");
    EXPECT_NE(out.find("New, TLS"), std::string::npos) << out;
  }
  Config bad;
  // 16 bytes is none of the accepted key lengths, and the empty list in the next check is refused
  // too.
  EXPECT_TRUE(bad.SetSessionTicketKeys({std::string(16, 'x')}));
  EXPECT_TRUE(bad.SetSessionTicketKeys({}));
}

TEST_F(TLSTest, OwnClientResumesAndReportsState) {
  auto scfg = std::make_shared<Config>();
  scfg->certificates = {*a_, *b_};
  scfg->next_protos = {"h2", "http/1.1"};
  std::vector<std::string> keylog;
  std::mutex klmu;
  scfg->key_log_writer = [&](std::string_view line) {
    std::lock_guard lock(klmu);
    keylog.emplace_back(line);
  };
  // The staple is plain text, not real OCSP DER. This works because the client hands the bytes on
  // as they came, which the check of ocsp_response below relies on.
  scfg->get_ocsp_staple = [](const Certificate& c) { return "staple-for-" + c.CommonName(); };
  EchoServer srv(scfg);

  auto ccfg = ClientConfig("b.test");
  ccfg->next_protos = {"http/1.1"};
  ccfg->client_session_cache = std::make_shared<ClientSessionCache>();
  ccfg->request_ocsp = true;
  // Round 0 is a full handshake that fills the cache; round 1 must resume from it. Both rounds use
  // the same client configuration, since the cache hangs on it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto conn = Dial(context::Background(), net::Dialer{}, "tcp", srv.Addr(), ccfg);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    auto st = (*conn)->GetConnectionState();
    EXPECT_TRUE(st.handshake_complete);
    EXPECT_EQ(st.version, VersionTLS13);
    EXPECT_EQ(st.negotiated_protocol, "http/1.1");
    EXPECT_EQ(st.server_name, "b.test");
    EXPECT_EQ(st.did_resume, round == 1);
    // A resumed TLS 1.3 handshake carries no certificate message, so what the server presented is
    // checked in the full round only.
    if (round == 0) {
      ASSERT_FALSE(st.peer_certificates.empty());
      EXPECT_EQ(st.peer_certificates[0], b_->Chain()[0]);
      ASSERT_EQ(st.verified_chains.size(), 1u);
      EXPECT_EQ(st.verified_chains[0].size(), 2u);  // leaf and CA
      EXPECT_EQ(st.ocsp_response, "staple-for-b.test");
    }
    ASSERT_TRUE((*conn)->Write("hello", 5).ok());
    std::string got;
    char buf[256];
    // Reads to the orderly end. In TLS 1.3 the server sends its tickets after the handshake, so it
    // is these reads that take them in and make the next round's resumption possible.
    while (true) {
      auto n = (*conn)->Read(buf, sizeof buf);
      if (!n.ok()) {
        EXPECT_TRUE(errors::Is(n.error(), net::ErrEOF())) << n.error().Message();
        break;
      }
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "http/1.1|hello");
    (*conn)->Close();
  }
  EXPECT_GE(ccfg->client_session_cache->size(), 1u);
  {
    std::lock_guard lock(klmu);
    ASSERT_FALSE(keylog.empty());
    // The label depends on which secret is logged first, so a client or a server line is accepted.
    EXPECT_TRUE(keylog[0].starts_with("CLIENT_") || keylog[0].starts_with("SERVER_")) << keylog[0];
  }

  // Verification failures: wrong name, unknown CA.
  auto wrong = ClientConfig("c.test");
  // The server has no certificate for c.test and falls back to its first one, a_, which the client
  // must refuse for the name.
  auto r = Dial(context::Background(), net::Dialer{}, "tcp", srv.Addr(), wrong);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("verify"), std::string::npos) << r.error().Message();
  auto no_roots = std::make_shared<Config>();
  no_roots->server_name = "a.test";
  // An empty pool is not the same as a null one: null means the system's roots, while this trusts
  // no certificate.
  no_roots->root_cas = std::make_shared<CertPool>();
  EXPECT_FALSE(Dial(context::Background(), net::Dialer{}, "tcp", srv.Addr(), no_roots).ok());
  auto insecure = std::make_shared<Config>();
  insecure->insecure_skip_verify = true;
  EXPECT_TRUE(Dial(context::Background(), net::Dialer{}, "tcp", srv.Addr(), insecure).ok());
}

TEST_F(TLSTest, ClientCertificatePolicies) {
  struct Case {
    ClientAuthType auth;
    bool send_cert;
    bool want_ok;
  };
  const std::vector<Case> cases = {
      {ClientAuthType::RequireAndVerifyClientCert, true, true},
      {ClientAuthType::RequireAndVerifyClientCert, false, false},
      {ClientAuthType::VerifyClientCertIfGiven, false, true},
      {ClientAuthType::RequireAnyClientCert, false, false},
      {ClientAuthType::RequestClientCert, false, true},
  };
  for (const auto& c : cases) {
    // Encodes the case as one number: RequireAndVerifyClientCert is 4, so with a certificate the
    // trace shows 41 and without one 40.
    SCOPED_TRACE(static_cast<int>(c.auth) * 10 + c.send_cert);
    auto scfg = std::make_shared<Config>();
    scfg->certificates = {*a_};
    scfg->client_auth = c.auth;
    scfg->client_cas = certs_->Pool();
    std::atomic<int> hook_calls{0};
    scfg->verify_peer_certificate = [&](const std::vector<std::string>& raw,
                                        const std::vector<std::vector<std::string>>& chains) -> Error {
      ++hook_calls;
      // The client sends its leaf alone. These expectations would also fail if the hook ran
      // without a certificate, so the rows that send none check that it is not called.
      EXPECT_EQ(raw.size(), 1u);
      EXPECT_EQ(chains.size(), 1u);
      return {};
    };
    EchoServer srv(scfg);
    auto ccfg = ClientConfig("a.test");
    ccfg->max_version = VersionTLS12;  // the server decides during the handshake itself
    if (c.send_cert) ccfg->client_certificates = {*client_};
    auto conn = Dial(context::Background(), net::Dialer{}, "tcp", srv.Addr(), ccfg);
    bool ok = conn.ok();
    if (ok) {
      (void)(*conn)->Write("x", 1);
      char buf[64];
      // The exchange counts as part of the outcome: a server that refuses the client closes
      // without a reply, and the Read fails even if Dial succeeded.
      ok = (*conn)->Read(buf, sizeof buf).ok();
    }
    EXPECT_EQ(ok, c.want_ok);
    if (c.want_ok && c.send_cert) {
      EXPECT_EQ(hook_calls.load(), 1);
      auto states = srv.States();
      ASSERT_EQ(states.size(), 1u);
      ASSERT_EQ(states[0].peer_certificates.size(), 1u);
      EXPECT_EQ(states[0].peer_certificates[0], client_->Chain()[0]);
      auto fields = states[0].PeerCertificateFields();
      ASSERT_TRUE(fields.ok());
      EXPECT_EQ(fields->subject, "CN=client");
      EXPECT_EQ(fields->issuer, "CN=Quarn Test CA");
      EXPECT_EQ(fields->dns_names, std::vector<std::string>{"client"});
    }
  }

  // The hook's error aborts the handshake.
  auto scfg = std::make_shared<Config>();
  scfg->certificates = {*a_};
  // This type asks for a certificate without verifying its chain, so the refusal can come only
  // from the hook.
  scfg->client_auth = ClientAuthType::RequireAnyClientCert;
  scfg->verify_peer_certificate = [](const std::vector<std::string>&,
                                     const std::vector<std::vector<std::string>>&) {
    return errors::New("denied by hook");
  };
  EchoServer srv(scfg);
  auto ccfg = ClientConfig("a.test");
  ccfg->client_certificates = {*client_};
  auto conn = Dial(context::Background(), net::Dialer{}, "tcp", srv.Addr(), ccfg);
  // No maximum version is set here. In TLS 1.3 the client finishes before the server has judged
  // its certificate, so Dial may succeed and the refusal then appears at the Read below.
  bool ok = conn.ok();
  if (ok) {
    (void)(*conn)->Write("x", 1);
    char buf[64];
    ok = (*conn)->Read(buf, sizeof buf).ok();
  }
  EXPECT_FALSE(ok);
}

TEST_F(TLSTest, CloseWakesBlockedReadAndDeadlinesApply) {
  Connected cn = Connect();
  ASSERT_TRUE(cn.client && cn.server_side);

  // Read deadline on the inner connection ends a blocked TLS read; the conn stays usable.
  cn.client->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(50));
  char buf[16];
  auto r = cn.client->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(net::IsTimeout(r.error())) << r.error().Message();
  // Clears the deadline. It has already passed and would otherwise end the following reads as
  // well.
  cn.client->SetReadDeadline(net::Deadline{});
  ASSERT_TRUE(cn.server_side->Write("ok", 2).ok());
  r = cn.client->Read(buf, sizeof buf);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(std::string(buf, *r), "ok");

  // Gathered writes, small (one record) and large, arrive whole and in order.
  for (size_t piece : {size_t{3}, size_t{20000}}) {
    // With 3 the total is 3 + 3 + 1 = 7 bytes. With 20000 it is 40001, which needs at least three
    // records because a TLS record holds at most 16384 bytes of plaintext.
    std::string a(piece, 'a'), b(piece, 'b'), c(1, 'c');
    std::string_view parts[] = {a, b, c};
    auto w = cn.server_side->WriteV(parts, 3);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(*w, 2 * piece + 1);
    std::string got;
    std::vector<char> big(65536);
    // One Read may return only part of the data. Writing and reading share this thread, so the
    // whole write has to fit in the socket buffers before the first Read.
    while (got.size() < 2 * piece + 1) {
      auto n = cn.client->Read(big.data(), big.size());
      ASSERT_TRUE(n.ok()) << n.error().Message();
      got.append(big.data(), *n);
    }
    EXPECT_EQ(got, a + b + c);
  }

  // Close from another thread wakes a blocked Read.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cn.client->Close();
  });
  auto start = std::chrono::steady_clock::now();
  // The deadline was cleared above and the server sends no more data, so only the Close from the
  // other thread can end this Read.
  r = cn.client->Read(buf, sizeof buf);
  closer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), net::ErrClosed())) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The server sees the close_notify as the orderly end.
  r = cn.server_side->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), net::ErrEOF())) << r.error().Message();
  cn.server_side->Close();
  cn.listener->Close();
}

TEST_F(TLSTest, LoopReadsTrackInputAndFinalWriteEndsTheStream) {
  Connected cn = Connect();
  ASSERT_TRUE(cn.client && cn.server_side);
  char buf[64];

  // Nothing sent: ReadAvailable gives 0 at once instead of waiting.
  auto start = std::chrono::steady_clock::now();
  auto n = cn.server_side->ReadAvailable(buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  // A read that takes everything leaves the connection drained; one that takes
  // part of a record leaves the rest above the socket.
  ASSERT_TRUE(cn.client->Write("hello", 5).ok());
  n = cn.server_side->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hello");
  EXPECT_TRUE(cn.server_side->Drained());
  ASSERT_TRUE(cn.client->Write("world", 5).ok());
  // Takes "wo" and leaves "rld" decrypted inside the TLS layer. The socket no longer shows these
  // bytes as readable, so an event loop must ask Drained or HasBuffered before it waits on the
  // descriptor.
  n = cn.server_side->Read(buf, 2);
  ASSERT_TRUE(n.ok());
  EXPECT_FALSE(cn.server_side->Drained());
  EXPECT_TRUE(cn.server_side->HasBuffered());
  n = cn.server_side->ReadAvailable(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "rld");

  // The final write carries the close_notify: the client sees the data and then
  // the orderly end while the server's socket is still open.
  std::string_view last[] = {"bye", "!"};
  ASSERT_TRUE(cn.server_side->WriteFinal(last, 2).ok());
  std::string got;
  // server_side is closed only after this loop, so the end seen here must come from WriteFinal
  // itself.
  for (;;) {
    auto r = cn.client->Read(buf, sizeof buf);
    if (!r.ok()) {
      EXPECT_TRUE(errors::Is(r.error(), net::ErrEOF())) << r.error().Message();
      break;
    }
    got.append(buf, *r);
  }
  EXPECT_EQ(got, "bye!");
  cn.server_side->Close();
  cn.client->Close();
  cn.listener->Close();
}

TEST_F(TLSTest, CloseWakesHandshakeAndContextEndsIt) {
  auto scfg = std::make_shared<Config>();
  scfg->certificates = {*a_};
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  struct Case {
    std::string name;
    bool by_context;
  };
  for (const Case& c : std::vector<Case>{{"close", false}, {"context", true}}) {
    SCOPED_TRACE(c.name);
    // A client that connects and never speaks.
    auto silent = net::Dial(context::Background(), "tcp", (*l)->Addr().String());
    ASSERT_TRUE(silent.ok());
    // The system completes the connection in the listen queue, so dialing and accepting can follow
    // each other on one thread.
    auto raw = (*l)->Accept();
    ASSERT_TRUE(raw.ok());
    auto conn = Server(*raw, scfg);
    auto [ctx, cancel] = context::WithCancel(context::Background());
    auto start = std::chrono::steady_clock::now();
    std::thread stopper([&, by_context = c.by_context] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (by_context) {
        cancel();
      } else {
        conn->Close();
      }
    });
    // Blocks waiting for a ClientHello that never comes, until the other thread acts after 50 ms.
    Error err = conn->HandshakeContext(ctx);
    stopper.join();
    ASSERT_TRUE(err);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    if (c.by_context) {
      // The context ends the handshake by closing the connection, but the caller must see the
      // cancellation and not the closed connection that followed from it.
      EXPECT_TRUE(errors::Is(err, context::Canceled())) << err.Message();
    } else {
      EXPECT_TRUE(errors::Is(err, net::ErrClosed())) << err.Message();
    }
    // The failure sticks.
    char buf[4];
    // A Read normally starts the handshake. After a failed one it must return the failure and not
    // try again.
    EXPECT_FALSE(conn->Read(buf, sizeof buf).ok());
    (*silent)->Close();
    conn->Close();
  }
  (*l)->Close();
}

TEST_F(TLSTest, ConcurrentReadAndWrite) {
  auto scfg = std::make_shared<Config>();
  scfg->certificates = {*a_};
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto tl = NewListener(*l, scfg);
  // 4 MiB. The echo server does not read while its Write waits, so a client that sent all of this
  // before reading could leave both sides stuck.
  constexpr size_t kTotal = 4 << 20;
  // Server echoes everything back on the same connection, reading and writing on one thread.
  std::thread srv([&] {
    auto c = tl->Accept();
    ASSERT_TRUE(c.ok());
    std::vector<char> buf(32768);
    while (true) {
      auto n = (*c)->Read(buf.data(), buf.size());
      if (!n.ok()) break;
      if (!(*c)->Write(buf.data(), *n).ok()) break;
    }
    (*c)->Close();
  });
  auto conn = Dial(context::Background(), net::Dialer{}, "tcp", (*l)->Addr().String(), ClientConfig("a.test"));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  // Writer and reader on two threads at once, as full-duplex proxying does.
  std::thread writer([&] {
    std::string chunk(100000, 'x');
    // The pattern restarts with each chunk: 100000 leaves 4 when divided by 26, so a chunk ends
    // with 'd' and the next begins with 'a'.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 26);
    size_t sent = 0;
    while (sent < kTotal) {
      // The last chunk is shorter: 41 full chunks make 4100000 bytes and 94304 remain.
      size_t n = std::min(chunk.size(), kTotal - sent);
      ASSERT_TRUE((*conn)->Write(chunk.data(), n).ok());
      sent += n;
    }
  });
  size_t got = 0;
  bool in_order = true;
  std::vector<char> buf(50000);
  while (got < kTotal) {
    auto n = (*conn)->Read(buf.data(), buf.size());
    ASSERT_TRUE(n.ok()) << n.error().Message();
    for (size_t i = 0; i < *n; ++i) {
      // Reduces the stream position to its place in the chunk before taking the letter: offset
      // 100001 is place 1, hence 'b'. A flag collects the outcome, which avoids millions of
      // separate assertions.
      if (buf[i] != static_cast<char>('a' + ((got + i) % 100000) % 26)) in_order = false;
    }
    got += *n;
  }
  writer.join();
  EXPECT_TRUE(in_order);
  (*conn)->Close();
  // The server thread leaves its loop when a Read or Write fails, so the client must be closed
  // before this join.
  srv.join();
  tl->Close();
}

// A wrapper that changes nothing, at any place in the chain.
class Passing final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
};

class PassingListener final : public net::ListenerWrapper {
 public:
  using ListenerWrapper::ListenerWrapper;

 protected:
  // Wraps every accepted connection, so a Passing layer sits directly above whatever the inner
  // listener returns.
  std::shared_ptr<net::Conn> WrapConn(std::shared_ptr<net::Conn> c) override {
    return std::make_shared<Passing>(std::move(c));
  }
};

// Connects an event loop to a waiting test thread: the callback stores its answer in an atomic
// that ParkAndWait polls. -1 means no wake yet, 1 readable and 0 woken without input.
struct Wake final : net::EventLoops::Waiter {
  std::atomic<int> result{-1};
  void OnIdleWake(bool readable) override { result = readable ? 1 : 0; }
  // Parks c's descriptor until it is readable.
  bool ParkAndWait(net::Conn& c) {
    // Reset before parking, because the wake may arrive before Park returns and would be lost if
    // the reset came later.
    result = -1;
    if (!net::EventLoops::Default().Park(this, c.PollFd(), net::Clock::now() + std::chrono::seconds(10))) return false;
    // 2000 rounds of 5 ms, about the same 10 seconds as the park deadline, so a missing wake fails
    // the test instead of hanging it.
    for (int i = 0; i < 2000 && result.load() == -1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return result.load() == 1;
  }
};

TEST_F(TLSTest, AnyPlaceInTheWrapperChain) {
  // socket -> wrapper -> TLS -> wrapper: accepted on the loops, the handshake
  // stepped over the wrapper below, the connection parked through the one above.
  auto scfg = std::make_shared<Config>();
  scfg->certificates = {*a_};
  auto sock = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(sock.ok());
  // Read from the inside out: the socket listener is wrapped, TLS runs over that wrapper, and a
  // second wrapper lies on top.
  auto top = std::make_shared<PassingListener>(NewListener(std::make_shared<PassingListener>(*sock), scfg));
  testsupport::LoopAccepting acc(top);
  std::shared_ptr<Conn> client;
  std::atomic<bool> client_done{false};
  // Dial does not return before the server has answered, and the server side is stepped on the
  // test thread below, so the client needs its own thread.
  std::thread dial([&] {
    auto c = Dial(context::Background(), net::Dialer{}, "tcp", (*sock)->Addr().String(), ClientConfig("a.test"));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (c.ok()) client = *c;
    client_done = true;
  });
  ASSERT_TRUE(acc.WaitCount(1));
  EXPECT_EQ(acc.off_loop.load(), 0);
  std::shared_ptr<net::Conn> conn = acc.conns[0];
  // The three casts walk down the layers and prove the order: wrapper, TLS, wrapper.
  auto* above = dynamic_cast<Passing*>(conn.get());
  ASSERT_NE(above, nullptr);
  auto* tls_conn = dynamic_cast<Conn*>(above->Inner().get());
  ASSERT_NE(tls_conn, nullptr);
  ASSERT_NE(dynamic_cast<Passing*>(tls_conn->NetConn().get()), nullptr);

  // The handshake is stepped on the TLS layer, but it is the outer connection that is parked: its
  // PollFd has to reach the same socket through all layers.
  Wake wake;
  while (tls_conn->HandshakeStep() == Conn::HandshakeProgress::kWantRead) ASSERT_TRUE(wake.ParkAndWait(*conn));
  // kDone says only that the handshake ended; this call tells whether it succeeded.
  ASSERT_FALSE(tls_conn->Handshake());
  // client is written by the dial thread and may be read only after this join.
  dial.join();
  ASSERT_TRUE(client);

  // The wrapper above sees what TLS holds: plaintext left over, then nothing.
  ASSERT_TRUE(client->Write("hello", 5).ok());
  ASSERT_TRUE(wake.ParkAndWait(*conn));
  char buf[16];
  // Takes "he" and leaves "llo" in the TLS layer, which the wrapper above must report even though
  // the socket itself may be empty.
  auto n = conn->Read(buf, 2);
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(conn->HasBuffered());
  EXPECT_FALSE(conn->Drained());
  n = conn->ReadAvailable(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "llo");
  EXPECT_FALSE(conn->HasBuffered());
  EXPECT_TRUE(conn->Drained());
  n = conn->ReadAvailable(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);

  // The final write through the wrapper ends the stream with close_notify.
  std::string_view last = "bye";
  ASSERT_TRUE(conn->WriteFinal(&last, 1).ok());
  std::string got;
  for (;;) {
    auto r = client->Read(buf, sizeof buf);
    if (!r.ok()) {
      EXPECT_TRUE(errors::Is(r.error(), net::ErrEOF())) << r.error().Message();
      break;
    }
    got.append(buf, *r);
  }
  EXPECT_EQ(got, "bye");
  conn->Close();
  client->Close();
  top->Close();
  ASSERT_TRUE(acc.WaitReturned());
}

TEST_F(TLSTest, HandshakeOverAReplayingWrapper) {
  // The first bytes of the ClientHello were read to look at them and are given
  // back by a wrapper; the rest waits in the socket. A loop's step must read
  // on instead of taking the short replayed read for an empty socket.
  auto scfg = std::make_shared<Config>();
  scfg->certificates = {*a_};
  scfg->max_version = VersionTLS13;
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::atomic<bool> client_done{false};
  std::shared_ptr<Conn> client;
  std::thread dial([&] {
    auto c = Dial(context::Background(), net::Dialer{}, "tcp", (*l)->Addr().String(), ClientConfig("a.test"));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (c.ok()) client = *c;
    client_done = true;
  });
  auto raw = (*l)->Accept();
  ASSERT_TRUE(raw.ok());
  // A TLS record header is 5 bytes, and its last two hold the length of the body, high byte first:
  // 0x02 and 0x05 give 517.
  char head[5];
  size_t got = 0;
  while (got < sizeof head) {
    auto n = (*raw)->Read(head + got, sizeof head - got);
    ASSERT_TRUE(n.ok());
    got += *n;
  }
  size_t record = (static_cast<unsigned char>(head[3]) << 8) | static_cast<unsigned char>(head[4]);
  int fd = (*raw)->PollFd();
  int queued = 0;
  // Waits up to about 2 seconds until the rest of the record is in the socket; FIONREAD gives the
  // number of unread bytes. The step below then has all its input at hand and no reason to ask for
  // more.
  for (int i = 0; i < 2000 && (ioctl(fd, FIONREAD, &queued) != 0 || static_cast<size_t>(queued) < record); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Exactly the record and no more, since the client waits for the server's answer after its
  // hello.
  ASSERT_EQ(static_cast<size_t>(queued), record);
  // The wrapper returns the 5 bytes already taken first and then continues with the socket, so TLS
  // sees the complete stream.
  auto conn = Server(net::NewReplayConn(*raw, std::string(head, sizeof head)), scfg);
  // One step takes the whole hello and answers it: the client can finish.
  (void)conn->HandshakeStep();
  // No further step runs during this wait. If the first one had stopped after the 5 replayed
  // bytes, the client would get no answer and client_done would stay false.
  for (int i = 0; i < 2000 && !client_done.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(client_done.load());
  // What is left is the client's closing part of the handshake, which may need another wait on the
  // socket.
  Wake wake;
  while (conn->HandshakeStep() == Conn::HandshakeProgress::kWantRead) ASSERT_TRUE(wake.ParkAndWait(*conn));
  EXPECT_FALSE(conn->Handshake());
  dial.join();
  conn->Close();
  if (client) client->Close();
}

TEST_F(TLSTest, ConfigurationErrors) {
  Config c;
  // This group has a constant but is not offered by the library, so Build must report it instead
  // of leaving it to the first handshake.
  c.curve_preferences = {X25519MLKEM768};
  EXPECT_TRUE(c.Build());
  Config d;
  // The minimum lies above the maximum, which leaves no version to negotiate.
  d.min_version = VersionTLS13;
  d.max_version = VersionTLS12;
  EXPECT_TRUE(d.Build());
  Config ok;
  ok.curve_preferences = {X25519, CurveP256};
  ok.cipher_suites = {0xc02b, 0xc02f};
  EXPECT_FALSE(ok.Build());
  EXPECT_EQ(VersionName(VersionTLS13), "TLS 1.3");
  EXPECT_EQ(CipherSuiteName(0x1301), "TLS_AES_128_GCM_SHA256");
  auto bad = Certificate::X509KeyPair("nothing", "nothing");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "tls: failed to find any PEM data in certificate input");
}

}  // namespace
}  // namespace tls
