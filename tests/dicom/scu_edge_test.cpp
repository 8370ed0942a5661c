// The SCU roles against scripted peers: odd answers, aborts, silence, status
// classes and sub-operation counts.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <functional>
#include <thread>

#include "support/dicom_scp.hpp"
#include "support/eventually.hpp"
#include "support/runtime.hpp"
#include "vorlent-dicom/assoc/scp.hpp"
#include "vorlent-dicom/dataset.hpp"
#include "vorlent-dicom/roles/echo_scu.hpp"
#include "vorlent-dicom/roles/find_scu.hpp"
#include "vorlent-dicom/roles/move_scu.hpp"
#include "vorlent-dicom/roles/store_scu.hpp"

namespace vd = vorlent_dicom;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using vd::dimse::CommandSet;
namespace tag = vd::dimse::tag;

namespace {

using Script = std::function<asio::awaitable<void>(vd::assoc::Association&)>;

// One association accepted on 127.0.0.1 and handed to a script.
class ScriptedPeer {
 public:
  // Binds to port 0 so the system picks a free port, and listens before the coroutine is spawned,
  // so address() is valid as soon as the constructor returns and a client may connect before the
  // accept is awaited. Only one association is ever accepted.
  ScriptedPeer(Script script, std::vector<std::string> syntaxes = {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"},
               std::uint32_t max_pdu = 16384)
      : script_(std::move(script)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    asio::co_spawn(
        rt_.io,
        [this, syntaxes, max_pdu]() -> asio::awaitable<void> {
          auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
          vd::assoc::AcceptorOptions o;
          o.ae_title = "PEER";
          // Only these four abstract syntaxes are offered; the echo, find, move and store calls in
          // this file each propose one of them.
          o.abstract_syntaxes = {"1.2.840.10008.1.1", "1.2.840.10008.5.1.4.1.2.2.1", "1.2.840.10008.5.1.4.1.2.2.2",
                                 "1.2.840.10008.5.1.4.1.1.7"};
          o.transfer_syntaxes = syntaxes;
          o.max_pdu_length = max_pdu;
          auto a = co_await vd::assoc::Association::accept(std::move(socket), o);
          // A failed negotiation ends the peer quietly; the client sees the failure on its own
          // side.
          if (!a) co_return;
          // The script gets the association only after negotiation, so every script starts at the
          // first DIMSE request.
          co_await script_(*a);
          // Hold the connection until the other side is done with it.
          for (;;) {
            auto pdu = co_await a->read_pdu();
            if (!pdu) break;
            if (pdu->is(vd::assoc::PduType::Abort)) saw_abort = true;
            if (pdu->is(vd::assoc::PduType::ReleaseRq)) {
              co_await a->send_release_rp();
              break;
            }
          }
        },
        asio::detached);
  }
  // The port comes from the bound socket, since it was chosen by the system at bind time.
  std::string address() const { return fmt::format("127.0.0.1:{}", acceptor_.local_endpoint().port()); }
  // Called title "PEER" matches the acceptor's ae_title and calling title "VORLENT" is this
  // side's; the limit defaults to 5 s.
  vd::Peer peer(std::chrono::milliseconds limit = 5s) const {
    return vd::Peer{address(), *vd::AeTitle::parse("PEER"), *vd::AeTitle::parse("VORLENT"), limit};
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    return client_.run(std::move(op), 20s);
  }
  // Written by the peer coroutine and read from the test body through eventually(), hence atomic.
  std::atomic<bool> saw_abort{false};

 private:
  Script script_;
  vorlent::testing::Runtime rt_;
  vorlent::testing::Runtime client_;
  // Declared after rt_ because it is built on rt_.io; members are destroyed in reverse order, so
  // the acceptor goes before the runtime it uses.
  tcp::acceptor acceptor_{rt_.io};
};

// Feeds PDVs from successive P-DATA PDUs into an assembler capped at 1 << 20 bytes until a whole
// message (command and any data set) is complete. A read failure throws, which ends the calling
// script.
asio::awaitable<vd::assoc::DimseMessage> read_request(vd::assoc::Association& a) {
  vd::assoc::MessageAssembler m(1 << 20);
  for (;;) {
    auto pdu = co_await a.read_pdu();
    if (!pdu) throw std::runtime_error(pdu.error().to_string());
    for (const auto& pdv : *vd::assoc::parse_pdata(pdu->body)) m.push(pdv);
    if (m.is_complete()) co_return *std::move(m).take();
  }
}

// Marking CommandDataSetType 0x0000 before sending tells the client a data set follows; the data
// set is then encoded in ts (Explicit VR Little Endian by default). Command and data both go on
// presentation context id 1.
asio::awaitable<void> respond(vd::assoc::Association& a, CommandSet rsp, const DcmDataset* data = nullptr,
                              const char* ts = "1.2.840.10008.1.2.1") {
  if (data != nullptr) rsp = std::move(rsp).with_u16(tag::kCommandDataSetType, 0x0000);
  co_await vd::assoc::send_command(a, rsp, 1);
  if (data != nullptr) {
    const std::string bytes = *vd::encode_dataset(*data, ts);
    co_await vd::assoc::send_data(a, bytes, 1);
  }
}

// 0x0101 in CommandDataSetType means no data set follows; respond() overrides it when it is given
// data.
CommandSet rsp(std::uint16_t field, std::uint16_t status) {
  return CommandSet()
      .with_u16(tag::kCommandField, field)
      .with_u16(tag::kStatus, status)
      .with_u16(tag::kCommandDataSetType, 0x0101);
}

// Queries at level (0008,0052) STUDY and throws on any error, so a caller gets the outcome itself
// or fails the test.
vd::roles::find_scu::FindOutcome find_ok(ScriptedPeer& p) {
  DcmDataset query;
  query.putAndInsertString(DcmTagKey(0x0008, 0x0052), "STUDY");
  auto r = p.run(vd::roles::find_scu::c_find(p.peer(), "1.2.840.10008.5.1.4.1.2.2.1", query));
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

}  // namespace

// Command field 0x8030 is C-ECHO-RSP; the other cases answer the echo with something else or with
// nothing.
TEST(ScuEdgeTest, EchoOutcomes) {
  struct Case {
    const char* name;
    Script script;
    std::string expected;  // "status 0x...." or the error text
  };
  const std::vector<Case> cases{
      {"failure status is returned, not an error",
       [](vd::assoc::Association& a) -> asio::awaitable<void> {
         co_await read_request(a);
         // A failure status still arrives as a normal response, so c_echo returns it as a value.
         co_await respond(a, rsp(0x8030, 0xC000));
       },
       "status 0xC000"},
      {"response split over two PDUs",
       [](vd::assoc::Association& a) -> asio::awaitable<void> {
         co_await read_request(a);
         // The encoded command is cut after byte 7 into two command PDVs, only the second flagged
         // last, to check that the client reassembles fragments.
         const std::string bytes = *rsp(0x8030, 0x0110).encode();
         co_await a.send_pdv(1, true, false, std::string_view(bytes).substr(0, 7));
         co_await a.send_pdv(1, true, true, std::string_view(bytes).substr(7));
       },
       "status 0x0110"},
      {"another command field",
       [](vd::assoc::Association& a) -> asio::awaitable<void> {
         co_await read_request(a);
         // 0x8020 is C-FIND-RSP, not the C-ECHO-RSP the client awaits.
         co_await respond(a, rsp(0x8020, 0x0000));
       },
       "unexpected command field 0x8020"},
      {"no status", [](vd::assoc::Association& a) -> asio::awaitable<void> {
         co_await read_request(a);
         co_await respond(a, CommandSet().with_u16(tag::kCommandField, 0x8030));
       },
       "missing command element Status (0000,0900)"},
      {"release request instead of a response",
       [](vd::assoc::Association& a) -> asio::awaitable<void> {
         co_await read_request(a);
         // An A-RELEASE-RQ in place of the response; the client reports it as a malformed PDU
         // naming what it awaited.
         co_await a.release();
       },
       "malformed PDU: unexpected A-RELEASE-RQ while awaiting C-ECHO-RSP"},
      {"abort while awaiting",
       [](vd::assoc::Association& a) -> asio::awaitable<void> {
         co_await read_request(a);
         // The source and reason given here come back in the error text.
         co_await a.send_abort(2, 1);
       },
       "association aborted by peer (source=2 reason=1)"},
      {"silence", [](vd::assoc::Association& a) -> asio::awaitable<void> { co_await read_request(a); },
       "C-ECHO timed out"},
  };
  for (const auto& c : cases) {
    ScriptedPeer p(c.script);
    // A peer that answers ends the exchange whatever the limit; only silence waits it out,
    // so only silence gets a short one (a loaded machine may take longer to answer).
    const bool silent = c.expected == "C-ECHO timed out";
    // The answer limit can be raised through VORLENT_DICOM_ANSWER_LIMIT_MS and defaults to 20 s.
    const auto limit = silent ? 400ms : vorlent::testing::limit_from_env("VORLENT_DICOM_ANSWER_LIMIT_MS", 20s);
    const auto started = std::chrono::steady_clock::now();
    auto r = p.run(vd::roles::echo_scu::c_echo(p.address(), *vd::AeTitle::parse("PEER"),
                                               *vd::AeTitle::parse("VORLENT"), limit));
    const std::string got = r ? "status " + r->to_string() : r.error().to_string();
    // Only the prefix is compared, so an error text may carry more detail after the expected
    // words.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name;
    // With a 400 ms limit, 30 s is a loose bound that still catches a timer that never fires.
    if (silent) EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.name;
  }
}

// The script returns at once; with a limit of 0 ms the client times out before any exchange.
TEST(ScuEdgeTest, ZeroTimeLimitAndUnreachablePeer) {
  ScriptedPeer p([](vd::assoc::Association&) -> asio::awaitable<void> { co_return; });
  auto zero = p.run(vd::roles::echo_scu::c_echo(p.address(), *vd::AeTitle::parse("PEER"),
                                                *vd::AeTitle::parse("VORLENT"), 0ms));
  EXPECT_EQ(zero.error().to_string(), "C-ECHO timed out");
  // Nothing is assumed to listen on local port 1; the refused connection is reported with kind
  // MalformedPdu.
  auto closed = p.run(vd::roles::echo_scu::c_echo("127.0.0.1:1", *vd::AeTitle::parse("PEER"),
                                                  *vd::AeTitle::parse("VORLENT"), 5s));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind(), vd::DicomError::Kind::MalformedPdu);
}

// Two 0xFF00 pending answers carry identifiers, then one 0xFF01 pending answer without one, then
// the final status; only answers with an identifier add to matches.
TEST(ScuEdgeTest, FindCollectsPendingMatchesUntilTheFinalStatus) {
  auto script_with = [](std::uint16_t final_status) {
    return [final_status](vd::assoc::Association& a) -> asio::awaitable<void> {
      auto rq = co_await read_request(a);
      // c_find without an explicit message id sends id 1.
      EXPECT_EQ(rq.command.u16_at(tag::kMessageId), 1);
      for (const char* name : {"A^A", "B^B"}) {
        DcmDataset match;
        match.putAndInsertString(DcmTagKey(0x0010, 0x0010), name);
        co_await respond(a, rsp(0x8020, 0xFF00), &match);
      }
      co_await respond(a, rsp(0x8020, 0xFF01));  // pending without identifier: no match
      co_await respond(a, rsp(0x8020, final_status));
    };
  };
  // Each of these final statuses is returned as an outcome carrying its status and the two matches
  // collected before it.
  for (std::uint16_t status : {0x0000, 0xB000, 0x0001, 0xFE00}) {
    ScriptedPeer p(script_with(status));
    auto outcome = find_ok(p);
    EXPECT_EQ(outcome.status, status);
    ASSERT_EQ(outcome.matches.size(), 2u);
    EXPECT_EQ(vd::string_of(*outcome.matches[1], 0x0010, 0x0010), "B^B");
  }
  // These final statuses turn into errors, and the matches already collected are not returned.
  for (std::uint16_t status : {0xA700, 0xC000}) {
    ScriptedPeer p(script_with(status));
    DcmDataset query;
    auto r = p.run(vd::roles::find_scu::c_find(p.peer(), "1.2.840.10008.5.1.4.1.2.2.1", query));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), fmt::format("peer returned status 0x{:04X}", status));
  }
  ScriptedPeer wrong([](vd::assoc::Association& a) -> asio::awaitable<void> {
    co_await read_request(a);
    // 0x8021 is C-MOVE-RSP, answered here to a C-FIND.
    co_await respond(a, rsp(0x8021, 0x0000));
  });
  DcmDataset query;
  auto r = wrong.run(vd::roles::find_scu::c_find(wrong.peer(), "1.2.840.10008.5.1.4.1.2.2.1", query));
  EXPECT_EQ(r.error().to_string(), "unexpected command field 0x8021");
}

// Trace of the counts: remaining is 3, then 2, then absent so kept at 2, and ends at 0 on the
// final response; failed is 2 and kept to the end; completed is 1, then 3 on the final. The final
// status 0xB000 is returned as a value.
TEST(ScuEdgeTest, MoveKeepsTheLastReportedCounts) {
  ScriptedPeer p([](vd::assoc::Association& a) -> asio::awaitable<void> {
    auto rq = co_await read_request(a);
    // The message id and destination passed to c_move reach the request unchanged.
    EXPECT_EQ(rq.command.u16_at(tag::kMessageId), 4242);
    EXPECT_EQ(rq.command.str_at(tag::kMoveDestination), "DEST");
    co_await respond(a, rsp(0x8021, 0xFF00)
                            .with_u16(tag::kRemainingSuboperations, 3)
                            .with_u16(tag::kFailedSuboperations, 2));
    co_await respond(a, rsp(0x8021, 0xFF00).with_u16(tag::kRemainingSuboperations, 2));
    co_await respond(a, rsp(0x8021, 0xFF00).with_u16(tag::kCompletedSuboperations, 1));  // remaining kept
    DcmDataset failed;
    // c_str() ends the value at its NUL, so the Failed SOP Instance UID List gets "1.2.3\4.5.6",
    // two values split by the backslash.
    failed.putAndInsertString(DcmTagKey(0x0008, 0x0058), std::string("1.2.3\\4.5.6\0", 12).c_str());
    co_await respond(a, rsp(0x8021, 0xB000).with_u16(tag::kCompletedSuboperations, 3), &failed);
  });
  DcmDataset id;
  id.putAndInsertString(DcmTagKey(0x0020, 0x000D), "1.2");
  auto r = p.run(vd::roles::move_scu::c_move(p.peer(), "1.2.840.10008.5.1.4.1.2.2.2", *vd::AeTitle::parse("DEST"), id,
                                             4242));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->status, 0xB000);
  EXPECT_EQ(r->remaining, 0);  // the final response has none
  EXPECT_EQ(r->completed, 3);
  EXPECT_EQ(r->failed, 2);
  EXPECT_EQ(r->failed_instances, (std::vector<std::string>{"1.2.3", "4.5.6"}));
  // Bytes that do not decode give an empty list, not an error.
  EXPECT_TRUE(vd::roles::move_scu::read_failed_instances("garbage", "1.2.840.10008.1.2.1").empty());
}

// Worked numbers: each fragment is 4096 − 12 = 4084 bytes, so 10000 bytes become 4084 + 4084 +
// 1832, with the last flag only on the third.
TEST(ScuEdgeTest, StoreFragmentsAndRefusesMislabelledData) {
  // The peer announces 4096: fragments of 4084 bytes, only the last flagged.
  std::vector<std::pair<std::size_t, bool>> seen;
  // The script records only data-set PDVs, skips command PDVs, and stops reading at the first data
  // PDV flagged last before it answers.
  ScriptedPeer p(
      [&seen](vd::assoc::Association& a) -> asio::awaitable<void> {
        for (;;) {
          auto pdu = co_await a.read_pdu();
          if (!pdu) co_return;
          bool done = false;
          for (const auto& pdv : *vd::assoc::parse_pdata(pdu->body)) {
            if (!pdv.command) seen.emplace_back(pdv.bytes.size(), pdv.last);
            done = done || (!pdv.command && pdv.last);
          }
          if (done) break;
        }
        // 0xA700 is answered, and the test then expects c_store to return it as a status value,
        // not as an error.
        co_await respond(a, rsp(0x8001, 0xA700));
      },
      {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"}, 4096);
  const std::string data(10000, 'x');
  auto r = p.run(vd::roles::store_scu::c_store(p.peer(), "1.2.840.10008.5.1.4.1.1.7", "1.2.3", "1.2.840.10008.1.2.1",
                                               data));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->code, 0xA700);
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, bool>>{{4084, false}, {4084, false}, {1832, true}}));

  // RLE data to a peer that takes only Implicit VR Little Endian: aborted, nothing sent.
  bool request_seen = false;
  // This peer offers only Implicit VR Little Endian, while the object is labelled RLE Lossless
  // (1.2.840.10008.1.2.5).
  ScriptedPeer implicit_only(
      [&request_seen](vd::assoc::Association& a) -> asio::awaitable<void> {
        auto pdu = co_await a.read_pdu();
        // True only if the first PDU after negotiation is P-DATA, that is, if a C-STORE request
        // went out.
        request_seen = pdu && pdu->is(vd::assoc::PduType::PData);
      },
      {"1.2.840.10008.1.2"});
  auto refused = implicit_only.run(vd::roles::store_scu::c_store(implicit_only.peer(), "1.2.840.10008.5.1.4.1.1.7",
                                                                 "1.2.4", "1.2.840.10008.1.2.5", data));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "unsupported transfer syntax 1.2.840.10008.1.2.5: this build never transcodes");
  // Waits until the client's abort has arrived or no request was seen, then checks that no request
  // was seen.
  EXPECT_TRUE(vorlent::testing::eventually([&] { return implicit_only.saw_abort.load() || !request_seen; }));
  EXPECT_FALSE(request_seen);
}

using vorlent::test::read_raw_pdu;

// The peer is a blocking thread that writes the association messages by hand, so the
// A-ASSOCIATE-AC can carry a maximum PDU length of 0.
TEST(ScuEdgeTest, PeerWithoutMaximumPduLengthTakesTheDataSetWhole) {
  // A raw peer: our own acceptor never announces "no limit".
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<std::size_t> fragments;
  std::vector<std::string> proposed;
  std::thread peer([&] {
    try {
      tcp::socket s(io);
      acceptor.accept(s);
      auto rq = vd::assoc::parse_associate_rq(read_raw_pdu(s).second);
      if (!rq) return;
      proposed = rq->contexts.at(0).transfer_syntaxes;
      vd::assoc::AssociateAc ac;
      ac.called_ae = rq->called_ae;
      ac.calling_ae = rq->calling_ae;
      ac.application_context = rq->application_context;
      // Result 0 accepts the first proposed context with the first transfer syntax the client
      // proposed.
      ac.contexts.push_back({rq->contexts[0].id, 0, proposed.front()});
      // A maximum of 0 means no limit, so the client must send the 100000-byte data set as one
      // PDV.
      ac.user.max_pdu_length = 0;
      ac.user.implementation_class_uid = "1.2.3.4";
      asio::write(s, asio::buffer(vd::assoc::encode(ac)));
      for (bool last = false; !last;) {
        auto [type, body] = read_raw_pdu(s);
        // 0x04 is P-DATA-TF; any other PDU type ends the peer before it answers.
        if (type != 0x04) return;
        for (const auto& pdv : *vd::assoc::parse_pdata(body)) {
          if (pdv.command) continue;
          fragments.push_back(pdv.bytes.size());
          last = pdv.last;
        }
      }
      // The C-STORE-RSP is framed by hand as one command PDV on context 1, flagged last.
      const std::string answer = *rsp(0x8001, 0x0000).encode();
      asio::write(s, asio::buffer(vd::assoc::encode_pdata_header(1, true, true,
                                                                 static_cast<std::uint32_t>(answer.size())) +
                                  answer));
      // The client releases after the response, so the peer waits for the A-RELEASE-RQ and answers
      // it before closing.
      read_raw_pdu(s);  // A-RELEASE-RQ
      asio::write(s, asio::buffer(vd::assoc::encode_release_rp()));
    } catch (const std::exception&) {
    }
  });
  vorlent::testing::Runtime client;
  const vd::Peer target{fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port()), *vd::AeTitle::parse("PEER"),
                        *vd::AeTitle::parse("VORLENT"), 5s};
  const std::string data(100000, 'x');
  auto r = client.run(vd::roles::store_scu::c_store(target, "1.2.840.10008.5.1.4.1.1.7", "1.2.3",
                                                    "1.2.840.10008.1.2.1", data),
                      20s);
  // Joined before the checks so that fragments and proposed are no longer being written by the
  // peer thread.
  peer.join();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->code, 0x0000);
  EXPECT_EQ(fragments, std::vector<std::size_t>{100000});
  // An uncompressed object is offered in both little-endian syntaxes too.
  EXPECT_EQ(proposed, (std::vector<std::string>{"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"}));
}
