/*
 * Logs requests into writers held in memory and compares the JSON lines with what is expected,
 * often byte for byte. A typical test builds a request (Req, or RoadReq when the client IP must
 * come from the peer), fills an AccessLogInput with Input, calls LogRequest and reads the line
 * back through Capture or ThreeWays. One entry can reach a writer in place, through a buffer or
 * field by field, and the field route is the reference for the other two. Some tables run in order
 * on one thread because pieces of earlier lines are remembered there, so the order of their cases
 * matters. Other tests cover the choice of loggers per host, skipped requests, levels, error
 * values and trace entries.
 */
#include "modules/quarnhttp/access_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <thread>

#include "modules/quarnhttp/client_ip.h"
#include "modules/quarnhttp/extra_log_fields.h"
#include "modules/quarnhttp/handler.h"
#include "modules/quarnhttp/server.h"
#include "modules/quarnhttp/test_support.h"
#include "platform/errors/errorf.h"
#include "platform/logger/core.h"
#include "platform/logger/encoder.h"
#include "platform/logger/json_out.h"
#include "platform/logger/writer.h"
#include "platform/testsupport/command.h"
#include "platform/testsupport/temp_dir.h"
#include "platform/testsupport/tls_cert.h"
#include "platform/tls/tls.h"
#include "quarn/context.h"
#include "quarn/log_buffer.h"

namespace quarnhttp {
namespace {

using testing::StatefulRequest;

// A JSON logger named http.log.access writing to memory, without timestamps.
struct Capture {
  // An empty time_key drops the timestamp, so that expected lines can be written out as constants.
  // It also makes this a configuration that differs from the stock one, so entries logged here are
  // built from their fields; the in-place and buffered routes need the stock encoder of ThreeWays.
  explicit Capture(logger::Level min = logger::Level::kDebug) {
    logger::EncoderConfig cfg = logger::ProductionEncoderConfig();
    cfg.time_key = "";
    log = logger::Logger(logger::NewIOCore(logger::NewJSONEncoder(cfg), out, min), {}, "http.log.access");
  }
  // Returns fresh copies of the writes so far, so a test can call it again after a second
  // LogRequest and see both entries. One write is one element, which is why tests use the size as
  // the number of entries.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines = out->Writes();
    for (auto& l : lines) {
      // Takes off the one newline that ends an entry. The empty check comes first because back()
      // on an empty string is undefined.
      if (!l.empty() && l.back() == '\n') l.pop_back();
    }
    return lines;
  }
  std::shared_ptr<logger::MemoryWriter> out = std::make_shared<logger::MemoryWriter>();
  logger::Logger log;
};

std::pair<bool, std::string> FixedClientIP(const http::Request&, const Server*) {
  return {true, "203.0.113.9"};
}

// The baseline request whose values recur in the expected lines. It leaves state->original alone;
// a test about rewritten requests fills that in itself.
struct Req : StatefulRequest {
  Req() {
    req.method = "GET";
    req.host = "example.com";
    req.request_uri = "/x?y=1";
    req.remote_addr = "192.0.2.1:5000";
    state->client_ip_func = FixedClientIP;
  }
};

// The duration is in nanoseconds: 500 * 1000 * 1000 is half a second, printed as "duration":0.5,
// and the product still fits an int. The time stays zero and state stays nullptr, so LogRequest
// takes the current time and looks the state up itself unless a test sets them.
AccessLogInput Input(int status = 200) {
  AccessLogInput in;
  in.status = status;
  in.size = 5;
  in.duration = timeutil::Duration(500 * 1000 * 1000);
  return in;
}

// Runs the same request with and without credentials. The expected lines also fix the order of
// header members (by first appearance) and show that two Cookie values shrink to a single
// "REDACTED", so the line does not even tell how many there were.
TEST(AccessLog, EntryFieldsAndRedaction) {
  struct {
    std::string name;
    bool creds;
    std::string want;
  } cases[] = {
      {"Redacted", false,
       R"({"level":"info","logger":"http.log.access","msg":"handled request","request":{"remote_ip":"192.0.2.1",)"
       R"("remote_port":"5000","client_ip":"203.0.113.9","proto":"HTTP/1.1","method":"GET","host":"example.com",)"
       R"("uri":"/x?y=1","headers":{"Cookie":["REDACTED"],"Authorization":["REDACTED"],"Accept":["*/*"],)"
       R"("Proxy-Authorization":["REDACTED"]}},"bytes_read":3,"user_id":"","duration":0.5,"size":5,"status":200,)"
       R"("resp_headers":{"Set-Cookie":["REDACTED"],"Content-Type":["text/plain"]}})"},
      {"WithCredentials", true,
       R"({"level":"info","logger":"http.log.access","msg":"handled request","request":{"remote_ip":"192.0.2.1",)"
       R"("remote_port":"5000","client_ip":"203.0.113.9","proto":"HTTP/1.1","method":"GET","host":"example.com",)"
       R"("uri":"/x?y=1","headers":{"Cookie":["a=1","b=2"],"Authorization":["Basic eDp5"],"Accept":["*/*"],)"
       R"("Proxy-Authorization":["p"]}},"bytes_read":3,"user_id":"","duration":0.5,"size":5,"status":200,)"
       R"("resp_headers":{"Set-Cookie":["s=1"],"Content-Type":["text/plain"]}})"},
  };
  for (const auto& c : cases) {
    Capture cap;
    Req r;
    r.req.header.Add("Cookie", "a=1");
    r.req.header.Add("Authorization", "Basic eDp5");
    r.req.header.Add("Accept", "*/*");
    // Added after other headers on purpose: the value has to join the first Cookie member, giving
    // ["a=1","b=2"], and not start a second member with the same key.
    r.req.header.Add("Cookie", "b=2");
    // Given in lower case, yet expected as "Proxy-Authorization": redaction has to work on the
    // canonical name, however the header was spelled.
    r.req.header.Add("proxy-authorization", "p");
    http::Header resp;
    resp.Add("Set-Cookie", "s=1");
    resp.Add("Content-Type", "text/plain");
    AccessLogInput in = Input();
    in.resp_header = &resp;
    in.bytes_read = 3;
    in.should_log_credentials = c.creds;
    LogRequest(nullptr, cap.log, r.req, in);
    // An ASSERT, since the next line indexes the first entry and would read past the end of an
    // empty vector.
    ASSERT_EQ(cap.Lines().size(), 1u) << c.name;
    EXPECT_EQ(cap.Lines()[0], c.want) << c.name;
  }
}

// Covers the members that appear only when there is something to tell: transfer_encoding, tls,
// write_error and fields added by handlers. The expected line also fixes their places, with
// handler fields last. No response header is given, and the line still carries an empty
// "resp_headers":{}.
TEST(AccessLog, OptionalFields) {
  Capture cap;
  Req r;
  r.req.transfer_encoding = {"chunked"};
  auto cs = std::make_shared<tls::ConnectionState>();
  // The TLS numbers are logged in decimal as they are, without names: 0x0304 is 3 * 256 + 4 = 772,
  // and the suite 0x1301 is 19 * 256 + 1 = 4865.
  cs->version = 0x0304;
  cs->cipher_suite = 0x1301;
  cs->negotiated_protocol = "h2";
  cs->server_name = "example.com";
  r.req.tls = cs;
  // The same key is added twice with values of different types. Both must come out, in the order
  // added, so a key is not replaced by a later one.
  r.state->LogFields().Add(logger::String("extra", "1"));
  r.state->LogFields().Add(logger::Int64("extra", 2));
  // The entry's user_id is read from this placeholder; in tests that do not set it the line has
  // "user_id":"".
  r.state->Replacer().Set("http.auth.user.id", "alice");
  Error werr = errors::New("broken pipe");
  AccessLogInput in = Input();
  in.write_error = &werr;
  LogRequest(nullptr, cap.log, r.req, in);
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_EQ(cap.Lines()[0],
            R"({"level":"info","logger":"http.log.access","msg":"handled request","request":{"remote_ip":"192.0.2.1",)"
            R"("remote_port":"5000","client_ip":"203.0.113.9","proto":"HTTP/1.1","method":"GET","host":"example.com",)"
            R"("uri":"/x?y=1","headers":{},"transfer_encoding":["chunked"],"tls":{"resumed":false,"version":772,)"
            R"("cipher_suite":4865,"proto":"h2","server_name":"example.com","ech":false}},"bytes_read":0,)"
            R"("user_id":"alice","duration":0.5,"size":5,"status":200,"resp_headers":{},"write_error":"broken pipe",)"
            R"("extra":"1","extra":2})");
  // The response placeholders are set on the request's replacer.
  quarn::Replacer& repl = r.state->Replacer();
  // LogRequest leaves the duration in two forms: as text with a unit, "500ms", and as a bare
  // number of milliseconds, 500. Both come from the 500,000,000 ns of Input.
  EXPECT_EQ(repl.ReplaceAll("{http.response.status} {http.response.size} {http.response.duration} "
                            "{http.response.duration_ms}",
                            ""),
            "200 5 500ms 500");
}

// Logs the TLS object on its own, with a real certificate as the client's. The client members
// follow "ech", and the lines of OptionalFields, which has no peer certificate, end the object
// there.
TEST(AccessLog, TLSClientCertificate) {
  const testsupport::TempDir tmp("access_log_cert");
  const std::string& dir = tmp.path();
  Result<tls::Certificate> cert = testsupport::LoadSelfSignedCert(dir);
  ASSERT_TRUE(cert.ok());
  // openssl prints the serial as serial=HEX; sed keeps what follows the equals sign and tr drops
  // the newline, which would otherwise break the arithmetic expression built from it below.
  std::string serial = testsupport::CommandOutput(
      "openssl x509 -in " + dir + "/cert.pem -noout -serial | sed 's/.*=//' | tr -d '\\n'");
  ASSERT_FALSE(serial.empty());
  tls::ConnectionState cs;
  // 0x0303 is 3 * 256 + 3 = 771 in the line. The cipher suite and the names are left at their
  // defaults, to show that these members are written even when they are zero or empty.
  cs.version = 0x0303;
  cs.peer_certificates = {cert->Chain().front()};
  Capture cap;
  cap.log.Info("tls", logger::Object("tls", LoggableTLSConnState(cs)));
  ASSERT_EQ(cap.Lines().size(), 1u);
  const std::string line = cap.Lines()[0];
  EXPECT_NE(line.find(R"("version":771,"cipher_suite":0,"proto":"","server_name":"","ech":false,)"
                      R"("client_common_name":"localhost","client_serial":")"),
            std::string::npos)
      << line;
  // The serial in decimal: the hexadecimal one openssl prints, converted.
  std::string dec = testsupport::CommandOutput("echo 'ibase=16; " + serial + "' | BC_LINE_LENGTH=0 bc | tr -d '\\n'");
  // An empty result means that the conversion command gave nothing, for example where bc is not
  // installed. The exact number is then not compared, and the check above, that a client_serial
  // member is there, has to do.
  if (!dec.empty()) {
    EXPECT_NE(line.find(R"("client_serial":")" + dec + R"(")"), std::string::npos) << line << " " << dec;
  }
}

TEST(AccessLog, RequestAsReceived) {
  Capture cap;
  Req r;
  r.state->original.method = "GET";
  r.state->original.request_uri = "/x?y=1";
  r.state->original.remote_addr = "192.0.2.1:5000";
  // Handlers rewrote the request.
  r.req.method = "POST";
  r.req.request_uri = "/rewritten";
  r.req.remote_addr = "10.9.9.9:1";
  LogRequest(nullptr, cap.log, r.req, Input());
  ASSERT_EQ(cap.Lines().size(), 1u);
  const std::string line = cap.Lines()[0];
  EXPECT_NE(line.find(R"("remote_ip":"192.0.2.1","remote_port":"5000")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("method":"GET","host":"example.com","uri":"/x?y=1")"), std::string::npos) << line;
}

// An address without a port is kept whole as remote_ip, with an empty remote_port. The function
// for the client IP is cleared so that the variable client_ip is what counts, and the expected
// text goes straight from remote_port to proto.
TEST(AccessLog, RemoteAddressThatDoesNotSplit) {
  Capture cap;
  Req r;
  r.req.remote_addr = "@";
  r.state->client_ip_func = nullptr;
  r.state->SetVar("client_ip", 7);  // not a text: left out
  LogRequest(nullptr, cap.log, r.req, Input());
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_NE(cap.Lines()[0].find(R"("remote_ip":"@","remote_port":"","proto")"), std::string::npos) << cap.Lines()[0];
}

// Hides the JSON members a marshaler writes itself, here and in every object below it,
// so that the encoder builds the object from MarshalLogObject field by field.
class FieldByField final : public logger::ObjectEncoder {
 public:
  // Keeps a reference to the encoder it forwards to, so it must not outlive the call that handed
  // that encoder over. Object makes a new one on the stack for each object it marshals.
  explicit FieldByField(logger::ObjectEncoder& to) : to_(to) {}
  // Overrides MarshalLogObject but not AppendJSONMembers, and that is what hides the direct JSON
  // of the wrapped marshaler. It holds a reference, so the marshaler must live until the entry is
  // written; the temporaries in the tests do, as they last to the end of the log call.
  struct Object final : logger::ObjectMarshaler {
    explicit Object(const logger::ObjectMarshaler& m) : m(m) {}
    // The encoder is wrapped again at this level. Passing enc on directly would let nested objects
    // such as headers and tls write their own JSON, and the comparison would then test the direct
    // form against itself.
    errors::Error MarshalLogObject(logger::ObjectEncoder& enc) const override {
      FieldByField each(enc);
      return m.MarshalLogObject(each);
    }
    const logger::ObjectMarshaler& m;
  };
  void AddString(std::string_view k, std::string_view v) override { to_.AddString(k, v); }
  void AddInt64(std::string_view k, int64_t v) override { to_.AddInt64(k, v); }
  void AddUint64(std::string_view k, uint64_t v) override { to_.AddUint64(k, v); }
  void AddFloat64(std::string_view k, double v) override { to_.AddFloat64(k, v); }
  void AddBool(std::string_view k, bool v) override { to_.AddBool(k, v); }
  void AddDuration(std::string_view k, timeutil::Duration d) override { to_.AddDuration(k, d); }
  void AddTime(std::string_view k, logger::TimePoint t) override { to_.AddTime(k, t); }
  // Nested objects are wrapped before they are passed down, which carries the field-by-field route
  // to any depth. The temporary Object lives until AddObject has returned.
  errors::Error AddObject(std::string_view k, const logger::ObjectMarshaler& m) override {
    return to_.AddObject(k, Object(m));
  }
  // Arrays are handed on as they are; wrapping applies to objects.
  errors::Error AddArray(std::string_view k, const logger::ArrayMarshaler& m) override { return to_.AddArray(k, m); }
  void OpenNamespace(std::string_view k) override { to_.OpenNamespace(k); }

 private:
  logger::ObjectEncoder& to_;
};

// The request and header objects write their JSON straight into the line: byte for byte
// what the encoder writes from their fields, whatever the bytes in them.
TEST(AccessLog, DirectJSONMatchesFieldByField) {
  // With stateful false the case runs on a plain http::Request that has no RequestState, so the
  // object must also be written without one. setup changes the request and response header in
  // place before either encoding.
  struct Case {
    std::string name;
    bool creds = false;
    bool stateful = true;
    std::function<void(http::Request&, http::Header&)> setup;
  };
  const Case cases[] = {
      {"Plain", false, true, [](http::Request&, http::Header& resp) { resp.Add("Server", "Quarn"); }},
      {"CredentialsRepeatsAndMarkers", false, true,
       [](http::Request& r, http::Header& resp) {
         r.header.Add("Cookie", "a=1");
         r.header.Add("Accept", "*/*");
         r.header.Add("cookie", "b=2");
         r.header.Add("Authorization", "Basic eDp5");
         // Leaves a name with no values, which is logged as an empty list. Names that are present
         // without a value are easily lost in code that walks over values.
         r.header.SetEmpty("X-Empty");
         r.header.Add("Accept", "text/html");
         resp.Add("Set-Cookie", "s=1");
         // A marker followed by a value of the same name. Both routes have to settle this in the
         // same way; the test compares them with each other and does not spell out the result.
         resp.SetEmpty("Content-Type");
         resp.Add("Content-Type", "text/plain");
         resp.Add("Vary", "Accept");
         resp.Add("Vary", "Origin");
       }},
      {"CredentialsShown", true, true,
       [](http::Request& r, http::Header& resp) {
         r.header.Add("Proxy-Authorization", "p");
         r.header.Add("Cookie", "a=1");
         r.header.Add("Cookie", "b=2");
         resp.Add("Set-Cookie", "s=1");
       }},
      {"BytesThatNeedEscapes", false, true,
       [](http::Request& r, http::Header& resp) {
         // Mixes what JSON must escape (quote, backslash, control bytes 0x01 and 0x1f) with
         // characters on which encoders differ, such as <, >, & and 0x7f.
         r.request_uri = "/a\"b\\c?<x>&y=\x01\x1f\x7f";
         r.host = "h\xc3\xa9.example\xff";
         r.proto = "HTTP/1.1\t";
         // Puts a quote into the header's name, so that keys are escaped as well as values.
         r.header.AddCanonical("X-Quote\"Key", "v");
         // The explicit length of 10 keeps the bytes after the NUL: three letters, the NUL, four
         // letters, newline and carriage return. Without it the string would end at "nul".
         r.header.Add("User-Agent", std::string("nul\0byte\n\r", 10));
         // A run of 100 plain bytes comes before the first escape and 30 after it, so code that
         // copies plain stretches in bulk must stop and resume at the right byte. The value ends
         // in a whole three-byte character followed by the first two bytes of another, cut off.
         r.header.Add("X-Long", std::string(100, 'a') + "\"" + std::string(30, 'b') + "\xe2\x82\xac\xe2\x82");
         // A valid four-byte character, then two sequences that look like UTF-8 but are not valid:
         // ED A0 80 encodes a surrogate, and C0 AF is an overlong form. Both routes have to
         // replace the same bytes.
         resp.Add("X-Utf8", "\xf0\x9f\x98\x80 \xed\xa0\x80 \xc0\xaf");
       }},
      {"TransferEncodingAndTLS", false, true,
       [](http::Request& r, http::Header&) {
         r.transfer_encoding = {"gzip", "chunked"};
         auto cs = std::make_shared<tls::ConnectionState>();
         cs->did_resume = true;
         cs->version = 0x0304;
         cs->cipher_suite = 0x1302;
         cs->negotiated_protocol = "h2";
         cs->server_name = "sni.\"example\"";
         cs->ech_accepted = true;
         r.tls = cs;
       }},
      {"NoStateAndAnAddressThatDoesNotSplit", false, false,
       [](http::Request& r, http::Header&) {
         r.remote_addr = "@";
         r.header.Add("Accept", "*/*");
       }},
  };
  for (const Case& c : cases) {
    Req stateful;
    http::Request plain;
    plain.method = "GET";
    plain.host = "example.com";
    plain.request_uri = "/x";
    plain.remote_addr = "[2001:db8::1]:443";
    http::Request& r = c.stateful ? stateful.req : plain;
    http::Header resp;
    c.setup(r, resp);
    // The two log objects refer to r and resp and copy nothing, so both encodings below read the
    // same data.
    const LoggableHTTPRequest request(r, c.creds);
    const quarn::LoggableHTTPHeader headers(&resp, c.creds);
    // A new Capture for each call means that the first line is the one just written. The two
    // branches differ in nothing but the FieldByField wrapper, so a difference in the text comes
    // from the direct JSON.
    auto encode = [&](bool direct) {
      Capture cap;
      if (direct) {
        cap.log.Info("m", logger::Object("request", request), logger::Object("resp_headers", headers));
      } else {
        cap.log.Info("m", logger::Object("request", FieldByField::Object(request)),
                     logger::Object("resp_headers", FieldByField::Object(headers)));
      }
      return cap.Lines().empty() ? std::string() : cap.Lines()[0];
    };
    const std::string want = encode(false);
    // Guards against a comparison that proves nothing: encode gives "" when no line was written,
    // and two empty strings would be equal.
    EXPECT_NE(want.find(R"("request":{"remote_ip":)"), std::string::npos) << c.name << ": " << want;
    EXPECT_EQ(encode(true), want) << c.name;
  }
}

// Takes entries in place as the file writers do on a loop, and counts how they came.
class InPlaceWriter final : public logger::Writer {
 public:
  // Takes a finished line. It is counted apart from WriteInPlace, so a test can tell which route
  // an entry took even when the text is the same.
  errors::Error Write(std::string_view p) override {
    text.append(p);
    ++writes;
    return {};
  }
  // Lets the logger append the line at the end of text itself, with no line built elsewhere first.
  // The result holds an error value that is empty, which reports the entry as taken; the text of
  // earlier entries stays in front.
  std::optional<errors::Error> WriteInPlace(logger::AppendFn append) override {
    {
      logger::JSONOut out(text);
      append(out);
    }
    ++in_place;
    return errors::Error{};
  }
  std::string text;
  int writes = 0;
  int in_place = 0;
};

// Leaves the production configuration untouched, because the one-pass line is for that
// configuration alone; changing a key or a value encoder, as OtherConfigurationsTakeTheFieldsPath
// does, leads to the field route. Each core owns its encoder, so each call makes a new one.
std::unique_ptr<logger::Encoder> StockJSON() { return logger::NewJSONEncoder(logger::ProductionEncoderConfig()); }

// Converts through duration_cast because the clock's own unit may be coarser than a nanosecond, in
// which case the rest is cut off.
logger::TimePoint At(int64_t unix_ns) {
  return logger::TimePoint(std::chrono::duration_cast<logger::TimePoint::duration>(std::chrono::nanoseconds(unix_ns)));
}

// The access line written in one pass (straight into the writer's batch, or into a
// buffer for a writer that cannot take it so) is byte for byte the line the entry's
// fields give through the general path, for requests of every shape.
TEST(AccessLog, OnePassLineMatchesTheFieldsLine) {
  const testsupport::TempDir tmp("access_log_one_pass");
  const std::string& dir = tmp.path();
  Result<tls::Certificate> cert = testsupport::LoadSelfSignedCert(dir);
  ASSERT_TRUE(cert.ok());
  // Declared before the cases because one of them captures it by reference and stores its address
  // in the input. The text needs every kind of care: quotes, a newline, a two-byte character and a
  // byte that is not UTF-8.
  const Error werr = errors::New("write \"tcp\": broken\npipe \xc3\xa9 \xff");
  struct Case {
    std::string name;
    bool stateful = true;
    // The state is nullptr for a case with stateful false, so such a case must not use that
    // argument.
    std::function<void(http::Request&, http::Header&, AccessLogInput&, RequestState*)> setup;
  };
  const Case cases[] = {
      {"Plain", true,
       [](http::Request& r, http::Header& resp, AccessLogInput&, RequestState*) {
         r.header.Add("User-Agent", "wrk");
         resp.Add("Server", "Quarn");
         resp.Add("Content-Type", "text/plain");
       }},
      {"OddHeadersAndCredentials", true,
       [](http::Request& r, http::Header& resp, AccessLogInput&, RequestState*) {
         r.request_uri = "/a\"b\\c?<x>&y=\x01\x1f\x7f";
         r.host = "h\xc3\xa9.example\xff:8443";
         r.proto = "HTTP/1.0\t";
         r.header.AddCanonical("X-Quote\"Key", "v");
         r.header.Add("Cookie", "a=1");
         r.header.Add("cookie", "b=2");
         r.header.Add("Authorization", "Basic eDp5");
         r.header.SetEmpty("X-Empty");
         r.header.Add("User-Agent", std::string("nul\0byte\n\r", 10));
         r.header.Add("X-Long", std::string(100, 'a') + "\"" + std::string(30, 'b') + "\xe2\x82\xac\xe2\x82");
         r.header.Add("X-Utf8", "\xf0\x9f\x98\x80 \xed\xa0\x80 \xc0\xaf \xe6\x97\xa5\xe6\x9c\xac");
         resp.Add("Set-Cookie", "s=1");
         resp.SetEmpty("Content-Type");
         resp.Add("Content-Type", "text/plain");
         resp.Add("Vary", "Accept");
         resp.Add("Vary", "Origin");
       }},
      {"CredentialsShown", true,
       [](http::Request& r, http::Header& resp, AccessLogInput& in, RequestState*) {
         in.should_log_credentials = true;
         r.header.Add("Proxy-Authorization", "p");
         r.header.Add("Cookie", "a=1");
         resp.Add("Set-Cookie", "s=\"1\"");
       }},
      {"TLSWithClientCertificateAndTransferEncoding", true,
       [&cert](http::Request& r, http::Header&, AccessLogInput&, RequestState*) {
         r.transfer_encoding = {"gzip", "chunked"};
         auto cs = std::make_shared<tls::ConnectionState>();
         cs->did_resume = true;
         cs->version = 0x0304;
         cs->cipher_suite = 0x1302;
         cs->negotiated_protocol = "h2";
         cs->server_name = "sni.\"example\"";
         cs->ech_accepted = true;
         cs->peer_certificates = {cert->Chain().front()};
         r.tls = cs;
       }},
      {"BigNumbers", true,
       [](http::Request&, http::Header&, AccessLogInput& in, RequestState*) {
         // The largest int64_t, 9223372036854775807, has 19 digits, the most a positive value can
         // need. bytes_read gets 2^40, which does not fit 32 bits.
         in.size = std::numeric_limits<int64_t>::max();
         in.bytes_read = int64_t{1} << 40;
         in.status = 599;
         // About 3.1 billion seconds, or 99 years. The nanosecond count still fits an int64_t but
         // is beyond 2^53, so not all of its digits survive as a double; both routes have to round
         // them alike.
         in.duration = timeutil::Duration(int64_t{3'123'456'789'012'345'678});
       }},
      {"SmallAndNegativeDurations", true,
       [](http::Request&, http::Header&, AccessLogInput& in, RequestState*) {
         // Minus one nanosecond is -1e-9 seconds, a sign and an exponent at once. Size -1 and
         // status 0 likewise test numbers that an ordinary response does not have.
         in.duration = timeutil::Duration(-1);
         in.size = -1;
         in.status = 0;
       }},
      {"WriteErrorUserAndLevel", true,
       [&werr](http::Request&, http::Header&, AccessLogInput& in, RequestState* st) {
         in.write_error = &werr;
         // Status 502 alone would make the entry ERROR, but the variable log_level set below makes
         // it a warning. Together with unhandled, which changes the message, this case varies the
         // start of the line as well as its end.
         in.status = 502;
         in.duration = timeutil::Duration(1);
         st->Replacer().Set("http.auth.user.id", "al\"ice \xc3\xa9");
         st->SetVar("log_level", std::string("WARN"));
         st->SetVar("unhandled", true);
       }},
      {"IPv6ClientFromVariable", true,
       [](http::Request& r, http::Header&, AccessLogInput&, RequestState* st) {
         r.remote_addr = "[2001:db8::1]:443";
         // Without the function the client IP comes from the variable. Its value contains quotes,
         // so a route that took it for an address and skipped the escaping would write a broken
         // line.
         st->client_ip_func = nullptr;
         st->SetVar("client_ip", std::string("2001:db8::\"1\""));
       }},
      {"NoStateAndAnAddressThatDoesNotSplit", false,
       [](http::Request& r, http::Header&, AccessLogInput&, RequestState*) {
         r.remote_addr = "@";
         r.header.Add("Accept", "*/*");
       }},
  };
  // The times run in this order on one thread, and the jumps forward and back are there to catch
  // digits kept too long. 1766160001999999999 is the sharpest one: as a double it becomes
  // 1766160002, so the second printed is not the one found by dividing the nanoseconds.
  const logger::TimePoint times[] = {
      At(1766160000123456789),  // this century: the epoch seconds' own digits
      At(1766160000000000000),  // a whole second
      At(1766160000000000001),
      At(1766160001999999999),  // the next second, whose digits round up to the one after
      At(1766159999500000000),  // and back: the seconds' digits follow every entry
      At(1766160000000000002),
      At(2240611200987654321),  // past 2038: the general float digits
      At(86'400'000'000'000),   // 1970
  };
  for (const Case& c : cases) {
    for (const logger::TimePoint t : times) {
      for (const bool context : {false, true}) {
        // Built anew for every combination, since setup changes the request and LogRequest sets
        // placeholders on its replacer; nothing may carry over from the run before.
        Req stateful;
        http::Request plain;
        plain.method = "GET";
        plain.host = "example.com";
        plain.request_uri = "/x";
        plain.remote_addr = "[2001:db8::1]:443";
        http::Request& r = c.stateful ? stateful.req : plain;
        http::Header resp;
        AccessLogInput in = Input();
        in.resp_header = &resp;
        in.time = t;
        // The case's setup comes after the defaults, so it can override size, status, duration or
        // credentials. The expression &* turns the state's holder into the plain pointer that
        // setup takes.
        c.setup(r, resp, in, c.stateful ? &*stateful.state : nullptr);
        const std::string name = c.name + " at " + std::to_string(t.time_since_epoch().count()) +
                                 (context ? " with context" : "");

        auto fast_out = std::make_shared<InPlaceWriter>();
        auto buffered_out = std::make_shared<logger::MemoryWriter>();
        auto general_out = std::make_shared<logger::MemoryWriter>();
        logger::Logger fast(logger::NewIOCore(StockJSON(), fast_out, logger::Level::kDebug), {}, "http.log.access");
        logger::Logger buffered(logger::NewIOCore(StockJSON(), buffered_out, logger::Level::kDebug), {},
                                "http.log.access");
        // A tee takes its entries field by field.
        logger::Logger general(
            logger::NewTee({logger::NewIOCore(StockJSON(), general_out, logger::Level::kDebug), logger::NewNopCore()}),
            {}, "http.log.access");
        // Gives all three loggers the same two fields of their own, so the one-pass line must also
        // carry a logger's context, in its place and with its escapes.
        if (context) {
          const logger::Field ctx[] = {logger::String("server", "s\"rv \xc3\xa9"), logger::Int64("n", -7)};
          fast = fast.With(std::span<const logger::Field>(ctx));
          buffered = buffered.With(std::span<const logger::Field>(ctx));
          general = general.With(std::span<const logger::Field>(ctx));
        }
        LogRequest(nullptr, general, r, in);
        LogRequest(nullptr, fast, r, in);
        LogRequest(nullptr, buffered, r, in);

        const std::string want = general_out->Text();
        // Equal texts mean little if the reference is empty or lacks the request, so the reference
        // is checked before the other two are compared with it.
        ASSERT_NE(want.find(R"(,"msg":)"), std::string::npos) << name << ": " << want;
        ASSERT_NE(want.find(R"(,"request":{"remote_ip":)"), std::string::npos) << name << ": " << want;
        // Equal text alone would also pass if the fast logger had quietly used the field route.
        // One entry in place and no plain write show that the one-pass route was really taken.
        EXPECT_EQ(fast_out->in_place, 1) << name;
        EXPECT_EQ(fast_out->writes, 0) << name;
        EXPECT_EQ(fast_out->text, want) << name;
        // The buffered line must arrive in one write: parts written separately could be mixed with
        // the entries of other threads.
        EXPECT_EQ(buffered_out->Writes().size(), 1u) << name;
        EXPECT_EQ(buffered_out->Text(), want) << name;
      }
    }
  }
}

// The three ways a stock JSON logger takes the access line: in place (a file writer on
// a loop), encoded into a buffer first, and field by field (a tee). Each gets the line
// once per LogRequest.
struct ThreeWays {
  // The writers are declared before the loggers because members are initialised in that order and
  // each logger copies its writer's pointer. With the order reversed the loggers would be built
  // from pointers that do not exist yet.
  std::shared_ptr<InPlaceWriter> fast_out = std::make_shared<InPlaceWriter>();
  std::shared_ptr<logger::MemoryWriter> buffered_out = std::make_shared<logger::MemoryWriter>();
  std::shared_ptr<logger::MemoryWriter> general_out = std::make_shared<logger::MemoryWriter>();
  logger::Logger fast{logger::NewIOCore(StockJSON(), fast_out, logger::Level::kDebug), {}, "http.log.access"};
  logger::Logger buffered{logger::NewIOCore(StockJSON(), buffered_out, logger::Level::kDebug), {},
                          "http.log.access"};
  logger::Logger general{
      logger::NewTee({logger::NewIOCore(StockJSON(), general_out, logger::Level::kDebug), logger::NewNopCore()}),
      {},
      "http.log.access"};

  // Logs r on all three; the line each wrote (they must agree) or a note of how not.
  std::string Log(http::Request& r, const AccessLogInput& in) {
    // Emptied first, so that what is compared belongs to this call alone. The loggers stay the
    // same from call to call, and so does whatever the thread remembers between lines.
    fast_out->text.clear();
    buffered_out->Reset();
    general_out->Reset();
    LogRequest(nullptr, fast, r, in);
    LogRequest(nullptr, buffered, r, in);
    LogRequest(nullptr, general, r, in);
    const std::string want = general_out->Text();
    // A mismatch comes back as text with both lines one above the other. It begins with a label
    // where a log line begins with a brace, so a comparison with a whole expected line fails and
    // prints the two.
    if (fast_out->text != want) return "in place: " + fast_out->text + "\nfields:   " + want;
    if (buffered_out->Text() != want) return "buffered: " + buffered_out->Text() + "\nfields:   " + want;
    return want;
  }
};

// A road request of a server that trusts no proxies: the client IP is computed from the
// peer as the road does it.
struct RoadReq : StatefulRequest {
  // Fills state->original from the request, so a later change to req alone looks like a handler's
  // rewrite, while a test that means a different incoming request must change both. srv is kept as
  // a pointer and must outlive the request.
  explicit RoadReq(const Server& srv, std::string remote) {
    req.method = "GET";
    req.host = "example.com";
    req.request_uri = "/";
    // After this move the address is in req alone, which is why original.remote_addr below is
    // copied from there and not from remote.
    req.remote_addr = std::move(remote);
    state->server = const_cast<Server*>(&srv);
    state->client_ip_func = &DetermineTrustedProxyOfServer;
    // Says that the client IP is the peer's own address, as it is for a server without trusted
    // proxies. This is what allows the three address members to be kept and used again for the
    // same peer.
    state->client_ip_is_peer = true;
    state->original.method = req.method;
    state->original.remote_addr = req.remote_addr;
    state->original.request_uri = req.request_uri;
  }
};

// A whole line as the file writers get it, byte for byte: the time, a peer that is its
// own client IP, a request with odd header values and no User-Agent, and the response's
// headers. The second time the peer's members are the ones kept from the first.
TEST(AccessLog, WholeLinePinned) {
  Server srv;
  ThreeWays ways;
  for (int round = 0; round < 2; ++round) {
    RoadReq rr(srv, "192.0.2.1:5000");
    http::Request& r = rr.req;
    // Assigned to both the live and the received request, because the line shows the received
    // method and URI. Setting r.method alone would still log GET.
    r.method = rr.state->original.method = "POST";
    r.host = "example.com:8080";
    r.request_uri = rr.state->original.request_uri = "/p?q=\"1\"&r=\\";
    r.header.Add("Accept", "*/*");
    r.header.Add("X-Odd", "tab\there \"quoted\" back\\slash \x01 caf\xc3\xa9 \xff");
    r.header.Add("Cookie", "sid=1");
    // In lower case and after another header, yet it becomes the second value of the X-Odd member
    // above.
    r.header.Add("x-odd", "second");
    http::Header resp;
    resp.Add("Server", "Quarn");
    resp.Add("Content-Type", "text/plain; charset=utf-8");
    AccessLogInput in = Input();
    in.resp_header = &resp;
    in.bytes_read = 12;
    // 1,234,567 ns are 0.001234567 seconds, printed in full and without an exponent.
    in.duration = timeutil::Duration(1234567);
    // The line has 1766160000.1234567: a double of this size moves in steps of about 0.00000024,
    // so the last two digits of the nanoseconds are lost and the shortest text that gives the same
    // double back is printed.
    in.time = At(1766160000123456789);
    EXPECT_EQ(ways.Log(r, in),
              R"({"level":"info","ts":1766160000.1234567,"logger":"http.log.access","msg":"handled request",)"
              R"("request":{"remote_ip":"192.0.2.1","remote_port":"5000","client_ip":"192.0.2.1",)"
              R"("proto":"HTTP/1.1","method":"POST","host":"example.com:8080","uri":"/p?q=\"1\"&r=\\",)"
              R"("headers":{"Accept":["*/*"],)"
              R"("X-Odd":["tab\there \"quoted\" back\\slash \u0001 café \ufffd","second"],)"
              R"("Cookie":["REDACTED"]}},"bytes_read":12,"user_id":"","duration":0.001234567,"size":5,)"
              R"("status":200,"resp_headers":{"Server":["Quarn"],"Content-Type":["text/plain; charset=utf-8"]}})"
              "\n")
        << "round " << round;
  }
}

// The peer's first members come from a table of the last peers a thread logged: each
// request gets its own peer and client IP, whatever was logged before it, including
// peers that share a place in the table and client IPs that are not the peer's host.
TEST(AccessLog, PeerMembersFollowEachRequest) {
  Server srv;
  struct Case {
    std::string remote;
    std::string want;  // in the line ("" when only the three ways are compared)
    std::function<void(RoadReq&)> setup = nullptr;
  };
  // remote_ip is the text as received, while client_ip is the parsed address written back. So
  // 2001:DB8::1 gives a client_ip in lower case, the zone %eth0 appears in remote_ip alone, and an
  // address that does not parse gives an empty client_ip. A cached copy of one must therefore not
  // be used for the other without comparing the two.
  const Case cases[] = {
      {"192.0.2.1:5000", R"("remote_ip":"192.0.2.1","remote_port":"5000","client_ip":"192.0.2.1","proto")"},
      // The same place in the table as the one before (the port's last digits decide).
      {"192.0.2.1:5064", R"("remote_ip":"192.0.2.1","remote_port":"5064","client_ip":"192.0.2.1","proto")"},
      {"192.0.2.7:5000", R"("remote_ip":"192.0.2.7","remote_port":"5000","client_ip":"192.0.2.7","proto")"},
      {"192.0.2.1:5000", R"("remote_ip":"192.0.2.1","remote_port":"5000","client_ip":"192.0.2.1","proto")"},
      {"[2001:db8::1]:443", R"("remote_ip":"2001:db8::1","remote_port":"443","client_ip":"2001:db8::1","proto")"},
      {"[2001:DB8::1]:443", R"("remote_ip":"2001:DB8::1","remote_port":"443","client_ip":"2001:db8::1","proto")"},
      // Not canonical: the client IP is what parsing the address gives.
      {"010.0.0.1:80", R"("remote_ip":"010.0.0.1","remote_port":"80",)"},
      {"a\"b:1", R"("remote_ip":"a\"b","remote_port":"1","client_ip":"","proto")"},
      {"[2001:db8:1234:5678:9abc:def0:1234:5678%eth0]:65535",
       R"("remote_ip":"2001:db8:1234:5678:9abc:def0:1234:5678%eth0","remote_port":"65535",)"
       R"("client_ip":"2001:db8:1234:5678:9abc:def0:1234:5678","proto")"},
      {"@", R"("remote_ip":"@","remote_port":"","client_ip":"","proto")"},
      {"192.0.2.1:5000", R"("remote_ip":"192.0.2.1","remote_port":"5000","client_ip":"203.0.113.5","proto")",
       [](RoadReq& rr) { rr.state->SetVar("client_ip", std::string("203.0.113.5")); }},
      {"192.0.2.1:5000", R"("remote_ip":"192.0.2.1","remote_port":"5000","proto")",
       [](RoadReq& rr) { rr.state->SetVar("client_ip", quarn::AnyValue()); }},
      {"192.0.2.1:5000", R"("remote_ip":"192.0.2.1","remote_port":"5000","client_ip":"192.0.2.1","proto")",
       [](RoadReq& rr) { ASSERT_NE(rr.state->GetVar("client_ip"), nullptr); }},
      {"192.0.2.1:5000", R"("remote_ip":"192.0.2.1","remote_port":"5000","client_ip":"203.0.113.9","proto")",
       [](RoadReq& rr) {
         rr.state->client_ip_func = FixedClientIP;
         rr.state->client_ip_is_peer = false;
       }},
      // A handler changed the request's peer: the line shows the peer it came from, the
      // client IP is the changed request's.
      {"192.0.2.1:5000", R"("remote_ip":"192.0.2.1","remote_port":"5000","client_ip":"198.51.100.2","proto")",
       [](RoadReq& rr) { rr.req.remote_addr = "198.51.100.2:6000"; }},
  };
  // Shared by all cases and both rounds. In the second round the table already holds peers from
  // the first, so each case is met once with little remembered and once with entries left by
  // others.
  ThreeWays ways;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      RoadReq rr(srv, c.remote);
      if (c.setup) c.setup(rr);
      AccessLogInput in = Input();
      in.time = At(1766160000000000000);
      const std::string line = ways.Log(rr.req, in);
      // The wanted text is tied to the opening of the request object, so it has to be the first
      // thing in it and cannot match elsewhere in the line.
      EXPECT_NE(line.find(R"(,"request":{)" + c.want), std::string::npos) << c.remote << " round " << round << ": "
                                                                          << line;
    }
  }
}

// The response headers' members are kept from the last list a thread logged: each line
// gets its own response's headers, for lists that differ from the one before in a byte
// of a name or value, a marker, the credentials setting or their number, and for lists
// too large to keep.
TEST(AccessLog, RespHeaderMembersFollowEachResponse) {
  Server srv;
  using Fields = std::vector<std::pair<std::string, std::string>>;  // "" value with "!" name: a marker
  struct Case {
    std::string name;
    Fields fields;
    bool creds = false;
    std::string want;  // the members ("" when only the three ways are compared)
  };
  // The case after this list, ValueByte, changes the last n of text/plain to N, and NameByte
  // changes the last letter of the next name. Lengths and counts stay equal, so a check by size
  // alone would return the previous response's headers.
  const Fields base = {{"Server", "Quarn"}, {"Content-Type", "text/plain"}};
  const Case cases[] = {
      {"First", base, false, R"("Server":["Quarn"],"Content-Type":["text/plain"])"},
      {"Same", base, false, R"("Server":["Quarn"],"Content-Type":["text/plain"])"},
      {"ValueByte", {{"Server", "Quarn"}, {"Content-Type", "text/plaiN"}}, false,
       R"("Server":["Quarn"],"Content-Type":["text/plaiN"])"},
      {"NameByte", {{"Server", "Quarn"}, {"Content-Typf", "text/plaiN"}}, false,
       R"("Server":["Quarn"],"Content-Typf":["text/plaiN"])"},
      {"OneMore", {{"Server", "Quarn"}, {"Content-Typf", "text/plaiN"}, {"Vary", "Origin"}}, false,
       R"("Server":["Quarn"],"Content-Typf":["text/plaiN"],"Vary":["Origin"])"},
      {"Marker", {{"Server", "Quarn"}, {"!Content-Typf", ""}, {"Vary", "Origin"}}, false,
       R"("Server":["Quarn"],"Content-Typf":[],"Vary":["Origin"])"},
      {"Cookie", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=\"2\""}}, false, R"("Set-Cookie":["REDACTED"])"},
      {"CookieShown", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=\"2\""}}, true,
       R"("Set-Cookie":["a=1","b=\"2\""])"},
      {"Cookie", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=\"2\""}}, false, R"("Set-Cookie":["REDACTED"])"},
      {"Many",
       {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}, {"E", "5"}, {"F", "6"}, {"G", "7"}, {"H", "8"}, {"I", "9"}},
       false, R"("A":["1"],"B":["2"],"C":["3"],"D":["4"],"E":["5"],"F":["6"],"G":["7"],"H":["8"],"I":["9"])"},
      {"Large", {{"Server", "Quarn"}, {"X-Big", std::string(600, 'b')}}, false, ""},
      {"Empty", {}, false, ""},
      {"First", base, false, R"("Server":["Quarn"],"Content-Type":["text/plain"])"},
  };
  ThreeWays ways;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      RoadReq rr(srv, "192.0.2.1:5000");
      http::Header resp;
      for (const auto& [k, v] : c.fields) {
        // The table's own notation: a leading ! stands for a name without values, and the rest is
        // the name given to SetEmpty.
        if (!k.empty() && k[0] == '!') {
          resp.SetEmpty(k.substr(1));
        } else {
          resp.Add(k, v);
        }
      }
      AccessLogInput in = Input();
      in.resp_header = &resp;
      in.should_log_credentials = c.creds;
      in.time = At(1766160000000000000);
      const std::string line = ways.Log(rr.req, in);
      // The response headers are the last member here, so the wanted text ends the line: one brace
      // closes the header object, the other the entry. Comparing the end also shows that nothing
      // left over from a longer list follows.
      const std::string want = R"(,"resp_headers":{)" + c.want + "}}\n";
      if (!c.want.empty()) {
        // The min keeps the start of the tail from wrapping below zero when the line is shorter
        // than the wanted text. With a line of 10 bytes and 40 wanted, the tail starts at 10 - 10
        // = 0 and the comparison fails normally instead of throwing.
        EXPECT_EQ(line.substr(line.size() - std::min(line.size(), want.size())), want) << c.name << ": " << line;
      }
      // Holds for every case, also those without wanted members: an empty list still gives the
      // object.
      EXPECT_NE(line.find(R"(,"resp_headers":{)"), std::string::npos) << c.name << ": " << line;
    }
  }
}

// Requests on one thread that differ from the one before in one value each: every line
// carries its own request's members and its own response's size and status, the same
// in one pass as from the fields.
TEST(AccessLog, RequestMembersFollowEachRequest) {
  Server srv;
  struct Case {
    std::string name;
    std::function<void(http::Request&, AccessLogInput&)> change;
    std::vector<std::string> want;  // pieces of the line
  };
  // Most cases differ from the base request in one value, so a line that reuses remembered members
  // must compare every one of them. UriOfSameLength follows Uri with /c in place of /b, and
  // HeaderName differs from the usual name in its last letter. The first case comes back at the
  // end to show that the changes leave no trace.
  const Case cases[] = {
      {"First", [](http::Request&, AccessLogInput&) {},
       {R"("proto":"HTTP/1.1","method":"GET","host":"example.com","uri":"/","headers":{"User-Agent":["wrk"]}},)"
        R"("bytes_read":0,"user_id":"","duration":0.5,"size":5,"status":200,"resp_headers":{"Server":["Quarn"]}})"}},
      {"Same", [](http::Request&, AccessLogInput&) {},
       {R"("uri":"/","headers":{"User-Agent":["wrk"]}},"bytes_read":0,)", R"("size":5,"status":200,)"}},
      {"Uri", [](http::Request& r, AccessLogInput&) { r.request_uri = "/b"; }, {R"("uri":"/b",)"}},
      {"UriOfSameLength", [](http::Request& r, AccessLogInput&) { r.request_uri = "/c"; }, {R"("uri":"/c",)"}},
      {"Method", [](http::Request& r, AccessLogInput&) { r.method = "PUT"; }, {R"("method":"PUT",)"}},
      {"Host", [](http::Request& r, AccessLogInput&) { r.host = "example.org"; }, {R"("host":"example.org",)"}},
      {"Proto", [](http::Request& r, AccessLogInput&) { r.proto = "HTTP/1.0"; }, {R"("proto":"HTTP/1.0",)"}},
      {"HeaderValue", [](http::Request& r, AccessLogInput&) { r.header.Set("User-Agent", "wrl"); },
       {R"("headers":{"User-Agent":["wrl"]}})"}},
      {"HeaderName", [](http::Request& r, AccessLogInput&) {
         // Starts from an empty header, as adding the name that is one letter off to the old one
         // would leave User-Agent in the line.
         r.header = http::Header();
         r.header.AddCanonical("User-Agenu", "wrk");
       },
       {R"("headers":{"User-Agenu":["wrk"]}})"}},
      {"Marker", [](http::Request& r, AccessLogInput&) { r.header.SetEmpty("User-Agent"); },
       {R"("headers":{"User-Agent":[]}})"}},
      {"OneMore", [](http::Request& r, AccessLogInput&) { r.header.Add("Accept", "*/*"); },
       {R"("headers":{"User-Agent":["wrk"],"Accept":["*/*"]}})"}},
      {"Cookie", [](http::Request& r, AccessLogInput&) { r.header.Add("Cookie", "a=1"); },
       {R"("headers":{"User-Agent":["wrk"],"Cookie":["REDACTED"]}})", R"("Server":["Quarn"]})"}},
      {"CookieShown", [](http::Request& r, AccessLogInput& in) {
         r.header.Add("Cookie", "a=1");
         in.should_log_credentials = true;
       },
       {R"("headers":{"User-Agent":["wrk"],"Cookie":["a=1"]}})"}},
      {"NoHeaders", [](http::Request& r, AccessLogInput&) { r.header = http::Header(); }, {R"("headers":{}},)"}},
      {"ManyHeaders", [](http::Request& r, AccessLogInput&) {
         // Ten headers on top of User-Agent, to go beyond a small fixed number of remembered ones;
         // the last two are what the case looks for.
         for (char c = 'A'; c <= 'J'; ++c) r.header.Add(std::string(1, c), "v");
       },
       {R"("I":["v"],"J":["v"]}},)"}},
      {"LongUri", [](http::Request& r, AccessLogInput&) { r.request_uri = "/" + std::string(600, 'u'); },
       {std::string(R"("uri":"/)") + std::string(600, 'u') + "\""}},
      {"TransferEncoding", [](http::Request& r, AccessLogInput&) { r.transfer_encoding = {"chunked"}; },
       {R"("headers":{"User-Agent":["wrk"]},"transfer_encoding":["chunked"]},"bytes_read":0,)"}},
      {"BytesRead", [](http::Request&, AccessLogInput& in) { in.bytes_read = 7; },
       {R"(}},"bytes_read":7,"user_id":"","duration":0.5,)"}},
      {"Size", [](http::Request&, AccessLogInput& in) { in.size = 6; }, {R"("size":6,"status":200,)"}},
      {"Status", [](http::Request&, AccessLogInput& in) { in.status = 404; }, {R"("size":5,"status":404,)"}},
      {"NoResponseHeader", [](http::Request&, AccessLogInput& in) { in.resp_header = nullptr; },
       {R"("size":5,"status":200,"resp_headers":{}})"}},
      {"First", [](http::Request&, AccessLogInput&) {},
       {R"("proto":"HTTP/1.1","method":"GET","host":"example.com","uri":"/","headers":{"User-Agent":["wrk"]}},)"
        R"("bytes_read":0,"user_id":"","duration":0.5,"size":5,"status":200,"resp_headers":{"Server":["Quarn"]}})"}},
  };
  ThreeWays ways;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      RoadReq rr(srv, "192.0.2.1:5000");
      rr.req.proto = "HTTP/1.1";
      rr.req.header.Add("User-Agent", "wrk");
      http::Header resp;
      resp.Add("Server", "Quarn");
      AccessLogInput in = Input();
      in.resp_header = &resp;
      in.time = At(1766160000000000000);
      c.change(rr.req, in);
      // The line shows the method and URI as received, so the changes are copied to original.
      // Without these two lines every case would log GET and / and the Method and Uri cases would
      // fail.
      rr.state->original.method = rr.req.method;
      rr.state->original.request_uri = rr.req.request_uri;
      const std::string line = ways.Log(rr.req, in);
      for (const std::string& piece : c.want) {
        EXPECT_NE(line.find(piece), std::string::npos) << c.name << ": " << piece << "\n" << line;
      }
    }
  }
}

// Every other configuration writes the entry from its fields, as before: fields from
// handlers, sampling, callers and stacks, other encoders and settings, more than one
// core; a level no core takes writes nothing either way.
TEST(AccessLog, OtherConfigurationsTakeTheFieldsPath) {
  struct Case {
    std::string name;
    std::function<logger::Logger(std::shared_ptr<logger::Writer>)> make;
    // How many plain writes the configuration should make for one request: 2 when two cores share
    // the writer, 0 when the level is not taken.
    int lines = 1;
    std::function<void(RequestState&)> setup = nullptr;
  };
  // The second parameter has a default, so the lambda also fits make, which passes a writer and
  // nothing else. Cases that need options call it with both.
  auto json = [](std::shared_ptr<logger::Writer> w, logger::Options o = {}) {
    return logger::Logger(logger::NewIOCore(StockJSON(), std::move(w), logger::Level::kDebug), std::move(o),
                          "http.log.access");
  };
  // Changes one setting of the production configuration, so each case shows that this one setting
  // is enough to leave the one-pass route.
  auto with_cfg = [](std::shared_ptr<logger::Writer> w, std::function<void(logger::EncoderConfig&)> change) {
    logger::EncoderConfig cfg = logger::ProductionEncoderConfig();
    change(cfg);
    return logger::Logger(logger::NewIOCore(logger::NewJSONEncoder(cfg), std::move(w), logger::Level::kDebug), {},
                          "http.log.access");
  };
  const Case cases[] = {
      {"FieldsFromHandlers", json, 1, [](RequestState& st) { st.LogFields().Add(logger::String("extra", "1")); }},
      {"Sampler",
       [](std::shared_ptr<logger::Writer> w) {
         return logger::Logger(
             logger::NewSampler(logger::NewIOCore(StockJSON(), std::move(w), logger::Level::kDebug),
                                timeutil::Duration(1000000000), 10, 10),
             {}, "http.log.access");
       }},
      {"Caller",
       [&](std::shared_ptr<logger::Writer> w) {
         logger::Options o;
         o.add_caller = true;
         return json(std::move(w), o);
       }},
      {"Stack",
       [&](std::shared_ptr<logger::Writer> w) {
         logger::Options o;
         // The entry for status 200 is INFO, so a stack level of INFO makes it carry a stack
         // trace.
         o.stack_level = logger::Level::kInfo;
         return json(std::move(w), o);
       }},
      {"Console",
       [](std::shared_ptr<logger::Writer> w) {
         return logger::Logger(logger::NewIOCore(logger::NewConsoleEncoder(logger::ProductionEncoderConfig()),
                                                 std::move(w), logger::Level::kDebug),
                               {}, "http.log.access");
       }},
      {"NoTimeKey", [&](auto w) { return with_cfg(w, [](auto& c) { c.time_key = ""; }); }},
      {"CapitalLevels", [&](auto w) { return with_cfg(w, [](auto& c) { c.encode_level = logger::CapitalLevelEncoder; }); }},
      {"MillisDurations",
       [&](auto w) { return with_cfg(w, [](auto& c) { c.encode_duration = logger::MillisDurationEncoder; }); }},
      {"RFC3339Times", [&](auto w) { return with_cfg(w, [](auto& c) { c.encode_time = logger::RFC3339TimeEncoder; }); }},
      {"NoMessageKey", [&](auto w) { return with_cfg(w, [](auto& c) { c.message_key = ""; }); }},
      {"OpenNamespace",
       [&](std::shared_ptr<logger::Writer> w) { return json(std::move(w)).With(logger::Namespace("ns")); }},
      {"TwoCores",
       [](std::shared_ptr<logger::Writer> w) {
         // Both cores are given the same writer, hence two writes for one entry. The pointer is
         // copied and not moved, because it is used twice.
         return logger::Logger(logger::NewTee({logger::NewIOCore(StockJSON(), w, logger::Level::kDebug),
                                               logger::NewIOCore(StockJSON(), w, logger::Level::kDebug)}),
                               {}, "http.log.access");
       },
       2},
      {"LevelNotTaken",
       [](std::shared_ptr<logger::Writer> w) {
         // The entry is INFO and this core starts at WARN, so neither route may write.
         return logger::Logger(logger::NewIOCore(StockJSON(), std::move(w), logger::Level::kWarn), {},
                               "http.log.access");
       },
       0},
  };
  for (const Case& c : cases) {
    Req r;
    if (c.setup) c.setup(*r.state);
    // A writer that can take entries in place, so that a count of zero below is due to the
    // logger's configuration and not to the writer.
    auto out = std::make_shared<InPlaceWriter>();
    LogRequest(nullptr, c.make(out), r.req, Input());
    EXPECT_EQ(out->in_place, 0) << c.name;
    EXPECT_EQ(out->writes, c.lines) << c.name;
    if (c.lines > 0) {
      EXPECT_NE(out->text.find("\"remote_ip\":\"192.0.2.1\""), std::string::npos) << c.name << ": " << out->text;
    }
  }
}

// A filter encoder still reaches into the request's headers: it is given the fields,
// not the ready-made JSON.
TEST(AccessLog, FilterEncoderDeletesRequestHeaders) {
  // The empty keys in wrap leave out time, level and logger name, which is why the expected line
  // starts with msg. The three filters reach a header inside the request, a response header and a
  // part of the URI: /x?token=secret&y=1 becomes /x?y=1.
  auto mod = quarn::Context().LoadModuleByID("quarn.logging.encoders.filter", json::Raw(R"({
    "wrap": {"format": "json", "time_key": "", "level_key": "", "name_key": ""},
    "fields": {"request>headers>Cookie": {"filter": "delete"},
               "resp_headers>Set-Cookie": {"filter": "delete"},
               "request>uri": {"filter": "query", "actions": [{"type": "delete", "parameter": "token"}]}}})"));
  ASSERT_TRUE(mod.ok()) << mod.error().Message();
  // The module comes back as a general pointer; the cast gives nullptr if it is not an encoder,
  // and the ASSERT stops the test before it is used.
  auto enc = std::dynamic_pointer_cast<logger::Encoder>(*mod);
  ASSERT_TRUE(enc);
  auto out = std::make_shared<logger::MemoryWriter>();
  logger::Logger log(logger::NewIOCore(enc->Clone(), out, logger::Level::kDebug), {}, "http.log.access");
  Req r;
  r.req.request_uri = "/x?token=secret&y=1";
  r.req.header.Add("Cookie", "session=abc");
  r.req.header.Add("Accept", "*/*");
  http::Header resp;
  resp.Add("Set-Cookie", "s=1");
  resp.Add("Content-Type", "text/plain");
  AccessLogInput in = Input();
  in.resp_header = &resp;
  // Credentials are switched on so that the cookies would appear in full; their absence from the
  // line is then the filters' work and not redaction.
  in.should_log_credentials = true;
  LogRequest(nullptr, log, r.req, in);
  ASSERT_EQ(out->Writes().size(), 1u);
  EXPECT_EQ(out->Writes()[0],
            R"({"msg":"handled request","request":{"remote_ip":"192.0.2.1","remote_port":"5000",)"
            R"("client_ip":"203.0.113.9","proto":"HTTP/1.1","method":"GET","host":"example.com","uri":"/x?y=1",)"
            R"("headers":{"Accept":["*/*"]}},"bytes_read":0,"user_id":"","duration":0.5,"size":5,"status":200,)"
            R"("resp_headers":{"Content-Type":["text/plain"]}})"
            "\n");
}

TEST(AccessLog, LevelMessageAndSkip) {
  struct Var {
    std::string name;
    quarn::AnyValue value;
  };
  // The variables count only with the right type. unhandled and log_skip must be a bool: the text
  // "true" changes nothing. log_level must be a text: the number 1 is ignored, and so is "fatal",
  // which is not among the accepted names, so status 503 keeps its error level. An empty log_level
  // does count and lowers 503 to info.
  struct {
    std::string name;
    int status;
    std::vector<Var> vars;
    std::string want;  // the start of the line, or "" for no entry
  } cases[] = {
      {"Ok", 200, {}, R"({"level":"info","logger":"http.log.access","msg":"handled request")"},
      {"ServerError", 503, {}, R"({"level":"error","logger":"http.log.access","msg":"handled request")"},
      {"LevelDebug", 503, {{"log_level", "debug"}}, R"({"level":"debug",)"},
      {"LevelWarnAnyCase", 200, {{"log_level", "WaRn"}}, R"({"level":"warn",)"},
      {"LevelEmptyIsInfo", 503, {{"log_level", ""}}, R"({"level":"info",)"},
      {"LevelFatalKeepsDefault", 503, {{"log_level", "fatal"}}, R"({"level":"error",)"},
      {"LevelNotText", 503, {{"log_level", 1}}, R"({"level":"error",)"},
      {"Unhandled", 200, {{"unhandled", true}}, R"({"level":"info","logger":"http.log.access","msg":"NOP")"},
      {"UnhandledText", 200, {{"unhandled", "true"}}, R"({"level":"info","logger":"http.log.access","msg":"handled request")"},
      {"Skip", 200, {{"log_skip", true}}, ""},
      {"SkipText", 200, {{"log_skip", "true"}}, R"({"level":"info",)"},
  };
  for (const auto& c : cases) {
    Capture cap;
    Req r;
    for (const Var& v : c.vars) r.state->SetVar(v.name, v.value);
    LogRequest(nullptr, cap.log, r.req, Input(c.status));
    std::vector<std::string> lines = cap.Lines();
    // Stops here for a skipped request, as there is no first line to look at.
    if (c.want.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // Compares as many bytes as the case gives, so a case states the level or message it is about
    // and leaves the rest of the line to other tests.
    EXPECT_EQ(lines[0].substr(0, c.want.size()), c.want) << c.name;
  }
}

// A skipped request must return before the placeholders are set, so the status stays unknown to
// the replacer and does not appear as an empty or zero value.
TEST(AccessLog, SkippedRequestSetsNoPlaceholders) {
  Capture cap;
  Req r;
  r.state->SetVar("log_skip", true);
  quarn::Replacer& repl = r.state->Replacer();
  LogRequest(nullptr, cap.log, r.req, Input());
  EXPECT_FALSE(repl.Get("http.response.status").has_value());
}

// The same logger refuses the INFO entry of status 200 and takes the ERROR entry of 500, the first
// status that counts as an error. The final count of 1 covers both calls.
TEST(AccessLog, LevelBelowTheLoggersIsNotWritten) {
  Capture cap(logger::Level::kWarn);
  Req r;
  LogRequest(nullptr, cap.log, r.req, Input(200));
  EXPECT_TRUE(cap.Lines().empty());
  LogRequest(nullptr, cap.log, r.req, Input(500));
  EXPECT_EQ(cap.Lines().size(), 1u);
}

std::vector<std::string> LoggerNamesOf(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    size_t at = l.find(R"("logger":")");
    if (at == std::string::npos) continue;
    // Moves past the 10 characters of the key, its colon and the opening quote, so the name runs
    // from here to the next quote. The names used in these tests contain no quotes.
    at += 10;
    out.push_back(l.substr(at, l.find('"', at) - at));
  }
  return out;
}

// A star stands for exactly one label: x.example.test matches *.example.test, but example.test and
// y.x.example.test do not and go to the default logger. A host is matched in lower case and
// without its port. The list in the request variable replaces the host's loggers and is not added
// to them.
TEST(AccessLog, LoggersByHostAndVariable) {
  ServerLogConfig logs;
  logs.LoggerNames["*.example.test"] = {"a"};
  logs.LoggerNames["both.test"] = {"", "b"};
  logs.DefaultLoggerName = "dflt";
  logs.NormalizeLoggerNames();
  struct {
    std::string host;
    std::vector<std::string> var;  // access_logger_names, when not empty
    std::vector<std::string> want;
  } cases[] = {
      {"x.example.test", {}, {"http.log.access.a"}},
      {"X.Example.Test:8080", {}, {"http.log.access.a"}},
      {"example.test", {}, {"http.log.access.dflt"}},
      {"y.x.example.test", {}, {"http.log.access.dflt"}},
      {"both.test", {}, {"http.log.access", "http.log.access.b"}},
      {"x.example.test", {"", "c"}, {"http.log.access", "http.log.access.c"}},
  };
  // Preparing the loggers may save work but must not change a result, so every case runs both ways
  // with the same expectations.
  for (bool prepared : {false, true}) {
    for (const auto& c : cases) {
      Capture cap;
      // A copy for each case, since prepared loggers belong to the Capture of that case and must
      // not be used with the next one.
      ServerLogConfig config = logs;
      if (prepared) config.PrepareLoggers(cap.log);
      Req r;
      r.req.host = c.host;
      if (!c.var.empty()) r.state->SetVar("access_logger_names", c.var);
      LogRequest(&config, cap.log, r.req, Input());
      EXPECT_EQ(LoggerNamesOf(cap.Lines()), c.want) << c.host << " prepared " << prepared;
      std::vector<std::string> wrapped;
      // WrapLogger builds its list apart from LogRequest, so it is checked against the same names
      // in the same order.
      for (const logger::Logger& l : config.WrapLogger(cap.log, r.req)) wrapped.push_back(l.Name());
      EXPECT_EQ(wrapped, c.want) << c.host << " prepared " << prepared;
    }
  }
}

TEST(AccessLog, PreparedLoggersKeepTheCallersFields) {
  ServerLogConfig logs;
  logs.DefaultLoggerName = "dflt";
  Capture cap;
  logs.PrepareLoggers(cap.log);
  // A logger with fields of its own (the error path's) is not the prepared one.
  const logger::Logger with = cap.log.With(logger::String("k", "v"));
  Req r;
  // The logger with the field k has the same name as the one that was prepared. Finding the
  // prepared one by name alone would write the entry without "k":"v".
  for (const logger::Logger& l : logs.WrapLogger(with, r.req)) l.Info("x");
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_EQ(cap.Lines()[0], R"({"level":"info","logger":"http.log.access.dflt","msg":"x","k":"v"})");
}

// Each thread has its own requests but shares the configuration and the logger, as a server's
// threads do. The configuration is normalised before the threads start and then only read.
TEST(AccessLog, ConcurrentRequestsShareTheConfigAndLoggers) {
  ServerLogConfig logs;
  logs.LoggerNames["*.example.test"] = {"a", ""};
  logs.NormalizeLoggerNames();
  Capture cap;
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        Req r;
        r.req.host = "x.example.test";
        if (ShouldLogRequest(&logs, r.req)) LogRequest(&logs, cap.log, r.req, Input());
      }
    });
  }
  // All threads must have finished before the lines are counted. Each request goes to two loggers,
  // "a" and the access logger itself, so 2 * 4 * 100 = 800 lines are due; fewer would mean lost
  // entries.
  for (auto& t : threads) t.join();
  EXPECT_EQ(cap.Lines().size(), static_cast<size_t>(2 * kThreads * kEach));
}

TEST(AccessLog, GetLoggerHosts) {
  ServerLogConfig logs;
  logs.LoggerNames["*.b.c.d"] = {"one"};
  logs.LoggerNames["*.*.*.d"] = {"three"};
  logs.LoggerNames["a.*.c.d"] = {"middle"};
  logs.LoggerNames["exact.d"] = {"exact"};
  logs.LoggerNames["*..*.e"] = {"skips-empty"};
  // Stars spread from the left and stay: x.y.z.d is tried as it is, then as *.y.z.d, *.*.z.d and
  // *.*.*.d, where it matches. A host that matches nothing gets the default name, empty here,
  // which is a list with one empty name and not an empty list.
  struct {
    std::string host;
    std::vector<std::string> want;
  } cases[] = {
      {"a.b.c.d", {"one"}},     {"x.y.z.d", {"three"}},  {"a.x.c.d", {"three"}},  // a middle star is never reached
      {"EXACT.d", {"exact"}},   {"d", {""}},
      {"a..c.e", {"skips-empty"}},  // empty labels are not replaced
      {"a..c.d", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(logs.GetLoggerHosts(c.host), c.want) << c.host;
}

TEST(AccessLog, ShouldLogRequest) {
  // The host x.example.test is both mapped and on the skip list; having a logger of its own wins.
  // skip.test is on the skip list alone.
  ServerLogConfig mapped_and_skipped;
  mapped_and_skipped.LoggerNames["*.example.test"] = {"a"};
  mapped_and_skipped.SkipHosts = {"*.example.test", "skip.test"};
  ServerLogConfig unmapped_skipped;
  unmapped_skipped.LoggerNames["mapped.test"] = {""};
  unmapped_skipped.SkipUnmappedHosts = true;
  struct {
    std::string name;
    const ServerLogConfig* logs;
    std::string host;
    bool want;
  } cases[] = {
      {"NoLogs", nullptr, "example.test", false},
      {"MappedWinsOverSkip", &mapped_and_skipped, "x.example.test", true},
      {"Skipped", &mapped_and_skipped, "skip.test:443", false},
      {"SkippedAnyCase", &mapped_and_skipped, "SKIP.test", false},
      {"NotSkipped", &mapped_and_skipped, "other.test", true},
      {"UnmappedSkipped", &unmapped_skipped, "other.test", false},
      {"MappedLogged", &unmapped_skipped, "mapped.test", true},
  };
  for (const auto& c : cases) {
    // A bare request without state: the decision needs the host and nothing else.
    http::Request r;
    r.host = c.host;
    EXPECT_EQ(ShouldLogRequest(c.logs, r), c.want) << c.name;
  }
}

// The patterns that can match a.b.c are a.b.c, *.b.c, *.*.c and *.*.*. A star after a literal
// label, a single star for several labels, and a star for an empty label do not match, and host
// and pattern must have the same number of labels.
TEST(AccessLog, MatchWildcard) {
  struct {
    std::string host, pattern;
    bool want;
  } cases[] = {
      {"a.b.c", "a.b.c", true},   {"A.b.C", "a.B.c", true},  {"a.b.c", "*.b.c", true},  {"a.b.c", "*.*.c", true},
      {"a.b.c", "*.*.*", true},   {"a.b.c", "a.*.c", false}, {"b.c", "*.b.c", false},   {"x.a.b.c", "*.b.c", false},
      {"a.b.c", "*", false},      {"", "*", false},          {"a..c", "*..c", true},    {"a..c", "*.*.c", false},
      {"a.b", "*.b.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchWildcard(c.host, c.pattern), c.want) << c.host << " " << c.pattern;
}

// Upper-case letters sort before lower-case ones, so Example.test comes first and gives a, b;
// example.test then adds c, its b being there already. The result also shows that a name given as
// one string is written back as an array, and that members at their defaults are left out.
TEST(AccessLog, NormalizeLoggerNames) {
  ServerLogConfig logs;
  ASSERT_FALSE(json::Unmarshal(
      R"({"logger_names":{"example.test":["b","c"],"Example.test":["a","b"],"other":"x"}})", logs));
  logs.NormalizeLoggerNames();
  std::string out;
  ASSERT_FALSE(json::Marshal(logs, out));
  EXPECT_EQ(out, R"({"logger_names":{"example.test":["a","b","c"],"other":["x"]}})");
}

TEST(AccessLog, StringArrayJSON) {
  struct {
    std::string json;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {R"("one")", {"one"}, ""},
      {R"(["a","b"])", {"a", "b"}, ""},
      {R"([])", {}, ""},
      {R"(null)", {}, "unsupported type"},
      {R"(1)", {}, "unsupported type"},
      {R"(["a",1])", {}, "unsupported type"},
      {R"({"a":"b"})", {}, "unsupported type"},
  };
  for (const auto& c : cases) {
    StringArray a;
    Error err = json::Unmarshal(c.json, a);
    // Gives a position when the outcome fits and npos when it does not: with an error, where the
    // expected text stands in the message; without one, 0 if none was expected. An empty expected
    // text is found in any message, so an unexpected error passes here and is caught by the next
    // check.
    EXPECT_NE(err ? err.Message().find(c.err) : (c.err.empty() ? 0 : std::string::npos), std::string::npos)
        << c.json << ": " << (err ? err.Message() : "no error");
    EXPECT_EQ(err.IsNil(), c.err.empty()) << c.json;
    if (!err) {
      EXPECT_EQ(a.values, c.want) << c.json;
    }
  }
}

TEST(AccessLog, ErrLogValues) {
  Error he = BareHandlerError(404, errors::New("not here"));
  // Wrapped once more to show that the handler error is found through the chain: the status stays
  // 404, and the message is the inner "not here" without the "outer:" in front.
  Error wrapped = Errorf("outer: %w", he);
  // Has a status but no inner error, so there is no inner text to use and the message is the
  // handler error's own. The table compares with Message() so as not to depend on its wording.
  Error bare = BareHandlerError(403);
  Error plain = errors::New("boom");
  struct {
    std::string name;
    Error err;
    int status;
    std::string msg;
    std::vector<std::string> keys;
  } cases[] = {
      {"HandlerError", he, 404, "not here", {"status", "err_id", "err_trace"}},
      {"Wrapped", wrapped, 404, "not here", {"status", "err_id", "err_trace"}},
      {"NoInnerError", bare, 403, bare.Message(), {"status", "err_id", "err_trace"}},
      {"Plain", plain, 500, "boom", {"error"}},
  };
  for (const auto& c : cases) {
    // v refers to the error in the table and does not copy its texts, which is fine here because
    // the table outlives the loop body.
    ErrLogValues v(c.err);
    EXPECT_EQ(v.status, c.status) << c.name;
    EXPECT_EQ(v.message, c.msg) << c.name;
    std::vector<std::string> keys;
    // Compares the keys and their order; the values are left out.
    for (const logger::Field& f : v.Fields()) keys.emplace_back(f.key);
    EXPECT_EQ(keys, c.keys) << c.name;
  }
}

TEST(AccessLog, TraceEntryNamesTheModuleOnly) {
  Capture cap;
  testing::TestHandler h;
  // Stands for a configuration value that must not reach the log. The expected line has the
  // module's name, "test", as both message and field, and nothing of this text.
  h.name = "secret-config-value";
  LogTrace(cap.log, h);
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_EQ(cap.Lines()[0], R"({"level":"debug","logger":"http.log.access","msg":"test","module":"test"})");

  // Through the hook the route chain calls: only a server with a trace logger traces.
  Server s;
  Req r;
  r.state->server = &s;
  TraceHandler(r.req, h);
  // Still one line, the one from the direct LogTrace call: the server exists but has no trace
  // logger yet.
  EXPECT_EQ(cap.Lines().size(), 1u);
  // The logger and its flag are set together, after which the same call adds a line.
  s.trace_logger = cap.log;
  s.has_trace_logger = true;
  TraceHandler(r.req, h);
  EXPECT_EQ(cap.Lines().size(), 2u);
  // A request without state leads to no server and so to no trace logger; the call must return
  // without writing and the count stays at 2.
  http::Request outside;
  TraceHandler(outside, h);
  EXPECT_EQ(cap.Lines().size(), 2u);
}

}  // namespace
}  // namespace quarnhttp
