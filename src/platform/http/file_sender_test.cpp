/*
 * Checks which way CopyRange sends bytes: through the writer's own SendFile, or by plain writes
 * when the writer has none, refuses, or the source is memory. Each case compares the recorded body
 * with the matching slice of the data.
 */
#include "platform/http/file_sender.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "platform/testsupport/response_recorder.h"

namespace http {
namespace {

// An unlinked temporary file holding data.
struct TempFile {
  explicit TempFile(std::string_view data) {
    FILE* f = std::tmpfile();
    // Closing f closes its descriptor too; the duplicate keeps the unlinked file alive until the
    // destructor.
    fd = ::dup(fileno(f));
    std::fclose(f);
    EXPECT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  }
  ~TempFile() { ::close(fd); }
  int fd;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // The i / 26 term shifts each run of 26 letters (s[0] is 'a', s[26] is 'b'), so the data repeats
  // only every 676 bytes and a chunk copied from the wrong offset shows.
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// Records SendFile calls and sends the bytes as Write would; or, with
// refuse set, says it cannot.
class SendingRecorder final : public testsupport::ResponseRecorder, public FileSender {
 public:
  Result<int64_t> SendFile(int fd, int64_t offset, int64_t len) override {
    // Recorded before refusing, so calls also holds attempts that sent nothing.
    calls.push_back({offset, len});
    if (refuse) return ErrNotSupported();
    std::string buf(static_cast<size_t>(len), '\0');
    if (::pread(fd, buf.data(), buf.size(), offset) != len) return errors::New("short");
    (void)Write(buf);
    return len;
  }
  bool refuse = false;
  std::vector<std::pair<int64_t, int64_t>> calls;
};

TEST(FileSender, FilesGoThroughTheWritersSender) {
  const std::string data = Pattern(300 * 1024);
  TempFile f(data);
  SendingRecorder w;
  FileReaderAt src(f.fd);
  auto n = CopyRange(w, src, 1000, 200 * 1024);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 200 * 1024);
  EXPECT_EQ(w.calls, (std::vector<std::pair<int64_t, int64_t>>{{1000, 200 * 1024}}));
  EXPECT_TRUE(w.body == data.substr(1000, 200 * 1024));
}

TEST(FileSender, OtherWritersGetTheBytesWritten) {
  const std::string data = Pattern(300 * 1024);
  TempFile f(data);
  struct Case {
    std::string_view name;
    bool sender;
    bool refuse;
    bool from_memory;
  } cases[] = {
      {"plain writer", false, false, false},
      {"sender that refuses", true, true, false},
      {"memory source", true, false, true},
  };
  for (const Case& c : cases) {
    SendingRecorder sending;
    sending.refuse = c.refuse;
    testsupport::ResponseRecorder plain;
    testsupport::ResponseRecorder& w = c.sender ? sending : plain;
    FileReaderAt file(f.fd);
    StringReaderAt mem(data);
    ReaderAt& src = c.from_memory ? static_cast<ReaderAt&>(mem) : file;
    // 256003 bytes exceed the 16 KiB stack buffer, so file copies use 64 KiB chunks: three full
    // ones and 59395 bytes if reads come back full.
    auto n = CopyRange(w, src, 7, 250 * 1024 + 3);  // several chunks
    ASSERT_TRUE(n.ok()) << c.name;
    EXPECT_TRUE(w.body == data.substr(7, 250 * 1024 + 3)) << c.name;
    // Memory goes out in one Write without asking the writer for its sender.
    if (c.from_memory) {
      EXPECT_TRUE(sending.calls.empty()) << c.name;
    }
  }
}

TEST(FileSender, SourceShorterThanAskedIsAnError) {
  TempFile f("0123456789");
  testsupport::ResponseRecorder w;
  FileReaderAt src(f.fd);
  auto n = CopyRange(w, src, 5, 10);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Message(), "unexpected EOF");
  // The five bytes that existed were written before the next read came back empty; an error does
  // not mean that nothing was sent.
  EXPECT_EQ(w.body, "56789");
}

}  // namespace
}  // namespace http
