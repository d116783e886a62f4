#include "modules/quarnhttp/reverseproxy/connections.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/context/context.h"
#include "platform/task/pool.h"
#include "quarn/fatal.h"

namespace reverseproxy {

int maskBytes(const uint8_t key[4], int pos, uint8_t* p, size_t n) {
  size_t i = 0;
  if (n >= 16) {
    // Byte by byte up to an 8-byte boundary, then eight bytes at a time.
    while ((reinterpret_cast<uintptr_t>(p + i) & 7) != 0) {
      p[i] ^= key[(pos + i) & 3];
      i++;
    }
    uint8_t k8[8];
    for (int j = 0; j < 8; j++) k8[j] = key[(pos + i + j) & 3];
    uint64_t k;
    std::memcpy(&k, k8, 8);
    for (; i + 8 <= n; i += 8) {
      uint64_t v;
      std::memcpy(&v, p + i, 8);
      v ^= k;
      std::memcpy(p + i, &v, 8);
    }
  }
  for (; i < n; i++) p[i] ^= key[(pos + i) & 3];
  return static_cast<int>((pos + n) & 3);
}

void newMaskKey(uint8_t key[4]) {
  if (RAND_bytes(key, 4) != 1) quarn::Fatal("drawing a WebSocket masking key failed");
}

size_t buildCloseFrame(uint8_t out[8], bool masked) {
  out[0] = 0x88;  // FIN, opcode close
  if (!masked) {
    out[1] = 0x02;
    out[2] = 0x03;  // 1001 going away
    out[3] = 0xE9;
    return 4;
  }
  out[1] = 0x82;
  newMaskKey(out + 2);
  out[6] = 0x03;
  out[7] = 0xE9;
  maskBytes(out + 2, 0, out + 6, 2);
  return 8;
}

Error writeCloseControl(net::Conn& c, bool masked) {
  uint8_t frame[8];
  size_t n = buildCloseFrame(frame, masked);
  auto r = c.Write(reinterpret_cast<const char*>(frame), n);
  if (!r.ok()) return r.error();
  return {};
}

namespace {
// A frame header's size, from its second byte.
size_t wsHeaderSize(uint8_t b1) {
  const uint8_t len7 = b1 & 0x7F;
  return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((b1 & 0x80) ? 4 : 0);
}

// The payload length of a whole header.
uint64_t wsPayloadLength(const uint8_t* h) {
  const uint8_t len7 = h[1] & 0x7F;
  if (len7 == 126) return (uint64_t{h[2]} << 8) | h[3];
  if (len7 != 127) return len7;
  uint64_t len = 0;
  for (int i = 2; i < 10; i++) len = (len << 8) | h[i];
  return len;
}
}  // namespace

void wsFrameTracker::Feed(const uint8_t* p, size_t n) {
  // The usual chunk: one whole frame from a boundary (a message relayed as it came).
  if (hdrLen_ == 0 && payloadLeft_ == 0 && n >= 2) {
    const size_t need = wsHeaderSize(p[1]);
    if (n >= need && wsPayloadLength(p) == n - need) return;
  }
  while (n > 0) {
    if (payloadLeft_ > 0) {
      uint64_t take = std::min<uint64_t>(payloadLeft_, n);
      payloadLeft_ -= take;
      p += take;
      n -= static_cast<size_t>(take);
      continue;
    }
    // A whole header at hand (the usual case) is read where it is.
    if (hdrLen_ == 0 && n >= 2) {
      const size_t need = wsHeaderSize(p[1]);
      if (n >= need) {
        payloadLeft_ = wsPayloadLength(p);
        p += need;
        n -= need;
        continue;
      }
    }
    hdr_[hdrLen_++] = *p++;
    n--;
    if (hdrLen_ < 2 || hdrLen_ < wsHeaderSize(hdr_[1])) continue;
    payloadLeft_ = wsPayloadLength(hdr_);
    hdrLen_ = 0;
  }
}

void sideLock::lockAfterWait() {
  do {
    (void)context::Sleep(context::Background(), timeutil::Millisecond);
  } while (!try_lock());
}

Error writeCloseBetweenFrames(net::Conn& c, sideWriter& side, bool masked, net::Deadline deadline) {
  for (;;) {
    // Never waits on the lock: the copy holding it may be a fiber parked in a
    // write, on this very thread (its write ends by the deadline, which the
    // closing set on the connection).
    if (side.mu.try_lock()) {
      std::lock_guard lk(side.mu, std::adopt_lock);
      if (!side.track || side.frames.AtBoundary()) return writeCloseControl(c, masked);
    }
    // The rest of the frame is on its way from the other side.
    if (net::Clock::now() >= deadline) {
      return errors::New("websocket frame unfinished at close: no close frame sent");
    }
    (void)context::Sleep(context::Background(), timeutil::Millisecond * 5);
  }
}

ConnRegistry::~ConnRegistry() {
  std::lock_guard<std::mutex> lk(mu_);
  if (closeTimerSet_) task::StopTimer(closeTimer_);
}

std::function<void()> ConnRegistry::Register(std::shared_ptr<net::Conn> c, GracefulClose graceful) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lk(mu_);
    id = nextId_++;
    conns_.emplace(id, Entry{std::move(c), std::move(graceful)});
  }
  std::shared_ptr<ConnRegistry> self = shared_from_this();
  return [self, id] { self->unregister(id); };
}

void ConnRegistry::unregister(uint64_t id) {
  bool stopped = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    conns_.erase(id);
    if (conns_.empty() && closeTimerSet_) {
      stopped = task::StopTimer(closeTimer_);
      closeTimerSet_ = false;
    }
  }
  if (stopped) log_.Debug("stopped streaming connections close timer - all connections are already closed");
}

Error ConnRegistry::CloseAll() {
  std::vector<Entry> snapshot;
  {
    std::lock_guard<std::mutex> lk(mu_);
    snapshot.reserve(conns_.size());
    for (const auto& [id, e] : conns_) snapshot.push_back(e);
  }
  // Entries stay registered; each is removed by its own delete function when its
  // stream ends. Frames and closes run without the lock held.
  // One deadline for all frames: stalled peers together cost kCloseFrameTimeout at most.
  net::Deadline deadline = net::Clock::now() + kCloseFrameTimeout;
  for (Entry& e : snapshot) {
    if (e.graceful) (void)e.conn->SetWriteDeadline(deadline);
  }
  // Every close frame goes out before any connection closes: the two sides of one
  // upgrade are two entries, and closing one side first ends the copy, which can end
  // the other side's stream before its close frame is written.
  Error first;
  for (Entry& e : snapshot) {
    if (!e.graceful) continue;
    Error ge = e.graceful(deadline);
    if (ge && !first) first = ge;
  }
  for (Entry& e : snapshot) {
    Error ce = e.conn->Close();
    if (ce && !first) first = ce;
  }
  return first;
}

Error ConnRegistry::Cleanup(timeutil::Duration delay) {
  if (delay.ns <= 0) return CloseAll();
  std::lock_guard<std::mutex> lk(mu_);
  if (conns_.empty() || closeTimerSet_) return {};
  // The timer keeps the registry alive: the handler that owns it is usually gone
  // by the time the delay ends.
  std::shared_ptr<ConnRegistry> self = shared_from_this();
  closeTimer_ = task::AfterAt(task::Clock::now() + std::chrono::nanoseconds(delay.ns), [self, delay] {
    // The timer thread only hands off: frame writes may take up to their deadline.
    task::Go([r = self, delay] {
      {
        std::lock_guard<std::mutex> lk2(r->mu_);
        r->closeTimerSet_ = false;
      }
      r->log_.Debug("closing streaming connections after delay", logger::Duration("delay", delay));
      if (Error e = r->CloseAll()) {
        r->log_.Error("failed to closed connections after delay", logger::Err(e), logger::Duration("delay", delay));
      }
    });
  });
  closeTimerSet_ = true;
  return {};
}

size_t ConnRegistry::Size() {
  std::lock_guard<std::mutex> lk(mu_);
  return conns_.size();
}

bool ConnRegistry::TimerPending() {
  std::lock_guard<std::mutex> lk(mu_);
  return closeTimerSet_;
}

}  // namespace reverseproxy
