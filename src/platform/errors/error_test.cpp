/*
 * Checks that an error is recognised by its shared state and not by its text, through copies,
 * moves, wrapping and joining. A second test copies long-lived sentinels from several threads at
 * once, and the last checks that the empty HTTP body is one shared object whose reads end in the
 * EOF sentinel.
 */
#include "platform/errors/error.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/context/context.h"
#include "platform/http/request.h"
#include "platform/net/conn.h"

namespace {

TEST(ErrorSentinel, CopiesAreTheSameErrorAndWrappingFindsThem) {
  const Error s = errors::Sentinel("EOF");
  Error copy = s;
  Error moved = std::move(copy);
  EXPECT_TRUE(s);
  EXPECT_EQ(s.Message(), "EOF");
  EXPECT_TRUE(s == moved);
  EXPECT_TRUE(errors::Is(moved, s));
  // Same text, other identity.
  EXPECT_FALSE(errors::Is(errors::New("EOF"), s));
  // Each Sentinel call allocates its own state, so the same text gives a different error.
  EXPECT_FALSE(errors::Is(errors::Sentinel("EOF"), s));
  Error wrapped = errors::Wrap("reading body: EOF", s);
  EXPECT_TRUE(errors::Is(wrapped, s));
  // The search goes down two levels here: from the join to wrapped, then to s.
  EXPECT_TRUE(errors::Is(errors::Join({errors::New("other"), wrapped}), s));
  EXPECT_TRUE(s.Unwrap().empty());
  EXPECT_EQ(s.GetDetail(), nullptr);
}

// The platform's sentinels are copied from many threads at once: each copy is
// still the sentinel, and the message stays readable throughout.
TEST(ErrorSentinel, PlatformSentinelsCopiedAcrossThreads) {
  const Error* targets[] = {&net::ErrEOF(), &net::ErrClosed(), &net::ErrDeadlineExceeded(), &context::Canceled(),
                            &context::DeadlineExceeded()};
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        for (const Error* e : targets) {
          Error c = *e;
          if (!(c == *e) || c.Message().empty()) wrong++;
        }
      }
    });
  }
  // The threads use targets and wrong by reference, so they must end before the count is read and
  // the locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(net::ErrEOF().Message(), "EOF");
  EXPECT_EQ(context::Canceled().Message(), "context canceled");
}

TEST(NoBodyInstance, SharedEmptyBody) {
  std::shared_ptr<http::Body> a = http::NoBody::Instance();
  std::shared_ptr<http::Body> b = http::NoBody::Instance();
  ASSERT_TRUE(a);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_TRUE(http::NoBody::Is(a.get()));
  char c;
  auto r = a->Read(&c, 1);
  // The end arrives as an error, not as a count of 0 as with fs::File.
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), net::ErrEOF()));
  a.reset();
  // Dropping every copy leaves the instance usable.
  EXPECT_TRUE(http::NoBody::Is(http::NoBody::Instance().get()));
}

}  // namespace
