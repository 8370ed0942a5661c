// The batching line writer: lines keep their order, each destination gets one write per batch
// within the delay, a line that must stand alone gets a write of its own, flush() empties all.
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_writer.hpp"
#include "support/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using vorlent::logging::Destination;
using vorlent::logging::LineWriter;

// Records every write it gets.
class Recorder final : public Destination {
 public:
  void write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    writes_.emplace_back(bytes);
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  std::string all() const {
    std::string joined;
    for (const auto& w : writes()) joined += w;
    return joined;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
};

TEST(LineWriter, BatchesEachDestinationIntoOneWriteInOrderWithinTheDelay) {
  LineWriter writer(30ms);
  auto console = std::make_shared<Recorder>();
  auto file = std::make_shared<Recorder>();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    writer.append(console, "c" + std::to_string(i) + "\n");
    writer.append(file, "f" + std::to_string(i) + "\n");
  }
  ASSERT_TRUE(vorlent::testing::eventually([&] { return !console->writes().empty() && !file->writes().empty(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  std::string expected_console, expected_file;
  for (int i = 0; i < 100; ++i) {
    expected_console += "c" + std::to_string(i) + "\n";
    expected_file += "f" + std::to_string(i) + "\n";
  }
  EXPECT_EQ(console->writes(), std::vector<std::string>{expected_console});
  EXPECT_EQ(file->writes(), std::vector<std::string>{expected_file});
}

TEST(LineWriter, AStandaloneLineIsNeverJoinedWithOthersAndKeepsItsPlace) {
  LineWriter writer(1h);  // only flush() writes
  auto console = std::make_shared<Recorder>();
  writer.append(console, "before 1\n");
  writer.append(console, "before 2\n");
  writer.append_alone(console, "\x01MARKER up\n");
  writer.append(console, "after\n");
  writer.flush();
  EXPECT_EQ(console->writes(),
            (std::vector<std::string>{"before 1\nbefore 2\n", "\x01MARKER up\n", "after\n"}));
}

TEST(LineWriter, LinesFromManyThreadsAllArriveEachThreadInOrderAndFlushEmptiesEverything) {
  auto console = std::make_shared<Recorder>();
  {
    LineWriter writer(5ms, 4096);  // small batches: many drains run while threads append
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&writer, &console, t] {
        for (int i = 0; i < 2000; ++i) writer.append(console, std::to_string(t) + ":" + std::to_string(i) + "\n");
      });
    }
    for (auto& th : threads) th.join();
    writer.flush();
    const std::string all = console->all();
    std::vector<int> next(4, 0);
    std::size_t lines = 0;
    for (std::size_t at = 0; at < all.size();) {
      const auto end = all.find('\n', at);
      ASSERT_NE(end, std::string::npos);
      const std::string line = all.substr(at, end - at);
      const int t = line[0] - '0';
      EXPECT_EQ(line.substr(2), std::to_string(next[static_cast<std::size_t>(t)]++)) << "thread " << t;
      ++lines;
      at = end + 1;
    }
    EXPECT_EQ(lines, 8000u);
    writer.append(console, "last\n");
  }  // destroying the writer writes what is left
  EXPECT_EQ(console->writes().back().substr(console->writes().back().size() - 5), "last\n");
}

// The lines of `text`, without their line ends.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Threads hand a turn round; each logs its line before passing the turn on, so the lines have
// one order across threads, which the file must keep, while batches are taken all the time.
// Beside them threads log freely: each of their lines arrives once, in its thread's order.
TEST(LineWriter, LinesLoggedOneAfterAnotherOnDifferentThreadsKeepThatOrder) {
  auto file = std::make_shared<Recorder>();
  constexpr int kPassers = 4, kTurns = 20000, kFree = 2, kFreeLines = 20000;
  {
    LineWriter writer(0ms, 256);  // a drain at almost every line
    std::atomic<int> turn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kPassers; ++t) {
      threads.emplace_back([&, t] {
        for (;;) {
          const int n = turn.load(std::memory_order_acquire);
          if (n >= kTurns) return;
          if (n % kPassers != t) {
            std::this_thread::yield();
            continue;
          }
          writer.append(file, "p" + std::to_string(n) + "\n");
          turn.store(n + 1, std::memory_order_release);
        }
      });
    }
    for (int t = 0; t < kFree; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kFreeLines; ++i) writer.append(file, "f" + std::to_string(t) + ":" + std::to_string(i) + "\n");
      });
    }
    for (auto& th : threads) th.join();
    writer.flush();
  }
  int next_turn = 0;
  std::vector<int> next_free(kFree, 0);
  for (const auto& line : lines_of(file->all())) {
    if (line[0] == 'p') {
      ASSERT_EQ(line, "p" + std::to_string(next_turn)) << "a line logged later was written earlier";
      ++next_turn;
    } else {
      const auto t = static_cast<std::size_t>(line[1] - '0');
      ASSERT_EQ(line, "f" + std::to_string(t) + ":" + std::to_string(next_free[t])) << "thread " << t;
      ++next_free[t];
    }
  }
  EXPECT_EQ(next_turn, kTurns);
  EXPECT_EQ(next_free, std::vector<int>(kFree, kFreeLines));
}

// flush() on one thread writes the lines another thread has handed over, while that thread
// still runs; lines of a thread that ended (even those it logs as its last thread-local objects
// go) are written too.
TEST(LineWriter, FlushWritesLinesOfOtherThreadsRunningOrEnded) {
  LineWriter writer(1h);  // only flush() writes
  auto file = std::make_shared<Recorder>();
  std::latch staged(1), checked(1);
  std::thread worker([&] {
    // Made before the thread's first line, so it goes after the thread's stage.
    struct LogsAtThreadExit {
      LineWriter* writer = nullptr;
      std::shared_ptr<Recorder> to;
      ~LogsAtThreadExit() {
        if (writer != nullptr) writer->append(to, "at exit\n");
      }
    };
    thread_local LogsAtThreadExit at_exit;
    at_exit.writer = &writer;
    at_exit.to = file;
    writer.append(file, "one\n");
    writer.append_alone(file, "alone\n");
    staged.count_down();
    checked.wait();
    writer.append(file, "two\n");
  });
  staged.wait();
  writer.flush();
  EXPECT_EQ(file->all(), "one\nalone\n");
  checked.count_down();
  worker.join();
  writer.flush();
  EXPECT_EQ(file->all(), "one\nalone\ntwo\nat exit\n");

  // A thread that logged to an earlier writer logs to a new one as to any.
  std::thread([&] {
    { LineWriter earlier(1h); earlier.append(file, "earlier\n"); }
    writer.append(file, "later\n");
  }).join();
  writer.flush();
  EXPECT_EQ(file->writes().back(), "later\n");
  EXPECT_EQ(file->all(), "one\nalone\ntwo\nat exit\nearlier\nlater\n");
}

}  // namespace

namespace {

// A destination whose writes wait until it is opened (a console nobody reads).
class Stuck final : public Destination {
 public:
  void write(std::string_view bytes) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    writes_.emplace_back(bytes);
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [this] { return entered_ > 0; });
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
  std::vector<std::string> writes_;
};

// While a destination does not take its bytes, what waits stays within the bound: later
// lines are dropped, and each destination that lost lines is told how many, after the
// lines it kept.
TEST(LineWriter, AStuckDestinationBoundsTheQueueAndTheLossIsCounted) {
  auto console = std::make_shared<Stuck>();
  auto file = std::make_shared<Recorder>();
  LineWriter writer(1ms, 1 << 20, 1000);
  writer.append(console, "first\n");
  ASSERT_TRUE(console->wait_entered());  // the writer thread now waits in the console's write
  const std::string line(99, 'x');
  const std::string file_line = "f" + std::string(98, 'y') + "\n";
  for (int i = 0; i < 1000; ++i) {
    writer.append(console, line + "\n");
    writer.append(file, file_line);
  }
  console->open();
  writer.flush();
  std::string written;
  for (const auto& w : console->writes()) written += w;
  std::string expected = "first\n";
  // 1000 bytes wait at most, counting the line still being written: five console lines and
  // four file lines fit, the rest is dropped.
  for (int i = 0; i < 5; ++i) expected += line + "\n";
  expected += "log output fell behind: 995 line(s) dropped\n";
  EXPECT_EQ(written, expected);
  std::string expected_file;
  for (int i = 0; i < 4; ++i) expected_file += file_line;
  EXPECT_EQ(file->all(), expected_file + "log output fell behind: 996 line(s) dropped\n");

  // Once it keeps up again, lines flow as before.
  writer.append(console, "after\n");
  writer.flush();
  EXPECT_EQ(console->writes().back(), "after\n");
}

}  // namespace
