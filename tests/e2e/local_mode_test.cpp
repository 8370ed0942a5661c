// `serve --local`: the executable serves one offline endpoint over TCP or a serial line,
// acknowledges what an analyzer sends and stops on Ctrl-C.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <filesystem>
#include <string>

#include "support/child_process.hpp"
#include "support/mllp_peer.hpp"
#include "support/pty_pair.hpp"
#include "support/temp_dir.hpp"

namespace vorlent::test {
namespace {

using namespace std::chrono_literals;

TEST(LocalMode, TcpAcknowledgesHl7AndStopsOnCtrlC) {
  TempDir home;
  // The cloud settings and ids are ignored in local mode.
  ChildProcess child(VORLENT_BINARY,
                     {"serve", "--local", "--port", "0", "--format", "hl7", "--endpoint-id", "x", "--connector-id", "y"},
                     child_env(home.path()));
  const unsigned short port = listening_port(child);
  ASSERT_NE(port, 0) << child.out() << child.err();
  EXPECT_NE(child.out().find("Starting LOCAL endpoint (no backend) on port 0 (format hl7)"), std::string::npos);

  const int fd = connect_loopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_all(fd, mllp_frame(hl7_result_message("CTRL0001"))));
  auto reply = read_mllp_reply(fd);
  ::close(fd);
  ASSERT_TRUE(reply.has_value()) << child.out();
  EXPECT_EQ(reply->front(), '\x0b');
  EXPECT_NE(reply->find("MSA|AA|CTRL0001"), std::string::npos) << *reply;

  // The daily log file is named after the local endpoint id.
  bool found_log = false;
  for (const auto& e : std::filesystem::directory_iterator(home.path() / "data" / "vorlent-app" / "logs")) {
    found_log = found_log || e.path().filename().string().starts_with("local-0.");
  }
  EXPECT_TRUE(found_log);

  // Ctrl-C once the connection has ended, so the stop finds the endpoint idle.
  EXPECT_TRUE(child.wait_stdout("Connection closed by")) << child.out();
  child.signal(SIGINT);
  auto exit = child.wait_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status, 0) << child.err();
  EXPECT_NE(child.out().find("Shutting down..."), std::string::npos);
  EXPECT_EQ(child.err(), "");
}

TEST(LocalMode, AStopSignalRightAfterTheServingLineStopsCleanly) {
  // Ctrl-C, SIGTERM and SIGHUP (the terminal closed) are taken over before the line that
  // invites them. A few rounds, since a late take-over shows only now and then (the process
  // then dies by the signal).
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      SCOPED_TRACE(sig);
      TempDir home;
      ChildProcess child(VORLENT_BINARY, {"serve", "--local", "--port", "0"}, child_env(home.path()));
      ASSERT_NE(listening_port(child), 0) << child.out() << child.err();
      child.signal(sig);
      auto exit = child.wait_exit();
      ASSERT_TRUE(exit.has_value());
      EXPECT_EQ(exit->status, 0) << "signal " << exit->signal.value_or(0);
      EXPECT_NE(child.out().find("Shutting down..."), std::string::npos);
    }
  }
}

TEST(LocalMode, PortInUseIsARunErrorWithItsCause) {
  TempDir home;
  // Hold a port on every interface while the run tries to bind it (it retries for about 5 s).
  const auto held = hold_any_port();
  ASSERT_GE(held.fd, 0);
  const int holder = held.fd;
  const std::string port = std::to_string(held.port);

  ChildProcess child(VORLENT_BINARY, {"serve", "--local", "--port", port}, child_env(home.path()));
  auto exit = child.wait_exit(20s);
  ::close(holder);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status, 1);
  EXPECT_TRUE(child.err().starts_with("Error: failed to bind local endpoint\n\nCaused by:\n")) << child.err();
  EXPECT_NE(child.err().find("could not bind port " + port + ": "), std::string::npos) << child.err();
}

TEST(LocalMode, SerialLineAcknowledgesHl7) {
  TempDir home;
  PtyPair pty(home.path());
  ASSERT_TRUE(pty.ready());

  ChildProcess child(VORLENT_BINARY,
                     {"serve", "--local", "--serial", pty.device.string(), "--port", "7000", "--baud", "19200"},
                     child_env(home.path()));
  ASSERT_TRUE(child.wait_stdout("Reading " + pty.device.string() + ". Press Ctrl-C to stop.")) << child.out();
  EXPECT_NE(child.out().find("Starting LOCAL serial endpoint on " + pty.device.string() + " (format hl7, 19200 baud)"),
            std::string::npos);

  const int fd = ::open(pty.analyzer.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The line opens a moment after the start line.
  ASSERT_TRUE(child.wait_stdout("Serial port " + pty.device.string() + " open (19200 baud, 8N1)")) << child.out();
  ASSERT_TRUE(write_all(fd, mllp_frame(hl7_result_message("SER0001"))));
  const auto reply = read_mllp_reply(fd);
  ASSERT_TRUE(reply.has_value()) << child.out();
  EXPECT_NE(reply->find("MSA|AA|SER0001"), std::string::npos) << *reply;

  // Ctrl-C once the acknowledgement has been logged, so the stop finds the line waiting.
  EXPECT_TRUE(child.wait_stdout("MSA|AA|SER0001")) << child.out();
  child.signal(SIGINT);
  auto exit = child.wait_exit();
  ::close(fd);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status, 0) << child.err();
}

}  // namespace
}  // namespace vorlent::test
