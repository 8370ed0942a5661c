/*
 * Defines the command line with CLI11 and turns a parse into a `Cli`. `command` builds a fresh
 * parser whose options write into a `Values` held beside it. `try_parse` runs that parser over the
 * arguments: help, version or a usage error come back as a `CliExit`, and otherwise the filled
 * storage goes to `from_arg_matches`. Numbers stay text while parsing and are converted afterwards
 * by the same decimal reader that validated them, and `parse` is the process-level wrapper that
 * prints and exits.
 */
#include "cli.hpp"

#include <CLI/CLI.hpp>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>

#include "ids.hpp"

namespace vorlent::app {
namespace {

constexpr const char* kName = "vorlent-app";
constexpr const char* kVersion = "3.0.0-rc1";
// Every parse failure other than help or version ends with this status, whatever code CLI11 itself
// gives.
constexpr int kUsageStatus = 2;

// Plain decimal digits only (no sign, no base prefix): "010" is ten.
template <class T>
std::optional<T> parse_decimal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  T value{};
  const auto* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value, 10);
  // from_chars rejects a leading '+', white space and values beyond T ("70000" for a 16-bit port
  // gives result_out_of_range), and p != end rejects trailing text such as "80x"; the '-' test
  // covers a signed T, where from_chars would accept the sign.
  if (ec != std::errc() || p != end || text.front() == '-') return std::nullopt;
  return value;
}

template <class T>
CLI::Validator decimal_check(const char* what) {
  return CLI::Validator(
      [what](std::string& value) -> std::string {
        // An empty string tells CLI11 the value passes; any other text is the error it reports,
        // e.g. "invalid port '70000': expected a decimal number from 0 to 65535".
        if (parse_decimal<T>(value)) return {};
        return "invalid " + std::string(what) + " '" + value + "': expected a decimal number from 0 to " +
               std::to_string(std::numeric_limits<T>::max());
      },
      "", "");
}

// Local mode uses neither id, so an unusable one (typically from the environment) is no
// error there: `local` is the --local flag, stored before the ids are checked.
CLI::Validator id_check(const char* what, const bool& local) {
  return CLI::Validator(
      [what, &local](std::string& value) -> std::string {
        if (local || ids::is_safe_id(value)) return {};
        return "invalid " + std::string(what) + " '" + value +
               "': must be non-empty, without path separators, '..' or control characters";
      },
      "", "");
}

// Parser storage; texts for the numbers so that they are read in decimal.
struct Values {
  bool headless = false;
  bool local = false;
  // The default texts match the default_str shown in help and the defaults of ServeArgs.
  std::string port = "5000";
  std::string format = "hl7";
  std::string serial;
  std::string baud = "9600";
  bool serial_raw = false;
  std::string endpoint_id;
  std::string connector_id;
};

void define(CLI::App& app, CLI::App*& serve, Values& v) {
  app.description("Ostravine lab connector — bridges medical analyzers and the Ostravine cloud");
  app.set_version_flag("-V,--version", std::string(kName) + " " + kVersion, "Print version");
  app.set_help_flag("-h,--help", "Print help");
  // Zero or one subcommand: a bare invocation is accepted and yields a Cli with no subcommand.
  app.require_subcommand(0, 1);
  app.add_flag("--headless", v.headless,
               "Force headless mode (no GUI). The Docker/headless build is always headless");

  serve = app.add_subcommand("serve", "Serve a single endpoint (TCP listener for analyzers)");
  serve->fallthrough();  // --headless after `serve` goes to the root
  serve->add_flag("--local", v.local,
                  "Offline/local mode: run without a Ostravine backend. Inbound messages are parsed, logged "
                  "and ACKed using an in-memory backend — useful for testing with `nc` / a mock analyzer");
  serve->add_option("--port", v.port, "(local mode) TCP port to listen on")
      ->type_name("PORT")
      ->default_str("5000")
      ->check(decimal_check<std::uint16_t>("port"));
  serve->add_option("--format", v.format, "(local mode) protocol format: hl7, astm, biomerieux, or dicom")
      ->type_name("FORMAT")
      ->default_str("hl7");
  serve->add_option("--serial", v.serial,
                    "(local mode) serve a serial port instead of TCP. Device path, e.g. /dev/ttyUSB0, COM3, or "
                    "a socat-created PTY on macOS. Requires the `serial` feature (on by default in the GUI "
                    "build)")
      ->type_name("SERIAL");
  serve->add_option("--baud", v.baud, "(local serial mode) baud rate")
      ->type_name("BAUD")
      ->default_str("9600")
      ->check(decimal_check<std::uint32_t>("baud rate"));
  serve->add_flag("--serial-raw", v.serial_raw,
                  "(local serial mode) open the device as a raw byte stream instead of a configured serial "
                  "port. Use this to test against a PTY pair (e.g. Python `os.openpty()`) on macOS, where "
                  "serial ioctls fail on PTYs");
  serve->add_option("--endpoint-id", v.endpoint_id,
                    "Single-endpoint mode: the endpoint id to serve. Falls back to ENDPOINT_ID")
      ->type_name("ENDPOINT_ID")
      ->envname("ENDPOINT_ID")
      ->check(id_check("endpoint id", v.local));
  serve->add_option("--connector-id", v.connector_id,
                    "Connector (supervisor) mode: spawn one child process per active endpoint of this "
                    "connector. Falls back to CONNECTOR_ID. Ignored when an endpoint id is given")
      ->type_name("CONNECTOR_ID")
      ->envname("CONNECTOR_ID")
      ->check(id_check("connector id", v.local));
}

}  // namespace

// The parser's definition and the storage that parsing fills.
struct CliCommand {
  CLI::App app;
  CLI::App* serve = nullptr;
  Values values;
};

std::unique_ptr<CliCommand> Cli::command() {
  auto command = std::make_unique<CliCommand>();
  define(command->app, command->serve, command->values);
  return command;
}

Cli Cli::from_arg_matches(const CliCommand& command) {
  const Values& v = command.values;
  Cli cli;
  cli.headless = v.headless;
  const CLI::App& serve = *command.serve;
  // The options of serve are read only when serve was given; otherwise `subcommand` stays empty.
  if (serve.parsed()) {
    ServeArgs s;
    s.local = v.local;
    // value_or(0) turns a text the decimal reader refuses into 0.
    s.port = parse_decimal<std::uint16_t>(v.port).value_or(0);
    s.format = v.format;
    // `serial` stays unset unless --serial was given, so an explicitly given empty path still
    // counts as given.
    if (serve.count("--serial") > 0) s.serial = v.serial;
    s.baud = parse_decimal<std::uint32_t>(v.baud).value_or(0);
    s.serial_raw = v.serial_raw;
    // Local mode ignores both ids (they may be unusable there).
    if (!v.local && serve.count("--endpoint-id") > 0) s.endpoint_id = v.endpoint_id;
    if (!v.local && serve.count("--connector-id") > 0) s.connector_id = v.connector_id;
    cli.subcommand = std::move(s);
  }
  return cli;
}

std::variant<Cli, CliExit> Cli::try_parse(const std::vector<std::string>& args) {
  auto command = Cli::command();
  CLI::App& app = command->app;
  // Usage lines name the program as it was invoked.
  app.name(args.empty() ? std::string(kName) : std::filesystem::path(args.front()).filename().string());

  // CLI11 takes the arguments after the program name, last first.
  std::vector<std::string> rest;
  // Example: {"prog", "serve", "--local"} becomes {"--local", "serve"}; rend() - 1 stops before
  // args[0], which is left out.
  if (args.size() > 1) rest.assign(args.rbegin(), args.rend() - 1);
  try {
    // The validators and the environment fallbacks run inside this call, which consumes `rest`.
    app.parse(rest);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    // app.exit writes help or version text to `out` and returns 0 for them; for an error it writes
    // the message to `err`.
    const int code = app.exit(e, out, err);
    CliExit exit{code == 0 ? 0 : kUsageStatus, out.str(), err.str()};
    return exit;
  }
  return from_arg_matches(*command);
}

Cli Cli::parse(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto r = try_parse(args);
  if (auto* cli = std::get_if<Cli>(&r)) return std::move(*cli);
  const auto& exit = std::get<CliExit>(r);
  std::cout << exit.out << std::flush;
  std::cerr << exit.err << std::flush;
  // std::exit does not return, so the caller only ever receives a Cli.
  std::exit(exit.status);
}

bool Cli::may_need_dicom() const {
  if (!subcommand) return false;
  std::string format = subcommand->format;
  // Lower-cased byte by byte so "DICOM" or "Dicom" count as dicom; the unsigned cast keeps
  // negative chars out of tolower.
  for (char& c : format) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Example: `serve --local --format hl7` gives false, while `serve --local --format DICOM` and
  // every non-local serve give true.
  return !subcommand->local || format == "dicom";
}

}  // namespace vorlent::app
