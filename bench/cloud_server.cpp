// The in-process test cloud as a standalone program for process-level benchmarks:
// answers fetch_endpoint_config with a TCP-server HL7 endpoint on --port and takes
// every create_message at once (or after --confirm-delay-ms; --silent never answers it).
// --format gives the endpoint another format (astm). A supervisor's fetch_active_endpoints is
// answered with that one endpoint. Prints "cloud <url>" and runs until stdin closes.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "support/test_cloud.hpp"

int main(int argc, char** argv) {
  int port = 0;
  int confirm_delay_ms = 0;
  bool silent = false;
  std::string endpoint = "bench-endpoint";
  std::string format = "hl7";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
    else if (a == "--endpoint-id" && i + 1 < argc) endpoint = argv[++i];
    else if (a == "--confirm-delay-ms" && i + 1 < argc) confirm_delay_ms = std::atoi(argv[++i]);
    else if (a == "--format" && i + 1 < argc) format = argv[++i];
    else if (a == "--silent") silent = true;
    else {
      std::fprintf(stderr, "usage: %s [--port P] [--endpoint-id ID] [--confirm-delay-ms MS] [--silent] [--format F]\n",
                   argv[0]);
      return 2;
    }
  }
  vorlent::testing::TestCloud cloud;
  cloud.set_recording(false);
  boost::json::object config;
  config["id"] = endpoint;
  config["name"] = "Bench";
  config["format"] = format;
  config["receiving_tcp_server_port"] = port;
  config["always_open_connection"] = true;
  cloud.reply("fetch_endpoint_config", boost::json::value(config));
  // A supervisor (`serve --connector-id`) runs the one endpoint.
  boost::json::object row;
  row["id"] = endpoint;
  row["format"] = format;
  row["receiving_tcp_server_port"] = port;
  boost::json::array rows;
  rows.push_back(std::move(row));
  cloud.reply("fetch_active_endpoints", boost::json::value(boost::json::object{{"endpoints", std::move(rows)}}));
  cloud.on("create_message", [confirm_delay_ms, silent](const boost::json::object&) {
    if (silent) return vorlent::testing::TestCloud::Reply::drop();
    boost::json::object r;
    r["id"] = "m-1";
    return vorlent::testing::TestCloud::Reply::with(boost::json::value(r),
                                                    std::chrono::milliseconds(confirm_delay_ms));
  });
  std::printf("cloud %s\n", cloud.url().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
