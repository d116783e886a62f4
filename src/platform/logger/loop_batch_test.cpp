#include "platform/logger/loop_batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/task/blocking.h"
#include "platform/testsupport/temp_dir.h"

namespace logger {
namespace {

struct CountingLoop final : task::BlockingHook {
  std::atomic<int> handoffs{0};
  void HandOff() override { ++handoffs; }
};

// A file that takes batches only when let: the background writer stalls in it.
struct StalledFile {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::string text;
  int batches = 0;

  void Write(std::span<const std::string_view> batches_now) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return open; });
    for (std::string_view batch : batches_now) {
      text.append(batch);
      ++batches;
    }
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Full batches wait for the background writer while the file is slow; once many are
// waiting the loop is handed off and its thread waits for the file instead of piling
// up more. Nothing is lost or reordered, and each batch stays whole.
TEST(LoopBatcher, FullBatchesQueueUntilTheFileFallsTooFarBehind) {
  StalledFile file;
  auto b = LoopBatcher::New(100, [&](std::span<const std::string_view> batches) { file.Write(batches); }, 16);
  CountingLoop loop;
  std::atomic<int> written{0};
  std::string want;
  for (int i = 0; i < 400; ++i) want += "entry " + std::to_string(1000 + i) + "\n";  // 11 bytes each
  std::thread t([&] {
    task::SetBlockingHook(&loop);
    for (int i = 0; i < 400; ++i) {
      EXPECT_TRUE(b->Gather("entry " + std::to_string(1000 + i) + "\n"));
      ++written;
    }
    task::SetBlockingHook(nullptr);
  });
  // 9 entries fill a batch: past 16 waiting batches (about 150 entries) the loop
  // stops gathering and waits for the file.
  while (loop.handoffs.load() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LT(written.load(), 400);
  EXPECT_GE(written.load(), 16 * 9);
  file.Open();
  t.join();
  EXPECT_EQ(loop.handoffs.load(), 1);
  b->Flush();
  std::lock_guard<std::mutex> lock(file.mu);
  EXPECT_EQ(file.text, want);
  EXPECT_GE(file.batches, 400 / 9);
}

// Gather refuses what does not fit a batch and anything after Close; Flush writes
// what is held once.
TEST(LoopBatcher, RefusesOversizedEntriesAndEntriesAfterClose) {
  std::string text;
  std::mutex mu;
  auto b = LoopBatcher::New(16, [&](std::span<const std::string_view> batches) {
    std::lock_guard<std::mutex> lock(mu);
    for (std::string_view batch : batches) text.append(batch);
  });
  EXPECT_FALSE(b->Gather(std::string(17, 'x')));
  EXPECT_TRUE(b->Gather("one\n"));
  b->Flush();
  b->Flush();
  EXPECT_EQ(text, "one\n");
  EXPECT_TRUE(b->Gather("two\n"));
  b->Close();
  EXPECT_FALSE(b->Gather("three\n"));
  EXPECT_EQ(text, "one\ntwo\n");
  b->Reopen();
  EXPECT_TRUE(b->Gather("four\n"));
  b->Flush();
  EXPECT_EQ(text, "one\ntwo\nfour\n");
}

// Entries appended straight into the batch: a batch that an entry would overfill goes
// out without it (the entry starts the next), an entry larger than a batch comes back
// to be written apart, and after Close nothing is appended. Order and bytes are kept.
TEST(LoopBatcher, GatherWithAppendsInPlace) {
  std::vector<std::string> batches;
  std::mutex mu;
  auto b = LoopBatcher::New(32, [&](std::span<const std::string_view> written) {
    std::lock_guard<std::mutex> lock(mu);
    for (std::string_view batch : written) batches.emplace_back(batch);
  });
  auto put = [&](std::string_view entry, std::string& spill) {
    return b->GatherWith([&](JSONOut& out) { out += entry; }, spill);
  };
  std::string spill;
  std::string want;
  for (int i = 0; i < 10; ++i) {
    const std::string e = "entry-" + std::to_string(i) + "-xxxx\n";  // 13 bytes: two a batch
    want += e;
    ASSERT_TRUE(put(e, spill)) << i;
    EXPECT_TRUE(spill.empty());
  }
  EXPECT_FALSE(put(std::string(33, 'y'), spill));
  EXPECT_EQ(spill, std::string(33, 'y'));
  spill.clear();
  EXPECT_TRUE(put("", spill));
  b->Flush();
  {
    std::lock_guard<std::mutex> lock(mu);
    std::string all;
    for (const std::string& batch : batches) {
      EXPECT_LE(batch.size(), 32u);
      EXPECT_EQ(batch.size() % 13, 0u) << batch;
      all += batch;
    }
    EXPECT_EQ(all, want);
    EXPECT_EQ(batches.size(), 5u);
  }
  b->Close();
  bool ran = false;
  EXPECT_FALSE(b->GatherWith(
      [&](JSONOut& out) {
        ran = true;
        out += "late\n";
      },
      spill));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(spill.empty());
}

// Threads gather at once (straight and in place) while batches are written out by the
// background writer and by Flush from another thread: every entry arrives once, whole,
// and each thread's entries in the order it gathered them.
TEST(LoopBatcher, ConcurrentThreadsKeepEveryEntryWholeAndInOrder) {
  std::string text;
  std::mutex mu;
  auto b = LoopBatcher::New(64, [&](std::span<const std::string_view> batches) {
    std::lock_guard<std::mutex> lock(mu);
    for (std::string_view batch : batches) text.append(batch);
  });
  constexpr int kThreads = 8;
  constexpr int kEach = 4000;
  std::atomic<bool> done{false};
  std::thread flusher([&] {
    while (!done.load()) b->Flush();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string spill;
      for (int i = 0; i < kEach; ++i) {
        // 8 to 23 bytes: batches of 64 fill after a few entries, at varying places.
        const std::string e = std::to_string(t) + " " + std::to_string(i) + std::string(i % 11, '.') + "\n";
        if (i % 2 == 0) {
          ASSERT_TRUE(b->Gather(e));
        } else {
          ASSERT_TRUE(b->GatherWith([&](JSONOut& out) { out += e; }, spill));
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  done.store(true);
  flusher.join();
  b->Flush();
  std::lock_guard<std::mutex> lock(mu);
  std::vector<int> next(kThreads, 0);
  size_t pos = 0;
  int lines = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "a cut entry at " << pos;
    const std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order: " << line << " at " << lines;
    ASSERT_EQ(line, std::to_string(t) + " " + std::to_string(i) + std::string(i % 11, '.'));
    ++next[t];
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kEach);
}

// Full batches wait for a few more before the background writer takes them, and it then
// writes several in one call; each stays whole, and nothing is lost or reordered.
TEST(LoopBatcher, FullBatchesAreWrittenSeveralAtATime) {
  std::mutex mu;
  std::string text;
  size_t most = 0;  // batches in the largest write
  auto b = LoopBatcher::New(16, [&](std::span<const std::string_view> batches) {
    std::lock_guard<std::mutex> lock(mu);
    most = std::max(most, batches.size());
    for (std::string_view batch : batches) {
      EXPECT_LE(batch.size(), 16u);
      EXPECT_EQ(batch.size() % 8, 0u) << batch;
      text.append(batch);
    }
  });
  std::string want;
  for (int i = 0; i < 256; ++i) {
    const std::string e = "e-" + std::to_string(10000 + i) + "\n";  // 8 bytes: two a batch
    want += e;
    ASSERT_TRUE(b->Gather(e));
  }
  b->Flush();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(text, want);
  EXPECT_GE(most, 2u);
  EXPECT_LE(most, LoopBatcher::kMaxBatchesPerWrite);
}

// WriteAllFd writes every piece in order, empty ones and more pieces than one call
// takes among them.
TEST(LoopBatcher, WriteAllFdWritesEveryPieceInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  std::vector<std::string> many, sparse;
  for (int i = 0; i < 300; ++i) {
    many.push_back(std::string(static_cast<size_t>(i % 7), static_cast<char>('a' + i % 26)));
  }
  for (int i = 0; i < 150; ++i) sparse.push_back(i % 50 == 0 ? std::to_string(i) : std::string());
  const std::vector<Case> cases = {
      {"none", {}},
      {"only empty pieces", {"", "", ""}},
      {"one large piece", {std::string(3 << 20, 'x')}},
      {"more pieces than one call takes", many},
      {"few bytes among many empty pieces", sparse},
  };
  for (const Case& c : cases) {
    const testsupport::TempFile f("write-all-fd");
    const int fd = ::open(f.path().c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << c.name;
    std::vector<std::string_view> views(c.pieces.begin(), c.pieces.end());
    EXPECT_FALSE(WriteAllFd(fd, views)) << c.name;
    ::close(fd);
    std::string want;
    for (const std::string& p : c.pieces) want += p;
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), want) << c.name;
  }
  // A descriptor that cannot be written gives the system's error.
  const std::string_view one = "x";
  errors::Error err = WriteAllFd(-1, std::span<const std::string_view>(&one, 1));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("write: "), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace logger
