#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>

#include "queue.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vorlent::queue::OfflineQueue;
using vorlent::queue::QueuedMessage;
using vorlent::test::read_bytes;
using vorlent::test::TempDir;
using vorlent::test::write_bytes;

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

TEST(OfflineQueue, CutLastLineDoesNotSwallowTheNextAppend) {
  TempDir dir;
  auto q = queue_in(dir.path());
  ASSERT_TRUE(q.enqueue(message("first")).has_value());
  {
    // A crash in the middle of an append left half a record without its line feed.
    std::ofstream out(q.path(), std::ios::binary | std::ios::app);
    out << R"({"endpoint_id":"ep-1","data":"cut)";
  }
  ASSERT_TRUE(q.enqueue(message("second")).has_value());
  EXPECT_EQ(data_of(q.load()), (std::vector<std::string>{"first", "second"}));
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

TEST(OfflineQueue, FlushRewriteKeepsAppendsMadeWhileSending) {
  TempDir dir;
  auto q = queue_in(dir.path());
  for (const char* data : {"one", "two", "three"}) ASSERT_TRUE(q.enqueue(message(data)).has_value());
  {
    std::ofstream out(q.path(), std::ios::binary | std::ios::app);
    out << "garbage line\n";
  }

  auto snapshot = q.load_snapshot();
  ASSERT_EQ(snapshot.messages.size(), 3u);
  // While the flush sends, a connection falls back to the queue.
  ASSERT_TRUE(q.enqueue(message("arrived during flush")).has_value());
  ASSERT_TRUE(q.rewrite_since(snapshot, {snapshot.messages[1], snapshot.messages[2]}).has_value());
  EXPECT_EQ(data_of(q.load()), (std::vector<std::string>{"two", "three", "arrived during flush"}));
  // The line that could not be read is set aside, not destroyed.
  EXPECT_EQ(read_bytes(fs::path(q.path()).concat(".unreadable")), "garbage line\n");

  // Everything sent and nothing new: the file goes.
  snapshot = q.load_snapshot();
  ASSERT_TRUE(q.rewrite_since(snapshot, {}).has_value());
  EXPECT_FALSE(fs::exists(q.path()));

  // Someone else cleared the queue during the flush and new records came in: all are kept.
  ASSERT_TRUE(q.enqueue(message("old")).has_value());
  snapshot = q.load_snapshot();
  ASSERT_TRUE(queue_in(dir.path()).clear().has_value());
  ASSERT_TRUE(q.enqueue(message("new")).has_value());
  ASSERT_TRUE(q.rewrite_since(snapshot, {}).has_value());
  EXPECT_EQ(data_of(q.load()), (std::vector<std::string>{"new"}));
}

TEST(OfflineQueue, FullDiskLeavesTheOldQueueWhole) {
  TempDir dir;
  auto q = queue_in(dir.path());
  ASSERT_TRUE(q.enqueue(message("kept")).has_value());
  const auto before = read_bytes(q.path());

  // Limit the size of files this process may write: writes beyond it fail as on a full disk.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string big(8000, 'x');
  auto appended = q.enqueue(message(big));
  auto rewritten = q.rewrite({message("kept"), message(big)});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(appended.has_value());
  EXPECT_FALSE(rewritten.has_value());
  EXPECT_EQ(read_bytes(q.path()), before);
  EXPECT_EQ(entries_in(dir.path()), 1u);  // no temporary file left behind
  ASSERT_TRUE(q.enqueue(message("after")).has_value());
  EXPECT_EQ(data_of(q.load()), (std::vector<std::string>{"kept", "after"}));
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
