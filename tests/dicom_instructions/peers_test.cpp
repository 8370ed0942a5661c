// Cloud instructions carried out against real peers (DCMTK's storescp and
// dcmqrscp, Orthanc, our own SCP as a move destination), answered with the
// exact send_via_dicom_action_response frames.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcjson.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include <fmt/format.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "dicom/moves.hpp"
#include "dicom/outbound.hpp"
#include "broadcaster.hpp"
#include "logging.hpp"
#include "rt/channel.hpp"
#include "rt/workers.hpp"
#include "dicom_instructions/instruction_helpers.hpp"
#include "support/dicom_images.hpp"
#include "support/dicom_peers.hpp"
#include "support/dicom_scp.hpp"
#include "support/eventually.hpp"
#include "support/fake_https.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "vorlent-dicom/codec/assemble.hpp"
#include "vorlent-dicom/codec/split.hpp"
#include "vorlent-dicom/dataset.hpp"
#include "vorlent-dicom/roles/move_registry.hpp"
#include "vorlent-dicom/spool.hpp"
#include "ws/protocol.hpp"

namespace json = boost::json;
namespace vd = vorlent_dicom;
namespace outbound = vorlent::dicom::outbound;
namespace dsend = vorlent::dicom::send;
using vorlent::test::TempDir;
using namespace std::chrono_literals;
using namespace vorlent::test::instructions;

namespace {

// Runs instructions through the handler the cloud link calls, with a real
// outgoing frame queue, and reads back the answers' data.
class Instructions {
 public:
  // Points XDG_DATA_HOME at this fixture's temporary folder before the handler is built, so the
  // handler's data folder is the one dicom_dir() returns. The handler runs on the test runtime's
  // executor and watches stop_, so stop() cancels its running instructions. Logging goes to lines_
  // under the endpoint name "ep-test", which broadcasts() drains.
  Instructions() {
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    // The channel's two ends come from a structured binding and are moved into the optionals. tx_
    // is handed to the handler for its answers, and rx_ is polled by run().
    auto [tx, rx] = vorlent::rt::unbounded_channel<std::string>();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
    handler_ = outbound::instruction_handler(rt_.io.get_executor(), stop_);
    vorlent::logging::init_tracing();
    vorlent::logging::set_endpoint_log_sink(lines_, "ep-test");
  }
  // The lines broadcast to the log shipper since the last call.
  std::vector<std::string> broadcasts() { return lines_->take_all(); }
  // Stops the process's instructions where they stand.
  void stop() { stop_.cancel(); }
  // The data folder's dicom/ (the spools and outgoing/).
  std::filesystem::path dicom_dir() const { return dir_ / "vorlent-app" / "dicom"; }
  // The temporary root, for peers and files that must sit beside the data folder, such as the
  // received/ folders of storescp.
  const TempDir& dir() const { return dir_; }

  // Sends one instruction and returns the answer's data text (without the
  // trailing action), or "<none>" when no frame comes within `limit`.
  std::string run(const std::string& message, std::chrono::milliseconds limit = 30s) {
    // The identifier passed here must come back as the frame's "identifier" (checked below), so
    // the same literal is used in both places.
    handler_("{\"channel\":\"TCPServerChannel\"}", json::parse(message), *tx_);
    std::optional<std::string> frame;
    // Polls the receiving end until one frame arrives or `limit` passes. Only the first frame is
    // read, and any later one stays queued.
    vorlent::testing::eventually([&] { return (frame = rx_->try_recv()).has_value(); }, limit);
    if (!frame) return "<none>";
    json::object f = json::parse(*frame).as_object();
    EXPECT_EQ(f.at("command"), "message");
    EXPECT_EQ(f.at("identifier"), "{\"channel\":\"TCPServerChannel\"}");
    // The answer's data is a JSON string inside the frame, so it is parsed a second time.
    json::object data = json::parse(f.at("data").as_string()).as_object();
    EXPECT_EQ(data.at("action"), "send_via_dicom_action_response");
    // The suffix `,"action":"send_via_dicom_action_response"}` is 43 characters long. Finding it
    // at size minus 43 proves that "action" is the last member of the answer, not just present in
    // it.
    EXPECT_EQ(json::serialize(data).rfind(R"(,"action":"send_via_dicom_action_response"})"),
              json::serialize(data).size() - 43);
    // stable_erase keeps the order of the remaining members, so tests can compare the serialized
    // text exactly, key order included.
    data.stable_erase("action");
    return json::serialize(data);
  }

 private:
  // Members are destroyed in reverse order, so the handler and channel go first and the temporary
  // folder, declared first, is removed last.
  TempDir dir_;
  vorlent::testing::Runtime rt_;
  vorlent::rt::CancellationToken stop_;
  std::shared_ptr<vorlent::broadcaster::AnyCableBroadcaster> lines_ =
      std::make_shared<vorlent::broadcaster::AnyCableBroadcaster>("http://127.0.0.1:9/ingest/logs");
  std::optional<vorlent::rt::Sender<std::string>> tx_;
  std::optional<vorlent::rt::Receiver<std::string>> rx_;
  // Built in the constructor, after XDG_DATA_HOME is set.
  vorlent::ws::InstructionHandler handler_;
};

// Waits until the folder holds an entry and returns the last path the iteration saw. Callers
// remove or separate earlier files so that only the expected one is present. The error_code
// overload lets the loop keep polling while the peer has not yet created the folder.
std::string received_file(const std::filesystem::path& dir) {
  std::string found;
  vorlent::testing::eventually([&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) found = e.path().string();
    return !found.empty();
  });
  return found;
}

}  // namespace

// Runs a C-ECHO, then two C-STOREs whose bulk comes from endpoint spools. Each received data set
// must equal the original byte for byte.
TEST(InstructionsAgainstPeers, EchoAndStoreOnStorescp) {
  Instructions in;
  // storescp's +xa option accepts all supported transfer syntaxes, which the encapsulated JPEG
  // object below needs.
  vorlent::test::Storescp peer(in.dir() / "received", {"+xa", "-aet", "STORESCP"});
  ASSERT_TRUE(vorlent::test::wait_listening(peer.port));
  const std::string dest = destination(peer.address(), "STORESCP");

  // A numeric action_run_id comes back as a number, not as a string.
  EXPECT_EQ(in.run(fmt::format(R"({{"action":"send_via_dicom_action","payload":{{"command":"C-ECHO",)"
                               R"("action_run_id":42,"destination":{}}}}})",
                               dest)),
            R"({"action_run_id":42,"status":"0000","status_class":"success","error":null})");

  // An object whose pixel data went to the bulk, found in an endpoint's spool.
  const SplitObject plain = spooled_image(in.dicom_dir(), "endpoint-1", false);
  // The URL is never asked while the spool has the bulk.
  EXPECT_EQ(in.run(store_message(dest, plain.metadata, R"({"bulk":{"url":"https://127.0.0.1:1/never"}})")),
            stored_answer(plain.instance));
  // Removed after the check, so the next received_file call can only find the JPEG object.
  const std::string received = received_file(in.dir() / "received");
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(vorlent::test::dataset_of_file(received), plain.dataset);
  std::filesystem::remove(received);

  // Encapsulated (JPEG lossless) pixel data travels as it is.
  const SplitObject jpeg = spooled_image(in.dicom_dir(), "endpoint-2", true);
  // The JPEG object is spooled under a second endpoint, so the handler has to find it there rather
  // than under endpoint-1.
  EXPECT_EQ(in.run(store_message(dest, jpeg.metadata)),
            stored_answer(jpeg.instance));
  const std::string received_jpeg = received_file(in.dir() / "received");
  ASSERT_FALSE(received_jpeg.empty());
  EXPECT_EQ(vorlent::test::dataset_of_file(received_jpeg), jpeg.dataset);

  // Nothing stays behind in the staging folder.
  EXPECT_EQ(vorlent::test::files_in(in.dicom_dir() / "outgoing"), 0u);
  // One log line per instruction, in the order they ran. Both stores name the called title, not
  // the host.
  EXPECT_EQ(in.broadcasts(), (std::vector<std::string>{"INFO DICOM C-ECHO to STORESCP answered",
                                                       "INFO DICOM " + plain.instance + " stored on STORESCP with status 0000",
                                                       "INFO DICOM " + jpeg.instance + " stored on STORESCP with status 0000"}));
}

// Every failing C-STORE is still answered, with status null, status_class "failure" and an error
// text. The staging folder stays empty afterwards.
TEST(InstructionsAgainstPeers, StoreFailuresAreAnswered) {
  Instructions in;
  vorlent::test::Storescp peer(in.dir() / "received", {"-aet", "STORESCP"});
  ASSERT_TRUE(vorlent::test::wait_listening(peer.port));
  const std::string dest = destination(peer.address(), "STORESCP");
  TempDir images;
  const SplitObject obj = split_object(vorlent::test::make_image_object(images.path(), false, 64, 64));
  // Answer prefix up to the opening quote of the error text. Each expectation appends the text and
  // the closing `"}`.
  const std::string failed = R"({"action_run_id":"run-store","sop_instance_uid":")" + obj.instance +
                             R"(","status":null,"status_class":"failure","error":")";

  // The object was split but never spooled, and the message carries no bulk URL.
  EXPECT_EQ(in.run(store_message(dest, obj.metadata)),
            failed + R"(the metadata references bulk, but it is not in the spool and no URL was offered"})");
  EXPECT_EQ(in.broadcasts(), std::vector<std::string>{
                                "ERROR DICOM send to 127.0.0.1 (STORESCP) failed: the metadata references bulk, but it "
                                "is not in the spool and no URL was offered"});
  // Bulk is fetched over verified HTTPS only.
  const std::string plain_http =
      in.run(store_message(dest, obj.metadata, R"({"bulk":{"url":"http://127.0.0.1:1/bulk"}})"));
  // rfind with position 0 only matches at the start, so this is a prefix check. The rest of the
  // fetch error is left free.
  EXPECT_EQ(plain_http.rfind(failed + "could not fetch bulk: ", 0), 0u) << plain_http;

  // A study folder named by a UID that tries to leave the spool is made safe.
  json::object tricky = json::parse(obj.metadata).as_object();
  // The metadata now names a study UID with path steps, while the bulk stays the same.
  tricky["0020000D"] = json::object{{"vr", "UI"}, {"Value", json::array{"../../escape"}}};
  // A copy with the same study string, so spool_bulk asks the spool for the same folder that the
  // handler will look in.
  SplitObject escaping = obj;
  escaping.study = "../../escape";
  spool_bulk(in.dicom_dir(), "endpoint-1", escaping);
  // The spool turns "../../escape" into the single folder "_.._escape" under studies/, rather than
  // a path outside endpoint-1.
  EXPECT_TRUE(std::filesystem::exists(in.dicom_dir() / "endpoint-1" / "studies" / "_.._escape"));
  // Succeeds only if the handler's lookup of the tricky UID reaches that same folder.
  EXPECT_EQ(in.run(store_message(dest, json::serialize(tricky))), stored_answer(obj.instance));

  // Overwrites the spooled bulk with bytes that do not decode as a bulk set.
  spool_bulk(in.dicom_dir(), "endpoint-1", obj, "VDBULKS1 damaged");
  const std::string unreadable = in.run(store_message(dest, obj.metadata));
  EXPECT_EQ(unreadable.rfind(failed + "bulk is unreadable: ", 0), 0u) << unreadable;

  // The bulk set lacks the element the metadata references.
  spool_bulk(in.dicom_dir(), "endpoint-1", obj, [] {
    // A well-formed bulk set holding only 00091001. The metadata's BulkDataURI points at 7FE00010
    // (Pixel Data), so the lookup fails by key rather than by decoding.
    vd::codec::BulkSet other;
    other.insert("00091001", vd::codec::BulkValue::Native{{1, 2}});
    const auto b = other.encode();
    return std::string(b.begin(), b.end());
  }());
  EXPECT_EQ(in.run(store_message(dest, obj.metadata)),
            failed + R"(no bulk for 7FE00010: the object's bulk does not contain it"})");

  // split_object added the transfer syntax as 00020010. Without it the object cannot be rebuilt.
  json::object no_ts = json::parse(obj.metadata).as_object();
  no_ts.stable_erase("00020010");
  // Restores a valid bulk, so the missing transfer syntax is the only fault left.
  spool_bulk(in.dicom_dir(), "endpoint-1", obj);
  const std::string unbuilt = in.run(store_message(dest, json::serialize(no_ts)));
  EXPECT_EQ(unbuilt.rfind(failed + "could not rebuild the object: ", 0), 0u) << unbuilt;

  // A called title made only of spaces counts as blank and is refused before any association.
  const std::string blank_called = destination(peer.address(), "  ");
  EXPECT_EQ(in.run(store_message(blank_called, obj.metadata)),
            failed + R"(called AE title: invalid AE title: must not be blank"})");
  // None of the failures above leaves a staged file behind.
  EXPECT_EQ(vorlent::test::files_in(in.dicom_dir() / "outgoing"), 0u);
}

// Calls outbound::handle directly with its own HTTP client and data folder. The bulk is never
// spooled there and can only come from the HTTPS store.
TEST(InstructionsAgainstPeers, StoreFetchesBulkOverVerifiedHttps) {
  // Trusts the test CA before the fake store is created, so the store's certificate verifies.
  vorlent::testing::FakeHttps::trust_test_ca();
  vorlent::testing::FakeHttps store;
  TempDir dir;
  vorlent::test::Storescp peer(dir / "received", {"-aet", "STORESCP"});
  ASSERT_TRUE(vorlent::test::wait_listening(peer.port));
  const std::string dest = destination(peer.address(), "STORESCP");
  // Not in any spool: the bulk comes from the store.
  const SplitObject obj = spooled_image(dir / "elsewhere", "endpoint-1", false);
  const auto bytes = obj.bulk.encode();
  store.put_object("/bulk/1?sig=secret", std::string(bytes.begin(), bytes.end()));
  const std::string failed = R"({"action_run_id":"run-store","sop_instance_uid":")" + obj.instance +
                             R"(","status":null,"status_class":"failure","error":")";
  vorlent::testing::Runtime rt;
  const auto run = [&](const std::string& url, vorlent::net::https::Limits limits = dsend::HttpClient::default_limits()) {
    outbound::Context context{dsend::HttpClient{limits, {}}, dir / "dicom"};
    const std::string message = store_message(dest, obj.metadata, R"({"bulk":{"url":")" + url + R"("}})");
    auto answer = rt.run(outbound::handle(json::parse(message), std::move(context)), 30s);
    return answer ? json::serialize(*answer) : std::string("<none>");
  };

  EXPECT_EQ(run(store.url("/bulk/1?sig=secret")), stored_answer(obj.instance));
  // A single GET: the bulk is fetched once for the store.
  ASSERT_EQ(store.requests().size(), 1u);
  EXPECT_EQ(store.requests()[0].method, "GET");
  const std::string received = received_file(dir / "received");
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(vorlent::test::dataset_of_file(received), obj.dataset);

  // A non-success HTTP status becomes the error text, with its code and reason.
  EXPECT_EQ(run(store.url("/bulk/missing")), failed + R"(could not fetch bulk: the store answered 404 Not Found"})");

  // The body is bounded in size and the transfer in time.
  auto small = dsend::HttpClient::default_limits();
  // A 100-byte limit is smaller than the encoded bulk, so the fetch is cut off.
  small.max_body_bytes = 100;
  const std::string too_large = run(store.url("/bulk/1?sig=secret"), small);
  EXPECT_EQ(too_large.rfind(failed + "could not fetch bulk: ", 0), 0u) << too_large;
  // The store's next answer is scripted to never come. With a 500 ms total limit the fetch ends as
  // "timed out".
  store.script({vorlent::testing::FakeHttps::Answer::none()});
  auto quick = dsend::HttpClient::default_limits();
  quick.total = 500ms;
  EXPECT_EQ(run(store.url("/bulk/1?sig=secret"), quick), failed + R"(could not fetch bulk: timed out"})");

  // A store whose certificate the system does not trust is never read.
  vorlent::testing::FakeHttps untrusted(vorlent::testing::FakeHttps::Certificate::SelfSigned);
  untrusted.put_object("/bulk/1", std::string(bytes.begin(), bytes.end()));
  const std::string refused = run(untrusted.url("/bulk/1"));
  EXPECT_EQ(refused.rfind(failed + "could not fetch bulk: ", 0), 0u) << refused;
  // No request is recorded, because the refusal happens before any HTTP request is sent.
  EXPECT_EQ(untrusted.requests().size(), 0u);

  // Checked under dir/dicom, the Context's data folder.
  EXPECT_EQ(vorlent::test::files_in(dir / "dicom" / "outgoing"), 0u);
}

// An object far larger than what a C-STORE instruction holds in memory (a few
// MiB of buffers) arrives whole, byte for byte: its bulk fetched or from the
// spool, its data set in its own syntax or re-encoded for a peer that takes
// only Implicit VR Little Endian.
TEST(InstructionsAgainstPeers, ALargeObjectArrivesByteForByte) {
  // One object larger than 40 MB is stored twice. The first time its bulk is fetched over HTTPS
  // and goes to a bit-preserving peer. The second time it comes from the spool and goes to a peer
  // that accepts only implicit VR.
  vorlent::testing::FakeHttps::trust_test_ca();
  vorlent::testing::FakeHttps store;
  Instructions in;
  TempDir images;
  // 3700 by 3700 pixels gives a data set over 40,000,000 bytes, as the assertion checks. That is
  // far beyond the instruction's in-memory buffers.
  const SplitObject obj = split_object(vorlent::test::make_image_object(images.path(), false, 3700, 3700));
  ASSERT_GT(obj.dataset.size(), 40'000'000u);
  const auto bulk = obj.bulk.encode();
  store.put_object("/bulk/large", std::string(bulk.begin(), bulk.end()));
  // +B makes storescp write the data set as received, so the file can be compared byte for byte.
  // +xi restricts the second peer to Implicit VR Little Endian.
  vorlent::test::Storescp peer(in.dir() / "explicit", {"+B", "-aet", "STORESCP"});
  vorlent::test::Storescp implicit_peer(in.dir() / "implicit", {"+B", "+xi", "-aet", "STORESCP"});
  ASSERT_TRUE(vorlent::test::wait_listening(peer.port));
  ASSERT_TRUE(vorlent::test::wait_listening(implicit_peer.port));

  const std::string fetched = R"({"bulk":{"url":")" + store.url("/bulk/large") + R"("}})";
  // The association timeout is raised to 120 s and the wait for the answer to 180 s, for the size
  // of the object.
  EXPECT_EQ(in.run(store_message(destination(peer.address(), "STORESCP", 120), obj.metadata, fetched), 180s),
            stored_answer(obj.instance));
  // EXPECT_TRUE around == is used instead of EXPECT_EQ, which would print both 40 MB values if
  // they differed.
  EXPECT_TRUE(vorlent::test::dataset_of_file(received_file(in.dir() / "explicit")) == obj.dataset);

  // The second send has no bulk URL, so the bulk must come from endpoint-1's spool.
  spool_bulk(in.dicom_dir(), "endpoint-1", obj);
  EXPECT_EQ(in.run(store_message(destination(implicit_peer.address(), "STORESCP", 120), obj.metadata), 180s),
            stored_answer(obj.instance));
  // Expected bytes for the implicit peer: the original data set is decoded in the syntax named in
  // the metadata's 00020010, then re-encoded as Implicit VR Little Endian.
  const auto ts = dsend::read_tag(obj.metadata, "00020010");
  ASSERT_TRUE(ts.has_value());
  auto original = vd::decode_dataset(obj.dataset, *ts);
  ASSERT_TRUE(original.has_value());
  const auto implicit = vd::encode_dataset(**original, "1.2.840.10008.1.2");
  ASSERT_TRUE(implicit.has_value());
  EXPECT_TRUE(vorlent::test::dataset_of_file(received_file(in.dir() / "implicit")) == *implicit);
  EXPECT_EQ(vorlent::test::files_in(in.dicom_dir() / "outgoing"), 0u);
}

// The metadata is read once for the whole instruction; the failures keep the
// texts that reading it step by step gave.
TEST(InstructionsAgainstPeers, StoreFailureTextsAreThoseOfEachStep) {
  Instructions in;
  // Port 1 has no peer. Every failure here happens before any connection is tried.
  const std::string dest = destination("127.0.0.1:1", "STORESCP");
  TempDir images;
  const SplitObject obj = split_object(vorlent::test::make_image_object(images.path(), false, 64, 64));
  // sop is raw JSON text, either "null" or an already quoted UID. The error is serialized as a
  // JSON string, so any quotes or backslashes in it are escaped as the handler escapes them.
  const auto failed = [](const std::string& sop, const std::string& error) {
    return R"({"action_run_id":"run-store","sop_instance_uid":)" + sop +
           R"(,"status":null,"status_class":"failure","error":)" + json::serialize(json::value(error)) + "}";
  };
  // Computes the expected text by calling assemble_to_file directly with the same metadata and no
  // bulk. The handler's single read of the metadata must give the same message as this step does.
  const auto rebuild_fault = [&](const std::string& metadata) {
    auto r = vd::codec::assemble_to_file(vd::codec::AssembleInput{metadata, {}, ""}, images / "x.dcm");
    EXPECT_FALSE(r.has_value());
    return "could not rebuild the object: " + (r ? std::string() : r.error().to_string());
  };
  // Half of the metadata is not valid JSON, so no SOP Instance UID can be read and the answer
  // carries null.
  const std::string not_json = obj.metadata.substr(0, obj.metadata.size() / 2);
  EXPECT_EQ(in.run(store_message(dest, not_json)), failed("null", rebuild_fault(not_json)));
  // Valid JSON, but an array rather than an object.
  EXPECT_EQ(in.run(store_message(dest, "[1]")), failed("null", rebuild_fault("[1]")));

  const auto bytes = obj.bulk.encode();
  // The first half of the encoded bulk, spooled where the handler looks.
  const std::string cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
  spool_bulk(in.dicom_dir(), "endpoint-1", obj, cut);
  // Decoding the same half here gives the exact error text the answer must contain.
  const auto undecodable = vd::codec::BulkSet::decode(std::span(bytes.data(), bytes.size() / 2));
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_EQ(in.run(store_message(dest, obj.metadata)),
            failed('"' + obj.instance + '"', "bulk is unreadable: " + undecodable.error().to_string()));
  EXPECT_EQ(vorlent::test::files_in(in.dicom_dir() / "outgoing"), 0u);
}

// A large C-STORE never holds up the thread the instructions came on (the cloud link's):
// its reading, rebuilding and encoding run elsewhere, so a timer there keeps its pace.
TEST(InstructionsAgainstPeers, ALargeStoreLeavesTheLinksThreadFree) {
  TempDir dir;
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  const auto dicom_dir = dir / "vorlent-app" / "dicom";
  vorlent::test::Storescp peer(dir / "received", {"-aet", "STORESCP"});
  ASSERT_TRUE(vorlent::test::wait_listening(peer.port));
  TempDir images;
  // A 4000 by 4000 image is large enough that rebuilding it takes seconds when done on one thread.
  const SplitObject large = split_object(vorlent::test::make_image_object(images.path(), false, 4000, 4000));
  spool_bulk(dicom_dir, "endpoint-1", large);

  // The pool is made the process's workers before the handler runs, so the handler can hand work
  // to it instead of keeping it on the link's executor.
  vorlent::rt::Workers workers(2);
  vorlent::rt::set_process_workers(&workers);
  workers.start();
  auto link = workers.context(0).get_executor();
  // No stop token is passed here, unlike in the Instructions fixture.
  auto handler = outbound::instruction_handler(link);
  auto [tx, rx] = vorlent::rt::unbounded_channel<std::string>();

  // The link's thread: a 10 ms timer that notes the longest time between its ticks.
  std::atomic<bool> ticking{true};
  std::atomic<std::int64_t> longest_ms{0};
  // The future lets the test wait for the coroutine to finish after ticking is cleared.
  auto ticker = boost::asio::co_spawn(
      link,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        auto last = std::chrono::steady_clock::now();
        while (ticking) {
          timer.expires_after(10ms);
          co_await timer.async_wait(boost::asio::use_awaitable);
          const auto now = std::chrono::steady_clock::now();
          const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
          // Only this coroutine writes longest_ms, so the separate read and store cannot race with
          // another writer.
          if (gap > longest_ms) longest_ms = gap;
          last = now;
        }
      },
      boost::asio::use_future);
  // The instruction is posted so the handler is called on the link's thread, as the cloud link
  // would call it. The message is parsed beforehand and captured by value.
  boost::asio::post(link, [&, message = json::parse(store_message(destination(peer.address(), "STORESCP"), large.metadata))] {
    handler("{\"channel\":\"TCPServerChannel\"}", message, tx);
  });
  std::optional<std::string> frame;
  vorlent::testing::eventually([&] { return (frame = rx.try_recv()).has_value(); }, 60s);
  // Order matters. Ticking is cleared first, then ticker.get() waits for the last tick, which
  // needs the workers still running. Only then are the workers stopped and the process pointer
  // cleared.
  ticking = false;
  ticker.get();
  workers.stop();
  vorlent::rt::set_process_workers(nullptr);
  ASSERT_TRUE(frame.has_value());
  // The frame is raw text with its data embedded as a JSON string, so the quotes inside it appear
  // escaped.
  EXPECT_NE(frame->find(R"(\"status\":\"0000\")"), std::string::npos) << *frame;
  // Rebuilding the 48 MB object on that thread held it for seconds.
  EXPECT_LT(longest_ms.load(), 1000) << "the link's thread was held up";
}

// The acceptor listens but never accepts, so the TCP connection succeeds while no association
// answer ever comes. The one-second timeout then ends the C-ECHO.
TEST(InstructionsAgainstPeers, EchoTimesOutAgainstASilentPeer) {
  Instructions in;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string address = fmt::format("127.0.0.1:{}", silent.local_endpoint().port());
  // The message has neither a top-level action nor an action_run_id. The handler still answers,
  // with action_run_id null.
  EXPECT_EQ(in.run(fmt::format(R"({{"payload":{{"command":"C-ECHO","destination":{}}}}})",
                               destination(address, "SILENT", 1))),
            R"({"action_run_id":null,"status":null,"status_class":"failure","error":"C-ECHO timed out"})");
}

// The stop comes while a C-ECHO with a 60 s timeout is waiting on a peer that never answers. The
// instruction must end without sending any answer frame.
TEST(InstructionsAgainstPeers, AProcessStopEndsRunningInstructionsWithoutAnswer) {
  Instructions in;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string address = fmt::format("127.0.0.1:{}", silent.local_endpoint().port());
  // Accepting proves the association attempt reached the peer before stop() is called. Reading
  // until EOF proves the instruction closed its connection.
  std::thread stopper([&] {
    boost::asio::ip::tcp::socket peer(io);
    silent.accept(peer);
    in.stop();
    // The association's connection goes with the instruction.
    char byte;
    boost::system::error_code ec;
    while (!ec) peer.read_some(boost::asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, boost::asio::error::eof);
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(in.run(fmt::format(R"({{"payload":{{"command":"C-ECHO","destination":{}}}}})",
                               destination(address, "SILENT", 60)),
                   3s),
            "<none>");
  stopper.join();
  // Well under the echo's 60 s timeout, so the stop, not the timeout, ended the instruction.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// dcmqrscp is the archive and knows DEST as the receiving TestScp's port. Two objects are stored
// into it, then found and moved back through instructions.
TEST(InstructionsAgainstPeers, FindAndMoveOnDcmqrscp) {
  namespace registry = vd::roles::move_registry;
  Instructions in;
  TempDir dest_dir;
  // The receiving SCP answers as DEST and spools what it gets under dest_dir, so its reporter can
  // show the move originator of each object.
  auto settings = std::make_shared<vd::assoc::ScpSettings>(*vd::AeTitle::parse("DEST"));
  vd::assoc::ScpServices services;
  services.settings = settings;
  services.spool = *vd::spool::Spool::open(dest_dir / "spool");
  vorlent::test::TestScp receiver(services);
  vorlent::test::Dcmqrscp archive(in.dir() / "archive", {{"DEST", receiver.port()}});
  ASSERT_TRUE(vorlent::test::wait_listening(archive.port));
  const std::string dest = destination(archive.address(), "QRSCP");

  TempDir files;
  // Two secondary capture instances in study 1.2.9 and series 1.2.9.1.
  for (const char* instance : {"1.2.9.1.1", "1.2.9.1.2"}) {
    auto file = vorlent::test::make_dicom_file(files.path(), std::string(instance) + ".dcm",
                                               vorlent::test::secondary_capture_dump("1.2.9", "1.2.9.1", instance));
    const SplitObject obj = split_object(file);
    // These small objects have no value over the 4096-byte threshold, so the metadata alone is
    // enough for the store.
    ASSERT_TRUE(obj.bulk.empty());
    ASSERT_NE(in.run(store_message(dest, obj.metadata)).find(R"("status":"0000")"), std::string::npos);
  }

  const std::string find = in.run(fmt::format(
      R"({{"payload":{{"command":"C-FIND","action_run_id":"run-find","destination":{},"identifier":{}}}}})", dest,
      json::serialize(json::value(query_json("STUDY", "")))));
  const json::object found = json::parse(find).as_object();
  EXPECT_EQ(json::serialize(found.at("action_run_id")), R"("run-find")");
  EXPECT_EQ(found.at("status"), "0000");
  EXPECT_TRUE(found.at("error").is_null());
  ASSERT_EQ(found.at("matches").as_array().size(), 1u);
  const auto& match = found.at("matches").as_array()[0].as_object();
  EXPECT_EQ(json::serialize(match.at("0020000D")), R"({"vr":"UI","Value":["1.2.9"]})");
  EXPECT_EQ(json::serialize(match.at("00100010")), R"({"vr":"PN","Value":[{"Alphabetic":"DOE^JOHN"}]})");
  // The C-FIND answer's members come in this fixed order, with matches before error.
  EXPECT_EQ(std::vector<std::string>({"action_run_id", "status", "matches", "error"}), [&] {
    std::vector<std::string> keys;
    for (const auto& m : found) keys.emplace_back(m.key());
    return keys;
  }());

  // The move's ticket names our calling title and the Message ID it sent;
  // it is gone once the move has ended.
  const std::uint16_t before = vorlent::dicom::moves::Ticket::open("probe", "X", std::nullopt).message_id();
  EXPECT_EQ(in.run(fmt::format(R"({{"payload":{{"command":"C-MOVE","action_run_id":"run-move","destination":{},)"
                               R"("move_destination":"DEST","identifier":{}}}}})",
                               dest, json::serialize(json::value(query_json("STUDY", "1.2.9"))))),
            R"({"action_run_id":"run-move","status":"0000","status_class":"success","completed":2,"failed":0,"error":null})");
  // The move's ticket is removed from the global registry once the move ends.
  EXPECT_EQ(registry::MoveRegistry::global().size(), 0u);
  EXPECT_EQ(in.broadcasts(), (std::vector<std::string>{"INFO DICOM 1.2.9.1.1 stored on QRSCP with status 0000",
                                                       "INFO DICOM 1.2.9.1.2 stored on QRSCP with status 0000",
                                                       "INFO DICOM query returned 1 match(es)",
                                                       "INFO DICOM C-MOVE to DEST: 2 completed, 0 failed"}));
  ASSERT_TRUE(vorlent::testing::eventually([&] { return receiver.reporter().objects().size() == 2; }));
  for (const auto& obj : receiver.reporter().objects()) {
    EXPECT_EQ(obj.move_originator, "VORLENT");
    // Each moved object names VORLENT, the calling title from destination(), and the move's
    // Message ID as its originator.
    EXPECT_EQ(obj.move_originator_message_id, static_cast<std::uint16_t>(before + 1));
  }

  // A number as action_run_id opens no ticket: Message ID 1, the number copied.
  EXPECT_EQ(in.run(fmt::format(R"({{"payload":{{"command":"C-MOVE","action_run_id":42,"destination":{},)"
                               R"("move_destination":"DEST","identifier":{}}}}})",
                               dest, json::serialize(json::value(query_json("STUDY", "1.2.9"))))),
            R"({"action_run_id":42,"status":"0000","status_class":"success","completed":2,"failed":0,"error":null})");
  // Two more objects arrive, and the fourth one, from this move, carries Message ID 1.
  ASSERT_TRUE(vorlent::testing::eventually([&] { return receiver.reporter().objects().size() == 4; }));
  EXPECT_EQ(receiver.reporter().objects()[3].move_originator_message_id, 1);

  // A destination the archive does not know.
  const std::string unknown = in.run(fmt::format(
      R"({{"payload":{{"command":"C-MOVE","action_run_id":"run-x","destination":{},"move_destination":"NOWHERE",)"
      R"("identifier":{}}}}})",
      dest, json::serialize(json::value(query_json("STUDY", "1.2.9")))));
  // Only the shape of the refusal is checked, since its status code and text come from the
  // archive.
  const json::object refused = json::parse(unknown).as_object();
  EXPECT_EQ(refused.at("status_class"), "failure") << unknown;
  EXPECT_NE(refused.at("status"), "0000") << unknown;
  EXPECT_TRUE(refused.at("error").is_string()) << unknown;
  // The refused move also leaves no ticket behind.
  EXPECT_EQ(registry::MoveRegistry::global().size(), 0u);
}

// The same four commands against Orthanc. Orthanc moves to a storescp that answers as DEST.
TEST(InstructionsAgainstPeers, EchoStoreFindAndMoveOnOrthanc) {
  Instructions in;
  vorlent::test::Storescp moved_to(in.dir() / "moved", {"-aet", "DEST"});
  vorlent::test::Orthanc orthanc(in.dir() / "orthanc", {{"DEST", moved_to.port}});
  // Orthanc gets 20 s to start, and its error output is printed if it does not listen in time.
  ASSERT_TRUE(vorlent::test::wait_listening(orthanc.port, 20s)) << orthanc.process.err();
  ASSERT_TRUE(vorlent::test::wait_listening(moved_to.port));
  const std::string dest = destination(orthanc.address(), "ORTHANC");

  EXPECT_EQ(in.run(fmt::format(R"({{"payload":{{"command":"C-ECHO","action_run_id":"e","destination":{}}}}})", dest)),
            R"({"action_run_id":"e","status":"0000","status_class":"success","error":null})");

  const SplitObject obj = spooled_image(in.dicom_dir(), "endpoint-1", false);
  EXPECT_EQ(in.run(store_message(dest, obj.metadata)),
            stored_answer(obj.instance));

  const std::string find = in.run(fmt::format(
      R"({{"payload":{{"command":"C-FIND","destination":{},"identifier":{}}}}})", dest,
      json::serialize(json::value(query_json("STUDY", obj.study)))));
  const json::object found = json::parse(find).as_object();
  // The message carries no action_run_id, so the answer's is null.
  EXPECT_TRUE(found.at("action_run_id").is_null());
  ASSERT_EQ(found.at("matches").as_array().size(), 1u) << find;
  EXPECT_EQ(json::serialize(found.at("matches").as_array()[0].at("0020000D")),
            fmt::format(R"({{"vr":"UI","Value":["{}"]}})", obj.study));

  EXPECT_EQ(in.run(fmt::format(R"({{"payload":{{"command":"C-MOVE","action_run_id":"m","destination":{},)"
                               R"("move_destination":"DEST","identifier":{}}}}})",
                               dest, json::serialize(json::value(query_json("STUDY", obj.study))))),
            R"({"action_run_id":"m","status":"0000","status_class":"success","completed":1,"failed":0,"error":null})");
  const std::string received = received_file(in.dir() / "moved");
  ASSERT_FALSE(received.empty());
  // The moved file is loaded to check that its SOP Instance UID is the one stored earlier.
  DcmFileFormat ff;
  ASSERT_TRUE(ff.loadFile(received.c_str()).good());
  OFString instance;
  ff.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, instance);
  EXPECT_EQ(instance.c_str(), obj.instance);
}
