/*
 * Tests the batching processor against a fake exporter whose Export can be made to block or fail
 * on demand. Long schedule delays take the timer out of play where a test needs to know what
 * triggers an export, and short ones bring it in. Exporter state is read under the exporter's own
 * mutex, and final counts are taken after Shutdown, when the worker has been joined.
 */
#include "platform/otel/batch_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace otel {
namespace {

// Records batches; while held, every export waits until released.
class HoldingExporter final : public SpanExporter {
 public:
  // Runs on the processor's worker thread. The wait gives up mu, so a test can see in_export and
  // call Release while the export is stuck. The batch is recorded even when fail makes the call
  // return an error.
  Error Export(const Resource&, const Scope&, std::span<const SpanData> spans) override {
    std::unique_lock lock(mu);
    ++calls;
    in_export = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !held; });
    in_export = false;
    batch_sizes.push_back(spans.size());
    for (const SpanData& s : spans) names.push_back(s.name);
    if (fail) return errors::New("export refused");
    return {};
  }
  Error Shutdown() override {
    std::lock_guard lock(mu);
    shut = true;
    return {};
  }
  void Release() {
    std::lock_guard lock(mu);
    held = false;
    cv.notify_all();
  }
  // Meant for a held exporter: otherwise in_export is set and cleared under one lock and a waiter
  // can miss it.
  void WaitInExport() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return in_export; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, in_export = false, fail = false, shut = false;
  int calls = 0;
  std::vector<size_t> batch_sizes;
  std::vector<std::string> names;
};

SpanData Named(int i) {
  SpanData d;
  d.name = "s" + std::to_string(i);
  return d;
}

TEST(BatchSpanProcessor, ExportsInBatchesOnFlushAndShutdown) {
  auto exp = std::make_shared<HoldingExporter>();
  BatchOptions o;
  o.max_queue_size = 100;
  o.max_export_batch_size = 4;
  o.schedule_delay_ms = 60000;  // only full batches, flushes and the shut-down export
  BatchSpanProcessor p(exp, Resource::Default(), Scope{"t", "1"}, o);
  // With batches of 4, the 10 spans leave as 4, 4 and 2; the flush brings out the last two.
  for (int i = 0; i < 10; ++i) p.OnEnd(Named(i));
  ASSERT_FALSE(p.ForceFlush(5000));
  {
    // Scoped so that mu is free again before Shutdown, whose export needs it.
    std::lock_guard lock(exp->mu);
    ASSERT_EQ(exp->names.size(), 10u);
    for (size_t b : exp->batch_sizes) EXPECT_LE(b, 4u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(exp->names[i], "s" + std::to_string(i)) << "order kept";
  }
  // One span neither fills a batch nor meets the one-minute delay, so only Shutdown can export it.
  p.OnEnd(Named(10));
  ASSERT_FALSE(p.Shutdown(5000));
  std::lock_guard lock(exp->mu);
  EXPECT_EQ(exp->names.size(), 11u) << "shut-down exports what is queued";
  EXPECT_TRUE(exp->shut);
  EXPECT_EQ(p.GetStats().exported, 11u);
}

TEST(BatchSpanProcessor, FullQueueDropsAndNeverBlocks) {
  auto exp = std::make_shared<HoldingExporter>();
  exp->held = true;
  BatchOptions o;
  o.max_queue_size = 8;
  o.max_export_batch_size = 8;
  o.schedule_delay_ms = 60000;
  BatchSpanProcessor p(exp, Resource::Default(), Scope{}, o);
  for (int i = 0; i < 8; ++i) p.OnEnd(Named(i));  // a full batch: the worker takes it and blocks
  // Once the worker is inside Export, the first 8 spans have left the queue and exactly 8 places
  // are free.
  exp->WaitInExport();
  // The exporter is stuck; the request path must still return at once.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) p.OnEnd(Named(100 + i));
  auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_LT(spent, std::chrono::seconds(2));
  BatchSpanProcessor::Stats st = p.GetStats();
  EXPECT_EQ(st.dropped, 1000u - 8u) << "8 fit in the queue again, the rest are dropped and counted";
  // Without the release the worker would stay in Export and Shutdown could not join it.
  exp->Release();
  ASSERT_FALSE(p.Shutdown(5000));
  st = p.GetStats();
  EXPECT_EQ(st.exported, 16u);
  // 8 spans in the stuck batch and 8 queued behind it make 16 exported; with 992 dropped that is
  // all 1008.
  EXPECT_EQ(st.exported + st.dropped, 1008u) << "every span is exported or counted as dropped";
}

TEST(BatchSpanProcessor, FailedExportsAreCountedAndReported) {
  std::vector<std::string> reported;
  std::mutex rmu;
  // The handler is called from the worker thread, hence the mutex. It refers to locals of this
  // test, so it is removed after Shutdown has ended the worker and before they go away.
  SetErrorHandler([&](const Error& e) {
    std::lock_guard lock(rmu);
    reported.push_back(e.Message());
  });
  auto exp = std::make_shared<HoldingExporter>();
  exp->fail = true;
  BatchOptions o;
  o.schedule_delay_ms = 20;  // the timer alone exports
  BatchSpanProcessor p(exp, Resource::Default(), Scope{}, o);
  p.OnEnd(Named(1));
  // Polls for about two seconds at most instead of relying on one fixed sleep.
  for (int i = 0; i < 200 && p.GetStats().failed == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(p.GetStats().failed, 1u);
  ASSERT_FALSE(p.Shutdown(5000));
  SetErrorHandler(nullptr);
  std::lock_guard lock(rmu);
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported[0], "export refused");
}

TEST(BatchSpanProcessor, ConcurrentProducers) {
  auto exp = std::make_shared<HoldingExporter>();
  BatchOptions o;
  o.max_queue_size = 100000;
  o.max_export_batch_size = 64;
  // A short delay and small batches mix timer exports with full-batch ones while 8 threads push.
  o.schedule_delay_ms = 5;
  BatchSpanProcessor p(exp, Resource::Default(), Scope{}, o);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&p] {
      for (int i = 0; i < 2000; ++i) p.OnEnd(Named(i));
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_FALSE(p.Shutdown(10000));
  BatchSpanProcessor::Stats st = p.GetStats();
  // 8 threads with 2000 spans each; the queue could hold them all, so none may be dropped.
  EXPECT_EQ(st.exported, 16000u);
  EXPECT_EQ(st.dropped, 0u);
  p.OnEnd(Named(0));
  EXPECT_EQ(p.GetStats().dropped, 1u) << "spans after shut-down are refused";
}

}  // namespace
}  // namespace otel
