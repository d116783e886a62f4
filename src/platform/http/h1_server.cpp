#include "platform/http/h1_server.h"

#include <algorithm>

#include "platform/errors/errorf.h"
#include "platform/http/h1_conn.h"
#include "platform/net/socket.h"
#include "platform/task/blocking.h"
#include "platform/task/pool.h"
#include "platform/text/format.h"

namespace http {

using h1::Http1Conn;

std::string_view ConnStateName(ConnState s) {
  switch (s) {
    case ConnState::kNew: return "new";
    case ConnState::kActive: return "active";
    case ConnState::kIdle: return "idle";
    case ConnState::kHijacked: return "hijacked";
    case ConnState::kClosed: return "closed";
  }
  return "";
}

// ---- Server ----

Server::Server() : st_(std::make_shared<State>()) { st_->owner = this; }

Server::~Server() {
  Close();
  // Connection tasks read this object's fields; they end soon after Close
  // (a handler that never returns keeps us here).
  st_->WaitTasks();
}

void Server::WaitTasks() {
  task::BeforeBlocking();
  st_->WaitTasks();
}

Error Server::Serve(std::shared_ptr<net::Listener> listener) {
  {
    std::lock_guard lock(st_->mu);
    if (st_->shutting) return ErrServerClosed();
    st_->listeners.insert(listener);
  }
  auto forget = [&] {
    std::lock_guard lock(st_->mu);
    st_->listeners.erase(listener);
  };
  // Backs off after an accept error (out of descriptors) instead of spinning.
  int backoff_ms = 0;
  auto back_off = [&](const Error& err) {
    backoff_ms = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000);
    st_->Log(text::Sprintf("http: Accept error: %v; retrying in %dms", err, backoff_ms));
    (void)context::Sleep(context::Background(), timeutil::Millisecond * backoff_ms);
  };
  // The event loops accept for themselves where the listener lets them: a new
  // connection wakes one idle loop, which serves it from then on.
  const net::Listener::ConnHandler on_conn = [this](std::shared_ptr<net::Conn> c) { ServeConn(std::move(c)); };
  for (;;) {
    Error err = listener->AcceptOnLoops(context::Background(), on_conn);
    if (errors::Is(err, net::ErrLoopAcceptUnsupported())) break;
    if (st_->ShuttingDown()) {
      forget();
      return ErrServerClosed();
    }
    if (errors::Is(err, net::ErrClosed())) {
      forget();
      return err;
    }
    back_off(err);
  }
  for (;;) {
    Result<std::shared_ptr<net::Conn>> c = listener->Accept();
    if (!c.ok()) {
      if (st_->ShuttingDown()) {
        forget();
        return ErrServerClosed();
      }
      if (errors::Is(c.error(), net::ErrClosed())) {
        forget();
        return c.error();
      }
      back_off(c.error());
      continue;
    }
    backoff_ms = 0;
    ServeConn(std::move(*c));
  }
}

void Server::ServeConn(std::shared_ptr<net::Conn> conn) {
  auto hc = std::make_shared<Http1Conn>(st_, std::move(conn));
  {
    std::lock_guard lock(st_->mu);
    if (st_->shutting) {
      hc->ForceClose();
      return;
    }
    st_->conns.insert(hc);
    st_->tasks++;
  }
  if (conn_state) conn_state(hc->accepted(), ConnState::kNew);
  if (tls_config) {
    // Off the loops (an accepting thread of its own) the handshake still
    // starts on a pooled thread: a certificate callback may block.
    if (net::EventLoops::OnLoopThread()) {
      hc->StartTLS();
    } else {
      task::Go([hc] { hc->StartTLS(); });
    }
  } else if (prepare_conn) {
    task::Go([hc] { hc->Prepare(); });
  } else {
    hc->Start();
  }
}

Error Server::Shutdown(const context::Context& ctx) {
  std::vector<std::shared_ptr<net::Listener>> listeners;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(st_->mu);
    st_->shutting = true;
    st_->in_shutdown.store(true, std::memory_order_release);
    listeners.assign(st_->listeners.begin(), st_->listeners.end());
    hooks = st_->on_shutdown;
  }
  for (auto& fn : hooks) task::Go(fn);
  Error err;
  for (auto& l : listeners) {
    if (Error e = l->Close(); e && !errors::Is(e, net::ErrClosed()) && !err) err = e;
  }
  // Poll with a growing interval, as idle connections close and active ones finish.
  int64_t interval_ms = 1;
  for (;;) {
    std::vector<std::shared_ptr<Http1Conn>> conns;
    {
      std::lock_guard lock(st_->mu);
      conns.assign(st_->conns.begin(), st_->conns.end());
    }
    for (auto& c : conns) c->CloseIfIdle(true);
    bool done;
    {
      std::lock_guard lock(st_->mu);
      done = st_->conns.empty();
    }
    if (done) {
      std::vector<Participant> parts;
      {
        std::lock_guard lock(st_->mu);
        parts = st_->participants;
      }
      for (auto& p : parts) {
        if (!p.shutdown) continue;
        if (Error e = p.shutdown(ctx); e && !err) err = e;
      }
      return err;
    }
    if (ctx.WaitFor(timeutil::Millisecond * interval_ms)) return ctx.Err();
    interval_ms = std::min<int64_t>(interval_ms * 2, 500);
  }
}

Error Server::Close() {
  std::vector<std::shared_ptr<net::Listener>> listeners;
  std::vector<std::shared_ptr<Http1Conn>> conns;
  std::vector<Participant> parts;
  {
    std::lock_guard lock(st_->mu);
    st_->shutting = true;
    st_->in_shutdown.store(true, std::memory_order_release);
    listeners.assign(st_->listeners.begin(), st_->listeners.end());
    conns.assign(st_->conns.begin(), st_->conns.end());
    parts = st_->participants;
  }
  Error err;
  for (auto& l : listeners) {
    if (Error e = l->Close(); e && !errors::Is(e, net::ErrClosed()) && !err) err = e;
  }
  for (auto& c : conns) {
    if (!c->CloseIfIdle()) c->ForceClose();
  }
  for (auto& p : parts) {
    if (p.close) p.close();
  }
  return err;
}

void Server::SetKeepAlivesEnabled(bool on) { st_->keep_alives.store(on); }

void Server::AddParticipant(Participant p) {
  std::lock_guard lock(st_->mu);
  st_->participants.push_back(std::move(p));
}

void Server::RegisterOnShutdown(std::function<void()> fn) {
  std::lock_guard lock(st_->mu);
  st_->on_shutdown.push_back(std::move(fn));
}

void Server::BeginTask() {
  std::lock_guard lock(st_->mu);
  st_->tasks++;
}

void Server::EndTask() {
  // The destructor may go on as soon as the count drops: the state stays
  // until this call is done with it.
  std::shared_ptr<State> st = st_;
  st->TaskDone();
}

int64_t Server::ConnCount() const {
  std::lock_guard lock(st_->mu);
  return static_cast<int64_t>(st_->conns.size());
}

}  // namespace http
