/*
 * Tests of the command-line parser: `parse` feeds an argument list to `Cli::try_parse`, which
 * yields either a parsed `Cli` or a `CliExit` carrying an exit status and the text for standard
 * output and standard error. The fixture clears ENDPOINT_ID and CONNECTOR_ID around each test
 * because the parser falls back to them for the ids. The table tests cover defaults, accepted and
 * rejected forms, help and version output, the environment fallback, which runs may need DICOM,
 * and local mode dropping the ids. A last test starts the built executable and checks that the
 * process ends with the parser's statuses, or with 1 for a run that fails.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "support/child_process.hpp"

namespace {

using vorlent::app::Cli;
using vorlent::app::CliExit;

// Puts a program path in front, where argv[0] sits in a real start, so each test lists only the
// arguments that follow it.
std::variant<Cli, CliExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/opt/vorlent/bin/vorlent");
  return Cli::try_parse(args);
}

// A parser exit here records a non-fatal failure with its status and error text, then returns a
// default `Cli`, so the caller's checks still run and report what differs.
Cli parsed(std::vector<std::string> args) {
  auto r = parse(args);
  if (auto* e = std::get_if<CliExit>(&r)) {
    ADD_FAILURE() << "exit " << e->status << ": " << e->err;
    return {};
  }
  return std::get<Cli>(r);
}

class CliTest : public ::testing::Test {
 protected:
  // Runs after each test too, so a variable set by one test never reaches the next one or the
  // child processes, which copy this process's environment.
  void SetUp() override {
    ::unsetenv("ENDPOINT_ID");
    ::unsetenv("CONNECTOR_ID");
  }
  void TearDown() override { SetUp(); }
};

TEST_F(CliTest, NoArgumentsIsTheDesktopRoad) {
  const Cli cli = parsed({});
  EXPECT_FALSE(cli.headless);
  EXPECT_FALSE(cli.subcommand.has_value());
}

TEST_F(CliTest, ServeAloneGivesEveryDefault) {
  const Cli cli = parsed({"serve"});
  ASSERT_TRUE(cli.subcommand);
  const auto& s = *cli.subcommand;
  EXPECT_FALSE(cli.headless);
  EXPECT_FALSE(s.local);
  EXPECT_EQ(s.port, 5000);
  EXPECT_EQ(s.format, "hl7");
  EXPECT_FALSE(s.serial);
  EXPECT_EQ(s.baud, 9600u);
  EXPECT_FALSE(s.serial_raw);
  EXPECT_FALSE(s.endpoint_id);
  EXPECT_FALSE(s.connector_id);
}

TEST_F(CliTest, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    bool headless;
    bool local;
    unsigned port;
    std::string format;
    std::string serial;  // "" = absent
    std::uint32_t baud;
    bool raw;
  };
  // An empty `format` marks a line that gives no `serve`, such as `--headless` alone; its port and
  // baud are then not checked. Leading zeros are read as decimal ("010" gives 10, "08" gives 8),
  // and baud takes the full 32-bit range up to 4294967295.
  const Case cases[] = {
      {{"--headless", "serve"}, true, false, 5000, "hl7", "", 9600, false},
      {{"serve", "--headless"}, true, false, 5000, "hl7", "", 9600, false},
      {{"--headless"}, true, false, 0, "", "", 0, false},
      {{"serve", "--port", "65535"}, false, false, 65535, "hl7", "", 9600, false},
      {{"serve", "--port", "0"}, false, false, 0, "hl7", "", 9600, false},
      {{"serve", "--port", "010"}, false, false, 10, "hl7", "", 9600, false},
      {{"serve", "--port=08"}, false, false, 8, "hl7", "", 9600, false},
      {{"serve", "--baud", "4294967295"}, false, false, 5000, "hl7", "", 4294967295u, false},
      {{"serve", "--baud", "019200"}, false, false, 5000, "hl7", "", 19200, false},
      {{"serve", "--format", "xyz"}, false, false, 5000, "xyz", "", 9600, false},
      {{"serve", "--local", "--serial", "/dev/ttyUSB0", "--serial-raw", "--baud", "19200"},
       false, true, 5000, "hl7", "/dev/ttyUSB0", 19200, true},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    const Cli cli = parsed(c.args);
    EXPECT_EQ(cli.headless, c.headless);
    if (c.format.empty()) {
      EXPECT_FALSE(cli.subcommand);
      continue;
    }
    ASSERT_TRUE(cli.subcommand);
    EXPECT_EQ(cli.subcommand->local, c.local);
    EXPECT_EQ(cli.subcommand->port, c.port);
    EXPECT_EQ(cli.subcommand->format, c.format);
    // `value_or("")` makes an absent serial device compare equal to the table's "".
    EXPECT_EQ(cli.subcommand->serial.value_or(""), c.serial);
    EXPECT_EQ(cli.subcommand->baud, c.baud);
    EXPECT_EQ(cli.subcommand->serial_raw, c.raw);
  }
}

TEST_F(CliTest, UsageErrorsExitWithTwoOnStandardError) {
  // Each line must be refused before anything runs. 65536 is one above the port range; "0x10",
  // "+5" and "5 " are not plain decimal; an empty id, or one with "..", '/', '\\' or a leading
  // '-', is refused; an option cannot serve as another option's value.
  const std::vector<std::vector<std::string>> cases = {
      {"serve", "--port", "65536"}, {"serve", "--port", "-1"},   {"serve", "--port", "0x10"},
      {"serve", "--port", "+5"},    {"serve", "--port", "5 "},   {"serve", "--port"},
      {"serve", "--baud", "4294967296"}, {"serve", "--baud", "fast"}, {"serve", "--bogus"},
      {"frobnicate"},               {"serve", "-p", "5000"},
      {"serve", "--endpoint-id", ""}, {"serve", "--endpoint-id", "../etc"},
      {"serve", "--endpoint-id", "a/b"}, {"serve", "--connector-id", "x\\y"},
      {"serve", "--connector-id", "--local"}, {"serve", "--endpoint-id=-x"}, {"serve", "--endpoint-id=../x"},
  };
  for (const auto& args : cases) {
    std::string label;
    for (const auto& a : args) label += a + " ";
    SCOPED_TRACE(label);
    auto r = parse(args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(r));
    const auto& e = std::get<CliExit>(r);
    EXPECT_EQ(e.status, 2);
    EXPECT_TRUE(e.out.empty());
    // Every usage error points the user to --help on standard error.
    EXPECT_NE(e.err.find("--help"), std::string::npos) << e.err;
  }
}

TEST_F(CliTest, HelpAndVersionExitWithZeroOnStandardOutput) {
  auto version = std::get<CliExit>(parse({"--version"}));
  EXPECT_EQ(version.status, 0);
  // `-V` must print exactly what `--version` prints.
  EXPECT_EQ(version.out, "vorlent-app 3.0.0-rc1\n");
  EXPECT_EQ(std::get<CliExit>(parse({"-V"})).out, version.out);

  auto root = std::get<CliExit>(parse({"--help"}));
  EXPECT_EQ(root.status, 0);
  EXPECT_TRUE(root.err.empty());
  for (const char* text : {"Ostravine lab connector — bridges medical analyzers and the Ostravine cloud",
                           "Usage: vorlent ", "--headless",
                           "Force headless mode (no GUI). The Docker/headless build is always headless",
                           "Serve a single endpoint (TCP listener for analyzers)"}) {
    EXPECT_NE(root.out.find(text), std::string::npos) << text;
  }

  // The subcommand has its own help, reached with `-h` as well as `--help`.
  auto serve = std::get<CliExit>(parse({"serve", "-h"}));
  EXPECT_EQ(serve.status, 0);
  for (const char* text : {
           "Usage: vorlent serve",
           "Offline/local mode: run without a Ostravine backend. Inbound messages are parsed, logged and ACKed "
           "using an in-memory backend — useful for testing with `nc` / a mock analyzer",
           "PORT=5000", "(local mode) TCP port to listen on", "FORMAT=hl7",
           "(local mode) protocol format: hl7, astm, biomerieux, or dicom",
           "(local mode) serve a serial port instead of TCP. Device path, e.g. /dev/ttyUSB0, COM3, or a "
           "socat-created PTY on macOS. Requires the `serial` feature (on by default in the GUI build)",
           "BAUD=9600", "(local serial mode) baud rate",
           "(local serial mode) open the device as a raw byte stream instead of a configured serial port. Use "
           "this to test against a PTY pair (e.g. Python `os.openpty()`) on macOS, where serial ioctls fail on "
           "PTYs",
           "(Env:ENDPOINT_ID)", "Single-endpoint mode: the endpoint id to serve. Falls back to ENDPOINT_ID",
           "(Env:CONNECTOR_ID)",
           "Connector (supervisor) mode: spawn one child process per active endpoint of this connector. Falls "
           "back to CONNECTOR_ID. Ignored when an endpoint id is given"}) {
    EXPECT_NE(serve.out.find(text), std::string::npos) << text;
  }
}

TEST_F(CliTest, IdsFallBackToTheEnvironmentAndTheCommandLineWins) {
  ::setenv("ENDPOINT_ID", "ep-env", 1);
  ::setenv("CONNECTOR_ID", "conn-env", 1);
  Cli cli = parsed({"serve"});
  EXPECT_EQ(cli.subcommand->endpoint_id.value_or("-"), "ep-env");
  EXPECT_EQ(cli.subcommand->connector_id.value_or("-"), "conn-env");

  // Ids given on the command line take precedence over the environment.
  cli = parsed({"serve", "--endpoint-id", "ep-cli", "--connector-id", "conn-cli"});
  EXPECT_EQ(cli.subcommand->endpoint_id.value_or("-"), "ep-cli");
  EXPECT_EQ(cli.subcommand->connector_id.value_or("-"), "conn-cli");

  // The form a supervisor starts its children with: the id in the same argument.
  cli = parsed({"serve", "--endpoint-id=ep-child"});
  EXPECT_EQ(cli.subcommand->endpoint_id.value_or("-"), "ep-child");

  // No serve, no ids.
  EXPECT_FALSE(parsed({}).subcommand);

  // An empty variable is no value; an unsafe one is a usage error.
  ::setenv("ENDPOINT_ID", "", 1);
  // An empty variable counts as unset, so the run gets no id rather than an empty one.
  EXPECT_FALSE(parsed({"serve"}).subcommand->endpoint_id);
  ::setenv("ENDPOINT_ID", "../../x", 1);
  // An unsafe id from the environment is refused with status 2, just like one typed on the command
  // line.
  auto r = parse({"serve"});
  ASSERT_TRUE(std::holds_alternative<CliExit>(r));
  EXPECT_EQ(std::get<CliExit>(r).status, 2);
}

// Local mode uses neither id: unusable ones, from the environment or the command line (before
// or after --local), are no error there, and none is passed on.
// Only a local endpoint of a format other than DICOM runs without the DICOM services; any run
// with a cloud link may be asked for DICOM.
TEST_F(CliTest, WhichRunsMayNeedDicom) {
  struct Case {
    std::vector<std::string> args;
    bool may_need_dicom;
  };
  // No subcommand needs nothing, and "DICOM" counts the same as "dicom". A plain `serve` is
  // expected to need DICOM even with no id, because its run would link to the cloud.
  const Case cases[] = {
      {{}, false},
      {{"serve", "--local"}, false},
      {{"serve", "--local", "--format", "astm"}, false},
      {{"serve", "--local", "--serial", "/dev/ttyS0"}, false},
      {{"serve", "--local", "--format", "dicom"}, true},
      {{"serve", "--local", "--format", "DICOM"}, true},
      {{"serve", "--endpoint-id", "e1"}, true},
      {{"serve", "--connector-id", "c1"}, true},
      {{"serve"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.args).may_need_dicom(), c.may_need_dicom) << ::testing::PrintToString(c.args);
  }
}

TEST_F(CliTest, LocalModeIgnoresTheIds) {
  ::setenv("ENDPOINT_ID", "../../x", 1);
  ::setenv("CONNECTOR_ID", "a/b", 1);
  // `--local` drops the ids whether they come before it, after it, or from the environment, so
  // even unusable ones never cause an error.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"serve", "--local"}, {"serve", "--endpoint-id", "..", "--local"},
        {"serve", "--local", "--connector-id", "x/y", "--endpoint-id", "ep"}}) {
    Cli cli = parsed(args);
    ASSERT_TRUE(cli.subcommand);
    EXPECT_TRUE(cli.subcommand->local);
    EXPECT_FALSE(cli.subcommand->endpoint_id);
    EXPECT_FALSE(cli.subcommand->connector_id);
  }
}

}  // namespace

namespace {

// The executable itself ends the process with the parser's statuses (in this process's
// environment); a run that does not end fails at the program limit.
TEST(CliProcess, ExitStatuses) {
  struct Case { std::vector<std::string> args; int status; };
  // `--headless` with no subcommand gets past the parser but ends with status 1: the run returns
  // the "no command given" error, and `main` reports it.
  const Case cases[] = {
      {{"--version"}, 0}, {{"serve", "--help"}, 0}, {{"serve", "--port", "65536"}, 2},
      {{"serve", "--endpoint-id", ".."}, 2}, {{"--headless"}, 1},
  };
  // The child gets a copy of this process's environment. An entry is split at its first '=', so a
  // value may itself contain '='; entries without any '=' are skipped.
  vorlent::test::ChildProcess::Env env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (const auto eq = entry.find('='); eq != std::string_view::npos) {
      env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  for (const auto& c : cases) {
    const std::string shown = ::testing::PrintToString(c.args);
    // VORLENT_BINARY is the executable's path as set by the test build.
    vorlent::test::ChildProcess run(VORLENT_BINARY, c.args, env);
    const auto exit = run.wait_exit();
    // An empty result means the child had not ended within the process limit.
    ASSERT_TRUE(exit.has_value()) << shown << " did not end";
    // The child's standard error is printed with a failure to show why the status differs.
    EXPECT_EQ(exit->status, std::optional<int>(c.status)) << shown << "\n" << run.err();
  }
}

}  // namespace
