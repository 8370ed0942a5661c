// A DICOM endpoint started in-process on a local backend, with DCMTK's tools as devices:
// objects stored byte-exact under studies/<study>/<series>/, the association lines of the
// endpoint log, refusals by the endpoint's settings, a load-balancer probe, the connection
// limit, a stop in the middle of a transfer, and the supervisor's C-ECHO health check.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broadcaster.hpp"
#include "dicom/install.hpp"
#include "dicom/server.hpp"
#include "logging.hpp"
#include "supervisor/healthcheck.hpp"
#include "support/dicom_scp.hpp"
#include "support/eventually.hpp"
#include "support/pending_journal.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "vorlent-dicom/ae.hpp"
#include "vorlent-dicom/roles/echo_scu.hpp"
#include "vorlent-dicom/roles/scu.hpp"

namespace {

namespace asio = boost::asio;
namespace vd = vorlent_dicom;
using asio::ip::tcp;
using namespace std::chrono_literals;
using vorlent::test::TempDir;

// The study UID of every object in this file. stored() builds paths under it.
constexpr const char* kStudy = "1.2.826.0.1.3680043.10.7731.900";

// One running DICOM endpoint "Imaging" (id dcm-1) whose spool is in its own folder; its log
// lines are kept by the logger's broadcaster.
class Endpoint {
 public:
  // `before_start` may prepare the spool's folder.
  explicit Endpoint(boost::json::object dicom = {}, boost::json::object extra = {},
                    const std::function<void(const std::filesystem::path&)>& before_start = {}) {
    // before_start runs before the config and the endpoint exist, so it can plant files in the
    // spool folder that the start then meets.
    if (before_start) before_start(dir / "spool");
    // The AE title defaults to VORLENT only when the test's dicom block has none.
    // storage_directory is always replaced by this test's folder.
    if (!dicom.contains("ae_title")) dicom["ae_title"] = "VORLENT";
    dicom["storage_directory"] = (dir / "spool").string();
    boost::json::object o{{"id", "dcm-1"}, {"name", "Imaging"}, {"format", "dicom"}, {"receiving_tcp_server_port", 0},
                          {"tcp_nodelay", "enabled"}, {"dicom", dicom}};
    // Keys in `extra` overwrite top-level ones such as max_concurrent_connections. Port 0 lets the
    // system choose a port.
    for (const auto& [k, v] : extra) o[k] = v;
    auto cfg = vorlent::config::EndpointConfig::from_json(boost::json::value(o));
    // A config or start error throws with its text, so a test whose endpoint cannot start fails at
    // construction.
    if (!cfg) throw std::runtime_error(cfg.error().to_string());
    // The logger writes into `sink`, and log() reads the lines back through take_all.
    auto logger = std::make_shared<const vorlent::logging::Logger>(sink);
    auto started =
        rt.run(vorlent::dicom::server::start_endpoint(std::move(*cfg), vorlent::backend::Backend::local(), logger));
    if (!started) throw std::runtime_error(started.error().to_string());
    server.emplace(std::move(*started));
  }
  ~Endpoint() { stop(); }

  // stop moves the server out and runs its stop to completion. Once `server` is empty, later
  // calls, including the destructor's, do nothing.
  void stop() {
    if (server) rt.run(vorlent::server::EndpointServer::stop(std::move(*server)));
    server.reset();
  }
  // After stop, this returns stopped_port, which tests set beforehand to keep the old number.
  unsigned short port() const { return server ? server->port() : stopped_port; }
  std::string port_text() const { return std::to_string(port()); }

  std::string log() {
    // take_all hands lines out once, so they are kept in `all`. Every search then sees the whole
    // log so far, not just lines added since the last call.
    for (auto& l : sink->take_all()) all += l + "\n";
    return all;
  }
  std::size_t count(const std::string& text) {
    const std::string out = log();
    std::size_t n = 0;
    // Counts non-overlapping matches, resuming past each one. For example, "aa" in "aaaa" counts
    // 2.
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
    return n;
  }
  bool logged(const std::string& text, std::chrono::milliseconds limit = 10s) {
    // Polls count() until the text appears or the limit, 10 s by default, passes.
    return vorlent::testing::eventually([&] { return count(text) > 0; }, limit);
  }

  // A Secondary Capture object of the test study in this endpoint's folder.
  std::filesystem::path object(const std::string& series, const std::string& instance) {
    // The file is written in the test folder's root, outside the spool, and is the source the
    // stored copy is compared against.
    return vorlent::test::make_dicom_file(dir.path(), instance + ".dcm",
                                          vorlent::test::secondary_capture_dump(kStudy, series, instance));
  }
  std::filesystem::path stored(const std::string& series, const std::string& instance) const {
    return dir / "spool" / "studies" / kStudy / series / (instance + ".dcm");
  }

  TempDir dir;
  vorlent::testing::Runtime rt;
  std::shared_ptr<vorlent::broadcaster::AnyCableBroadcaster> sink =
      std::make_shared<vorlent::broadcaster::AnyCableBroadcaster>("http://127.0.0.1:9/ingest");
  std::optional<vorlent::server::EndpointServer> server;
  unsigned short stopped_port = 0;
  std::string all;
};

// The output pointer may be null when a test needs only the exit status.
int tool(const std::vector<std::string>& argv, std::string* out = nullptr) {
  return vorlent::test::run_tool(argv, out, std::chrono::seconds(30));
}

TEST(DicomEndpoint, StoresObjectsByteExactAndLogsTheAssociation) {
  // A limit of 0 counts as unset: devices are served.
  Endpoint ep({}, {{"max_concurrent_connections", 0}});
  // The start line appears exactly once and carries [client=empty] because it belongs to no
  // connection.
  EXPECT_EQ(ep.count(fmt::format("| INFO     | Starting DICOM SCP on port {} for endpoint 'Imaging' (AE VORLENT, max PDU "
                                 "16384, spool {}) | [client=empty]",
                                 ep.port(), (ep.dir / "spool").string())),
            1u)
      << ep.log();

  std::string out;
  ASSERT_EQ(tool({"echoscu", "-aet", "MODALITY", "-aec", "VORLENT", "127.0.0.1", ep.port_text()}, &out), 0) << out;
  EXPECT_TRUE(ep.logged("| DEBUG    | C-ECHO answered |"));

  // Two series of one study on one association.
  const std::vector<std::pair<std::string, std::string>> objects = {
      {"1.2.826.0.1.3680043.10.7731.900.1", "1.2.826.0.1.3680043.10.7731.900.1.1"},
      {"1.2.826.0.1.3680043.10.7731.900.1", "1.2.826.0.1.3680043.10.7731.900.1.2"},
      {"1.2.826.0.1.3680043.10.7731.900.2", "1.2.826.0.1.3680043.10.7731.900.2.1"},
  };
  // All three files on one storescu command travel on one association.
  std::vector<std::string> args = {"storescu", "-aet", "MODALITY", "-aec", "VORLENT", "127.0.0.1", ep.port_text()};
  for (const auto& [series, instance] : objects) args.push_back(ep.object(series, instance).string());
  ASSERT_EQ(tool(args, &out), 0) << out;
  ASSERT_TRUE(ep.logged("DICOM association released: 3 object(s), ")) << ep.log();

  for (const auto& [series, instance] : objects) {
    SCOPED_TRACE(instance);
    const auto stored = ep.stored(series, instance);
    ASSERT_TRUE(std::filesystem::exists(stored)) << ep.log();
    EXPECT_EQ(vorlent::test::dataset_of_file(stored), vorlent::test::dataset_of_file(ep.dir / (instance + ".dcm")));
    const auto bytes = std::filesystem::file_size(stored);
    // Each stored object logs one DEBUG line whose byte count equals the stored file's size on
    // disk.
    EXPECT_EQ(ep.count(fmt::format("| DEBUG    | C-STORE stored study={} sop={} ts=1.2.840.10008.1.2.1 {} bytes |",
                                   kStudy, instance, bytes)),
              1u)
        << ep.log();
  }
  // The echo's association writes its end after echoscu has its answer: it is waited for.
  EXPECT_TRUE(vorlent::testing::eventually([&] { return ep.count(" 0 failure(s), 0 warning(s) |") >= 2; }))
      << ep.log();
  // Two associations, the echo's and the store's, each log one request line, one accept line and
  // an end with no failures.
  EXPECT_EQ(ep.count("| INFO     | DICOM association requested by MODALITY (called AE VORLENT) |"), 2u);
  EXPECT_EQ(ep.count("DICOM association accepted: max PDU "), 2u);
  EXPECT_EQ(ep.count(" 0 failure(s), 0 warning(s) |"), 2u);
  EXPECT_EQ(ep.count("failed"), 0u) << ep.log();
  // Once both associations have ended, no regular file is left anywhere under incoming.
  for (const auto& e : std::filesystem::recursive_directory_iterator(ep.dir / "spool" / "incoming")) {
    EXPECT_FALSE(e.is_regular_file()) << "left behind: " << e.path();
  }
}

TEST(DicomEndpoint, RefusalsByTheEndpointSettings) {
  struct Case {
    const char* name;
    boost::json::object dicom;
    std::vector<std::string> lines;  // in the endpoint log, in this order
    std::vector<std::string> absent;
  };
  // There are three cases. An object over 100 bytes is refused with 0xA700, yet the association is
  // released normally. A calling AE outside the list is rejected before any "requested" line. A
  // SOP class outside the list leaves storescu no context, and it aborts.
  const std::vector<Case> cases = {
      {"an object above max_upload_bytes is refused and the association goes on",
       {{"max_upload_bytes", 100}},
       {"| INFO     | DICOM association requested by MODALITY (called AE VORLENT) |",
        "| WARNING  | C-STORE refused sop=1.2.826.0.1.3680043.10.7731.900.1.1 status=0xA700: object too large: ",
        " exceeds the 100 byte limit |",
        "| INFO     | DICOM association released: 1 object(s), 0 bytes in "},
       {"C-STORE stored", "DICOM association failed", "aborted"}},
      {"a calling AE title outside accepted_calling_ae_titles",
       {{"accepted_calling_ae_titles", boost::json::array{"CT1", "MR1"}}},
       {"| ERROR    | DICOM association failed: association rejected (result=1 source=1 reason=3) | [client=127.0.0.1:"},
       {"DICOM association requested", "C-STORE stored"}},
      {"a SOP class outside accepted_sop_classes",
       {{"accepted_sop_classes", boost::json::array{"1.2.840.10008.5.1.4.1.1.2"}}},
       // storescu finds no context for its object and gives up.
       {"| INFO     | DICOM association requested by MODALITY (called AE VORLENT) |",
        "| INFO     | DICOM association accepted: max PDU 16384, 2/128 presentation contexts |",
        "| INFO     | DICOM association aborted after 0 object(s): peer aborted |"},
       {"C-STORE stored", "DICOM association failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint ep(c.dicom);
    const auto file = ep.object("1.2.826.0.1.3680043.10.7731.900.1", "1.2.826.0.1.3680043.10.7731.900.1.1");
    std::string out;
    tool({"storescu", "-aet", "MODALITY", "-aec", "VORLENT", "127.0.0.1", ep.port_text(), file.string()}, &out);
    // The test waits for the last expected line, then finds each line at or after the previous
    // match, which proves their order.
    ASSERT_TRUE(ep.logged(c.lines.back())) << ep.log() << out;
    const std::string log = ep.log();
    std::size_t at = 0;
    for (const auto& line : c.lines) {
      const auto found = log.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << "\n" << log;
      at = found;
    }
    for (const auto& text : c.absent) EXPECT_EQ(log.find(text), std::string::npos) << text << "\n" << log;
    // In no case may the object reach the study folder.
    EXPECT_FALSE(std::filesystem::exists(ep.stored("1.2.826.0.1.3680043.10.7731.900.1",
                                                   "1.2.826.0.1.3680043.10.7731.900.1.1")));
  }
}

// A raw TCP connection to the endpoint that sends nothing (and that the DCMTK tools this
// test runs do not inherit: closing it here closes it).
struct RawConnection {
  asio::io_context io;
  tcp::socket socket{io};
  explicit RawConnection(unsigned short port) {
    // connect throws boost::system::system_error when the connection is refused, which the stop
    // test relies on.
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  }
};

// A connection closed without sending bytes, whether at once or after 300 ms, gives only the DEBUG
// probe line: no association and no error.
TEST(DicomEndpoint, ProbeThatConnectsAndClosesGivesOnlyTheDebugLine) {
  Endpoint ep;
  { RawConnection probe(ep.port()); }
  // Also a probe that waits a moment before it closes (the endpoint waits for its first bytes).
  {
    RawConnection slow(ep.port());
    std::this_thread::sleep_for(300ms);
  }
  const std::string line =
      "| DEBUG    | Connection closed by client before sending any data (load balancer probe) | [client=127.0.0.1:";
  ASSERT_TRUE(vorlent::testing::eventually([&] { return ep.count(line) == 2; })) << ep.log();
  // The pause gives a late association or error line time to appear before the counts that must be
  // zero.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ep.count("DICOM association"), 0u) << ep.log();
  EXPECT_EQ(ep.count("| ERROR    |"), 0u) << ep.log();
}

TEST(DicomEndpoint, ConnectionLimitHoldsAThirdAssociation) {
  // The limit is 2. Two raw connections hold both places although they send nothing, and echoscu
  // runs asynchronously because it blocks until it is served.
  Endpoint ep({}, {{"max_concurrent_connections", 2}});
  auto first = std::make_unique<RawConnection>(ep.port());
  RawConnection second(ep.port());
  auto echo = std::async(std::launch::async, [&] {
    return tool({"echoscu", "-aet", "THIRD", "-aec", "VORLENT", "127.0.0.1", ep.port_text()});
  });
  // Accepted by the system, but no association while two connections hold the places.
  EXPECT_EQ(echo.wait_for(700ms), std::future_status::timeout);
  EXPECT_EQ(ep.count("requested by THIRD"), 0u);
  // `first` is a unique_ptr so that it can be closed here, mid-test.
  first.reset();  // one place frees up
  ASSERT_EQ(echo.wait_for(20s), std::future_status::ready) << ep.log();
  EXPECT_EQ(echo.get(), 0);
  EXPECT_TRUE(ep.logged("DICOM association requested by THIRD (called AE VORLENT)"));
}

TEST(DicomEndpoint, StoppingInTheMiddleOfATransferLogsNoFailure) {
  Endpoint ep;
  vd::assoc::RequestOptions o;
  o.calling_ae = "MODALITY";
  o.called_ae = "VORLENT";
  // The test speaks DICOM through the library's own association with one presentation context, so
  // it can send a command and then never send the data set.
  o.contexts.push_back({1, "1.2.840.10008.5.1.4.1.1.7", {"1.2.840.10008.1.2.1"}});
  const std::string address = "127.0.0.1:" + ep.port_text();
  vorlent::testing::Runtime peer;
  auto a = peer.run(vd::assoc::Association::request(address, o));
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  // A C-STORE whose data set never comes: the SCP waits in the middle of the object.
  const auto rq = vd::dimse::CommandSet()
                      .with_uid(vd::dimse::tag::kAffectedSopClassUid, "1.2.840.10008.5.1.4.1.1.7")
                      .with_u16(vd::dimse::tag::kCommandField, 0x0001)
                      .with_u16(vd::dimse::tag::kMessageId, 1)
                      .with_u16(vd::dimse::tag::kCommandDataSetType, 0x0000)
                      .with_uid(vd::dimse::tag::kAffectedSopInstanceUid, "1.2.3.4");
  auto sent = peer.run(vd::roles::scu::send_command(*a, rq, 1));
  ASSERT_TRUE(sent.has_value());
  ASSERT_TRUE(ep.logged("DICOM association accepted"));
  // The pause lets the SCP read the command and start waiting for the data set before the endpoint
  // is stopped.
  std::this_thread::sleep_for(100ms);

  // The port is kept before stop, since port() would report stopped_port afterwards.
  ep.stopped_port = ep.port();
  ep.stop();
  // The connection just closes.
  auto pdu = peer.run(a->read_pdu());
  // The next read fails with the connection closed by peer: the endpoint sends no PDU before
  // closing.
  ASSERT_FALSE(pdu.has_value());
  EXPECT_EQ(pdu.error().to_string(), "malformed PDU: connection closed by peer");
  std::this_thread::sleep_for(100ms);
  // A stop during a transfer must log neither a failure nor an abort.
  EXPECT_EQ(ep.count("failed"), 0u) << ep.log();
  EXPECT_EQ(ep.count("aborted"), 0u) << ep.log();
  // The listener is closed with the endpoint.
  boost::system::error_code ec;
  RawConnection* late = nullptr;
  try {
    // A raw pointer is used because the constructor throws on refusal. If it did connect, `ec`
    // stays clear and the expectation fails.
    late = new RawConnection(ep.stopped_port);
  } catch (const boost::system::system_error& e) {
    ec = e.code();
  }
  delete late;
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST(DicomEndpoint, SupervisorHealthCheckIsACEchoFromVorlentHc) {
  Endpoint ep;
  // The DICOM check is installed on the runtime's executor before check_endpoint is called.
  vorlent::dicom::install(ep.rt.io.get_executor());
  vorlent::ws::EndpointSummary summary;
  summary.id = "dcm-1";
  summary.format = "dicom";
  summary.receiving_tcp_server_port = ep.port();
  // With format "dicom", the health check is a C-ECHO whose log line shows VORLENT-HC as both
  // calling and called AE.
  auto ok = ep.rt.run(vorlent::supervisor::check_endpoint(summary, true));
  EXPECT_TRUE(ok.success) << ok.error.value_or("");
  EXPECT_TRUE(ep.logged("| INFO     | DICOM association requested by VORLENT-HC (called AE VORLENT-HC) |"));
  EXPECT_TRUE(ep.logged("| DEBUG    | C-ECHO answered |"));

  // Written in other letters, the format is no DICOM one: the TCP probe, which a DICOM node
  // does not answer.
  summary.format = "DICOM";
  // The 1 s limit bounds the probe, which the DICOM node does not answer.
  auto probed = ep.rt.run(vorlent::supervisor::check_endpoint(summary, true, 1s));
  EXPECT_FALSE(probed.success);

  ep.stopped_port = ep.port();
  ep.stop();
  summary.format = "dicom";
  // Against the stopped endpoint, the C-ECHO fails, and its error starts with "C-ECHO failed: ".
  auto down = ep.rt.run(vorlent::supervisor::check_endpoint(summary, true));
  EXPECT_FALSE(down.success);
  EXPECT_TRUE(down.error.value_or("").starts_with("C-ECHO failed: ")) << down.error.value_or("");
}

}  // namespace

namespace {

// accept_loop is driven directly with a hand-built Shared holding only a logger and a minimal
// config, on a listener whose every accept fails.
TEST(DicomEndpoint, FailingAcceptsArePacedNotSpun) {
  vorlent::testing::Runtime rt;
  auto sink = std::make_shared<vorlent::broadcaster::AnyCableBroadcaster>("http://127.0.0.1:9/ingest");
  auto shared = std::make_shared<vorlent::dicom::server::Shared>();
  shared->logger = std::make_shared<const vorlent::logging::Logger>(sink);
  auto cfg = vorlent::config::EndpointConfig::from_json(boost::json::parse(R"({"id":"dcm-1","format":"dicom"})"));
  shared->config = std::make_shared<const vorlent::config::EndpointConfig>(*cfg);
  tcp::acceptor listener(rt.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // A listener shut down for reading fails every accept at once.
  ASSERT_EQ(::shutdown(listener.native_handle(), SHUT_RD), 0);
  vorlent::rt::CancellationToken token;
  const auto started = std::chrono::steady_clock::now();
  // spawn returns a future, so the loop's end can be waited for after cancellation.
  auto loop = rt.spawn(vorlent::dicom::server::accept_loop(std::move(listener), shared, token));
  std::size_t errors = 0;
  std::string first;
  // Drains the sink, counts accept-error lines and keeps the first one seen.
  const auto count_errors = [&] {
    for (const auto& line : sink->take_all()) {
      if (line.find("| ERROR    | Error accepting DICOM connection: ") == std::string::npos) continue;
      if (errors++ == 0) first = line;
    }
    return errors;
  };
  ASSERT_TRUE(vorlent::testing::eventually([&] { return count_errors() >= 3; }));
  token.cancel();
  // Cancelling the token must end the loop within the limit, even during a pause between failures.
  ASSERT_EQ(loop.wait_for(vorlent::testing::limit_from_env("VORLENT_TEST_LIMIT_MS", 20s)), std::future_status::ready);
  const auto ran = std::chrono::steady_clock::now() - started;
  count_errors();
  // One failure every 100 ms, not thousands: the first at once, then one a pause.
  EXPECT_LE(errors, 2 + static_cast<std::size_t>(ran / 100ms)) << "in " << ran / 1ms << " ms";
  EXPECT_NE(first.find("[client=empty]"), std::string::npos) << first;
}

}  // namespace

namespace {

// Both endpoints run in this process, so the refusal names this process's own pid, the first
// endpoint's id and the spool.lock file.
TEST(DicomEndpoint, ASpoolServesOneEndpoint) {
  Endpoint first;
  const auto root = first.dir / "spool";
  // A store of the first endpoint is under way.
  std::filesystem::create_directories(root / "incoming" / "a1");
  vorlent::test::write_bytes(root / "incoming" / "a1" / "1.2.3.part", "half");
  const auto journal = root / "pending" / "reports.journal";
  std::error_code ignored;
  // The error_code overload keeps a missing journal from throwing. Equal results before and after
  // show the refused start did not write the journal.
  const auto journal_before = std::filesystem::last_write_time(journal, ignored);

  // A second endpoint whose configuration names the same folder does not start.
  auto cfg = vorlent::config::EndpointConfig::from_json(boost::json::parse(fmt::format(
      R"({{"id":"dcm-2","name":"Other","format":"dicom","dicom":{{"ae_title":"OTHER","storage_directory":"{}"}}}})",
      root.string())));
  ASSERT_TRUE(cfg.has_value());
  auto started = first.rt.run(vorlent::dicom::server::start_endpoint(
      std::move(*cfg), vorlent::backend::Backend::local(), std::make_shared<const vorlent::logging::Logger>()));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().to_string(),
            fmt::format("spool I/O at {}: in use by process {} for endpoint dcm-1 (lock {})", root.string(), ::getpid(),
                        (root / "spool.lock").string()));
  EXPECT_TRUE(std::filesystem::exists(root / "incoming" / "a1" / "1.2.3.part"));
  EXPECT_EQ(std::filesystem::last_write_time(journal, ignored), journal_before);

  // The first goes on storing.
  std::string out;
  const std::string instance = "1.2.826.0.1.3680043.10.7731.900.1.9";
  ASSERT_EQ(tool({"storescu", "-aet", "MODALITY", "-aec", "VORLENT", "127.0.0.1", first.port_text(),
                  first.object("1.2.826.0.1.3680043.10.7731.900.1", instance).string()},
                 &out),
            0)
      << out;
  ASSERT_TRUE(first.logged("DICOM association released: 1 object(s), ")) << first.log();
  EXPECT_TRUE(std::filesystem::exists(first.stored("1.2.826.0.1.3680043.10.7731.900.1", instance)));
}

TEST(DicomEndpoint, AStoreThatCannotBeRecordedIsRefusedForLackOfResources) {
  // The journal of pending reports cannot be made: its folder's name is taken by a file.
  Endpoint ep({}, {}, [](const std::filesystem::path& spool) {
    std::filesystem::create_directories(spool);
    // A regular file named "pending" takes the name the journal's folder needs.
    vorlent::test::write_bytes(spool / "pending", "not a folder");
  });
  std::string out;
  const std::string instance = "1.2.826.0.1.3680043.10.7731.900.1.8";
  tool({"storescu", "-aet", "MODALITY", "-aec", "VORLENT", "127.0.0.1", ep.port_text(),
        ep.object("1.2.826.0.1.3680043.10.7731.900.1", instance).string()},
       &out);
  // The refused object does not end the association, which is released with one object.
  ASSERT_TRUE(ep.logged("DICOM association released: 1 object(s), ")) << ep.log() << out;
  // Devices send an object again after 0xA700; many never do after a C-class status.
  EXPECT_EQ(ep.count(fmt::format("| WARNING  | C-STORE refused sop={} status=0xA700: spool I/O at ", instance)), 1u)
      << ep.log();
  // The refusal counts as the association's one failure.
  EXPECT_EQ(ep.count(" 1 failure(s), 0 warning(s) |"), 1u) << ep.log();
}

TEST(DicomEndpoint, StartFailuresLeaveNothingRunning) {
  TempDir dir;
  vorlent::testing::Runtime rt;
  // The "taken" acceptor holds a system-chosen port for the bind case, and "file" is the regular
  // file the spool case tries to create a folder under.
  vorlent::test::write_bytes(dir / "file", "not a folder");
  tcp::acceptor taken(rt.io, tcp::endpoint(asio::ip::address_v4::any(), 0));
  const auto taken_port = taken.local_endpoint().port();
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // the start of the error text
  };
  // Cases in order: no dicom block, an AE title of only spaces, a spool folder that cannot be
  // created under a regular file, and a port already bound.
  const std::vector<Case> cases = {
      {"no dicom block", R"({"id":"d1","name":"CT","format":"dicom"})",
       "endpoint 'CT' has format dicom but no dicom configuration"},
      {"blank AE title", R"({"id":"d1","name":"CT","format":"dicom","dicom":{"ae_title":"   "}})",
       "endpoint 'CT': invalid AE title: "},
      {"a spool that cannot be made",
       fmt::format(R"({{"id":"d1","name":"CT","format":"dicom","dicom":{{"ae_title":"CT","storage_directory":"{}"}}}})",
                   (dir / "file" / "spool").string()),
       "spool I/O at "},
      {"a port in use",
       fmt::format(R"({{"id":"d1","name":"CT","format":"dicom","receiving_tcp_server_port":{},)"
                   R"("dicom":{{"ae_title":"CT","storage_directory":"{}"}}}})",
                   taken_port, (dir / "spool").string()),
       fmt::format("could not bind port {}: Address already in use", taken_port)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = vorlent::config::EndpointConfig::from_json(boost::json::parse(c.json));
    ASSERT_TRUE(cfg.has_value());
    vorlent::server::TcpServerOptions options;
    // A 10 ms pause keeps the bind retries of the port case short.
    options.bind_retry_pause = 10ms;
    auto started = rt.run(vorlent::dicom::server::start_endpoint(
        std::move(*cfg), vorlent::backend::Backend::local(), std::make_shared<const vorlent::logging::Logger>(),
        options));
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().to_string().starts_with(c.error)) << started.error().to_string();
  }
  // The spool of the last case was made before its bind failed.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "spool" / "studies"));
}

// A cloud-backed endpoint whose port an earlier process still holds waits for the port, far
// beyond the six attempts a local one makes, says once what it waits for and serves once
// the port is free.
TEST(DicomEndpoint, AStartThatWaitsForItsPortSaysSoOnceAndServesWhenItIsFree) {
  // Tracing writes the wait messages to the console, so stdout is captured to count them. flush
  // runs before the capture is read.
  vorlent::logging::init_tracing();
  ::testing::internal::CaptureStdout();
  TempDir dir;
  vorlent::testing::Runtime rt;
  // The holder is a unique_ptr so the port can be released mid-test.
  auto holder = std::make_unique<tcp::acceptor>(rt.io, tcp::endpoint(asio::ip::address_v4::any(), 0));
  const auto port = holder->local_endpoint().port();
  auto cfg = vorlent::config::EndpointConfig::from_json(boost::json::parse(
      fmt::format(R"({{"id":"d1","name":"CT","format":"dicom","receiving_tcp_server_port":{},)"
                  R"("dicom":{{"ae_title":"CT","storage_directory":"{}"}}}})",
                  port, (dir / "spool").string())));
  ASSERT_TRUE(cfg.has_value());
  vorlent::server::TcpServerOptions options;
  options.bind_retry_pause = 5ms;
  options.wait_for_free_port = true;
  auto starting = rt.spawn(vorlent::dicom::server::start_endpoint(
      std::move(*cfg), vorlent::backend::Backend::local(), std::make_shared<const vorlent::logging::Logger>(),
      options));
  // Six attempts 5 ms apart would have given up long before.
  EXPECT_EQ(starting.wait_for(400ms), std::future_status::timeout);
  // Releasing the port lets the next bind attempt succeed.
  holder.reset();
  ASSERT_EQ(starting.wait_for(vorlent::testing::limit_from_env("VORLENT_TEST_START_LIMIT_MS", 30s)),
            std::future_status::ready);
  auto started = starting.get();
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  // The endpoint binds the very port it waited for.
  EXPECT_EQ(started->port(), port);
  rt.run(vorlent::server::EndpointServer::stop(std::move(*started)));
  vorlent::logging::flush();
  const std::string console = ::testing::internal::GetCapturedStdout();
  const std::string line = fmt::format("port {} is in use (", port);
  const auto first = console.find(line);
  EXPECT_NE(first, std::string::npos) << console;
  // Searching again from just past the first match finds nothing, so the in-use message was
  // printed only once.
  EXPECT_EQ(console.find(line, first + 1), std::string::npos) << console;
  EXPECT_NE(console.find(fmt::format("port {} is free now", port)), std::string::npos) << console;
}

}  // namespace

// A start serves associations at once, whatever its journal of pending reports holds:
// the journal is read in the background while the endpoint answers a C-ECHO.
TEST(DicomEndpoint, AStartWithALongJournalAnswersAnEchoAtOnce) {
  // The limit defaults to 2 s and can be raised by environment variable. The same limit bounds the
  // C-ECHO call and the measured time.
  const auto limit = vorlent::testing::limit_from_env("VORLENT_TEST_FIRST_ECHO_LIMIT_MS", 2s);
  std::chrono::steady_clock::time_point started;
  Endpoint ep({}, {}, [&](const std::filesystem::path& spool) {
    ASSERT_TRUE(vorlent::test::write_pending_journal(spool / "pending", 500000, 250000));
    // The clock starts after the journal is written, so only the start and the echo are timed.
    started = std::chrono::steady_clock::now();
  });
  auto ae = vd::AeTitle::parse("VORLENT");
  ASSERT_TRUE(ae.has_value());
  // The C-ECHO uses VORLENT as both calling and called AE.
  auto echoed = ep.rt.run(vd::roles::echo_scu::c_echo(fmt::format("127.0.0.1:{}", ep.port()), *ae, *ae, limit));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(echoed.has_value()) << echoed.error().to_string();
  EXPECT_EQ(echoed->code, 0x0000);
  EXPECT_LE(took, limit) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // The listening line confirms the endpoint reported itself as serving on the same port.
  EXPECT_TRUE(ep.logged(fmt::format("| INFO     | DICOM SCP listening on port {} for endpoint 'Imaging' |", ep.port())))
      << ep.log();
}
