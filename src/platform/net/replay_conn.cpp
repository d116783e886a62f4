/*
 * Puts already-read bytes in front of a connection. While bytes are left, reads are served from
 * memory and the inner connection is not touched; after that reads go straight through. The
 * reading side owns the string and its position, and publishes the remaining count in an atomic
 * for a thread that only asks about state.
 */
#include "platform/net/replay_conn.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace net {
namespace {

class ReplayConn final : public ConnWrapper {
 public:
  ReplayConn(std::shared_ptr<Conn> inner, std::string prefix)
      : ConnWrapper(std::move(inner)), prefix_(std::move(prefix)) {}

  Result<size_t> Read(char* buf, size_t len) override {
    // A replay never tops up from the socket: with 10 bytes held and len 8, two reads give 8 and
    // then 2.
    if (Replaying()) return Replay(buf, len);
    replayed_last_.store(false, std::memory_order_relaxed);
    return inner_->Read(buf, len);
  }
  Result<size_t> ReadAvailable(char* buf, size_t len) override {
    if (Replaying()) return Replay(buf, len);
    replayed_last_.store(false, std::memory_order_relaxed);
    return inner_->ReadAvailable(buf, len);
  }
  bool HasBuffered() const override { return Replaying() || inner_->HasBuffered(); }
  void LocalAddrString(std::string& out) const override { inner_->LocalAddrString(out); }
  void RemoteAddrString(std::string& out) const override { inner_->RemoteAddrString(out); }
  Error WaitReadable() override {
    // The held bytes are not in the socket, so waiting on it could block with input at hand.
    if (Replaying()) return {};
    return inner_->WaitReadable();
  }
  // Nothing is left while the prefix lasts, and a read from it says nothing
  // of the socket below.
  bool Drained() const override {
    return !Replaying() && !replayed_last_.load(std::memory_order_relaxed) && inner_->Drained();
  }

 private:
  // The poller may ask from another thread while the owner reads.
  bool Replaying() const { return left_.load(std::memory_order_acquire) > 0; }

  size_t Replay(char* buf, size_t len) {
    size_t n = std::min(len, prefix_.size() - pos_);
    std::memcpy(buf, prefix_.data() + pos_, n);
    pos_ += n;
    if (pos_ == prefix_.size()) {
      // Swapping with an empty string gives the memory back for the rest of the connection's life,
      // which clear() need not do.
      std::string().swap(prefix_);
      pos_ = 0;
    }
    left_.store(prefix_.size() - pos_, std::memory_order_release);
    replayed_last_.store(true, std::memory_order_relaxed);
    return n;
  }

  std::string prefix_;
  size_t pos_ = 0;
  // Initialised from prefix_, so it must stay declared after it.
  std::atomic<size_t> left_{prefix_.size()};
  std::atomic<bool> replayed_last_{false};
};

}  // namespace

std::shared_ptr<Conn> NewReplayConn(std::shared_ptr<Conn> inner, std::string prefix) {
  if (prefix.empty()) return inner;
  return std::make_shared<ReplayConn>(std::move(inner), std::move(prefix));
}

}  // namespace net
