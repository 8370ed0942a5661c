/*
 * Tests the per-endpoint TCP traffic logger. Logger::format_line turns one event into a single
 * line: a clock time, the endpoint's format and port, a padded upper-case level, the data with
 * control bytes spelled as <NAME> and non-UTF-8 bytes read as Latin-1, then bracketed client,
 * session and request fields. The LoggerFiles fixture points XDG_DATA_HOME at a fresh temporary
 * folder and sets up tracing before each test. Those tests check that Logger::log sends the same
 * line to the broadcaster, the console and a daily file named from the endpoint id. They also
 * cover the default folder, ignored peers, ids that would escape the folder, and how a day's
 * destination is retired.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "log_writer.hpp"
#include "broadcaster.hpp"
#include "config/endpoint.hpp"
#include "logging.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vorlent::test::read_bytes;
using vorlent::config::EndpointConfig;
using vorlent::logging::Logger;

// Builds an endpoint with a fixed id and the given format and port; every other field keeps the
// EndpointConfig default.
EndpointConfig endpoint(std::string format, std::uint16_t port) {
  EndpointConfig c;
  c.id = "6f1c2a7e-0d3b-4c55-9a51-1f0e2d3c4b5a";
  c.format = std::move(format);
  c.receiving_tcp_server_port = port;
  return c;
}

// TZ is pinned to UTC and tzset rereads it, so the clock part of the expected lines does not
// depend on the host's zone.
TEST(LoggerLine, Format) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using namespace std::chrono;
  // 2026-06-01T12:34:56.789Z
  const system_clock::time_point at{milliseconds(1780317296789)};
  // Client, session and request are optional, so both absent (nullopt) and empty ("") identifiers
  // are tried; both print as "empty".
  struct Case {
    EndpointConfig config;
    std::string data;
    std::string level;
    std::optional<std::string_view> client, session, request;
    std::string expected;
  };
  // Levels are upper-cased and padded to 8 characters: "RECEIVED" fills the field, "WARNING" gets
  // one space, "ORCHESTRATION" is printed whole, and an empty level drops the column. Padding
  // counts characters, not bytes: "CAFé" is 5 bytes but gets 4 spaces. Only ASCII is upper-cased,
  // so é stays as it is.
  const Case cases[] = {
      {endpoint("hl7", 2575), "hello", "info", {}, {}, {},
       "12:34:56.789 TCP hl7->2575 | INFO     | hello | [client=empty] [session_id=empty] [request_id=empty]"},
      {endpoint("astm", 5000), "\x05", "received", "10.1.2.3:49152", {}, {},
       "12:34:56.789 TCP astm->5000 | RECEIVED | <ENQ> | [client=10.1.2.3:49152] [session_id=empty] [request_id=empty]"},
      {endpoint("astm", 5000), "\x02" "1H|\\^&\r\x03" "A7\r\n", "sent", "serial:/dev/ttyUSB0", "s-1", "r-1",
       "12:34:56.789 TCP astm->5000 | SENT     | <STX>1H|\\^&<CR><ETX>A7<CR><LF> | [client=serial:/dev/ttyUSB0] "
       "[session_id=s-1] [request_id=r-1]"},
      {endpoint("hl7", 0), "no level", "", "", "", "",
       "12:34:56.789 TCP hl7->0 | no level | [client=empty] [session_id=empty] [request_id=empty]"},
      {endpoint("hl7", 1), "x", "warning", {}, {}, {},
       "12:34:56.789 TCP hl7->1 | WARNING  | x | [client=empty] [session_id=empty] [request_id=empty]"},
      {endpoint("hl7", 1), "x", "orchestration", {}, {}, {},
       "12:34:56.789 TCP hl7->1 | ORCHESTRATION | x | [client=empty] [session_id=empty] [request_id=empty]"},
      // Analyzer bytes that are not UTF-8 are read as Latin-1; UTF-8 text stays.
      {endpoint("astm", 1), "caf\xe9", "info", {}, {}, {},
       "12:34:56.789 TCP astm->1 | INFO     | caf\xc3\xa9 | [client=empty] [session_id=empty] [request_id=empty]"},
      {endpoint("astm", 1), "\x02" "caf\xe9\r", "caf\xe9", {}, {}, {},
       "12:34:56.789 TCP astm->1 | CAF\xc3\xa9     | <STX>caf\xc3\xa9<CR> | [client=empty] [session_id=empty] "
       "[request_id=empty]"},
      // Long text goes a word at a time: controls and Latin-1 bytes anywhere in it, NUL kept.
      {endpoint("hl7", 1), std::string("ABCDEFGHIJ\rKLMNOPQRSTUVWXYZ caf\xe9 ") + std::string(1, '\0') + "0123456789\x1c",
       "sent", {}, {}, {},
       std::string("12:34:56.789 TCP hl7->1 | SENT     | ABCDEFGHIJ<CR>KLMNOPQRSTUVWXYZ caf\xc3\xa9 ") +
           std::string(1, '\0') + "0123456789<FS> | [client=empty] [session_id=empty] [request_id=empty]"},
      {endpoint("astm", 1), "caf\xc3\xa9", "info", {}, {}, {},
       "12:34:56.789 TCP astm->1 | INFO     | caf\xc3\xa9 | [client=empty] [session_id=empty] [request_id=empty]"},
      // Identifiers cannot break the line either.
      {endpoint("hl7", 1), "x", "info", {}, {}, "MSG1\r\nINJECTED",
       "12:34:56.789 TCP hl7->1 | INFO     | x | [client=empty] [session_id=empty] [request_id=MSG1<CR><LF>INJECTED]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Logger::format_line(c.config, c.data, c.level, c.client, c.session, c.request, at), c.expected);
  }
}

class LoggerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so tmpl names the created folder once the
    // call succeeds.
    std::string tmpl = (fs::temp_directory_path() / "vorlent-logger-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    // Runs only after XDG_DATA_HOME is redirected, so the logging setup starts with the test's
    // folder as its data home.
    vorlent::logging::init_tracing();
  }
  void TearDown() override { fs::remove_all(root_); }

  // Dereferences the optional without a check, so it is only called for endpoints whose id
  // persistent_file accepts.
  fs::path today(const EndpointConfig& c) const {
    return *Logger::persistent_file(c, std::chrono::system_clock::now());
  }

  fs::path root_;
};

TEST_F(LoggerFiles, LineGoesToEventFileAndBroadcaster) {
  // The broadcaster keeps pushed lines; take_all hands them back in order and empties it.
  auto b = std::make_shared<vorlent::broadcaster::AnyCableBroadcaster>("http://127.0.0.1:9/ingest/logs");
  Logger logger(b);
  EndpointConfig c = endpoint("hl7", 2575);
  c.enable_tcp_persistent_logging = true;
  c.persistent_log_file_path = (root_ / "ep" / "logs").string();

  testing::internal::CaptureStdout();
  logger.log(c, "first", "info", "10.0.0.9:1234", "s", {});
  logger.log(c, "second", "error");
  // flush runs inside the comma expression before the capture is read, so console lines still
  // queued are in the captured text.
  std::string console = (vorlent::logging::flush(), testing::internal::GetCapturedStdout());

  // The file is looked up in the configured folder under the name persistent_file gives, which
  // shows the folder setting is honoured.
  const fs::path file = root_ / "ep" / "logs" / today(c).filename();
  // rfind with position 0 is a starts-with test: the name must begin with "tcp_server_", the id
  // and an underscore.
  EXPECT_EQ(today(c).filename().string().rfind("tcp_server_" + c.id + "_", 0), 0u);
  vorlent::logging::flush();
  std::string text = read_bytes(file);
  auto lines = b->take_all();
  ASSERT_EQ(lines.size(), 2u);
  // The file holds exactly the two broadcast lines in logging order, each ending in a newline; the
  // second call, with no client, is logged too.
  EXPECT_EQ(text, lines[0] + "\n" + lines[1] + "\n");
  EXPECT_NE(lines[0].find("| INFO     | first | [client=10.0.0.9:1234] [session_id=s] [request_id=empty]"),
            std::string::npos);
  // The console copy carries the "connector: " target prefix in front of the same text.
  EXPECT_NE(console.find("connector: " + lines[1]), std::string::npos) << console;

  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Masking to the permission bits must give 0600, so only the owner can read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggerFiles, DefaultFolderIsLogUnderTheWorkingDirectory) {
  // Moving into the temporary root makes the relative default folder "log" land inside it.
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  EndpointConfig c = endpoint("astm", 5000);
  c.enable_tcp_persistent_logging = true;
  // An empty folder setting selects the default folder.
  c.persistent_log_file_path = "";
  Logger().log(c, "x", "info");
  vorlent::logging::flush();
  EXPECT_TRUE(fs::exists(root_ / "log" / today(c).filename()));

  // Switched off: nothing is touched.
  fs::remove_all(root_ / "log");
  // The folder was removed first, so its absence after the next log shows that nothing was created
  // while logging is off.
  c.enable_tcp_persistent_logging = false;
  Logger().log(c, "x", "info");
  vorlent::logging::flush();
  EXPECT_FALSE(fs::exists(root_ / "log"));
}

TEST_F(LoggerFiles, IgnoredPeersProduceNothing) {
  auto b = std::make_shared<vorlent::broadcaster::AnyCableBroadcaster>("http://127.0.0.1:9/ingest/logs");
  Logger logger(b);
  EndpointConfig c = endpoint("hl7", 2575);
  c.enable_tcp_persistent_logging = true;
  c.persistent_log_file_path = (root_ / "files").string();
  // A plain address matches a client with or without a port, a range matches any address inside
  // it, and IPv6 clients are given bracketed with a port or bare.
  c.tcp_ignore_logging_ips = {"10.0.0.7", "192.168.1.0/24", "::1", "fd00::/8"};

  struct Case { std::optional<std::string_view> client; bool ignored; };
  const Case cases[] = {
      {"10.0.0.7:5000", true},
      {"10.0.0.7", true},
      {"192.168.1.200:40000", true},
      {"[::1]:5000", true},
      {"[fd00::5]:7000", true},
      {"fd00::5", true},
      {"10.0.0.8:5000", false},
      {"[::2]:5000", false},
      {std::nullopt, false},
      {"", false},
  };
  // Each client is logged once on its own, and both the broadcaster and the console must be empty
  // exactly when the peer is ignored.
  for (const auto& c2 : cases) {
    testing::internal::CaptureStdout();
    logger.log(c, "data", "received", c2.client);
    std::string console = (vorlent::logging::flush(), testing::internal::GetCapturedStdout());
    // take_all empties the broadcaster, so each round sees only its own line.
    auto pushed = b->take_all();
    EXPECT_EQ(pushed.empty(), c2.ignored) << c2.client.value_or("(none)");
    EXPECT_EQ(console.find("RECEIVED") == std::string::npos, c2.ignored) << c2.client.value_or("(none)");
  }
  // Only the four lines that were not ignored reached the file.
  vorlent::logging::flush();
  std::string text = read_bytes(root_ / "files" / today(c).filename());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

TEST_F(LoggerFiles, IdThatWouldLeaveTheFolderWritesNoFile) {
  auto b = std::make_shared<vorlent::broadcaster::AnyCableBroadcaster>("http://127.0.0.1:9/ingest/logs");
  // Each id would put the file outside the folder or leave it without a name.
  for (const char* id : {"../../escape", "a/b", "..", ""}) {
    EndpointConfig c = endpoint("hl7", 1);
    c.id = id;
    c.enable_tcp_persistent_logging = true;
    c.persistent_log_file_path = (root_ / "a" / "b").string();
    EXPECT_FALSE(Logger::persistent_file(c, std::chrono::system_clock::now()).has_value()) << id;
    // Each id gets a fresh Logger on the same broadcaster, so the four broadcast lines add up
    // there.
    Logger(b).log(c, "x", "info");
  }
  EXPECT_EQ(b->take_all().size(), 4u) << "the broadcast still happens";
  vorlent::logging::flush();
  std::size_t files = 0;
  // Counts regular files anywhere under the root; folders are not counted.
  for (const auto& e : fs::recursive_directory_iterator(root_)) files += e.is_regular_file();
  EXPECT_EQ(files, 0u);
}

// Once the next day's file is in use, the day before is retired (its writer thread ends); a late
// line of that day still goes to it.
TEST_F(LoggerFiles, TheDayBeforeIsRetiredOnceTheNextDaysFileIsInUse) {
  EndpointConfig c = endpoint("hl7", 2575);
  c.enable_tcp_persistent_logging = true;
  c.persistent_log_file_path = (root_ / "days").string();
  const auto day1 = std::chrono::system_clock::now();
  // 24 hours later falls on the next date, so a second file is used.
  const auto day2 = day1 + std::chrono::hours(24);
  const auto first = Logger::persistent_destination(c, day1);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->retired());
  // Asking for the next day's destination is what retires the first one.
  const auto second = Logger::persistent_destination(c, day2);
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  EXPECT_TRUE(first->retired());
  EXPECT_FALSE(second->retired());
  // Asking again for either day returns the same object, the retired one included, which is how a
  // late line of the earlier day still reaches its file.
  EXPECT_EQ(Logger::persistent_destination(c, day1), first);
  EXPECT_EQ(Logger::persistent_destination(c, day2), second);
}

}  // namespace
