// Process entry of the vorlent executable.
#include <iostream>

#include "cli.hpp"

int main(int argc, char** argv) {
  const auto cli = vorlent::app::Cli::parse(argc, argv);
  if (!cli.serve) {
    if (cli.headless) {
      std::cerr << "Error: no command given — run `serve` for headless mode, or use the GUI build with no "
                   "arguments\n";
      return 1;
    }
  }
  std::cerr << "Error: this build has no run modes yet\n";
  return 1;
}
