/*
 * Tests the serial endpoint: reading the raw flag from the environment, opening a line with
 * open_link, and the run_serial_endpoint loop that opens the device, hands it to a session,
 * records health reports and reopens once the session ends. TempDir gives each test its own
 * folder, and OwnPtyPair builds a socat pseudo-terminal pair inside it. FakeSession stands in for
 * the real session and returns when the analyzer side sends 'X'. reports reads back what the local
 * backend collected. Each endpoint run is started with co_spawn and use_future, ended through its
 * CancellationToken, and its future is waited on before the fake session leaves scope.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/pty_pair.hpp"
#include "support/runtime.hpp"
#include "broadcaster.hpp"
#include "serial.hpp"
#include "server.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorlent::rt::CancellationToken;
using Reports = std::vector<std::pair<bool, std::optional<std::string>>>;

// mkdtemp fills in the XXXXXX of the template in place, so it needs a writable buffer; the
// destructor then removes the folder with everything the test put in it.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vorlent-serial-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// A socat PTY pair in a folder of its own: the endpoint opens `device`, the test plays the
// analyzer on `analyzer`.
struct OwnPtyPair : TempDir, vorlent::test::PtyPair {
  // TempDir is listed as the first base, so it is built first and TempDir::path is already set
  // when PtyPair receives it; it is also destroyed after the PtyPair.
  OwnPtyPair() : vorlent::test::PtyPair(TempDir::path) {}
};

using vorlent::testing::Runtime;

// Only valid for a backend made by Backend::local(), since as_local() is dereferenced unchecked;
// each entry is a health flag with an optional message.
Reports reports(const vorlent::backend::Backend& b) { return (*b.as_local())->healthchecks(); }

using vorlent::testing::eventually;

// Only the id, the retrieval method and the device are set, so every other serial setting keeps
// its default; an empty or absent device is passed through as given.
vorlent::config::EndpointConfig serial_config(std::optional<std::string> device) {
  vorlent::config::EndpointConfig c;
  c.id = "ep-serial";
  c.retrieval_method = "receiving_connector_serial";
  c.receiving_serial_port = std::move(device);
  return c;
}

// A session that serves the line until the analyzer sends 'X' (one "message"), recording
// what kind of link it was given.
struct FakeSession {
  std::atomic<int> started{0};
  std::atomic<int> raw_links{0};
  std::string last_client;
  // The lambda captures this, so the FakeSession must outlive the endpoint coroutine; each test
  // waits for the run to finish before the fake goes out of scope.
  vorlent::serial::LinkSession fn() {
    return [this](vorlent::serial::SerialLink link, std::string client, std::string session_id,
                  CancellationToken) -> asio::awaitable<void> {
      last_client = client;
      // The endpoint hands every session an id that is expected to be 36 characters long.
      EXPECT_EQ(session_id.size(), 36u);
      if (vorlent::serial::is_raw(link)) ++raw_links;
      ++started;
      char buf[64];
      for (;;) {
        // The link is a variant and both of its streams offer async_read_some; as_tuple turns a
        // read error into a value, so a closed line ends the loop instead of throwing.
        auto [ec, n] = co_await std::visit(
            [&](auto& stream) { return stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)); },
            link);
        // Returning ends the session, which the endpoint then treats as a closed line and reopens.
        if (ec || std::string_view(buf, n).find('X') != std::string_view::npos) co_return;
      }
    };
  }
};

// Only exactly "1" or "true" in any letter case turns raw mode on; surrounding spaces, other
// yes-words, an empty value and an unset variable all count as false.
TEST(SerialRawFromEnv, OnlyOneAndTrue) {
  struct Case { const char* v; bool raw; };
  const Case cases[] = {{"1", true},  {"true", true},  {"TRUE", true}, {"True", true}, {nullptr, false},
                        {" 1", false}, {"yes", false}, {"2", false},   {"on", false},  {"true ", false}, {"", false}};
  for (const auto& c : cases) {
    if (c.v) ::setenv("VORLENT_SERIAL_RAW", c.v, 1); else ::unsetenv("VORLENT_SERIAL_RAW");
    EXPECT_EQ(vorlent::server::serial_raw_from_env(), c.raw) << (c.v ? c.v : "(unset)");
  }
  ::unsetenv("VORLENT_SERIAL_RAW");
}

TEST(OpenLink, PortRawAndFallback) {
  OwnPtyPair pty;
  ASSERT_TRUE(pty.ready()) << "socat";
  asio::io_context io;
  vorlent::config::SerialSettings s;
  s.path = pty.device.string();
  // The third argument is the raw flag; with it off, a real PTY comes back as a configured port,
  // alternative 0 of the link.
  auto port = vorlent::serial::open_link(io.get_executor(), s, false);
  ASSERT_TRUE(port.has_value()) << port.error().to_string();
  EXPECT_FALSE(vorlent::serial::is_raw(*port));
  // Held in exclusive mode.
  int exclusive = 0;
  // TIOCGEXCL reports whether the tty is in exclusive mode, where further opens of the device are
  // refused.
  ASSERT_EQ(::ioctl(std::get<0>(*port).native_handle(), TIOCGEXCL, &exclusive), 0);
  EXPECT_NE(exclusive, 0);
  // Replacing the port with a fresh, unopened one closes the exclusive descriptor; without this,
  // the raw open below would be refused.
  port->emplace<0>(io);  // closes the port

  // With the flag on, even a device that could be configured is served as a raw stream.
  auto raw = vorlent::serial::open_link(io.get_executor(), s, true);
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(vorlent::serial::is_raw(*raw));

  // A device that can be read and written but not configured as a serial port: served raw
  // even without the flag.
  s.path = "/dev/null";
  auto device = vorlent::serial::open_link(io.get_executor(), s, false);
  ASSERT_TRUE(device.has_value()) << device.error().to_string();
  EXPECT_TRUE(vorlent::serial::is_raw(*device));

  // A regular file is no line, raw or not; it is left as it was.
  TempDir dir;
  s.path = (dir.path / "plain").string();
  std::ofstream(s.path) << "x";
  // A regular file is refused in both modes, and its unchanged size of 1 byte shows it was neither
  // truncated nor written.
  for (bool raw : {false, true}) {
    auto plain = vorlent::serial::open_link(io.get_executor(), s, raw);
    EXPECT_FALSE(plain.has_value()) << raw;
  }
  EXPECT_EQ(fs::file_size(s.path), 1u);

  s.path = (dir.path / "missing").string();
  // The error keeps the system code, ENOENT here, and the open does not create the missing path.
  auto missing = vorlent::serial::open_link(io.get_executor(), s, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code().value(), ENOENT);
  EXPECT_FALSE(fs::exists(s.path));
}

TEST(SerialEndpoint, NoDeviceEndsAtOnceWithOneReport) {
  // An absent and an empty device behave the same: the run finishes without a cancel, leaves
  // exactly one down report and never starts a session.
  for (auto device : {std::optional<std::string>(), std::optional<std::string>("")}) {
    asio::io_context io;
    auto backend = vorlent::backend::Backend::local();
    FakeSession fake;
    auto done = asio::co_spawn(io,
                               vorlent::serial::run_serial_endpoint(backend, vorlent::config::LiveConfig(serial_config(device)),
                                                                    {}, CancellationToken(), false, fake.fn()),
                               asio::use_future);
    // run_for returns early once the coroutine is done and no work is left; 20 s only bounds a
    // hang.
    io.run_for(20s);
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(reports(backend), (Reports{{false, "no receiving_serial_port configured"}}));
    EXPECT_EQ(fake.started, 0);
  }
}

TEST(SerialEndpoint, MissingDeviceIsRetriedUntilStopped) {
  Runtime rt;
  TempDir dir;
  const std::string path = (dir.path / "ttyMISSING").string();
  auto backend = vorlent::backend::Backend::local();
  CancellationToken token;
  FakeSession fake;
  // The first timing value paces the retries, so three failed opens arrive within moments; the
  // second is left long here, and the periodic test below shortens it.
  vorlent::serial::Timing timing{50ms, 30s};
  auto done = asio::co_spawn(rt.io,
                             vorlent::serial::run_serial_endpoint(backend, vorlent::config::LiveConfig(serial_config(path)),
                                                                  {}, token, false, fake.fn(), timing),
                             asio::use_future);
  ASSERT_TRUE(eventually([&] { return reports(backend).size() >= 3; }));
  token.cancel();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  // Every retry gives the same down report, naming the path and the system's text for ENOENT.
  for (const auto& r : reports(backend)) {
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second.value_or(""), "failed to open serial port " + path + ": No such file or directory");
  }
}

TEST(SerialEndpoint, ReopensAfterEachSessionAndStopsSilently) {
  OwnPtyPair pty;
  ASSERT_TRUE(pty.ready()) << "socat";
  Runtime rt;
  auto backend = vorlent::backend::Backend::local();
  CancellationToken token;
  FakeSession fake;
  vorlent::serial::Timing timing{50ms, 30s};
  auto done = asio::co_spawn(rt.io,
                             vorlent::serial::run_serial_endpoint(backend, vorlent::config::LiveConfig(serial_config(pty.device.string())),
                                                                  {}, token, false, fake.fn(), timing),
                             asio::use_future);
  ASSERT_TRUE(eventually([&] { return fake.started == 1; }));
  EXPECT_EQ(fake.last_client, "serial:" + pty.device.string());
  EXPECT_EQ(fake.raw_links, 0);

  {
    // Writing 'X' from the analyzer end ends the FakeSession; the inner scope closes the analyzer
    // side again.
    std::ofstream analyzer(pty.analyzer);
    analyzer << "X" << std::flush;
  }
  ASSERT_TRUE(eventually([&] { return fake.started == 2; }));
  // One cycle yields three reports: up at the open, down when the session ended, and up at the
  // reopen.
  EXPECT_EQ(reports(backend), (Reports{{true, std::nullopt}, {false, "serial port closed"}, {true, std::nullopt}}));

  token.cancel();  // while the line is open: no closing report
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  // This leaves any late report time to show up before the count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reports(backend).size(), 3u);
}

TEST(SerialEndpoint, ReportsHealthPeriodicallyWhileOpen) {
  OwnPtyPair pty;
  ASSERT_TRUE(pty.ready()) << "socat";
  Runtime rt;
  auto backend = vorlent::backend::Backend::local();
  CancellationToken token;
  FakeSession fake;
  // With a 40 ms interval and the raw flag on, one open line produces four or more healthy
  // reports, and the single link is raw.
  vorlent::serial::Timing timing{50ms, 40ms};
  auto done = asio::co_spawn(rt.io,
                             vorlent::serial::run_serial_endpoint(backend, vorlent::config::LiveConfig(serial_config(pty.device.string())),
                                                                  {}, token, true, fake.fn(), timing),
                             asio::use_future);
  ASSERT_TRUE(eventually([&] { return reports(backend).size() >= 4; }));
  EXPECT_EQ(fake.raw_links, 1);
  token.cancel();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  for (const auto& r : reports(backend)) EXPECT_TRUE(r.first);
}

// The lines of an opened line: the warning of a start without always_open_connection, the
// open line with its settings (", raw" for a plain device), then the connection's start.
TEST(SerialEndpoint, OpenLineIsLoggedWithItsSettings) {
  struct Case {
    bool raw;
    std::optional<std::string> baud, data_bits, parity, stop_bits;
    std::string settings;
  };
  // The third row shows the fallbacks: a leading plus still gives 19200 baud, while 9 data bits,
  // "Odd" in that case and "2.0" stop bits are not accepted, so the line stays at 8N1.
  const Case cases[] = {
      {false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "(9600 baud, 8N1)"},
      {true, "4800", "7", "even", "2", "(4800 baud, 7E2, raw)"},
      {true, "+19200", "9", "Odd", "2.0", "(19200 baud, 8N1, raw)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    OwnPtyPair pty;
    ASSERT_TRUE(pty.ready()) << "socat";
    Runtime rt;
    auto cfg = serial_config(pty.device.string());
    cfg.receiving_serial_baud_rate = c.baud;
    cfg.receiving_serial_data_bits = c.data_bits;
    cfg.receiving_serial_parity = c.parity;
    cfg.receiving_serial_stop_bits = c.stop_bits;
    // This broadcaster keeps the endpoint's log lines for take_all, so the test can read exactly
    // what was logged.
    auto lines = std::make_shared<vorlent::broadcaster::AnyCableBroadcaster>("http://127.0.0.1:9/ingest");
    CancellationToken token;
    FakeSession fake;
    auto done = asio::co_spawn(rt.io,
                               vorlent::serial::run_serial_endpoint(vorlent::backend::Backend::local(),
                                                                    vorlent::config::LiveConfig(cfg),
                                                                    vorlent::logging::Logger(lines), token, c.raw,
                                                                    fake.fn()),
                               asio::use_future);
    // Cancelling only after the first session has started guarantees that all three expected lines
    // were written.
    ASSERT_TRUE(eventually([&] { return fake.started == 1; }));
    token.cancel();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);

    const auto logged = lines->take_all();
    ASSERT_EQ(logged.size(), 3u);
    // The warning comes before any line is open, so it carries the label client=empty instead of
    // the device.
    EXPECT_NE(logged[0].find("| WARNING  | Serial endpoint without always_open_connection \u2014 the port will be "
                             "reopened after every message | [client=empty]"),
              std::string::npos)
        << logged[0];
    const std::string label = "[client=serial:" + pty.device.string() + "]";
    EXPECT_NE(logged[1].find("| INFO     | Serial port " + pty.device.string() + " open " + c.settings + " | " + label),
              std::string::npos)
        << logged[1];
    EXPECT_NE(logged[2].find("| DEBUG    | Connection started by client | " + label + " [session_id="),
              std::string::npos)
        << logged[2];
  }
}

}  // namespace
