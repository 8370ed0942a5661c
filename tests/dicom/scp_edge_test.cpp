// The SCP handler's refusals, failures and limits, driven by a scripted peer
// (our own requester, or raw bytes where no requester would send them).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>

#include "support/dicom_scp.hpp"
#include "support/eventually.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"
#include "vorlent-dicom/assoc/pdu.hpp"
#include "vorlent-dicom/roles/scu.hpp"

namespace vd = vorlent_dicom;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using vd::dimse::CommandSet;
using vorlent::test::TempDir;
using vorlent::test::TestScp;
using vorlent::test::pdu_header;
using vorlent::test::store_rq;
namespace tag = vd::dimse::tag;

namespace {

// Free-space figure every fixture's SCP sees through fake_free; it is process-wide, so a test that
// lowers it must set it back to the maximum before its next store or any later fixture inherits
// the shortage.
std::atomic<std::uint64_t> g_free{std::numeric_limits<std::uint64_t>::max()};
// Ignores the spool it is asked about and reports g_free, so a test controls the free-space check
// by writing one variable, as StoresFailuresAndRelease does with 1000.
std::optional<std::uint64_t> fake_free(const vd::spool::Spool&) { return g_free.load(); }

// dir is declared before scp, so the spool directory exists before the server starts and is
// removed only after the server is destroyed.
struct EdgeFixture {
  TempDir dir;
  std::shared_ptr<vd::assoc::ScpSettings> settings;
  std::unique_ptr<TestScp> scp;
  vorlent::testing::Runtime rt;

  // tune runs after the defaults and the free-space hook are set but before the server is built,
  // so its changes to settings or services apply from the first association.
  explicit EdgeFixture(std::function<void(vd::assoc::ScpSettings&, vd::assoc::ScpServices&)> tune = {}) {
    settings = std::make_shared<vd::assoc::ScpSettings>(vd::assoc::ScpSettings{*vd::AeTitle::parse("VORLENT")});
    settings->dimse_timeout = 5s;
    settings->association_timeout = 5s;
    vd::assoc::ScpServices services;
    services.spool = *vd::spool::Spool::open(dir / "spool");
    // Installed before tune, so a case could swap in its own free-space function.
    services.free_bytes = &fake_free;
    if (tune) tune(*settings, services);
    // Set after tune, so services.settings is always the fixture's own settings, whatever tune
    // did.
    services.settings = settings;
    scp = std::make_unique<TestScp>(services);
  }
  // Host and port in the "address:port" form that Association::request takes; the port is whatever
  // the TestScp listens on.
  std::string address() const { return "127.0.0.1:" + std::to_string(scp->port()); }

  // An association as a requester with one context (Secondary Capture or the given class).
  vd::assoc::Association open(std::string calling = "MODALITY",
                              std::string abstract = "1.2.840.10008.5.1.4.1.1.7") {
    // Proposes exactly one presentation context, id 1 with a single transfer syntax, which is the
    // context id that exchange and the cases send on.
    vd::assoc::RequestOptions o;
    o.calling_ae = std::move(calling);
    o.called_ae = "VORLENT";
    o.contexts.push_back({1, std::move(abstract), {"1.2.840.10008.1.2.1"}});
    auto a = rt.run(vd::assoc::Association::request(address(), o));
    // Throws instead of returning an error, so a failed association ends the test at the call.
    if (!a) throw std::runtime_error(a.error().to_string());
    return std::move(*a);
  }

  // n counts results from 1 in the order associations finish; the "no result" text makes a timeout
  // fail the comparison readably instead of indexing past the end.
  std::string result(std::size_t n) {
    if (!scp->wait_results(n)) return "no result";
    return scp->results()[n - 1];
  }

  template <class T>
  std::vector<T> events() const {
    std::vector<T> out;
    for (const auto& e : scp->events().events()) {
      if (auto* x = std::get_if<T>(&e.kind)) out.push_back(*x);
    }
    return out;
  }
};

CommandSet find_rq() {
  // A C-FIND request with message id 3 whose data set type 0x0000 announces an identifier, so
  // callers always send a data set after it.
  return CommandSet()
      .with_uid(tag::kAffectedSopClassUid, "1.2.840.10008.5.1.4.1.2.2.1")
      .with_u16(tag::kCommandField, 0x0020)
      .with_u16(tag::kMessageId, 3)
      .with_u16(tag::kCommandDataSetType, 0x0000);
}

// A tiny explicit-VR data set with a study and series.
std::string small_dataset() {
  DcmDataset ds;
  ds.putAndInsertString(DcmTagKey(0x0020, 0x000D), "9.8.7");
  ds.putAndInsertString(DcmTagKey(0x0020, 0x000E), "9.8.7.6");
  // Encoded in the same transfer syntax open() proposes.
  return *vd::encode_dataset(ds, "1.2.840.10008.1.2.1");
}

// Sends a request (with data when given) and reads its response.
vd::roles::scu::Response exchange(EdgeFixture& f, vd::assoc::Association& a, const CommandSet& cmd,
                                  std::optional<std::string> data = std::nullopt) {
  // Runs the whole exchange to completion on the fixture's runtime; every step uses context id 1,
  // the one context open() negotiates.
  return f.rt.run([&]() -> asio::awaitable<vd::roles::scu::Response> {
    auto sent = co_await vd::roles::scu::send_command(a, cmd, 1);
    if (!sent) throw std::runtime_error(sent.error().to_string());
    if (data) {
      const std::string& bytes = *data;
      auto d = co_await vd::roles::scu::send_dataset(a, bytes, 1);
      if (!d) throw std::runtime_error(d.error().to_string());
    }
    auto r = co_await vd::roles::scu::read_response(a, "response");
    if (!r) throw std::runtime_error(r.error().to_string());
    co_return std::move(*r);
  }());
}

// Raw bytes to the SCP; what comes back until it closes.
std::string raw_exchange(const EdgeFixture& f, const std::string& bytes, bool half_close = false) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), f.scp->port()));
  // An empty string sends nothing, so the SCP sees a bare connection.
  if (!bytes.empty()) asio::write(s, asio::buffer(bytes));
  // Half-closing tells the SCP the peer will send no more, which is the "closed before requesting
  // an association" case.
  if (half_close) s.shutdown(tcp::socket::shutdown_send);
  std::string got;
  boost::system::error_code ec;
  // Reads until the SCP closes; the end-of-file error that ends every such read is swallowed, so
  // the caller gets whatever bytes arrived.
  asio::read(s, asio::dynamic_buffer(got), ec);
  return got;
}

// Only the first six bytes are ever compared: the header of an A-ABORT announcing a four-byte
// body, leaving the source and reason bytes unchecked.
const std::string kAbortPdu = std::string("\x07\0\0\0\0\x04\0\0", 8);

}  // namespace

TEST(ScpEdgeTest, EstablishmentFailures) {
  // The association time limit is one a loaded machine never reaches by chance but
  // for the case that waits for it, which has a fixture of its own.
  const auto limit = vorlent::testing::limit_from_env("VORLENT_TEST_LIMIT_MS", 10000ms);
  // One fixture serves the first four cases, so their results are numbered 1 to 4 in the order the
  // connections are made.
  EdgeFixture f([&](auto& s, auto&) { s.association_timeout = limit; });
  // A probe that connects and closes.
  EXPECT_EQ(raw_exchange(f, "", true), "");
  EXPECT_EQ(f.result(1), "peer closed the connection before requesting an association");
  // An A-ASSOCIATE-RQ announcing 2 MiB: refused before its body is read.
  EXPECT_EQ(raw_exchange(f, pdu_header(0x01, 2 * 1024 * 1024)).substr(0, 6), kAbortPdu.substr(0, 6));
  EXPECT_EQ(f.result(2), "malformed PDU: A-ASSOCIATE-RQ of 2097152 bytes exceeds the 1048576 byte limit");
  // Something other than an A-ASSOCIATE-RQ first.
  raw_exchange(f, pdu_header(0x05, 4) + std::string(4, '\0'));
  EXPECT_EQ(f.result(3), "malformed PDU: expected A-ASSOCIATE-RQ, received A-RELEASE-RQ");
  // A calling title of blanks passes negotiation, then fails validation: no event.
  auto a = f.open(std::string(16, ' '));
  EXPECT_EQ(f.result(4), "invalid AE title: must not be blank");
  EXPECT_TRUE(f.scp->events().events().empty());
  // Nothing at all within the association time limit: the state this case waits for.
  EdgeFixture quiet([](auto& s, auto&) { s.association_timeout = 300ms; });
  {
    asio::io_context io;
    // The socket stays open and silent until the result arrives; closing it earlier would give the
    // "peer closed" result instead of the timeout.
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), quiet.scp->port()));
    EXPECT_EQ(quiet.result(1), "association establishment timed out");
  }
}

TEST(ScpEdgeTest, StoresFailuresAndRelease) {
  EdgeFixture f;
  auto a = f.open();
  auto ok = exchange(f, a, store_rq("1.1"), small_dataset());
  EXPECT_EQ(ok.command.u16_at(tag::kStatus), 0x0000);
  EXPECT_TRUE(std::filesystem::exists(f.dir / "spool/studies/9.8.7/9.8.7.6/1.1.dcm"));

  // With 1000 bytes free the store is refused with 0xA700 while the association continues;
  // restoring the maximum right after lets store 1.3 succeed.
  g_free = 1000;
  auto full = exchange(f, a, store_rq("1.2"), small_dataset());
  EXPECT_EQ(full.command.u16_at(tag::kStatus), 0xA700);
  g_free = std::numeric_limits<std::uint64_t>::max();

  // Not implemented: answered as a C-ECHO-RSP 0x0211, the association goes on.
  auto n_create = exchange(f, a, CommandSet().with_u16(tag::kCommandField, 0x0140).with_u16(tag::kMessageId, 5)
                                     .with_u16(tag::kCommandDataSetType, 0x0101));
  EXPECT_EQ(n_create.command.u16_at(tag::kCommandField), 0x8030);
  EXPECT_EQ(n_create.command.u16_at(tag::kStatus), 0x0211);
  EXPECT_EQ(n_create.command.u16_at(tag::kMessageIdBeingRespondedTo), 5);

  auto again = exchange(f, a, store_rq("1.3"), small_dataset());
  EXPECT_EQ(again.command.u16_at(tag::kStatus), 0x0000);
  ASSERT_TRUE(f.rt.run(a.release()).has_value());
  EXPECT_EQ(f.result(1), "ok");

  // Three stores give objects 3 and the space refusal gives failures 1; the unimplemented command
  // shows up in Refused events but not in failures.
  auto released = f.events<vd::AssociationEvent::Released>();
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].objects, 3u);
  EXPECT_EQ(released[0].failures, 1u);
  EXPECT_EQ(released[0].warnings, 0u);
  const auto objects = f.scp->reporter().objects();
  ASSERT_EQ(objects.size(), 2u);
  // Only the two stored objects count toward bytes; the refused store adds nothing.
  EXPECT_EQ(released[0].bytes, objects[0].bytes + objects[1].bytes);
  auto refused = f.events<vd::AssociationEvent::Refused>();
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].sop_instance_uid, "1.2");
  EXPECT_EQ(refused[0].status, 0xA700);
  EXPECT_EQ(refused[0].reason.rfind("out of resources: 1000 free, ", 0), 0u);
  EXPECT_EQ(refused[1].reason, "command field 0x0140 is not implemented");
}

TEST(ScpEdgeTest, ErrorsEndTheAssociationWithAnAbort) {
  // Each case gets a fresh fixture, so its error is always result 1 and the only Aborted event.
  struct Case {
    const char* name;
    std::function<void(EdgeFixture&, vd::assoc::Association&)> act;
    std::string error;
  };
  const std::vector<Case> cases{
      {"store without instance UID",
       [](EdgeFixture& f, vd::assoc::Association& a) {
         // No message id and no instance UID; the dataset is sent anyway, and the error names the
         // missing instance UID.
         auto cmd = CommandSet()
                        .with_uid(tag::kAffectedSopClassUid, "1.2.840.10008.5.1.4.1.1.7")
                        .with_u16(tag::kCommandField, 0x0001)
                        .with_u16(tag::kCommandDataSetType, 0x0000);
         f.rt.run([&]() -> asio::awaitable<void> {
           co_await vd::roles::scu::send_command(a, cmd, 1);
           const std::string data = small_dataset();
           co_await vd::roles::scu::send_dataset(a, data, 1);
         }());
       },
       "missing command element AffectedSOPInstanceUID (0000,1000)"},
      {"query identifier over the object limit (a store that large is refused with a status)",
       [](EdgeFixture& f, vd::assoc::Association& a) {
         auto cmd = CommandSet()
                        .with_uid(tag::kAffectedSopClassUid, "1.2.840.10008.5.1.4.1.2.2.1")
                        .with_u16(tag::kCommandField, 0x0020)
                        .with_u16(tag::kMessageId, 1)
                        .with_u16(tag::kCommandDataSetType, 0x0000);
         f.rt.run([&]() -> asio::awaitable<void> {
           co_await vd::roles::scu::send_command(a, cmd, 1);
           // 3000 bytes exceeds the 2000 byte max_object_bytes these fixtures set; for a query
           // identifier that ends the association, unlike a store.
           const std::string data(3000, 'x');
           co_await vd::roles::scu::send_dataset(a, data, 1);
         }());
       },
       "object too large: 3000 bytes exceeds the 2000 byte limit"},
      {"silence beyond the DIMSE time limit (last)", [](EdgeFixture&, vd::assoc::Association&) {},
       "malformed PDU: no PDU within 300 ms (read timed out)"},
  };
  // Only the silent case waits for the DIMSE time limit; the others never meet it by chance.
  const auto limit = vorlent::testing::limit_from_env("VORLENT_TEST_LIMIT_MS", 10000ms);
  for (const auto& c : cases) {
    // The silent case is found by address, so it must stay the last element of cases.
    const bool silent = &c == &cases.back();
    EdgeFixture f([&](auto& s, auto&) {
      s.max_object_bytes = 2000;
      // Only the silent case gets 300 ms; the rest get the long limit.
      s.dimse_timeout = silent ? std::chrono::milliseconds(300) : limit;
    });
    auto a = f.open();
    c.act(f, a);
    EXPECT_EQ(f.result(1), c.error) << c.name;
    auto aborted = f.events<vd::AssociationEvent::Aborted>();
    ASSERT_EQ(aborted.size(), 1u) << c.name;
    EXPECT_EQ(aborted[0].reason, c.error) << c.name;
    // The device hears an A-ABORT.
    auto pdu = f.rt.run(a.read_pdu());
    ASSERT_TRUE(pdu.has_value()) << c.name << ": " << pdu.error().to_string();
    EXPECT_TRUE(pdu->is(vd::assoc::PduType::Abort)) << c.name;
  }
}

TEST(ScpEdgeTest, PeerAbortEndsQuietly) {
  EdgeFixture f;
  auto a = f.open();
  exchange(f, a, store_rq("3.1"), small_dataset());
  // Abort from the requester after one stored object; the result is still "ok" and the Aborted
  // event keeps the count of 1.
  f.rt.run(a.send_abort(0, 0));
  EXPECT_EQ(f.result(1), "ok");
  auto aborted = f.events<vd::AssociationEvent::Aborted>();
  ASSERT_EQ(aborted.size(), 1u);
  EXPECT_EQ(aborted[0].objects, 1u);
  EXPECT_EQ(aborted[0].reason, "peer aborted");
}

TEST(ScpEdgeTest, QueryAndRetrieveRefusals) {
  // No channels: both refused with 0x0211 without reading the request further.
  EdgeFixture f([](auto& s, auto&) {
    s.answers_queries = true;
    s.answers_retrievals = true;
  });
  auto find = f.open("MODALITY", "1.2.840.10008.5.1.4.1.2.2.1");
  const auto rq = find_rq();
  auto r = exchange(f, find, rq, small_dataset());
  EXPECT_EQ(r.command.u16_at(tag::kStatus), 0x0211);

  // With channels nobody answers: a move without destination is 0xA801; a query
  // waits for its answer, then 0xC000.
  EdgeFixture g([](auto& s, auto& services) {
    s.answers_queries = true;
    s.answers_retrievals = true;
    // Channels of capacity 1 that nothing reads, with a 300 ms wait for a query answer.
    services.queries = std::make_shared<vd::roles::find_scp::QueryChannel>(asio::system_executor(), 1);
    services.retrievals = std::make_shared<vd::roles::move_scp::RetrieveChannel>(asio::system_executor(), 1);
    services.find_answer_wait = 300ms;
  });
  auto move = g.open("MODALITY", "1.2.840.10008.5.1.4.1.2.2.2");
  auto mv = CommandSet()
                .with_uid(tag::kAffectedSopClassUid, "1.2.840.10008.5.1.4.1.2.2.2")
                .with_u16(tag::kCommandField, 0x0021)
                .with_u16(tag::kMessageId, 4)
                .with_u16(tag::kCommandDataSetType, 0x0000);
  // The identifier names no move destination, so the move is refused with 0xA801 and carries no
  // remaining-suboperations count.
  auto m = exchange(g, move, mv, small_dataset());
  EXPECT_EQ(m.command.u16_at(tag::kStatus), 0xA801);
  EXPECT_FALSE(m.command.u16_at(tag::kRemainingSuboperations).has_value());

  auto find2 = g.open("MODALITY", "1.2.840.10008.5.1.4.1.2.2.1");
  // The query is handed over, nobody answers within 300 ms, and the SCP answers 0xC000; the reason
  // text states the wait in whole seconds, so 300 ms reads as 0.
  auto late = exchange(g, find2, rq, small_dataset());
  EXPECT_EQ(late.command.u16_at(tag::kStatus), 0xC000);
  // Polled because the Refused event can be recorded after the response has reached the requester.
  ASSERT_TRUE(vorlent::testing::eventually([&] { return g.events<vd::AssociationEvent::Refused>().size() == 2; }));
  auto refused = g.events<vd::AssociationEvent::Refused>();
  EXPECT_EQ(refused[0].reason, "the request names no move destination");
  EXPECT_EQ(refused[1].reason, "no answer within 0 seconds");
}

TEST(ScpEdgeTest, PduOverTheOfferedMaximumIsRefusedUnread) {
  EdgeFixture f;
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), f.scp->port()));
  vd::assoc::AssociateRq rq;
  rq.called_ae = "VORLENT";
  rq.calling_ae = "MODALITY";
  rq.application_context = "1.2.840.10008.3.1.1.1";
  rq.contexts.push_back({1, "1.2.840.10008.1.1", {"1.2.840.10008.1.2"}});
  // Asks for 16384, and the SCP's own limit on incoming PDUs is also 16384, the figure the error
  // names.
  rq.user.max_pdu_length = 16384;
  asio::write(s, asio::buffer(vd::assoc::encode(rq)));
  std::string head(6, '\0');
  asio::read(s, asio::buffer(head));
  EXPECT_EQ(head[0], '\x02');
  // Builds the A-ASSOCIATE-AC length from header bytes 4 and 5 only, so this read assumes a body
  // under 64 KiB; e.g. bytes 0x00 0xC4 give 196.
  std::string ac(static_cast<std::size_t>(static_cast<unsigned char>(head[4])) * 256 +
                     static_cast<unsigned char>(head[5]),
                 '\0');
  asio::read(s, asio::buffer(ac));
  // Announce 1 GiB of P-DATA and send none of it: the SCP must not wait for it.
  asio::write(s, asio::buffer(pdu_header(0x04, 1u << 30)));
  std::string got;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(got), ec);
  // Ten bytes: the six-byte A-ABORT header plus its four-byte body, then the connection closes.
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got.substr(0, 6), kAbortPdu.substr(0, 6));
  EXPECT_EQ(f.result(1), "malformed PDU: P-DATA-TF of 1073741824 bytes exceeds the 16384 byte limit");
}

TEST(ScpEdgeTest, CancellingWhileAQueryWaitsEndsSilently) {
  auto queries = std::make_shared<vd::roles::find_scp::QueryChannel>(asio::system_executor(), 1);
  EdgeFixture f([&](auto& s, auto& services) {
    s.answers_queries = true;
    services.queries = queries;
  });
  auto a = f.open("MODALITY", "1.2.840.10008.5.1.4.1.2.2.1");
  const auto rq = find_rq();
  f.rt.run([&]() -> asio::awaitable<void> {
    co_await vd::roles::scu::send_command(a, rq, 1);
    const std::string data = small_dataset();
    co_await vd::roles::scu::send_dataset(a, data, 1);
  }());
  // ready() turns true once the request sits in the channel, so the cancel below hits a query that
  // is waiting for its answer.
  ASSERT_TRUE(vorlent::testing::eventually([&] { return queries->ready(); }));  // handed over, waiting
  // Counted after the handover, so the comparison below shows the cancel itself recorded no event.
  const auto before = f.scp->events().events().size();
  f.scp->cancel_all();
  EXPECT_EQ(f.result(1), "cancelled");
  // No response, no A-ABORT: the connection just closes.
  auto pdu = f.rt.run(a.read_pdu());
  // The requester sees the connection close with no response PDU and no A-ABORT.
  ASSERT_FALSE(pdu.has_value());
  EXPECT_EQ(pdu.error().to_string(), "malformed PDU: connection closed by peer");
  EXPECT_EQ(f.scp->events().events().size(), before);
}

namespace {

// Sends an A-ASSOCIATE-RQ as raw bytes; the SCP's answer PDU (type, body).
std::pair<std::uint8_t, std::string> associate_raw(const EdgeFixture& f, const vd::assoc::AssociateRq& rq) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), f.scp->port()));
  asio::write(s, asio::buffer(vd::assoc::encode(rq)));
  std::string head(6, '\0');
  asio::read(s, asio::buffer(head));
  const auto* h = reinterpret_cast<const unsigned char*>(head.data());
  // The body length is the big-endian 32-bit value in header bytes 2 to 5, e.g. 00 00 01 00 is
  // 256.
  std::string body((std::size_t{h[2]} << 24) | (std::size_t{h[3]} << 16) | (std::size_t{h[4]} << 8) | h[5], '\0');
  asio::read(s, asio::buffer(body));
  return {h[0], body};
}

}  // namespace

TEST(ScpEdgeTest, NegotiatesByTheProposersPreferenceAndRejectsForeignContexts) {
  EdgeFixture f;
  vd::assoc::AssociateRq rq;
  // Any called title is accepted; the AC echoes it back.
  rq.called_ae = "WHATEVER";
  rq.calling_ae = "MODALITY";
  rq.application_context = "1.2.840.10008.3.1.1.1";
  rq.user.max_pdu_length = 32768;
  rq.contexts = {
      {1, "1.2.840.10008.5.1.4.1.1.7", {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1"}},  // the proposer's first
      {3, "1.2.3.4.5", {"1.2.840.10008.1.2"}},                                         // unknown class
      {5, "1.2.840.10008.1.1", {"1.2.840.10008.1.2.4.100"}},                           // no common syntax
  };
  auto [type, body] = associate_raw(f, rq);
  ASSERT_EQ(type, 0x02);
  auto ac = vd::assoc::parse_associate_ac(body);
  ASSERT_TRUE(ac.has_value()) << ac.error();
  EXPECT_EQ(ac->called_ae, "WHATEVER");
  ASSERT_EQ(ac->contexts.size(), 3u);
  // Result codes in proposal order: context 1 accepted with the proposer's first syntax, although
  // the second is also offered; 3 for the unknown class; 4 where no transfer syntax is shared.
  EXPECT_EQ(ac->contexts[0].result, 0);
  EXPECT_EQ(ac->contexts[0].transfer_syntax, "1.2.840.10008.1.2");
  EXPECT_EQ(ac->contexts[1].result, 3);
  EXPECT_EQ(ac->contexts[2].result, 4);
  // The SCP offers 16384 even though 32768 was proposed.
  EXPECT_EQ(ac->user.max_pdu_length, 16384u);

  rq.application_context = "1.2.3";
  // Same request on a new connection with an unsupported application context, answered with an
  // A-ASSOCIATE-RJ, PDU type 0x03.
  auto [rj_type, rj_body] = associate_raw(f, rq);
  ASSERT_EQ(rj_type, 0x03);
  auto rj = vd::assoc::parse_associate_rj(rj_body);
  EXPECT_EQ(rj->result, 1);
  EXPECT_EQ(rj->source, 1);
  EXPECT_EQ(rj->reason, 2);
  // Two results exist by now, one per connection; Contains is used so their order does not matter.
  ASSERT_TRUE(f.scp->wait_results(2));
  EXPECT_THAT(f.scp->results(),
              testing::Contains("malformed PDU: association rejected: application context 1.2.3 not supported"));
}
