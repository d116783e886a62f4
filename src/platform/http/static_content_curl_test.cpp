// ServeStaticContent through the real HTTP/1 server, with curl as the client.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/http/static_content.h"
#include "platform/testsupport/command.h"
#include "platform/testsupport/http_test_server.h"
#include "platform/testsupport/temp_dir.h"

namespace http {
namespace {

namespace fs = std::filesystem;

// X_OK asks whether this process may execute the file, so a missing curl and one it cannot run
// both give false, and the tests skip instead of failing.
bool HaveCurl() { return ::access("/usr/bin/curl", X_OK) == 0; }

// A file that does not exist reads as "", which is what the 304 and 412 cases expect if curl
// leaves no output file behind.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A directory with one large file of random bytes, served by a real server
// through ServeStaticContent.
struct FileSite {
  // Everything the handler reads is set up before the server starts.
  static std::string MakeData() {
    // The fixed seed gives the same bytes on every run, so a failing range can be reproduced.
    std::mt19937_64 rng(42);
    // 12 * 1024 * 1024 + 123 is 12583035 bytes; the offsets in the range cases below are chosen
    // against this size.
    std::string data(12 * 1024 * 1024 + 123, '\0');  // far beyond socket buffers
    for (char& c : data) c = static_cast<char>(rng());
    return data;
  }
  static bool WriteFile(const fs::path& p, const std::string& data) {
    // The stream converts to false when the open or the write failed. It is a temporary, so the
    // file is closed before the server member gets built.
    return static_cast<bool>(std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size())));
  }
  // Each request opens the file anew. StaticContent only points at src, so src and fd have to stay
  // valid until ServeStaticContent returns.
  void Serve(ResponseWriter& w, Request& r) {
    int fd = ::open((dir / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    FileReaderAt src(fd);
    // The quoted tag "v1" is the one the If-None-Match, If-Match and If-Range cases are written
    // against. The last {} leaves last_modified empty, so the date is formatted from mod_time.
    ServeStaticContent(w, r,
                       StaticContent{"big.bin", timeutil::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                                     static_cast<int64_t>(st.st_size), "\"v1\"", &src, {}});
    ::close(fd);
  }
  // Runs curl with args against the file; the body goes to out, and the
  // status code is given back.
  std::string Curl(const std::string& args, const fs::path& out) {
    // With the body sent to a file, -w leaves the status code as the only thing on stdout. args
    // goes into the command line as it is, so header arguments bring their own shell quotes.
    return testsupport::CommandOutput("curl -s --max-time 30 -o " + out.string() + " -w '%{http_code}' " + args + " " +
                                      url);
  }

  // Members are built in this order and destroyed in reverse: dir needs tmp, the file has to be
  // written before the server can be asked for it, and url reads server.addr.
  testsupport::TempDir tmp{"quarn-static"};  // removed after the server stops
  fs::path dir = tmp.path();
  std::string data = MakeData();
  bool written = WriteFile(dir / "big.bin", data);
  // The handler keeps this, so a FileSite must stay where it was built for as long as the server
  // runs.
  testsupport::HttpTestServer server{[this](ResponseWriter& w, Request& r) { Serve(w, r); }};
  std::string url = "http://" + server.addr + "/big.bin";
};

TEST(StaticContentCurl, WholeFileAndRanges) {
  if (!HaveCurl()) GTEST_SKIP() << "curl not available";
  FileSite site;
  ASSERT_TRUE(site.written);
  const fs::path out = site.dir / "out";
  // Ranges include both ends: 5-9000000 is 9000000 - 5 + 1 = 8999996 bytes, and 12000000- leaves
  // the last 583035. 99999999 lies past the end of the file, hence 416.
  struct Case {
    std::string name;
    std::string args;
    std::string code;
    std::string body;
  } cases[] = {
      {"whole", "", "200", site.data},
      {"range", "-r 1000-1999", "206", site.data.substr(1000, 1000)},
      {"large range", "-r 5-9000000", "206", site.data.substr(5, 8999996)},
      {"suffix", "-r -4096", "206", site.data.substr(site.data.size() - 4096)},
      {"open range", "-r 12000000-", "206", site.data.substr(12000000)},
      {"not modified", "-H 'If-None-Match: \"v1\"'", "304", ""},
      {"stale if-range", "-r 0-9 -H 'If-Range: \"v0\"'", "200", site.data},
      {"precondition failed", "-H 'If-Match: \"v0\"'", "412", ""},
      {"unsatisfiable", "-r 99999999-", "416", "invalid range: failed to overlap\n"},
  };
  for (const Case& c : cases) {
    // Without this, a case where curl writes no file would read the body left by the case before
    // it.
    std::filesystem::remove(out);
    EXPECT_EQ(site.Curl(c.args, out), c.code) << c.name;
    std::string got = ReadFile(out);
    EXPECT_EQ(got.size(), c.body.size()) << c.name;
    // EXPECT_TRUE on the comparison keeps gtest from printing megabytes of random bytes on a
    // mismatch; the size check above gives the readable hint.
    EXPECT_TRUE(got == c.body) << c.name;
  }
  // The whole download, checked the way a user would.
  ASSERT_EQ(site.Curl("", out), "200");
  // Reading through < keeps file names out of the sha256sum output, so the two lines are equal
  // exactly when the digests are.
  EXPECT_EQ(testsupport::CommandOutput("sha256sum < " + out.string()),
            testsupport::CommandOutput("sha256sum < " + (site.dir / "big.bin").string()));
}

TEST(StaticContentCurl, HeadersOfHeadMultipartAndUnsatisfiable) {
  if (!HaveCurl()) GTEST_SKIP() << "curl not available";
  FileSite site;
  const std::string size = std::to_string(site.data.size());
  std::string head = testsupport::CommandOutput("curl -s --max-time 30 -I " + site.url);
  EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: " + size + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Accept-Ranges: bytes\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Etag: \"v1\"\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Last-Modified: "), std::string::npos) << head;

  // -D - puts the response headers on stdout while the error body is thrown away.
  std::string bad = testsupport::CommandOutput("curl -s --max-time 30 -D - -o /dev/null -r 99999999- " + site.url);
  EXPECT_NE(bad.find("HTTP/1.1 416 "), std::string::npos) << bad;
  EXPECT_NE(bad.find("Content-Range: bytes */" + size + "\r\n"), std::string::npos) << bad;

  const fs::path out = site.dir / "multi";
  std::string hdrs =
      testsupport::CommandOutput("curl -s --max-time 30 -D - -o " + out.string() + " -r 0-9,1000000-1000009 " + site.url);
  const std::string marker = "Content-Type: multipart/byteranges; boundary=";
  size_t at = hdrs.find(marker);
  ASSERT_NE(at, std::string::npos) << hdrs;
  // The boundary is made anew for each response, so it is cut out of the header, from the end of
  // marker to the line's CRLF, and used to build the expected body.
  std::string boundary = hdrs.substr(at + marker.size(), hdrs.find("\r\n", at) - at - marker.size());
  std::string want = "--" + boundary + "\r\nContent-Range: bytes 0-9/" + size +
                     "\r\nContent-Type: application/octet-stream\r\n\r\n" + site.data.substr(0, 10) + "\r\n--" +
                     boundary + "\r\nContent-Range: bytes 1000000-1000009/" + size +
                     "\r\nContent-Type: application/octet-stream\r\n\r\n" + site.data.substr(1000000, 10) + "\r\n--" +
                     boundary + "--\r\n";
  EXPECT_TRUE(ReadFile(out) == want);
  // The length covers the part headers and delimiters too, not just the 20 bytes of data.
  EXPECT_NE(hdrs.find("Content-Length: " + std::to_string(want.size()) + "\r\n"), std::string::npos) << hdrs;
}

}  // namespace
}  // namespace http
