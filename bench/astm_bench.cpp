// ASTM frame extraction and checksum validation over a transmission of N frames.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "protocol/astm.hpp"
#include "protocol/biomerieux.hpp"

namespace astm = vorlent::protocol::astm;

namespace {

// ENQ, `frames` result frames of about 240 bytes with valid checksums, EOT.
std::string transmission(int frames) {
  // The transmission opens with a lone ENQ byte and ends with EOT after the loop, so the extractor
  // sees a whole session rather than bare frames.
  std::string out(1, astm::ENQ);
  for (int i = 0; i < frames; ++i) {
    // Frame numbers cycle with (i + 1) % 8: i = 0 gives 1, i = 6 gives 7, i = 7 gives 0, then 1
    // again, while the record number after "R|" keeps counting.
    std::string body = std::to_string((i + 1) % 8) + "R|" + std::to_string(i + 1) +
                       "|^^^GLU^Glucose^LN|5.4|mmol/L|3.9-6.1|N||F||operator^name||20261213141500|"
                       "analyzer-0001^serial-0042^module-7|" + std::string(120, 'x') + "\r";
    // Every frame but the last ends with ETB, and the last ends with ETX. The terminator is pushed
    // before the checksum is taken, so the sum covers it.
    body.push_back(i + 1 == frames ? astm::ETX : astm::ETB);
    // STX stays outside body, so the checksum runs from the frame number through the terminator.
    // Each frame then ends with CR LF.
    out += astm::STX + body + astm::sum_mod_256_hex(body) + "\r\n";
  }
  out.push_back(astm::EOT);
  return out;
}

void BM_ExtractFrames(benchmark::State& state) {
  const std::string text = transmission(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto frames = astm::extract_complete_frames(text);
    benchmark::DoNotOptimize(frames);
  }
  // Throughput is counted in bytes of the whole transmission, ENQ and EOT included, once per
  // iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ExtractFrames)->Arg(50)->Arg(500)->Arg(5000);

void BM_ExtractAndValidate(benchmark::State& state) {
  const std::string text = transmission(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int valid = 0;
    for (const auto& f : astm::extract_complete_frames(text)) {
      const auto check = astm::validate_frame_checksum(f, false, true);
      // A bool adds 0 or 1, so only frames whose check returned a value marked valid are counted.
      valid += check && check->valid;
    }
    benchmark::DoNotOptimize(valid);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ExtractAndValidate)->Arg(50)->Arg(500)->Arg(5000);

void BM_ToAstm(benchmark::State& state) {
  const std::string text = transmission(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(astm::to_astm(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ToAstm)->Arg(50)->Arg(500);

// A buffer that never completes a frame: STX then terminators without checksums.
void BM_ExtractNoFrame(benchmark::State& state) {
  std::string text(1, astm::STX);
  // Each pass adds four bytes, so Arg(10000) gives a buffer of 40,001 bytes in which no frame
  // completes.
  for (int64_t i = 0; i < state.range(0); ++i) text += "\x02\x03\x17G";
  for (auto _ : state) benchmark::DoNotOptimize(astm::extract_complete_frames(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ExtractNoFrame)->Arg(10000)->Arg(100000);

void BM_BiomerieuxScrub(benchmark::State& state) {
  const std::string text = transmission(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vorlent::protocol::biomerieux::scrub(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_BiomerieuxScrub)->Arg(50);

}  // namespace

BENCHMARK_MAIN();
