// The batching line writer: lines keep their order, each destination gets one write per batch
// within the delay, a line that must stand alone gets a write of its own, flush() empties all.
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iterator>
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
  constexpr auto delay = 100ms;
  LineWriter writer(delay);
  auto console = std::make_shared<Recorder>();
  auto file = std::make_shared<Recorder>();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    writer.append(console, "c" + std::to_string(i) + "\n");
    writer.append(file, "f" + std::to_string(i) + "\n");
  }
  // On a machine that took this thread away for longer than the delay mid-loop, the lines
  // appended by then are a batch of their own: only lines appended within one delay share a write.
  const bool within_one_delay = std::chrono::steady_clock::now() - start < delay;
  std::string expected_console, expected_file;
  for (int i = 0; i < 100; ++i) {
    expected_console += "c" + std::to_string(i) + "\n";
    expected_file += "f" + std::to_string(i) + "\n";
  }
  ASSERT_TRUE(vorlent::testing::eventually([&] { return console->all() == expected_console && file->all() == expected_file; }))
      << console->all() << file->all();
  if (within_one_delay) {
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(console->writes(), std::vector<std::string>{expected_console});
    EXPECT_EQ(file->writes(), std::vector<std::string>{expected_file});
  }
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

// A destination whose writes wait until it is opened (a console nobody reads, or with
// `reader` false a file on a disk that stopped answering).
class Stuck final : public Destination {
 public:
  explicit Stuck(bool reader = true) : reader_(reader) {}
  void write(std::string_view bytes) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    writes_.emplace_back(bytes);
  }
  bool waits_on_reader() const override { return reader_; }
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
  std::string all() const {
    std::string joined;
    for (const auto& w : writes()) joined += w;
    return joined;
  }

 private:
  const bool reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
  std::vector<std::string> writes_;
};

// While the console does not take its bytes, its own lines stay within its bound: later ones
// are dropped and counted after the lines it kept, except a line handed over alone (a health
// marker), which keeps its place. The file drains on its own and gets every line, and a flush
// with a deadline does not wait for the console beyond it.
TEST(LineWriter, AStuckConsoleLosesOnlyItsOwnLinesAndTheFileGetsEveryLine) {
  auto console = std::make_shared<Stuck>();
  auto file = std::make_shared<Recorder>();
  // The first line (being written) and nine console lines fill the console's bound.
  LineWriter writer(1ms, 1 << 20, 906);
  writer.append(console, "first\n");
  ASSERT_TRUE(console->wait_entered());  // the console's thread now waits in its write
  const std::string line(99, 'x');
  std::string expected_file;
  const auto log = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      writer.append(console, line + "\n");
      const std::string file_line = "f" + std::to_string(i) + std::string(90, 'y') + "\n";
      writer.append(file, file_line);
      expected_file += file_line;
      // The file is written as the lines come; the console is not waited for.
      if (i % 5 == 4) {
        EXPECT_FALSE(writer.flush(std::chrono::steady_clock::now()));
      }
    }
  };
  log(0, 150);
  writer.append_alone(console, "\x01MARKER up\n");
  EXPECT_FALSE(writer.flush(std::chrono::steady_clock::now()));
  log(150, 300);
  EXPECT_FALSE(writer.flush(std::chrono::steady_clock::now() + 20ms));
  EXPECT_EQ(file->all(), expected_file);

  console->open();
  writer.flush();
  std::string kept;
  for (int i = 0; i < 9; ++i) kept += line + "\n";
  EXPECT_EQ(console->writes(), (std::vector<std::string>{"first\n", kept, "log output fell behind: 141 line(s) dropped\n",
                                                         "\x01MARKER up\n",
                                                         "log output fell behind: 150 line(s) dropped\n"}));
  EXPECT_EQ(file->all(), expected_file);

  // Once it keeps up again, lines flow as before.
  writer.append(console, "after\n");
  EXPECT_TRUE(writer.flush(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(console->writes().back(), "after\n");
}

// The bound of each destination still holds for a file that stopped taking its bytes: a line
// that finds the bound full waits for the file only up to the stall limit, then that file loses
// its own lines, counted after those it kept, and no other destination's.
TEST(LineWriter, EachDestinationIsBoundedOnItsOwn) {
  auto first = std::make_shared<Stuck>(/*reader=*/false);
  auto second = std::make_shared<Stuck>(/*reader=*/false);
  LineWriter writer(1h, 1 << 20, 1000, 1500, 20ms);  // 1,500 bytes in all
  const std::string line(99, 'x');
  for (int i = 0; i < 20; ++i) writer.append(first, line + "\n");
  for (int i = 0; i < 20; ++i) writer.append(second, line + "\n");
  first->open();
  second->open();
  writer.flush();
  std::string ten, five;
  for (int i = 0; i < 10; ++i) ten += line + "\n";
  for (int i = 0; i < 5; ++i) five += line + "\n";
  EXPECT_EQ(first->all(), ten + "log output fell behind: 10 line(s) dropped\n");
  // What the first left of the total bound.
  EXPECT_EQ(second->all(), five + "log output fell behind: 15 line(s) dropped\n");
}

// Large messages logged whole, read by read: four producers at once hand over 60 MB each in
// lines of 100 KiB, far more than the bounds, to a file that keeps taking its bytes (if more
// slowly than they come) and to a console nobody reads. The file gets every line, in order;
// only the console loses lines, and it holds up nobody.
TEST(LineWriter, AFileThatTakesItsBytesLosesNoLineOfLargeMessages) {
  static constexpr std::size_t kLine = 100 * 1024;
  // Checks each producer's lines as they are written: numbered in order, each whole.
  class Disk final : public Destination {
   public:
    void write(std::string_view bytes) override {
      std::this_thread::sleep_for(100us);  // slower than the producers
      std::lock_guard lock(mutex_);
      for (char c : bytes) {
        if (c != '\n') {
          if (line_.size() < 32) line_.push_back(c);
          ++length_;
          continue;
        }
        // "<producer> <number, 7 digits> rrr...": anything else (a loss line) is bad.
        const int producer = line_[0] - '0';
        int number = -1;
        if (line_.size() > 9 && line_[1] == ' ' && line_[9] == ' ') {
          number = 0;
          for (int i = 2; i < 9; ++i) number = number * 10 + (line_[static_cast<std::size_t>(i)] - '0');
        }
        if (producer < 0 || producer >= 4 || number != next_[producer] || length_ != kLine - 1) ++bad_;
        else ++next_[producer];
        line_.clear();
        length_ = 0;
      }
    }
    int bad() const {
      std::lock_guard lock(mutex_);
      return bad_;
    }
    std::vector<int> lines() const {
      std::lock_guard lock(mutex_);
      return {next_, next_ + 4};
    }

   private:
    mutable std::mutex mutex_;
    std::string line_;
    std::size_t length_ = 0;
    int next_[4] = {};
    int bad_ = 0;
  };
  constexpr int kLines = 600;  // 60 MB per producer
  auto file = std::make_shared<Disk>();
  auto console = std::make_shared<Stuck>();
  LineWriter writer;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      std::string line(kLine, 'r');
      line.back() = '\n';
      for (int i = 0; i < kLines; ++i) {
        const std::string head = std::to_string(p) + " " + std::to_string(10000000 + i).substr(1) + " ";
        line.replace(0, head.size(), head);
        writer.append(console, line);
        writer.append(file, line);
      }
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_FALSE(writer.flush(std::chrono::steady_clock::now()));  // the console has not read
  EXPECT_EQ(file->lines(), std::vector<int>(4, kLines));
  EXPECT_EQ(file->bad(), 0);
  console->open();
  writer.flush();
  EXPECT_NE(console->all().find(" line(s) dropped\n"), std::string::npos);
}

// A file whose writes hang (a disk or network share that stopped answering) holds up neither
// the other files nor the console: each gets its lines while that file's write waits, and the
// stuck file gets its own once it answers again.
TEST(LineWriter, AStuckFileHoldsUpNoOtherDestination) {
  auto stuck = std::make_shared<Stuck>(/*reader=*/false);
  auto file = std::make_shared<Recorder>();
  auto console = std::make_shared<Stuck>();
  console->open();
  LineWriter writer(1ms);
  writer.append(stuck, "first\n");
  ASSERT_TRUE(stuck->wait_entered());  // its write now waits
  writer.append(stuck, "second\n");
  writer.append(file, "file\n");
  writer.append(console, "console\n");
  EXPECT_TRUE(vorlent::testing::eventually([&] { return file->all() == "file\n"; }));
  EXPECT_TRUE(vorlent::testing::eventually([&] { return console->writes().size() == 1; }));
  EXPECT_EQ(console->writes(), std::vector<std::string>{"console\n"});

  stuck->open();
  writer.flush();
  EXPECT_EQ(stuck->writes(), (std::vector<std::string>{"first\n", "second\n"}));
}

// A destination nobody holds any more (yesterday's file) is let go, with the thread that wrote
// it, once its lines are written.
TEST(LineWriter, ADestinationNobodyHoldsIsLetGoOnceWritten) {
  LineWriter writer(1h);  // only flush() writes
  auto file = std::make_shared<Recorder>();
  const std::weak_ptr<Recorder> held = file;
  writer.append(file, "last line\n");
  file.reset();
  EXPECT_TRUE(vorlent::testing::eventually([&] {
    writer.flush();
    return held.expired();
  }));
}

// Buffers stay mapped between bursts: the same load again maps no new chunk, and chunks that
// stayed unused go back once the writer has been idle.
TEST(LineWriter, BuffersAreReusedBetweenBurstsAndGivenBackWhenIdle) {
  auto file = std::make_shared<Recorder>();
  auto console = std::make_shared<Recorder>();
  const std::string line(2000, 'm');
  const auto burst = [&](LineWriter& writer) {
    for (int i = 0; i < 1000; ++i) {
      writer.append(console, line + "\n");
      writer.append(file, line + "\n");
    }
    writer.flush();
  };
  {
    // Only flush() writes, so each burst stages the same lines; nothing is given back.
    LineWriter writer(1h, std::size_t{1} << 40, LineWriter::kMaxQueuedBytes, LineWriter::kMaxTotalBytes, 1s, 1h);
    // The first bursts map what the load needs (a line goes on where the last one ended).
    for (int i = 0; i < 3; ++i) burst(writer);
    const auto warm = writer.memory();
    EXPECT_GT(warm.held_bytes, 2 * 1000 * 2000u);
    for (int i = 0; i < 5; ++i) {
      burst(writer);
      EXPECT_EQ(writer.memory().chunks_mapped, warm.chunks_mapped);
    }
    // A line larger than a chunk goes on in the next ones, and is written whole.
    const std::string big(3 * LineWriter::kChunkBytes, 'b');
    writer.append(file, big + "\n");
    writer.flush();
    EXPECT_EQ(file->writes().back(), big + "\n");
    EXPECT_EQ(file->all().size(), 8 * 1000 * 2001u + big.size() + 1);
  }
  LineWriter writer(1ms, 256 * 1024, LineWriter::kMaxQueuedBytes, LineWriter::kMaxTotalBytes, 1s, 20ms);
  burst(writer);
  EXPECT_GT(writer.memory().held_bytes, 0u);
  EXPECT_TRUE(vorlent::testing::eventually([&] { return writer.memory().held_bytes == 0; }));
}

// A retired destination (yesterday's file once today's is in use) lets its thread end once its
// lines are written, though it is still held; a late line is still written, after the others.
TEST(LineWriter, ARetiredDestinationsThreadEndsOnceWritten) {
  const auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
  };
  LineWriter writer(1h);  // only flush() writes
  auto file = std::make_shared<Recorder>();
  writer.append(file, "first\n");
  writer.flush();
  const auto with_file = threads();
  file->retire();
  EXPECT_TRUE(vorlent::testing::eventually([&] {
    writer.flush();
    return threads() == with_file - 1;
  }));
  writer.append(file, "late\n");
  writer.flush();
  EXPECT_EQ(file->all(), "first\nlate\n");
}

}  // namespace
