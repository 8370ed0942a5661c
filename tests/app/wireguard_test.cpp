/*
 * Tests the WireGuard helpers against a fake wg-quick shell script that sits first on PATH inside
 * a private temp folder made fresh for each test. SetUp also points XDG_DATA_HOME and HOME into
 * that folder. The fake appends its arguments to a calls file, saves its standard input and the
 * descriptors it inherited, then prints a chosen standard error and exits with a chosen status.
 * The tests cover the config file's contents and modes, the down/up order, error text trimming and
 * key hiding, the timeout, and a missing or blocked program. Each coroutine is driven on its own
 * io_context by run.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "gui/tasks.hpp"
#include "paths.hpp"
#include "support/co_run.hpp"
#include "wireguard.hpp"

namespace {

namespace fs = std::filesystem;
namespace wg = vorlent::wireguard;

// Spawns the task on a fresh io_context with use_future and passes both to run_to_result for the
// value, so no state carries over between calls.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  return vorlent::test::run_to_result(io, f);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Masks st_mode with 07777 so only permission, setuid/setgid and sticky bits remain; a regular
// file with 0600 then compares equal to 0600u instead of 0100600.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A private temp folder, a fake `wg-quick` first on PATH and the data folder inside it.
class WireGuardTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, so tmpl becomes the real folder name. With umask 022 a
  // plain create gives 0644 files and 0755 folders, so the 0600 and 0700 checks pass only if the
  // code under test sets those modes itself.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vorlent-wg-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::umask(022);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The fake records its arguments, whether standard input was empty and which descriptors
  // above 2 it inherited, then prints `stderr_text` and exits with `status`.
  void fake_wg_quick(int status, const std::string& stderr_text) {
    // printf '%b' expands backslash escapes, which is why callers write "\\n" or "\\0377".
    // stderr_text goes between single quotes, so it must contain no single quote. calls is
    // appended to, so it accumulates every run, e.g. "up X" then "down X".
    const fs::path script = bin_ / "wg-quick";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "echo \"$1 $2\" >> '" << (root_ / "calls").string() << "'\n"
                          << "cat > '" << (root_ / "stdin").string() << "'\n"
                          << "ls /proc/$$/fd > '" << (root_ / "fds").string() << "'\n"
                          << "echo 'some output'\n"
                          << "printf '%b' '" << stderr_text << "' >&2\n"
                          << "exit " << status << "\n";
    // owner_all is 0700, which gives the execute bit the kernel needs to run the script.
    fs::permissions(script, fs::perms::owner_all);
  }

  fs::path root_, bin_;
};

TEST_F(WireGuardTest, ConfigPathIsUnderTheDataFolder) {
  EXPECT_EQ(wg::config_path(), vorlent::paths::data_dir() / "wireguard" / "wg0.conf");
}

// The text mixes a key line, a two-byte non-ASCII character and no final newline, so an exact
// slurp match shows the bytes are written unchanged. A directory count of 1 shows no temporary
// file was left beside it.
TEST_F(WireGuardTest, WritesAPrivateFileInPrivateFolders) {
  const fs::path file = root_ / "a" / "b" / "wireguard" / "wg0.conf";
  const std::string text = "[Interface]\nPrivateKey = c2VjcmV0\n\xC3\xA9 no final line end";
  auto r = wg::write_config_to(file, text);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(slurp(file), text);
  EXPECT_EQ(mode_of(file), 0600u);
  for (const fs::path& dir : {root_ / "a", root_ / "a" / "b", file.parent_path()}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
  // Nothing else left in the folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

// The old text is longer than "new", so an exact match shows the file was replaced whole rather
// than partly overwritten. Its mode also narrows from 0644 to 0600.
TEST_F(WireGuardTest, ReplacesAnOpenFileWhole) {
  const fs::path file = root_ / "wg0.conf";
  std::ofstream(file) << "an old and much longer configuration text";
  fs::permissions(file, fs::perms(0644));
  ASSERT_TRUE(wg::write_config_to(file, "new").has_value());
  EXPECT_EQ(slurp(file), "new");
  EXPECT_EQ(mode_of(file), 0600u);
}

// A regular file where a folder is needed gives ENOTDIR, and the error text is the system message
// with no prefix.
TEST_F(WireGuardTest, WriteFailuresAreTheSystemErrors) {
  std::ofstream(root_ / "plain") << "x";
  auto r = wg::write_config_to(root_ / "plain" / "wg0.conf", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code().value(), ENOTDIR);
  EXPECT_EQ(r.error().to_string(), r.error().code().message());
}

// dup2 clears close-on-exec on 57, so the fds listing shows whether up lets descriptors leak into
// wg-quick. The warning on standard error with exit 0 still counts as success.
TEST_F(WireGuardTest, UpWritesThenRunsWgQuick) {
  fake_wg_quick(0, "Warning: something\\n");
  // A descriptor without close-on-exec, as a listening socket of the process could be.
  const int leaky = ::dup2(::open("/dev/null", O_RDONLY), 57);
  ASSERT_EQ(leaky, 57);
  auto r = run(wg::up("[Interface]\n"));
  ::close(leaky);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const fs::path conf = wg::config_path();
  EXPECT_EQ(slurp(conf), "[Interface]\n");
  EXPECT_EQ(mode_of(conf), 0600u);
  EXPECT_EQ(mode_of(conf.parent_path()), 0700u);
  EXPECT_EQ(slurp(root_ / "calls"), "up " + conf.string() + "\n");
  EXPECT_EQ(slurp(root_ / "stdin"), "");
  // The child inherited nothing of this process beyond its standard streams.
  std::istringstream fds(slurp(root_ / "fds"));
  for (std::string fd; fds >> fd;) EXPECT_NE(fd, "57") << "inherited descriptor";

  ASSERT_TRUE(run(wg::down()).has_value());
  EXPECT_EQ(slurp(root_ / "calls"), "up " + conf.string() + "\ndown " + conf.string() + "\n");
}

// The fake exits 1 on every call, yet restart still runs up after the failed down and writes the
// config.
TEST_F(WireGuardTest, WindowTunnelTasksTakeTheTunnelDownFirst) {
  // Restart: down (even when it fails: there may be no tunnel), then the new
  // configuration up; stop: down only.
  fake_wg_quick(1, "permission denied\\n");
  const fs::path conf = wg::config_path();
  run(vorlent::gui::restart_tunnel("[Interface]\nPrivateKey = k\n"));
  EXPECT_EQ(slurp(root_ / "calls"), "down " + conf.string() + "\nup " + conf.string() + "\n");
  EXPECT_EQ(slurp(conf), "[Interface]\nPrivateKey = k\n");
  run(vorlent::gui::stop_tunnel());
  EXPECT_EQ(slurp(root_ / "calls"),
            "down " + conf.string() + "\nup " + conf.string() + "\ndown " + conf.string() + "\n");
}

// Blanks and tabs are trimmed at both ends, including multi-byte Unicode blanks. Empty stderr
// leaves the prefix with its trailing space. printf turns \\0377 into a lone 0xFF byte, which is
// not valid UTF-8 and comes back as the replacement character's three bytes.
TEST_F(WireGuardTest, FailedRunsCarryTrimmedStandardError) {
  struct Case { int status; const char* err; const char* want; };
  const Case cases[] = {
      {1, "  \\n wg0 already exists \\n\\t", "wg-quick up failed: wg0 already exists"},
      {3, "", "wg-quick up failed: "},
      {2, "bad \\0377 byte", "wg-quick up failed: bad \xEF\xBF\xBD byte"},
      {1, "\\0302\\0240wg0 busy\\0342\\0200\\0200\\n", "wg-quick up failed: wg0 busy"},  // Unicode blanks
  };
  for (const auto& c : cases) {
    fake_wg_quick(c.status, c.err);
    auto r = run(wg::run_wg_quick("up", root_ / "wg0.conf"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.want);
  }
}

// The key line starts with a space and the second name is lowercase, yet both values are replaced
// wherever they appear, each repeat included.
TEST_F(WireGuardTest, KeysTheConfigurationHoldsNeverReachTheErrorText) {
  const fs::path conf = root_ / "wg0.conf";
  std::ofstream(conf) << "[Interface]\n PrivateKey = not-a-key/0\n[Peer]\npresharedkey=psk+1\n";
  fake_wg_quick(1, "Key is not the correct length or format: `not-a-key/0`\\npsk+1 twice psk+1\\n");
  auto r = run(wg::run_wg_quick("up", conf));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "wg-quick up failed: Key is not the correct length or format: `[hidden]`\n[hidden] twice [hidden]");
}

// A wg-quick that hangs (here with a child of its own holding the pipes) is killed after the
// limit and reported.
TEST_F(WireGuardTest, AHungRunIsKilledAfterTheLimit) {
  // The backgrounded sleep keeps the pipes open, so the 300 ms limit must still give timed_out
  // well inside 10 s.
  const fs::path script = bin_ / "wg-quick";
  std::ofstream(script) << "#!/bin/sh\nsleep 30 &\nwait\n";
  fs::permissions(script, fs::perms::owner_all);
  const auto start = std::chrono::steady_clock::now();
  auto r = run(wg::run_wg_quick("up", root_ / "wg0.conf", std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "wg-quick up failed: timed out");
  EXPECT_EQ(r.error().code(), boost::system::errc::timed_out);
}

// No wg-quick gives ENOENT with the "could not run" prefix, unlike "failed:" after a nonzero exit.
// The file is written before the spawn fails.
TEST_F(WireGuardTest, MissingWgQuickStillLeavesTheFileWritten) {
  ::setenv("PATH", bin_.c_str(), 1);  // empty folder: no wg-quick
  auto r = run(wg::up("cfg"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code().value(), ENOENT);
  EXPECT_EQ(r.error().to_string(), "could not run wg-quick up: " + r.error().code().message());
  EXPECT_EQ(slurp(wg::config_path()), "cfg");
}

// A file at the data folder's place makes the write fail with ENOTDIR. No calls file shows that
// wg-quick never ran.
TEST_F(WireGuardTest, UnwritableDataFolderFailsBeforeWgQuickRuns) {
  fake_wg_quick(0, "");
  std::ofstream(root_ / "data") << "a file where the data folder should be";
  auto r = run(wg::up("cfg"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code().value(), ENOTDIR);
  EXPECT_FALSE(fs::exists(root_ / "calls"));
}

}  // namespace
