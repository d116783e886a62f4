/*
 * Checks that connection wrappers pass calls down and that both accept paths of a listener wrapper
 * hand out what WrapConn makes. The connection tests open no socket: they put a wrapper over a
 * Recorder, call the wrapper, then compare its answers and the names the Recorder collected.
 * Replay connections go through the same tables, and one test follows a prefix until it runs out.
 * The listener tests use TCP sockets on the loopback address, first with event loops accepting and
 * waking parked connections, then with a plain Accept on the test thread.
 */
#include "platform/net/wrapper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

#include "platform/net/event_loops.h"
#include "platform/net/replay_conn.h"
#include "platform/net/socket.h"
#include "platform/testsupport/loop_accepting.h"

namespace net {
namespace {

using namespace std::chrono_literals;

// An inner connection that notes every call it gets.
class Recorder final : public Conn {
 public:
  // A set, so neither the order nor the number of calls is kept, only that a method was reached.
  std::set<std::string> calls;
  std::string input = "abc";  // what Read and ReadAvailable give
  bool drained = true;

  Result<size_t> Read(char* buf, size_t len) override { return Give("Read", buf, len); }
  Result<size_t> ReadAvailable(char* buf, size_t len) override { return Give("ReadAvailable", buf, len); }
  Result<size_t> Write(const char*, size_t len) override { return Note("Write", len); }
  // The pieces are not looked at: the answer is 1 whatever is passed.
  Result<size_t> WriteV(const std::string_view*, size_t) override { return Note("WriteV", 1); }
  Result<size_t> WriteFinal(const std::string_view*, size_t) override { return Note("WriteFinal", 1); }
  Result<size_t> SendFile(int, int64_t, size_t len) override { return Note("SendFile", len); }
  Error Close() override { return NoteErr("Close"); }
  Error CloseWrite() override { return NoteErr("CloseWrite"); }
  // The two address methods leave no name in calls; the tests know them by these values.
  Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }
  Error SetDeadline(Deadline) override { return NoteErr("SetDeadline"); }
  Error SetReadDeadline(Deadline) override { return NoteErr("SetReadDeadline"); }
  Error SetWriteDeadline(Deadline) override { return NoteErr("SetWriteDeadline"); }
  int PollFd() const override {
    // The method is const but has to note the call. The cast is allowed because the tests create
    // their Recorders as non-const objects.
    const_cast<Recorder*>(this)->calls.insert("PollFd");
    return 42;
  }
  bool HasBuffered() const override {
    const_cast<Recorder*>(this)->calls.insert("HasBuffered");
    return true;
  }
  bool Drained() const override {
    const_cast<Recorder*>(this)->calls.insert("Drained");
    return drained;
  }
  Error WaitReadable() override { return NoteErr("WaitReadable"); }

 private:
  // Copies from the start of input each time and uses nothing up, so every read gives the same
  // bytes: "abc" into 8 bytes gives 3, and "rest" into 3 bytes gives "res".
  Result<size_t> Give(const char* name, char* buf, size_t len) {
    calls.insert(name);
    size_t n = std::min(len, input.size());
    std::memcpy(buf, input.data(), n);
    return n;
  }
  Result<size_t> Note(const char* name, size_t n) {
    calls.insert(name);
    return n;
  }
  // The empty Error means success and tests as false, hence the EXPECT_FALSE on these calls below.
  Error NoteErr(const char* name) {
    calls.insert(name);
    return {};
  }
};

// Overrides nothing, so what is tested is ConnWrapper's own forwarding. The listener tests also
// look for this type to tell a wrapped connection from a bare one.
class Plain final : public ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
};

TEST(ConnWrapper, EveryCallReachesTheInnerConnection) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Conn>(std::shared_ptr<Conn>)> wrap;
  } cases[] = {
      {"plain", [](std::shared_ptr<Conn> in) { return std::make_shared<Plain>(std::move(in)); }},
      {"replay, prefix used up",
       [](std::shared_ptr<Conn> in) {
         auto c = NewReplayConn(std::move(in), "p");
         char b[8];
         EXPECT_EQ(*c->Read(b, 1), 1u);   // the prefix
         // Needed before the shared checks: after a read that took only prefix bytes, Drained
         // stays false, and the loop below expects the inner connection's true.
         EXPECT_EQ(*c->Read(b, 8), 3u);   // then the inner connection
         return c;
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto inner = std::make_shared<Recorder>();
    std::shared_ptr<Conn> w = tc.wrap(inner);
    char buf[8];
    std::string_view piece("x");
    EXPECT_EQ(w->PollFd(), 42);
    EXPECT_TRUE(w->HasBuffered());
    EXPECT_TRUE(w->Drained());
    EXPECT_FALSE(w->WaitReadable());
    EXPECT_EQ(*w->ReadAvailable(buf, sizeof buf), 3u);
    EXPECT_EQ(*w->Read(buf, sizeof buf), 3u);
    EXPECT_TRUE(w->Write("x", 1).ok());
    EXPECT_TRUE(w->WriteV(&piece, 1).ok());
    EXPECT_TRUE(w->WriteFinal(&piece, 1).ok());
    // Recorder answers with the length it was given, so 5 shows that the argument came through
    // unchanged.
    EXPECT_EQ(*w->SendFile(0, 0, 5), 5u);
    EXPECT_FALSE(w->SetDeadline({}));
    EXPECT_FALSE(w->SetReadDeadline({}));
    EXPECT_FALSE(w->SetWriteDeadline({}));
    EXPECT_FALSE(w->CloseWrite());
    EXPECT_FALSE(w->Close());
    EXPECT_EQ(w->LocalAddr().String(), "127.0.0.1:1");
    EXPECT_EQ(w->RemoteAddr().String(), "127.0.0.1:2");
    std::set<std::string> want = {"PollFd",     "HasBuffered",     "Drained",         "WaitReadable",
                                  "ReadAvailable", "Read",         "Write",           "WriteV",
                                  "WriteFinal", "SetDeadline",     "SetReadDeadline", "SetWriteDeadline",
                                  "CloseWrite", "Close",           "SendFile"};
    // Equality fails for a call that stopped in the wrapper and also for one that arrived under
    // another name, such as a WriteFinal turned into a Write.
    EXPECT_EQ(inner->calls, want);
  }
}

// A wrapper that reports other addresses than its socket's (as a proxy
// protocol header would make it).
class Readdressed final : public ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  // Only the Addr methods are overridden here; LocalAddrString and RemoteAddrString have to follow
  // them without overrides of their own.
  Addr LocalAddr() const override { return {"tcp", "[2001:db8::1]:443"}; }
  Addr RemoteAddr() const override { return {"tcp", "[2001:db8::2]:50000"}; }
};

// The last case puts a replay on top of Readdressed, so the replay must take its addresses from
// the connection directly under it, not from the Recorder at the bottom.
TEST(ConnWrapper, AddressStringsFollowTheAddresses) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Conn>(std::shared_ptr<Conn>)> wrap;
    const char* local;
    const char* remote;
  } cases[] = {
      {"plain", [](std::shared_ptr<Conn> in) { return std::make_shared<Plain>(std::move(in)); }, "127.0.0.1:1",
       "127.0.0.1:2"},
      {"replay", [](std::shared_ptr<Conn> in) { return NewReplayConn(std::move(in), "x"); }, "127.0.0.1:1",
       "127.0.0.1:2"},
      {"readdressed", [](std::shared_ptr<Conn> in) { return std::make_shared<Readdressed>(std::move(in)); },
       "[2001:db8::1]:443", "[2001:db8::2]:50000"},
      {"readdressed then replayed",
       [](std::shared_ptr<Conn> in) { return NewReplayConn(std::make_shared<Readdressed>(std::move(in)), "x"); },
       "[2001:db8::1]:443", "[2001:db8::2]:50000"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = tc.wrap(std::make_shared<Recorder>());
    // Storage left by an earlier, longer address is overwritten.
    std::string local(64, '#'), remote(64, '#');
    // The longest expected address has 19 characters, so a call that wrote over the 64 without
    // shortening the string would leave a tail of # and fail the comparison.
    c->LocalAddrString(local);
    c->RemoteAddrString(remote);
    EXPECT_EQ(local, tc.local);
    EXPECT_EQ(remote, tc.remote);
    EXPECT_EQ(local, c->LocalAddr().String());
    EXPECT_EQ(remote, c->RemoteAddr().String());
  }
}

TEST(ReplayConn, GivesThePrefixFirstOnEveryReadingPath) {
  auto inner = std::make_shared<Recorder>();
  inner->input = "rest";
  EXPECT_EQ(NewReplayConn(inner, ""), inner);  // nothing to replay: no wrapper

  auto c = NewReplayConn(inner, "head");
  // While the prefix lasts the connection is readable whatever the socket says.
  EXPECT_TRUE(c->HasBuffered());
  EXPECT_FALSE(c->WaitReadable());
  // The Recorder's own drained is true, so this false comes from the prefix still held.
  EXPECT_FALSE(c->Drained());
  char buf[3];
  ASSERT_EQ(*c->ReadAvailable(buf, sizeof buf), 3u);
  EXPECT_EQ(std::string_view(buf, 3), "hea");
  // Three of the four prefix bytes are gone, so one is left. The read returns it alone and does
  // not fill the buffer from the inner connection, where a real socket could block a caller that
  // already has data.
  ASSERT_EQ(*c->Read(buf, sizeof buf), 1u);
  EXPECT_EQ(std::string_view(buf, 1), "d");
  // That read said nothing of the socket below, which may hold more.
  EXPECT_FALSE(c->Drained());
  EXPECT_TRUE(inner->calls.count("Read") == 0 && inner->calls.count("ReadAvailable") == 0 &&
              inner->calls.count("WaitReadable") == 0);
  ASSERT_EQ(*c->ReadAvailable(buf, sizeof buf), 3u);
  EXPECT_EQ(std::string_view(buf, 3), "res");
  EXPECT_TRUE(c->Drained());  // now the socket's own answer
}

// Wraps every accepted connection in Plain, noting where it ran.
class TestListener final : public ListenerWrapper {
 public:
  using ListenerWrapper::ListenerWrapper;
  // Atomic because WrapConn runs on loop threads while the test thread reads the counts.
  std::atomic<int> wrapped{0};
  std::atomic<int> wrapped_off_loop{0};

 protected:
  std::shared_ptr<Conn> WrapConn(std::shared_ptr<Conn> c) override {
    wrapped++;
    if (!EventLoops::OnLoopThread()) wrapped_off_loop++;
    return std::make_shared<Plain>(std::move(c));
  }
};

struct Waiter final : EventLoops::Waiter {
  // -1 until the wake comes, then 1 for readable and 0 for a wake without input.
  std::atomic<int> result{-1};
  void OnIdleWake(bool readable) override { result = readable ? 1 : 0; }
  bool Wait() {
    // Polls for about five seconds, less than the ten-second limit given to Park, so a lost wake
    // shows up as a false return here.
    for (int i = 0; i < 1000 && result.load() == -1; i++) std::this_thread::sleep_for(5ms);
    return result.load() != -1;
  }
};

TEST(ListenerWrapper, AcceptsOnTheLoopsAndItsConnectionsPark) {
  // Port 0 lets the system choose a free port; the clients dial the one that Addr reports.
  auto sock = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(sock.ok());
  auto l = std::make_shared<TestListener>(*sock);
  EXPECT_EQ(l->Addr(), (*sock)->Addr());
  std::vector<std::shared_ptr<Conn>> clients;
  {
    testsupport::LoopAccepting acc(l);
    for (int i = 0; i < 4; i++) {
      auto c = Dial(context::Background(), "tcp", l->Addr().String());
      ASSERT_TRUE(c.ok());
      clients.push_back(*c);
    }
    // A finished Dial does not mean the connection was accepted, since the kernel completes it
    // from the backlog. The counters and acc.conns are looked at only after all four have arrived.
    ASSERT_TRUE(acc.WaitCount(clients.size()));
    EXPECT_EQ(l->wrapped_off_loop.load(), 0);
    EXPECT_EQ(acc.off_loop.load(), 0);
    // Each one is the wrapper's, and parks: its socket's input wakes it.
    std::vector<Waiter> waiters(acc.conns.size());
    // Park is given the address of each waiter, so the vector has its full size beforehand and
    // must not grow or go away while they are parked.
    for (size_t i = 0; i < acc.conns.size(); i++) {
      ASSERT_NE(dynamic_cast<Plain*>(acc.conns[i].get()), nullptr);
      ASSERT_TRUE(EventLoops::Default().Park(&waiters[i], acc.conns[i]->PollFd(), Clock::now() + 10s));
    }
    // Sent only once every connection is parked, one byte each, so each waiter has input of its
    // own to wake it.
    for (auto& c : clients) ASSERT_TRUE(c->Write("x", 1).ok());
    for (auto& w : waiters) {
      ASSERT_TRUE(w.Wait());
      EXPECT_EQ(w.result.load(), 1);
    }
    ASSERT_FALSE(l->Close());  // the inner listener's
    // The close ends the accept call with ErrClosed; its result is read only after that call has
    // returned.
    ASSERT_TRUE(acc.WaitReturned());
    EXPECT_TRUE(errors::Is(acc.result, ErrClosed())) << acc.result.Message();
  }
  // Four dials and four wraps: no connection was wrapped twice or passed by.
  EXPECT_EQ(l->wrapped.load(), 4);
}

TEST(ListenerWrapper, AcceptWrapsToo) {
  auto sock = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(sock.ok());
  auto l = std::make_shared<TestListener>(*sock);
  // Dialling before accepting works on one thread because the kernel completes the connection and
  // queues it for the Accept below.
  auto c = Dial(context::Background(), "tcp", l->Addr().String());
  ASSERT_TRUE(c.ok());
  auto s = l->Accept();
  ASSERT_TRUE(s.ok());
  EXPECT_NE(dynamic_cast<Plain*>(s->get()), nullptr);
  // Accept wraps on the calling thread, which is no loop thread. This also shows that the counter
  // does move, which gives the zero in the test above its meaning.
  EXPECT_EQ(l->wrapped_off_loop.load(), 1);
}

}  // namespace
}  // namespace net
