// HL7 codec throughput: parse + build ACK of ORU^R01 results of ~2 KB and
// ~200 KB, the receive loop's work on a message, writing a message back, and
// MLLP/HLLP framing.
#include <benchmark/benchmark.h>

#include <string>

#include "parser/hl7/reply.hpp"
#include "protocol/hl7/message.hpp"
#include "protocol/hl7/mllp.hpp"

namespace {

using namespace vorlent::protocol::hl7;
using vorlent::config::Checksum;

// An ORU^R01 with `results` OBX lines (about 95 bytes each).
std::string oru(int results) {
  std::string m =
      "MSH|^~\\&|ANALYZER|LAB|LIS|HOSP|20240101120000||ORU^R01^ORU_R01|MSG00001|P|2.5.1|||AL|NE||UNICODE UTF-8\r"
      "PID|1||123456^^^HOSP^MR||DOE^JOHN^Q||19700101|M|||1 MAIN ST^^TOWN^ST^12345\r"
      "PV1|1|O|WARD^101^1||||1234^SMITH^ANNA\r"
      "ORC|RE|ORD1234|FIL5678||CM\r"
      "OBR|1|ORD1234|FIL5678|CBC^Complete blood count^L|||20240101110000|||||||20240101113000|BLD\r";
  // Set IDs run from 1 to `results`, and every segment ends in a carriage return, so 18 results
  // give about 1.7 KB of OBX lines on top of the fixed header segments, which is roughly the 2 KB
  // case.
  for (int i = 1; i <= results; ++i) {
    m += "OBX|" + std::to_string(i) +
         "|NM|718-7^Hemoglobin^LN^HGB^Hemoglobin^L||13.5|g/dL^grams per deciliter^UCUM|12.0-16.0|N|||F|||20240101115900\r";
  }
  return m;
}

void BM_ParseAndAck(benchmark::State& state) {
  // The message is built once, outside the timed loop, so only the codec work is measured.
  const std::string text = oru(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto m = Message::parse(text);
    Message ack = Message::build_ack(*m, "AA", std::nullopt);
    // DoNotOptimize keeps the compiler from dropping the ACK as unused, which would leave nothing
    // timed.
    benchmark::DoNotOptimize(ack);
  }
  // Throughput is counted over the input message only, not the ACK, so MB/s compares across sizes
  // by bytes parsed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["msg_bytes"] = static_cast<double>(text.size());
}
// 18, 180 and 1800 results give messages of roughly 2 KB, 17 KB and 170 KB.
BENCHMARK(BM_ParseAndAck)->Arg(18)->Arg(180)->Arg(1800);

// What the receive loop does with a message: parse it, take the text that goes
// to the cloud (the received bytes when writing back gives them), build the
// ACK and frame it.
void BM_ReceiveForwardAndFrameAck(benchmark::State& state) {
  const std::string text = oru(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto m = Message::parse(text);
    const auto as_received = m->received_hl7();
    // The copy into an owned string is kept in the loop, so its cost is counted even when the
    // received bytes are used.
    std::string forwarded = as_received ? std::string(*as_received) : m->to_hl7();
    const Message ack = Message::build_ack(*m, "AA", std::nullopt);
    // No checksum here; the checksum modes are compared in BM_MllpFrameUnframe.
    auto block = vorlent::parser::hl7::llp_bytes(ack, Checksum::None);
    benchmark::DoNotOptimize(forwarded);
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReceiveForwardAndFrameAck)->Arg(18);

// The two halves of BM_ParseAndAck.
void BM_Parse(benchmark::State& state) {
  const std::string text = oru(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto m = Message::parse(text);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)->Arg(18)->Arg(1800);

void BM_BuildAck(benchmark::State& state) {
  // Parsed once, before the loop, so only ACK building is timed.
  const auto m = Message::parse(oru(18));
  for (auto _ : state) {
    Message ack = Message::build_ack(*m, "AA", std::nullopt);
    benchmark::DoNotOptimize(ack);
  }
}
BENCHMARK(BM_BuildAck);

void BM_ParseToHl7(benchmark::State& state) {
  const std::string text = oru(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto m = Message::parse(text);
    std::string out = m->to_hl7();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseToHl7)->Arg(18)->Arg(1800);

void BM_MllpFrameUnframe(benchmark::State& state) {
  const std::string text = oru(static_cast<int>(state.range(0)));
  // The second argument is an integer cast back to Checksum, so the Args below must pass enum
  // values cast the same way.
  const auto mode = static_cast<Checksum>(state.range(1));
  for (auto _ : state) {
    auto block = mllp::frame(text, mode);
    auto pos = mllp::find_block(*block);
    // The payload is the bytes strictly between the two positions find_block reports: start 0 and
    // end 10 give 9 bytes from offset 1. It is unframed with the same mode it was framed with.
    auto payload = mllp::unframe(std::string_view(*block).substr(pos->start + 1, pos->end - pos->start - 1), mode);
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// All three checksum modes on the small message, and SumMod256 again on the large one.
BENCHMARK(BM_MllpFrameUnframe)
    ->Args({18, static_cast<int>(Checksum::None)})
    ->Args({18, static_cast<int>(Checksum::SumMod256)})
    ->Args({18, static_cast<int>(Checksum::Hllp)})
    ->Args({1800, static_cast<int>(Checksum::SumMod256)});

}  // namespace

BENCHMARK_MAIN();
