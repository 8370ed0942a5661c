#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/system/error_code.hpp>

#include "queue.hpp"
#include "support/eventually.hpp"
#include "support/failing_reads.hpp"
#include "support/held_count.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vorlent::queue::OfflineQueue;
using vorlent::queue::QueuedMessage;
using vorlent::test::read_bytes;
using vorlent::test::TempDir;
using vorlent::test::write_bytes;
using vorlent::testing::FailingReads;
using vorlent::testing::HeldCount;

QueuedMessage message(std::string data, std::string request_id = "r-1",
                      std::optional<std::string> filename = std::nullopt) {
  return QueuedMessage{"ep-1", std::move(data), "hl7", std::move(request_id), "s-1",
                       std::move(filename), "2026-01-02T03:04:05.120+00:00"};
}

OfflineQueue queue_in(const fs::path& folder) { return std::move(*OfflineQueue::in_folder(folder, "ep-1")); }

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::vector<std::string> data_of(const std::vector<QueuedMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.data);
  return out;
}

std::size_t entries_in(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(OfflineQueue, NeverWrittenQueueIsEmptyAndTouchesNothing) {
  TempDir dir;
  auto q = queue_in(dir / "queue");
  EXPECT_TRUE(q.load().empty());
  EXPECT_EQ(q.len(), 0u);
  EXPECT_TRUE(q.clear().has_value());
  EXPECT_TRUE(q.rewrite({}).has_value());
  EXPECT_FALSE(fs::exists(dir / "queue"));
}

TEST(OfflineQueue, FirstAppendMakesPrivateFolderAndOneEscapedLine) {
  TempDir dir;
  const auto folder = dir / "data" / "queue";
  auto q = queue_in(folder);
  // CR, LF, STX, ETX, a quote, a backslash, a solidus and a non-ASCII letter (UTF-8).
  const std::string data = "MSH|^~\\&|\r\nPID|\x02\x03\"/Ren\xC3\xA9";
  ASSERT_TRUE(q.enqueue(message(data)).has_value());

  EXPECT_EQ(read_bytes(q.path()),
            "{\"endpoint_id\":\"ep-1\",\"data\":\"MSH|^~\\\\&|\\r\\nPID|\\u0002\\u0003\\\"/Ren\xC3\xA9\","
            "\"format\":\"hl7\",\"request_id\":\"r-1\",\"session_id\":\"s-1\",\"filename\":null,"
            "\"enqueued_at\":\"2026-01-02T03:04:05.120+00:00\"}\n");
  EXPECT_EQ(q.path(), folder / "ep-1.jsonl");
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(dir / "data"), 0700u);
  EXPECT_EQ(mode_of(q.path()), 0600u);
  ASSERT_EQ(q.load().size(), 1u);
  EXPECT_EQ(q.load()[0], message(data));
}

TEST(OfflineQueue, ExistingWideRightsAreNarrowed) {
  TempDir dir;
  const auto folder = dir / "queue";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  write_bytes(folder / "ep-1.jsonl", "");
  ::chmod((folder / "ep-1.jsonl").c_str(), 0644);
  auto q = queue_in(folder);
  ASSERT_TRUE(q.enqueue(message("x")).has_value());
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(q.path()), 0600u);
  ASSERT_TRUE(q.rewrite({message("y")}).has_value());
  EXPECT_EQ(mode_of(q.path()), 0600u);
}

TEST(OfflineQueue, LoadSkipsWhatCannotBeReadAndRewriteKeepsOnlyRecords) {
  TempDir dir;
  auto q = queue_in(dir.path());
  const std::string valid_a = R"({"endpoint_id":"ep-1","data":"a","format":"hl7","request_id":"r-a","session_id":"s","filename":null,"enqueued_at":"t"})";
  const std::string lines =
      R"({"endpoint_id":"ep-1","data":"no time","format":"hl7","request_id":"r","session_id":"s"})" "\n"
      "not json\n"
      "   \n" +
      valid_a + "\r\n" +
      // keys in another order, an extra key, no filename key
      R"({"enqueued_at":"t","extra":[1,{"x":2}],"session_id":"s","request_id":"r-b","format":"astm","data":"b","endpoint_id":"ep-1"})" "\n"
      R"({"endpoint_id":"ep-1","data":"dup","data":"dup2","format":"hl7","request_id":"r","session_id":"s","enqueued_at":"t"})" "\n"
      R"({"endpoint_id":"ep-1","data":7,"format":"hl7","request_id":"r","session_id":"s","enqueued_at":"t"})" "\n"
      R"({"endpoint_id":"ep-1","data":"bad filename","format":"hl7","request_id":"r","session_id":"s","filename":3,"enqueued_at":"t"})" "\n"
      "{\"endpoint_id\":\"ep-1\",\"data\":\"latin1 \xE9\",\"format\":\"hl7\",\"request_id\":\"r\",\"session_id\":\"s\",\"enqueued_at\":\"t\"}\n"
      R"({"endpoint_id":"ep-1","data":"c","format":"hl7","request_id":"r-c","session_id":"s","filename":"f.txt","enqueued_at":"t"})";
  write_bytes(q.path(), lines);

  const auto loaded = q.load();
  EXPECT_EQ(data_of(loaded), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(loaded[1].format, "astm");
  EXPECT_EQ(loaded[1].filename, std::nullopt);
  EXPECT_EQ(loaded[2].filename, "f.txt");
  EXPECT_EQ(q.len(), 3u);

  ASSERT_TRUE(q.rewrite(loaded).has_value());
  const auto content = read_bytes(q.path());
  EXPECT_EQ(content.substr(0, content.find('\n')), valid_a);
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 3);
  EXPECT_EQ(content.find("extra"), std::string::npos);
  EXPECT_EQ(q.load(), loaded);

  ASSERT_TRUE(q.rewrite({}).has_value());
  EXPECT_FALSE(fs::exists(q.path()));
}

// The flush reads a record's fields from its line without decoding its data: the same lines
// are records, and each field's text reads as from_line reads it.
TEST(OfflineQueue, RecordLinesAreTheLinesFromLineReads) {
  const std::string lines[] = {
      R"({"endpoint_id":"ep-1","data":"a","format":"hl7","request_id":"r-a","session_id":"s","filename":null,"enqueued_at":"t"})",
      R"( { "enqueued_at" : "t", "extra" : [1, {"x": "}]""}], "session_id":"s","request_id":"r-b","format":"astm","data":"b"\
é","endpoint_id":"ep-1" } )",
      R"({"endpoint_id":"ep-1","data":"c","format":"hl7","request_id":"r-c","session_id":"s","filename":"f\/x.txt","enqueued_at":"t"})",
      R"({"endpoint_id":"ep-1","data":"no time","format":"hl7","request_id":"r","session_id":"s"})",
      "not json",
      R"([{"endpoint_id":"ep-1"}])",
      R"({"endpoint_id":"ep-1","data":"dup","data":"dup2","format":"hl7","request_id":"r","session_id":"s","enqueued_at":"t"})",
      R"({"endpoint_id":"ep-1","data":"dup","data":"dup2","format":"hl7","request_id":"r","session_id":"s","enqueued_at":"t"})",
      R"({"endpoint_id":"ep-1","data":7,"format":"hl7","request_id":"r","session_id":"s","enqueued_at":"t"})",
      R"({"endpoint_id":"ep-1","data":"x","format":"hl7","request_id":"r","session_id":"s","filename":3,"enqueued_at":"t"})",
      R"({"endpoint_id":"ep-1","data":"x","format":"hl7","request_id":"r","session_id":"s","enqueued_at":"t"} x)",
      R"({"endpoint_id":"ep-1","data":"x","format":"hl7","request_id":"r","session_id":"s","enqueued_at":"t")",
      "{\"endpoint_id\":\"ep-1\",\"data\":\"latin1 \xE9\",\"format\":\"hl7\",\"request_id\":\"r\",\"session_id\":\"s\",\"enqueued_at\":\"t\"}",
  };
  auto text_of = [](std::string_view token) { return std::string(boost::json::parse(token).as_string()); };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    const auto read = vorlent::queue::from_line(line);
    vorlent::queue::RecordLine record;
    ASSERT_EQ(vorlent::queue::scan_record(line, record), read.has_value());
    if (!read) continue;
    record.line = line;
    EXPECT_EQ(text_of(record.text(record.data)), read->data);
    EXPECT_EQ(text_of(record.text(record.endpoint_id)), read->endpoint_id);
    EXPECT_EQ(text_of(record.text(record.format)), read->format);
    EXPECT_EQ(text_of(record.text(record.session_id)), read->session_id);
    EXPECT_EQ(record.request_id_text, read->request_id);
    EXPECT_EQ(record.filename.has_value(), read->filename.has_value());
    if (record.filename) EXPECT_EQ(text_of(record.text(*record.filename)), *read->filename);
  }
}

// A flush leaves a line it need not hold in the file: its fields are read from there, and the
// pass carries it (kept, or not read yet) from the file, byte for byte.
TEST(OfflineQueue, FlushPassCarriesLinesLeftInTheFile) {
  TempDir dir;
  auto q = queue_in(dir.path());
  std::string big(300'000, 'x');
  big += "\"quoted\" \\ \r\n caf\xC3\xA9";
  for (const auto* data : {"a", big.c_str(), "c", big.c_str()}) ASSERT_TRUE(q.enqueue(message(data, std::string("r-") + data[0])).has_value());
  const std::string before = read_bytes(q.path());
  auto pass = q.begin_flush();
  ASSERT_NE(pass, nullptr);
  auto first = pass->next_lines(1, 1024);  // one record a batch, lines of 1 KiB or more left in the file
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_FALSE((*first)[0].in_file);
  auto second = pass->next_lines(1, 1024);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 1u);
  const auto& left = (*second)[0];
  EXPECT_TRUE(left.in_file);
  EXPECT_TRUE(left.line.empty());
  std::string data_token;
  ASSERT_TRUE(pass->read_span(left.offset + left.data.at, left.data.size,
                              [&](std::string_view piece) { data_token.append(piece); }).has_value());
  EXPECT_EQ(boost::json::parse(data_token).as_string(), big);
  EXPECT_EQ(left.request_id_text, "r-x");
  // The first is sent; the second kept from the file; the rest (c and the second long one)
  // carried as they are.
  ASSERT_TRUE(pass->carry_lines({{left.offset, left.length}}).has_value());
  ASSERT_TRUE(pass->carry_rest().has_value());
  ASSERT_TRUE(pass->finish().has_value());
  pass.reset();
  EXPECT_EQ(read_bytes(q.path()), before.substr(before.find('\n') + 1));
  EXPECT_EQ(q.len(), 3u);
}

// A last line without its line feed is an append a crash cut short (every append writes its
// line feed in the same write and is done only once synced): the next append or flush takes
// it away, so it neither swallows the next record nor turns up as an unreadable line. A last
// line that still reads as a whole record is kept.
TEST(OfflineQueue, AnAppendCutShortIsTakenAwayAndAWholeLastRecordKept) {
  const std::string whole = *vorlent::queue::to_line(message("whole"));
  struct Case {
    const char* name;
    std::string tail;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"cut record", R"({"endpoint_id":"ep-1","data":"cut)", {"first", "second"}},
      {"cut after a long line", R"({"endpoint_id":"ep-1","data":")" + std::string(200'000, 'x'), {"first", "second"}},
      {"whole record, no line feed", whole, {"first", "whole", "second"}},
  };
  for (const auto& c : cases) {
    for (const bool by_flush : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (by_flush ? ", flush" : ", append"));
      TempDir dir;
      auto q = queue_in(dir.path());
      ASSERT_TRUE(q.enqueue(message("first")).has_value());
      {
        std::ofstream out(q.path(), std::ios::binary | std::ios::app);
        out << c.tail;
      }
      if (by_flush) {
        auto pass = q.begin_flush();
        ASSERT_NE(pass, nullptr);
        ASSERT_TRUE(pass->carry_rest().has_value());
        ASSERT_TRUE(pass->finish().has_value());
      }
      ASSERT_TRUE(q.enqueue(message("second")).has_value());
      EXPECT_EQ(data_of(q.load()), c.kept);
      EXPECT_EQ(q.len(), c.kept.size());
      EXPECT_EQ(read_bytes(q.path()).find("cut"), std::string::npos);
      EXPECT_FALSE(fs::exists(fs::path(q.path()).concat(".unreadable")));
    }
  }
}

// Many records appended at once (a stop keeping what it holds) land whole and in order, after
// what the file held.
TEST(OfflineQueue, EnqueueAllAppendsTheRecordsInTheirOrder) {
  TempDir dir;
  auto q = queue_in(dir.path());
  ASSERT_TRUE(q.enqueue(message("before")).has_value());
  const auto a = message("a\nline"), b = message(std::string(300'000, 'b')), c = message("c");
  ASSERT_TRUE(q.enqueue_all({&a, &b, &c}).has_value());
  EXPECT_EQ(data_of(q.load()), (std::vector<std::string>{"before", "a\nline", std::string(300'000, 'b'), "c"}));
  const auto refused = message("\xFF");
  EXPECT_FALSE(q.enqueue_all({&a, &refused}).has_value());
  EXPECT_EQ(q.len(), 4u) << "nothing of a refused batch is written";
}

TEST(OfflineQueue, RecordsThatAreNotUtf8AreRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  auto q = queue_in(dir.path());
  auto refused = q.enqueue(message("Ren\xE9"));  // raw Latin-1 byte
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), boost::system::errc::invalid_argument);
  EXPECT_FALSE(fs::exists(q.path()));
  EXPECT_FALSE(q.rewrite({message("ok"), message("\xFF")}).has_value());
  EXPECT_FALSE(fs::exists(q.path()));
}

// A flush reads the queue in batches; what it keeps goes into a new file, which
// replaces the queue together with what was appended in the meantime.
TEST(OfflineQueue, FlushPassKeepsWhatItCarriesAndWhatWasAppendedMeanwhile) {
  TempDir dir;
  auto q = queue_in(dir.path());
  for (const char* data : {"one", "two"}) ASSERT_TRUE(q.enqueue(message(data)).has_value());
  {
    std::ofstream out(q.path(), std::ios::binary | std::ios::app);
    out << "garbage line\n";
  }
  for (const char* data : {"three", "four", "five"}) ASSERT_TRUE(q.enqueue(message(data)).has_value());
  {
    // A crash cut the last append short.
    std::ofstream out(q.path(), std::ios::binary | std::ios::app);
    out << R"({"endpoint_id":"ep-1","data":"cut)";
  }

  auto pass = q.begin_flush();
  ASSERT_NE(pass, nullptr);
  EXPECT_EQ(pass->total(), 5u);
  auto batch = pass->next(1);  // at least one record, however small the batch
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(data_of(*batch), (std::vector<std::string>{"one"}));  // sent: not carried
  // While the flush sends, a connection of this process and another process append.
  ASSERT_TRUE(q.enqueue(message("during 1")).has_value());
  ASSERT_TRUE(queue_in(dir.path()).enqueue(message("during 2")).has_value());
  batch = pass->next(1);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(data_of(*batch), (std::vector<std::string>{"two"}));
  ASSERT_TRUE(pass->carry(*batch).has_value());
  ASSERT_TRUE(pass->carry_rest().has_value());
  ASSERT_TRUE(pass->finish().has_value());
  pass.reset();

  EXPECT_EQ(data_of(q.load()), (std::vector<std::string>{"two", "three", "four", "five", "during 1", "during 2"}));
  const auto content = read_bytes(q.path());
  EXPECT_EQ(content.find("\n\n"), std::string::npos);
  EXPECT_EQ(content.substr(0, content.find('\n')), *vorlent::queue::to_line(message("two")));
  // Lines that could not be read are set aside, not destroyed; the append cut short was
  // never done and is gone.
  EXPECT_EQ(read_bytes(fs::path(q.path()).concat(".unreadable")), "garbage line\n");
  EXPECT_EQ(entries_in(dir.path()), 2u);  // no temporary file left behind
  // The count goes on from the new file.
  EXPECT_EQ(q.len(), 6u);
  ASSERT_TRUE(queue_in(dir.path()).enqueue(message("after")).has_value());
  EXPECT_EQ(q.len(), 7u);
}

TEST(OfflineQueue, FlushPassEnds) {
  TempDir dir;
  auto q = queue_in(dir.path());
  auto drain = [&](std::unique_ptr<vorlent::queue::FlushPass> pass) {
    while (true) {
      auto batch = pass->next();
      if (!batch || batch->empty()) break;
    }
    return pass->finish();
  };

  // Nothing to send: no pass, and the file is not touched.
  EXPECT_EQ(q.begin_flush(), nullptr);
  write_bytes(q.path(), "garbage\n\n");
  EXPECT_EQ(q.begin_flush(), nullptr);
  EXPECT_EQ(read_bytes(q.path()), "garbage\n\n");
  ASSERT_TRUE(q.clear().has_value());

  // Everything sent and nothing new: the file goes.
  ASSERT_TRUE(q.enqueue(message("sent")).has_value());
  ASSERT_TRUE(drain(q.begin_flush()).has_value());
  EXPECT_FALSE(fs::exists(q.path()));

  // A pass given up (the cloud went away, the process stops) leaves the file as it was.
  ASSERT_TRUE(q.enqueue(message("a")).has_value());
  ASSERT_TRUE(q.enqueue(message(std::string(300000, 'b'))).has_value());
  const auto before = read_bytes(q.path());
  {
    auto pass = q.begin_flush();
    ASSERT_TRUE(pass->carry_rest().has_value());  // more than a block of carried lines
  }
  EXPECT_EQ(read_bytes(q.path()), before);
  EXPECT_EQ(entries_in(dir.path()), 1u);

  // Someone else cleared the queue during the flush and new records came in: those are kept.
  auto pass = q.begin_flush();
  ASSERT_TRUE(queue_in(dir.path()).clear().has_value());
  ASSERT_TRUE(queue_in(dir.path()).enqueue(message("new")).has_value());
  ASSERT_TRUE(drain(std::move(pass)).has_value());
  EXPECT_EQ(data_of(q.load()), (std::vector<std::string>{"new"}));
  EXPECT_EQ(q.len(), 1u);
}

// Every record the pass hands out, in order, until its end.
std::vector<std::string> send_all(vorlent::queue::FlushPass& pass) {
  std::vector<std::string> sent;
  for (;;) {
    auto batch = pass.next(1);
    EXPECT_TRUE(batch.has_value());
    if (!batch || batch->empty()) return sent;
    for (const auto& m : *batch) sent.push_back(m.data);
  }
}

// The records of a pass, read one a batch: their offsets are where checkpoints fall.
std::vector<vorlent::queue::RecordLine> read_lines(vorlent::queue::FlushPass& pass, std::size_t count) {
  std::vector<vorlent::queue::RecordLine> lines;
  while (lines.size() < count) {
    auto more = pass.next_lines(1);
    EXPECT_TRUE(more.has_value() && !more->empty());
    if (!more || more->empty()) break;
    lines.push_back(std::move(more->front()));
  }
  return lines;
}

std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("m-" + std::to_string(i));
  return out;
}

fs::path progress_of(const OfflineQueue& q) { return fs::path(q.path()).concat(".progress"); }

// A pass over a queue of m-0 to m-<count - 1> that has read them all.
struct Reading {
  std::unique_ptr<vorlent::queue::FlushPass> pass;
  std::vector<vorlent::queue::RecordLine> lines;
};
Reading read_numbered(OfflineQueue& q, int count) {
  for (const auto& data : numbered(0, count)) EXPECT_TRUE(q.enqueue(message(data)).has_value());
  Reading reading{q.begin_flush(), {}};
  EXPECT_NE(reading.pass, nullptr);
  if (reading.pass) reading.lines = read_lines(*reading.pass, static_cast<std::size_t>(count));
  EXPECT_EQ(reading.lines.size(), static_cast<std::size_t>(count));
  return reading;
}

// A pass dropped unfinished after a checkpoint, as a killed process leaves its files: the next
// pass, of a new queue value (a new process), goes on from the checkpoint and sends only what
// was not settled (the lines in flight, those not sent, one appended meanwhile); the line the
// killed pass kept stays in the queue for the next flush. A record that applies to nothing
// left (the queue cleared and filled again, a record cut short or with a wrong digest, an
// offset that is not at a line's start) is set aside with the new file it names, and the
// queue is sent whole: nothing is lost.
TEST(OfflineQueue, AnInterruptedFlushIsTakenUpFromItsLastCheckpoint) {
  enum class After { Nothing, QueueReplaced, RecordCutShort, RecordWrongDigest, OffsetMidLine };
  struct Case {
    After after;
    std::vector<std::string> sent_next;
    std::vector<std::string> left;
  };
  auto all = numbered(0, 10);
  all.push_back("late");
  const Case cases[] = {
      {After::Nothing, {"m-6", "m-7", "m-8", "m-9", "late"}, {"m-2"}},
      {After::QueueReplaced, {"new"}, {}},
      {After::RecordCutShort, all, {}},
      {After::RecordWrongDigest, all, {}},
      {After::OffsetMidLine, all, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.after));
    TempDir dir;
    auto q = queue_in(dir.path());
    for (const auto& data : numbered(0, 10)) ASSERT_TRUE(q.enqueue(message(data)).has_value());
    std::uint64_t settled = 0;
    {
      auto pass = q.begin_flush();
      ASSERT_NE(pass, nullptr);
      auto lines = read_lines(*pass, 1);
      // m-0 confirmed: a checkpoint before anything was carried.
      ASSERT_TRUE(pass->checkpoint(lines[0].offset + lines[0].length + 1).has_value());
      auto rest = read_lines(*pass, 9);
      lines.insert(lines.end(), rest.begin(), rest.end());
      ASSERT_EQ(lines.size(), 10u);
      // m-1 to m-5 settled: m-2 was refused and is kept, the others were confirmed; m-6 to m-9
      // wait for the cloud as the process is killed.
      ASSERT_TRUE(pass->carry_lines({{lines[2].offset, lines[2].length}}).has_value());
      settled = lines[6].offset;
      if (c.after == After::OffsetMidLine) settled += 40;  // (a record no pass writes)
      ASSERT_TRUE(pass->checkpoint(settled).has_value());
      ASSERT_TRUE(pass->checkpoint(lines[3].offset).has_value()) << "an earlier offset is passed over";
      ASSERT_TRUE(queue_in(dir.path()).enqueue(message("late")).has_value());
    }
    EXPECT_EQ(q.flush_progress(), std::optional<std::uint64_t>(settled));
    EXPECT_EQ(data_of(q.load()).size(), 11u) << "the queue file is as it was until the next pass";
    const auto record = read_bytes(progress_of(q));
    if (c.after == After::QueueReplaced) {
      ASSERT_TRUE(q.clear().has_value());
      ASSERT_TRUE(q.enqueue(message("new")).has_value());
    } else if (c.after == After::RecordCutShort) {
      write_bytes(progress_of(q), record.substr(0, record.size() / 2));
    } else if (c.after == After::RecordWrongDigest) {
      std::string changed = record;
      changed[changed.size() - 2] = changed[changed.size() - 2] == '0' ? '1' : '0';
      write_bytes(progress_of(q), changed);
    }

    auto next_process = queue_in(dir.path());
    auto pass = next_process.begin_flush();
    ASSERT_NE(pass, nullptr);
    EXPECT_EQ(pass->total(), c.sent_next.size() + c.left.size());
    EXPECT_EQ(send_all(*pass), c.sent_next);
    ASSERT_TRUE(pass->finish().has_value());
    pass.reset();
    EXPECT_EQ(data_of(next_process.load()), c.left);
    EXPECT_EQ(next_process.len(), c.left.size());
    EXPECT_EQ(next_process.flush_progress(), std::nullopt);
    EXPECT_FALSE(fs::exists(progress_of(q)));
    EXPECT_FALSE(fs::exists(fs::path(q.path()).concat(".unreadable")));
    EXPECT_EQ(entries_in(dir.path()), c.left.empty() ? 0u : 1u) << "no new file is left";
  }
}

// A process killed mid-append leaves a line without its line feed after the lines of an
// interrupted pass. The pass that takes it up takes that line away first, under the lock
// appends take, so it reads only whole lines: each line goes once, and an append made while
// it runs (a message spilled to the queue and acknowledged) stays whole in the queue, never
// read as part of the pass nor set aside as unreadable.
TEST(OfflineQueue, ATakenUpFlushTakesAwayAnAppendCutShortFirst) {
  for (const bool spill : {false, true}) {
    SCOPED_TRACE(spill ? "beside a spill" : "alone");
    TempDir dir;
    auto q = queue_in(dir.path());
    {
      auto [pass, lines] = read_numbered(q, 10);
      ASSERT_EQ(lines.size(), 10u);
      ASSERT_TRUE(pass->checkpoint(lines[3].offset).has_value());  // m-0 to m-2 confirmed
    }
    {
      std::ofstream out(q.path(), std::ios::binary | std::ios::app);
      out << R"({"endpoint_id":"ep-1","data":")" << std::string(300, 'c');
    }
    auto next_process = queue_in(dir.path());
    bool appended = false;
    if (spill) {
      // Appended once the pass has fixed its end, while it counts and before it reads.
      vorlent::queue::set_count_hook([&] {
        auto append = std::async(std::launch::async, [&] { return q.enqueue(message("spilled")).has_value(); });
        appended = append.wait_for(std::chrono::seconds(10)) == std::future_status::ready && append.get();
      });
    }
    auto pass = next_process.begin_flush();
    vorlent::queue::set_count_hook({});
    ASSERT_NE(pass, nullptr);
    EXPECT_EQ(appended, spill);
    EXPECT_EQ(send_all(*pass), numbered(3, 10));
    ASSERT_TRUE(pass->finish().has_value());
    pass.reset();
    const std::vector<std::string> left = spill ? std::vector<std::string>{"spilled"} : std::vector<std::string>{};
    EXPECT_EQ(data_of(next_process.load()), left);
    EXPECT_EQ(read_bytes(q.path()).find("ccc"), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::path(q.path()).concat(".unreadable")));
  }
}

// A pass that fails (the disk full) after a checkpoint leaves the queue file as it was with
// its record: the next pass goes on from that checkpoint, so nothing the cloud confirmed before
// it is sent again, and the line kept before it stays.
TEST(OfflineQueue, AFailedFlushLeavesItsProgressForTheNext) {
  TempDir dir;
  auto q = queue_in(dir.path());
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(q.enqueue(message(i == 5 ? std::string(8000, 'x') : "m-" + std::to_string(i))).has_value());
  }
  {
    auto pass = q.begin_flush();
    ASSERT_NE(pass, nullptr);
    const auto lines = read_lines(*pass, 10);
    ASSERT_EQ(lines.size(), 10u);
    // m-1 kept, m-0 and m-2 confirmed: recorded.
    ASSERT_TRUE(pass->carry_lines({{lines[1].offset, lines[1].length}}).has_value());
    ASSERT_TRUE(pass->checkpoint(lines[3].offset).has_value());
    // The long m-5 is kept too, but the disk is full: the pass fails.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto carried = pass->carry_lines({{lines[5].offset, lines[5].length}});
    if (carried) carried = pass->checkpoint(lines[7].offset);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(carried.has_value());
  }
  EXPECT_EQ(data_of(q.load()).size(), 10u);
  auto next_process = queue_in(dir.path());
  auto pass = next_process.begin_flush();
  ASSERT_NE(pass, nullptr);
  auto expected = numbered(3, 10);
  expected[2] = std::string(8000, 'x');
  EXPECT_EQ(send_all(*pass), expected);
  ASSERT_TRUE(pass->finish().has_value());
  pass.reset();
  EXPECT_EQ(data_of(next_process.load()), (std::vector<std::string>{"m-1"}));
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

// A pass that runs on is no interrupted one: a second queue value (a second process) that
// begins a flush meanwhile, before or after the pass's first checkpoint, is told another pass
// runs and starts none (nothing sent twice, nothing of the running pass touched), and the
// running pass ends with the queue holding only what it kept.
TEST(OfflineQueue, ARunningFlushIsNotTakenUpByAnotherProcess) {
  for (const bool checkpointed : {false, true}) {
    SCOPED_TRACE(checkpointed ? "after a checkpoint" : "before any checkpoint");
    TempDir dir;
    auto q = queue_in(dir.path());
    auto [pass, lines] = read_numbered(q, 4);
    ASSERT_EQ(lines.size(), 4u);
    // m-0 was refused and is kept, m-1 confirmed; m-2 and m-3 still wait for the cloud.
    ASSERT_TRUE(pass->carry_lines({{lines[0].offset, lines[0].length}}).has_value());
    if (checkpointed) ASSERT_TRUE(pass->checkpoint(lines[2].offset).has_value());

    auto other_process = queue_in(dir.path());
    auto start = OfflineQueue::FlushStart::Begun;
    EXPECT_EQ(other_process.begin_flush(&start), nullptr);
    EXPECT_EQ(start, OfflineQueue::FlushStart::Elsewhere);
    EXPECT_EQ(q.flush_progress(), checkpointed ? std::optional<std::uint64_t>(lines[2].offset) : std::nullopt)
        << "the running pass's record stays";

    // m-2 and m-3 confirmed: the running pass ends with the queue holding only m-0.
    ASSERT_TRUE(pass->finish().has_value());
    pass.reset();
    EXPECT_EQ(data_of(q.load()), (std::vector<std::string>{"m-0"}));
    EXPECT_EQ(q.flush_progress(), std::nullopt);
    EXPECT_EQ(entries_in(dir.path()), 1u);
    start = OfflineQueue::FlushStart::Nothing;
    EXPECT_NE(other_process.begin_flush(&start), nullptr) << "once it ended, the next pass begins";
    EXPECT_EQ(start, OfflineQueue::FlushStart::Begun);
  }
}

// begin_flush counts its records without the lock appends take: an append made while a long
// count runs completes, is not counted in the pass (nor sent by it), and stays in the queue.
TEST(OfflineQueue, AnAppendMadeWhileAFlushCountsCompletesAndIsKept) {
  TempDir dir;
  auto q = queue_in(dir.path());
  for (const char* data : {"one", "two", "three"}) ASSERT_TRUE(q.enqueue(message(data)).has_value());
  bool appended = false;
  // The append runs on a thread joined only after the pass: one that waits for the count
  // fails the test instead of holding the count (and the test) up for good.
  std::thread appender;
  struct JoinAtEnd {
    std::thread& thread;
    ~JoinAtEnd() {
      if (thread.joinable()) thread.join();
    }
  } const join_at_end{appender};
  vorlent::queue::set_count_hook([&] {
    if (appender.joinable()) return;
    std::promise<bool> done;
    auto append = done.get_future();
    appender = std::thread([&q, done = std::move(done)]() mutable {
      done.set_value(q.enqueue(message("during")).has_value());
    });
    appended = append.wait_for(std::chrono::seconds(10)) == std::future_status::ready && append.get();
  });
  auto pass = q.begin_flush();
  vorlent::queue::set_count_hook({});
  ASSERT_NE(pass, nullptr);
  EXPECT_TRUE(appended) << "the append waited for the count";
  EXPECT_EQ(pass->total(), 3u);
  auto batch = pass->next();
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(data_of(*batch), (std::vector<std::string>{"one", "two", "three"}));
  ASSERT_TRUE(pass->finish().has_value());
  EXPECT_EQ(data_of(q.load()), (std::vector<std::string>{"during"}));
  EXPECT_EQ(q.len(), 1u);
}

// len counts without the lock appends take, and a report of the count asked for meanwhile
// waits for that count rather than counting the queue again: an append (and with it a spilled
// message's acknowledgement) never waits for a count of a long queue.
TEST(OfflineQueue, ACountNeverHoldsUpAnAppendAndAReportWaitsForIt) {
  TempDir dir;
  auto q = queue_in(dir.path());
  // Made by another value (another process): this one has not counted it.
  for (const char* data : {"one", "two"}) ASSERT_TRUE(queue_in(dir.path()).enqueue(message(data)).has_value());
  HeldCount held(q);
  auto append = std::async(std::launch::async, [&] { return q.enqueue(message("three")).has_value(); });
  const bool appended = append.wait_for(std::chrono::seconds(10)) == std::future_status::ready && append.get();
  std::atomic<long> reported{-1};
  q.when_counted([&](std::optional<std::size_t> n) { reported = n ? static_cast<long>(*n) : -2; });
  const long before_count = reported.load();
  const std::size_t counted = held.counted();
  EXPECT_TRUE(appended) << "the append waited for the count";
  EXPECT_EQ(before_count, -1) << "the report did not wait for the count under way";
  EXPECT_EQ(counted, 2u) << "the count covers the queue as it stood when it began";
  EXPECT_EQ(reported.load(), 3) << "reported as the count ended, with what was appended meanwhile";
  EXPECT_EQ(q.len(), 3u);
}

// A report of the count asked for while an append holds the queue's lock (a slow disk) never
// waits for that lock: the call returns at once, and the report is told once the append let
// the lock go, with the count after it (taken by the append, without a count of the queue).
TEST(OfflineQueue, AReportNeverWaitsForTheLockAnAppendHolds) {
  const auto hold = vorlent::testing::limit_from_env("VORLENT_SPILL_HOLD_MS", std::chrono::milliseconds(5000));
  TempDir dir;
  auto q = queue_in(dir.path());
  for (const char* data : {"one", "two"}) ASSERT_TRUE(q.enqueue(message(data)).has_value());
  const auto before = fs::file_size(q.path());
  struct Pace {
    explicit Pace(std::chrono::milliseconds per_mib) { vorlent::queue::set_write_pace(per_mib); }
    ~Pace() { vorlent::queue::set_write_pace(std::chrono::milliseconds(0)); }
  } pace(hold * 16);  // 64 KiB take all of `hold`
  auto append = std::async(std::launch::async, [&] { return q.enqueue(message(std::string(64 << 10, 'l'))).has_value(); });
  // Its first bytes are written: it holds the lock until the rest are.
  ASSERT_TRUE(vorlent::testing::eventually([&] { return fs::file_size(q.path()) > before; }));
  std::atomic<long> reported{-1};
  auto asking = std::async(std::launch::async, [&] {
    q.when_counted([&](std::optional<std::size_t> n) { reported = n ? static_cast<long>(*n) : -2; });
  });
  // (Half of `hold`: the append ends after all of it.)
  const bool returned = asking.wait_for(hold / 2) == std::future_status::ready;
  const bool appended_first = append.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  EXPECT_TRUE(returned && !appended_first) << "the report waited for the append";
  ASSERT_TRUE(append.get());
  asking.wait();
  EXPECT_EQ(reported.load(), 3);
  EXPECT_EQ(q.len(), 3u);
}

// While it lives, the next file made beside `path` is likely to get the inode number `inode`
// (that of a file removed there), as file systems often give it: files made beside it take the
// free numbers below it meanwhile. `found`: that number came up.
class InodeNumberReuse {
 public:
  InodeNumberReuse(const fs::path& path, ino_t inode) : folder_(path.parent_path()) {
    sync_folder();  // the removed number is free once the removal is on disk
    for (int i = 0; i < 64 && !found; ++i) {
      const fs::path filler = folder_ / ("filler-" + std::to_string(i));
      const int fd = ::open(filler.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0) break;
      struct stat st {};
      found = ::fstat(fd, &st) == 0 && st.st_ino == inode;
      ::close(fd);
      if (found) {
        (void)::unlink(filler.c_str());
      } else {
        fillers_.push_back(filler);
      }
    }
    sync_folder();
  }
  ~InodeNumberReuse() {
    for (const auto& f : fillers_) (void)::unlink(f.c_str());
  }
  InodeNumberReuse(const InodeNumberReuse&) = delete;
  InodeNumberReuse& operator=(const InodeNumberReuse&) = delete;

  bool found = false;

 private:
  void sync_folder() const {
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
  }
  fs::path folder_;
  std::vector<fs::path> fillers_;
};

// An append gives the queue's count after it without counting the queue under its lock: from
// the last count, over this value's appends and a flush's end, reading only what another
// process appended; before any count of a queue it did not make, it gives none.
TEST(OfflineQueue, AnAppendGivesTheCountAfterItWithoutCountingTheQueue) {
  TempDir dir;
  auto q = queue_in(dir.path());
  auto append = [&](const std::string& data) {
    std::optional<std::size_t> pending;
    const QueuedMessage m = message(data);
    const std::vector<const QueuedMessage*> one{&m};
    EXPECT_TRUE(q.enqueue_all(one, &pending).has_value());
    return pending;
  };
  EXPECT_EQ(append("first"), std::optional<std::size_t>(1)) << "a file it made is counted by its appends";
  auto other = queue_in(dir.path());
  for (const auto& data : numbered(0, 3)) ASSERT_TRUE(other.enqueue(message(data)).has_value());
  EXPECT_EQ(append("a"), std::optional<std::size_t>(5)) << "what another value appended is read";

  auto fresh = queue_in(dir.path());
  const QueuedMessage m = message("b");
  const std::vector<const QueuedMessage*> one{&m};
  std::optional<std::size_t> pending{99};
  ASSERT_TRUE(fresh.enqueue_all(one, &pending).has_value());
  EXPECT_EQ(pending, std::nullopt) << "not counted yet: the whole queue is not read under the lock";
  EXPECT_EQ(fresh.len(), 6u);

  auto pass = q.begin_flush();
  ASSERT_NE(pass, nullptr);
  EXPECT_EQ(append("during"), std::optional<std::size_t>(7));
  const auto lines = read_lines(*pass, 6);
  ASSERT_EQ(lines.size(), 6u);
  ASSERT_TRUE(pass->carry_lines({{lines[1].offset, lines[1].length}}).has_value());
  ASSERT_TRUE(pass->finish().has_value());
  pass.reset();
  EXPECT_EQ(append("after"), std::optional<std::size_t>(3)) << "the kept one, the one appended meanwhile, this one";
  EXPECT_EQ(q.len(), 3u);
  struct stat counted {};
  ASSERT_EQ(::stat(q.path().c_str(), &counted), 0);
  ASSERT_TRUE(other.clear().has_value());
  {
    // The next file made there has the inode number of the one removed: that number says
    // nothing of the new file's count.
    const InodeNumberReuse reuse(q.path(), counted.st_ino);
    EXPECT_EQ(append("again"), std::optional<std::size_t>(1));
    struct stat made {};
    ASSERT_EQ(::stat(q.path().c_str(), &made), 0);
    if (!reuse.found || made.st_ino != counted.st_ino) std::fprintf(stderr, "(the inode number did not come up again)\n");
  }
  EXPECT_EQ(append("and again"), std::optional<std::size_t>(2));
}

// Reports asked for while a long count runs wait for it, but no more than a bounded number of
// them: beyond, each is told at once rather than held, and with no count while none is known
// (the first count of the queue runs, or the file last counted was replaced since), never one
// made up nor one of the file before.
TEST(OfflineQueue, ReportsWaitingForACountAreBounded) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "the file counted before was replaced" : "never counted");
    TempDir dir;
    auto q = queue_in(dir.path());
    if (replaced) {
      for (const auto& data : numbered(0, 5)) ASSERT_TRUE(q.enqueue(message(data)).has_value());
      ASSERT_EQ(q.len(), 5u);
      // Replaced by another value (another process's flush).
      ASSERT_TRUE(queue_in(dir.path()).rewrite({message("one"), message("two")}).has_value());
    } else {
      // Made by another value (another process): this one has not counted it.
      for (const char* data : {"one", "two"}) ASSERT_TRUE(queue_in(dir.path()).enqueue(message(data)).has_value());
    }
    HeldCount held(q);
    std::atomic<std::size_t> told{0};
    std::atomic<std::size_t> told_two{0};
    std::atomic<std::size_t> told_none{0};
    auto report = [&](std::optional<std::size_t> n) {
      ++told;
      if (n == std::optional<std::size_t>(2)) ++told_two;
      if (!n) ++told_none;
    };
    for (std::size_t i = 0; i < OfflineQueue::kWaitingReports; ++i) q.when_counted(report);
    const std::size_t told_while_counting = told.load();
    q.when_counted(report);
    const std::size_t told_beyond = told.load() - told_while_counting;
    const std::size_t told_none_beyond = told_none.load();
    EXPECT_EQ(held.counted(), 2u);
    EXPECT_EQ(told_while_counting, 0u);
    EXPECT_EQ(told_beyond, 1u);
    EXPECT_EQ(told_none_beyond, 1u) << "told a count that is not known";
    EXPECT_EQ(told_two.load(), OfflineQueue::kWaitingReports) << "told the count once it ended";
  }
}

// A queue file that cannot be opened for another reason than its absence (no descriptor left)
// has no count: a report is told so at once, neither left waiting nor told a made-up 0, and the
// count is had again once the file can be opened.
TEST(OfflineQueue, AFileThatCannotBeOpenedHasNoCount) {
  TempDir dir;
  auto q = queue_in(dir.path());
  for (const char* data : {"one", "two"}) ASSERT_TRUE(queue_in(dir.path()).enqueue(message(data)).has_value());
  std::vector<std::optional<std::size_t>> reported;
  auto report = [&](std::optional<std::size_t> n) { reported.push_back(n); };
  // The sanitizers check the category of the first error the queue makes with a descriptor of
  // their own: one is made before the limit (a queue folder that is a file), so that the error
  // made under it is checked without one.
  write_bytes(dir.path() / "a-file", "");
  (void)queue_in(dir.path() / "a-file").len_without_waiting();
  // Every descriptor below the lowest free one is in use: no file can be opened under this limit.
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  rlimit none_left = old_limit;
  none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);
  q.when_counted(report);
  const auto without_descriptors = q.len_without_waiting();
  ::setrlimit(RLIMIT_NOFILE, &old_limit);
  q.when_counted(report);
  EXPECT_EQ(reported, (std::vector<std::optional<std::size_t>>{std::nullopt, 2}));
  EXPECT_EQ(without_descriptors, std::nullopt);
  EXPECT_EQ(q.len_without_waiting(), std::optional<std::size_t>(2));
}

// A flush that takes up an interrupted pass counts only the lines of that pass, not the queue: a
// report asked for meanwhile counts the queue itself rather than wait for that count, which would
// never tell it.
TEST(OfflineQueue, AReportAskedForWhileATakenUpFlushCountsIsToldTheQueuesCount) {
  TempDir dir;
  auto q = queue_in(dir.path());
  {
    auto [pass, lines] = read_numbered(q, 10);
    ASSERT_EQ(lines.size(), 10u);
    ASSERT_TRUE(pass->checkpoint(lines[3].offset).has_value());  // m-0 to m-2 confirmed
  }
  auto next_process = queue_in(dir.path());
  std::atomic<bool> asked{false};
  std::atomic<long> reported{-1};
  long reported_during_take_up = -1;
  vorlent::queue::set_count_hook([&] {
    if (asked.exchange(true)) return;
    next_process.when_counted([&](std::optional<std::size_t> n) { reported = n ? static_cast<long>(*n) : -2; });
    reported_during_take_up = reported.load();
  });
  auto pass = next_process.begin_flush();
  vorlent::queue::set_count_hook({});
  ASSERT_NE(pass, nullptr);
  EXPECT_EQ(pass->total(), 7u);
  EXPECT_TRUE(asked.load());
  EXPECT_EQ(reported_during_take_up, 10) << "the report waited for the take-up's count";
  EXPECT_EQ(reported.load(), 10);
}

// A count of the queue file during which another process's flush ended, renaming its new file
// (fewer records) over the queue, counted a file that is no longer the queue's: neither the
// count given nor the reports that waited for it tell that file's figure, but the count of the
// file that bears the name (a flush's own pass, which goes on with the file it counted, may tell
// them that none is known instead). So too when an append (a spill) holds the queue's lock as
// the count ends, and the count is handed over to it.
TEST(OfflineQueue, ACountOfAFileReplacedWhileItRanIsToldToNoReport) {
  enum class Counter { Len, LenWithoutWaiting, Flush };
  const auto hold = vorlent::testing::limit_from_env("VORLENT_SPILL_HOLD_MS", std::chrono::milliseconds(1000));
  for (const Counter counter : {Counter::Len, Counter::LenWithoutWaiting, Counter::Flush}) {
    for (const bool appending : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "counter " << static_cast<int>(counter)
                                        << (appending ? ", an append holds the lock as the count ends" : ""));
      TempDir dir;
      auto q = queue_in(dir.path());
      auto other_process = queue_in(dir.path());
      for (const auto& data : numbered(0, 5)) ASSERT_TRUE(other_process.enqueue(message(data)).has_value());
      std::mutex told_lock;
      std::vector<std::optional<std::size_t>> told;
      auto report = [&](std::optional<std::size_t> n) {
        std::lock_guard lock(told_lock);
        told.push_back(n);
      };
      struct Pace {
        explicit Pace(std::chrono::milliseconds per_mib) { vorlent::queue::set_write_pace(per_mib); }
        ~Pace() { vorlent::queue::set_write_pace(std::chrono::milliseconds(0)); }
      } pace(appending ? hold * 16 : std::chrono::milliseconds(0));  // 64 KiB take all of `hold`
      std::future<bool> append;
      std::atomic<bool> began{false};
      bool replaced = false;
      vorlent::queue::set_count_hook([&] {
        if (began.exchange(true)) return;
        q.when_counted(report);  // waits for this count
        replaced = other_process.rewrite({message("one"), message("two")}).has_value();
        if (!appending) return;
        const auto before = fs::file_size(q.path());
        append = std::async(std::launch::async, [&] { return q.enqueue(message(std::string(64 << 10, 'l'))).has_value(); });
        // Its first bytes are written: it holds the lock until the rest are.
        (void)vorlent::testing::eventually([&] { return fs::file_size(q.path()) > before; });
      });
      std::optional<std::size_t> counted;
      std::unique_ptr<vorlent::queue::FlushPass> pass;
      switch (counter) {
        case Counter::Len: counted = q.len(); break;
        case Counter::LenWithoutWaiting: counted = q.len_without_waiting(); break;
        case Counter::Flush: pass = q.begin_flush(); break;
      }
      vorlent::queue::set_count_hook({});
      if (append.valid()) {
        EXPECT_TRUE(append.get());
      }
      ASSERT_TRUE(began.load());
      ASSERT_TRUE(replaced);
      const std::size_t now = appending ? 3 : 2;
      ASSERT_EQ(q.load().size(), now);
      std::lock_guard lock(told_lock);
      ASSERT_EQ(told.size(), 1u) << "the report that waited was told once";
      if (counter == Counter::Flush) {
        ASSERT_NE(pass, nullptr);
        EXPECT_EQ(pass->total(), 5u) << "the pass goes on with the file it counted";
        EXPECT_TRUE(told[0] == std::nullopt || told[0] == now) << told[0].value_or(0);
      } else {
        EXPECT_EQ(told[0], std::optional<std::size_t>(now)) << "told " << told[0].value_or(0);
        ASSERT_TRUE(counted.has_value());
        EXPECT_TRUE(*counted == 2 || *counted == now) << "counted " << *counted;
      }
      pass.reset();
      std::optional<std::size_t> later{99};
      q.when_counted([&](std::optional<std::size_t> n) { later = n; });
      EXPECT_EQ(later, std::optional<std::size_t>(now));
    }
  }
}

// A queue whose file cannot be read (a disk that fails reads) has neither a flush nor a count:
// the flush says why and touches nothing, not the progress record an interrupted pass left
// either (a read that failed says nothing of it), and once reads work again the flush goes on
// as it would have.
TEST(OfflineQueue, AQueueThatCannotBeReadHasNoFlushNorCount) {
  struct Case {
    bool interrupted;    // an interrupted pass left its progress record
    bool record_only;    // only the reads of that record fail
  };
  for (const Case c : {Case{false, false}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(::testing::Message() << (c.interrupted ? "an interrupted pass left its progress" : "a plain queue")
                                      << (c.record_only ? "; the reads of its record fail" : ""));
    const bool interrupted = c.interrupted;
    TempDir dir;
    auto q = queue_in(dir.path());
    if (interrupted) {
      auto [pass, lines] = read_numbered(q, 10);
      ASSERT_EQ(lines.size(), 10u);
      ASSERT_TRUE(pass->checkpoint(lines[3].offset).has_value());  // m-0 to m-2 confirmed
    } else {
      for (const auto& data : numbered(0, 10)) ASSERT_TRUE(q.enqueue(message(data)).has_value());
    }
    const std::string content = read_bytes(q.path());
    const auto progress = q.flush_progress();
    auto next_process = queue_in(dir.path());
    auto start = OfflineQueue::FlushStart::Nothing;
    boost::system::error_code failure;
    std::unique_ptr<vorlent::queue::FlushPass> pass;
    std::optional<std::size_t> count{99};
    boost::system::error_code count_failure;
    std::vector<std::optional<std::size_t>> told;
    {
      const FailingReads failing(EIO, c.record_only ? progress_of(q) : fs::path());
      pass = next_process.begin_flush(&start, &failure);
      if (!c.record_only) {
        count = next_process.len_without_waiting(&count_failure);
        next_process.when_counted([&](std::optional<std::size_t> n) { told.push_back(n); });
      }
    }
    EXPECT_EQ(pass, nullptr);
    EXPECT_EQ(start, OfflineQueue::FlushStart::Unreadable);
    EXPECT_EQ(failure, boost::system::error_code(EIO, boost::system::system_category()));
    if (!c.record_only) {
      EXPECT_EQ(count, std::nullopt);
      EXPECT_EQ(count_failure, boost::system::error_code(EIO, boost::system::system_category()));
      EXPECT_EQ(told, (std::vector<std::optional<std::size_t>>{std::nullopt}));
    }
    EXPECT_EQ(read_bytes(q.path()), content);
    EXPECT_EQ(next_process.flush_progress(), progress) << "the progress record stays as it was";

    pass = next_process.begin_flush(&start);
    ASSERT_NE(pass, nullptr);
    EXPECT_EQ(start, OfflineQueue::FlushStart::Begun);
    EXPECT_EQ(pass->total(), interrupted ? 7u : 10u);
    EXPECT_EQ(send_all(*pass).front(), interrupted ? "m-3" : "m-0");
  }
}

// The user's Clear while the link task flushes: the records the flush could not
// send are not put back when it ends; what came in after the Clear stays.
TEST(OfflineQueue, AClearDuringAFlushIsNotUndoneByIt) {
  TempDir dir;
  auto q = queue_in(dir.path());
  for (const char* data : {"a", "b", "c"}) ASSERT_TRUE(q.enqueue(message(data)).has_value());
  auto pass = q.begin_flush();
  ASSERT_NE(pass, nullptr);
  auto sent = pass->next(1);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(data_of(*sent), (std::vector<std::string>{"a"}));
  auto window = queue_in(dir.path());
  ASSERT_TRUE(window.clear_if_len(3).value());
  ASSERT_TRUE(pass->carry_rest().has_value());  // the cloud went away: b and c kept by the pass
  ASSERT_TRUE(pass->finish().has_value());
  pass.reset();
  EXPECT_FALSE(fs::exists(q.path()));
  EXPECT_EQ(q.len(), 0u);
  EXPECT_EQ(entries_in(dir.path()), 0u);

  for (const char* data : {"d", "e"}) ASSERT_TRUE(q.enqueue(message(data)).has_value());
  pass = q.begin_flush();
  ASSERT_TRUE(pass->carry_rest().has_value());
  ASSERT_TRUE(window.clear().has_value());
  ASSERT_TRUE(window.enqueue(message("after the clear")).has_value());
  ASSERT_TRUE(pass->finish().has_value());
  EXPECT_EQ(data_of(q.load()), (std::vector<std::string>{"after the clear"}));
  EXPECT_EQ(q.len(), 1u);
}

// Clear removes what the user was shown, never more: a count that moved on since
// leaves the queue as it is.
TEST(OfflineQueue, ClearIfLenRemovesOnlyTheCountThatWasShown) {
  TempDir dir;
  auto q = queue_in(dir.path());
  EXPECT_TRUE(q.clear_if_len(0).value());
  EXPECT_FALSE(q.clear_if_len(2).value());
  for (const char* data : {"a", "b", "c"}) ASSERT_TRUE(q.enqueue(message(data)).has_value());
  EXPECT_FALSE(q.clear_if_len(2).value());
  EXPECT_EQ(q.len(), 3u);
  EXPECT_TRUE(q.clear_if_len(3).value());
  EXPECT_FALSE(fs::exists(q.path()));
  EXPECT_EQ(q.len(), 0u);
}

// The window's view: the first records and the count, and never a wait for a lock
// another process holds; it answers again once the lock is free.
TEST(OfflineQueue, PreviewIsBoundedAndNeverWaitsForTheLock) {
  TempDir dir;
  auto q = queue_in(dir.path());
  auto empty = q.try_preview(2);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->total, 0u);
  EXPECT_TRUE(empty->first.empty());
  for (const char* data : {"a", "b", "c", "d"}) ASSERT_TRUE(q.enqueue(message(data)).has_value());
  {
    std::ofstream out(q.path(), std::ios::binary | std::ios::app);
    out << "garbage\n";
  }
  ASSERT_TRUE(q.enqueue(message("e")).has_value());
  auto preview = q.try_preview(2);
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(data_of(preview->first), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(preview->total, 5u);
  EXPECT_EQ(data_of(q.try_preview(10)->first), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // The first records alone, uncounted.
  auto uncounted = q.try_preview(3, false);
  ASSERT_TRUE(uncounted.has_value());
  EXPECT_FALSE(uncounted->counted);
  EXPECT_EQ(data_of(uncounted->first), (std::vector<std::string>{"a", "b", "c"}));

  const int held = ::open(q.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.try_preview(2).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ::close(held);
  preview = q.try_preview(2);
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->total, 5u);
}

// The window's view read incrementally and bounded in bytes: an append reads only
// itself, a replaced file is read again from its start, and the rows stop at the byte
// limit (one record at least). Its identity tells a flush-and-append from the file
// the user was shown, which Clear then leaves alone.
TEST(OfflineQueue, PreviewGoesOnAfterAppendsAndClearChecksTheIdentity) {
  TempDir dir;
  auto q = queue_in(dir.path());
  for (const char* data : {"a", "b", "c"}) ASSERT_TRUE(q.enqueue(message(data)).has_value());
  OfflineQueue::PreviewCursor cursor;
  auto first = q.try_preview(cursor, 10, 1 << 20, true);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->resumed);
  EXPECT_EQ(data_of(first->first), (std::vector<std::string>{"a", "b", "c"}));
  const auto shown = first->identity;
  EXPECT_EQ(shown.records, 3u);

  ASSERT_TRUE(q.enqueue(message("d")).has_value());
  auto more = q.try_preview(cursor, 10, 1 << 20, true);
  EXPECT_TRUE(more->resumed);
  EXPECT_EQ(data_of(more->first), std::vector<std::string>{"d"});
  EXPECT_EQ(more->total, 4u);

  // A flush sent "a" and "b", then "e" came: the count is 3 again, the queue is not
  // the one shown.
  ASSERT_TRUE(q.rewrite({message("c"), message("d")}).has_value());
  ASSERT_TRUE(q.enqueue(message("e")).has_value());
  auto replaced = q.try_preview(cursor, 10, 1 << 20, true);
  EXPECT_FALSE(replaced->resumed);
  EXPECT_EQ(data_of(replaced->first), (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(replaced->identity.records, 3u);
  EXPECT_NE(replaced->identity, shown);
  EXPECT_FALSE(q.clear_if(shown).value());
  EXPECT_EQ(q.len(), 3u);
  EXPECT_TRUE(q.clear_if(replaced->identity).value());
  EXPECT_EQ(q.len(), 0u);
  EXPECT_TRUE(q.clear_if(OfflineQueue::Identity{}).value());

  // Rows stop at the byte limit, after one record however long.
  const std::string big(4000, 'x');
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.enqueue(message(big)).has_value());
  OfflineQueue::PreviewCursor bounded;
  EXPECT_EQ(q.try_preview(bounded, 10, 100, true)->first.size(), 1u);
  EXPECT_EQ(q.try_preview(bounded, 10, 100, true)->first.size(), 0u);
  OfflineQueue::PreviewCursor wider;
  EXPECT_EQ(q.try_preview(wider, 10, 5000, true)->first.size(), 2u);
}

// `len` goes on from where it counted last; whatever changed the file, it gives
// what `load` gives.
TEST(OfflineQueue, LenCountsWhatLoadGivesWhateverChangedTheFile) {
  TempDir dir;
  auto q = queue_in(dir.path());
  auto other = queue_in(dir.path());  // another process's view of the same file
  auto lines = [](std::initializer_list<const char*> data) {
    std::string out;
    for (const char* d : data) out += *vorlent::queue::to_line(message(d)) + "\n";
    return out;
  };
  auto append_raw = [&](std::string_view bytes) {
    std::ofstream out(q.path(), std::ios::binary | std::ios::app);
    out << bytes;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::size_t expected;
  };
  const std::vector<Step> steps = {
      {"appends through this value", [&] { for (const char* d : {"a", "b", "c"}) ASSERT_TRUE(q.enqueue(message(d))); }, 3},
      {"an append by another process", [&] { ASSERT_TRUE(other.enqueue(message("d"))); }, 4},
      {"a record without its line feed", [&] { append_raw(lines({"e"}).substr(0, lines({"e"}).size() - 1)); }, 5},
      {"the next append closes it", [&] { ASSERT_TRUE(q.enqueue(message("f"))); }, 6},
      {"garbage and a blank line", [&] { append_raw("garbage\n  \n"); }, 6},
      {"the file overwritten in place, longer", [&] { write_bytes(q.path(), lines({"1", "2", "3", "4", "5", "6", "7", "8"})); }, 8},
      {"the same first records, then others", [&] {
         const std::string blank_record(lines({"0"}).size() - 1, ' ');
         std::string content = lines({"1", "2"});
         for (int i = 0; i < 6; ++i) content += blank_record + "\n";
         write_bytes(q.path(), content + lines({"x"}));
       }, 3},
      {"a rewrite by another process", [&] { ASSERT_TRUE(other.rewrite({message("g"), message("h")})); }, 2},
      {"cleared and filled again elsewhere", [&] { ASSERT_TRUE(other.clear()); ASSERT_TRUE(other.enqueue(message("i"))); }, 1},
      {"a line that is not UTF-8", [&] { append_raw("{\"data\":\"\xE9\"}\n" + lines({"j"})); }, 2},
      {"the file removed", [&] { fs::remove(q.path()); }, 0},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(q.len(), step.expected) << step.what;
    EXPECT_EQ(q.load().size(), step.expected) << step.what;
  }
}

// Another process (the desktop window) may hold the file's lock while it rewrites the
// queue: an append waits, then lands in the file that bears the name.
TEST(OfflineQueue, AnAppendWaitsForAnotherProcessAndLandsInTheFileThatReplacedIt) {
  TempDir dir;
  auto q = queue_in(dir.path());
  ASSERT_TRUE(q.enqueue(message("old")).has_value());
  const int held = ::open(q.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  std::atomic<bool> done{false};
  std::thread appender([&] {
    EXPECT_TRUE(q.enqueue(message("new")).has_value());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  const auto replacement = dir / "replacement";
  write_bytes(replacement, *vorlent::queue::to_line(message("replacement")) + "\n");
  ASSERT_EQ(::rename(replacement.c_str(), q.path().c_str()), 0);
  ::close(held);
  appender.join();
  EXPECT_EQ(data_of(q.load()), (std::vector<std::string>{"replacement", "new"}));
}

TEST(OfflineQueue, TemporaryFilesACrashLeftAreRemovedByTheNextFlush) {
  TempDir dir;
  auto q = queue_in(dir.path());
  ASSERT_TRUE(q.enqueue(message("x")).has_value());
  auto temp = [&](const char* name, bool old) {
    write_bytes(dir / name, "leftover");
    if (old) {
      const timespec times[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
      ::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0);
    }
  };
  temp(".ep-1.jsonl.Abc123", true);   // left by a crash
  temp(".ep-1.jsonl.Def456", true);   // still written by a running flush (locked)
  temp(".ep-1.jsonl.Ghi789", false);  // just made
  temp(".ep-2.jsonl.Abc123", true);   // another endpoint's
  const int writer = ::open((dir / ".ep-1.jsonl.Def456").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);

  ASSERT_NE(q.begin_flush(), nullptr);
  ::close(writer);
  EXPECT_FALSE(fs::exists(dir / ".ep-1.jsonl.Abc123"));
  for (const char* kept : {".ep-1.jsonl.Def456", ".ep-1.jsonl.Ghi789", ".ep-2.jsonl.Abc123", "ep-1.jsonl"})
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
}

TEST(OfflineQueue, FullDiskLeavesTheOldQueueWhole) {
  TempDir dir;
  auto q = queue_in(dir.path());
  const std::string big(8000, 'x');
  ASSERT_TRUE(q.enqueue(message("kept")).has_value());
  ASSERT_TRUE(q.enqueue(message(big)).has_value());
  const auto before = read_bytes(q.path());

  // Limit the size of files this process may write: writes beyond it fail as on a full disk.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto appended = q.enqueue(message("more"));
  auto rewritten = q.rewrite({message("kept"), message(big)});
  boost::system::result<void> flushed;
  {
    auto pass = q.begin_flush();
    flushed = pass->carry_rest();
    if (flushed) flushed = pass->finish();
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(appended.has_value());
  EXPECT_FALSE(rewritten.has_value());
  EXPECT_FALSE(flushed.has_value());
  EXPECT_EQ(read_bytes(q.path()), before);
  EXPECT_EQ(entries_in(dir.path()), 1u);  // no temporary file left behind
  ASSERT_TRUE(q.enqueue(message("after")).has_value());
  EXPECT_EQ(data_of(q.load()), (std::vector<std::string>{"kept", big, "after"}));
}

TEST(OfflineQueue, EndpointIdsThatCouldLeaveTheFolderAreRefused) {
  TempDir dir;
  for (std::string id : {std::string(""), std::string("."), std::string(".."), std::string("../x"),
                         std::string("a/b"), std::string("/etc/passwd"), std::string("a\\b"),
                         std::string("a\nb"), std::string("x\0y", 3)}) {
    auto q = OfflineQueue::in_folder(dir.path(), id);
    ASSERT_FALSE(q.has_value()) << id;
    EXPECT_NE(q.error().to_string().find("cannot name an offline queue file"), std::string::npos);
  }
  for (const char* id : {"ep-1", "0b6f3c1e-2f0a-4c1e-9d0e-5c8a2b7e4f10", "Lab_7.analyzer"}) {
    auto q = OfflineQueue::in_folder(dir.path(), id);
    ASSERT_TRUE(q.has_value()) << id;
    EXPECT_EQ(q->path(), dir.path() / (std::string(id) + ".jsonl"));
  }
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  auto q = OfflineQueue::for_endpoint("ep-9");
  ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->path(), dir.path() / "vorlent-app" / "queue" / "ep-9.jsonl");
  EXPECT_FALSE(OfflineQueue::for_endpoint("../ep-9").has_value());
}

TEST(OfflineQueue, ConcurrentAppendsStayWholeLines) {
  TempDir dir;
  auto q = queue_in(dir.path());
  auto writer = [&](char tag) {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(q.enqueue(message(std::string(300, tag))).has_value());
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  const auto loaded = q.load();
  EXPECT_EQ(loaded.size(), 80u);
  const auto content = read_bytes(q.path());
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 80);
}

TEST(QueuedMessage, EnqueuedAtIsUtcWithTheShortestExactFraction) {
  using namespace std::chrono;
  const sys_seconds base = sys_days(year(2026) / 3 / 4) + hours(5) + minutes(6) + seconds(7);
  struct Case {
    system_clock::duration past;
    const char* text;
  };
  const Case cases[] = {
      {milliseconds(120), "2026-03-04T05:06:07.120+00:00"},
      {seconds(0), "2026-03-04T05:06:07+00:00"},
      {microseconds(123456), "2026-03-04T05:06:07.123456+00:00"},
      {nanoseconds(5), "2026-03-04T05:06:07.000000005+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(vorlent::queue::rfc3339_utc(base + c.past), c.text);

  const auto now = QueuedMessage::now("ep", "d", "hl7", "r", "s", std::nullopt);
  EXPECT_EQ(now.enqueued_at.substr(now.enqueued_at.size() - 6), "+00:00");
  EXPECT_EQ(now.filename, std::nullopt);
}

}  // namespace
