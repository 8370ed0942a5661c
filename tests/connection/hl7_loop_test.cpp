// The HL7 side of the connection loop against a scripted analyzer over loopback
// TCP, with the local backend.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "parser/hl7/receive.hpp"
#include "protocol/hl7/message.hpp"
#include "protocol/hl7/mllp.hpp"
#include "support/connection_harness.hpp"
#include "support/eventually.hpp"
#include "connection/large_hl7.hpp"
#include "support/fake_analyzer.hpp"

namespace vorlent::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kOru = {
    "MSH|^~\\&|ANALYZER|LAB|LIS|HOSP|20240101120000||ORU^R01|MSG0001|P|2.5.1",
    "PID|1||12345", "OBR|1||ORD1|CBC", "OBX|1|NM|WBC||7.5|10*9/L"};

std::string oru_payload() {
  std::string out;
  for (const auto& s : kOru) out += s + "\r";
  return out;
}

std::string framed(config::Checksum mode) {
  auto block = protocol::hl7::mllp::frame(oru_payload(), mode);
  return *block;
}

struct ExchangeCase {
  std::string name;
  std::function<void(config::EndpointConfig&)> setup;
  std::vector<AnalyzerStep> steps;
  std::size_t forwarded;
};

class Hl7Exchange : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(Hl7Exchange, AnswersAndForwards) {
  const auto& c = GetParam();
  auto cfg = endpoint_config("hl7");
  if (c.setup) c.setup(cfg);
  ConnectionHarness h(cfg);
  auto steps = c.steps;
  EXPECT_EQ(h.play(steps), std::vector<std::string>{});
  EXPECT_EQ(h.local()->captured().size(), c.forwarded);
  EXPECT_TRUE(h.loop_ended());
  EXPECT_FALSE(h.logged("error", "Error:"));
}

std::string bad_sum_block() {
  std::string block = framed(config::Checksum::SumMod256);
  // The two checksum digits sit just before FS CR.
  block[block.size() - 4] = block[block.size() - 4] == '0' ? '1' : '0';
  return block;
}

std::string bad_hllp_length() {
  std::string block = framed(config::Checksum::Hllp);
  // Change the payload, not the trailer: the length no longer matches.
  const auto at = block.find("PID|1||12345");
  block.erase(at + 9, 1);
  return block;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Hl7Exchange,
    ::testing::Values(
        ExchangeCase{"Accepted", nullptr,
                     {send(mllp_block(kOru)), expect_ack("AA"), expect_closed()}, 1},
        ExchangeCase{"NoStartBlock", nullptr,
                     {send("hello there\r\n"),
                      expect_ack("AR", "The start block doesnt look like an HL7 message"), expect_closed()},
                     0},
        ExchangeCase{"LoneLineFeed", nullptr,
                     {send("\n"), expect_ack("AR", "The start block doesnt look like an HL7 message")}, 0},
        ExchangeCase{"SplitOverReads",
                     nullptr,
                     {send(mllp_block(kOru).substr(0, 30)), pause(50ms), send(mllp_block(kOru).substr(30)),
                      expect_ack("AA")},
                     1},
        ExchangeCase{"FsAndCrInTwoReads",
                     nullptr,
                     {send(mllp_block(kOru).substr(0, mllp_block(kOru).size() - 1)), pause(50ms), send("\r"),
                      expect_ack("AA")},
                     1},
        ExchangeCase{"BadChecksum",
                     [](config::EndpointConfig& c) { c.hl7_checksum_mode = config::Checksum::SumMod256; },
                     {send(bad_sum_block()), expect_ack("AE", "checksum mismatch: expected")},
                     0},
        ExchangeCase{"GoodChecksum",
                     [](config::EndpointConfig& c) { c.hl7_checksum_mode = config::Checksum::SumMod256; },
                     {send(framed(config::Checksum::SumMod256)), expect_ack("AA")},
                     1},
        ExchangeCase{"HllpLengthMismatch",
                     [](config::EndpointConfig& c) { c.hl7_checksum_mode = config::Checksum::Hllp; },
                     {send(bad_hllp_length()), expect_ack("AE", "mismatch")},
                     0},
        ExchangeCase{"Unparseable", nullptr,
                     {send("\x0bPID|1||12345\r\x1c\r"), expect_ack("AE", "Could not parse HL7 message")}, 0},
        ExchangeCase{"InboundAckIgnored", nullptr,
                     {send(mllp_block({"MSH|^~\\&|A|B|C|D|20240101||ACK|1|P|2.5.1", "MSA|AA|1"})),
                      expect_silence(200ms)},
                     0},
        ExchangeCase{"StructureCheckFails",
                     [](config::EndpointConfig& c) {
                       c.enable_hl7_ihe_25_cardinality_and_usage_validation = true;
                     },
                     {send(mllp_block({"MSH|^~\\&|A|B|C|D|20240101||OUL^R22^OUL_R22|Q1|P|2.5.1"})),
                      expect_ack("AE", "HL7 IHE 2.5 Cardinality and Usage Validation failed")},
                     0},
        ExchangeCase{"Probe", nullptr, {send("VPING"), expect("VPONG"), expect_closed()}, 0},
        ExchangeCase{"ProbeWithLineFeed",
                     [](config::EndpointConfig& c) {
                       c.enable_line_feed = true;
                       c.always_open_connection = true;
                     },
                     {send("VPING and more"), expect("VPONG\n"), expect_closed()},
                     0},
        ExchangeCase{"KeptOpenForNextMessage",
                     [](config::EndpointConfig& c) { c.always_open_connection = true; },
                     {send(mllp_block(kOru)), expect_ack("AA"), send(mllp_block(kOru)), expect_ack("AA"),
                      expect_silence(100ms)},
                     2},
        ExchangeCase{"TwoBlocksAtOnce",
                     [](config::EndpointConfig& c) { c.always_open_connection = true; },
                     {send(mllp_block(kOru) + mllp_block(kOru)), expect_ack("AA"), expect_ack("AA")},
                     2}),
    [](const auto& info) { return info.param.name; });

TEST(Hl7Loop, ForwardsTheMessageAsTheModelWritesIt) {
  ConnectionHarness h(endpoint_config("hl7"));
  // Segments separated by CR LF: LF is removed from the first read only, and
  // the message goes to the cloud as the model writes it back.
  const std::string payload = "\x0b" + kOru[0] + "\r\n" + kOru[1] + "\r" + "OBX|1|ST|NOTE||caf\xe9\r\x1c\r";
  EXPECT_EQ(h.play({send(payload), expect_ack("AA")}), std::vector<std::string>{});
  auto captured = h.local()->captured();
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].format, "hl7");
  EXPECT_EQ(captured[0].endpoint_id, "ep-1");
  EXPECT_EQ(captured[0].session_id, h.session_id);
  EXPECT_EQ(captured[0].request_id.size(), 36u);
  EXPECT_NE(captured[0].data.find("caf\xe9"), std::string::npos);
  EXPECT_EQ(captured[0].data.find('\x0b'), std::string::npos);
}

// Large messages of the shapes analyzers send are accepted whole: short result
// lines, short notes, lines dense with components.
TEST(Hl7Loop, RealisticLargeMessagesAreAccepted) {
  const std::string blocks[] = {
      large_block(kLargeHeader, "OBX|#|NM|X||1", 8 << 20),
      large_block(kLargeHeader, "NTE|1", 4 << 20),
      large_block(kLargeHeader, "OBX|#|CE|A^B^C^D^E^F^G^H^I^J^K^L^M^N^O^P~A^B^C^D^E^F^G^H",
                  8 << 20),
  };
  for (const std::string& block : blocks) {
    ConnectionHarness h(endpoint_config("hl7"));
    EXPECT_EQ(h.play({send(block), expect_ack("AA", "MSA|AA|CTRL-77|Message accepted")}, large_message_limit()),
              std::vector<std::string>{});
    ASSERT_EQ(h.local()->captured().size(), 1u);
    EXPECT_EQ(h.local()->captured()[0].data.size(), block.size() - 3);
  }
  EXPECT_EQ(protocol::hl7::parse_memory_in_use(), 0u);
}

// A message refused for what reading it would take is answered "AE" with its
// header: the analyzer learns which message it was (MSA-2) and who it was for.
TEST(Hl7Loop, ARefusedMessageIsAnsweredWithItsHeader) {
  const BudgetOf budget(std::size_t{96} << 20);
  std::string obx = "OBX|";
  for (int i = 0; i < 6000000; ++i) obx += "a|";
  ConnectionHarness h(endpoint_config("hl7"));
  EXPECT_EQ(h.play({send(mllp_block({kLargeHeader, obx})),
                    expect_ack("AE", "MSA|AE|CTRL-77|Could not parse HL7 message")},
                   large_message_limit()),
            std::vector<std::string>{});
  EXPECT_TRUE(h.logged("sent", "MSH|^~\\&|Ostravine|Zendria|LABAPP|LABFAC|"));
  EXPECT_TRUE(h.logged("sent", "|P|2.5.1|||NE|NE|AUS"));
  EXPECT_TRUE(h.logged("error", "Failed to parse HL7 message: Message holds too many segments"));
  EXPECT_TRUE(h.local()->captured().empty());
  EXPECT_LE(protocol::hl7::parse_memory_peak(), protocol::hl7::parse_budget());
}

// Sends `block` on `connections` connections at once (each with `message_limit`):
// each is answered "AA" and forwarded once.
void expect_accepted_at_once(const std::string& block, int connections, std::size_t message_limit) {
  std::vector<std::vector<std::string>> failures(connections);
  std::vector<std::size_t> forwarded(connections);
  std::vector<std::thread> analyzers;
  for (int i = 0; i < connections; ++i) {
    analyzers.emplace_back([&, i] {
      ConnectionHarness h(endpoint_config("hl7"));
      h.message_limit = message_limit;
      failures[i] = h.play({send(block), expect_ack("AA", "MSA|AA|CTRL-77|Message accepted")}, large_message_limit());
      forwarded[i] = h.local()->captured().size();
    });
  }
  for (auto& t : analyzers) t.join();
  for (int i = 0; i < connections; ++i) {
    EXPECT_EQ(failures[i], std::vector<std::string>{}) << i;
    EXPECT_EQ(forwarded[i], 1u) << i;
  }
}

// Large messages on several connections at once share one budget: each waits
// for its share while the others hold it, none takes the process beyond it,
// and all are accepted.
TEST(Hl7Loop, LargeMessagesAtOnceStayWithinTheParseBudget) {
  const std::string block =
      large_block(kLargeHeader, "OBX|#|NM|718-7^Hemoglobin^LN||13.5|g/dL|12.0-16.0|N|||F|||20240101120000", 4 << 20);
  const std::size_t one = parse_share_of(block);
  const BudgetOf budget(one + one / 2);
  expect_accepted_at_once(block, 4, net::connection::kMaxMessageBytes);
  EXPECT_GE(protocol::hl7::parse_memory_peak(), one);
  EXPECT_LE(protocol::hl7::parse_memory_peak(), protocol::hl7::parse_budget());
  EXPECT_EQ(protocol::hl7::parse_memory_in_use(), 0u);
}

// A message read whole that waits for its share is forwarded though its
// analyzer left meanwhile (its answer goes nowhere); a message cut before its
// end is dropped.
TEST(Hl7Loop, AMessageReadWholeIsForwardedThoughItsAnalyzerLeftWhileItWaited) {
  const std::string block = large_block(kLargeHeader, "OBX|#|NM|718-7^Hemoglobin^LN||13.5|g/dL", 4 << 20);
  const std::size_t one = parse_share_of(block);
  const BudgetOf budget(one + one / 2);
  // Another message holds the budget while the analyzer sends.
  std::optional<protocol::hl7::Message> holder(*protocol::hl7::Message::parse(block.substr(1, block.size() - 3)));
  const backend::Backend shared = backend::Backend::local();

  ConnectionHarness left(endpoint_config("hl7"), shared);
  EXPECT_EQ(left.play({send(block), until([&] { return left.logged("info", "Waiting for"); }), close_stream(),
                       until([&] { return left.logged("info", "forwarded all the same"); }),
                       act([&] { holder.reset(); }),
                       until([&] { return shared.as_local()->get()->captured().size() == 1; })},
                      large_message_limit()),
            std::vector<std::string>{});
  holder.reset();
  EXPECT_TRUE(testing::eventually([&] { return left.loop_ended(); }, large_message_limit()));
  EXPECT_EQ(shared.as_local()->get()->captured().size(), 1u);
  EXPECT_FALSE(left.logged("sent", "MSA|"));

  ConnectionHarness cut(endpoint_config("hl7"), shared);
  EXPECT_EQ(cut.play({send(block.substr(0, block.size() / 2)), close_stream()}, large_message_limit()),
            std::vector<std::string>{});
  EXPECT_TRUE(testing::eventually([&] { return cut.loop_ended(); }, large_message_limit()));
  EXPECT_EQ(shared.as_local()->get()->captured().size(), 1u);
  EXPECT_EQ(protocol::hl7::parse_memory_in_use(), 0u);
  EXPECT_EQ(parser::hl7::receive_memory_in_use(), 0u);
}

// Messages waiting for their share are read in the order they came.
TEST(Hl7Loop, WaitersAreReadInTheOrderTheyCame) {
  const auto block_of = [](int n) {
    std::string header = kLargeHeader;
    header.replace(header.find("CTRL-77"), 7, "CTRL-" + std::to_string(n));
    return large_block(header, "OBX|#|NM|718-7^Hemoglobin^LN||13.5|g/dL", 4 << 20);
  };
  const std::size_t one = parse_share_of(block_of(1));
  const BudgetOf budget(one + one / 2);
  const std::string held = block_of(0);
  std::optional<protocol::hl7::Message> holder(*protocol::hl7::Message::parse(held.substr(1, held.size() - 3)));
  const backend::Backend shared = backend::Backend::local();
  constexpr int kWaiters = 3;
  std::vector<std::unique_ptr<ConnectionHarness>> harnesses;
  std::vector<std::vector<std::string>> failures(kWaiters);
  std::vector<std::thread> analyzers;
  for (int i = 0; i < kWaiters; ++i) {
    harnesses.push_back(std::make_unique<ConnectionHarness>(endpoint_config("hl7"), shared));
    ConnectionHarness& h = *harnesses.back();
    analyzers.emplace_back([&, i, block = block_of(i + 1)] {
      failures[i] = h.play({send(block), expect_ack("AA")}, large_message_limit());
    });
    EXPECT_TRUE(testing::eventually([&] { return h.logged("info", "Waiting"); }, large_message_limit())) << i;
  }
  holder.reset();
  for (auto& t : analyzers) t.join();
  const auto captured = shared.as_local()->get()->captured();
  ASSERT_EQ(captured.size(), std::size_t{kWaiters});
  for (int i = 0; i < kWaiters; ++i) {
    EXPECT_EQ(failures[i], std::vector<std::string>{}) << i;
    EXPECT_NE(captured[i].data.find("|CTRL-" + std::to_string(i + 1) + "|"), std::string::npos) << i;
  }
}

// Large messages sent on several connections at once never hold more received
// bytes than the receive budget, whether it holds two messages being received
// or less than one (each then takes all of it in turn), and all are accepted.
TEST(Hl7Loop, LargeMessagesReceivedAtOnceStayWithinTheReceiveBudget) {
  const std::string block = large_block(kLargeHeader, "OBX|#|NM|718-7^Hemoglobin^LN||13.5|g/dL", 3 << 20);
  constexpr std::size_t kLimit = std::size_t{4} << 20;
  const std::size_t one = kLimit + net::connection::kReadChunk;
  for (const std::size_t budget_bytes : {2 * one, one / 2}) {
    SCOPED_TRACE(budget_bytes);
    const BudgetOf budget(parser::hl7::set_receive_budget, parser::hl7::reset_receive_memory_peak, budget_bytes);
    expect_accepted_at_once(block, 4, kLimit);
    EXPECT_GE(parser::hl7::receive_memory_peak(), std::min(budget_bytes, block.size()));
    EXPECT_LE(parser::hl7::receive_memory_peak(), budget_bytes);
    EXPECT_EQ(parser::hl7::receive_memory_in_use(), 0u);
  }
}

// A large message that finds no room in the receive budget before the line
// stops moving is read to its end, dropped and answered "AE" with its header,
// and the connection goes on with the next message; the message that held the
// room is accepted once its analyzer sends the rest.
TEST(Hl7Loop, ALargeMessageWithoutRoomToBeReceivedIsAnsweredAe) {
  const std::string block = large_block(kLargeHeader, "OBX|#|NM|718-7^Hemoglobin^LN||13.5|g/dL", 3 << 20);
  constexpr std::size_t kLimit = std::size_t{4} << 20;
  const BudgetOf budget(parser::hl7::set_receive_budget, parser::hl7::reset_receive_memory_peak,
                        kLimit + net::connection::kReadChunk);
  struct WaitOf {
    std::chrono::milliseconds before = parser::hl7::set_budget_wait(std::chrono::milliseconds(300));
    ~WaitOf() { parser::hl7::set_budget_wait(before); }
  } const wait;
  auto cfg = endpoint_config("hl7");
  cfg.always_open_connection = true;
  const backend::Backend shared = backend::Backend::local();
  ConnectionHarness holder(cfg, shared);
  ConnectionHarness refused(cfg, shared);
  holder.message_limit = refused.message_limit = kLimit;
  std::vector<std::string> holder_failures;
  std::thread holding([&] {
    const std::size_t half = block.size() / 2;
    holder_failures =
        holder.play({send(block.substr(0, half)),
                     until([&] { return refused.logged("error", "no memory was free to receive it"); }),
                     send(block.substr(half)), expect_ack("AA", "MSA|AA|CTRL-77|Message accepted")},
                    large_message_limit());
  });
  ASSERT_TRUE(testing::eventually([&] { return parser::hl7::receive_memory_in_use() > 0; }, large_message_limit()));
  EXPECT_EQ(refused.play({send(block), expect_ack("AE", "MSA|AE|CTRL-77|Could not parse HL7 message"),
                          send(framed(config::Checksum::None)), expect_ack("AA", "MSA|AA|MSG0001|")},
                         large_message_limit()),
            std::vector<std::string>{});
  holding.join();
  EXPECT_EQ(holder_failures, std::vector<std::string>{});
  const auto captured = shared.as_local()->get()->captured();
  ASSERT_EQ(captured.size(), 2u);
  // The two connections' messages, in either order.
  const bool small_first = captured[0].data.find("|MSG0001|") != std::string::npos;
  EXPECT_NE(captured[small_first ? 0 : 1].data.find("|MSG0001|"), std::string::npos);
  EXPECT_EQ(captured[small_first ? 1 : 0].data.size(), block.size() - 3);
  EXPECT_LE(parser::hl7::receive_memory_peak(), parser::hl7::receive_budget());
  EXPECT_EQ(parser::hl7::receive_memory_in_use(), 0u);
}

// A connection gives back the memory of a large message's receive buffer once
// the message is answered, and its next message is read as before.
TEST(Hl7Loop, TheReceiveBufferOfALargeMessageIsGivenBack) {
  const std::string block = large_block(kLargeHeader, "OBX|#|NM|718-7^Hemoglobin^LN||13.5|g/dL", 4 << 20);
  auto cfg = endpoint_config("hl7");
  cfg.always_open_connection = true;
  ConnectionHarness h(cfg);
  net::connection::Connection* served = nullptr;
  h.runner = [&](net::connection::Connection& conn, rt::CancellationToken token) {
    served = &conn;
    return net::connection::run_connection(conn, token);
  };
  std::size_t capacity_after_large = 0;
  std::size_t held_after_large = 0;
  EXPECT_EQ(h.play({send(block), expect_ack("AA", "MSA|AA|CTRL-77|Message accepted"), act([&] {
                      capacity_after_large = served->pending.capacity();
                      held_after_large = parser::hl7::receive_memory_in_use();
                    }),
                    send(framed(config::Checksum::None)), expect_ack("AA", "MSA|AA|MSG0001|")},
                   large_message_limit()),
            std::vector<std::string>{});
  EXPECT_LE(capacity_after_large, parser::hl7::kLargeReceive);
  EXPECT_EQ(held_after_large, 0u);
  EXPECT_EQ(h.local()->captured().size(), 2u);
}

// A message being received holds receive room that follows what has arrived,
// not the most a message may take: three senders that stall after 1.1 MB of a
// 2 MB message hold 2 MiB each, and a fourth sender's whole 1.5 MB message is
// answered "AA" without waiting for them.
TEST(Hl7Loop, StalledSendersLeaveTheReceiveBudgetToOthers) {
  const BudgetOf budget(parser::hl7::set_receive_budget, parser::hl7::reset_receive_memory_peak,
                        parser::hl7::kDefaultReceiveBudget);
  // A message that found no room would be answered "AE" after this.
  const LimitOf wait(parser::hl7::set_budget_wait, std::chrono::milliseconds(500));
  const std::string line = "OBX|#|ED|PDF^Report||^application^pdf^Base64^JVBERi0xLjQKJcfsj6IKNSAwIG9iago8PC9MZW5ndGg";
  const std::string stalled = large_block(kLargeHeader, line, 2'000'000);
  const std::string whole = large_block(large_header("CTRL-4"), line, 1'500'000);
  const backend::Backend shared = backend::Backend::local();
  std::atomic<bool> done{false};
  constexpr int kStalled = 3;
  std::vector<std::unique_ptr<ConnectionHarness>> harnesses;
  std::vector<std::thread> analyzers;
  for (int i = 0; i < kStalled; ++i) {
    harnesses.push_back(std::make_unique<ConnectionHarness>(endpoint_config("hl7"), shared));
    analyzers.emplace_back([&, h = harnesses.back().get()] {
      h->play({send(stalled.substr(0, 1'100'000)), until([&] { return done.load(); })}, 2 * large_message_limit());
    });
  }
  const std::size_t three_steps = kStalled * 2 * parser::hl7::kLargeReceive;
  EXPECT_TRUE(testing::eventually([&] { return parser::hl7::receive_memory_in_use() == three_steps; },
                                  large_message_limit()));
  ConnectionHarness fourth(endpoint_config("hl7"), shared);
  EXPECT_EQ(fourth.play({send(whole), expect_ack("AA", "MSA|AA|CTRL-4|")}, large_message_limit()),
            std::vector<std::string>{});
  EXPECT_EQ(parser::hl7::receive_memory_peak(), three_steps + 2 * parser::hl7::kLargeReceive);
  done = true;
  for (auto& t : analyzers) t.join();
  const auto captured = shared.as_local()->get()->captured();
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].data.size(), whole.size() - 3);
}

// A new large message that waits for receive room gives up only when the
// budget gave nothing back for the budget wait, not when its line did not
// move: two senders hold the room and are dropped one after the other at the
// receive limit, so the message waits longer than the budget wait in all but
// never that long without room coming back, and is answered "AA". A sender
// that stopped below 1 MiB of its message is not dropped meanwhile.
TEST(Hl7Loop, AFirstStepWaitsAsLongAsTheBudgetGivesBack) {
  const auto silence = testing::limit_from_env("VORLENT_HL7_STALL_MS", std::chrono::milliseconds(1000));
  // Until the waiter waits, the holders' silence is limited only by the generous limit of a
  // large message (a loaded machine may be slow to start the waiter); from then on by `silence`.
  const LimitOf receive_limit(parser::hl7::set_receive_limit, large_message_limit());
  const LimitOf wait(parser::hl7::set_budget_wait, silence * 3 / 2);
  // Each holder's message takes all it may at its first step; the waiter's first step fits
  // only once both holders are gone.
  constexpr std::size_t kHolderLimit = (std::size_t{1} << 20) + 20'000;
  const std::size_t share = kHolderLimit + net::connection::kReadChunk;
  const BudgetOf budget(parser::hl7::set_receive_budget, parser::hl7::reset_receive_memory_peak,
                        2 * share + (std::size_t{1} << 19));
  const std::string line = "OBX|#|NM|718-7^Hemoglobin^LN||13.5|g/dL";
  const std::string partial = large_block(large_header("CTRL-H"), line, 1'060'000).substr(0, 1'055'000);
  const std::string more(10, 'x');
  const std::string block = large_block(large_header("CTRL-W"), line, 1'500'000);
  const backend::Backend shared = backend::Backend::local();
  ConnectionHarness first(endpoint_config("hl7"), shared);
  ConnectionHarness second(endpoint_config("hl7"), shared);
  ConnectionHarness below(endpoint_config("hl7"), shared);
  ConnectionHarness waiter(endpoint_config("hl7"), shared);
  first.message_limit = second.message_limit = kHolderLimit;
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::rep> waiting_since{0};
  const auto waiting = [&] {
    if (waiting_since.load() == 0 && waiter.logged("info", "Waiting for")) {
      parser::hl7::set_receive_limit(silence);
      waiting_since = Clock::now().time_since_epoch().count();
    }
    return waiting_since.load() != 0;
  };
  const auto waited = [&](std::chrono::milliseconds at_least) {
    return waiting() && Clock::now() >= Clock::time_point(Clock::duration(waiting_since.load())) + at_least;
  };
  std::vector<std::string> first_failures;
  std::vector<std::string> second_failures;
  std::vector<std::string> below_failures;
  std::atomic<bool> done{false};
  // The first holder is dropped a receive limit after the waiter began; the second,
  // which sends a little more halfway and again once the first is gone, a receive limit
  // after that: about two receive limits of waiting in all, one at a time without room
  // coming back, against a budget wait of one and a half.
  std::thread holding_first([&] {
    first_failures = first.play({send(partial), until(waiting), send(more), expect_closed()}, large_message_limit());
  });
  std::thread holding_second([&] {
    second_failures = second.play({send(partial), until([&] { return waited(silence / 2); }), send(more),
                                   until([&] { return first.logged("error", "Dropping a partial"); }), send(more),
                                   expect_closed()},
                                  large_message_limit());
  });
  std::thread stopping_below([&] {
    below_failures = below.play({send(partial.substr(0, 960'000)), until([&] { return done.load(); })},
                                large_message_limit());
  });
  ASSERT_TRUE(testing::eventually([&] { return parser::hl7::receive_memory_in_use() == 2 * share; },
                                  large_message_limit()));
  EXPECT_EQ(waiter.play({send(block), expect_ack("AA", "MSA|AA|CTRL-W|")}, large_message_limit()),
            std::vector<std::string>{});
  done = true;
  holding_first.join();
  holding_second.join();
  stopping_below.join();
  EXPECT_EQ(first_failures, std::vector<std::string>{});
  EXPECT_EQ(second_failures, std::vector<std::string>{});
  EXPECT_EQ(below_failures, std::vector<std::string>{});
  EXPECT_TRUE(second.logged("error", "Dropping a partial"));
  EXPECT_FALSE(below.logged("error", "Dropping a partial"));
  EXPECT_TRUE(waited(silence * 3 / 2));
  const auto captured = shared.as_local()->get()->captured();
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].data.size(), block.size() - 3);
  EXPECT_EQ(parser::hl7::receive_memory_in_use(), 0u);
}

// A sender that sends nothing for the receive limit while its message holds
// receive room loses the partial message, the room and its connection.
TEST(Hl7Loop, ASenderThatStallsLosesItsPartialMessageAndItsRoom) {
  const LimitOf silence(parser::hl7::set_receive_limit, std::chrono::milliseconds(300));
  const std::string block = large_block(kLargeHeader, "OBX|#|NM|718-7^Hemoglobin^LN||13.5|g/dL", 2 << 20);
  auto cfg = endpoint_config("hl7");
  cfg.always_open_connection = true;
  ConnectionHarness h(cfg);
  EXPECT_EQ(h.play({send(block.substr(0, 1'100'000)), expect_closed()}, large_message_limit()),
            std::vector<std::string>{});
  EXPECT_TRUE(h.logged("error", "Dropping a partial HL7 message of 1100000 bytes: nothing was received for 300 ms"));
  EXPECT_TRUE(h.local()->captured().empty());
  EXPECT_TRUE(testing::eventually([&] { return parser::hl7::receive_memory_in_use() == 0; }, large_message_limit()));
}

TEST(Hl7Loop, OversizedMessageClosesTheConnection) {
  auto cfg = endpoint_config("hl7");
  cfg.always_open_connection = true;
  ConnectionHarness h(cfg);
  h.message_limit = 1 << 20;
  std::string big(256 * 1024, 'x');
  std::vector<AnalyzerStep> steps = {send("\x0bMSH|")};
  // More than one message may take, without FS CR.
  for (int i = 0; i < 6; ++i) steps.push_back(send(big));
  steps.push_back(expect_closed());
  // The connector may close while the analyzer is still sending.
  for (const auto& failure : h.play(steps)) {
    EXPECT_NE(failure.find("send failed"), std::string::npos) << failure;
  }
  EXPECT_TRUE(h.logged("error", "without a complete message, more than the limit of 1048576 bytes"));
  EXPECT_TRUE(h.loop_ended());
  EXPECT_TRUE(h.local()->captured().empty());
}

}  // namespace
}  // namespace vorlent::test
