/*
 * Exercises AnyCableBroadcaster's line buffer without any network. push appends a copy, take_all
 * drains everything in push order, and requeue_front puts a taken batch back ahead of the lines
 * pushed since. The last test races several pushing threads against repeated take_all passes.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "broadcaster.hpp"

namespace {

using vorlent::broadcaster::AnyCableBroadcaster;
using vorlent::broadcaster::kMaxBufferedLines;

std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> lines;
  for (int i = from; i < to; ++i) lines.push_back("line " + std::to_string(i));
  return lines;
}

TEST(AnyCableBroadcaster, PassTakesEverythingOnceInOrder) {
  auto broadcaster = std::make_shared<AnyCableBroadcaster>("https://ingest.test/ingest/logs");
  EXPECT_EQ(broadcaster->ingest_url(), "https://ingest.test/ingest/logs");
  EXPECT_TRUE(broadcaster->take_all().empty());
  std::string line = "a";
  broadcaster->push(line);
  line = "changed";  // the buffer holds its own copy
  broadcaster->push("b");
  // take_all leaves the buffer empty, so the same lines are never taken twice.
  EXPECT_EQ(broadcaster->take_all(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(broadcaster->len(), 0u);
}

TEST(AnyCableBroadcaster, RequeuedBatchGoesAheadOfNewLinesWithinTheCap) {
  struct Case {
    int batch, pushed_meanwhile;
  };
  for (const auto& c : {Case{2, 1}, Case{6000, 0}, Case{4000, 2000}, Case{0, 7000}}) {
    SCOPED_TRACE(testing::Message() << c.batch << " + " << c.pushed_meanwhile);
    AnyCableBroadcaster broadcaster("u");
    // Lines pushed first stand for those arriving while the batch was out; the requeued batch must
    // still come ahead of them.
    for (const auto& l : numbered(0, c.pushed_meanwhile)) broadcaster.push("new " + l);
    broadcaster.requeue_front(numbered(0, c.batch));
    auto expected = numbered(0, c.batch);
    for (const auto& l : numbered(0, c.pushed_meanwhile)) expected.push_back("new " + l);
    // Only a put-back batch applies the cap; then the newest lines are kept.
    if (expected.size() > kMaxBufferedLines) {
      // For {4000, 2000}, 6000 lines are expected before the cut, and the oldest 6000 −
      // kMaxBufferedLines go, batch lines first.
      expected.erase(expected.begin(), expected.end() - kMaxBufferedLines);
    }
    EXPECT_EQ(broadcaster.take_all(), expected);
  }
}

// Passes racing with pushes from several threads: every line is taken exactly once and each
// thread's lines keep their order.
TEST(AnyCableBroadcaster, ConcurrentPushesAndPassesLoseNothing) {
  constexpr int kThreads = 4, kEach = 3000;
  AnyCableBroadcaster broadcaster("u");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&broadcaster, t] {
      for (int i = 0; i < kEach; ++i) broadcaster.push(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  std::vector<std::string> shipped;
  auto pass = [&] {
    for (auto& line : broadcaster.take_all()) shipped.push_back(std::move(line));
  };
  // These passes run on this thread while the pushers are still going, so takes interleave with
  // pushes.
  for (int i = 0; i < 50; ++i) pass();
  for (auto& t : threads) t.join();
  pass();
  // The exact count rules out losses, and the per-thread sequence check below rules out duplicates
  // and reordering.
  ASSERT_EQ(shipped.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : shipped) {
    // The thread index is the first character, which holds only while kThreads stays below 10.
    const int t = line[0] - '0';
    ASSERT_EQ(line, std::to_string(t) + ":" + std::to_string(next[t]++));
  }
}

}  // namespace
