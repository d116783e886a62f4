/*
 * Runs the headers handler from JSON configuration to the written response. A lambda plays the
 * next handler, and recorders at the outer end keep what reaches them, so the checks see the
 * header as it was sent and not merely as it ended up. Response operations, file bodies, request
 * operations and configuration errors are covered in turn.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "modules/quarnhttp/headers/headers.h"
#include "modules/quarnhttp/placeholders.h"
#include "modules/quarnhttp/test_support.h"
#include "platform/http/file_sender.h"
#include "platform/json/json.h"
#include "platform/testsupport/temp_dir.h"

namespace headers {
namespace {

using quarnhttp::testing::StatefulRequest;

// Records every status written (1xx included) with the header as it was then.
class StatusRecorder final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header; }
  Result<size_t> Write(std::string_view data) override {
    // A body after nothing but informational statuses still needs a final one, so after 103 a
    // write records 200 as well. The empty test guards the call to back().
    if (statuses.empty() || statuses.back() < 200) WriteHeader(200);
    body.append(data);
    return data.size();
  }
  // Nothing is filtered here: a second final status would be recorded too, which lets a case show
  // that the handler dropped it.
  void WriteHeader(int status) override {
    statuses.push_back(status);
    // The header is copied, so later changes don't alter the entry; sent[i] belongs to
    // statuses[i].
    sent.push_back(header);
  }
  http::Header header;
  std::vector<int> statuses;
  std::vector<http::Header> sent;
  std::string body;
};

// Follows the order the handler needs: decode, provision, then validate. The checks are EXPECT
// because the fatal ASSERT forms can't be used in a function that returns a value.
std::shared_ptr<Handler> Make(const char* json_text) {
  auto h = std::make_shared<Handler>();
  EXPECT_FALSE(json::Unmarshal(json_text, *h)) << json_text;
  EXPECT_FALSE(h->Provision(quarn::Context()));
  EXPECT_FALSE(h->Validate());
  return h;
}

using Body = std::function<void(http::ResponseWriter&)>;

struct Case {
  const char* name;
  const char* handler;
  Body next;
  std::vector<int> want_statuses;
  // One expectation per status written: the value of the checked field (absent: "-").
  const char* field;
  std::vector<std::string> want_values;
};

// The "-" keeps an absent field apart from one that is present with an empty value.
std::string ValueOf(const http::Header& h, const char* field) {
  return h.Has(field) ? std::string(h.Get(field)) : "-";
}

TEST(HeadersHandlerTest, ResponseOperations) {
  const Case cases[] = {
      {"immediate set, a later handler wins", R"({"response":{"set":{"X-Served":["1"]}}})",
       [](http::ResponseWriter& w) {
         // Without "deferred" or "require" the operations run before the next handler, so the
         // value is already visible here.
         EXPECT_EQ(w.Header().Get("X-Served"), "1");
         w.Header().Set("X-Served", "2");
         w.WriteHeader(200);
       },
       {200}, "X-Served", {"2"}},
      {"deferred delete removes a field set later", R"({"response":{"delete":["Server"],"deferred":true}})",
       [](http::ResponseWriter& w) {
         // Set after the handler has wrapped the writer; the delete still catches it because it
         // runs inside WriteHeader.
         w.Header().Set("Server", "backend");
         w.WriteHeader(200);
       },
       {200}, "Server", {"-"}},
      {"deferred set overrides the backend", R"({"response":{"set":{"X-Final":["yes"]},"deferred":true}})",
       [](http::ResponseWriter& w) {
         w.Header().Set("X-Final", "no");
         (void)w.Write("body");
       },
       {200}, "X-Final", {"yes"}},
      {"require on the status", R"({"response":{"set":{"X-Miss":["yes"]},"require":{"status_code":[404]}}})",
       [](http::ResponseWriter& w) { w.WriteHeader(200); }, {200}, "X-Miss", {"-"}},
      {"require on a status class", R"({"response":{"set":{"X-Miss":["yes"]},"require":{"status_code":[4]}}})",
       [](http::ResponseWriter& w) { w.WriteHeader(404); }, {404}, "X-Miss", {"yes"}},
      {"default only when the field is absent",
       R"({"response":{"set":{"Cache-Control":["max-age=60"]},"require":{"headers":{"Cache-Control":null}}}})",
       [](http::ResponseWriter& w) {
         // The null criterion wants the field absent when the status is written. It is present by
         // then, so the set is skipped.
         w.Header().Set("Cache-Control", "no-store");
         w.WriteHeader(200);
       },
       {200}, "Cache-Control", {"no-store"}},
      {"operations run for an informational status and the final one; a second final is dropped",
       R"({"response":{"add":{"X-Run":["1"]},"require":{"status_code":[1,2]}}})",
       [](http::ResponseWriter& w) {
         // An informational status doesn't mark the header as written, so the add runs now and
         // again for 200. The field then holds "1" twice, and both checks still read "1".
         w.WriteHeader(103);
         w.WriteHeader(200);
         // The 200 marked the header as written, so this call returns before the operations and
         // the recorder are reached.
         w.WriteHeader(500);
       },
       {103, 200}, "X-Run", {"1", "1"}},
      {"a write without a status sends 200 with the operations", R"({"response":{"set":{"X-W":["1"]},"deferred":true}})",
       [](http::ResponseWriter& w) { (void)w.Write("x"); }, {200}, "X-W", {"1"}},
      {"a flush before any status applies the operations first",
       R"({"response":{"set":{"X-F":["1"]},"deferred":true}})",
       [](http::ResponseWriter& w) { (void)http::ResponseController(w).Flush(); }, {200}, "X-F", {"1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = Make(c.handler);
    StatefulRequest sr;
    StatusRecorder rec;
    auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter& w, http::Request&) -> Error {
      c.next(w);
      return {};
    });
    ASSERT_FALSE(h->ServeHTTP(rec, sr.req, *next));
    EXPECT_EQ(rec.statuses, c.want_statuses);
    // Fatal, because the loop below indexes sent by the number of expected values.
    ASSERT_EQ(rec.sent.size(), c.want_values.size());
    for (size_t i = 0; i < c.want_values.size(); i++) EXPECT_EQ(ValueOf(rec.sent[i], c.field), c.want_values[i]);
  }
}

// A recorder that can also send files, as a plain connection can.
class FileRecorder final : public testsupport::ResponseRecorder, public http::FileSender {
 public:
  // Sends status 200 itself if none was written, so a file body alone completes a response.
  Result<int64_t> SendFile(int fd, int64_t offset, int64_t len) override {
    if (code == 0) WriteHeader(200);
    std::string buf(static_cast<size_t>(len), '\0');
    // Reads at an explicit offset, so the file position left at the end by the earlier write
    // doesn't matter. A short read gives n below len, and only n bytes are appended.
    ssize_t n = pread(fd, buf.data(), buf.size(), offset);
    if (n < 0) return errors::New("pread failed");
    body.append(buf.data(), static_cast<size_t>(n));
    files++;
    return static_cast<int64_t>(n);
  }
  int files = 0;
};

TEST(HeadersHandlerTest, FileBodiesRunTheDeferredOperations) {
  testsupport::TempFile file("quarn-headers");
  const int fd = file.fd();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "file body", 9), 9);
  auto h = Make(R"({"response":{"set":{"X-Final":["yes"]},"delete":["Server"],"deferred":true}})");
  StatefulRequest sr;
  FileRecorder rec;
  auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter& w, http::Request&) -> Error {
    w.Header().Set("Server", "files");
    // Here w is the deferring writer: its SendFile writes status 200, which applies the set and
    // the delete, and only then passes the range on to the recorder.
    Result<int64_t> n = http::SendFileRange(w, fd, 0, 9);
    EXPECT_TRUE(n.ok());
    return {};
  });
  ASSERT_FALSE(h->ServeHTTP(rec, sr.req, *next));
  file.Close();
  EXPECT_EQ(rec.code, 200);
  EXPECT_EQ(rec.sent.Get("X-Final"), "yes");
  EXPECT_FALSE(rec.sent.Has("Server"));
  EXPECT_EQ(rec.body, "file body");
  EXPECT_EQ(rec.files, 1);  // still sent as a file, not copied
}

TEST(HeadersHandlerTest, RequestOperations) {
  auto h = Make(R"({"request":{"set":{"Host":["new.example"],"X-Req":["{http.request.method}"]},"delete":["X-Drop"]}})");
  StatefulRequest sr;
  // The "{http.request.method}" value makes the handler ask for the request's replacer, and this
  // hook supplies the placeholder it resolves to "POST".
  sr.state->add_placeholders = &quarnhttp::AddHTTPPlaceholders;
  sr.req.host = "old.example";
  sr.req.method = "POST";
  sr.req.header.Add("X-Drop", "1");
  std::string seen_host, seen_field;
  bool dropped = false;
  auto next = quarnhttp::MakeHandlerFunc([&](http::ResponseWriter&, http::Request& r) -> Error {
    // The host is lent to the header as a "Host" value while the operations run and read back
    // afterwards, so setting "Host" changes r.host.
    seen_host = r.host;
    seen_field = std::string(r.header.Get("X-Req"));
    dropped = !r.header.Has("X-Drop");
    return {};
  });
  testsupport::ResponseRecorder rec;
  ASSERT_FALSE(h->ServeHTTP(rec, sr.req, *next));
  EXPECT_EQ(seen_host, "new.example");
  EXPECT_EQ(seen_field, "POST");
  EXPECT_TRUE(dropped);
  // The request had no "Host" entry in its header beforehand, so the borrowed one must be gone
  // afterwards.
  EXPECT_FALSE(sr.req.header.Has("Host"));
}

TEST(HeadersHandlerTest, ProvisionAndValidateErrorsPassUnchanged) {
  Handler bad;
  // The lone "(" has no placeholder, so it is compiled during provisioning and fails there rather
  // than at request time.
  ASSERT_FALSE(json::Unmarshal(R"j({"response":{"replace":{"X":[{"search_regexp":"("}]}}})j", bad));
  Error err = bad.Provision(quarn::Context());
  ASSERT_TRUE(err);
  // Only the prefix is compared, as the rest is the regular expression compiler's own wording.
  EXPECT_TRUE(err.Message().starts_with("replacement 0 for header field 'X': ")) << err.Message();
  Handler both;
  // "b" compiles, so provisioning succeeds and the conflict between the two searches surfaces only
  // in Validate.
  ASSERT_FALSE(json::Unmarshal(R"({"request":{"replace":{"X":[{"search":"a","search_regexp":"b"}]}}})", both));
  ASSERT_FALSE(both.Provision(quarn::Context()));
  err = both.Validate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cannot specify both a substring search and a regular expression search for field 'X'");
}

}  // namespace
}  // namespace headers
