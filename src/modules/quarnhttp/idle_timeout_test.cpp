/*
 * Tests the timeout arithmetic on fixed time points, then the reader and writer wrappers over an
 * in-memory writer that records the deadlines set on it, and last both wrappers on a local HTTP
 * server with a Python client. In the recording tests the order and number of recorded deadlines
 * are the evidence: a read or write arms one, and a clear or a return to the ceiling adds another
 * entry. A deadline that follows from given values is compared exactly; one that depends on the
 * wrapper's own clock reading is compared with a tolerance. The scripted body and the recording
 * writer do not enforce deadlines, so a read can succeed there under one that is already past.
 */
#include "modules/quarnhttp/idle_timeout.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/h1_server.h"
#include "platform/logger/encoder.h"
#include "platform/logger/logger.h"
#include "platform/logger/writer.h"
#include "platform/testsupport/command.h"
#include "platform/testsupport/http_test_server.h"
#include "platform/testsupport/pass_through_writer.h"
#include "platform/testsupport/temp_dir.h"

namespace quarnhttp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The default time point stands for "no deadline". The sink's helpers also report it when nothing
// was recorded yet, so tests that must tell a clear from no call look at the number of entries
// too.
constexpr net::Deadline kNone{};

// ---- the arithmetic ----

TEST(IdleDeadlineTest, Next) {
  // Start and now lie 30 s apart so that an allowance counted from the wrong one shows. A 10 s
  // idle timeout must give start + 40 s, while 20000 bytes at 1000 B/s with 5 s of slack give
  // start + 25 s, which is already before now.
  const net::Deadline start = net::Clock::now();
  const net::Deadline now = start + seconds(30);
  struct Case {
    std::string name;
    IdleDeadline d;
    net::Deadline want;
  };
  // The initializers follow the field order: Start, Timeout, MinRate, HardDeadline, transferred.
  // In the "divides down" case 10 bytes at 3 B/s are 3.333... s, cut to whole nanoseconds; a
  // whole-second division would give 3 s. In "hard deadline caps rate" the rate alone would allow
  // 1000 + 5 s, so the 60 s limit wins.
  std::vector<Case> cases = {
      {"idle only moves with now", {start, seconds(10), 0, kNone, 5000}, now + seconds(10)},
      {"negative rate is none", {start, seconds(10), -5, kNone, 5000}, now + seconds(10)},
      {"min rate follows bytes", {start, seconds(5), 1000, kNone, 20000}, start + seconds(25)},
      {"min rate, nothing moved", {start, seconds(5), 1000, kNone, 0}, start + seconds(5)},
      {"min rate divides down", {start, seconds(0), 3, kNone, 10}, start + std::chrono::nanoseconds(3333333333)},
      {"hard deadline caps idle", {start, seconds(10), 0, start + seconds(35), 0}, start + seconds(35)},
      {"hard deadline caps rate", {start, seconds(5), 1, start + seconds(60), 1000}, start + seconds(60)},
      {"hard deadline later than idle", {start, seconds(10), 0, now + seconds(60), 0}, now + seconds(10)},
      // 20 GB at 1 MB/s: 20000 s. transferred * 1e9 does not fit in 64 bits here.
      {"large transfer exact", {start, seconds(5), 1000000, kNone, 20000000000}, start + seconds(20005)},
      {"large transfer capped", {start, seconds(5), 1000000, start + seconds(7200), 20000000000},
       start + seconds(7200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.d.Next(now), c.want);
  }
}

TEST(IdleDeadlineTest, HugeAllowanceStaysInTheFuture) {
  // The smallest value is chosen near the edge: 9300000000 s is 9.3e18 ns, just over the largest
  // signed 64-bit number (about 9.22e18). A wrapped result would land in the past and cut a
  // healthy transfer.
  const net::Deadline now = net::Clock::now();
  // 10 GB at 1 byte per second: far beyond what the clock can hold.
  for (int64_t transferred : {int64_t{9300000000}, int64_t{10000000000}, INT64_MAX}) {
    SCOPED_TRACE(transferred);
    IdleDeadline d{now, seconds(1), 1, kNone, transferred};
    // A bound of one year is enough, since it leaves open which far-away value the saturation
    // picks.
    EXPECT_GT(d.Next(now), now + std::chrono::hours(24 * 365));
  }
}

TEST(IdleDeadlineTest, OverrideAndRestore) {
  const net::Deadline start = net::Clock::now();
  IdleDeadline d{start, seconds(10), 100, start + seconds(600), 4000};
  const net::Deadline at = start + seconds(20);
  // The override starts 20 s into the old allowance. Those 20 s stay charged to the old allowance
  // after the restore; only the override's own length is forgiven.
  IdleOverride rec = d.Override(seconds(3), 0, at);
  EXPECT_EQ(d.Start, at);
  EXPECT_EQ(d.Timeout.ns, timeutil::Duration(seconds(3)).ns);
  EXPECT_EQ(d.MinRate, 0);
  EXPECT_EQ(d.transferred, 0);
  EXPECT_EQ(d.HardDeadline, start + seconds(600));
  d.transferred = 999;  // moved under the override: not counted after
  // The override lasted 7 s, so the old start moves from start to start + 7 s. Restoring works
  // from the record alone, which is why the 999 bytes set on d have no effect.
  IdleDeadline back = IdleDeadline::Restore(rec, at + seconds(7));
  EXPECT_EQ(back.Start, start + seconds(7));
  EXPECT_EQ(back.Timeout.ns, timeutil::Duration(seconds(10)).ns);
  EXPECT_EQ(back.MinRate, 100);
  EXPECT_EQ(back.transferred, 4000);
  // The old allowance resumes where it left: 4000 B at 100 B/s = 40 s, plus 10 s.
  EXPECT_EQ(back.Next(at + seconds(7)), start + seconds(7 + 40 + 10));
}

// ---- the wrappers, over a writer that records deadlines ----

class DeadlineSink : public http::ResponseWriter,
                     public http::ReadDeadlineSetter,
                     public http::WriteDeadlineSetter,
                     public http::Flusher,
                     public http::FileSender {
 public:
  http::Header& Header() override { return header; }
  // Stores the size of each chunk next to the deadline in force when it arrived, so a test can
  // match the two by index. An earlier clear shows up as kNone.
  Result<size_t> Write(std::string_view d) override {
    std::lock_guard lock(mu);
    writes.push_back(d.size());
    write_deadline_at_write.push_back(write_deadlines.empty() ? kNone : write_deadlines.back());
    body.append(d);
    return d.size();
  }
  void WriteHeader(int) override {}
  Error SetReadDeadline(net::Deadline t) override {
    std::lock_guard lock(mu);
    // Counted before the failure check: read_calls is the number of attempts, read_deadlines the
    // number of installs that succeeded.
    read_calls++;
    if (fail) return errors::New("deadlines not supported here");
    read_deadlines.push_back(t);
    return {};
  }
  Error SetWriteDeadline(net::Deadline t) override {
    std::lock_guard lock(mu);
    write_calls++;
    if (fail) return errors::New("deadlines not supported here");
    write_deadlines.push_back(t);
    return {};
  }
  Error FlushError() override {
    flushes++;
    return {};
  }
  // Tells the writer wrapper whether a deadline set now still limits what is sent after the
  // handler returned; a test switches it off to act as a stream where it does not.
  bool DeadlineBoundsFinalFlush() const override { return bounds_final_flush; }
  // Touches neither the descriptor nor the offset, so tests may pass 0 for both. It takes the full
  // length at once, which makes the recorded lengths equal to the wrapper's chunk sizes.
  Result<int64_t> SendFile(int, int64_t, int64_t len) override {
    std::lock_guard lock(mu);
    sendfiles.push_back(len);
    return len;
  }
  net::Deadline LastRead() {
    std::lock_guard lock(mu);
    return read_deadlines.empty() ? kNone : read_deadlines.back();
  }

  // Needed because one test reads the body on a second thread while the main thread sets and
  // inspects deadlines.
  std::mutex mu;
  bool fail = false;
  bool bounds_final_flush = true;
  http::Header header;
  std::string body;
  std::vector<size_t> writes;
  std::vector<net::Deadline> write_deadline_at_write;
  std::vector<int64_t> sendfiles;
  std::vector<net::Deadline> read_deadlines, write_deadlines;
  int read_calls = 0, write_calls = 0, flushes = 0;
};

// A body of fixed chunks; a chunk "" fails with the deadline error, and reads can be
// held until released (to act while a read is in progress).
class ScriptBody : public http::Body {
 public:
  explicit ScriptBody(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  // Reports that a read has begun before it waits on hold_, so a test can act at a moment when the
  // wrapper has armed its deadline and is blocked in the body. The wait gives up the mutex, which
  // lets Release() and Calls() proceed meanwhile.
  Result<size_t> Read(char* buf, size_t len) override {
    std::unique_lock lock(mu_);
    calls_++;
    in_read_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    in_read_ = false;
    // Past the last chunk the body reports the end on every further call; a wrapper that reads on
    // after the end is noticed through Calls().
    if (i_ >= chunks_.size()) return net::ErrEOF();
    // One read uses up one chunk even if len is smaller, so the scripts keep their chunks within
    // the caller's buffer.
    const std::string& c = chunks_[i_++];
    if (c.empty()) return net::ErrDeadlineExceeded();
    size_t n = std::min(len, c.size());
    std::memcpy(buf, c.data(), n);
    return n;
  }
  // Must come before the read starts. Otherwise the read runs straight through, resets in_read_,
  // and a following WaitInRead() may wait forever.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // Returns once a read is parked in the body. Relies on Hold() having been called, and leaves the
  // read blocked until Release().
  void WaitInRead() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return in_read_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> chunks_;
  size_t i_ = 0;
  bool hold_ = false;
  bool in_read_ = false;
  int calls_ = 0;
};

// Gathers encoded log records in one string that tests search for substrings. The logger and the
// test share ownership, so the text can be read after the wrapper has logged.
class CaptureWriter : public logger::Writer {
 public:
  Error Write(std::string_view p) override {
    std::lock_guard lock(mu);
    out.append(p);
    return {};
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return out;
  }
  std::mutex mu;
  std::string out;
};

// Enabled down to debug level, so the tests do not depend on the level at which the wrappers
// report an unsupported deadline.
logger::Logger DebugLogger(std::shared_ptr<CaptureWriter> w) {
  return logger::Logger(logger::NewIOCore(logger::NewJSONEncoder(logger::EncoderConfig{}), w, logger::Level::kDebug));
}

// Two seconds either way absorb the delay between the wrapper's clock reading and the test's, and
// are still small against the 10 s and 300 s timeouts compared with it.
bool Near(net::Deadline got, net::Deadline want) { return got >= want - seconds(2) && got <= want + seconds(2); }

TEST(IdleTimeoutReaderTest, ArmsPerReadAndKeepsTheFirstError) {
  DeadlineSink sink;
  auto body = std::make_shared<ScriptBody>(std::vector<std::string>{"ab", "cd"});
  const net::Deadline start = net::Clock::now();
  // The last two arguments are drain_deadline and clear_between_reads. With clearing off, a
  // successful read leaves exactly one entry in the sink, its own arm.
  IdleTimeoutReader r(body, sink, {start, seconds(10), 0, kNone, 0}, nullptr, false, false);
  char buf[8];
  ASSERT_TRUE(r.Read(buf, sizeof buf).ok());
  ASSERT_EQ(sink.read_deadlines.size(), 1u);
  EXPECT_TRUE(Near(sink.read_deadlines[0], net::Clock::now() + seconds(10)));
  ASSERT_TRUE(r.Read(buf, sizeof buf).ok());
  EXPECT_EQ(r.DeadlineCopy().transferred, 4);
  // The end: stored, and the deadline cleared.
  Result<size_t> end = r.Read(buf, sizeof buf);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(errors::Is(end.error(), net::ErrEOF()));
  EXPECT_EQ(sink.LastRead(), kNone);
  // The end of the body is kept as the terminal error: the next read must return it from the
  // wrapper without reaching the body, so the call count stays put.
  int calls = body->Calls();
  end = r.Read(buf, sizeof buf);
  EXPECT_TRUE(errors::Is(end.error(), net::ErrEOF()));
  EXPECT_EQ(body->Calls(), calls);  // not read again
}

TEST(IdleTimeoutReaderTest, MinRateCutsASlowBody) {
  // 1000 B/s with 5 s of slack: after 20000 bytes in 30 s the deadline (start + 25 s)
  // is already past.
  DeadlineSink sink;
  auto body = std::make_shared<ScriptBody>(std::vector<std::string>{"x"});
  // Backdating the start replaces a real 30 s wait. The expected deadline can then be compared
  // exactly, because under a minimum rate it depends on the start and the bytes, not on the
  // current time.
  const net::Deadline start = net::Clock::now() - seconds(30);
  IdleTimeoutReader r(body, sink, {start, seconds(5), 1000, kNone, 20000}, nullptr, false, false);
  char buf[8];
  ASSERT_TRUE(r.Read(buf, sizeof buf).ok());
  EXPECT_EQ(sink.read_deadlines.back(), start + seconds(25));
  EXPECT_LT(sink.read_deadlines.back(), net::Clock::now());
}

TEST(IdleTimeoutReaderTest, ReleasesBetweenReadsToTheCeiling) {
  struct Case {
    std::string name;
    net::Deadline hard;
    net::Deadline want_between;
  };
  const net::Deadline now = net::Clock::now();
  for (const Case& c : std::vector<Case>{{"no ceiling clears", kNone, kNone},
                                         {"hard deadline stays", now + seconds(60), now + seconds(60)}}) {
    SCOPED_TRACE(c.name);
    DeadlineSink sink;
    auto body = std::make_shared<ScriptBody>(std::vector<std::string>{"ab"});
    // Here clear_between_reads is on, so the time a handler spends between two reads is not
    // charged to the idle timeout.
    IdleTimeoutReader r(body, sink, {now, seconds(10), 0, c.hard, 0}, nullptr, false, true);
    char buf[8];
    ASSERT_TRUE(r.Read(buf, sizeof buf).ok());
    // The first entry is the idle deadline for the read, the second the release after it. The
    // release goes to the ceiling, not simply to none: the hard deadline has to hold while the
    // handler is busy as well.
    ASSERT_EQ(sink.read_deadlines.size(), 2u);
    EXPECT_EQ(sink.read_deadlines[1], c.want_between);
  }
}

TEST(IdleTimeoutReaderTest, HandlerDeadline) {
  const net::Deadline now = net::Clock::now();
  // Between reads: the handler's deadline is what stands.
  {
    DeadlineSink sink;
    auto body = std::make_shared<ScriptBody>(std::vector<std::string>{"ab", "cd"});
    IdleTimeoutReader r(body, sink, {now, seconds(10), 0, kNone, 0}, nullptr, false, false);
    // An Error converts to true when it holds an error, so ASSERT_FALSE here means the call
    // succeeded.
    ASSERT_FALSE(r.SetReadDeadline(now + seconds(3)));
    EXPECT_EQ(sink.LastRead(), now + seconds(3));
    // The next read's idle deadline is limited by it.
    char buf[8];
    ASSERT_TRUE(r.Read(buf, sizeof buf).ok());
    // The idle timeout alone would give about now + 10 s; the handler's now + 3 s is earlier and
    // wins.
    EXPECT_EQ(sink.read_deadlines[1], now + seconds(3));
  }
  // During a read: an earlier handler deadline shortens the running one; a later one
  // leaves it.
  {
    DeadlineSink sink;
    auto body = std::make_shared<ScriptBody>(std::vector<std::string>{"ab"});
    IdleTimeoutReader r(body, sink, {now, seconds(10), 0, kNone, 0}, nullptr, false, false);
    // Held before the thread starts, so the read is certain to stop inside the body.
    body->Hold();
    std::thread reader([&] {
      char buf[8];
      EXPECT_TRUE(r.Read(buf, sizeof buf).ok());
    });
    body->WaitInRead();
    // Arming comes before the read below, so once the body has been entered the idle deadline is
    // already recorded.
    net::Deadline idle = sink.LastRead();
    // A later deadline is accepted without an error but must not lengthen the running idle one, or
    // a handler could switch off the idle timeout for a read in progress.
    ASSERT_FALSE(r.SetReadDeadline(idle + seconds(30)));
    EXPECT_EQ(sink.LastRead(), idle);
    ASSERT_FALSE(r.SetReadDeadline(now + seconds(1)));
    EXPECT_EQ(sink.LastRead(), now + seconds(1));
    // The reader thread is still parked in the body; joining before the release would never
    // return.
    body->Release();
    reader.join();
  }
  // A failed install goes back to the handler and changes nothing.
  {
    DeadlineSink sink;
    sink.fail = true;
    auto body = std::make_shared<ScriptBody>(std::vector<std::string>{"ab"});
    IdleTimeoutReader r(body, sink, {now, seconds(10), 0, kNone, 0}, nullptr, false, false);
    // Reads go on without a deadline where none is supported, but a handler that asked for one
    // explicitly has to learn that it was not set.
    EXPECT_TRUE(r.SetReadDeadline(now + seconds(3)));
  }
}

TEST(IdleTimeoutReaderTest, UnsupportedIsLoggedOnceAndNotRetried) {
  DeadlineSink sink;
  sink.fail = true;
  auto capture = std::make_shared<CaptureWriter>();
  logger::Logger log = DebugLogger(capture);
  auto body = std::make_shared<ScriptBody>(std::vector<std::string>{"ab", "cd", "ef"});
  // With draining and clearing both on, three reads and HandlerDone() give several occasions to
  // touch the deadline. The single recorded attempt shows that the first failure stops all later
  // ones.
  IdleTimeoutReader r(body, sink, {net::Clock::now(), seconds(10), 0, kNone, 0}, &log, true, true);
  char buf[8];
  // A connection without deadline support still delivers its body: the failed arm is logged and
  // the read goes ahead.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(r.Read(buf, sizeof buf).ok());
  r.HandlerDone();
  EXPECT_EQ(sink.read_calls, 1);
  std::string text = capture->Text();
  EXPECT_NE(text.find("could not set read deadline"), std::string::npos) << text;
  EXPECT_NE(text.find("deadlines not supported here"), std::string::npos) << text;
}

TEST(IdleTimeoutReaderTest, HandlerDone) {
  const net::Deadline now = net::Clock::now();
  struct Case {
    std::string name;
    bool drain;
    std::vector<std::string> chunks;
    int reads;
    net::Deadline hard;
    bool want_armed_after;  // an idle deadline installed at the end
  };
  // In the second case one chunk and two reads bring the reader to the end of the body, so nothing
  // is left to drain and no deadline may linger. In the third, the hard deadline installed between
  // reads has to be removed as well.
  std::vector<Case> cases = {
      {"drain arms a final deadline", true, {"ab", "cd"}, 1, kNone, true},
      {"drain after a read error clears", true, {"ab"}, 2, kNone, false},
      {"no drain, ceiling cleared", false, {"ab", "cd"}, 1, now + seconds(60), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeadlineSink sink;
    auto body = std::make_shared<ScriptBody>(c.chunks);
    IdleTimeoutReader r(body, sink, {now, seconds(10), 0, c.hard, 0}, nullptr, c.drain, true);
    char buf[8];
    for (int i = 0; i < c.reads; i++) (void)r.Read(buf, sizeof buf);
    r.HandlerDone();
    if (c.want_armed_after) {
      EXPECT_TRUE(Near(sink.LastRead(), net::Clock::now() + seconds(10)));
    } else {
      EXPECT_EQ(sink.LastRead(), kNone);
    }
    // Finished: reads go on but arm nothing.
    size_t installs = sink.read_deadlines.size();
    // A repeated call must not arm again, and neither may a later read. The read gets the unread
    // "cd" in the first and third cases and the stored end in the second.
    r.HandlerDone();
    (void)r.Read(buf, sizeof buf);
    EXPECT_EQ(sink.read_deadlines.size(), installs);
  }
}

TEST(IdleTimeoutReaderTest, ExpiredDeadlineStaysForTheDrain) {
  // The body timed out; the drain must not get a cleared (endless) deadline.
  DeadlineSink sink;
  auto body = std::make_shared<ScriptBody>(std::vector<std::string>{""});
  // Far enough back that the deadline, start + 1 s + 0 bytes / 1000 B/s, passed 99 s ago. The
  // empty chunk then makes the body fail as a real timeout would.
  const net::Deadline long_ago = net::Clock::now() - seconds(100);
  IdleTimeoutReader r(body, sink, {long_ago, seconds(1), 1000, kNone, 0}, nullptr, true, false);
  char buf[8];
  Result<size_t> n = r.Read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(net::IsTimeout(n.error()));
  r.HandlerDone();
  // One entry means that neither the failed read nor HandlerDone() replaced the expired deadline.
  // A fresh one would give the stalled peer another full allowance.
  EXPECT_EQ(sink.read_deadlines.size(), 1u);
  EXPECT_EQ(sink.LastRead(), long_ago + seconds(1));
}

TEST(IdleTimeoutReaderTest, OverrideRearmsAndRestores) {
  DeadlineSink sink;
  auto body = std::make_shared<ScriptBody>(std::vector<std::string>{"abcd", "ef"});
  const net::Deadline start = net::Clock::now();
  IdleTimeoutReader r(body, sink, {start, seconds(10), 1000, kNone, 0}, nullptr, false, false);
  char buf[8];
  ASSERT_TRUE(r.Read(buf, sizeof buf).ok());  // armed, 4 bytes
  size_t before = sink.read_deadlines.size();
  RestoreFunc restore = r.Override(seconds(300), 0);
  // Clearing between reads is off, so the first read's deadline is still installed when the
  // override arrives. It is replaced at once instead of waiting for the next read.
  ASSERT_EQ(sink.read_deadlines.size(), before + 1);
  EXPECT_TRUE(Near(sink.LastRead(), net::Clock::now() + seconds(300)));
  ASSERT_TRUE(r.Read(buf, sizeof buf).ok());  // 2 bytes under the override
  restore();
  IdleDeadline d = r.DeadlineCopy();
  // Four, not six: the 2 bytes read under the override belong to the override's own count and are
  // dropped with it.
  EXPECT_EQ(d.transferred, 4);
  EXPECT_GE(d.Start, start);
  EXPECT_EQ(d.MinRate, 1000);
  // The resumed allowance is 4 bytes at 1000 B/s, which is 4 ms, plus the 10 s timeout, counted
  // from the shifted start.
  EXPECT_TRUE(Near(sink.LastRead(), d.Start + std::chrono::milliseconds(4) + seconds(10)));
}

// ---- writer ----

TEST(IdleTimeoutWriterTest, WritesInChunksEachWithAFreshDeadline) {
  struct Case {
    std::string name;
    size_t size;
    int64_t max_chunk;
    std::vector<size_t> want;
  };
  // A chunk size of 0 falls back to 65536, so 200000 bytes become three full chunks (196608) and a
  // rest of 3392. The empty write must still reach the writer below once, with size 0.
  std::vector<Case> cases = {
      {"default chunk", 200000, 0, {65536, 65536, 65536, 3392}},
      {"configured chunk", 10, 4, {4, 4, 2}},
      {"small write", 5, 0, {5}},
      {"empty write passes", 0, 0, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeadlineSink sink;
    IdleTimeoutWriter w(sink, sink, {net::Clock::now(), seconds(10), 0, kNone, 0}, c.max_chunk, nullptr, true);
    Result<size_t> n = w.Write(std::string(c.size, 'x'));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, c.size);
    EXPECT_EQ(sink.writes, c.want);
    EXPECT_EQ(w.Deadline().transferred, static_cast<int64_t>(c.size));
    // The empty write is left out because the number of deadlines it sets is not part of what is
    // promised here.
    if (c.size > 0) {
      // One deadline per chunk, then the clear.
      EXPECT_EQ(sink.write_deadlines.size(), c.want.size() + 1);
      EXPECT_EQ(sink.write_deadlines.back(), kNone);
      // Together with the count above, this shows the clear comes once after the last chunk and
      // not between chunks.
      for (net::Deadline d : sink.write_deadline_at_write) EXPECT_NE(d, kNone);
    }
  }
}

TEST(IdleTimeoutWriterTest, FileBodiesInChunksStayZeroCopy) {
  DeadlineSink sink;
  IdleTimeoutWriter w(sink, sink, {net::Clock::now(), seconds(10), 0, kNone, 0}, 0, nullptr, false);
  // A wrapper above forwards file bodies to it; the sink takes each chunk whole.
  ResponseWriterWrapper top(w);
  // Descriptor and offset are dummies, as the sink never opens or reads a file. Had the wrapper
  // copied through Write(), sendfiles would stay empty.
  Result<int64_t> n = http::SendFileRange(top, 0, 0, 150000);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 150000);
  EXPECT_EQ(sink.sendfiles, (std::vector<int64_t>{65536, 65536, 18928}));
  // Clearing between writes is off here, so there is one deadline per chunk and no extra entry.
  EXPECT_EQ(sink.write_deadlines.size(), 3u);
  EXPECT_EQ(w.Deadline().transferred, 150000);
}

TEST(IdleTimeoutWriterTest, FlushDeadlinesAndOverride) {
  const net::Deadline now = net::Clock::now();
  DeadlineSink sink;
  // The hard deadline at now + 100 s lies behind both the idle timeout and the handler's deadline,
  // so the earlier of those two decides.
  IdleTimeoutWriter w(sink, sink, {now, seconds(10), 0, now + seconds(100), 0}, 0, nullptr, true);
  testsupport::PassThroughWriter top(w);
  // Handler deadlines through the controller land in the wrapper and limit resets.
  ASSERT_FALSE(http::ResponseController(top).SetWriteDeadline(now + seconds(2)));
  // The fresh idle deadline would be about now + 10 s; the handler's now + 2 s limits it.
  ASSERT_TRUE(w.Write("abc").ok());
  EXPECT_EQ(sink.write_deadline_at_write.back(), now + seconds(2));
  // The clear after the write goes back to the ceiling (the handler's deadline).
  EXPECT_EQ(sink.write_deadlines.back(), now + seconds(2));
  ASSERT_FALSE(http::ResponseController(top).Flush());
  EXPECT_EQ(sink.flushes, 1);

  // Override: a new chunk size and timeout; restore puts the old ones back.
  ASSERT_FALSE(w.SetWriteDeadline(kNone));
  // The handler's deadline was cleared just before, so it no longer limits the resets made under
  // the override.
  RestoreFunc restore = w.Override(seconds(60), 0, 2);
  EXPECT_EQ(w.MaxChunk(), 2);
  sink.writes.clear();
  ASSERT_TRUE(w.Write("abcde").ok());
  EXPECT_EQ(sink.writes, (std::vector<size_t>{2, 2, 1}));
  restore();
  // The restore brings back the configured 0 itself, not the 65536 it stands for.
  EXPECT_EQ(w.MaxChunk(), 0);
  EXPECT_EQ(w.Deadline().Timeout.ns, timeutil::Duration(seconds(10)).ns);
  // Only "abc" counts; the five bytes written under the override are dropped with it.
  EXPECT_EQ(w.Deadline().transferred, 3);
  // A chunk size of 0 keeps the current one.
  RestoreFunc keep = w.Override(seconds(5), 0, 0);
  EXPECT_EQ(w.MaxChunk(), 0);
  keep();
}

TEST(IdleTimeoutWriterTest, HandlerDoneCoversTheFinalFlush) {
  DeadlineSink sink;
  IdleTimeoutWriter w(sink, sink, {net::Clock::now(), seconds(10), 0, kNone, 0}, 0, nullptr, true);
  ASSERT_TRUE(w.Write("abc").ok());
  // The write's own deadline is gone by now, so anything still buffered would be flushed without a
  // limit unless HandlerDone() arms a new one.
  EXPECT_EQ(sink.write_deadlines.back(), kNone);
  w.HandlerDone();
  EXPECT_TRUE(Near(sink.write_deadlines.back(), net::Clock::now() + seconds(10)));
}

// A writer whose deadline does not bound what is sent after the handler (an
// HTTP/2 stream) gets none for it; writes and flushes keep theirs.
TEST(IdleTimeoutWriterTest, HandlerDoneSetsNothingWhereTheDeadlineStopsWithTheHandler) {
  DeadlineSink sink;
  sink.bounds_final_flush = false;
  IdleTimeoutWriter w(sink, sink, {net::Clock::now(), seconds(10), 0, kNone, 0}, 0, nullptr, true);
  ASSERT_TRUE(w.Write("abc").ok());
  // Fixes the count before HandlerDone(), so an extra entry afterwards can only come from that
  // call, even one that sets no deadline.
  ASSERT_EQ(sink.write_deadlines.size(), 2u) << "one for the write, one to clear it";
  EXPECT_TRUE(Near(sink.write_deadline_at_write.back(), net::Clock::now() + seconds(10)));
  EXPECT_EQ(sink.write_deadlines.back(), kNone);
  w.HandlerDone();
  EXPECT_EQ(sink.write_deadlines.size(), 2u);
  EXPECT_EQ(sink.write_deadlines.back(), kNone);
}

TEST(IdleTimeoutWriterTest, UnsupportedStopsTrying) {
  DeadlineSink sink;
  sink.fail = true;
  auto capture = std::make_shared<CaptureWriter>();
  logger::Logger log = DebugLogger(capture);
  // Chunks of 4 split the ten bytes into 4, 4 and 2, each an occasion to set a deadline. After the
  // first failure the writer gives up on deadlines but still sends all the data.
  IdleTimeoutWriter w(sink, sink, {net::Clock::now(), seconds(10), 0, kNone, 0}, 4, &log, true);
  ASSERT_TRUE(w.Write("abcdefghij").ok());
  EXPECT_EQ(sink.body, "abcdefghij");
  EXPECT_EQ(sink.write_calls, 1);
  EXPECT_NE(capture->Text().find("could not set write deadline"), std::string::npos);
  // A handler's own deadline reports the failure.
  EXPECT_TRUE(w.SetWriteDeadline(net::Clock::now()));
}

TEST(ReadDeadlineWriterTest, HandlerReadDeadlineGoesToTheReader) {
  const net::Deadline now = net::Clock::now();
  DeadlineSink sink;
  auto body = std::make_shared<ScriptBody>(std::vector<std::string>{"ab"});
  IdleTimeoutReader r(body, sink, {now, seconds(10), 0, kNone, 0}, nullptr, false, false);
  // The controller walks down from top and finds the reader-backed setter before it reaches the
  // sink, which could set read deadlines itself.
  ReadDeadlineWriter rdw(sink, r);
  testsupport::PassThroughWriter top(rdw);
  ASSERT_FALSE(http::ResponseController(top).SetReadDeadline(now + seconds(4)));
  EXPECT_EQ(sink.LastRead(), now + seconds(4));
  // The reader's own record has to agree with the sink. Had the call gone straight to the sink,
  // the reader would not know of it and the next read would install its idle deadline of about now
  // + 10 s.
  EXPECT_EQ(r.Installed(), now + seconds(4));
  char buf[4];
  ASSERT_TRUE(r.Read(buf, sizeof buf).ok());
  EXPECT_EQ(sink.read_deadlines[1], now + seconds(4));
}

TEST(IsIncrementalTest, Values) {
  struct Case {
    std::vector<std::string> values;
    bool want;
  };
  // Parameters after the boolean are accepted, with or without a value, but a bare trailing ";" is
  // malformed. Two field lines combine into a list, which is not a single boolean, and a quoted
  // "?1" is a string.
  std::vector<Case> cases = {
      {{}, false},
      {{"?1"}, true},
      {{"?0"}, false},
      {{" ?1 "}, true},
      {{"?1;a=2"}, true},
      {{"?1;a"}, true},
      {{"?1", "?1"}, false},
      {{"1"}, false},
      {{"?"}, false},
      {{"?2"}, false},
      {{"yes"}, false},
      {{"\"?1\""}, false},
      {{"?1;"}, false},
  };
  for (const Case& c : cases) {
    http::Header h;
    for (const std::string& v : c.values) h.Add("Incremental", v);
    EXPECT_EQ(IsIncremental(h), c.want) << ::testing::PrintToString(c.values);
  }
}

// ---- against a real slow client ----

// Sends a body of count chunks of size bytes with pause seconds between them, then
// prints the response's status line and body, or "reset" when the server cut the
// connection without one.
constexpr const char* kSlowClient = R"PY(
import socket, sys, time
port, size, count, pause = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
CRLF = b"\r\n"
s = socket.create_connection(("127.0.0.1", port))
s.settimeout(20)
try:
    s.sendall(b"POST / HTTP/1.1" + CRLF + b"Host: x" + CRLF + b"Content-Length: %d" % (size * count) + CRLF + CRLF)
    for i in range(count):
        s.sendall(b"a" * size)
        if i + 1 < count:
            time.sleep(pause)
except OSError:
    pass
data = b""
try:
    while True:
        b = s.recv(4096)
        if not b:
            break
        data += b
        head, sep, body = data.partition(CRLF + CRLF)
        if sep and (body.endswith(b"cut") or body.startswith(b"got ")):
            break
except OSError:
    pass
if not data:
    print("reset")
else:
    head, _, body = data.partition(CRLF + CRLF)
    print(head.split(CRLF)[0].decode().split(" ")[1], body.decode())
)PY";

TEST(IdleTimeoutPeerTest, SlowBodiesAreCutNormalOnesAreNot) {
  if (testsupport::CommandOutput("command -v /usr/bin/python3").empty()) GTEST_SKIP() << "python3 not available";
  testsupport::TempFile script("quarn-slow-client");
  ASSERT_GE(script.fd(), 0);
  ASSERT_EQ(write(script.fd(), kSlowClient, strlen(kSlowClient)), static_cast<ssize_t>(strlen(kSlowClient)));
  // Closed before the interpreter opens the script by its path.
  script.Close();

  struct Case {
    std::string name;
    std::chrono::milliseconds idle;
    int64_t min_rate;
    int size, count;
    double pause;
    std::string want;  // "cut", or the status and body
  };
  // The last case is the reason for a minimum rate: gaps of 0.15 s never reach the 300 ms timeout,
  // yet 10 bytes per gap are only about 67 B/s. After three chunks, at about 0.3 s, the deadline
  // is 300 + 30 = 330 ms from the start, before the fourth chunk at 0.45 s.
  std::vector<Case> cases = {
      {"idle: all at once", milliseconds(300), 0, 1000, 1, 0, "200 got 1000"},
      {"idle: trickle within the timeout", milliseconds(1500), 0, 10, 5, 0.1, "200 got 50"},
      {"idle: a gap longer than the timeout", milliseconds(300), 0, 10, 4, 1.5, "cut"},
      {"rate: fast enough", milliseconds(300), 1000, 4000, 1, 0, "200 got 4000"},
      {"rate: too slow though never idle", milliseconds(300), 1000, 10, 30, 0.15, "cut"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::HttpTestServer ts([&](http::ResponseWriter& w, http::Request& r) {
      IdleTimeoutReader reader(r.body, w, {net::Clock::now(), c.idle, c.min_rate, kNone, 0}, nullptr, true, false);
      std::string body;
      Error err = http::ReadAll(reader, body);
      // Called before the response is written, so the deadline for draining the rest of the body
      // is settled by the time the handler returns.
      reader.HandlerDone();
      if (err) {
        // Part of the body was never read, so the connection cannot carry another request.
        w.Header().Set("Connection", "close");
        w.WriteHeader(408);
        (void)w.Write("cut");
        return;
      }
      (void)w.Write("got " + std::to_string(body.size()));
    });
    std::string port = ts.addr.substr(ts.addr.rfind(':') + 1);
    std::string out = testsupport::CommandOutput("/usr/bin/python3 " + script.path() + " " + port + " " +
                                                 std::to_string(c.size) + " " + std::to_string(c.count) + " " +
                                                 std::to_string(c.pause));
    if (!out.empty() && out.back() == '\n') out.pop_back();
    if (c.want == "cut") {
      // Both outcomes are correct for a cut body: closing a socket with unread data can make the
      // kernel reset the connection before the client has read the 408.
      EXPECT_TRUE(out == "408 cut" || out == "reset") << out;
    } else {
      EXPECT_EQ(out, c.want);
    }
  }
}

TEST(IdleTimeoutPeerTest, StalledReaderEndsTheResponse) {
  if (testsupport::CommandOutput("command -v /usr/bin/python3").empty()) GTEST_SKIP() << "python3 not available";
  // 8 MiB is meant to exceed what the socket buffers on both sides take in, so the write blocks
  // while the client sleeps.
  const std::string big(8 << 20, 'x');
  // With a declared length and chunked: either way the broken response must end the
  // connection, not leave the client waiting on a connection kept for reuse.
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "Content-Length" : "chunked");
    // Set on a server thread and read by the test, hence atomic.
    std::atomic<bool> write_failed{false};
    testsupport::HttpTestServer ts([&](http::ResponseWriter& w, http::Request&) {
      // The 300 ms idle timeout is a tenth of the client's 3 s pause, so the blocked chunk expires
      // well before reading begins.
      IdleTimeoutWriter iw(w, w, {net::Clock::now(), milliseconds(300), 0, kNone, 0}, 0, nullptr, false);
      if (declared) w.Header().Set("Content-Length", std::to_string(big.size()));
      Result<size_t> n = iw.Write(big);
      // Only a timeout counts; a write that failed for another reason would not show that the
      // deadline works.
      if (!n.ok() && net::IsTimeout(n.error())) write_failed = true;
      iw.HandlerDone();
    });
    std::string port = ts.addr.substr(ts.addr.rfind(':') + 1);
    // Reads nothing for 3 s with a small receive buffer, then everything it can.
    std::string out = testsupport::CommandOutput(
        "/usr/bin/python3 -c '\n"
        "import socket, time\n"
        "s = socket.socket()\n"
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)\n"
        "s.settimeout(20)\n"
        "s.connect((\"127.0.0.1\", " + port + "))\n"
        "s.sendall(b\"GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n\")\n"
        "time.sleep(3)\n"
        "got = 0\n"
        "try:\n"
        "    while True:\n"
        "        b = s.recv(1 << 20)\n"
        "        if not b:\n"
        "            break\n"
        "        got += len(b)\n"
        "    print(\"ended\", got)\n"
        "except OSError as e:\n"
        "    print(\"error\", e)\n"
        "'");
    EXPECT_TRUE(write_failed.load());
    // "ended" is printed when the client sees an orderly close. A connection left open would run
    // into the client's 20 s socket timeout and print "error" instead. The byte count is not
    // compared, since it depends on how much was buffered.
    EXPECT_TRUE(out.starts_with("ended ")) << out;
  }
}

}  // namespace
}  // namespace quarnhttp
