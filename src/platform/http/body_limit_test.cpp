/*
 * Checks size-limited bodies by reading them to their end and comparing the bytes, the error and
 * the number of notifications. A scripted source hands out data in bounded steps, so the limit is
 * crossed either inside one read or at a read that starts with nothing left. The counting writer
 * sits behind a pass-through wrapper, so the notice has to be found through that wrapper. Further
 * cases cover a null writer, a writer with no notifier, and ReadAll's own limit.
 */
#include "platform/http/body_limit.h"

#include <gtest/gtest.h>

#include "platform/net/conn.h"
#include "platform/testsupport/response_recorder.h"
#include "platform/testsupport/pass_through_writer.h"

namespace http {
namespace {

// Gives its data in reads of at most step bytes.
class StepBody final : public Body {
 public:
  StepBody(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(char* buf, size_t len) override {
    if (pos_ == data_.size()) return net::ErrEOF();
    // With limit 10 the reader asks for up to 11 bytes. Step 64 then delivers an 11-byte body in
    // one read, while step 1 uses up the limit first and goes over it on the eleventh read.
    size_t n = std::min({len, step_, data_.size() - pos_});
    data_.copy(buf, n, pos_);
    pos_ += n;
    return n;
  }
  Error Close() override {
    closed = true;
    return {};
  }
  bool closed = false;

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

class Notified final : public testsupport::ResponseRecorder, public BodyLimitNotifier {
 public:
  void RequestBodyTooLarge() override { count++; }
  int count = 0;
};

TEST(BodyLimit, ReadsUpToTheLimit) {
  struct Case {
    size_t body;
    int64_t limit;
    size_t step;
    bool over;
  } cases[] = {
      {10, 10, 64, false},  // exactly the limit
      {10, 10, 3, false},
      {11, 10, 64, true},   // one byte over, in one read
      {11, 10, 1, true},    // one byte over, read by byte
      {100, 10, 4, true},
      {0, 0, 64, false},
      {1, 0, 64, true},
      {5, -1, 64, true},    // a negative limit allows nothing
  };
  for (const Case& c : cases) {
    std::string data(c.body, 'x');
    Notified w;
    testsupport::PassThroughWriter wrapped(w);
    auto inner = std::make_shared<StepBody>(data, c.step);
    auto body = MaxBytesReader(&wrapped, inner, c.limit);
    std::string got;
    Error err = ReadAll(*body, got);
    std::string label = std::to_string(c.body) + "/" + std::to_string(c.limit) + "/" + std::to_string(c.step);
    EXPECT_EQ(static_cast<bool>(err), c.over) << label;
    // The limit is raised to at least 0 before the cast; -1 cast to size_t would be huge and the
    // expected size would become the whole 5 bytes.
    EXPECT_EQ(got.size(), std::min<size_t>(c.body, static_cast<size_t>(std::max<int64_t>(c.limit, 0)))) << label;
    EXPECT_EQ(w.count, c.over ? 1 : 0) << label;
    if (c.over) {
      EXPECT_EQ(err.Message(), "http: request body too large") << label;
      const MaxBytesError* d = errors::As<MaxBytesError>(err);
      ASSERT_NE(d, nullptr) << label;
      EXPECT_EQ(d->limit, c.limit) << label;
      // The error stays; the writer is told once.
      char b[8];
      // Answered from the stored error, without another read of the inner body.
      auto again = body->Read(b, sizeof b);
      EXPECT_FALSE(again.ok());
      EXPECT_EQ(w.count, 1) << label;
    }
    EXPECT_FALSE(body->Close());
    EXPECT_TRUE(inner->closed);
  }
}

TEST(BodyLimit, WithoutWriterOrNotifier) {
  testsupport::ResponseRecorder plain;
  // Both writers take a path that notifies nobody, and the 3 bytes that fit still arrive before
  // the error.
  for (ResponseWriter* w : {static_cast<ResponseWriter*>(nullptr), static_cast<ResponseWriter*>(&plain)}) {
    auto body = MaxBytesReader(w, std::make_shared<StepBody>("abcdef", 64), 3);
    std::string got;
    Error err = ReadAll(*body, got);
    EXPECT_EQ(got, "abc");
    EXPECT_NE(errors::As<MaxBytesError>(err), nullptr);
  }
}

// The limit passed to ReadAll must carry the same detail type, here with no limiting body around
// the source.
TEST(BodyLimit, ReadAllLimitGivesTheSameError) {
  StepBody body("abcdef", 64);
  std::string got;
  Error err = ReadAll(body, got, 4);
  const MaxBytesError* d = errors::As<MaxBytesError>(err);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->limit, 4);
}

}  // namespace
}  // namespace http
