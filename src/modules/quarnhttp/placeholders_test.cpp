/*
 * Builds requests by hand and asks the http.* provider for one key at a time, checking both
 * whether the key is recognised and what it gives. Req fills in a request and its state as the
 * serving code would, and ExpectKeys runs a table of keys against it. Tests that change the
 * request do so after Req is built, so the snapshot behind the "orig_" keys keeps the first values
 * while plain keys see the change. The first test instead holds the shortcut for a lone variable
 * template against the replacer's own result, and a later one goes through the request's replacer.
 */
#include "modules/quarnhttp/placeholders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "modules/quarnhttp/extra_log_fields.h"
#include "modules/quarnhttp/server.h"
#include "modules/quarnhttp/test_support.h"
#include "platform/http/body_limit.h"
#include "platform/http/client.h"
#include "platform/testsupport/command.h"
#include "platform/testsupport/response_recorder.h"
#include "platform/testsupport/temp_dir.h"
#include "platform/testsupport/tls_cert.h"

namespace quarnhttp {
namespace {

using testing::StatefulRequest;

// A request to target with Host host from remote, as the road prepares it.
struct Req : StatefulRequest {
  // The order matters: the request's fields are filled first and then copied to state->original. A
  // snapshot taken earlier would leave the "orig_" keys empty.
  explicit Req(std::string_view target = "/", std::string_view host = "example.com",
               std::string_view remote = "192.0.2.77:5000") {
    auto u = http::ParseRequestURI(target);
    // A non-fatal check, since the ASSERT macros return from the function and cannot be used in a
    // constructor. A bad target fails the test and leaves the URL as it was.
    EXPECT_TRUE(u.ok()) << target;
    if (u.ok()) req.url = *u;
    req.request_uri = std::string(target);
    req.host = std::string(host);
    req.remote_addr = std::string(remote);
    req.local_addr = "127.0.0.1:8443";
    // The state points at this object's own writer member, so a Req has to stay in place for as
    // long as its placeholders are read.
    state->writer = &writer;
    state->original.method = req.method;
    state->original.request_uri = req.request_uri;
    state->original.remote_addr = req.remote_addr;
    state->original.url = req.url;
    // A replacer made from this state gets its http.* keys from here. RequestVarPlaceholder also
    // gives an answer of its own only for a request prepared this way.
    state->add_placeholders = AddHTTPPlaceholders;
  }
  // (known, text)
  std::pair<bool, std::string> Get(std::string_view key) {
    quarn::AnyValue v;
    // known is kept apart from the text because a recognised key without a value and an unknown
    // key both turn into empty text.
    bool known = HTTPPlaceholder(*state, key, v);
    return {known, quarn::ToString(v)};
  }
  // For the tests that look at the value's type, which Get loses by turning it into text. An
  // unknown key fails the test but still returns the value, so the caller goes on.
  quarn::AnyValue Value(std::string_view key) {
    quarn::AnyValue v;
    EXPECT_TRUE(HTTPPlaceholder(*state, key, v)) << key;
    return v;
  }
  testsupport::ResponseRecorder writer;
};

// known with an empty want means "recognised, but nothing to give"; known false means the provider
// leaves the key to others, and a template may then keep it as written.
struct KeyCase {
  std::string key;
  bool known;
  std::string want;
};

// The checks are non-fatal, so one wrong key does not hide the results of the rest of the table.
void ExpectKeys(Req& r, const std::vector<KeyCase>& cases, std::string_view what) {
  for (const KeyCase& c : cases) {
    auto [known, text] = r.Get(c.key);
    EXPECT_EQ(known, c.known) << what << " " << c.key;
    EXPECT_EQ(text, c.want) << what << " " << c.key;
  }
}

// A template that is one request variable expands without the replacer exactly as
// the replacer would expand it, and leaves it to the replacer when a value set
// under the name (or another replacer) could give something else.
TEST(RequestVarPlaceholder, ExpandsAsTheReplacer) {
  struct Form {
    const char* tmpl;
    bool takes;
  };
  // Dots belong to the name, so a.b is one variable. "{http.vars.a}{b}" has the right start and
  // the right end, so looking at both ends alone would wrongly accept it; "\}" is an escaped
  // brace, which does not close the placeholder.
  const Form forms[] = {{"{http.vars.root}", true},   {"{http.vars.a.b}", true},  {"{http.vars.}", false},
                        {"{http.vars.root}x", false}, {"x{http.vars.root}", false}, {"{http.vars.a}{b}", false},
                        {"{http.vars.a\\}", false},   {"{http.request.uri}", false}};
  for (const Form& f : forms) {
    EXPECT_EQ(RequestVarPlaceholder::ForTemplate(f.tmpl).has_value(), f.takes) << f.tmpl;
  }

  struct Case {
    const char* name;
    std::optional<quarn::AnyValue> var;  // the variable's value (none: not set)
    const char* own;                     // a value set under http.vars.root (nullptr: none)
    const char* empty_subst;
  };
  // Both an unset variable and an empty one give the substitute, "." here. A number has no text of
  // its own to lend, so ExpandView has to write "42" into buf.
  const Case cases[] = {
      {"text", quarn::AnyValue(std::string("/srv/www")), nullptr, "."},
      {"number", quarn::AnyValue(int64_t{42}), nullptr, "."},
      {"empty text", quarn::AnyValue(std::string()), nullptr, "."},
      {"not set", std::nullopt, nullptr, "."},
      {"not set, no substitute", std::nullopt, nullptr, ""},
      {"a value set under the name", quarn::AnyValue(std::string("/srv/www")), "/other", "."},
  };
  auto p = RequestVarPlaceholder::ForTemplate("{http.vars.root}");
  ASSERT_TRUE(p.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Req r;
    if (c.var) SetVar(r.req, "root", *c.var);
    // The replacer is made before Expand is called, because a value set on it under the variable's
    // name must already be visible to Expand.
    quarn::Replacer& repl = GetReplacer(r.req);
    if (c.own != nullptr) repl.Set("http.vars.root", std::string(c.own));
    // The expected text comes from the replacer and not from a literal, so the test holds the
    // shortcut to whatever the replacer does.
    const std::string want = repl.ReplaceAll("{http.vars.root}", c.empty_subst);
    // Filled beforehand, so that an Expand that returns true without writing, or that appends to
    // out, is noticed.
    std::string got = "left over";
    std::string buf = "left over";
    std::string_view view;
    const bool viewed = p->ExpandView(r.req, c.empty_subst, buf, view);
    if (p->Expand(r.req, c.empty_subst, got)) {
      // Together the two branches demand that Expand refuses exactly when a value was set under
      // the name, and that ExpandView decides the same way.
      EXPECT_EQ(c.own, nullptr) << "a value set under the name must leave it to the replacer";
      EXPECT_EQ(got, want);
      ASSERT_TRUE(viewed);
      EXPECT_EQ(view, want);
    } else {
      EXPECT_NE(c.own, nullptr);
      EXPECT_FALSE(viewed);
    }
  }
  // A request made from one (as the proxy's outgoing copy) shares its state.
  {
    Req r;
    SetVar(r.req, "root", quarn::AnyValue(std::string("/srv/www")));
    http::Request copy;
    // Only the context is carried over; the URL, host and headers of the copy stay empty. The
    // variable must therefore be found through the context alone.
    copy.ctx = r.req.ctx;
    std::string got;
    ASSERT_TRUE(p->Expand(copy, ".", got));
    EXPECT_EQ(got, GetReplacer(copy).ReplaceAll("{http.vars.root}", "."));
    EXPECT_EQ(got, "/srv/www");
  }
  // A request whose replacer is not the road's own.
  StatefulRequest other;
  // This request does not go through Req's constructor, which is what installs
  // AddHTTPPlaceholders. The variable is set, yet what the replacer would give is not known, so
  // Expand must say no.
  SetVar(other.req, "root", quarn::AnyValue(std::string("/srv")));
  std::string out;
  EXPECT_FALSE(p->Expand(other.req, ".", out));
}

// Brackets are dropped only when a port is split off: "[::1]:80" gives "::1", while "[::1]" has no
// port and stays whole. A port that is not a number is kept as text.
TEST(HTTPPlaceholders, HostAndPort) {
  struct {
    std::string host;
    std::string want_host, want_port;
    bool port_is_int;
  } cases[] = {
      {"example.com:8443", "example.com", "8443", true},
      {"example.com", "example.com", "", false},
      {"[::1]:80", "::1", "80", true},
      {"[::1]", "[::1]", "", false},
      {"example.com:http", "example.com", "http", false},
  };
  for (const auto& c : cases) {
    Req r("/", c.host);
    ExpectKeys(r,
               {{"http.request.host", true, c.want_host},
                {"http.request.port", true, c.want_port},
                {"http.request.hostport", true, c.host}},
               c.host);
    // The type is checked separately because the number 8443 and the string "8443" look the same
    // as text.
    EXPECT_EQ(r.Value("http.request.port").As<int64_t>() != nullptr, c.port_is_int) << c.host;
  }
}

// Labels count from the right, after the port is cut off and the case lowered: for
// Sub.Example.COM:443, 0 is com and 2 is sub. An index past the last label is recognised and
// empty, but a negative or non-numeric one is no key at all.
TEST(HTTPPlaceholders, HostLabels) {
  Req r("/", "Sub.Example.COM:443");
  ExpectKeys(r,
             {{"http.request.host.labels.0", true, "com"},
              {"http.request.host.labels.1", true, "example"},
              {"http.request.host.labels.2", true, "sub"},
              {"http.request.host.labels.3", true, ""},
              {"http.request.host.labels.x", false, ""},
              {"http.request.host.labels.-1", false, ""},
              {"http.request.host.labels.", false, ""}},
             "labels");
}

TEST(HTTPPlaceholders, PathParts) {
  // Edge cases of the split: the base of "/" is "/" although its file is empty, a trailing slash
  // is ignored for the base, only the last extension is cut from b.tar.gz, and a dot in a
  // directory name is not an extension. In "/a//B" the empty part counts, so B is part 2.
  struct {
    std::string target;
    std::vector<KeyCase> keys;
  } cases[] = {
      {"/a/b.txt",
       {{"http.request.uri.path", true, "/a/b.txt"},
        {"http.request.uri.path.dir", true, "/a/"},
        {"http.request.uri.path.file", true, "b.txt"},
        {"http.request.uri.path.file.base", true, "b"},
        {"http.request.uri.path.file.ext", true, ".txt"}}},
      {"/",
       {{"http.request.uri.path.dir", true, "/"},
        {"http.request.uri.path.file", true, ""},
        {"http.request.uri.path.file.base", true, "/"},
        {"http.request.uri.path.file.ext", true, ""}}},
      {"/a/b.tar.gz", {{"http.request.uri.path.file.base", true, "b.tar"}, {"http.request.uri.path.file.ext", true, ".gz"}}},
      {"/a/b/", {{"http.request.uri.path.file.base", true, "b"}, {"http.request.uri.path.file.ext", true, ""}}},
      {"/a.d/b", {{"http.request.uri.path.file.ext", true, ""}}},
      {"/a/b",
       {{"http.request.uri.path.0", true, "a"},
        {"http.request.uri.path.1", true, "b"},
        {"http.request.uri.path.2", true, ""},
        {"http.request.uri.path.-1", false, ""},
        {"http.request.uri.path.x", false, ""}}},
      {"/a//B", {{"http.request.uri.path.1", true, ""}, {"http.request.uri.path.2", true, "B"}}},
      {"/a%20b/c",
       {{"http.request.uri.path", true, "/a b/c"},
        {"http.request.uri.path_escaped", true, "%2Fa+b%2Fc"},
        {"http.request.orig_uri.path.file_escaped", true, "c"}}},
  };
  for (const auto& c : cases) {
    // The escaped keys apply query escaping to the decoded path: "/a%20b/c" becomes "/a b/c" and
    // then "%2Fa+b%2Fc", with a plus for the space.
    Req r(c.target);
    ExpectKeys(r, c.keys, c.target);
  }
}

TEST(HTTPPlaceholders, URIAndQuery) {
  // A bare "?" stays in the URI but gives no prefixed query. Repeated parameters are joined with a
  // comma, names are case-sensitive, and a value with a broken escape such as %zz gives empty
  // text.
  struct {
    std::string target;
    std::vector<KeyCase> keys;
  } cases[] = {
      {"/x", {{"http.request.uri", true, "/x"}, {"http.request.uri.prefixed_query", true, ""}}},
      {"/x?a=1", {{"http.request.uri.prefixed_query", true, "?a=1"}, {"http.request.uri.query", true, "a=1"}}},
      {"/x?", {{"http.request.uri", true, "/x?"}, {"http.request.uri.prefixed_query", true, ""}}},
      {"/x?a=1&a=2&b=%20c+d&bad=%zz",
       {{"http.request.uri.query.a", true, "1,2"},
        {"http.request.uri.query.b", true, " c d"},
        {"http.request.uri.query.bad", true, ""},
        {"http.request.uri.query.missing", true, ""},
        {"http.request.uri.query.A", true, ""}}},
      {"/p q?x=a b",
       {{"http.request.uri_escaped", true, "%2Fp%2520q%3Fx%3Da+b"}, {"http.request.uri.query_escaped", true, "x%3Da+b"}}},
  };
  for (const auto& c : cases) {
    // In the last target the path's space is first written as %20 in the URI and its percent sign
    // is then escaped again, giving %2520. The query is kept as it came, so its space becomes a
    // plus.
    Req r(c.target);
    ExpectKeys(r, c.keys, c.target);
  }
}

TEST(HTTPPlaceholders, OriginalRequestAfterRewrite) {
  Req r("/old/path.txt?q=1");
  r.req.method = "POST";
  // Only url is replaced and request_uri keeps the old target. That http.request.uri gives
  // "/new?z=2" shows it is built from url.
  r.req.url = *http::ParseRequestURI("/new?z=2");
  ExpectKeys(r,
             {{"http.request.method", true, "POST"},
              {"http.request.orig_method", true, "GET"},
              {"http.request.uri", true, "/new?z=2"},
              {"http.request.orig_uri", true, "/old/path.txt?q=1"},
              {"http.request.orig_uri.path", true, "/old/path.txt"},
              {"http.request.orig_uri.path.dir", true, "/old/"},
              {"http.request.orig_uri.path.file", true, "path.txt"},
              {"http.request.orig_uri.query", true, "q=1"},
              {"http.request.orig_uri.prefixed_query", true, "?q=1"},
              {"http.request.orig_uri.path.0", true, "old"},
              {"http.request.orig_uri.path.5", true, ""}},
             "rewrite");
}

// Header names match in any case and several values are joined with a comma. Cookie names also
// ignore case: SESSION finds session="s1" first, without its quotes, and the later SESSION=s2 is
// not used. The Host header key does not fall back to the request's host field.
TEST(HTTPPlaceholders, HeadersAndCookies) {
  Req r;
  r.req.header.Add("X-Multi", "a");
  r.req.header.Add("X-Multi", "b");
  r.req.header.Add("Cookie", "a=1; session=\"s1\"");
  r.req.header.Add("Cookie", "SESSION=s2; other=x");
  // Response headers are read from the writer at lookup time, so what is added here is seen
  // although state->writer was set earlier.
  r.writer.header.Add("X-Out", "1");
  r.writer.header.Add("X-Out", "2");
  ExpectKeys(r,
             {{"http.request.header.x-multi", true, "a,b"},
              {"http.request.header.X-Missing", true, ""},
              {"http.request.header.Host", true, ""},
              {"http.request.cookie.SESSION", true, "s1"},
              {"http.request.cookie.other", true, "x"},
              {"http.request.cookie.none", true, ""},
              {"http.response.header.x-out", true, "1,2"},
              {"http.response.header.X-None", true, ""}},
             "headers");
}

TEST(HTTPPlaceholders, Connection) {
  // In "/24,64" the first length is for IPv4 and the second for IPv6; a single length serves both,
  // so 2001:db8::1 with /24 keeps 2001:0d and gives 2001:d00::/24. A length that is out of range
  // or no number gives empty text. "@" is no IP address and is returned unmasked.
  struct {
    std::string remote;
    std::vector<KeyCase> keys;
  } cases[] = {
      {"192.0.2.77:5000",
       {{"http.request.remote", true, "192.0.2.77:5000"},
        {"http.request.remote.host", true, "192.0.2.77"},
        {"http.request.remote.port", true, "5000"},
        {"http.request.remote.host/24,64", true, "192.0.2.0/24"},
        {"http.request.remote.host/24", true, "192.0.2.0/24"},
        {"http.request.remote.host/33", true, ""},
        {"http.request.remote.host/x", true, ""},
        {"http.request.remote.host/", true, ""}}},
      {"[2001:db8::1]:5000",
       {{"http.request.remote.host", true, "2001:db8::1"},
        {"http.request.remote.host/24,64", true, "2001:db8::/64"},
        {"http.request.remote.host/24", true, "2001:d00::/24"},
        {"http.request.remote.host/24,129", true, ""}}},
      {"@", {{"http.request.remote.host", true, "@"}, {"http.request.remote.port", true, ""},
             {"http.request.remote.host/24", true, "@"}}},
  };
  for (const auto& c : cases) {
    Req r("/", "example.com", c.remote);
    ExpectKeys(r, c.keys, c.remote);
  }
  Req r;
  ExpectKeys(r,
             {{"http.request.local", true, "127.0.0.1:8443"},
              {"http.request.local.host", true, "127.0.0.1"},
              {"http.request.local.port", true, "8443"},
              {"http.request.scheme", true, "http"},
              {"http.request.proto", true, "HTTP/1.1"},
              {"http.request.proto_name", true, "HTTP/1.1"}},
             "local");
  // A socket path has no port to split off, so all of it is the host and the port is empty.
  r.req.local_addr = "/run/quarn.sock";
  r.req.proto = "HTTP/2.0";
  // The major version is set along with the protocol text so that the two agree; the name for
  // version 2 has no minor number.
  r.req.proto_major = 2;
  ExpectKeys(r,
             {{"http.request.local.host", true, "/run/quarn.sock"},
              {"http.request.local.port", true, ""},
              {"http.request.proto_name", true, "HTTP/2"}},
             "unix");
}

// Until the handshake is complete, the remote address and host give None, which is not the same as
// empty text. The port is still given, and the scheme is https as soon as the request has a TLS
// state.
TEST(HTTPPlaceholders, EarlyDataHidesTheRemoteAddress) {
  Req r;
  auto cs = std::make_shared<tls::ConnectionState>();
  cs->handshake_complete = false;
  r.req.tls = cs;
  EXPECT_TRUE(r.Value("http.request.remote").IsNone());
  EXPECT_TRUE(r.Value("http.request.remote.host").IsNone());
  EXPECT_EQ(r.Get("http.request.remote.port").second, "5000");
  EXPECT_EQ(r.Get("http.request.scheme").second, "https");
}

// On a plain connection the TLS keys are still recognised and give nothing, so a template drops
// them instead of showing the raw placeholder. Misspelled keys stay unknown even then.
TEST(HTTPPlaceholders, TLSWithoutTLS) {
  Req r;
  ExpectKeys(r,
             {{"http.request.tls.version", true, ""},
              {"http.request.tls.proto_mutual", true, ""},
              {"http.request.tls.client.fingerprint", true, ""},
              {"http.request.tls.client.san.dns_names", true, ""},
              {"http.request.tls.nonsense", false, ""},
              {"http.request.tls.client.nonsense", false, ""}},
             "plain");
}

// TLS keys ignore case, as Cipher_Suite shows. With no client certificate, a whole SAN list gives
// "[]" while one of its entries gives empty text.
TEST(HTTPPlaceholders, TLSWithoutClientCertificate) {
  Req r;
  auto cs = std::make_shared<tls::ConnectionState>();
  cs->handshake_complete = true;
  cs->version = 0x0304;
  cs->cipher_suite = 0x1301;
  cs->negotiated_protocol = "h2";
  cs->server_name = "example.com";
  r.req.tls = cs;
  ExpectKeys(r,
             {{"http.request.tls.version", true, "tls1.3"},
              {"http.request.tls.Cipher_Suite", true, "TLS_AES_128_GCM_SHA256"},
              {"http.request.tls.resumed", true, "false"},
              {"http.request.tls.proto", true, "h2"},
              {"http.request.tls.proto_mutual", true, "true"},
              {"http.request.tls.server_name", true, "example.com"},
              {"http.request.tls.ech", true, "false"},
              // No certificate: nothing that could pass for an identity.
              {"http.request.tls.client.fingerprint", true, ""},
              {"http.request.tls.client.certificate_pem", true, ""},
              {"http.request.tls.client.certificate_der_base64", true, ""},
              {"http.request.tls.client.public_key", true, ""},
              {"http.request.tls.client.public_key_sha256", true, ""},
              {"http.request.tls.client.subject", true, ""},
              {"http.request.tls.client.serial", true, ""},
              {"http.request.tls.client.san.dns_names", true, "[]"},
              {"http.request.tls.client.san.dns_names.0", true, ""}},
             "no client cert");
  // The request shares this connection state, so the change is seen by the next lookup. A version
  // without a name is written as four hex digits.
  cs->version = 0x0999;
  EXPECT_EQ(r.Get("http.request.tls.version").second, "0x0999");
}

TEST(HTTPPlaceholders, TLSClientCertificate) {
  // The directory has to outlive the openssl commands below, which read cert.pem from it.
  const testsupport::TempDir tmp("placeholders_cert");
  const std::string& dir = tmp.path();
  Result<tls::Certificate> cert = testsupport::LoadSelfSignedCert(dir);
  ASSERT_TRUE(cert.ok());
  std::string der = testsupport::CommandOutput("openssl x509 -in " + dir + "/cert.pem -outform der | base64 -w0");
  // The expected values come from openssl, independent of the code under test. Its fingerprint is
  // cut after the "=", stripped of colons and lowered to match the placeholder's form.
  std::string fp = testsupport::CommandOutput("openssl x509 -in " + dir +
                                              "/cert.pem -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' | "
                                              "tr A-F a-f | tr -d '\\n'");
  std::string serial_hex =
      testsupport::CommandOutput("openssl x509 -in " + dir + "/cert.pem -noout -serial | sed 's/.*=//' | tr -d '\\n'");
  // SHA-256 gives 32 bytes, so 64 hex digits. Stopping here keeps a failed openssl run from
  // showing up as a wrong placeholder.
  ASSERT_EQ(fp.size(), 64u);

  Req r;
  auto cs = std::make_shared<tls::ConnectionState>();
  cs->handshake_complete = true;
  cs->version = 0x0304;
  cs->peer_certificates = {std::string(cert->Chain().front())};
  r.req.tls = cs;
  while (!der.empty() && (der.back() == '\n')) der.pop_back();
  // An index past the end gives empty text, but dns_namesx and dns_names.x must be unknown:
  // matching the list's name as a mere prefix would accept them.
  ExpectKeys(r,
             {{"http.request.tls.client.fingerprint", true, fp},
              {"http.request.tls.client.certificate_der_base64", true, der},
              {"http.request.tls.client.subject", true, "CN=localhost"},
              {"http.request.tls.client.issuer", true, "CN=localhost"},
              {"http.request.tls.Client.San.DNS_Names", true, "[localhost]"},
              {"http.request.tls.client.san.dns_names.0", true, "localhost"},
              {"http.request.tls.client.san.dns_names.9", true, ""},
              {"http.request.tls.client.san.dns_namesx", false, ""},
              {"http.request.tls.client.san.dns_names.x", false, ""},
              {"http.request.tls.client.san.ips.0", true, "127.0.0.1"}},
             "client cert");
  std::string pem = r.Get("http.request.tls.client.certificate_pem").second;
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(pem, testsupport::CommandOutput("openssl x509 -in " + dir + "/cert.pem"));
  // An EC key: the uncompressed point, 65 bytes.
  std::string pk = r.Get("http.request.tls.client.public_key").second;
  // Two hex digits for each of the 65 bytes, the first of which is 04 for an uncompressed point.
  EXPECT_EQ(pk.size(), 130u);
  EXPECT_EQ(pk.substr(0, 2), "04");
  EXPECT_EQ(r.Get("http.request.tls.client.public_key_sha256").second.size(), 64u);
  EXPECT_FALSE(serial_hex.empty());
  EXPECT_FALSE(r.Get("http.request.tls.client.serial").second.empty());
}

// The first read makes the ID, stores it as the uuid variable and adds it to the log fields. The
// second read must find it there; making it anew would change the ID or add a second log field.
TEST(HTTPPlaceholders, RequestIDIsStableAndLogged) {
  Req r;
  std::string a = r.Get("http.request.uuid").second;
  std::string b = r.Get("http.request.uuid").second;
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(r.Get("http.vars.uuid").second, a);
  ExtraLogFields* f = r.state->LogFieldsIfAny();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->Fields().size(), 1u);
  EXPECT_EQ(f->Fields()[0].key, "uuid");
  EXPECT_EQ(f->Fields()[0].str, a);
  // Another request gets another ID.
  Req other;
  EXPECT_NE(other.Get("http.request.uuid").second, a);
  // A "uuid" variable of another kind is replaced.
  Req r3;
  // Plain text under the same name must not be taken for the request's ID.
  r3.state->SetVar("uuid", "mine");
  EXPECT_NE(r3.Get("http.request.uuid").second, "mine");
}

// Each read has to put the body back. Otherwise the base64 key, read second, and the handler's
// ReadAll after it would find nothing left.
TEST(HTTPPlaceholders, BodyIsKeptForLaterHandlers) {
  Req r;
  r.req.body = std::make_shared<http::StringBody>("hello body");
  EXPECT_EQ(r.Get("http.request.body").second, "hello body");
  EXPECT_EQ(r.Get("http.request.body_base64").second, "aGVsbG8gYm9keQ==");
  std::string rest;
  // ReadAll returns an Error that is false on success.
  ASSERT_FALSE(http::ReadAll(*r.req.body, rest));
  EXPECT_EQ(rest, "hello body");

  // A request without a body gives a recognised, empty value and no error.
  Req empty;
  empty.req.body = http::NoBody::Instance();
  auto [known, text] = empty.Get("http.request.body");
  EXPECT_TRUE(known);
  EXPECT_EQ(text, "");
}

TEST(HTTPPlaceholders, BodyOverAHandlersLimit) {
  Req r;
  // Ten bytes under a limit of four, so the read fails partway with the body reader's own error.
  r.req.body = std::make_shared<http::MaxBytesBody>(nullptr, std::make_shared<http::StringBody>("0123456789"), 4);
  quarn::AnyValue v = r.Value("http.request.body");
  // The placeholder's value is the error itself and not text, so a caller can tell it from a body
  // and take the status from it. Both the wrapper and its cause must be found in the chain.
  const Error* err = v.As<Error>();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "request body: http: request body too large");
  const auto* limit = errors::As<RequestBodyLimitError>(*err);
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->StatusCode(), 413);
  EXPECT_NE(errors::As<http::MaxBytesError>(*err), nullptr);
}

TEST(HTTPPlaceholders, BodyOverTheOwnCapStaysWhole) {
  Req r;
  // A hundred bytes over the cap, with a different last byte, so that a lost or cut tail shows in
  // the size and in the final character.
  std::string big(static_cast<size_t>(kMaxPlaceholderBodyBytes) + 100, 'x');
  big.back() = 'y';
  r.req.body = std::make_shared<http::StringBody>(big);
  quarn::AnyValue v = r.Value("http.request.body");
  const Error* err = v.As<Error>();
  ASSERT_NE(err, nullptr);
  ASSERT_NE(errors::As<RequestBodyLimitError>(*err), nullptr);
  std::string rest;
  // The part already read for the placeholder and the unread remainder must come back as one body,
  // in order.
  ASSERT_FALSE(http::ReadAll(*r.req.body, rest));
  EXPECT_EQ(rest.size(), big.size());
  EXPECT_EQ(rest.back(), 'y');
}

TEST(HTTPPlaceholders, VarsDurationAndUnknownKeys) {
  Req r;
  // The duration keys measure from start_time, which Req does not set.
  r.state->start_time = timeutil::Time::Now();
  r.state->SetVar("n", 42);
  r.state->SetVar("s", "text");
  ExpectKeys(r,
             {{"http.vars.n", true, "42"},
              {"http.vars.s", true, "text"},
              {"http.vars.absent", true, ""},
              {"http.request.nonsense", false, ""},
              {"http.nonsense", false, ""},
              {"request.method", false, ""},
              {"http.request.method", true, "GET"}},
             "vars");
  // Variables keep their type through the provider, so the int 42 comes back as an int64_t and not
  // as text.
  EXPECT_NE(r.Value("http.vars.n").As<int64_t>(), nullptr);
  EXPECT_NE(r.Value("http.request.duration").As<timeutil::Duration>(), nullptr);
  EXPECT_NE(r.Value("http.request.duration_ms").As<double>(), nullptr);
  EXPECT_GE(r.Value("http.request.duration").As<timeutil::Duration>()->ns, 0);
}

TEST(HTTPPlaceholders, ThroughTheRequestReplacer) {
  Req r("/a?b=1");
  // The replacer gets the provider through the add_placeholders function that Req set.
  quarn::Replacer& repl = r.state->Replacer();
  EXPECT_EQ(repl.ReplaceAll("{http.request.method} {http.request.uri} {http.request.uri.query.b}", ""),
            "GET /a?b=1 1");
  // A value set on the replacer hides the provider's.
  repl.Set("http.request.method", "SET");
  EXPECT_EQ(repl.ReplaceAll("{http.request.method}", ""), "SET");
  // ReplaceKnown leaves an unknown placeholder as written, which works only because the provider
  // returns false for it instead of giving an empty value.
  EXPECT_EQ(repl.ReplaceKnown("{http.request.nonsense}", ""), "{http.request.nonsense}");
}

// Without a server, or with no shutdown time set, the answer is false with no time left. Once a
// time is set, shutting_down is true even while that time is still an hour ahead.
TEST(HTTPPlaceholders, Shutdown) {
  Req r;
  ExpectKeys(r, {{"http.shutting_down", true, "false"}, {"http.time_until_shutdown", true, ""}}, "no server");
  Server s;
  r.state->server = &s;
  ExpectKeys(r, {{"http.shutting_down", true, "false"}, {"http.time_until_shutdown", true, ""}}, "running");
  s.SetShutdownAt(timeutil::Time::Now().Add(timeutil::Duration(3600LL * 1000000000LL)));
  EXPECT_EQ(r.Get("http.shutting_down").second, "true");
  quarn::AnyValue until = r.Value("http.time_until_shutdown");
  const auto* left = until.As<timeutil::Duration>();
  ASSERT_NE(left, nullptr);
  EXPECT_GT(left->ns, 0);
  // A shutdown time one second in the past gives a negative duration; it is not held at zero.
  s.SetShutdownAt(timeutil::Time::Now().Add(timeutil::Duration(-1000000000LL)));
  EXPECT_LT(r.Value("http.time_until_shutdown").As<timeutil::Duration>()->ns, 0);
}

}  // namespace
}  // namespace quarnhttp
