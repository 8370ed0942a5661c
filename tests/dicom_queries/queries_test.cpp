// A device's C-FIND and C-MOVE answered through the cloud, in process: the
// requests go in on the endpoint's queues as the SCP hands them over, the test
// cloud takes the "create_message" and the test pushes the bidirectional answer.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend.hpp"
#include "broadcaster.hpp"
#include "dicom/responder.hpp"
#include "dicom/retriever.hpp"
#include "support/dicom_scp.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cloud.hpp"
#include "vorlent-dicom/assoc/settings.hpp"
#include "vorlent-dicom/dataset.hpp"
#include "vorlent-dicom/spool.hpp"
#include "ws/client.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using vorlent::backend::Backend;
using vorlent::testing::TestCloud;
using vorlent_dicom::Dataset;
using vorlent_dicom::dimse::SubOperationCounts;
using vorlent_dicom::roles::find_scp::QueryAnswer;
using vorlent_dicom::roles::find_scp::QueryRequest;
using vorlent_dicom::roles::find_scp::QuerySender;
using vorlent_dicom::roles::move_scp::RetrieveOutcome;
using vorlent_dicom::roles::move_scp::RetrieveRequest;
using vorlent_dicom::roles::move_scp::RetrieveSender;

// The Study Root C-MOVE model UID that every retrieval here names.
constexpr const char* kStudyRootMove = "1.2.840.10008.5.1.4.1.2.2.2";

// A DICOM JSON match carrying only a PatientID, by which the tests tell matches apart.
std::string match_json(const std::string& patient_id) {
  return R"({"00100020":{"vr":"LO","Value":[")" + patient_id + R"("]}})";
}

// Reads PatientID (0010,0020), or "" when the dataset has none.
std::string patient_id(const Dataset& ds) {
  return vorlent_dicom::string_of(*ds, 0x0010, 0x0020).value_or("");
}

// A study-level identifier; the patient's name in Latin-1, as many devices send it.
Dataset identifier() {
  // Dataset is built from the owning pointer, so each call gives a fresh, independent identifier.
  auto ds = std::make_unique<DcmDataset>();
  ds->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
  ds->putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
  ds->putAndInsertString(DCM_PatientName, "M\xFCller^Hans");
  ds->putAndInsertString(DCM_StudyInstanceUID, "1.2.3.4");
  return ds;
}

// --- reading the cloud's answers ---------------------------------------------

TEST(DecodeMatches, ReadsStringEntriesInOrderAndFailsWhole) {
  using vorlent::dicom::responder::decode_matches;
  // decode_matches takes each text as an array of matches or as a single match, in order. Null
  // elements and "null" texts are skipped. One text that is not JSON, or one match that is not
  // DICOM JSON (such as a tag without vr, or a number), fails the whole answer.
  struct Case {
    std::vector<std::string> texts;
    std::vector<std::string> ids;  // expected matches, by patient id
    const char* error = nullptr;   // or the start of the error text
  };
  const Case cases[] = {
      {{"[]"}, {}},
      {{"[" + match_json("A") + "," + match_json("B") + "]", match_json("C")}, {"A", "B", "C"}},
      {{"[null," + match_json("A") + "]", "null"}, {"A"}},
      {{match_json("A"), "{not json"}, {}, "a DICOM query answer was not JSON: "},
      {{"[" + match_json("A") + R"(,{"00100020":{"Value":["x"]}}])"}, {}, "a DICOM query match was not DICOM JSON: "},
      {{"[1]"}, {}, "a DICOM query match was not DICOM JSON: "},
  };
  // A case with an error is checked by the start of the message alone and then skipped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.texts.front());
    auto matches = decode_matches(c.texts);
    if (c.error != nullptr) {
      ASSERT_FALSE(matches.has_value());
      EXPECT_EQ(matches.error().rfind(c.error, 0), 0u) << matches.error();
      continue;
    }
    ASSERT_TRUE(matches.has_value()) << matches.error();
    std::vector<std::string> ids;
    for (const auto& m : *matches) ids.push_back(patient_id(m));
    EXPECT_EQ(ids, c.ids);
  }
}

// read_counts takes the first text that parses as a JSON object, and an empty list or one with no
// object gives nullopt. Each of completed, failed and warning is read like a port, a JSON unsigned
// integer or a digit string with an optional plus, and anything else reads as 0. Remaining is
// always 0, and values above 65535 are held at 65535.
TEST(ReadCounts, TakesTheFirstObjectAndReadsEachCountStrictly) {
  using vorlent::dicom::retriever::read_counts;
  struct Case {
    std::vector<std::string> texts;
    std::optional<SubOperationCounts> counts;  // remaining, completed, failed, warning
  };
  // In the 1e3 row the value parses as a floating-point number, so it reads as 0 like the
  // fraction. Leading zeros, as in "007", are allowed.
  const Case cases[] = {
      {{R"({"completed":3,"failed":1})"}, SubOperationCounts{0, 3, 1, 0}},
      {{R"({"completed":"3","failed":"+1","warning":"007"})"}, SubOperationCounts{0, 3, 1, 7}},
      // Not counts: negative, fraction, exponent, other characters, a lone sign,
      // empty, another type.
      {{R"({"completed":-5,"failed":2.5,"warning":1e3})"}, SubOperationCounts{0, 0, 0, 0}},
      {{R"({"completed":"-5","failed":"+","warning":""})"}, SubOperationCounts{0, 0, 0, 0}},
      {{R"({"completed":"3 ","failed":true})"}, SubOperationCounts{0, 0, 0, 0}},
      // Above the 16 bits of DICOM: held at the largest count, not folded (70000 would be 4464).
      {{R"({"completed":70000,"failed":"65536","warning":65535})"}, SubOperationCounts{0, 65535, 65535, 65535}},
      // Beyond 64 bits too.
      {{R"({"completed":18446744073709551616,"failed":"99999999999999999999999"})"}, SubOperationCounts{0, 65535, 65535, 0}},
      // Texts that are not JSON objects are passed over; the first object decides.
      {{"not json", "[1,2]", "{}", R"({"completed":9})"}, SubOperationCounts{0, 0, 0, 0}},
      {{"not json", R"({"completed":2})"}, SubOperationCounts{0, 2, 0, 0}},
      {{"5", "[]", "\"text\""}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // An empty list has no first text to name, hence the "(none)" label.
    SCOPED_TRACE(c.texts.empty() ? std::string("(none)") : c.texts.front());
    EXPECT_EQ(read_counts(c.texts), c.counts);
  }
}

// --- through the cloud ------------------------------------------------------

class ThroughCloud : public ::testing::Test {
 protected:
  // Connects a websocket client to the test cloud for endpoint ep-dicom, opens the endpoint's
  // offline queue under the temp directory, and builds the backend on both. The endpoint config
  // starts with both DICOM roles on, and single tests turn them off.
  ThroughCloud() {
    cloud.reply("create_message", json::parse(R"({"id":"m-1"})"));
    auto connected = runtime.run(vorlent::ws::WsClient::connect(cloud.url(), "key", "TCPServerChannel",
                                                                {{"endpoint_id", json::value("ep-dicom")}}));
    // The client is dereferenced below whatever this reports.
    EXPECT_TRUE(connected.has_value());
    queue = std::make_shared<vorlent::queue::OfflineQueue>(
        std::move(*vorlent::queue::OfflineQueue::in_folder(dir / "queue", "ep-dicom")));
    // The cloud answers every request and the test every orchestration it means to answer:
    // their limits are generous; a test that means one to go unanswered sets a short one.
    vorlent::backend::Timings timings;
    timings.request_limit = 60s;
    ws = vorlent::backend::WsBackend::make(*connected, queue, timings);
    config->id = "ep-dicom";
    config->timeout_seconds = 60;
    config->dicom.emplace();
    config->dicom->answers_queries = true;
    config->dicom->answers_retrievals = true;
  }
  // Cancelling stops every responder and retriever spawned with this token before the members they
  // use are destroyed.
  ~ThroughCloud() override { cancel.cancel(); }

  // Gives nullopt when the endpoint does not answer queries, so no responder runs.
  std::optional<QuerySender> start_responder() {
    return vorlent::dicom::responder::spawn(runtime.io.get_executor(), config, Backend(ws), logger, cancel);
  }
  // answer_wait bounds how long the retriever waits for the cloud's answer.
  std::optional<RetrieveSender> start_retriever(std::chrono::milliseconds answer_wait = 60s) {
    return vorlent::dicom::retriever::spawn(runtime.io.get_executor(), config, Backend(ws), logger, cancel,
                                            answer_wait);
  }

  // Hands a request to the queue as the SCP does; the future gets the answer
  // (nothing when the queue refused it or the reply was dropped).
  template <class Request, class Answer, class Sender>
  std::future<std::optional<Answer>> hand_over(const Sender& sender, std::unique_ptr<Request> request,
                                               vorlent::rt::OneshotReceiver<Answer> rx) {
    // The coroutine takes everything by value and captures nothing, so its arguments live in its
    // own frame after hand_over returns. A refused send gives nullopt; otherwise the oneshot's
    // result is returned, which is nullopt when the sending side was dropped.
    auto op = [](Sender sender, std::unique_ptr<Request> request,
                 vorlent::rt::OneshotReceiver<Answer> rx) -> asio::awaitable<std::optional<Answer>> {
      const boost::system::error_code no_error;
      auto sending = sender->async_send(no_error, std::move(request), asio::as_tuple(asio::use_awaitable));
      auto [ec] = co_await std::move(sending);
      if (ec) co_return std::nullopt;
      auto waiting = rx.wait();
      co_return co_await std::move(waiting);
    };
    return runtime.spawn(op(sender, std::move(request), std::move(rx)));
  }
  std::future<std::optional<QueryAnswer>> ask(const QuerySender& sender) {
    // The request carries the sending half of the oneshot, and the responder answers through it.
    auto [tx, rx] = vorlent::rt::oneshot<QueryAnswer>();
    return hand_over(sender, std::make_unique<QueryRequest>(QueryRequest{identifier(), std::move(tx)}), std::move(rx));
  }
  std::future<std::optional<RetrieveOutcome>> retrieve(const RetrieveSender& sender) {
    auto [tx, rx] = vorlent::rt::oneshot<RetrieveOutcome>();
    // The retrieval names STORESCP as its destination and the Study Root C-MOVE model.
    auto request = std::make_unique<RetrieveRequest>(RetrieveRequest{"STORESCP", kStudyRootMove, identifier(), std::move(tx)});
    return hand_over(sender, std::move(request), std::move(rx));
  }

  // The next create_message the cloud received.
  json::object next_message() {
    // The counter moves on with every call, so the message each call returns is the next one after
    // the last taken; skipping a call puts later answers on the wrong message.
    auto data = cloud.wait_action("create_message", 5s, messages++);
    EXPECT_TRUE(data.has_value());
    return data ? *data : json::object{};
  }
  // Pushes a bidirectional_response that matches the message by its request_id.
  void answer(const json::object& message, json::value entries) {
    json::object payload;
    payload["request_id"] = message.at("request_id");
    payload["message"] = std::move(entries);
    json::object frame;
    frame["action"] = "bidirectional_response";
    frame["payload"] = std::move(payload);
    cloud.push_message(std::move(frame));
  }
  template <class T>
  static std::optional<T> outcome(std::future<std::optional<T>>& f) {
    // 90 seconds lies beyond every limit the fixture sets, so only a hang shows up here.
    EXPECT_EQ(f.wait_for(90s), std::future_status::ready);
    return f.get();
  }
  // take_all drains the collected lines, so each check sees only what was logged since the last
  // one.
  std::vector<std::string> logged() { return lines->take_all(); }
  // Drains all lines even when the first one matches, so two checks for lines logged at once need
  // a single drain, as the has lambda below does.
  bool logged_line(const std::string& part) {
    for (const auto& line : logged())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  vorlent::test::TempDir dir;
  TestCloud cloud;
  vorlent::testing::Runtime runtime;
  std::shared_ptr<vorlent::queue::OfflineQueue> queue;
  std::shared_ptr<vorlent::backend::WsBackend> ws;
  std::shared_ptr<vorlent::config::EndpointConfig> config = std::make_shared<vorlent::config::EndpointConfig>();
  std::shared_ptr<vorlent::broadcaster::AnyCableBroadcaster> lines =
      std::make_shared<vorlent::broadcaster::AnyCableBroadcaster>("http://127.0.0.1:9/ingest");
  // Every log line the responder and retriever write ends up in lines, where logged() reads it
  // back.
  std::shared_ptr<const vorlent::logging::Logger> logger = std::make_shared<vorlent::logging::Logger>(lines);
  vorlent::rt::CancellationToken cancel;
  std::size_t messages = 0;
};

// Each role starts only when its flag is set and DICOM settings exist; without settings neither
// starts.
TEST_F(ThroughCloud, EndpointsThatDoNotAnswerStartNothing) {
  config->dicom->answers_queries = false;
  config->dicom->answers_retrievals = false;
  EXPECT_FALSE(start_responder().has_value());
  EXPECT_FALSE(start_retriever().has_value());
  config->dicom.reset();
  EXPECT_FALSE(start_responder().has_value());
  EXPECT_FALSE(start_retriever().has_value());
}

TEST_F(ThroughCloud, QuerySendsTheIdentifierAndAnswersFromTheStringEntries) {
  auto sender = start_responder();
  ASSERT_TRUE(sender.has_value());

  // The query waits in the responder until answer() is called.
  auto first = ask(*sender);
  const json::object message = next_message();
  std::vector<std::string> keys;
  for (const auto& kv : message) keys.emplace_back(kv.key());
  // The keys and their order are part of the message as the cloud receives it.
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoint_id", "data", "message_format", "request_id", "session_id",
                                            "filename", "correlation_id", "action"}));
  EXPECT_EQ(message.at("endpoint_id"), "ep-dicom");
  EXPECT_EQ(message.at("message_format"), "dicom_query");
  // 36 characters is the textual length of a UUID. The session id repeats the request id.
  EXPECT_EQ(message.at("request_id").as_string().size(), 36u);
  EXPECT_EQ(message.at("session_id"), message.at("request_id"));
  EXPECT_TRUE(message.at("filename").is_null());
  // The identifier as compact DICOM JSON, its texts in UTF-8.
  const std::string data(message.at("data").as_string());
  const json::value identifier = json::parse(data);
  EXPECT_EQ(json::serialize(identifier), data);  // compact
  // The Latin-1 name from identifier() arrives re-encoded as UTF-8.
  EXPECT_EQ(identifier.at("00100010").at("Value").at(0).at("Alphabetic"), "M\xC3\xBCller^Hans");
  EXPECT_EQ(identifier.at("00080052").at("Value").at(0), "STUDY");

  // The number 7 is not a string entry and is passed over, leaving the array's two matches plus
  // the single one: three in all.
  answer(message, json::array{json::string("[" + match_json("A") + "," + match_json("B") + "]"), 7,
                              json::string(match_json("C"))});
  auto got = outcome(first);
  ASSERT_TRUE(got.has_value());
  const auto* matches = std::get_if<QueryAnswer::Matches>(&got->value);
  ASSERT_NE(matches, nullptr);
  ASSERT_EQ(matches->list.size(), 3u);
  EXPECT_EQ(patient_id(matches->list[0]), "A");
  EXPECT_EQ(patient_id(matches->list[2]), "C");
  EXPECT_TRUE(logged_line("answered a DICOM query with 3 match(es)"));
  // Once answered, the request's registration in the bidirectional hub is gone.
  EXPECT_FALSE(ws->client()->bidi_hub()->has_service(std::string(message.at("request_id").as_string())));
}

TEST_F(ThroughCloud, QueryAnswersAndFailuresAsTheDeviceSeesThem) {
  auto sender = start_responder();
  ASSERT_TRUE(sender.has_value());
  struct Case {
    json::value entries;
    std::optional<std::size_t> matches;  // or failed with 0xC000
    const char* line;
  };
  // An answer whose entries are none of them strings still counts, with 0 matches. An answer with
  // no entries at all, or with an error object among its entries, fails with C000, even when a
  // match string came first.
  const Case cases[] = {
      {json::array{"[]"}, 0, "answered a DICOM query with 0 match(es)"},
      {json::array{5, json::array{}}, 0, "answered a DICOM query with 0 match(es)"},
      {json::array{json::string(match_json("A")), json::object{{"error", "orchestration failed"}}}, std::nullopt,
       "a DICOM query went unanswered by its orchestration"},
      {json::array{}, std::nullopt, "a DICOM query went unanswered by its orchestration"},
      {json::array{"{nope", json::string(match_json("A"))}, std::nullopt, "a DICOM query answer was not JSON: "},
      {json::array{R"({"0010":{}})"}, std::nullopt, "a DICOM query match was not DICOM JSON: "},
  };
  // All cases go through one responder in turn, each on the next message.
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.entries));
    auto pending = ask(*sender);
    answer(next_message(), c.entries);
    auto got = outcome(pending);
    ASSERT_TRUE(got.has_value());
    if (c.matches) {
      const auto* matches = std::get_if<QueryAnswer::Matches>(&got->value);
      ASSERT_NE(matches, nullptr);
      EXPECT_EQ(matches->list.size(), *c.matches);
    } else {
      const auto* failed = std::get_if<QueryAnswer::Failed>(&got->value);
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed->status, 0xC000);
    }
    EXPECT_TRUE(logged_line(c.line));
  }
}

TEST_F(ThroughCloud, UnansweredQueryFailsAfterTheEndpointsWaitAndLeavesNoRegistration) {
  // A one-second wait for the orchestration, which this test never answers.
  config->timeout_seconds = 1;
  auto sender = start_responder();
  ASSERT_TRUE(sender.has_value());
  const auto started = std::chrono::steady_clock::now();
  auto pending = ask(*sender);
  const json::object message = next_message();
  auto got = outcome(pending);
  // The failure came only after the endpoint's full wait.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(std::holds_alternative<QueryAnswer::Failed>(got->value));
  EXPECT_EQ(std::get<QueryAnswer::Failed>(got->value).status, 0xC000);
  EXPECT_TRUE(logged_line("a DICOM query went unanswered by its orchestration"));
  EXPECT_FALSE(ws->client()->bidi_hub()->has_service(std::string(message.at("request_id").as_string())));
}

// With the cloud away, a query or retrieval is not kept for later: its device
// gets 0xC000 at once, and nothing goes into the offline queue.
TEST_F(ThroughCloud, RequestsFailAtOnceWithoutQueueingWhileTheLinkIsDown) {
  auto queries = start_responder();
  auto retrievals = start_retriever();
  ASSERT_TRUE(queries && retrievals);

  // The link breaks while the cloud holds the message.
  cloud.on("create_message", [](const json::object&) { return TestCloud::Reply::close_socket(); });
  auto lost = ask(*queries);
  auto got = outcome(lost);
  ASSERT_TRUE(got && std::holds_alternative<QueryAnswer::Failed>(got->value));
  EXPECT_TRUE(logged_line("a DICOM query could not be reported to Ostravine: websocket error: "));

  // The link is down: nothing is sent.
  runtime.run(ws->client()->cancel().cancelled(), 5s);
  const std::size_t performed = cloud.performed("create_message").size();
  const auto started = std::chrono::steady_clock::now();
  auto query = ask(*queries);
  auto retrieval = retrieve(*retrievals);
  auto query_answer = outcome(query);
  auto retrieval_outcome = outcome(retrieval);
  // Under a second: both were failed at once rather than left waiting on the 60-second limits.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_TRUE(query_answer && std::holds_alternative<QueryAnswer::Failed>(query_answer->value));
  EXPECT_EQ(std::get<QueryAnswer::Failed>(query_answer->value).status, 0xC000);
  ASSERT_TRUE(retrieval_outcome && std::holds_alternative<RetrieveOutcome::Failed>(retrieval_outcome->value));
  EXPECT_EQ(std::get<RetrieveOutcome::Failed>(retrieval_outcome->value).status, 0xC000);
  const auto lines_now = logged();
  // One drain serves both checks, since the two lines are logged before either is looked for.
  auto has = [&](const std::string& part) {
    for (const auto& l : lines_now)
      if (l.find(part) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("a DICOM query went unanswered by its orchestration"));
  EXPECT_TRUE(has("a DICOM retrieval went unanswered by its orchestration"));
  // No further create_message reached the cloud, and the queue stayed empty.
  EXPECT_EQ(cloud.performed("create_message").size(), performed);
  EXPECT_TRUE(queue->load().empty());
}

// The option itself: a message that would go to the offline queue fails instead.
TEST_F(ThroughCloud, MessagesAskedNotToQueueFailWhenTheCloudIsAway) {
  // The cloud takes the message and never replies, while the link itself stays up.
  cloud.on("create_message", [](const json::object&) { return TestCloud::Reply::drop(); });
  vorlent::backend::Timings quick;
  quick.request_limit = 300ms;  // the request times out
  // A backend of its own over the same client and queue, with the short limit.
  const Backend backend(vorlent::backend::WsBackend::make(ws->client(), queue, quick));
  auto creating = backend.create_message("ep-dicom", "{}", "dicom_query", "r-1", "r-1", std::nullopt,
                                         vorlent::backend::DataText::Utf8, vorlent::backend::LinkLoss::Queue,
                                         vorlent::backend::WhenOffline::Fail);
  auto created = runtime.run(std::move(creating));
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(queue->load().empty());
  // A request that timed out does not mark the link as lost.
  EXPECT_TRUE(backend.link_up());
}

TEST_F(ThroughCloud, RetrievalSendsItsRequestAndAnswersWithTheReportedCounts) {
  auto sender = start_retriever();
  ASSERT_TRUE(sender.has_value());

  auto pending = retrieve(*sender);
  const json::object message = next_message();
  EXPECT_EQ(message.at("message_format"), "dicom_move");
  EXPECT_EQ(message.at("session_id"), message.at("request_id"));
  const std::string data(message.at("data").as_string());
  const json::value request = json::parse(data);
  std::vector<std::string> keys;
  // The keys are identifier, destination and model, in that order.
  for (const auto& kv : request.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"identifier", "destination", "model"}));
  EXPECT_EQ(request.at("destination"), "STORESCP");
  EXPECT_EQ(request.at("model"), kStudyRootMove);
  EXPECT_EQ(request.at("identifier").at("0020000D").at("Value").at(0), "1.2.3.4");
  EXPECT_EQ(json::serialize(request), data);  // compact

  // The number and the non-JSON text are passed over. The first object decides the counts, 3
  // completed and 1 failed, and the later object is ignored.
  answer(message, json::array{5, "not json", R"({"completed":"3","failed":1})", R"({"completed":9})"});
  auto got = outcome(pending);
  ASSERT_TRUE(got.has_value());
  const auto* completed = std::get_if<RetrieveOutcome::Completed>(&got->value);
  ASSERT_NE(completed, nullptr);
  EXPECT_EQ(completed->counts, (SubOperationCounts{0, 3, 1, 0}));
  EXPECT_TRUE(logged_line("retrieval to STORESCP: 3 sent, 1 failed"));

  struct Case {
    json::value entries;
    const char* line;
  };
  // No object in the answer, an error object even beside counts, and an empty answer all fail the
  // retrieval with C000.
  const Case failures[] = {
      {json::array{5, json::array{1}}, "a DICOM retrieval answer did not carry sub-operation counts"},
      {json::array{R"({"completed":1})", json::object{{"error", "x"}}},
       "a DICOM retrieval went unanswered by its orchestration"},
      {json::array{}, "a DICOM retrieval went unanswered by its orchestration"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.line);
    auto failing = retrieve(*sender);
    answer(next_message(), c.entries);
    auto failed = outcome(failing);
    ASSERT_TRUE(failed && std::holds_alternative<RetrieveOutcome::Failed>(failed->value));
    EXPECT_EQ(std::get<RetrieveOutcome::Failed>(failed->value).status, 0xC000);
    EXPECT_TRUE(logged_line(c.line));
  }

  // No answer within the wait (a short one, of a retriever of its own).
  auto quick = start_retriever(1s);
  ASSERT_TRUE(quick.has_value());
  auto silent = retrieve(*quick);
  // The message is taken only to keep the counter in step; it is never answered.
  next_message();
  auto timed_out = outcome(silent);
  ASSERT_TRUE(timed_out && std::holds_alternative<RetrieveOutcome::Failed>(timed_out->value));
  EXPECT_TRUE(logged_line("a DICOM retrieval went unanswered by its orchestration"));
}

// DCMTK's findscu and movescu as the device, our SCP in between, the test as
// the cloud's orchestration.
TEST_F(ThroughCloud, DeviceFindAndMoveAreAnsweredWithTheCloudsMatchesAndCounts) {
  namespace vd = vorlent_dicom;
  auto queries = start_responder();
  auto retrievals = start_retriever();
  ASSERT_TRUE(queries && retrievals);
  // A real SCP under the title VORLENT, wired to the spawned responder and retriever, with a spool
  // in the temp directory.
  auto settings = std::make_shared<vd::assoc::ScpSettings>(vd::assoc::ScpSettings{*vd::AeTitle::parse("VORLENT")});
  settings->dimse_timeout = 10s;
  settings->association_timeout = 10s;
  settings->answers_queries = true;
  settings->answers_retrievals = true;
  vd::assoc::ScpServices services;
  services.settings = settings;
  services.spool = *vd::spool::Spool::open(dir / "spool");
  services.queries = *queries;
  services.retrievals = *retrievals;
  vorlent::test::TestScp scp(std::move(services));
  const std::string port = std::to_string(scp.port());

  std::string find_output;
  // findscu runs on its own thread while this one plays the cloud.
  auto finding = std::async(std::launch::async, [&] {
    return vorlent::test::run_tool({"findscu", "-S", "-aet", "MODALITY", "-k", "QueryRetrieveLevel=STUDY", "-k",
                                    "PatientName=DOE*", "-k", "PatientID", "127.0.0.1", port},
                                   &find_output);
  });
  const json::object query = next_message();
  // When no message arrived, the comma operator first waits for findscu to end so that its output
  // can be shown.
  ASSERT_FALSE(query.empty()) << (finding.wait(), find_output);
  // The PatientName wildcard reaches the cloud unchanged, as a PN Alphabetic value.
  EXPECT_NE(query.at("data").as_string().find(R"("Alphabetic":"DOE*")"), std::string::npos) << query.at("data");
  answer(query, json::array{json::string("[" + match_json("PID-ONE") + "," + match_json("PID-TWO") + "]")});
  EXPECT_EQ(finding.get(), 0) << find_output;
  EXPECT_NE(find_output.find("PID-ONE"), std::string::npos) << find_output;
  EXPECT_NE(find_output.find("PID-TWO"), std::string::npos) << find_output;

  std::string move_output;
  auto moving = std::async(std::launch::async, [&] {
    return vorlent::test::run_tool({"movescu", "-S", "-aet", "MODALITY", "-aem", "ARCHIVE", "-k",
                                    "QueryRetrieveLevel=STUDY", "-k", "StudyInstanceUID=1.2.3", "127.0.0.1", port},
                                   &move_output);
  });
  const json::object move = next_message();
  const json::value request = json::parse(move.at("data").as_string());
  EXPECT_EQ(request.at("destination"), "ARCHIVE");
  EXPECT_EQ(request.at("model"), kStudyRootMove);
  // 4 completed and 1 failed: the association event below records status B000.
  answer(move, json::array{R"({"completed":4,"failed":"1","warning":0})"});
  moving.get();
  // Both associations, the find and the move, ended "ok".
  ASSERT_TRUE(scp.wait_results(2));
  EXPECT_EQ(scp.results(), (std::vector<std::string>{"ok", "ok"}));

  std::vector<vd::AssociationEvent::QueryAnswered> answered;
  std::vector<vd::AssociationEvent::RetrievalAnswered> moved;
  // Collects the answered query and retrieval from the SCP's association events.
  for (const auto& e : scp.events().events()) {
    if (const auto* q = std::get_if<vd::AssociationEvent::QueryAnswered>(&e.kind)) answered.push_back(*q);
    if (const auto* m = std::get_if<vd::AssociationEvent::RetrievalAnswered>(&e.kind)) moved.push_back(*m);
  }
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].matches, 2u);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].completed, 4);
  EXPECT_EQ(moved[0].failed, 1);
  EXPECT_EQ(moved[0].status, 0xB000);
  EXPECT_TRUE(logged_line("retrieval to ARCHIVE: 4 sent, 1 failed"));
}

// Stopping the endpoint ends the responder: requests waiting in its queue and
// later ones are turned away at once rather than left hanging.
TEST_F(ThroughCloud, StoppedResponderTurnsRequestsAway) {
  auto sender = start_responder();
  ASSERT_TRUE(sender.has_value());
  // Cancels before any request is handed over.
  cancel.cancel();
  // Retried until a request is settled within 2 seconds with no answer, meaning the queue refused
  // it or the reply was dropped.
  ASSERT_TRUE(vorlent::testing::eventually([&] {
    auto pending = ask(*sender);
    return pending.wait_for(2s) == std::future_status::ready && !pending.get().has_value();
  }));
  // No request reached the cloud.
  EXPECT_TRUE(cloud.performed("create_message").empty());
}

}  // namespace
