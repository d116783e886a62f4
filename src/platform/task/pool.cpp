/*
 * Runs tasks on detached threads, either shared pool workers or one thread per long-lived task. Go
 * queues a task and then wakes an idle worker or starts a new one; a worker takes tasks from the
 * front of the queue until it has idled for kIdleExit. Both kinds of thread call tasks through
 * RunGuarded, which turns an exception into a ReportPanic call. mu_ guards the queue and both
 * counters, and no task runs while it is held.
 */
#include "platform/task/pool.h"

#include "platform/task/blocking.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <string>

namespace task {

namespace {

// The sanitizers' instrumentation (AddressSanitizer's red zones above all)
// makes frames several times larger: the same code needs a proportionally
// larger stack there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackSize = 8 * 256 * 1024;
#else
constexpr std::size_t kStackSize = 256 * 1024;
#endif
constexpr int kMaxThreads = 16384;
constexpr auto kIdleExit = std::chrono::seconds(30);

std::atomic<void (*)(std::string_view)> g_panic_handler{nullptr};

void ReportPanic(std::string_view what) {
  if (auto h = g_panic_handler.load()) {
    h(what);
  } else {
    std::fprintf(stderr, "panic in task: %.*s\n", static_cast<int>(what.size()), what.data());
  }
}

void RunGuarded(Task& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    ReportPanic(e.what());
  } catch (...) {
    ReportPanic("unknown exception");
  }
}

class Pool {
 public:
  void Submit(Task fn) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(fn));
    // Each task queued ahead of this one claims an idle worker, which still counts as idle until
    // it has woken and retaken mu_. With 2 idle and 1 task ahead, 2 > 1 leaves a worker for this
    // one; with 1 idle, 1 > 1 fails and the pool grows.
    if (idle_ > static_cast<int64_t>(queue_.size()) - 1) {
      lock.unlock();
      cv_.notify_one();
      return;
    }
    if (threads_ >= kMaxThreads) {
      return;  // queued; a thread will take it when one frees up
    }
    // Counted before the thread exists, so that concurrent submits cannot pass kMaxThreads while
    // mu_ is released.
    ++threads_;
    lock.unlock();
    if (!Spawn(&Pool::WorkerEntry, this)) {
      std::lock_guard relock(mu_);
      --threads_;
    }
  }

  int64_t Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

  static bool Spawn(void* (*entry)(void*), void* arg) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, entry, arg);
    pthread_attr_destroy(&attr);
    return rc == 0;
  }

 private:
  static void* WorkerEntry(void* self) {
    static_cast<Pool*>(self)->Work();
    return nullptr;
  }

  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        // Returns the predicate's value even on a timeout, so a task queued at the last moment is
        // still run.
        bool woke = cv_.wait_for(lock, kIdleExit, [this] { return !queue_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      Task fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      RunGuarded(fn);
      fn = nullptr;  // destroy captures outside the lock
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  int64_t threads_ = 0;
  int64_t idle_ = 0;
};

Pool& ThePool() {
  static Pool* pool = new Pool();  // never destroyed: detached threads use it until exit
  return *pool;
}

struct Dedicated {
  Task fn;
  std::string name;
};

void* DedicatedEntry(void* arg) {
  auto* d = static_cast<Dedicated*>(arg);
  // Linux limits a thread name to 16 bytes including the terminator and refuses a longer one.
  if (!d->name.empty()) pthread_setname_np(pthread_self(), d->name.substr(0, 15).c_str());
  RunGuarded(d->fn);
  delete d;
  return nullptr;
}

}  // namespace

void Go(Task fn) { ThePool().Submit(std::move(fn)); }

void GoDedicated(Task fn, std::string_view name) {
  auto* d = new Dedicated{std::move(fn), std::string(name)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1024 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, DedicatedEntry, d);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete d;
    ReportPanic("cannot start thread");
  }
}

void SetPanicHandler(void (*handler)(std::string_view)) { g_panic_handler.store(handler); }

int64_t PoolThreads() { return ThePool().Threads(); }

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  // Notified under the lock so that a waiter cannot return, and perhaps destroy the group, while
  // notify_all still uses cv_.
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  if (count_ <= 0) return;  // nothing to wait for: a loop need not be handed off
  lock.unlock();
  // Called without mu_ so that Done can go on meanwhile; if the count reaches zero here, the
  // predicate below sees it before sleeping.
  BeforeBlocking();
  lock.lock();
  cv_.wait(lock, [this] { return count_ <= 0; });
}

}  // namespace task
