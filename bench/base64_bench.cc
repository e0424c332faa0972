// Base64 throughput on a 16 MiB payload, beside memcpy of the same size as the ceiling. Each item
// checks what it made: the encoding's last group, the decoded size.
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/base64.h"

namespace {

// 16,777,216 bytes, which is 3 * 5,592,405 + 1, so the last base64 group carries a single byte
// rather than three.
constexpr std::size_t payload_size = 16 << 20;

// Built once, on the first call, which each benchmark makes before its timed loop. The fixed seed
// gives the same bytes on every run.
const std::vector<std::uint8_t>& payload() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(payload_size);
    std::mt19937_64 random(7);
    for (auto& x : b) x = static_cast<std::uint8_t>(random());
    return b;
  }();
  return bytes;
}

void BM_Memcpy(benchmark::State& state) {
  const auto& in = payload();
  std::vector<std::uint8_t> out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    // Nothing reads `out`, so without these two barriers the compiler could drop the copy.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_EncodeInto(benchmark::State& state) {
  const auto& in = payload();
  std::string out(velkor::base64::encoded_size(in.size()), '\0');
  const std::string whole = velkor::base64::encode(in);
  // A view into `whole`, which therefore has to stay alive and unchanged through the loop.
  const std::string_view last = std::string_view(whole).substr(whole.size() - 4);
  for (auto _ : state) {
    // NUL is not a base64 character, so the group left by the previous iteration cannot pass the
    // check below.
    out[out.size() - 4] = '\0';
    velkor::base64::encode_into(in, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    if (std::string_view(out).substr(out.size() - 4) != last) return state.SkipWithError("encode_into wrote another text");
  }
  // Counts input bytes, not the longer text, so the rate compares directly with BM_Memcpy.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_Decode(benchmark::State& state) {
  const std::string text = velkor::base64::encode(payload());
  for (auto _ : state) {
    // The result is created and destroyed inside the iteration, so that cost is timed too, whereas
    // BM_EncodeInto reuses one buffer.
    auto decoded = velkor::base64::decode(text);
    if (!decoded || decoded->size() != payload_size) return state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_size));
}

void BM_DecodedLen(benchmark::State& state) {
  const std::string text = velkor::base64::encode(payload());
  for (auto _ : state) {
    auto len = velkor::base64::decoded_len(text);
    if (!len || *len != payload_size) return state.SkipWithError("decoded_len failed");
    benchmark::DoNotOptimize(len);
  }
  // Rated by payload bytes, like BM_Decode, though only a length is asked for.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_size));
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeInto)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodedLen)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
