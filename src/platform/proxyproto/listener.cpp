#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/errors/errorf.h"
#include "platform/net/replay_conn.h"
#include "platform/net/wrapper.h"
#include "platform/task/timer.h"
#include "platform/proxyproto/proxyproto.h"

namespace proxyproto {

namespace {

constexpr std::chrono::seconds kDefaultHeaderTimeout{10};
constexpr size_t kReadChunk = 4096;
// The most a header can take, plus what a peer may send behind it in one go.
constexpr size_t kMaxGather = kV2FixedLength + 65535 + kReadChunk;

// A connection whose first bytes are examined for a PROXY header at its first read.
// Until then (undecided) nothing reaches the reader; afterwards the bytes behind the
// header are replayed and the remote address is the header's source (under kUse).
class ProxyConn final : public net::ConnWrapper, public std::enable_shared_from_this<ProxyConn> {
 public:
  ProxyConn(std::shared_ptr<net::Conn> inner, Policy policy, net::Deadline header_deadline)
      : ConnWrapper(std::move(inner)), policy_(policy), header_deadline_(header_deadline) {}
  ~ProxyConn() override { StopWatch(); }

  // A connection parked on an event loop is read only once input comes: one that must
  // fail when its header is late (required, or begun and stalled) is closed at the
  // deadline by a timer, so that it holds nothing past it.
  void Watch() {
    if (header_deadline_ == net::Deadline{}) return;
    std::weak_ptr<ProxyConn> weak = weak_from_this();
    task::TimerId id = task::AfterAt(header_deadline_, [weak] {
      if (auto self = weak.lock()) self->OnHeaderDeadline();
    });
    std::lock_guard lock(mu_);
    timer_ = id;
  }

  Result<size_t> Read(char* buf, size_t len) override {
    if (!Decided()) {
      if (Error err = Examine(true)) return err;
    }
    return replay_->Read(buf, len);
  }
  Result<size_t> ReadAvailable(char* buf, size_t len) override {
    if (!Decided()) {
      if (Error err = Examine(false)) return err;
      if (!Decided()) return size_t{0};
    }
    return replay_->ReadAvailable(buf, len);
  }
  bool HasBuffered() const override { return Decided() ? replay_->HasBuffered() : inner_->HasBuffered(); }
  Error WaitReadable() override { return Decided() ? replay_->WaitReadable() : inner_->WaitReadable(); }
  bool Drained() const override { return Decided() ? replay_->Drained() : inner_->Drained(); }

  Error SetDeadline(net::Deadline t) override {
    SetUserReadDeadline(t);
    return inner_->SetDeadline(HeaderBound(t));
  }
  Error SetReadDeadline(net::Deadline t) override {
    SetUserReadDeadline(t);
    return inner_->SetReadDeadline(HeaderBound(t));
  }

  // The header's addresses once one was used; the peer's until then (an address query
  // never waits for the header).
  net::Addr RemoteAddr() const override {
    if (Decided() && use_addresses_) return header_.source;
    return inner_->RemoteAddr();
  }
  net::Addr LocalAddr() const override {
    if (Decided() && use_addresses_) return header_.destination;
    return inner_->LocalAddr();
  }
  void RemoteAddrString(std::string& out) const override {
    if (Decided() && use_addresses_) {
      out = header_.source.address;
      return;
    }
    inner_->RemoteAddrString(out);
  }
  void LocalAddrString(std::string& out) const override {
    if (Decided() && use_addresses_) {
      out = header_.destination.address;
      return;
    }
    inner_->LocalAddrString(out);
  }

 private:
  bool Decided() const { return decided_.load(std::memory_order_acquire); }

  void OnHeaderDeadline() {
    if (Decided()) return;
    if (policy_ == Policy::kRequire || begun_.load(std::memory_order_acquire)) (void)inner_->Close();
  }
  void StopWatch() {
    task::TimerId id = 0;
    {
      std::lock_guard lock(mu_);
      std::swap(id, timer_);
    }
    if (id != 0) task::StopTimer(id);
  }

  void SetUserReadDeadline(net::Deadline t) {
    std::lock_guard lock(mu_);
    user_read_deadline_ = t;
  }
  net::Deadline UserReadDeadline() {
    std::lock_guard lock(mu_);
    return user_read_deadline_;
  }
  // While the header is awaited, reads end at the header's deadline at the latest.
  net::Deadline HeaderBound(net::Deadline t) const {
    if (Decided() || header_deadline_ == net::Deadline{}) return t;
    if (t == net::Deadline{}) return header_deadline_;
    return std::min(t, header_deadline_);
  }

  // Gathers bytes until the parser decides. wait: block (within the deadlines) for
  // them; else take what is at hand. An error fails this and every later read.
  Error Examine(bool wait) {
    if (failed_) return failed_;
    char tmp[kReadChunk];
    for (;;) {
      ParseResult res = Parse(head_);
      switch (res.status) {
        case ParseStatus::kDone:
          return Decide(&res.header, res.consumed);
        case ParseStatus::kNotProxy:
          return Decide(nullptr, 0);
        case ParseStatus::kInvalid:
          return Fail(res.err);
        case ParseStatus::kNeedMore:
          break;
      }
      if (head_.size() >= kMaxGather) return Fail(errors::New("proxyproto: header too long"));
      const bool late = header_deadline_ != net::Deadline{} && net::Clock::now() >= header_deadline_;
      Result<size_t> n = size_t{0};
      size_t room = std::min(kReadChunk, kMaxGather - head_.size());
      if (wait && !late) {
        (void)inner_->SetReadDeadline(HeaderBound(UserReadDeadline()));
        n = inner_->Read(tmp, room);
      } else {
        // Late: what has arrived still counts, nothing more is awaited.
        n = inner_->ReadAvailable(tmp, room);
      }
      if (!n.ok()) {
        if (net::IsTimeout(n.error()) && header_deadline_ != net::Deadline{} &&
            net::Clock::now() >= header_deadline_) {
          return TimedOut();
        }
        if (errors::Is(n.error(), net::ErrEOF()) && !head_.empty()) return Decide(nullptr, 0);
        return n.error();  // the connection's own error (its deadline, a close, EOF)
      }
      if (*n == 0) {
        if (late) return TimedOut();
        return {};  // nothing at hand: the caller parks
      }
      head_.append(tmp, *n);
      if (StartsHeader()) begun_.store(true, std::memory_order_release);
    }
  }

  // The header's time is up: a peer that had not even sent a whole signature sent no
  // header; one that began a header and stalled fails.
  Error TimedOut() {
    if (Parse(head_).status == ParseStatus::kNeedMore && StartsHeader()) {
      return Fail(errors::New("proxyproto: timed out reading the PROXY header"));
    }
    return Decide(nullptr, 0);
  }
  bool StartsHeader() const {
    static constexpr std::string_view kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);
    return head_.starts_with("PROXY ") || head_.starts_with(kV2Signature);
  }

  Error Decide(const Header* h, size_t consumed) {
    if (h != nullptr) {
      if (policy_ == Policy::kReject) return Fail(ErrHeaderNotAllowed());
      if (policy_ == Policy::kUse || policy_ == Policy::kRequire) {
        header_ = *h;
        use_addresses_ = h->has_addresses && !h->local;
      }
    } else if (policy_ == Policy::kRequire) {
      return Fail(ErrNoProxyProtocol());
    }
    replay_ = net::NewReplayConn(inner_, head_.substr(consumed));
    head_.clear();
    head_.shrink_to_fit();
    (void)inner_->SetReadDeadline(UserReadDeadline());
    decided_.store(true, std::memory_order_release);
    StopWatch();
    return {};
  }

  Error Fail(Error err) {
    failed_ = err;
    (void)inner_->Close();
    return failed_;
  }

  const Policy policy_;
  const net::Deadline header_deadline_;
  std::string head_;  // gathered while undecided
  std::shared_ptr<net::Conn> replay_;
  Header header_;
  bool use_addresses_ = false;
  std::atomic<bool> decided_{false};
  std::atomic<bool> begun_{false};  // the bytes so far begin a header
  task::TimerId timer_ = 0;
  Error failed_;
  std::mutex mu_;
  net::Deadline user_read_deadline_{};
};

class ProxyListener final : public net::ListenerWrapper {
 public:
  ProxyListener(std::shared_ptr<net::Listener> inner, ListenerOptions opts)
      : ListenerWrapper(std::move(inner)), opts_(std::move(opts)) {}

 protected:
  std::shared_ptr<net::Conn> WrapConn(std::shared_ptr<net::Conn> c) override {
    Policy policy = Policy::kUse;
    if (opts_.policy) {
      Result<Policy> p = opts_.policy(c->RemoteAddr(), c->LocalAddr());
      if (!p.ok()) {
        // Only this connection goes; the listener keeps accepting.
        (void)c->Close();
        if (opts_.on_drop) opts_.on_drop(p.error());
        return nullptr;
      }
      policy = *p;
    }
    if (policy == Policy::kSkip) return c;
    net::Deadline dl{};
    if (opts_.header_timeout.ns == 0) {
      dl = net::Clock::now() + kDefaultHeaderTimeout;
    } else if (opts_.header_timeout.ns > 0) {
      dl = net::Clock::now() + opts_.header_timeout.Chrono();
    }
    auto pc = std::make_shared<ProxyConn>(std::move(c), policy, dl);
    pc->Watch();
    return pc;
  }

 private:
  ListenerOptions opts_;
};

}  // namespace

std::shared_ptr<net::Listener> NewListener(std::shared_ptr<net::Listener> inner, ListenerOptions opts) {
  return std::make_shared<ProxyListener>(std::move(inner), std::move(opts));
}

}  // namespace proxyproto
