#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "modules/quarnhttp/request_state.h"
#include "modules/quarnhttp/reverseproxy/body.h"
#include "modules/quarnhttp/reverseproxy/reverseproxy.h"
#include "platform/net/conn.h"

namespace reverseproxy {
namespace {

// Records the writes and flushes the proxy makes, in order.
class EventWriter final : public http::ResponseWriter, public http::Flusher {
 public:
  http::Header& Header() override { return header; }
  Result<size_t> Write(std::string_view d) override {
    events.push_back("W:" + std::string(d));
    return d.size();
  }
  void WriteHeader(int) override {}
  Error FlushError() override {
    events.push_back("F");
    return {};
  }
  http::Header header;
  std::vector<std::string> events;
};

// Gives its chunks in turn; after chunk i, whether the next read would return
// at once is ready[i].
class ChunkBody : public http::Body {
 public:
  ChunkBody(std::vector<std::string> chunks, std::vector<bool> ready)
      : chunks_(std::move(chunks)), ready_(std::move(ready)) {}
  Result<size_t> Read(char* buf, size_t len) override {
    if (next_ >= chunks_.size()) return net::ErrEOF();
    const std::string& c = chunks_[next_++];
    size_t n = std::min(len, c.size());
    std::memcpy(buf, c.data(), n);
    return n;
  }
  bool ReadyAfterLast() const { return next_ > 0 && ready_[next_ - 1]; }

 private:
  std::vector<std::string> chunks_;
  std::vector<bool> ready_;
  size_t next_ = 0;
};

class ReadyChunkBody final : public ChunkBody, public ReadyBody {
 public:
  using ChunkBody::ChunkBody;
  bool ReadReady() const override { return ReadyAfterLast(); }
};

// A response of unknown length is flushed after every write, except where the
// body says its next read returns at once: that write goes out with the next one
// or with the end of the response.
TEST(CopyResponse, FlushesOnlyBeforeReadsThatWait) {
  struct Case {
    std::string name;
    bool ready_body;
    int64_t content_length;
    std::vector<std::string> chunks;
    std::vector<bool> ready;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"all in memory", true, -1, {"a", "b"}, {true, true}, {"W:a", "W:b"}},
      {"every read waits", true, -1, {"a", "b"}, {false, false}, {"W:a", "F", "W:b", "F"}},
      {"mixed", true, -1, {"a", "b", "c"}, {true, false, true}, {"W:a", "W:b", "F", "W:c"}},
      {"a body that cannot tell", false, -1, {"a", "b"}, {true, true}, {"W:a", "F", "W:b", "F"}},
      {"known length", true, 2, {"a", "b"}, {false, false}, {"W:a", "W:b"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Handler h;
    EventWriter w;
    http::Request req;
    http::Response res;
    res.status_code = 200;
    res.content_length = tc.content_length;
    res.body = tc.ready_body ? std::shared_ptr<http::Body>(std::make_shared<ReadyChunkBody>(tc.chunks, tc.ready))
                             : std::make_shared<ChunkBody>(tc.chunks, tc.ready);
    ASSERT_FALSE(
        h.finalizeResponse(w, req, res, quarnhttp::GetReplacer(req), std::chrono::steady_clock::now(), logger::Logger()));
    EXPECT_EQ(w.events, tc.want);
  }
}

}  // namespace
}  // namespace reverseproxy
