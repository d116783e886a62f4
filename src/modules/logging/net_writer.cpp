/*
 * Writes log entries to a network connection and redials when a write fails. While the sink cannot
 * be reached, entries go to a process-wide fallback writer, standard error unless another is set.
 * Provision checks the address and must run before OpenWriter, which dials once and returns the
 * writer. Two locks are involved: one keeps entries whole on a connection, the other guards which
 * connection is current.
 */
#include "modules/logging/net_writer.h"

#include <poll.h>

#include <mutex>
#include <shared_mutex>

#include "platform/net/conn.h"
#include "platform/task/blocking.h"
#include "platform/timeutil/time.h"
#include "quarn/replacer.h"

namespace logging {

namespace {

// Ten seconds in nanoseconds, the unit of UnixNano.
constexpr int64_t kRedialInterval = 10LL * 1000000000;

std::mutex fallback_mu;
std::shared_ptr<logger::Writer>& FallbackSlot() {
  // Allocated and deliberately not freed, so the slot can still be used by code that logs during
  // static destruction.
  static auto* w = new std::shared_ptr<logger::Writer>(logger::Stderr());
  return *w;
}
// Returns a copy of the pointer, so the write itself happens outside fallback_mu and the writer
// stays alive even if it is replaced meanwhile.
std::shared_ptr<logger::Writer> Fallback() {
  std::lock_guard<std::mutex> lock(fallback_mu);
  return FallbackSlot();
}

// One connection and what it takes to write whole entries to it: entries of several
// threads would interleave on a stream, so each entry is written under the lock.
struct Link {
  explicit Link(std::shared_ptr<net::Conn> c) : conn(std::move(c)) {}
  std::shared_ptr<net::Conn> conn;
  std::mutex write_mu;

  Error Write(std::string_view p) {
    task::LockHandingOff(write_mu);
    // The mutex is already held at this point; the guard takes it over just to release it at the
    // end.
    std::lock_guard<std::mutex> lock(write_mu, std::adopt_lock);
    // A sink that cannot take the entry now must not stall an event loop.
    if (task::OnLoop()) {
      // A zero timeout makes poll a mere query. Unless it reports the socket as writable, the
      // write is announced as one that may block.
      struct pollfd pfd{conn->PollFd(), POLLOUT, 0};
      if (pfd.fd < 0 || ::poll(&pfd, 1, 0) != 1 || !(pfd.revents & POLLOUT)) task::BeforeBlocking();
    }
    auto n = conn->Write(p.data(), p.size());
    return n.ok() ? Error() : n.error();
  }
};

// mu_ guards link_ and last_redial_. Ordinary writes hold it shared and briefly, to copy the link,
// so they do not wait for each other there; replacing the link takes it exclusively.
class RedialerConn final : public logger::Writer {
 public:
  RedialerConn(std::string network, std::string address, timeutil::Duration timeout)
      : network_(std::move(network)), address_(std::move(address)), timeout_(timeout) {}

  // Uses the constant members alone, so it needs no lock: OpenWriter calls it without one, Write
  // with mu_ held.
  Result<std::shared_ptr<Link>> Dial() const {
    net::Dialer dialer;
    dialer.timeout = timeout_;
    task::BeforeBlocking();
    auto c = dialer.DialContext(context::Background(), network_, address_);
    if (!c.ok()) return c.error();
    return std::make_shared<Link>(*std::move(c));
  }

  void SetLink(std::shared_ptr<Link> l) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    link_ = std::move(l);
  }

  // Tries the current link first, then a link another thread has set up, then a redial, and last
  // the fallback.
  errors::Error Write(std::string_view p) override {
    std::shared_ptr<Link> link;
    {
      std::shared_lock<std::shared_mutex> lock(mu_);
      link = link_;
    }
    // An Error converts to true on failure, so this returns when the write succeeded. The copied
    // pointer keeps the link alive if another thread replaces it.
    if (link && !link->Write(p)) return {};

    // Recovery runs under the write lock: at most one redial at a time.
    task::BeforeBlocking();
    std::unique_lock<std::shared_mutex> lock(mu_);
    Error failed;
    if (link_) {
      // Another thread may have redialed while this one waited for the lock. Its link is tried
      // before a further dial.
      if (link_ != link) {
        failed = link_->Write(p);
        if (!failed) return {};
      } else {
        failed = errors::New("write to log sink failed");
      }
    }
    const int64_t now = timeutil::Time::Now().UnixNano();
    // After a redial at 100 s, failures up to and including 110 s go to the fallback and one at
    // 111 s dials again. The zero check lets the first redial happen at once.
    if (last_redial_ != 0 && now - last_redial_ <= kRedialInterval) return ToFallback(p);
    // Set before dialing, so that a failed attempt also starts the waiting period.
    last_redial_ = now;
    auto fresh = Dial();
    if (!fresh.ok()) return ToFallback(p);
    if (Error err = (*fresh)->Write(p)) {
      // The entry is not lost with the connection that could not take it.
      (*fresh)->conn->Close();
      (void)Fallback()->Write(p);
      return err;
    }
    // The old connection is given up once the new one has taken the entry; until then link_ stays
    // as it was.
    if (link_) link_->conn->Close();
    link_ = *std::move(fresh);
    return {};
  }

  errors::Error Close() override {
    std::unique_lock<std::shared_mutex> lock(mu_);
    if (!link_) return {};
    Error err = link_->conn->Close();
    link_.reset();
    return err;
  }

 private:
  // Reports success, because the entry is considered handled once it has been passed to the
  // fallback.
  errors::Error ToFallback(std::string_view p) {
    (void)Fallback()->Write(p);
    return {};
  }

  const std::string network_;
  const std::string address_;
  const timeutil::Duration timeout_;
  std::shared_mutex mu_;
  std::shared_ptr<Link> link_;
  int64_t last_redial_ = 0;  // Unix nanoseconds of the last redial; 0 before the first
};

}  // namespace

// Null restores standard error. Open writers follow the change too, since they look up the
// fallback at each use.
void SetNetWriterFallback(std::shared_ptr<logger::Writer> w) {
  std::lock_guard<std::mutex> lock(fallback_mu);
  FallbackSlot() = w ? std::move(w) : logger::Stderr();
}

quarn::ModuleInfo NetWriter::QuarnModule() const {
  return {"quarn.logging.writers.net", [] { return std::make_shared<NetWriter>(); }};
}

Error NetWriter::Provision(quarn::Context) {
  auto repl = quarn::NewReplacer();
  auto expanded = repl->ReplaceOrErr(Address, true, true);
  if (!expanded.ok()) return Errorf("invalid host in address: %v", expanded.error());
  auto addr = quarn::ParseNetworkAddressWithDefaults(*expanded, "tcp", 0);
  if (!addr.ok()) return Errorf("parsing network address '%s': %v", *expanded, addr.error());
  // A port range such as 9000-9001 is rejected, because the writer keeps a single connection.
  if (addr->StartPort != addr->EndPort) return errors::New("multiple ports not supported");
  if (DialTimeout.ns < 0) return errors::New("timeout cannot be less than 0");
  addr_ = *addr;
  return {};
}

Result<std::shared_ptr<logger::Writer>> NetWriter::OpenWriter() {
  auto conn = std::make_shared<RedialerConn>(addr_.Network, addr_.JoinHostPort(0), DialTimeout);
  auto link = conn->Dial();
  if (!link.ok()) {
    // With SoftStart the writer is returned without a link. As last_redial_ is still 0, the first
    // entry triggers a dial immediately.
    if (!SoftStart) return link.error();
    std::string msg = "[ERROR] net log writer failed to connect: " + link.error().Message() +
                      " (will retry connection and print errors here in the meantime)\n";
    (void)Fallback()->Write(msg);
  } else {
    conn->SetLink(*std::move(link));
  }
  return std::shared_ptr<logger::Writer>(conn);
}

Error NetWriter::UnmarshalQuarnfile(quarnfile::Dispenser& d) {
  d.Next();  // net
  if (!d.NextArg()) return d.ArgErr();
  Address = d.Val();
  if (d.NextArg()) return d.ArgErr();
  for (int nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    if (sub == "dial_timeout") {
      if (!d.NextArg()) return d.ArgErr();
      const std::string text = d.Val();
      if (d.NextArg()) return d.ArgErr();
      auto dur = quarn::ParseDuration(text);
      // Just the syntax is checked here. The sign is checked in Provision, which covers a timeout
      // from JSON as well.
      if (!dur.ok()) return d.Errf("invalid duration: %s", text);
      DialTimeout = *dur;
    } else if (sub == "soft_start") {
      if (d.NextArg()) return d.ArgErr();
      SoftStart = true;
    } else {
      return d.Errf("unrecognized subdirective '%s'", sub);
    }
  }
  return {};
}

}  // namespace logging
