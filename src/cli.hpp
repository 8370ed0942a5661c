// The command line of the executable: the global --headless flag and the `serve` subcommand.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorlent::app {

// Options of `serve`.
struct ServeArgs {
  bool local = false;
  std::uint16_t port = 5000;
  std::string format = "hl7";
  std::optional<std::string> serial;
  std::uint32_t baud = 9600;
  bool serial_raw = false;
  std::optional<std::string> endpoint_id;   // falls back to ENDPOINT_ID
  std::optional<std::string> connector_id;  // falls back to CONNECTOR_ID
};

// What the parser ends the process with instead of giving a `Cli`: help or version
// (status 0, text for standard output) or a usage error (status 2, text for standard error).
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

// The parser's definition of the command line with the storage it fills (cli.cpp).
struct CliCommand;

struct Cli {
  bool headless = false;
  // The subcommand given, if any; `serve` is the only one.
  std::optional<ServeArgs> subcommand;

  // The parser's definition of the command line (a fresh one at every call).
  static std::unique_ptr<CliCommand> command();

  // The Cli of a command line that `command` has parsed successfully.
  static Cli from_arg_matches(const CliCommand& command);

  // command(), parsing `args` (args[0] is the program as invoked), from_arg_matches().
  // Environment fallbacks are read from the process environment at this call.
  static std::variant<Cli, CliExit> try_parse(const std::vector<std::string>& args);

  // Parses the process arguments; on help, version or a usage error prints the parser's
  // text and ends the process (status 0 or 2).
  static Cli parse(int argc, char** argv);

  // Whether the run may need the DICOM services: every `serve` but a local endpoint of another
  // format (a process with a cloud link can be told to serve or send DICOM at any time).
  bool may_need_dicom() const;
};

}  // namespace vorlent::app
