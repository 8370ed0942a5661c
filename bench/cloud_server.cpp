// The in-process test cloud as a standalone program for process-level benchmarks:
// answers fetch_endpoint_config with a TCP-server HL7 endpoint on --port and takes
// every create_message at once (or after --confirm-delay-ms; --silent never answers it; --refuse TEXT
// answers each with the error TEXT).
// --confirm-spread-ms S adds to each confirmation's delay a random one of 0..S ms. --format gives the
// endpoint another format (astm); --print-requests prints "create_message <request_id> <MSH-10>" for each
// create_message it receives; --count prints "asked <n>" after each create_message it was asked for.
// --bidirectional turns the endpoint's enable_bidirectional_response on; --close-after-each turns its
// always_open_connection off (the connection closes after each message).
// A supervisor's fetch_active_endpoints is answered with that one endpoint. Prints "cloud <url>" and
// runs until stdin closes.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include "support/test_cloud.hpp"

int main(int argc, char** argv) {
  int port = 0;
  int confirm_delay_ms = 0;
  int confirm_spread_ms = 0;
  bool silent = false;
  std::string refusal;  // non-empty: every create_message is answered with this error
  bool count = false;
  bool print_requests = false;
  bool bidirectional = false;
  bool always_open = true;
  std::string endpoint = "bench-endpoint";
  std::string format = "hl7";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
    else if (a == "--endpoint-id" && i + 1 < argc) endpoint = argv[++i];
    else if (a == "--confirm-delay-ms" && i + 1 < argc) confirm_delay_ms = std::atoi(argv[++i]);
    else if (a == "--confirm-spread-ms" && i + 1 < argc) confirm_spread_ms = std::atoi(argv[++i]);
    else if (a == "--format" && i + 1 < argc) format = argv[++i];
    else if (a == "--silent") silent = true;
    else if (a == "--refuse" && i + 1 < argc) refusal = argv[++i];
    else if (a == "--count") count = true;
    else if (a == "--print-requests") print_requests = true;
    else if (a == "--bidirectional") bidirectional = true;
    else if (a == "--close-after-each") always_open = false;
    else {
      std::fprintf(stderr,
                   "usage: %s [--port P] [--endpoint-id ID] [--confirm-delay-ms MS] [--confirm-spread-ms MS] [--silent] "
                   "[--refuse TEXT] [--format F] [--count] [--print-requests] [--bidirectional] [--close-after-each]\n",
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
  config["always_open_connection"] = always_open;
  if (bidirectional) config["enable_bidirectional_response"] = true;
  cloud.reply("fetch_endpoint_config", boost::json::value(config));
  // A supervisor (`serve --connector-id`) runs the one endpoint.
  boost::json::object row;
  row["id"] = endpoint;
  row["format"] = format;
  row["receiving_tcp_server_port"] = port;
  boost::json::array rows;
  rows.push_back(std::move(row));
  cloud.reply("fetch_active_endpoints", boost::json::value(boost::json::object{{"endpoints", std::move(rows)}}));
  std::atomic<long> asked{0};
  static std::mutex printing;
  static std::minstd_rand spread(42);
  cloud.on("create_message", [confirm_delay_ms, confirm_spread_ms, silent, refusal, count, print_requests,
                              &asked](const boost::json::object& data) {
    if (count) {
      std::printf("asked %ld\n", ++asked);
      std::fflush(stdout);
    }
    if (silent) return vorlent::testing::TestCloud::Reply::drop();
    if (!refusal.empty()) return vorlent::testing::TestCloud::Reply::error(refusal);
    const std::lock_guard guard(printing);
    if (print_requests) {
      const auto* id = data.if_contains("request_id");
      const auto* text = data.if_contains("data");
      // The message's control id (MSH-10), when its text is HL7.
      std::string control = "?";
      if (text != nullptr && text->is_string()) {
        std::string_view head(text->get_string().data(), std::min<std::size_t>(text->get_string().size(), 512));
        head = head.substr(0, head.find('\r'));
        for (int field = 0; field < 9 && head.find('|') != std::string_view::npos; ++field) {
          head.remove_prefix(head.find('|') + 1);
        }
        control = std::string(head.substr(0, head.find('|')));
      }
      std::printf("create_message %s %s\n", id != nullptr && id->is_string() ? id->get_string().c_str() : "?",
                  control.c_str());
      std::fflush(stdout);
    }
    const int delay =
        confirm_delay_ms + (confirm_spread_ms > 0 ? static_cast<int>(spread() % (confirm_spread_ms + 1)) : 0);
    boost::json::object r;
    r["id"] = "m-1";
    return vorlent::testing::TestCloud::Reply::with(boost::json::value(r), std::chrono::milliseconds(delay));
  });
  std::printf("cloud %s\n", cloud.url().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
