/*
 * Keeps one reference-counted entry per key under two levels of locking: mu_ guards the map, while
 * each entry's own mutex guards its value, error and constructing flag. LoadOrNew and LoadOrStore
 * take a reference and Delete gives one back, removing the entry and tearing down its value at
 * zero. The loading calls release mu_ before they wait for a construction, so a slow constructor
 * doesn't hold up loads of other keys.
 */
#include "quarn/usage_pool.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/errors/errorf.h"
#include "platform/text/format.h"

namespace quarn {

PoolLoad UsagePool::LoadOrNew(std::string_view key, const Constructor& construct) {
  std::unique_lock<std::shared_mutex> pool_lock(mu_);
  if (auto it = pool_.find(key); it != pool_.end()) {
    std::shared_ptr<Entry> e = it->second;
    // Counted while mu_ is still held, so a Delete can't drop the last reference between the
    // lookup and the increment.
    e->refs.fetch_add(1);
    pool_lock.unlock();
    std::unique_lock<std::mutex> lock(e->mu);
    e->WaitBuilt(lock);
    return {e->value, true, e->err};
  }
  auto e = std::make_shared<Entry>();
  e->refs.store(1);
  e->constructing = true;
  // The entry is published with constructing already set, so a second caller finds it and waits
  // instead of running its own constructor.
  pool_.emplace(std::string(key), e);
  pool_lock.unlock();

  // Construction runs outside the pool lock: only callers of this key wait for it.
  Result<PoolValue> made = errors::New("usage pool: constructor did not finish");
  // An exception must not leave waiters blocked on an entry that never completes.
  std::exception_ptr thrown;
  try {
    made = construct();
  } catch (...) {
    thrown = std::current_exception();
    made = errors::New("usage pool: constructor threw");
  }
  if (!made.ok()) {
    {
      // Waiters are released before mu_ is taken again. Range waits on an entry while holding mu_
      // shared, so asking for mu_ first would deadlock with it.
      std::lock_guard<std::mutex> lock(e->mu);
      e->err = made.error();
      e->constructing = false;
    }
    e->cv.notify_all();
    std::unique_lock<std::shared_mutex> relock(mu_);
    // The pointer comparison matters because the key may have been deleted and created again
    // meanwhile; a different entry under it must not be erased.
    if (auto it = pool_.find(key); it != pool_.end() && it->second == e) {
      // A LoadOrStore may have repaired the entry meanwhile; then it stays.
      std::lock_guard<std::mutex> lock(e->mu);
      if (e->err) pool_.erase(it);
    }
    relock.unlock();
    if (thrown) std::rethrow_exception(thrown);
    return {PoolValue(), false, made.error()};
  }
  {
    std::lock_guard<std::mutex> lock(e->mu);
    e->value = *made;
    e->constructing = false;
  }
  e->cv.notify_all();
  return {*made, false, Error()};
}

PoolLoad UsagePool::LoadOrStore(std::string_view key, PoolValue value) {
  std::unique_lock<std::shared_mutex> pool_lock(mu_);
  if (auto it = pool_.find(key); it != pool_.end()) {
    std::shared_ptr<Entry> e = it->second;
    e->refs.fetch_add(1);
    pool_lock.unlock();
    std::unique_lock<std::mutex> lock(e->mu);
    e->WaitBuilt(lock);
    // The key counts as present even after a failed construction, so loaded is true although the
    // given value becomes the held one.
    if (e->err) {
      e->value = value;
      e->err = Error();
      return {std::move(value), true, Error()};
    }
    return {e->value, true, Error()};
  }
  auto e = std::make_shared<Entry>();
  e->refs.store(1);
  e->value = value;
  pool_.emplace(std::string(key), std::move(e));
  return {std::move(value), false, Error()};
}

void UsagePool::Range(const std::function<bool(std::string_view, const PoolValue&)>& fn) const {
  // Held for the whole walk, fn included, which is why fn can't call anything that needs mu_
  // exclusively.
  std::shared_lock<std::shared_mutex> pool_lock(mu_);
  for (const auto& [key, e] : pool_) {
    PoolValue v;
    {
      std::unique_lock<std::mutex> lock(e->mu);
      e->WaitBuilt(lock);
      if (e->err) continue;
      v = e->value;
    }
    if (!fn(key, v)) return;
  }
}

PoolDelete UsagePool::Delete(std::string_view key) {
  std::unique_lock<std::shared_mutex> pool_lock(mu_);
  auto it = pool_.find(key);
  if (it == pool_.end()) return {false, Error()};
  std::shared_ptr<Entry> e = it->second;
  // fetch_sub returns the old count: with two references the first Delete gets 2 and leaves 1, the
  // second gets 1 and leaves 0.
  int32_t remaining = e->refs.fetch_sub(1) - 1;
  if (remaining == 0) {
    pool_.erase(it);
    pool_lock.unlock();
    PoolValue v;
    {
      std::unique_lock<std::mutex> lock(e->mu);
      e->WaitBuilt(lock);
      v = e->value;
    }
    // Destruct runs with neither lock held, and the copy in v keeps the object alive until it
    // returns.
    if (Destructor* d = v.GetDestructor()) return {true, d->Destruct()};
    return {true, Error()};
  }
  pool_lock.unlock();
  if (remaining < 0) {
    // Unmatched Delete calls are a programming error that would destroy values in use.
    std::string msg = text::Sprintf("deleted more than stored: %s (usage: %d)",
                                    text::Sprintf("&{key:%q value:%#x}", key, reinterpret_cast<uintptr_t>(e->value.Get())), remaining);
    std::fprintf(stderr, "%s\n", msg.c_str());
    std::abort();
  }
  return {false, Error()};
}

std::pair<int32_t, bool> UsagePool::References(std::string_view key) const {
  std::shared_lock<std::shared_mutex> pool_lock(mu_);
  auto it = pool_.find(key);
  if (it == pool_.end()) return {0, false};
  return {it->second->refs.load(), true};
}

}  // namespace quarn
