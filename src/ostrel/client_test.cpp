/*
 * Exercises the REST client against a local fake server, along with the helpers that build URLs,
 * read lenient booleans and word errors. A test sets the fake's answer, makes a client call, then
 * compares both the returned value and the request the fake recorded. The answer stays in force
 * until it is replaced, so one setting can serve several calls. Much of the file guards one
 * promise: a failed or unreadable response turns into an error and never into an empty
 * certificate.
 */
#include "ostrel/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "ostrel/csr.h"
#include "ostrel/csr_test_util.h"
#include "ostrel/request.h"
#include "platform/http/client.h"
#include "platform/testsupport/http_test_server.h"

namespace ostrel {
namespace {

// A FAKE of the CA's REST API, on loopback: it answers every request with the
// response set for it and records what it was sent.
class FakeRestAPI {
 public:
  // One recorded request. The target keeps the path and query as sent, so escaping can be checked
  // exactly.
  struct Seen {
    std::string method, target, authorization, content_type, body;
  };

  // The handler runs on the server's side while the test thread calls Answer and Last, so the
  // shared members are touched only under mu_.
  FakeRestAPI()
      : server_([this](http::ResponseWriter& w, http::Request& r) {
          Seen s{r.method, r.request_uri, std::string(r.header.Get("Authorization")),
                 std::string(r.header.Get("Content-Type")), ""};
          (void)http::ReadAll(*r.body, s.body);
          int status;
          std::string body;
          {
            // The answer is copied out under the lock and written after it is released, so a slow
            // write can't hold up Answer or Last.
            std::lock_guard lk(mu_);
            seen_.push_back(s);
            status = status_;
            body = body_;
          }
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(status);
          (void)w.Write(body);
        }) {}

  void Answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  Seen Last() {
    std::lock_guard lk(mu_);
    // Gives a blank record when nothing has arrived yet, as back() on an empty vector is
    // undefined.
    return seen_.empty() ? Seen{} : seen_.back();
  }
  Client NewClient() const {
    Client c;
    c.AccessKey = "k3y";
    // The base ends in "/" and the endpoints begin with one, so the calls below also check that
    // the join doesn't double it.
    c.BaseURL = "http://" + server_.addr + "/";
    auto hc = std::make_shared<http::Client>();
    // Bounds a hung request, so a failure ends the test and doesn't stall it.
    hc->timeout = std::chrono::seconds(30);
    c.HTTPClient = hc;
    return c;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  int status_ = 200;
  std::string body_;
  // Declared last so that it is built after the lock and the answer its handler uses, and
  // destroyed before them.
  testsupport::HttpTestServer server_;
};

// A full certificate answer with nulls in two places and a nested validation record. Other tests
// splice members into it by cutting off its first or last brace, so it must stay a single object
// without outer spaces.
constexpr const char* kIssued =
    R"({"id":"c1","type":"1","common_name":"a.example","additional_domains":"b.example",)"
    R"("created":"2026-01-02 03:04:05","expires":"2026-04-02 03:04:05","status":"issued",)"
    R"("validation_type":null,"fingerprint_sha1":"ab12","brand_validation":null,)"
    R"("validation":{"other_methods":{"a.example":{"file_validation_url_http":"http://a.example/.well-known/pki-validation/X.txt",)"
    R"("file_validation_url_https":"https://a.example/.well-known/pki-validation/X.txt",)"
    R"("file_validation_content":["line1","line2"],"cname_validation_p1":"_x.a.example","cname_validation_p2":"y.z"}}}})";

// One slash at the end of the base is dropped and one is put before the endpoint if it has none,
// so a base ending in "//" keeps one of the two. The "?" is there even without a query, which is
// why the targets in later tests end in it. Query members come out sorted by name and escaped: "x
// y&" becomes "x+y%26".
TEST(OstrelRequestURL, Table) {
  struct Case {
    std::string base, endpoint;
    std::map<std::string, std::string> query;
    std::string want;
  };
  const Case cases[] = {
      {"https://api.test", "/certificates/x", {}, "https://api.test/certificates/x?"},
      {"https://api.test/", "/certificates/x", {}, "https://api.test/certificates/x?"},
      {"https://api.test//", "certificates", {}, "https://api.test//certificates?"},
      {"https://api.test", "certificates", {}, "https://api.test/certificates?"},
      {"https://api.test/v1", "/c", {{"z", "1"}, {"a", "x y&"}}, "https://api.test/v1/c?a=x+y%26&z=1"},
      {"", "/c", {}, std::string(kDefaultBaseURL) + "/c?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::RequestURL(c.base, c.endpoint, c.query), c.want);
  }
}

// A slash, "?" or "#" in an id would change the path or start a query, so they are escaped. A
// space becomes "+", and text outside ASCII is escaped byte by byte: the two bytes of one letter
// give "%C3%A9".
TEST(OstrelEscapeID, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"abcXYZ019-_.~", "abcXYZ019-_.~"}, {"a/b", "a%2Fb"}, {"a b", "a+b"},
      {"a?b#c%", "a%3Fb%23c%25"},          {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(internal::EscapeID(in), want);
}

// Letter case doesn't matter but spaces do, so "yes " isn't true. A row expecting false shows only
// that the value wasn't set to true, because b starts out false.
TEST(OstrelAnyBool, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"true", true},    {"1", true},       {"\"1\"", true},  {"\"y\"", true},     {"\"Y\"", true},
      {"\"yes\"", true}, {"\"YES\"", true}, {"\"True\"", true}, {"TRUE", true},
      {"false", false},  {"0", false},      {"\"no\"", false}, {"\"0\"", false},  {"2", false},
      {"{}", false},     {"\"yes \"", false},
  };
  for (const auto& [raw, want] : cases) {
    AnyBool b;
    EXPECT_FALSE(b.UnmarshalJSON(raw));
    EXPECT_EQ(b.value, want) << raw;
  }
  // Starting from true shows what the table can't: "no" isn't turned into false but leaves the old
  // value, and without an error.
  AnyBool was_true{true};
  EXPECT_FALSE(was_true.UnmarshalJSON("\"no\""));
  EXPECT_TRUE(was_true.value) << "an unknown value leaves the boolean as it was";
  EXPECT_TRUE(AnyBool{}.UnmarshalJSON(""));
}

// The message has up to three parts: a status prefix, the API's own error and the details. An
// error with a status but no API information also shows the raw body, and a status of 200 adds no
// prefix at all.
TEST(OstrelAPIError, Message) {
  struct Case {
    APIError e;
    std::string want;
  };
  APIError with_info;
  with_info.ErrorInfo.Code = 101;
  with_info.ErrorInfo.Type = "invalid_access_key";
  with_info.URL = "https://api.test/c?";
  APIError with_details = with_info;
  // The nested [] calls create both map entries on the way. Their untouched members then print as
  // 0, false or nothing, which explains the gaps in the expected text.
  with_details.ErrorInfo.Details["a.example"]["cname"].TargetHost = "_x.a.example";
  APIError status_with_info = with_info;
  status_with_info.StatusCode = 401;
  APIError status_only;
  status_only.StatusCode = 502;
  status_only.URL = "https://api.test/c?";
  status_only.Body = "<html>bad gateway</html>";
  APIError ok_status = APIError{};
  ok_status.StatusCode = 200;
  const Case cases[] = {
      {APIError{}, "<missing error info>"},
      {ok_status, "<missing error info>"},
      {with_info, "API error 101 (invalid_access_key): https://api.test/c? (details=map[])"},
      {with_details,
       "API error 101 (invalid_access_key): https://api.test/c? (details=map[a.example:map[cname:{{0 0 _x.a.example  } "
       "{0 false  }}]])"},
      {status_with_info, "HTTP status 401: API error 101 (invalid_access_key): https://api.test/c? (details=map[])"},
      {status_only, "HTTP status 502 from https://api.test/c?: <missing error info> (raw=<html>bad gateway</html>)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.e.Message(), c.want);
}

// Both parts are oversized: a type of about a million characters and 10000 detail entries. The
// whole message must still fit in 4096 bytes.
TEST(OstrelAPIError, MessageOfAHugeAnswerIsBounded) {
  APIError e;
  e.ErrorInfo.Type = std::string(1 << 20, 't');
  for (int i = 0; i < 10000; ++i) e.ErrorInfo.Details["d" + std::to_string(i)]["cname"].ErrorInfo = "why";
  const std::string msg = e.Message();
  EXPECT_LT(msg.size(), 4096u);
  EXPECT_TRUE(msg.starts_with("API error 0 (tttt")) << msg.substr(0, 100);
  // The long type must be cut on its own, so that it doesn't use up the room for the details; the
  // first entry still appears.
  EXPECT_NE(msg.find("(details=map[d0:map[cname:{{0 0   } {0 false  why}}]"), std::string::npos) << msg;
}

TEST(OstrelCertificateObject, StoredForm) {
  // The certificate manager stores this JSON as issuer data: members always
  // written stay, the others go when empty, and a stored object reads back whole.
  EXPECT_EQ(*json::Marshal(CertificateObject{}),
            R"({"id":"","type":"","common_name":"","additional_domains":"","created":"","expires":"",)"
            R"("status":"","fingerprint_sha1":null,"brand_validation":null})");
  // The last brace of kIssued is cut off to append more members. That makes "brand_validation"
  // occur twice, first as null and then as an object, and the later one is expected to win.
  CertificateObject obj;
  ASSERT_FALSE(json::Unmarshal(
      std::string(kIssued).substr(0, std::string(kIssued).size() - 1) +
          R"(,"last_updated":"x","replacement_for":"c0","brand_validation":{"k":[1,2]},)"
          R"("signature_algorithm_properties":{"alg":"x"},"ca_certificate_id":7})",
      obj));
  const std::string stored = *json::Marshal(obj);
  CertificateObject back;
  ASSERT_FALSE(json::Unmarshal(stored, back));
  // Comparing the JSON of the reread object as well as the object itself shows that nothing is
  // lost or reordered in a second round.
  EXPECT_EQ(*json::Marshal(back), stored);
  EXPECT_TRUE(json::Equal(back, obj));
  EXPECT_EQ(back.Validation->OtherMethods["a.example"].FileValidationContent,
            (std::vector<std::string>{"line1", "line2"}));
  EXPECT_EQ(back.CACertificateID, 7);
  EXPECT_NE(stored.find(R"("brand_validation":{"k":[1,2]})"), std::string::npos) << stored;
}

TEST(OstrelClient, CreateCertificate) {
  FakeRestAPI api;
  Client c = api.NewClient();
  const std::string der = testutil::MakeCSR("a.example", "DNS:a.example,DNS:b.example");
  struct Case {
    int days;
    std::string want_days;
  };
  // With 0 days the member must be missing from the body, not sent as 0, which leaves the period
  // to the CA.
  for (const Case& k : {Case{0, ""}, Case{90, R"("certificate_validity_days":90,)"}}) {
    api.Answer(200, kIssued);
    auto got = c.CreateCertificate(context::Background(), der, k.days);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->ID, "c1");
    EXPECT_EQ(got->Status, "issued");
    const auto seen = api.Last();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/certificates?");
    EXPECT_EQ(seen.authorization, "ApiKey k3y");
    EXPECT_EQ(seen.content_type, "application/json");
    std::string pem = CSRToPEM(der);
    // The common name comes first and the alternative names follow without removing repeats, so
    // a.example is listed twice. The CSR travels as PEM text, and Marshal escapes its line breaks
    // the way the client must.
    EXPECT_EQ(seen.body, R"({"certificate_domains":"a.example,a.example,b.example","certificate_csr":)" +
                             *json::Marshal(pem) + "," + k.want_days + R"("strict_domains":1})");
  }
  // Bytes that aren't a CSR fail while being parsed, so the message carries no API prefix.
  auto bad = c.CreateCertificate(context::Background(), "not a csr", 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "parsing CSR: not a DER certificate request");
}

TEST(OstrelClient, VerifyIdentifiers) {
  FakeRestAPI api;
  Client c = api.NewClient();
  struct Case {
    std::string method;
    std::vector<std::string> emails;
    std::string want_body;
  };
  // Addresses are joined by commas and sent for "EMAIL" alone. The third row passes one with
  // another method and expects it to be dropped, and an empty list leaves the member out.
  const Case cases[] = {
      {"EMAIL", {"a@x.example", "b@x.example"},
       R"({"validation_method":"EMAIL","validation_email":"a@x.example,b@x.example"})"},
      {"EMAIL", {}, R"({"validation_method":"EMAIL"})"},
      {"HTTP_CSR_HASH", {"a@x.example"}, R"({"validation_method":"HTTP_CSR_HASH"})"},
      {"CNAME_CSR_HASH", {}, R"({"validation_method":"CNAME_CSR_HASH"})"},
  };
  api.Answer(200, kIssued);
  for (const Case& k : cases) {
    // This id holds a slash and a space, so the target shows that the client escapes it before
    // building the path.
    auto got = c.VerifyIdentifiers(context::Background(), "c/1 x", k.method, k.emails);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    const auto seen = api.Last();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/certificates/c%2F1+x/challenges?");
    EXPECT_EQ(seen.body, k.want_body);
  }
}

TEST(OstrelClient, GetAndDownload) {
  FakeRestAPI api;
  Client c = api.NewClient();
  api.Answer(200, kIssued);
  auto obj = c.GetCertificate(context::Background(), "c1");
  ASSERT_TRUE(obj.ok()) << obj.error().Message();
  EXPECT_EQ(obj->CommonName, "a.example");
  EXPECT_EQ(api.Last().method, "GET");
  EXPECT_EQ(api.Last().target, "/certificates/c1?");
  EXPECT_EQ(api.Last().authorization, "ApiKey k3y");
  // A GET carries no body, so it must not name a content type either.
  EXPECT_EQ(api.Last().content_type, "");
  // Without a client of its own it uses the process's shared one.
  Client shared = c;
  // The copy keeps the key and base URL, so the same fake answers and only the HTTP client
  // differs.
  shared.HTTPClient = nullptr;
  auto again = shared.GetCertificate(context::Background(), "c1");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->ID, "c1");

  api.Answer(200, R"({"certificate.crt":"-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n",)"
                  R"("ca_bundle.crt":"-----BEGIN CERTIFICATE-----\nB\n-----END CERTIFICATE-----\n"})");
  for (bool cross : {false, true}) {
    auto bundle = c.DownloadCertificate(context::Background(), "c1", cross);
    ASSERT_TRUE(bundle.ok()) << bundle.error().Message();
    EXPECT_EQ(bundle->CertificateCrt, "-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(bundle->CABundleCrt, "-----BEGIN CERTIFICATE-----\nB\n-----END CERTIFICATE-----\n");
    // The query member appears only when cross-signed certificates are wanted; otherwise the bare
    // "?" remains, not a value of 0.
    EXPECT_EQ(api.Last().target,
              cross ? "/certificates/c1/download/return?include_cross_signed=1" : "/certificates/c1/download/return?");
  }
}

TEST(OstrelClient, RevokeAndCancel) {
  FakeRestAPI api;
  Client c = api.NewClient();
  struct Case {
    std::string answer;
    std::string want_err;  // empty: success
  };
  // A missing or null "success" isn't a reported failure, but it doesn't confirm the action
  // either, so it gets its own message. "maybe" is present without counting as true and so is
  // treated as a failure without details. Numbers and words such as "Yes" count as success.
  const Case cases[] = {
      {R"({"success":true})", ""},
      {R"({"success":1})", ""},
      {R"({"success":"Yes"})", ""},
      {R"({})", "got {false} without any error status"},
      {R"({"success":null})", "got {false} without any error status"},
      {R"({"success":"maybe"})", "<missing error info>"},
      {R"({"success":false,"error":{"code":2,"type":"permission_denied"}})",
       "API error 2 (permission_denied): URL (details=map[])"},
  };
  for (const Case& k : cases) {
    api.Answer(200, k.answer);
    Error revoke = c.RevokeCertificate(context::Background(), "c 1", "keyCompromise");
    // Kept now because the cancel call below replaces what Last returns.
    const std::string revoke_target = api.Last().target;
    EXPECT_EQ(api.Last().method, "POST");
    Error cancel = c.CancelCertificate(context::Background(), "c1");
    EXPECT_EQ(api.Last().target, "/certificates/c1/cancel?");
    EXPECT_EQ(revoke_target, "/certificates/c+1/revoke?reason=keyCompromise");
    for (Error* e : {&revoke, &cancel}) {
      if (k.want_err.empty()) {
        EXPECT_FALSE(*e) << k.answer << ": " << e->Message();
        continue;
      }
      ASSERT_TRUE(*e) << k.answer;
      std::string want = k.want_err;
      // "URL" in the expected text stands for the full address, which includes the fake server's
      // address and so isn't known when the table is written. It is filled in from the error
      // itself, whose ending is then checked separately.
      if (auto at = want.find("URL"); at != std::string::npos) {
        const APIError* d = errors::As<APIError>(*e);
        ASSERT_NE(d, nullptr);
        want.replace(at, 3, d->URL);
        EXPECT_TRUE(d->URL.ends_with(e == &revoke ? "/certificates/c+1/revoke?reason=keyCompromise"
                                                  : "/certificates/c1/cancel?"))
            << d->URL;
      }
      EXPECT_EQ(e->Message(), want) << k.answer;
    }
  }
}

// Failures of any kind are errors; none of them gives an empty certificate.
TEST(OstrelClient, FailedResponsesAreErrors) {
  // The rows cover three kinds of failure: a status outside 2xx, a body that says it failed, and a
  // 200 whose body can't be used as a certificate.
  FakeRestAPI api;
  Client c = api.NewClient();
  struct Case {
    int status;
    std::string body;
    // A body-reported failure under status 200 carries 0 here, not 200, since the status itself
    // was no error.
    int want_status;   // of the APIError detail; -1: no APIError expected
    std::string want;  // the start of the message
  };
  const Case cases[] = {
      {401, R"({"success":false,"error":{"code":101,"type":"invalid_access_key"}})", 401,
       "HTTP status 401: API error 101 (invalid_access_key): "},
      // A failed status without "success" is still a failure.
      {401, R"({"error":{"code":101,"type":"invalid_access_key"}})", 401, "HTTP status 401: API error 101"},
      {500, "", 500, "HTTP status 500 from "},
      {500, "{}", 500, "HTTP status 500 from "},
      {502, "<html>bad gateway</html>", 502, "HTTP status 502 from "},
      // Even a body that looks like a certificate is no certificate under a failed status.
      {503, kIssued, 503, "HTTP status 503 from "},
      {404, R"({"success":true,"id":"c1"})", 404, "HTTP status 404 from "},
      {200, R"({"success":false,"error":{"code":7,"type":"x"}})", 0, "API error 7 (x): "},
      {200, R"({"success":"no"})", 0, "<missing error info>"},
      {200, R"({"success":0,"id":"c1"})", 0, "<missing error info>"},
      {200, "", -1, "decoding JSON error body failed: "},
      {200, "not json", -1, "decoding JSON error body failed: "},
      {200, R"({"success":true})", -1, "request succeeded, but the response holds no certificate"},
      {200, "{}", -1, "request succeeded, but the response holds no certificate"},
      {200, R"({"id":7})", -1, "request succeeded, but decoding JSON response body failed: "},
  };
  for (const Case& k : cases) {
    api.Answer(k.status, k.body);
    auto got = c.GetCertificate(context::Background(), "c1");
    // The id is printed on failure to show what was wrongly accepted as a certificate.
    ASSERT_FALSE(got.ok()) << k.status << " " << k.body << " gave certificate " << got->ID;
    EXPECT_TRUE(got.error().Message().starts_with(k.want)) << got.error().Message();
    const APIError* d = errors::As<APIError>(got.error());
    // These failures arise while reading an apparently successful answer, so they must not pose as
    // an error reported by the API.
    if (k.want_status < 0) {
      EXPECT_EQ(d, nullptr) << got.error().Message();
    } else {
      ASSERT_NE(d, nullptr) << got.error().Message();
      EXPECT_EQ(d->StatusCode, k.want_status);
      EXPECT_TRUE(d->URL.ends_with("/certificates/c1?")) << d->URL;
    }
  }
  // A failed download is no empty bundle either.
  for (const auto& [status, body] : {std::pair<int, std::string>{500, "{}"}, {200, "{}"}, {200, R"({"success":true})"}}) {
    api.Answer(status, body);
    auto bundle = c.DownloadCertificate(context::Background(), "c1", false);
    // An empty object under status 200 has to fail too, or a caller could store a bundle without
    // certificates.
    EXPECT_FALSE(bundle.ok()) << status << " " << body;
  }
  // A success with a lenient "success" member still reads the certificate.
  api.Answer(200, std::string(R"({"success":"YES",)") + (kIssued + 1));
  // The body was made by skipping the first brace of kIssued and putting "success" in front, so
  // the certificate members sit beside it.
  auto ok = c.GetCertificate(context::Background(), "c1");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->ID, "c1");
}

TEST(OstrelClient, BodiesAndErrorTextsAreBounded) {
  FakeRestAPI api;
  Client c = api.NewClient();
  // Beyond the limit: an error, not a cut-off body read as something else.
  api.Answer(200, std::string(R"({"id":"c1","type":")") + std::string(kMaxResponseBody, 'x') + "\"}");
  // The run of x alone fills the limit of 5242880 bytes, so the JSON around it takes the body
  // over.
  auto big = c.GetCertificate(context::Background(), "c1");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(), "failed reading response body: larger than 5242880 bytes");

  // A long body that says nothing useful shows only its start in the error.
  const std::string junk(200000, 'j');
  // Under 200 the body fails as JSON, and under 500 it is quoted as the raw answer. Both paths
  // must shorten it but still state its full length of 200000 bytes.
  for (int status : {200, 500}) {
    api.Answer(status, junk);
    auto got = c.GetCertificate(context::Background(), "c1");
    ASSERT_FALSE(got.ok());
    EXPECT_LT(got.error().Message().size(), 1024u) << status;
    EXPECT_NE(got.error().Message().find("(200000 bytes)"), std::string::npos) << got.error().Message();
  }
}

TEST(OstrelClient, EndedContextStopsTheRequest) {
  FakeRestAPI api;
  Client c = api.NewClient();
  api.Answer(200, kIssued);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // Cancelled before the call starts, so the outcome doesn't depend on timing.
  cancel();
  auto got = c.GetCertificate(ctx, "c1");
  ASSERT_FALSE(got.ok());
  // The cause must stay reachable through whatever the client wraps around it, so that callers can
  // tell cancellation from a failed request.
  EXPECT_TRUE(errors::Is(got.error(), context::Canceled())) << got.error().Message();
}

}  // namespace
}  // namespace ostrel
