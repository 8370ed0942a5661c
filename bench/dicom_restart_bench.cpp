// Time to the first C-ECHO after a start, and the time the first C-STORE right
// after it takes, against the journal of pending reports
// the start finds: `vorlent serve` with a cloud-backed DICOM endpoint (the test
// cloud in this process) whose spool holds a journal of N records of which the
// first R were reported (their ends after the records, as a kill -9 half-way
// through a long backlog leaves them). The object files are not there: what is
// measured is the start, not the reports. A case N:R:torn ends the journal with
// a line cut short, as a power loss leaves it. Each case runs this build's
// executable and, with VORLENT_BEFORE_BINARY set, an earlier build's, in the same run.
//
//   bench_dicom_restart [N:R[:torn] ...]
//       (default 0:0 500000:250000 500000:250000:torn 1000000:900000)
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.hpp"
#include "support/dicom_scp.hpp"
#include "support/pending_journal.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct FirstAnswers {
  double echo = -1;   // seconds from the start to the first answered C-ECHO
  double store = -1;  // seconds the first C-STORE took, sent right after it
};

// The first answers of `binary`; negative when none came within two minutes (the
// last tool output is printed).
struct Case {
  std::size_t records = 0;
  std::size_t reported = 0;
  bool torn = false;  // the journal's last line is cut short
};

FirstAnswers first_answers(const std::string& binary, const Case& c) {
  vorlent::test::TempDir home;
  vorlent::testing::TestCloud cloud;
  const unsigned short port = vorlent::test::free_tcp_port();
  const auto spool = home.path() / "spool";
  vorlent::test::write_pending_journal(spool / "pending", c.records, c.reported);
  if (c.torn) {
    std::ofstream journal(spool / "pending" / "reports.journal", std::ios::binary | std::ios::app);
    journal << "+cut-short.json {\"sop_class_uid\":\"1.2.840.10008.5.1.4.1.1.7\",\"sop_inst";
  }
  boost::json::object dicom{{"ae_title", "VORLENT"}, {"storage_directory", spool.string()}};
  boost::json::object endpoint{{"id", "dcm-1"}, {"name", "bench"}, {"format", "dicom"},
                               {"receiving_tcp_server_port", port}, {"dicom", std::move(dicom)}};
  cloud.reply("fetch_endpoint_config", boost::json::value(std::move(endpoint)));
  cloud.reply("create_message", boost::json::value(boost::json::object{{"id", "m"}}));
  const auto started = Clock::now();
  vorlent::test::ChildProcess vorlent(
      binary, {"serve", "--endpoint-id", "dcm-1"},
      vorlent::test::child_env(home.path(), {{"LICENSE_KEY", "bench-key"}, {"ANYCABLE_WEBSOCKET_URL", cloud.url()}}),
      false, false);
  const auto object = vorlent::test::make_dicom_file(
      home.path(), "first.dcm", vorlent::test::secondary_capture_dump("1.2.3.4", "1.2.3.4.1", "1.2.3.4.1.1"));
  FirstAnswers got;
  std::string out;
  while (Clock::now() - started < std::chrono::minutes(2)) {
    out.clear();
    if (vorlent::test::run_tool({"echoscu", "-aec", "VORLENT", "127.0.0.1", std::to_string(port)}, &out,
                                std::chrono::seconds(10)) == 0) {
      got.echo = std::chrono::duration<double>(Clock::now() - started).count();
      break;
    }
  }
  if (got.echo < 0) {
    fmt::print(stderr, "no C-ECHO answered: {}\n", out);
    return got;
  }
  const auto storing = Clock::now();
  out.clear();
  if (vorlent::test::run_tool({"storescu", "-aec", "VORLENT", "127.0.0.1", std::to_string(port), object.string()}, &out,
                              std::chrono::minutes(2)) == 0)
    got.store = std::chrono::duration<double>(Clock::now() - storing).count();
  else
    fmt::print(stderr, "the first C-STORE failed: {}\n", out);
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("TCP_NODELAY", "1", 1);
  std::vector<Case> cases{{0, 0}, {500000, 250000}, {500000, 250000, true}, {1000000, 900000}};
  if (argc > 1) {
    cases.clear();
    for (int i = 1; i < argc; ++i) {
      Case c;
      char* end = nullptr;
      c.records = std::strtoull(argv[i], &end, 10);
      if (end != nullptr && *end == ':') c.reported = std::strtoull(end + 1, &end, 10);
      c.torn = end != nullptr && std::strcmp(end, ":torn") == 0;
      cases.push_back(c);
    }
  }
  const char* before = std::getenv("VORLENT_BEFORE_BINARY");
  fmt::print("{:>9} {:>9} {:>10} {:>16} {:>16} {:>16} {:>16}\n", "records", "reported", "last line", "first C-ECHO s",
             "first C-STORE s", "before: ECHO s", "before: STORE s");
  for (const auto& c : cases) {
    const FirstAnswers ours = first_answers(VORLENT_BINARY, c);
    std::string earlier;
    if (before != nullptr && *before != '\0') {
      const FirstAnswers theirs = first_answers(before, c);
      earlier = fmt::format("{:16.2f} {:16.2f}", theirs.echo, theirs.store);
    }
    fmt::print("{:>9} {:>9} {:>10} {:16.2f} {:16.2f} {}\n", c.records, c.reported, c.torn ? "cut short" : "whole",
               ours.echo, ours.store, earlier);
    std::fflush(stdout);
  }
  return 0;
}
