#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "register.h"

namespace {

// Ends the run when one test goes on far longer than any should, naming it: a hang
// then fails at once with the culprit's name instead of the whole binary reaching
// ctest's time-out silently (the brief output names only failed tests).
// QUARN_TEST_TIMEOUT sets the limit in seconds; 0 turns the watch off.
class Watchdog final : public ::testing::EmptyTestEventListener {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { Watch(); }) {}
  // The listener goes when the run ends: the watch ends first, so that it never
  // waits on a condition variable being destroyed.
  ~Watchdog() override {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void OnTestStart(const ::testing::TestInfo& info) override {
    std::lock_guard l(mu_);
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    started_ = std::chrono::steady_clock::now();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard l(mu_);
    name_.clear();
  }

 private:
  void Watch() {
    std::unique_lock l(mu_);
    while (!stop_) {
      cv_.wait_for(l, std::chrono::seconds(1));
      if (stop_ || name_.empty() || std::chrono::steady_clock::now() - started_ < limit_) continue;
      std::fprintf(stderr, "\n*** %s has run for more than %lld s; stopping the run (QUARN_TEST_TIMEOUT)\n",
                   name_.c_str(), static_cast<long long>(limit_.count()));
      std::fflush(stderr);
      std::abort();
    }
  }

  const std::chrono::seconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;  // signalled only to stop: the watch looks once a second
  std::string name_;
  std::chrono::steady_clock::time_point started_;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the members it reads exist
};

std::chrono::seconds TestTimeLimit() {
  const char* v = std::getenv("QUARN_TEST_TIMEOUT");
  if (v == nullptr || *v == '\0') return std::chrono::seconds(120);
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < 0) {
    std::fprintf(stderr, "QUARN_TEST_TIMEOUT=%s is not a number of seconds; using 120\n", v);
    return std::chrono::seconds(120);
  }
  return std::chrono::seconds(n);
}

}  // namespace

int main(int argc, char** argv) {
  // A configuration without "admin" gets an administration server on the default address;
  // point that at a socket of this process so tests never contend for a shared TCP port.
  const std::string admin = "unix//tmp/quarn-unit-" + std::to_string(::getpid()) + ".sock";
  ::setenv("QUARN_ADMIN", admin.c_str(), 0);
  // Tests see the same registries the program does.
  RegisterAll();
  ::testing::InitGoogleTest(&argc, argv);
  if (const std::chrono::seconds limit = TestTimeLimit(); limit.count() > 0) {
    ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog(limit));
  }
  int rc = RUN_ALL_TESTS();
  ::unlink(admin.substr(5).c_str());
  return rc;
}
