#pragma once
// For tests only: accepting on the event loops from a thread of its own.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net/conn.h"
#include "platform/net/event_loops.h"

namespace testsupport {

// Runs AcceptOnLoops on a thread of its own, collecting what it hands over.
struct LoopAccepting {
  std::shared_ptr<net::Listener> l;
  std::mutex mu;
  std::vector<std::shared_ptr<net::Conn>> conns;
  std::atomic<int> off_loop{0};
  std::atomic<bool> returned{false};
  Error result;
  std::thread th;

  LoopAccepting(std::shared_ptr<net::Listener> listener, context::Context ctx = context::Background())
      : l(std::move(listener)) {
    th = std::thread([this, ctx] {
      result = l->AcceptOnLoops(ctx, [this](std::shared_ptr<net::Conn> c) {
        if (!net::EventLoops::OnLoopThread()) off_loop++;
        std::lock_guard lock(mu);
        conns.push_back(std::move(c));
      });
      returned = true;
    });
  }
  ~LoopAccepting() {
    if (th.joinable()) th.join();
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return conns.size();
  }
  bool WaitCount(size_t n) {
    for (int i = 0; i < 2000 && Count() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Count() >= n;
  }
  bool WaitReturned() {
    for (int i = 0; i < 2000 && !returned.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (returned.load()) th.join();
    return !th.joinable();
  }
};

}  // namespace testsupport
