#include "platform/http/feature_cast.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/http/body_splice.h"
#include "platform/http/file_sender.h"
#include "platform/testsupport/response_recorder.h"

namespace http {
namespace {

// Writers whose features lie at different places in the object: after another
// base, below a virtual base, in a different order, or nowhere.
struct Padding {
  virtual ~Padding() = default;
  char bytes[40] = {};
};
class LaterSender final : public Padding, public testsupport::ResponseRecorder, public FileSender {
 public:
  Result<int64_t> SendFile(int, int64_t, int64_t len) override { return len; }
};
class VirtualBaseSender : public virtual testsupport::ResponseRecorder, public virtual FileSender {
 public:
  Result<int64_t> SendFile(int, int64_t, int64_t len) override { return len; }
};
class DerivedVirtualSender final : public Padding, public VirtualBaseSender {};
class SplicerFirst final : public BodySplicer, public Padding, public testsupport::ResponseRecorder {
 public:
  net::SpliceResult SpliceBody(net::Conn&, int64_t) override { return {}; }
};
class BothFeatures final : public testsupport::ResponseRecorder, public FileSender, public BodySplicer {
 public:
  Result<int64_t> SendFile(int, int64_t, int64_t len) override { return len; }
  net::SpliceResult SpliceBody(net::Conn&, int64_t) override { return {}; }
};
class PlainWriter final : public testsupport::ResponseRecorder {};
class OtherPlainWriter final : public Padding, public testsupport::ResponseRecorder {};

// The remembered answers are the cast's, for each type, each object of it and
// each target, as types come and go (more of them than are remembered at once).
TEST(FeatureCast, GivesWhatTheCastGives) {
  LaterSender later_a, later_b;
  DerivedVirtualSender virt_a, virt_b;
  SplicerFirst splicer;
  BothFeatures both_a, both_b;
  PlainWriter plain_a, plain_b;
  OtherPlainWriter other;
  std::vector<ResponseWriter*> writers = {&later_a, &virt_a, &plain_a, &other,   &splicer, &both_a,
                                          &later_b, &virt_b, &plain_b, &later_a, &other,   &both_b};
  for (int round = 0; round < 3; round++) {
    for (size_t i = 0; i < writers.size(); i++) {
      ResponseWriter& w = *writers[i];
      // Asked twice: the second time from what was remembered.
      for (int again = 0; again < 2; again++) {
        EXPECT_EQ(FeatureCast<FileSender>(w), dynamic_cast<FileSender*>(&w)) << "round " << round << ", writer " << i;
        EXPECT_EQ(AsFileSender(w), dynamic_cast<FileSender*>(&w)) << "round " << round << ", writer " << i;
        EXPECT_EQ(AsBodySplicer(w), dynamic_cast<BodySplicer*>(&w)) << "round " << round << ", writer " << i;
      }
    }
  }
  // A feature found so works.
  ASSERT_NE(AsFileSender(virt_b), nullptr);
  Result<int64_t> n = AsFileSender(virt_b)->SendFile(-1, 0, 7);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 7);
}

}  // namespace
}  // namespace http
