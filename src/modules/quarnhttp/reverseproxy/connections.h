#pragma once
// Upgraded connections (WebSocket and other protocol switches) of one proxy
// handler: entered while they stream, closed together when the handler's
// configuration is unloaded, at once or after a delay.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "platform/errors/error.h"
#include "platform/logger/logger.h"
#include "platform/net/conn.h"
#include "platform/task/timer.h"
#include "platform/timeutil/duration.h"

namespace reverseproxy {

// XORs p[0..n) with key bytes (pos + i) mod 4; returns (pos + n) mod 4.
int maskBytes(const uint8_t key[4], int pos, uint8_t* p, size_t n);

// A 4-byte masking key from a strong random source.
void newMaskKey(uint8_t key[4]);

// Builds the WebSocket close frame with status 1001 (going away): 4 bytes, or
// 8 masked bytes when the proxy writes as a client (towards the upstream).
// Returns the frame's length.
size_t buildCloseFrame(uint8_t out[8], bool masked);

// Writes the close frame in one write.
Error writeCloseControl(net::Conn& c, bool masked);

// Follows the WebSocket frames written to one side (RFC 6455 section 5.2: the
// header with its extended length and masking key, then the payload), so that a
// frame of our own goes only between two frames, never inside one.
class wsFrameTracker {
 public:
  void Feed(const uint8_t* p, size_t n);
  // No frame begun and unfinished.
  bool AtBoundary() const { return hdrLen_ == 0 && payloadLeft_ == 0; }

 private:
  uint8_t hdr_[14] = {};
  size_t hdrLen_ = 0;
  uint64_t payloadLeft_ = 0;
};

// Serialises the writes to one side of an upgraded stream: the copy task's,
// once per chunk, and a close frame's, once per unload. One flag, so that a
// chunk costs no lock call; the copy task may hold it while its write waits
// for the peer, so the close frame only ever tries it.
class sideLock {
 public:
  bool try_lock() { return !held_.exchange(true, std::memory_order_acquire); }
  // Held by someone else only for a close frame's one write (within its
  // deadline): waits in short sleeps (a fiber parks, a loop is handed off).
  void lock() {
    if (!try_lock()) lockAfterWait();
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  void lockAfterWait();
  std::atomic<bool> held_{false};
};

// What goes out to one side of an upgraded stream: writes serialised by mu; for
// a WebSocket (track), the frame boundaries of what was written.
struct sideWriter {
  sideLock mu;
  bool track = false;
  wsFrameTracker frames;
};

// Writes the close frame between two frames of what the copy task writes to c:
// waits (until the deadline) for the frame being written to be finished; past
// the deadline no frame is written and an error says so.
Error writeCloseBetweenFrames(net::Conn& c, sideWriter& side, bool masked, net::Deadline deadline);

class ConnRegistry : public std::enable_shared_from_this<ConnRegistry> {
 public:
  // Runs before the close; must be done by the deadline it is given.
  using GracefulClose = std::function<Error(net::Deadline)>;

  explicit ConnRegistry(logger::Logger log) : log_(std::move(log)) {}
  ~ConnRegistry();

  // Enters c; the returned function takes it out again (call it once).
  std::function<void()> Register(std::shared_ptr<net::Conn> c, GracefulClose graceful);

  // Runs every graceful close, then closes every connection; the first error.
  // The frames are written outside the registry lock with a bounded deadline,
  // so a stalled peer cannot hang an unload.
  Error CloseAll();

  // On unload: closes now when delay is not positive, else (when any
  // connection is registered) closes all after delay.
  Error Cleanup(timeutil::Duration delay);

  size_t Size();
  bool TimerPending();

  // How long the close frames of one close-all may take to write.
  static constexpr std::chrono::seconds kCloseFrameTimeout{2};

 private:
  struct Entry {
    std::shared_ptr<net::Conn> conn;
    GracefulClose graceful;
  };
  void unregister(uint64_t id);

  logger::Logger log_;
  std::mutex mu_;
  uint64_t nextId_ = 1;
  std::unordered_map<uint64_t, Entry> conns_;
  task::TimerId closeTimer_ = 0;
  bool closeTimerSet_ = false;
};

}  // namespace reverseproxy
