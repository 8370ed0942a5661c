// The executable as a DICOM node that answers queries and retrievals through
// the test cloud, with DCMTK's findscu and movescu as the device.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/dicom_scp.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud.hpp"

namespace vorlent::test {
namespace {

using namespace std::chrono_literals;
using testing::TestCloud;
namespace json = boost::json;

// Runs the real binary in serve mode for endpoint dcm-q against the test cloud.
// fetch_endpoint_config hands it a config with port 0, so it picks its own port, a 5-second
// timeout, and both queries and retrievals answered. Each create_message is accepted with the id
// m-1.
class DicomQueriesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    json::object config{{"id", "dcm-q"},
                        {"name", "Imaging"},
                        {"format", "dicom"},
                        {"receiving_tcp_server_port", 0},
                        {"timeout_seconds", 5},
                        {"dicom", json::object{{"ae_title", "VORLENT"},
                                               {"answers_queries", true},
                                               {"answers_retrievals", true}}}};
    cloud.reply("fetch_endpoint_config", json::value(config));
    cloud.reply("create_message", json::parse(R"({"id":"m-1"})"));
    child.emplace(VORLENT_BINARY, std::vector<std::string>{"serve", "--endpoint-id", "dcm-q"},
                  child_env(home.path(), {{"LICENSE_KEY", "test-key"},
                                          {"ANYCABLE_WEBSOCKET_URL", cloud.url()},
                                          {"VORLENT_REQUEST_LIMIT_MS", "60000"}}));
    // A port of 0 means the child never reported a listening port; its output is shown to say why.
    port = listening_port(*child);
    ASSERT_NE(port, 0) << child->out() << child->err();
  }
  // SIGINT must end the child with exit status 0, so each test also checks a clean shutdown.
  void TearDown() override {
    child->signal(SIGINT);
    auto exit = child->wait_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->status, 0) << child->out() << child->err();
  }

  // Runs a DCMTK tool against the endpoint in the background.
  std::future<int> device(std::vector<std::string> args, std::string* output) {
    // The host and port go last because DCMTK's tools take them as their final positional
    // arguments.
    args.push_back("127.0.0.1");
    args.push_back(std::to_string(port));
    // The arguments are copied into the task, but output is only a pointer, so the caller's string
    // must outlive get().
    return std::async(std::launch::async, [args, output] { return run_tool(args, output, 30s); });
  }
  std::future<int> find(std::string* output) {
    // -S picks the study root model, -aet and -aec are the calling and called titles, and each -k
    // is a query key. The -d debug output is where the "DIMSE Status" lines are searched.
    return device({"findscu", "-d", "-S", "-aet", "MODALITY", "-aec", "VORLENT", "-k", "QueryRetrieveLevel=STUDY",
                   "-k", "PatientName=DOE*", "-k", "PatientID"},
                  output);
  }
  std::future<int> move(std::string* output) {
    // -aem names ARCHIVE as the move destination, which reaches the cloud as the request's
    // "destination".
    return device({"movescu", "-d", "-S", "-aet", "MODALITY", "-aec", "VORLENT", "-aem", "ARCHIVE", "-k",
                   "QueryRetrieveLevel=STUDY", "-k", "StudyInstanceUID=1.2.3"},
                  output);
  }

  // The n-th create_message, and the cloud's answer to it.
  json::object message(std::size_t nth) {
    // nth counts create_messages from the start of the child's life, starting at 0. An empty
    // object stands in when none arrives, so a later at() throws rather than reading garbage.
    auto data = cloud.wait_action("create_message", 15s, nth);
    EXPECT_TRUE(data.has_value()) << child->out();
    return data ? *data : json::object{};
  }
  // The answer is tied to its query only by the message's request_id.
  void answer(const json::object& message, json::array entries) {
    cloud.push_message(json::object{
        {"action", "bidirectional_response"},
        {"payload", json::object{{"request_id", message.at("request_id")}, {"message", std::move(entries)}}}});
  }

  TempDir home;
  TestCloud cloud;
  std::optional<ChildProcess> child;
  unsigned short port = 0;
};

// fmt doubles the braces that are meant literally. The name DOE^id matches the DOE* key of find().
std::string match(const std::string& patient_id) {
  return fmt::format(R"({{"00100010":{{"vr":"PN","Value":[{{"Alphabetic":"DOE^{0}"}}]}},)"
                     R"("00100020":{{"vr":"LO","Value":["{0}"]}}}})",
                     patient_id);
}

TEST_F(DicomQueriesEndToEnd, FindAndMoveAreAnsweredThroughTheCloud) {
  // A query with two matches.
  std::string out;
  auto finding = find(&out);
  // findscu waits on its association while the test reads the cloud's message, and only answer()
  // lets it finish.
  const json::object query = message(0);
  EXPECT_EQ(query.at("endpoint_id"), "dcm-q");
  EXPECT_EQ(query.at("message_format"), "dicom_query");
  EXPECT_EQ(query.at("session_id"), query.at("request_id"));
  const json::value identifier = json::parse(query.at("data").as_string());
  EXPECT_EQ(identifier.at("00080052").at("Value").at(0), "STUDY");
  // One string entry holding an array of two matches.
  answer(query, json::array{json::string("[" + match("P-1") + "," + match("P-2") + "]")});
  EXPECT_EQ(finding.get(), 0) << out;
  EXPECT_NE(out.find("DIMSE Status                  : 0x0000"), std::string::npos) << out;
  EXPECT_NE(out.find("P-1"), std::string::npos) << out;
  EXPECT_NE(out.find("P-2"), std::string::npos) << out;
  EXPECT_TRUE(child->wait_stdout("answered a DICOM query with 2 match(es)")) << child->out();

  // The orchestration failed: the device is told 0xC000.
  std::string failed_out;
  auto failing = find(&failed_out);
  // An entry that is an error object fails the query. DCMTK prints the status in lower-case hex.
  answer(message(1), json::array{json::object{{"error", "no archive"}}});
  failing.get();
  EXPECT_NE(failed_out.find("DIMSE Status                  : 0xc000"), std::string::npos) << failed_out;
  EXPECT_TRUE(child->wait_stdout("a DICOM query went unanswered by its orchestration")) << child->out();

  // A retrieval with one failed sub-operation: 0xB000 with the cloud's counts.
  std::string move_out;
  auto moving = move(&move_out);
  // This is the third create_message: two queries came before it.
  const json::object retrieval = message(2);
  EXPECT_EQ(retrieval.at("message_format"), "dicom_move");
  const json::value request = json::parse(retrieval.at("data").as_string());
  EXPECT_EQ(request.at("destination"), "ARCHIVE");
  EXPECT_EQ(request.at("model"), "1.2.840.10008.5.1.4.1.2.2.2");
  // Counts may be strings or numbers. One failed sub-operation makes the device's status B000.
  answer(retrieval, json::array{R"({"completed":"2","failed":1})"});
  moving.get();
  EXPECT_NE(move_out.find("DIMSE Status                  : 0xb000"), std::string::npos) << move_out;
  EXPECT_NE(move_out.find("Completed Suboperations       : 2"), std::string::npos) << move_out;
  EXPECT_NE(move_out.find("Failed Suboperations          : 1"), std::string::npos) << move_out;
  EXPECT_TRUE(child->wait_stdout("retrieval to ARCHIVE: 2 sent, 1 failed")) << child->out();
}

// While the cloud link is down a device's query is not kept for later: the
// device gets 0xC000 at once and nothing waits in the offline queue.
TEST_F(DicomQueriesEndToEnd, QueryFailsAtOnceWhileTheCloudIsAway) {
  // With subscriptions rejected, the child's reconnects cannot restore the link after the drop.
  cloud.set_subscription(TestCloud::Subscription::Reject);  // the reconnects do not get through
  cloud.drop_connections();
  ASSERT_TRUE(child->wait_stdout("endpoint dcm-q websocket lost")) << child->out();
  std::string out;
  const auto started = std::chrono::steady_clock::now();
  auto finding = find(&out);
  finding.get();
  // Well under the endpoint's 5-second timeout, so the query was failed without waiting for an
  // answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);  // not the endpoint's 5 s wait
  EXPECT_NE(out.find("DIMSE Status                  : 0xc000"), std::string::npos) << out;
  EXPECT_TRUE(child->wait_stdout("a DICOM query went unanswered by its orchestration")) << child->out();
  // The cloud got no message, and the child wrote no offline queue file for the endpoint.
  EXPECT_TRUE(cloud.performed("create_message").empty());
  EXPECT_FALSE(std::filesystem::exists(home.path() / "data" / "vorlent-app" / "queue" / "dcm-q.jsonl"));
}

}  // namespace
}  // namespace vorlent::test
