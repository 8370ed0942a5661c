// The executable as a DICOM node, with DCMTK's tools as devices: one endpoint served against
// the test cloud, local DICOM mode, and a supervisor whose health check of a DICOM child is
// a C-ECHO.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/dicom_scp.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud.hpp"

namespace vorlent::test {
namespace {

using namespace std::chrono_literals;
using testing::TestCloud;

// Every object this file stores carries these study and series UIDs, so stored files are looked
// for under studies/<kStudy>/<kSeries>/.
constexpr const char* kStudy = "1.2.826.0.1.3680043.10.7731.901";
constexpr const char* kSeries = "1.2.826.0.1.3680043.10.7731.901.1";

// Runs echoscu as calling AE MODALITY against called AE VORLENT on loopback. It returns the tool's
// exit status, puts the tool's output into `out` and bounds the run at 30 seconds.
int echo(unsigned short port, std::string* out) {
  return run_tool({"echoscu", "-aet", "MODALITY", "-aec", "VORLENT", "127.0.0.1", std::to_string(port)}, out,
                  std::chrono::seconds(30));
}

// Stores `count` objects of one series from `dir` on one association; their SOP instance UIDs.
std::vector<std::string> store(unsigned short port, const std::filesystem::path& dir, int count, std::string* out) {
  std::vector<std::string> args = {"storescu", "-aet", "MODALITY", "-aec", "VORLENT", "127.0.0.1",
                                   std::to_string(port)};
  std::vector<std::string> instances;
  for (int i = 1; i <= count; ++i) {
    // Instance UIDs are the series UID plus ".i". With count 2, they are kSeries.1 and kSeries.2,
    // and each is also its file's name.
    const std::string instance = fmt::format("{}.{}", kSeries, i);
    args.push_back(make_dicom_file(dir, instance + ".dcm", secondary_capture_dump(kStudy, kSeries, instance)).string());
    instances.push_back(instance);
  }
  // All files are on one storescu command line, so they travel on one association. On a non-zero
  // exit no UIDs are returned, so the caller's size check fails.
  if (run_tool(args, out, std::chrono::seconds(30)) != 0) return {};
  return instances;
}

// Ctrl-C: the run stops cleanly.
void stop(ChildProcess& child) {
  // A SIGINT must end the child with status 0 and the shutdown line. No association may be logged
  // as failed because of the stop.
  child.signal(SIGINT);
  auto exit = child.wait_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status, 0) << child.out() << child.err();
  EXPECT_NE(child.out().find("Shutting down..."), std::string::npos);
  EXPECT_EQ(child.out().find("DICOM association failed"), std::string::npos) << child.out();
}

void expect_stored(const std::filesystem::path& spool, const std::filesystem::path& sources,
                   const std::vector<std::string>& instances) {
  for (const auto& instance : instances) {
    // The stored path is spool/studies/<study>/<series>/<instance>.dcm. The stored file must give
    // the same dataset_of_file result as the source written by store().
    const auto stored = spool / "studies" / kStudy / kSeries / (instance + ".dcm");
    ASSERT_TRUE(std::filesystem::exists(stored)) << stored;
    EXPECT_EQ(dataset_of_file(stored), dataset_of_file(sources / (instance + ".dcm")));
  }
}

// The config sets port 0 and no storage_directory. The system picks the port, which listening_port
// reads from the child, and the spool is data/vorlent-app/dicom/<endpoint id> under the child's
// home.
TEST(DicomEndToEnd, SingleEndpointServesADicomNode) {
  TempDir home;
  TestCloud cloud;
  boost::json::object config{{"id", "dcm-7"},
                             {"name", "Imaging"},
                             {"format", "dicom"},
                             {"receiving_tcp_server_port", 0},
                             {"dicom", boost::json::object{{"ae_title", "VORLENT"}}}};
  cloud.reply("fetch_endpoint_config", boost::json::value(config));
  ChildProcess child(VORLENT_BINARY, {"serve", "--endpoint-id", "dcm-7"},
                     child_env(home.path(), {{"LICENSE_KEY", "test-key"},
                                             {"ANYCABLE_WEBSOCKET_URL", cloud.url()},
                                             {"VORLENT_REQUEST_LIMIT_MS", "60000"}}));
  const unsigned short port = listening_port(child);
  ASSERT_NE(port, 0) << child.out() << child.err();
  const auto spool = home.path() / "data" / "vorlent-app" / "dicom" / "dcm-7";
  // The start line names the port, the AE title, a max PDU of 16384 that the config does not set,
  // and the spool path.
  EXPECT_NE(child.out().find(fmt::format("Starting DICOM SCP on port {} for endpoint 'Imaging' (AE VORLENT, max PDU "
                                         "16384, spool {})",
                                         port, spool.string())),
            std::string::npos)
      << child.out();

  std::string out;
  ASSERT_EQ(echo(port, &out), 0) << out;
  const auto instances = store(port, home.path(), 2, &out);
  ASSERT_EQ(instances.size(), 2u) << out << child.out();
  // The files are checked only after the child logs the release with the object count.
  EXPECT_TRUE(child.wait_stdout("DICOM association released: 2 object(s), ")) << child.out();
  expect_stored(spool, home.path(), instances);
  stop(child);
}

TEST(DicomEndToEnd, LocalDicomModeStoresObjects) {
  TempDir home;
  // Local mode needs no licence key and no cloud URL. The endpoint is named 'Local endpoint' and
  // has the id local-0, which is also its spool folder's name.
  ChildProcess child(VORLENT_BINARY, {"serve", "--local", "--format", "dicom", "--port", "0"}, child_env(home.path()));
  const unsigned short port = listening_port(child);
  ASSERT_NE(port, 0) << child.out() << child.err();
  EXPECT_NE(child.out().find("Starting LOCAL endpoint (no backend) on port 0 (format dicom)"), std::string::npos);
  EXPECT_NE(child.out().find("for endpoint 'Local endpoint' (AE VORLENT, max PDU 16384, spool "), std::string::npos)
      << child.out();

  std::string out;
  ASSERT_EQ(echo(port, &out), 0) << out;
  const auto instances = store(port, home.path(), 3, &out);
  ASSERT_EQ(instances.size(), 3u) << out << child.out();
  EXPECT_TRUE(child.wait_stdout("DICOM association released: 3 object(s), ")) << child.out();
  expect_stored(home.path() / "data" / "vorlent-app" / "dicom" / "local-0", home.path(), instances);
  stop(child);
}

// The second process uses the same arguments and home, and so the same spool. It must exit with an
// error that names the first process's pid, leave the first's partial file alone, and not stop the
// first from storing.
TEST(DicomEndToEnd, ASecondProcessOfTheEndpointIsRefusedItsSpool) {
  TempDir home;
  const std::vector<std::string> args = {"serve", "--local", "--format", "dicom", "--port", "0"};
  ChildProcess first(VORLENT_BINARY, args, child_env(home.path()));
  const unsigned short port = listening_port(first);
  ASSERT_NE(port, 0) << first.out() << first.err();
  const auto spool = home.path() / "data" / "vorlent-app" / "dicom" / "local-0";
  // A store of the first process is under way.
  std::filesystem::create_directories(spool / "incoming" / "a1");
  // This .part file stands for a store the first process has under way. It must still exist after
  // the second process is refused.
  write_bytes(spool / "incoming" / "a1" / "1.2.3.part", "half");

  // The same endpoint started again beside it stops at once, naming the spool and its holder.
  ChildProcess second(VORLENT_BINARY, args, child_env(home.path()));
  // program_limit bounds the wait, so a second process that hangs instead of exiting fails the
  // test.
  const auto exit = second.wait_exit(program_limit());
  ASSERT_TRUE(exit.has_value()) << second.out() << second.err();
  EXPECT_NE(exit->status, 0);
  EXPECT_NE((second.out() + second.err())
                .find(fmt::format("spool I/O at {}: in use by process {} for endpoint local-0", spool.string(),
                                  first.pid())),
            std::string::npos)
      << second.out() << second.err();
  EXPECT_TRUE(std::filesystem::exists(spool / "incoming" / "a1" / "1.2.3.part"));

  std::string out;
  const auto instances = store(port, home.path(), 1, &out);
  ASSERT_EQ(instances.size(), 1u) << out << first.out();
  EXPECT_TRUE(first.wait_stdout("DICOM association released: 1 object(s), ")) << first.out();
  expect_stored(spool, home.path(), instances);
  stop(first);
}

// A second process of a cloud-backed DICOM endpoint is refused its spool at once: the
// spool is taken before the endpoint's offline queue, whose claim would wait for the first
// process as for one still stopping.
TEST(DicomEndToEnd, ASecondCloudProcessOfTheEndpointIsRefusedItsSpoolAtOnce) {
  TempDir home;
  TestCloud cloud;
  // The port is chosen before either process starts, because the config reply must carry it and
  // the test echoes it without reading the child's output.
  const unsigned short port = free_tcp_port();
  const auto spool = home.path() / "spool";
  // The reply copies the requested endpoint_id and fixes storage_directory, so both dcm-1
  // processes get the same spool.
  cloud.on("fetch_endpoint_config", [port, spool](const boost::json::object& data) {
    boost::json::object config{
        {"id", data.at("endpoint_id")},
        {"name", "Imaging"},
        {"format", "dicom"},
        {"receiving_tcp_server_port", port},
        {"dicom", boost::json::object{{"ae_title", "VORLENT"}, {"storage_directory", spool.string()}}}};
    return TestCloud::Reply::with(config);
  });
  const auto env = child_env(home.path(), {{"LICENSE_KEY", "test-key"}, {"ANYCABLE_WEBSOCKET_URL", cloud.url()}});
  ChildProcess first(VORLENT_BINARY, {"serve", "--endpoint-id", "dcm-1"}, env);
  std::string out;
  // Echo is retried until the first process answers, so it is serving before the second is
  // started.
  ASSERT_TRUE(testing::eventually([&] { return echo(port, &out) == 0; }, program_limit())) << first.out() << first.err();

  ChildProcess second(VORLENT_BINARY, {"serve", "--endpoint-id", "dcm-1"}, env);
  const auto exit = second.wait_exit(program_limit());
  ASSERT_TRUE(exit.has_value()) << second.out() << second.err();
  EXPECT_NE(exit->status, 0);
  const std::string said = second.out() + second.err();
  EXPECT_NE(said.find(fmt::format("spool I/O at {}: in use by process {} for endpoint dcm-1", spool.string(),
                                  first.pid())),
            std::string::npos)
      << said;
  // The refusal must come from the spool, not from waiting on the first process as if it were
  // stopping.
  EXPECT_EQ(said.find("is still stopping"), std::string::npos) << said;
  stop(first);
}

// With --connector-id, the program supervises: fetch_active_endpoints lists one dicom endpoint d1
// on a known port, and fetch_endpoint_config answers the request for d1's settings.
TEST(DicomEndToEnd, SupervisorChecksADicomChildWithACEcho) {
  TempDir home;
  TestCloud cloud;
  const unsigned short port = free_tcp_port();
  cloud.on("fetch_endpoint_config", [port](const boost::json::object& data) {
    boost::json::object config{{"id", data.at("endpoint_id")},
                               {"name", "Imaging"},
                               {"format", "dicom"},
                               {"receiving_tcp_server_port", port},
                               {"dicom", boost::json::object{{"ae_title", "VORLENT"}}}};
    return TestCloud::Reply::with(config);
  });
  cloud.on("fetch_active_endpoints", [port](const boost::json::object&) {
    boost::json::array rows;
    rows.push_back(boost::json::object{{"id", "d1"}, {"format", "dicom"}, {"receiving_tcp_server_port", port}});
    return TestCloud::Reply::with(boost::json::object{{"endpoints", std::move(rows)}});
  });
  ChildProcess sup(VORLENT_BINARY, {"serve", "--connector-id", "conn-1"},
                   child_env(home.path(), {{"LICENSE_KEY", "test-key"},
                                           {"ANYCABLE_WEBSOCKET_URL", cloud.url()},
                                           {"VORLENT_RECONNECT_DELAY_MS", "300"},
                                           {"VORLENT_REQUEST_LIMIT_MS", "60000"}}));
  std::string out;
  // The wait is longer because the DICOM endpoint answers only after the supervisor has fetched
  // its endpoints and the endpoint its config.
  ASSERT_TRUE(testing::eventually([&] { return echo(port, &out) == 0; }, 20s)) << sup.out() << sup.err();

  // A pushed perform_healthcheck for d1 must come back as report_healthcheck_result with success
  // and a null error, serialized with exactly this key order.
  cloud.push_message(boost::json::object{{"action", "perform_healthcheck"}, {"endpoint_id", "d1"}});
  auto report = cloud.wait_action("report_healthcheck_result", 10s);
  ASSERT_TRUE(report) << sup.out();
  EXPECT_EQ(boost::json::serialize(*report),
            R"({"endpoint_id":"d1","success":true,"error":null,"action":"report_healthcheck_result"})");
  EXPECT_TRUE(sup.wait_stdout("healthcheck OK for d1"));

  // SIGTERM to the supervisor must end it with status 0 within 15 s.
  sup.signal(SIGTERM);
  auto exit = sup.wait_exit(15s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0);
}

}  // namespace
}  // namespace vorlent::test
