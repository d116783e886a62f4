// File bodies (FileSender), short bodies and body limits on HTTP/1
// connections of the real server.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "platform/http/body_limit.h"
#include "platform/http/file_sender.h"
#include "platform/testsupport/command.h"
#include "platform/testsupport/tls_cert.h"
#include "platform/testsupport/http_test_server.h"
#include "platform/testsupport/pass_through_writer.h"
#include "platform/testsupport/temp_dir.h"

namespace http {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// X_OK asks for a curl this process may execute; where it is missing, the tests that shell out to
// it skip instead of failing.
bool HaveCurl() { return ::access("/usr/bin/curl", X_OK) == 0; }

// Binary mode and the raw stream buffer iterators keep each byte, whitespace included. A missing
// file gives an empty string, which the callers' comparisons then report.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads until the peer closes (or the read deadline passes: then false).
bool ReadToEOF(net::Conn& c, std::string& got) {
  // Bytes are appended as they arrive, so got keeps what came before a timeout or an error as
  // well; only ErrEOF makes the result true.
  char buf[65536];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok()) return errors::Is(n.error(), net::ErrEOF());
    got.append(buf, *n);
  }
}

// A file of random bytes that starts like a PDF (so that sniffing can tell),
// and a handler that sends two ranges of it through the writer's FileSender.
struct FileHandler {
  FileHandler() {
    // A fixed seed gives the same bytes in each run, so a mismatch can be reproduced.
    std::mt19937_64 rng(7);
    data.resize(5 * 1024 * 1024 + 7);
    for (char& c : data) c = static_cast<char>(rng());
    // Five characters replace five, so the size stays 5,242,887. This has to follow the random
    // fill, which would overwrite the marker.
    data.replace(0, 5, "%PDF-");
    // The temporary stream is closed, and so flushed, at the end of this statement: a handler that
    // opens the file later sees all of it.
    std::ofstream(dir / "f", std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }

  // The ranges cover [0, 1000000) and [3000000, 5000000). The gap between them makes a sender that
  // ignores the second offset produce the wrong bytes.
  static constexpr int64_t kOff1 = 0, kLen1 = 1'000'000, kOff2 = 3'000'000, kLen2 = 2'000'000;
  std::string Expected() const { return data.substr(kOff1, kLen1) + data.substr(kOff2, kLen2); }

  // "/cl": with Content-Length; "/typed": with a Content-Type; else neither.
  void Serve(ResponseWriter& w, Request& r) {
    if (r.url.path == "/small") {
      (void)w.Write("small");
      return;
    }
    // The length covers both ranges, so the first SendFile ends at 1,000,000 of 3,000,000 and
    // doesn't qualify for the path that sends header and whole body in one call.
    if (r.url.path == "/cl") w.Header().Set("Content-Length", std::to_string(kLen1 + kLen2));
    if (r.url.path == "/typed") w.Header().Set("Content-Type", "application/x-test");
    int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    // The cast gives null when the writer has no FileSender; the loop below then treats each range
    // as refused and copies it.
    auto* sender = dynamic_cast<FileSender*>(&w);
    offered = sender != nullptr;
    // Both calls belong to one response. On "/cl", which sets no Content-Type, the first call puts
    // up to 512 bytes through Write for sniffing, then goes on from offset 512 with 999,488 left.
    // On a chunked "/typed" response each call is a chunk of its own, with sizes f4240 and 1e8480.
    for (auto [off, len] : {std::pair{kOff1, kLen1}, std::pair{kOff2, kLen2}}) {
      Result<int64_t> n = sender ? sender->SendFile(fd, off, len) : Result<int64_t>(ErrNotSupported());
      // Only ErrNotSupported leads to a copy, since it means that nothing of the range was sent.
      // Copying after another error could repeat bytes the client already has; such a failure
      // shows up in the test's comparison of the body.
      if (!n.ok() && errors::Is(n.error(), ErrNotSupported())) {
        if (sender) refused = true;
        (void)SendFileRange(w, fd, off, len);  // copied
      }
    }
    ::close(fd);
  }

  // Members are initialized in this order: dir takes its path from tmp, and both must be ready
  // before the constructor writes the file.
  testsupport::TempDir tmp{"quarn-h1-sendfile"};
  fs::path dir = tmp.path();
  std::string data;
  // Atomic because the handler sets the flags while it serves and the test reads them from its own
  // thread.
  std::atomic<bool> offered{false};
  std::atomic<bool> refused{false};
};

TEST(H1SendFile, FramingOfFileBodies) {
  if (!HaveCurl()) GTEST_SKIP() << "curl not available";
  // Declared before the server, so it is destroyed after it: the handler holds a reference to it.
  FileHandler fh;
  testsupport::HttpTestServer ts([&](ResponseWriter& w, Request& r) { fh.Serve(w, r); });
  struct Case {
    std::string path;
    std::string curl_args;
    std::string header;  // expected among the response's header lines
  } cases[] = {
      {"/cl", "", "Content-Length: 3000000"},
      {"/typed", "", "Transfer-Encoding: chunked"},
      {"/typed", "-0", "Connection: close"},  // HTTP/1.0: the body ends with the connection
      {"/sniffed", "", "Content-Type: application/pdf"},
  };
  const fs::path out = fh.dir / "out";
  for (const Case& c : cases) {
    fh.offered = fh.refused = false;
    // Without this, a curl that fails to write anything would leave the previous case's download
    // to be compared, and the case would pass.
    fs::remove(out);
    // "-D -" prints the header lines to stdout while "-o" sends the body to a file, so hdr holds
    // no body bytes.
    std::string hdr = testsupport::CommandOutput("curl -s --max-time 30 -D - -o " + out.string() + " " + c.curl_args +
                                                 " http://" + ts.addr + c.path);
    // The added line end makes the value match to its last digit: a length of 30000000 would not
    // pass for 3000000.
    EXPECT_NE(hdr.find(c.header + "\r\n"), std::string::npos) << c.path << c.curl_args << "\n" << hdr;
    std::string got = ReadFile(out);
    EXPECT_EQ(got.size(), fh.Expected().size()) << c.path << c.curl_args;
    // Compared inside EXPECT_TRUE so that a failure doesn't print megabytes of random bytes; the
    // size check above gives the readable hint.
    EXPECT_TRUE(got == fh.Expected()) << c.path << c.curl_args;
    EXPECT_TRUE(fh.offered) << "the HTTP/1 writer offers FileSender";
    EXPECT_FALSE(fh.refused) << "a plain connection sends files itself";
  }
  // The last download, checked the way a user would.
  std::ofstream(fh.dir / "want", std::ios::binary) << fh.Expected();
  EXPECT_EQ(testsupport::CommandOutput("sha256sum < " + out.string()),
            testsupport::CommandOutput("sha256sum < " + (fh.dir / "want").string()));
}

TEST(H1SendFile, HeadSendsNoBodyAndKeepsTheConnection) {
  FileHandler fh;
  testsupport::HttpTestServer ts([&](ResponseWriter& w, Request& r) { fh.Serve(w, r); });
  auto c = ts.Dial();
  // Both requests go out in one write. The GET asks for the close, so ReadToEOF ends only after
  // the connection has served a second request.
  std::string req = "HEAD /cl HTTP/1.1\r\nHost: x\r\n\r\nGET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(c->Write(req.data(), req.size()).ok());
  std::string got;
  ASSERT_TRUE(ReadToEOF(*c, got));
  size_t first_end = got.find("\r\n\r\n");
  ASSERT_NE(first_end, std::string::npos) << got;
  EXPECT_NE(got.substr(0, first_end).find("Content-Length: 3000000"), std::string::npos) << got.substr(0, first_end);
  // The four bytes skipped are the blank line's "\r\n\r\n". The next 15 must already be the second
  // status line, so a single stray body byte would shift it and fail.
  EXPECT_EQ(got.substr(first_end + 4, 15), "HTTP/1.1 200 OK") << "no body bytes after the HEAD response";
  EXPECT_EQ(got.substr(got.size() - 5), "small");
  // For a HEAD, SendFile counts the range as written and returns its full length, so the handler
  // has no reason to copy.
  EXPECT_FALSE(fh.refused);
}

TEST(H1SendFile, WriteDeadlineStopsASendToAStalledClient) {
  const testsupport::TempDir tmp("quarn-h1-stall");
  fs::path dir = tmp.path();
  const int64_t size = 256ll * 1024 * 1024;  // more than any socket buffers hold
  int fd = ::open((dir / "sparse").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Extending an empty file with ftruncate gives it 256 MiB of zeros to read without writing them.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  // Carries the send's result from the handler to the test thread. It is safe to call get_future
  // after the request went out, because the promise keeps a value set earlier.
  std::promise<Result<int64_t>> result;
  testsupport::HttpTestServer ts([&](ResponseWriter& w, Request&) {
    ASSERT_FALSE(ResponseController(w).SetWriteDeadline(net::Clock::now() + 300ms));
    result.set_value(SendFileRange(w, fd, 0, size));
  });
  auto c = ts.Dial();  // never reads until the send has given up
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(c->Write(req.data(), req.size()).ok());
  auto fut = result.get_future();
  // Far longer than the 300 ms deadline, so a slow machine doesn't fail the test while a send that
  // never gives up does.
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  Result<int64_t> n = fut.get();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(net::IsTimeout(n.error())) << n.error().Message();
  // The body was cut short: the connection ends instead of waiting for more.
  std::string got;
  // Drains what the socket buffers still held, then needs a real end of the connection; running
  // into the read deadline returns false.
  EXPECT_TRUE(ReadToEOF(*c, got));
  ::close(fd);
}

// A file body sent whole in one call right after its header (what the file
// server does), with and without its sender vouching for the file, then the
// next request on the same connection; a pipe nobody vouches for is refused
// (the caller copies it), so that a send never waits on a descriptor that is
// no regular file.
TEST(H1SendFile, AWholeBodyInOneCallThenTheNextRequest) {
  FileHandler fh;
  std::atomic<int> pipe_refused{0};
  testsupport::HttpTestServer ts([&](ResponseWriter& w, Request& r) {
    auto* sender = dynamic_cast<FileSender*>(&w);
    ASSERT_NE(sender, nullptr);
    if (r.url.path == "/pipe") {
      int p[2];
      ASSERT_EQ(::pipe(p), 0);
      const std::string body(40000, 'p');
      // Only 4096 of the 40,000 announced bytes are in the pipe, and its write end stays open: a
      // sendfile for the whole length would wait for data that never comes.
      ASSERT_EQ(::write(p[1], body.data(), 4096), 4096);
      w.Header().Set("Content-Length", std::to_string(body.size()));
      w.Header().Set("Content-Type", "text/plain");
      Result<int64_t> n = sender->SendFile(p[0], 0, static_cast<int64_t>(body.size()));
      // The refusal comes before StartFileBody writes a header, so the Write below can still send
      // the complete body under the declared length.
      if (!n.ok() && errors::Is(n.error(), ErrNotSupported())) pipe_refused++;
      (void)w.Write(body);
      ::close(p[0]);
      ::close(p[1]);
      return;
    }
    w.Header().Set("Content-Length", std::to_string(FileHandler::kLen1));
    w.Header().Set("Content-Type", "application/x-test");
    int fd = ::open((fh.dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Optional, so that one handler covers both cases: the scope exists only for "/vouched".
    std::optional<RegularFileScope> scope;
    if (r.url.path == "/vouched") scope.emplace(fd);
    EXPECT_EQ(RegularFileScope::Vouches(fd), r.url.path == "/vouched");
    Result<int64_t> n = sender->SendFile(fd, 0, FileHandler::kLen1);
    EXPECT_TRUE(n.ok() && *n == FileHandler::kLen1) << r.url.path;
    // Ended before the close, because the descriptor number may be reused at once and a live scope
    // would then vouch for whatever file got it.
    scope.reset();
    ::close(fd);
  });
  auto c = ts.Dial();
  // Four pipelined requests on one connection. The last file request follows the pipe, which shows
  // that the refusal left the connection usable; its "Connection: close" lets the read below
  // finish.
  std::string req =
      "GET /whole HTTP/1.1\r\nHost: x\r\n\r\nGET /vouched HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /pipe HTTP/1.1\r\nHost: x\r\n\r\nGET /whole HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(c->Write(req.data(), req.size()).ok());
  std::string got;
  ASSERT_TRUE(ReadToEOF(*c, got));
  const std::string file_body = fh.data.substr(0, FileHandler::kLen1);
  // In the order of the requests, since pipelined responses must come back in that order.
  const std::string bodies[] = {file_body, file_body, std::string(40000, 'p'), file_body};
  size_t at = 0;
  for (const std::string& want : bodies) {
    // Asserted rather than expected: each offset builds on the one before, so after one misplaced
    // response the later checks would mean nothing.
    ASSERT_EQ(got.compare(at, 15, "HTTP/1.1 200 OK"), 0) << "response at " << at;
    size_t end = got.find("\r\n\r\n", at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(got.substr(at, end - at).find("Content-Length: " + std::to_string(want.size()) + "\r\n"),
              std::string::npos);
    at = end + 4;
    ASSERT_GE(got.size(), at + want.size());
    EXPECT_TRUE(got.compare(at, want.size(), want) == 0) << "a body differs at " << at;
    at += want.size();
  }
  EXPECT_EQ(at, got.size()) << "bytes after the last response";
  EXPECT_EQ(pipe_refused.load(), 1) << "a pipe went to sendfile";
}

TEST(RegularFileScope, VouchesForItsOwnDescriptorWhileItLives) {
  EXPECT_FALSE(RegularFileScope::Vouches(5));
  EXPECT_FALSE(RegularFileScope::Vouches(-1));
  {
    // 5 and 6 are just numbers here; the test opens no file for them.
    RegularFileScope a(5);
    EXPECT_TRUE(RegularFileScope::Vouches(5));
    EXPECT_FALSE(RegularFileScope::Vouches(6));
    // Another thread has none.
    bool other = true;
    // The flag starts true, so only the thread's own answer can clear it, and join makes that
    // answer visible before it is read.
    std::thread([&] { other = RegularFileScope::Vouches(5); }).join();
    EXPECT_FALSE(other);
  }
  EXPECT_FALSE(RegularFileScope::Vouches(5)) << "a scope that ended still vouches";
  // Scopes of requests taking turns on one thread: one ending clears only its own,
  // and never brings back another's that ended already.
  auto a = std::make_unique<RegularFileScope>(5);
  // Held by pointers so that the older scope can end first, which nested blocks could not do.
  auto b = std::make_unique<RegularFileScope>(6);
  a.reset();
  EXPECT_TRUE(RegularFileScope::Vouches(6));
  EXPECT_FALSE(RegularFileScope::Vouches(5));
  b.reset();
  EXPECT_FALSE(RegularFileScope::Vouches(6));
  EXPECT_FALSE(RegularFileScope::Vouches(5));
}

TEST(H1SendFile, TLSConnectionsCopyInstead) {
  if (!HaveCurl()) GTEST_SKIP() << "curl not available";
  FileHandler fh;
  auto cert = testsupport::LoadSelfSignedCert(fh.dir.string());
  ASSERT_TRUE(cert.ok());
  auto cfg = std::make_shared<tls::Config>();
  cfg->certificates = {*cert};
  // Offering only http/1.1 keeps the TLS handshake from choosing HTTP/2, whose writer is not the
  // one under test.
  cfg->next_protos = {"http/1.1"};
  ASSERT_FALSE(cfg->Build());
  testsupport::HttpTestServer ts([&](ResponseWriter& w, Request& r) { fh.Serve(w, r); },
                                 [&](Server& s) { s.tls_config = cfg; });
  const fs::path out = fh.dir / "out";
  // "-k" accepts the self-signed certificate, and with the body going to a file the output is the
  // status code alone.
  EXPECT_EQ(testsupport::CommandOutput("curl -s -k --max-time 30 -o " + out.string() + " -w '%{http_code}' https://" +
                                       ts.addr + "/cl"),
            "200");
  EXPECT_TRUE(ReadFile(out) == fh.Expected());
  EXPECT_TRUE(fh.refused) << "TLS must see the bytes: no sendfile";
}

TEST(H1Response, ShortBodyEndsTheConnection) {
  testsupport::HttpTestServer ts([](ResponseWriter& w, Request&) {
    // Ten bytes are written out of 100 declared. The request doesn't ask for a close, so the
    // server has to end the connection itself, or the client would wait for the other 90.
    w.Header().Set("Content-Length", "100");
    (void)w.Write("only ten..");
  });
  auto c = ts.Dial();
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(c->Write(req.data(), req.size()).ok());
  std::string got;
  EXPECT_TRUE(ReadToEOF(*c, got)) << "the client was left waiting for the missing bytes";
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
}

TEST(H1BodyLimit, OverTheLimitAnswersAndCloses) {
  // The limit is 10 bytes. The first body exceeds it by its declared length, the second only as
  // its chunk is read (40 is hexadecimal for 64), and the third fills it exactly and must still
  // pass.
  struct Case {
    std::string name;
    std::string request;  // followed by a pipelined GET that must not be answered
    std::string status;
  } cases[] = {
      {"declared length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'a'), "413"},
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'b') +
                      "\r\n0\r\n\r\n",
       "413"},
      {"within the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789", "200"},
  };
  testsupport::HttpTestServer ts([](ResponseWriter& w0, Request& r) {
    // The limit is given this wrapper instead of the server's own writer, so the cases also cover
    // a handler behind a layer that wraps the response.
    testsupport::PassThroughWriter w(w0);
    r.body = MaxBytesReader(&w, r.body, 10);
    std::string body;
    Error err = ReadAll(*r.body, body);
    if (const MaxBytesError* e = errors::As<MaxBytesError>(err)) {
      WriteError(w, "over " + std::to_string(e->limit), 413);
      return;
    }
    (void)w.Write("read " + std::to_string(body.size()));
  });
  for (const Case& c : cases) {
    // A fresh connection for each case, since each one ends with the server closing it.
    auto conn = ts.Dial();
    std::string req = c.request + "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(conn->Write(req.data(), req.size()).ok());
    std::string got;
    EXPECT_TRUE(ReadToEOF(*conn, got)) << c.name;
    // Twelve characters are "HTTP/1.1 " (nine) and the three digits of the status.
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + c.status) << c.name;
    size_t answers = 0;
    // Counts status lines; at++ steps past each match so that find doesn't return it again.
    for (size_t at = 0; (at = got.find("HTTP/1.1 ", at)) != std::string::npos; at++) answers++;
    if (c.status == "413") {
      EXPECT_NE(got.find("over 10"), std::string::npos) << c.name;
      EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << c.name;
      EXPECT_EQ(answers, 1u) << c.name << ": the rest of the connection's input was served\n" << got;
    } else {
      // The POST, with "read 10", and the pipelined GET behind it are both answered: a body within
      // the limit leaves the connection in use.
      EXPECT_EQ(answers, 2u) << c.name << "\n" << got;
    }
  }
}

}  // namespace
}  // namespace http
