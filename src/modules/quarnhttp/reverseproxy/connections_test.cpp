/*
 * Checks the masking arithmetic, the close frame's bytes, the frame boundary tracking, the write
 * lock and the connection registry. The pure functions are compared with expectations worked out
 * byte by byte. The rest mostly runs over connected pairs: the code under test gets `near`, and
 * the test reads `far` as the peer, to see which bytes came and whether the stream ended or merely
 * stayed quiet. A fake connection whose writes block covers the stalled peer. Several tests run on
 * real clocks, so their delays and read windows depend on each other and must be changed together.
 */
#include "modules/quarnhttp/reverseproxy/connections.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/socket.h"
#include "platform/testsupport/tcp_pair.h"

namespace reverseproxy {
namespace {

using namespace std::chrono_literals;

using Pair = testsupport::TcpPair;
Pair MakePair() { return testsupport::MakeTcpPair(); }

// Everything the peer receives until EOF, or until the deadline (timedOut set).
std::string ReadAll(net::Conn& c, std::chrono::milliseconds within, bool* timedOut = nullptr) {
  (void)c.SetReadDeadline(net::Clock::now() + within);
  std::string got;
  char buf[256];
  if (timedOut) *timedOut = false;
  for (;;) {
    auto r = c.Read(buf, sizeof buf);
    if (!r.ok()) {
      // Only a timeout sets the flag. Any other error counts as the end of the stream, so callers
      // can tell "still open" from "closed".
      if (timedOut && net::IsTimeout(r.error())) *timedOut = true;
      return got;
    }
    if (*r == 0) return got;
    got.append(buf, *r);
  }
}

TEST(MaskBytes, FollowsTheByteRuleFromAnyPosition) {
  const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
  uint8_t two[2] = {0, 0};
  // Position 3 takes key[3] = 0x44, then wraps to key[0] = 0x11; the returned position is (3 + 2)
  // mod 4 = 1.
  EXPECT_EQ(maskBytes(key, 3, two, 2), 1);
  EXPECT_EQ(two[0], 0x44);
  EXPECT_EQ(two[1], 0x11);

  // Long ranges take the eight-byte path; every start offset and position must
  // give what the byte rule gives, and masking twice restores the data.
  std::vector<uint8_t> base(100);
  // The step 7 is odd, so the 100 values all differ modulo 256 and a misplaced byte shows up.
  for (size_t i = 0; i < base.size(); i++) base[i] = static_cast<uint8_t>(i * 7 + 3);
  for (size_t off = 0; off < 8; off++) {
    for (int pos = 0; pos < 4; pos++) {
      // 15 and 16 lie on either side of the threshold for the eight-byte path, while 17, 33 and 91
      // leave various tails. The largest range, offset 7 plus 91, ends at 98 and stays inside the
      // 100 bytes.
      for (size_t n : {0u, 1u, 15u, 16u, 17u, 33u, 91u}) {
        std::vector<uint8_t> buf = base;
        int end = maskBytes(key, pos, buf.data() + off, n);
        EXPECT_EQ(end, static_cast<int>((pos + n) % 4));
        for (size_t i = 0; i < n; i++) {
          ASSERT_EQ(buf[off + i], base[off + i] ^ key[(pos + i) % 4]) << off << " " << pos << " " << n << " " << i;
        }
        // Bytes after the range must be untouched, which catches an eight-byte step that runs past
        // n.
        for (size_t i = n; i + off < buf.size(); i++) ASSERT_EQ(buf[off + i], base[off + i]);
        // XOR undoes itself only if the second pass starts at the same key position.
        maskBytes(key, pos, buf.data() + off, n);
        EXPECT_EQ(buf, base);
      }
    }
  }
}

TEST(CloseFrame, UnmaskedTowardsClientsMaskedTowardsUpstreams) {
  uint8_t f[8];
  ASSERT_EQ(buildCloseFrame(f, false), 4u);
  EXPECT_EQ(std::vector<uint8_t>(f, f + 4), (std::vector<uint8_t>{0x88, 0x02, 0x03, 0xE9}));

  uint8_t g[8];
  ASSERT_EQ(buildCloseFrame(f, true), 8u);
  ASSERT_EQ(buildCloseFrame(g, true), 8u);
  EXPECT_EQ(f[0], 0x88);
  EXPECT_EQ(f[1], 0x82);
  // Unmasks a copy of the payload. It starts at key position 0, because the key position counts
  // from the first payload byte and not from the start of the frame.
  uint8_t payload[2] = {f[6], f[7]};
  maskBytes(f + 2, 0, payload, 2);
  EXPECT_EQ(payload[0], 0x03);
  EXPECT_EQ(payload[1], 0xE9);
  // Fresh keys per frame (equal by chance once in 2^32).
  EXPECT_NE(std::memcmp(f + 2, g + 2, 4), 0);
}

// Builds one whole binary frame, using the shortest length form that fits: 300 becomes 126, 0x01,
// 0x2C. With masked set, the mask bit and a key are present but the payload is left as plain
// filler; that is enough for the tracker, which counts payload bytes and never looks at them.
std::vector<uint8_t> Frame(bool masked, size_t len) {
  std::vector<uint8_t> f{0x82};
  uint8_t m = masked ? 0x80 : 0;
  if (len < 126) {
    f.push_back(static_cast<uint8_t>(m | len));
  } else if (len < 65536) {
    f.push_back(m | 126);
    f.push_back(static_cast<uint8_t>(len >> 8));
    f.push_back(static_cast<uint8_t>(len));
  } else {
    f.push_back(m | 127);
    // Eight bytes, highest first: 70000 ends in 0x01, 0x11, 0x70 after five zero bytes. The length
    // is widened first because shifting by 56 needs a 64-bit operand.
    for (int i = 7; i >= 0; i--) f.push_back(static_cast<uint8_t>(static_cast<uint64_t>(len) >> (8 * i)));
  }
  if (masked) f.insert(f.end(), {1, 2, 3, 4});
  f.insert(f.end(), len, 0x5a);
  return f;
}

TEST(WsFrameTracker, FollowsFramesSplitAnywhere) {
  struct Case {
    const char* name;
    bool masked;
    size_t len;
  };
  const Case cases[] = {{"empty payload", false, 0},     {"short", false, 5},
                        {"16-bit length", true, 300},   {"64-bit length", false, 70000},
                        {"masked short", true, 125},    {"masked 64-bit", true, 65536}};
  for (const Case& c : cases) {
    std::vector<uint8_t> two = Frame(c.masked, c.len);
    // The second frame has the opposite masking, so its header size differs (2 or 6 bytes) and
    // header state left over from the first frame would throw the tracker off.
    std::vector<uint8_t> second = Frame(!c.masked, 3);
    two.insert(two.end(), second.begin(), second.end());
    size_t firstEnd = two.size() - second.size();
    // Every split point: the boundary is seen exactly between the frames and at the end.
    for (size_t cut : {size_t{1}, size_t{2}, firstEnd - 1, firstEnd, firstEnd + 1, two.size() - 1}) {
      if (cut == 0 || cut >= two.size()) continue;
      wsFrameTracker t;
      t.Feed(two.data(), cut);
      // With the empty payload the first frame is just 2 bytes, so a cut at 2 is a boundary; with
      // 5 payload bytes the same cut leaves the whole payload outstanding.
      EXPECT_EQ(t.AtBoundary(), cut == firstEnd) << c.name << " cut " << cut;
      t.Feed(two.data() + cut, two.size() - cut);
      EXPECT_TRUE(t.AtBoundary()) << c.name << " cut " << cut;
    }
    // Byte by byte.
    wsFrameTracker b;
    // Chunks of one byte never hold a whole header, so each header has to be gathered in the
    // tracker's own buffer.
    for (size_t i = 0; i < two.size(); i++) {
      b.Feed(two.data() + i, 1);
      EXPECT_EQ(b.AtBoundary(), i + 1 == firstEnd || i + 1 == two.size()) << c.name << " byte " << i;
    }
  }
}

// The copy task's write lock: the close frame only tries it, a chunk's write
// waits until the close frame holding it is out.
TEST(SideLock, TryFailsWhileHeldAndLockWaitsForTheHolder) {
  sideLock l;
  ASSERT_TRUE(l.try_lock());
  EXPECT_FALSE(l.try_lock());
  std::atomic<bool> got{false};
  std::thread other([&] {
    std::lock_guard lk(l);
    got = true;
  });
  // Gives the other thread time to reach the lock. If it is slow to start, the check below still
  // passes, so a busy machine causes no false failure.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load());
  // Must come before the join: the other thread polls until the flag is released.
  l.unlock();
  other.join();
  EXPECT_TRUE(got.load());
  // Released by the other thread's guard.
  EXPECT_TRUE(l.try_lock());
  l.unlock();
}

TEST(CloseFrame, WaitsForTheFrameBeingWrittenToEnd) {
  Pair p = MakePair();
  sideWriter side;
  side.track = true;
  std::vector<uint8_t> f = Frame(false, 10);
  // Five bytes are the 2-byte header and 3 of the 10 payload bytes, so 7 remain. Only the tracker
  // sees them; nothing has gone to the connection yet.
  side.frames.Feed(f.data(), 5);  // a frame half written
  // Past the deadline nothing is written.
  EXPECT_TRUE(writeCloseBetweenFrames(*p.near, side, false, net::Clock::now() + 50ms));
  // The rest arrives meanwhile: the close frame follows it.
  std::thread rest([&] {
    std::this_thread::sleep_for(100ms);
    // Held over both the write and the tracker update, as the copy task would, so the close frame
    // cannot get in between them.
    std::lock_guard lk(side.mu);
    (void)p.near->Write(reinterpret_cast<const char*>(f.data()), f.size());
    side.frames.Feed(f.data() + 5, f.size() - 5);
  });
  // An Error tests true when it holds a failure, so false here means the close frame was written.
  EXPECT_FALSE(writeCloseBetweenFrames(*p.near, side, false, net::Clock::now() + 2s));
  rest.join();
  (void)p.near->Close();
  std::string got = ReadAll(*p.far, 2s);
  // Exactly one close frame after the data also shows that the attempt that ran out of time wrote
  // nothing.
  EXPECT_EQ(got, std::string(reinterpret_cast<const char*>(f.data()), f.size()) + std::string("\x88\x02\x03\xE9", 4));
}

TEST(ConnRegistry, CloseAllSendsFramesThenClosesAndKeepsEntries) {
  auto reg = std::make_shared<ConnRegistry>(logger::Logger());
  Pair client = MakePair(), upstream = MakePair(), plain = MakePair();
  auto c = client.near, u = upstream.near;
  auto delC = reg->Register(c, [c](net::Deadline) { return writeCloseControl(*c, false); });
  auto delU = reg->Register(u, [u](net::Deadline) { return writeCloseControl(*u, true); });
  // A null graceful close skips the frame step; CloseAll then only closes the connection.
  auto delP = reg->Register(plain.near, nullptr);
  EXPECT_EQ(reg->Size(), 3u);

  EXPECT_FALSE(reg->CloseAll());
  EXPECT_EQ(ReadAll(*client.far, 2s), std::string("\x88\x02\x03\xE9", 4));
  std::string up = ReadAll(*upstream.far, 2s);
  ASSERT_EQ(up.size(), 8u);
  uint8_t key[4], pl[2] = {static_cast<uint8_t>(up[6]), static_cast<uint8_t>(up[7])};
  std::memcpy(key, up.data() + 2, 4);
  maskBytes(key, 0, pl, 2);
  EXPECT_EQ(pl[0], 0x03);
  EXPECT_EQ(pl[1], 0xE9);
  bool timedOut = true;
  EXPECT_EQ(ReadAll(*plain.far, 2s, &timedOut), "");  // a non-WebSocket upgrade: only the close
  EXPECT_FALSE(timedOut);

  // CloseAll works on a snapshot and removes nothing; the entries go when their delete functions
  // are called.
  EXPECT_EQ(reg->Size(), 3u);
  delC();
  delU();
  delP();
  EXPECT_EQ(reg->Size(), 0u);
}

TEST(ConnRegistry, DelayedCleanupClosesAfterTheDelay) {
  auto reg = std::make_shared<ConnRegistry>(logger::Logger());
  Pair p = MakePair();
  auto del = reg->Register(p.near, nullptr);
  EXPECT_FALSE(reg->Cleanup(timeutil::Duration(std::chrono::milliseconds(600))));
  EXPECT_TRUE(reg->TimerPending());
  bool timedOut = false;
  // The 300 ms window ends well before the 600 ms delay, so the read has to time out.
  ReadAll(*p.far, 300ms, &timedOut);
  EXPECT_TRUE(timedOut) << "closed before the delay";
  auto t0 = std::chrono::steady_clock::now();
  ReadAll(*p.far, 3s, &timedOut);
  EXPECT_FALSE(timedOut) << "not closed after the delay";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  del();
}

TEST(ConnRegistry, DelayedCleanupArmsNothingWhenEmptyAndStopsWhenTheLastGoes) {
  auto reg = std::make_shared<ConnRegistry>(logger::Logger());
  EXPECT_FALSE(reg->Cleanup(timeutil::Duration(std::chrono::minutes(5))));
  EXPECT_FALSE(reg->TimerPending());

  Pair p = MakePair();
  auto del = reg->Register(p.near, nullptr);
  EXPECT_FALSE(reg->Cleanup(timeutil::Duration(std::chrono::milliseconds(300))));
  EXPECT_TRUE(reg->TimerPending());
  // Removing the last entry is what stops the timer.
  del();
  EXPECT_FALSE(reg->TimerPending());
  // The stopped timer must not close the connection later.
  bool timedOut = false;
  // Waits past the 300 ms delay. The pair still holds the connection, so dropping the entry does
  // not end the stream and a timeout means that nobody closed it.
  ReadAll(*p.far, 700ms, &timedOut);
  EXPECT_TRUE(timedOut);
}

TEST(ConnRegistry, ImmediateCleanupClosesAtOnce) {
  auto reg = std::make_shared<ConnRegistry>(logger::Logger());
  Pair p = MakePair();
  auto del = reg->Register(p.near, nullptr);
  EXPECT_FALSE(reg->Cleanup(timeutil::Duration()));
  EXPECT_FALSE(reg->TimerPending());
  bool timedOut = true;
  ReadAll(*p.far, 2s, &timedOut);
  EXPECT_FALSE(timedOut);
  del();
}

// A connection whose peer reads nothing: every write blocks until the write
// deadline (or the close).
class StalledConn final : public net::Conn {
 public:
  Result<size_t> Read(char*, size_t) override { return net::ErrEOF(); }
  Result<size_t> Write(const char*, size_t) override {
    std::unique_lock lk(mu_);
    // A default deadline means none is set, in which case only a close ends the write.
    auto until = [&] { return closed_ || (deadline_ != net::Deadline{} && net::Clock::now() >= deadline_); };
    // The condition is checked again after each wake-up, because SetWriteDeadline may have moved
    // the deadline during the wait. Waiting releases mu_, so that call and Close can get in.
    while (!until()) {
      if (deadline_ == net::Deadline{}) {
        cv_.wait(lk);
      } else {
        cv_.wait_until(lk, deadline_);
      }
    }
    return closed_ ? net::ErrClosed() : net::ErrDeadlineExceeded();
  }
  Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  Error CloseWrite() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(net::Deadline t) override { return SetWriteDeadline(t); }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline t) override {
    std::lock_guard lk(mu_);
    deadline_ = t;
    // Wakes a write already blocked, so that it waits by the new deadline.
    cv_.notify_all();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  net::Deadline deadline_{};
  bool closed_ = false;
};

TEST(ConnRegistry, APeerThatReadsNothingCannotHoldCloseAll) {
  auto reg = std::make_shared<ConnRegistry>(logger::Logger());
  Pair fine = MakePair();
  auto s = std::make_shared<StalledConn>();
  auto f = fine.near;
  // The callback ignores the deadline it is given; the write ends because CloseAll has set the
  // same deadline on the connection beforehand.
  auto delS = reg->Register(s, [s](net::Deadline) { return writeCloseControl(*s, false); });
  auto delF = reg->Register(f, [f](net::Deadline) { return writeCloseControl(*f, false); });
  auto t0 = std::chrono::steady_clock::now();
  Error e = reg->CloseAll();
  auto took = std::chrono::steady_clock::now() - t0;
  // CloseAll keeps the first error, and the frames come before the closes, so the timeout is the
  // one reported.
  EXPECT_TRUE(net::IsTimeout(e)) << e.Message();  // the stalled frame's write ran out of time
  EXPECT_LT(took, ConnRegistry::kCloseFrameTimeout + 2s);
  // The other peer got its frame and its close all the same.
  EXPECT_EQ(ReadAll(*fine.far, 2s), std::string("\x88\x02\x03\xE9", 4));
  delS();
  delF();
}

// The two sides of an upgrade are two entries: closing one ends the copy, which can
// end the other side's stream, so no connection may close before every close frame
// is written, whichever order the entries come in.
TEST(ConnRegistry, EveryCloseFrameGoesOutBeforeAnyConnectionCloses) {
  auto reg = std::make_shared<ConnRegistry>(logger::Logger());
  std::vector<Pair> pairs;
  for (int i = 0; i < 4; i++) pairs.push_back(MakePair());
  std::vector<std::function<void()>> dels;
  std::atomic<int> closed_before_frame{0};
  for (Pair& p : pairs) {
    auto c = p.near;
    dels.push_back(reg->Register(c, [c, &pairs, &closed_before_frame](net::Deadline) {
      // A closed connection refuses writes: any other side closed already shows.
      for (Pair& other : pairs) {
        // An empty write serves as a probe that adds no bytes to the stream. Each of the 4
        // callbacks probes the 3 other connections.
        if (other.near != c && !other.near->Write("", 0).ok()) closed_before_frame++;
      }
      return writeCloseControl(*c, false);
    }));
  }
  EXPECT_FALSE(reg->CloseAll());
  EXPECT_EQ(closed_before_frame.load(), 0);
  for (Pair& p : pairs) EXPECT_EQ(ReadAll(*p.far, 2s), std::string("\x88\x02\x03\xE9", 4));
  for (auto& d : dels) d();
}

}  // namespace
}  // namespace reverseproxy
