#pragma once
// A host's idle HTTP/1 connections in the client pool, kept in one list per
// event loop that gave one back (null: off the loops), most recently used
// last in each. A request on a loop takes the most recent of its own loop's
// list: that connection is still registered with the loop, so taking it
// costs no re-registration (a move costs two system calls) and no look
// through the other loops' connections. The pool's lock guards it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/http/transport.h"

namespace http::client_internal {

struct IdleConn {
  std::shared_ptr<PooledConn> conn;
  uint64_t seq = 0;                             // pool-wide order of going idle
  std::chrono::steady_clock::time_point since;  // when it went idle
};

class IdleConns {
 public:
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }

  void Put(const void* loop, IdleConn ic);
  // The most recent of loop's list, else the most recent of all (loop null:
  // the most recent of all). Not empty().
  IdleConn Take(const void* loop);
  // The seq of the oldest connection (UINT64_MAX when empty).
  uint64_t OldestSeq() const;
  // The oldest connection. Not empty().
  IdleConn TakeOldest();
  // Moves the connections idle for timeout or longer at now to out; gives
  // when the next of those left is due (none: nothing left).
  std::optional<std::chrono::steady_clock::time_point> TakeExpired(
      std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration timeout,
      std::vector<std::shared_ptr<PooledConn>>& out);
  void TakeAll(std::vector<std::shared_ptr<PooledConn>>& out);

 private:
  // Each on a cache line of its own: loops take and give back on theirs
  // without taking the others' lines from their cores.
  struct alignas(64) List {
    std::vector<IdleConn> conns;
  };
  List* Oldest();
  List* Own(const void* loop);

  std::vector<const void*> loops_;  // lists_[i] is loops_[i]'s (a loop is added once)
  std::vector<List> lists_;
  size_t n_ = 0;
};

}  // namespace http::client_internal
