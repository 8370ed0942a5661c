/*
 * Tests the process-wide logging pipeline. It covers the filter parsed from comma-separated level
 * and target=level directives, and the check of which targets belong to the program. It compares
 * the hand-built console line byte for byte with an spdlog pattern, checks the NO_COLOR rule, and
 * checks that the daily file sink names files by UTC date, appends, and keeps order across threads
 * and midnight. Event tests install tracing, a log file prefix and a broadcaster sink, then check
 * which levels and targets reach the console, the file and the sink as the filter is reloaded.
 * logging::flush is called before any file or captured output is read.
 */
#include <gtest/gtest.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_writer.hpp"
#include "broadcaster.hpp"
#include "logging.hpp"
#include "paths.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vorlent::test::read_bytes;
namespace logging = vorlent::logging;
using logging::Level;

class TempFolder : public ::testing::Test {
 protected:
  // Each test gets its own data home, and the filter variable is cleared so a value from the
  // calling shell cannot change the results.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vorlent-logging-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    ::unsetenv(std::string(logging::filter_env_var).c_str());
  }
  void TearDown() override { fs::remove_all(root_); }

  // The folder where the tests expect the program's log files, under the data home.
  fs::path logs() const { return root_ / "vorlent-app" / "logs"; }
  // The only file in the logs folder (each test installs one prefix).
  std::string today_file(const std::string& prefix) const {
    // Flushes first so queued lines are on disk before the file is read.
    logging::flush();
    auto now = std::chrono::system_clock::now();
    // A sink is built here only to ask path_for for today's file name from the prefix.
    return read_bytes(logging::DailyFileSink(logs(), prefix).path_for(now));
  }

  fs::path root_;
};

TEST(Filter, Directives) {
  struct Case {
    const char* spec;
    Level level;
    const char* target;
    bool enabled;
  };
  // "INFO" in capitals is accepted, "off" turns even Error off, and spaces and a trailing comma
  // are tolerated. A bare number is taken as a default level: with "3", Info passes and Debug does
  // not.
  const Case cases[] = {
      {"info", Level::Info, "ws", true},
      {"info", Level::Debug, "ws", false},
      {"INFO", Level::Warn, "anything", true},
      {"debug", Level::Debug, "hyper", true},
      {"debug", Level::Trace, "ws", false},
      {"off", Level::Error, "ws", false},
      {"warn,ws=debug", Level::Debug, "ws", true},
      {"warn,ws=debug", Level::Info, "queue", false},
      {"warn,ws=debug", Level::Warn, "queue", true},
      // A directive covers every target that starts with its text.
      {"warn,vorlent_engine=debug", Level::Debug, "vorlent_engine::paths", true},
      // The longest matching directive wins, whatever the order.
      {"vorlent_engine::queue=error,vorlent_engine=trace", Level::Warn, "vorlent_engine::queue", false},
      {"vorlent_engine::queue=error,vorlent_engine=trace", Level::Trace, "vorlent_engine::ws", true},
      // Without a default level, other targets are off.
      {"ws=trace", Level::Error, "queue", false},
      {"ws", Level::Trace, "ws", true},
      {" ws = debug , info ,", Level::Debug, "ws", true},
      {"3", Level::Info, "x", true},
      {"3", Level::Debug, "x", false},
  };
  for (const auto& c : cases) {
    // A nullopt here stops the test, because the ASSERT guards the dereference on the next line.
    auto f = logging::Filter::parse(c.spec);
    ASSERT_TRUE(f.has_value()) << c.spec;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.spec << " / " << c.target;
  }
}

TEST(Filter, UnreadableSpecsFallBackToInfo) {
  // In order: empty, only separators, a missing level, an unknown level, a bracketed span part, a
  // missing target, and a space inside a target.
  const char* bad[] = {"", " , ", "verbose=", "ws=loud", "ws[span]=debug", "=debug", "a b=info"};
  for (const char* spec : bad) {
    EXPECT_FALSE(logging::Filter::parse(spec).has_value()) << spec;
    ::setenv(std::string(logging::filter_env_var).c_str(), spec, 1);
    auto f = logging::Filter::from_env();
    // from_env falls back to Info for every unreadable spec: Info passes and Debug does not.
    EXPECT_TRUE(f.enabled(Level::Info, "ws")) << spec;
    EXPECT_FALSE(f.enabled(Level::Debug, "ws")) << spec;
  }
  ::setenv(std::string(logging::filter_env_var).c_str(), "error", 1);
  // A readable value is used as given: with "error", Warn is off.
  EXPECT_FALSE(logging::Filter::from_env().enabled(Level::Warn, "ws"));
  EXPECT_TRUE(logging::Filter::for_mode(true).enabled(Level::Debug, "x"));
  // for_mode(false) is checked while the variable still holds "error", and Warn stays off for
  // "ws".
  EXPECT_FALSE(logging::Filter::for_mode(false).enabled(Level::Warn, "ws"));
}

TEST(Targets, OnlyTheProgramsOwnTargets) {
  struct Case { const char* target; bool ours; };
  // vorlent_engine and vorlent_app match as prefixes (so "vorlent_appx" counts), while the short
  // names match exactly and are case-sensitive, so "connector::x", "Connector" and "wss" do not.
  const Case cases[] = {
      {"vorlent_engine", true},        {"vorlent_engine::queue", true}, {"vorlent_appx", true},
      {"vorlent_app::gui", true},      {"connector", true},             {"ws", true},
      {"net", true},                   {"bidi", true},                  {"queue", true},
      {"backend", true},               {"supervisor", true},            {"client_mode", true},
      {"connector::x", false},         {"Connector", false},            {"broadcaster", false},
      {"wireguard", false},            {"hyper", false},                {"", false},
      {"vorlent", false},              {"wss", false},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::is_our_target(c.target), c.ours) << c.target;
}

// The console line written without spdlog is the one its pattern gives, byte for byte.
TEST(Console, LineMatchesTheConsolePattern) {
  using namespace std::chrono;
  // In spdlog, %^ and %$ only mark the colour range and add no bytes, so the expected line is
  // date, time with six-digit microseconds, a Z, the level name and the message.
  spdlog::pattern_formatter pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v", spdlog::pattern_time_type::utc);
  // Fractions of 0, 7 and 999999 microseconds check zero-padding (".000007") and that no rounding
  // spills into the next second.
  const system_clock::time_point times[] = {
      system_clock::time_point{microseconds(1780317296000000)},  // whole second
      system_clock::time_point{microseconds(1780317296000007)},
      system_clock::time_point{microseconds(1780317296999999)},
      system_clock::time_point{microseconds(1780317297123456)},  // the next second
  };
  // Each of our levels is paired with spdlog's, so the console line must use spdlog's level names,
  // such as "warning" for Warn.
  const std::pair<Level, spdlog::level::level_enum> levels[] = {
      {Level::Trace, spdlog::level::trace}, {Level::Debug, spdlog::level::debug}, {Level::Info, spdlog::level::info},
      {Level::Warn, spdlog::level::warn},   {Level::Error, spdlog::level::err},
  };
  for (const auto& when : times) {
    for (const auto& [ours, theirs] : levels) {
      // The spdlog message already has "ws: " in front, because append_console_line is given the
      // target separately and joins the two itself.
      const std::string message = "ws: caf\xc3\xa9 | [client=empty]";
      spdlog::details::log_msg msg(spdlog::string_view_t(), theirs, spdlog::string_view_t(message));
      // Overrides the time log_msg took when it was built, so both sides format the same instant.
      msg.time = when;
      spdlog::memory_buf_t expected;
      pattern.format(msg, expected);
      std::string line;
      logging::append_console_line(line, ours, "ws", "caf\xc3\xa9 | [client=empty]", when);
      EXPECT_EQ(line, std::string(expected.data(), expected.size()));
    }
  }
}

TEST(Console, NoColorTurnsColoursOffOnlyWhenNotEmpty) {
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(logging::console_colours());
  ::setenv("NO_COLOR", "", 1);
  // An empty value counts as unset.
  EXPECT_TRUE(logging::console_colours());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(logging::console_colours());
}

TEST_F(TempFolder, DailyFileIsNamedByUtcDateAndRollsOver) {
  fs::create_directories(logs());
  auto sink = std::make_shared<logging::DailyFileSink>(logs(), "conn-1");
  using namespace std::chrono;
  // 2026-06-01T23:59:59Z and two seconds later.
  const system_clock::time_point before{seconds(1780358399)};
  const system_clock::time_point after = before + seconds(2);
  // The name is the prefix, a dot and the UTC date; two seconds across midnight change the date.
  EXPECT_EQ(sink->path_for(before), logs() / "conn-1.2026-06-01");
  EXPECT_EQ(sink->path_for(after), logs() / "conn-1.2026-06-02");

  // A file of that day already exists before any logging, to show that the sink appends.
  std::ofstream(logs() / "conn-1.2026-06-01") << "earlier\n";
  // Goes through spdlog's sink interface. The message time is set explicitly, so it, not the wall
  // clock, picks the file.
  auto log_at = [&](system_clock::time_point when, std::string_view text) {
    spdlog::details::log_msg msg(spdlog::string_view_t(), spdlog::level::info,
                                 spdlog::string_view_t(text.data(), text.size()));
    msg.time = when;
    sink->log(msg);
  };
  log_at(before, "one");
  log_at(after, "two");
  log_at(after, "three");
  logging::flush();

  EXPECT_EQ(read_bytes(logs() / "conn-1.2026-06-01"), "earlier\none\n") << "appended, never truncated";
  EXPECT_EQ(read_bytes(logs() / "conn-1.2026-06-02"), "two\nthree\n");
  struct stat st{};
  ASSERT_EQ(::stat((logs() / "conn-1.2026-06-02").c_str(), &st), 0);
  // The file created by the sink is owner read/write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Threads write lines stamped on either side of midnight: each line lands once, in the file of
// its own date, and each thread's lines keep their order there.
TEST_F(TempFolder, DailyFileLinesOfManyThreadsGoToTheFileOfTheirDateInOrder) {
  fs::create_directories(logs());
  auto sink = std::make_shared<logging::DailyFileSink>(logs(), "conn-1");
  using namespace std::chrono;
  const system_clock::time_point day[] = {system_clock::time_point{seconds(1780358399)},   // 2026-06-01T23:59:59Z
                                          system_clock::time_point{seconds(1780358401)}};  // 2026-06-02
  constexpr int kThreads = 4, kLines = 2000;
  // (i / 7) % 2 gives day 0 for i from 0 to 6, day 1 for 7 to 13, and day 0 again for 14 to 20.
  // Out of 2000 lines, 1001 fall on day 0 and 999 on day 1.
  const auto day_of = [](int i) { return (i / 7) % 2; };  // a few lines on one day, then the other
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Every third line carries a "[WARN] " prefix, so the prefix and its text must stay
        // together through the sink.
        sink->write_line(i % 3 == 0 ? "[WARN] " : "", std::to_string(t) + ":" + std::to_string(i),
                         day[day_of(i)]);
      }
    });
  }
  for (auto& th : threads) th.join();
  logging::flush();
  for (int d = 0; d < 2; ++d) {
    std::istringstream file(read_bytes(logs() / (d == 0 ? "conn-1.2026-06-01" : "conn-1.2026-06-02")));
    std::vector<int> last(kThreads, -1);
    int count = 0;
    for (std::string line; std::getline(file, line); ++count) {
      // Strips the 7-byte prefix when there is one.
      std::string text = line.starts_with("[WARN] ") ? line.substr(7) : line;
      // Thread numbers are a single digit (0 to 3), so text[0] is the thread and the index starts
      // at text[2], after the colon.
      const int t = text[0] - '0';
      const int i = std::stoi(text.substr(2));
      ASSERT_EQ(day_of(i), d) << line;
      ASSERT_EQ(line.starts_with("[WARN] "), i % 3 == 0) << line;
      // Strictly increasing per thread means no line of a thread was repeated or reordered.
      ASSERT_GT(i, last[static_cast<std::size_t>(t)]) << line;
      last[static_cast<std::size_t>(t)] = i;
    }
    int expected = 0;
    for (int i = 0; i < kLines; ++i) expected += day_of(i) == d;
    // Every thread writes each index, so day 0 must hold 4 × 1001 = 4004 lines and day 1 must hold
    // 4 × 999 = 3996.
    EXPECT_EQ(count, kThreads * expected) << "day " << d;
  }
}

// A line stamped before midnight and handed over after it (by a thread that was slow) goes to
// the day before; the lines of the new day, from whichever thread, keep the order they were
// handed over in.
TEST_F(TempFolder, DailyFileKeepsTheOrderOfTheDayAfterALateLineOfTheDayBefore) {
  fs::create_directories(logs());
  auto sink = std::make_shared<logging::DailyFileSink>(logs(), "conn-2");
  using namespace std::chrono;
  const system_clock::time_point before{seconds(1780358399)}, after{seconds(1780358401)};
  // Each call starts a thread and joins it before returning, so lines come from different threads
  // yet are handed over in call order.
  const auto on_a_new_thread = [&](std::string_view text, system_clock::time_point when) {
    std::thread([&] { sink->write_line("", text, when); }).join();
  };
  on_a_new_thread("a", before);
  sink->write_line("", "b", after);
  // "late" is stamped before midnight but handed over after "b" of the new day.
  on_a_new_thread("late", before);
  on_a_new_thread("c", after);
  sink->write_line("", "d", after);
  on_a_new_thread("e", after);
  logging::flush();
  EXPECT_EQ(read_bytes(logs() / "conn-2.2026-06-01"), "a\nlate\n");
  EXPECT_EQ(read_bytes(logs() / "conn-2.2026-06-02"), "b\nc\nd\ne\n");
}

TEST_F(TempFolder, EventsReachConsoleFileAndSinkAsTheFilterSays) {
  // No filter variable is set, so events are filtered at Info until reload_filter is called.
  logging::init_tracing();
  logging::set_log_file("conn-1");
  auto b = std::make_shared<vorlent::broadcaster::AnyCableBroadcaster>("http://127.0.0.1:9/ingest/logs");
  logging::set_connector_log_sink(b, "conn-1");

  testing::internal::CaptureStdout();
  // Debug is below the starting filter, so this line appears nowhere.
  logging::debug("vorlent_engine::ws", "hidden at info");
  logging::info("connector", "12:00:00.000 TCP hl7->2575 | INFO     | hello | [client=empty]");
  // A library target at an allowed level reaches the console but not the file.
  logging::warn("hyper", "library warning");
  logging::warn("queue", "queue warning");
  // An Error with an empty message leaves nothing in the expected file text.
  logging::error("supervisor", "");
  // The Latin-1 byte reaches the file as UTF-8.
  logging::info("vorlent_engine::net", "caf\xe9");

  // Debug mode lets Debug through for any target, while Trace stays out.
  logging::reload_filter(true);
  logging::debug("vorlent_engine::ws", "shown in debug mode");
  logging::trace("ws", "too verbose");
  logging::debug("hyper", "library debug");

  logging::reload_filter(false);
  logging::debug("vorlent_engine::ws", "hidden again");
  std::string console = (vorlent::logging::flush(), testing::internal::GetCapturedStdout());

  // The file holds only the program's own targets. Info lines are written as given, and other
  // levels get a bracketed prefix.
  EXPECT_EQ(today_file("conn-1"),
            "12:00:00.000 TCP hl7->2575 | INFO     | hello | [client=empty]\n"
            "[WARN] queue warning\n"
            "caf\xc3\xa9\n"
            "[DEBUG] shown in debug mode\n");
  // Of all events, only the debug-mode line from vorlent_engine::ws is pushed to the sink, as
  // "LEVEL target: text".
  EXPECT_EQ(b->take_all(), (std::vector<std::string>{"DEBUG vorlent_engine::ws: shown in debug mode"}));

  EXPECT_NE(console.find("hyper: library warning"), std::string::npos) << console;
  EXPECT_NE(console.find("hyper: library debug"), std::string::npos) << console;
  EXPECT_NE(console.find("vorlent_engine::ws: shown in debug mode"), std::string::npos);
  EXPECT_EQ(console.find("hidden"), std::string::npos) << console;
  EXPECT_EQ(console.find("too verbose"), std::string::npos) << console;
}

TEST_F(TempFolder, LibraryRecordsThroughSpdlogJoinThePipeline) {
  logging::init_tracing();
  logging::set_log_file("conn-1");
  testing::internal::CaptureStdout();
  // A record sent through spdlog's default logger ends up in the same console output.
  spdlog::warn("from a library");
  std::string console = (vorlent::logging::flush(), testing::internal::GetCapturedStdout());
  EXPECT_NE(console.find("from a library"), std::string::npos) << console;
  EXPECT_EQ(today_file("conn-1"), "") << "library targets stay out of the file";
}

TEST_F(TempFolder, LogFilePrefixThatLeavesTheFolderIsRefused) {
  logging::init_tracing();
  logging::set_log_file("good");
  for (const char* prefix : {"../escape", "a/b", "..", "", "/tmp/x"}) {
    // Each prefix either leaves the folder or gives no name, and none of them replaces "good".
    logging::set_log_file(prefix);
  }
  logging::warn("ws", "still here");
  EXPECT_NE(today_file("good").find("[WARN] still here"), std::string::npos);
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root_)) files += e.is_regular_file();
  // The one regular file is today's file for "good".
  EXPECT_EQ(files, 1u);
}

TEST_F(TempFolder, BroadcastLineNeedsAnInstalledSink) {
  logging::init_tracing();
  // With no sink installed, the line is dropped.
  logging::broadcast_line("INFO", "before any sink");  // nothing to push to; must not fail
  auto b = std::make_shared<vorlent::broadcaster::AnyCableBroadcaster>("http://127.0.0.1:9/ingest/logs");
  logging::set_endpoint_log_sink(b, "e-1");
  logging::broadcast_line("ERROR", "C-ECHO failed");
  auto replacement = std::make_shared<vorlent::broadcaster::AnyCableBroadcaster>("http://127.0.0.1:9/ingest/logs");
  // Installing a sink again for the same id replaces the first, so later lines go only to the
  // replacement.
  logging::set_endpoint_log_sink(replacement, "e-1");
  logging::broadcast_line("INFO", "stored");
  // Broadcast lines take the form "LEVEL text".
  EXPECT_EQ(b->take_all(), (std::vector<std::string>{"ERROR C-ECHO failed"}));
  EXPECT_EQ(replacement->take_all(), (std::vector<std::string>{"INFO stored"}));
}

TEST_F(TempFolder, MigrationLogsEachMoveAndFailure) {
  ::setenv("XDG_CONFIG_HOME", (root_ / "cfg").c_str(), 1);
  // The legacy config folder, holding one settings file that has a free new place.
  const fs::path legacy_cfg = root_ / "cfg" / "com.ostravine.vorlent";
  fs::create_directories(legacy_cfg);
  std::ofstream(legacy_cfg / "settings.json") << "{}";
  // A legacy data item whose new place cannot be made.
  fs::create_directories(root_ / "com.ostravine.vorlent" / "queue");
  // The data folder is a file: moving "queue" into it fails.
  std::ofstream(root_ / "vorlent-app") << "x";

  logging::init_tracing();
  testing::internal::CaptureStdout();
  // The migration writes its messages through the logging set up just above, so they land in the
  // captured console.
  vorlent::paths::migrate_legacy();
  std::string console = (vorlent::logging::flush(), testing::internal::GetCapturedStdout());

  const std::string cfg = (root_ / "cfg" / "vorlent-app" / "settings.json").string();
  // A successful move is logged as "migrated <new> from <old>".
  EXPECT_NE(console.find("migrated " + cfg + " from " + (legacy_cfg / "settings.json").string()),
            std::string::npos) << console;
  const std::string queue = (root_ / "vorlent-app" / "queue").string();
  // A failed move is logged as "could not migrate <new> from <old>: " followed by the reason.
  EXPECT_NE(console.find("could not migrate " + queue + " from " +
                         (root_ / "com.ostravine.vorlent" / "queue").string() + ": "),
            std::string::npos) << console;
  EXPECT_EQ(console.find("logs"), std::string::npos) << "nothing to move, nothing logged";
}

}  // namespace
