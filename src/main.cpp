// Process entry of the vorlent executable.
#include <cstring>
#include <iostream>

#include "version.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::cout << vorlent::app::version_line() << "\n";
    return 0;
  }
  std::cerr << "usage: vorlent --version\n";
  return 2;
}
