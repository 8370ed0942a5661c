// The executable carries out the cloud's DICOM instructions on every cloud link
// it owns: an endpoint process (whatever its format) and a connector
// supervisor. The test cloud pushes "send_via_dicom_action" and receives the
// exact answer frames; storescp is the peer.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "dicom/send.hpp"
#include "dicom_instructions/instruction_helpers.hpp"
#include "support/child_process.hpp"
#include "support/dicom_peers.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud.hpp"

namespace vorlent::test {
namespace {

using namespace std::chrono_literals;
using namespace instructions;
using testing::TestCloud;

// The frame the cloud receives for an answer whose data (without the action) is `data`.
std::string answer_frame(const std::string& identifier, const std::string& data) {
  // Wraps an answer the way the cloud receives it. The last character of `data` (its closing
  // brace) is dropped and the action key is appended, so '{"a":1}' becomes
  // '{"a":1,"action":"send_via_dicom_action_response"}'. `data` must therefore be JSON object text
  // ending in '}'. Since the result is compared as exact text, key order and spacing must match
  // the process's output.
  boost::json::object f;
  f["command"] = "message";
  f["identifier"] = identifier;
  f["data"] = data.substr(0, data.size() - 1) + R"(,"action":"send_via_dicom_action_response"})";
  return boost::json::serialize(f);
}

// Waits up to 20 s for a frame whose text contains both the response action name and the run id.
// This is a plain substring match.
std::optional<TestCloud::Frame> answered(TestCloud& cloud, const std::string& run_id) {
  return cloud.wait_frame(
      [&](const TestCloud::Frame& f) {
        return f.text.find("send_via_dicom_action_response") != std::string::npos &&
               f.text.find(run_id) != std::string::npos;
      },
      20s);
}

std::optional<std::string> send_instance(const std::string& metadata) {
  // 00080018 is the DICOM SOP Instance UID tag.
  return vorlent::dicom::send::read_tag(metadata, "00080018");
}

// Sends `sig` and expects the process to exit with status 0. A failing ASSERT here returns only
// from this helper, not from the calling test.
void expect_clean_stop(ChildProcess& run, int sig) {
  run.signal(sig);
  auto exit = run.wait_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status, 0);
}

std::string subscribed_identifier(TestCloud& cloud, ChildProcess& run) {
  // Waits 10 s for the first frame mentioning "subscribe". On timeout it records a non-fatal
  // failure with the child's output and returns an empty identifier.
  auto subscribe =
      cloud.wait_frame([](const TestCloud::Frame& f) { return f.text.find("subscribe") != std::string::npos; }, 10s);
  EXPECT_TRUE(subscribe.has_value()) << run.out() << run.err();
  return subscribe ? std::string(boost::json::parse(subscribe->text).at("identifier").as_string()) : std::string();
}

// A storescp peer, the test cloud and a home folder for the process.
class InstructionsThroughTheExecutable : public ::testing::Test {
 protected:
  // Each test relies on the storescp peer already accepting connections.
  void SetUp() override { ASSERT_TRUE(wait_listening(peer.port)); }

  ChildProcess::Env env() const {
    // The process gets its home folder from the fixture, plus a license key and a websocket URL
    // that point it at the test cloud.
    return child_env(home.path(), {{"LICENSE_KEY", "test-key"}, {"ANYCABLE_WEBSOCKET_URL", cloud.url()}});
  }
  // The cloud's configuration of endpoint `id`; a DICOM node has the AE title VORLENT.
  void offer_endpoint(const std::string& id, const std::string& format) {
    boost::json::object config;
    config["id"] = id;
    config["name"] = "Lab A";
    config["format"] = format;
    // Port 0 is offered here; the port the process actually listens on is read back with
    // listening_port.
    config["receiving_tcp_server_port"] = 0;
    if (format == "dicom") config["dicom"] = boost::json::object{{"ae_title", "VORLENT"}};
    // Registers the answer the test cloud gives to the process's fetch_endpoint_config request.
    cloud.reply("fetch_endpoint_config", boost::json::value(config));
  }

  // A DICOM endpoint process whose reports the cloud accepts: its port and
  // the identifier of its cloud channel.
  ChildProcess& serve_dicom_endpoint() {
    offer_endpoint("dcm-1", "dicom");
    // Answering create_message with an id lets the endpoint's reports succeed. The child lives in
    // the fixture member, so the returned reference stays valid for the whole test.
    cloud.reply("create_message", boost::json::object{{"id", "m-1"}});
    child.emplace(VORLENT_BINARY, std::vector<std::string>{"serve", "--endpoint-id", "dcm-1"}, env());
    port = listening_port(*child);
    identifier = subscribed_identifier(cloud, *child);
    return *child;
  }

  // Members are destroyed in reverse order of declaration, so `child` goes first and the process
  // stops while the cloud and peer still exist.
  TempDir home;
  TestCloud cloud;
  Storescp peer{home / "received", {"-aet", "STORESCP"}};
  std::optional<ChildProcess> child;  // ends before the cloud and the peer go
  unsigned short port = 0;
  std::string identifier;
};

TEST_F(InstructionsThroughTheExecutable, AnEndpointProcessEchoesAndStoresFromItsSpool) {
  const std::string dest = destination(peer.address(), "STORESCP");

  // An hl7 endpoint is used on purpose: DICOM instructions are carried out whatever the endpoint's
  // format.
  offer_endpoint("ep-1", "hl7");
  ChildProcess run(VORLENT_BINARY, {"serve", "--endpoint-id", "ep-1"}, env());
  ASSERT_NE(listening_port(run), 0) << run.out() << run.err();
  identifier = subscribed_identifier(cloud, run);

  cloud.push_message(boost::json::parse(
      R"({"action":"send_via_dicom_action","payload":{"command":"C-ECHO","action_run_id":"run-echo","destination":)" +
      dest + "}}"));
  auto echo = answered(cloud, "run-echo");
  ASSERT_TRUE(echo.has_value()) << run.out();
  EXPECT_EQ(echo->text,
            answer_frame(identifier, R"({"action_run_id":"run-echo","status":"0000","status_class":"success","error":null})"));

  // The bulk another endpoint's reporter kept under the same data folder.
  const SplitObject obj = spooled_image(home / "data" / "vorlent-app" / "dicom", "ep-dicom", false);
  // The store succeeds only if this process finds the bulk data under the shared dicom data
  // folder, even though another endpoint's spool holds it.
  cloud.push_message(boost::json::parse(store_message(dest, obj.metadata)));
  auto stored = answered(cloud, "run-store");
  ASSERT_TRUE(stored.has_value()) << run.out();
  EXPECT_EQ(stored->text, answer_frame(identifier, stored_answer(obj.instance)));
  // Exactly one object must reach the peer's received folder.
  EXPECT_TRUE(::vorlent::testing::eventually([&] { return files_in(home / "received") == 1; }));
  EXPECT_TRUE(run.wait_stdout("send_via_dicom_action received")) << run.out();

  expect_clean_stop(run, SIGINT);
}

TEST_F(InstructionsThroughTheExecutable, AnObjectADeviceStoredIsSentOnAsTheCloudReportedIt) {
  ChildProcess& run = serve_dicom_endpoint();
  ASSERT_NE(port, 0) << run.out() << run.err();

  // A device stores an image whose pixel data the reporter keeps as bulk.
  TempDir images;
  const auto file = make_image_object(images.path(), false, 64, 64);
  std::string out;
  // The device calls as MODALITY to the called AE title VORLENT, on the port the endpoint listens
  // on.
  ASSERT_EQ(run_tool({"storescu", "-aet", "MODALITY", "-aec", "VORLENT", "127.0.0.1", std::to_string(port),
                      file.string()},
                     &out),
            0)
      << out;
  auto reported = cloud.wait_action("create_message", 20s);
  ASSERT_TRUE(reported.has_value()) << run.out();
  const std::string metadata(reported->at("data").as_string());
  // BulkDataURI in the reported metadata shows the pixel data was kept as bulk, not inline.
  // Sending the object on therefore has to pull the bulk from the spool.
  ASSERT_NE(metadata.find("BulkDataURI"), std::string::npos) << metadata;

  // The cloud has it stored elsewhere with that metadata: the bulk comes from the spool.
  cloud.push_message(boost::json::parse(store_message(destination(peer.address(), "STORESCP"), metadata)));
  auto stored = answered(cloud, "run-store");
  ASSERT_TRUE(stored.has_value()) << run.out();
  const std::string instance = *send_instance(metadata);
  EXPECT_EQ(stored->text, answer_frame(identifier, stored_answer(instance)));
  std::string received;
  ASSERT_TRUE(::vorlent::testing::eventually([&] {
    // Keeps the path of the last entry in the folder and retries until one shows up.
    for (const auto& e : std::filesystem::directory_iterator(home / "received")) received = e.path().string();
    return !received.empty();
  }));
  // Equal datasets show that the object was rebuilt from metadata plus spooled bulk without loss.
  EXPECT_EQ(dataset_of_file(received), dataset_of_file(file));
  expect_clean_stop(run, SIGINT);
}

TEST_F(InstructionsThroughTheExecutable, AMoveTheCloudOrderedIsTracedToItsInstruction) {
  ChildProcess& run = serve_dicom_endpoint();
  ASSERT_NE(port, 0) << run.out() << run.err();
  // The archive is told that VORLENT is reachable at this endpoint's port, so a C-MOVE to VORLENT
  // lands back on the process under test.
  Dcmqrscp archive(home / "archive", {{"VORLENT", port}});
  ASSERT_TRUE(wait_listening(archive.port));
  TempDir files;
  const auto file = make_dicom_file(files.path(), "sc.dcm", secondary_capture_dump("1.2.44", "1.2.44.1", "1.2.44.1.1"));
  std::string out;
  // The archive must hold the study before the cloud orders it moved.
  ASSERT_EQ(run_tool({"storescu", "-aec", "QRSCP", "127.0.0.1", std::to_string(archive.port), file.string()}, &out), 0)
      << out;

  // The archive sends the study to our own DICOM endpoint.
  cloud.push_message(boost::json::parse(fmt::format(
      R"({{"action":"send_via_dicom_action","payload":{{"command":"C-MOVE","action_run_id":"run-move",)"
      R"("destination":{},"move_destination":"VORLENT","identifier":{}}}}})",
      destination(archive.address(), "QRSCP"), boost::json::serialize(boost::json::value(query_json("STUDY", "1.2.44"))))));
  auto moved = answered(cloud, "run-move");
  ASSERT_TRUE(moved.has_value()) << run.out();
  EXPECT_EQ(moved->text, answer_frame(identifier, R"({"action_run_id":"run-move","status":"0000",)"
                                                  R"("status_class":"success","completed":1,"failed":0,"error":null})"));
  auto reported = cloud.wait_action("create_message", 20s);
  ASSERT_TRUE(reported.has_value()) << run.out();
  // The object that arrives through the move is reported with move_action_run_id, which ties it to
  // the instruction that caused it.
  EXPECT_EQ(boost::json::serialize(reported->at("move_action_run_id")), R"("run-move")") << run.out();
  expect_clean_stop(run, SIGINT);
}

TEST_F(InstructionsThroughTheExecutable, TheSupervisorsOwnLinkAnswersToo) {
  // The supervisor is given an empty endpoint list, so any answer can only come from its own cloud
  // link. It is stopped with SIGTERM rather than SIGINT.
  cloud.reply("fetch_active_endpoints", boost::json::object{{"endpoints", boost::json::array{}}});
  ChildProcess run(VORLENT_BINARY, {"serve", "--connector-id", "conn-1"}, env());
  identifier = subscribed_identifier(cloud, run);
  cloud.push_message(boost::json::parse(
      R"({"action":"send_via_dicom_action","payload":{"command":"C-ECHO","action_run_id":"run-sup","destination":)" +
      destination(peer.address(), "STORESCP") + "}}"));
  auto echo = answered(cloud, "run-sup");
  ASSERT_TRUE(echo.has_value()) << run.out();
  EXPECT_EQ(echo->text,
            answer_frame(identifier, R"({"action_run_id":"run-sup","status":"0000","status_class":"success","error":null})"));
  expect_clean_stop(run, SIGTERM);
}

}  // namespace
}  // namespace vorlent::test
