// Frame encoding and decoding for payloads of 1 KiB to 16 MiB: encoding against two copies of the
// payload, decoding against one, in the same run.

#include "sidecar-protocol/wire.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

namespace velkor::sidecar {
namespace {

Bytes random_bytes(std::size_t n) {
  Bytes b;
  b.resize(n);
  std::mt19937_64 rng(n);
  for (std::size_t i = 0; i < n; ++i) b.data()[i] = static_cast<std::uint8_t>(rng());
  return b;
}

ProtocolFrame frame_with(std::size_t n) {
  RequestFrame f{protocol_schema(), 1, OwnershipScope{Connection{"conn-1"}},
                 RequestPayload{ExtEnvelope{"kestrix.velkor.acp", random_bytes(n)}}};
  return ProtocolFrame{std::move(f)};
}

const WireFrameCodec codec{.max_frame_bytes = 64u << 20};

// The baselines copy into buffers made once, outside the timed loop: the bare cost of moving the bytes.
void BM_TwoCopies(benchmark::State& state) {
  const Bytes in = random_bytes(static_cast<std::size_t>(state.range(0)));
  Bytes a = random_bytes(in.size()), b = random_bytes(in.size());
  for (auto _ : state) {
    std::memcpy(a.data(), in.data(), in.size());
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Encode(benchmark::State& state) {
  const ProtocolFrame f = frame_with(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = codec.encode(f);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OneCopy(benchmark::State& state) {
  const Bytes in = random_bytes(static_cast<std::size_t>(state.range(0)));
  Bytes a = random_bytes(in.size());
  for (auto _ : state) {
    std::memcpy(a.data(), in.data(), in.size());
    benchmark::DoNotOptimize(a.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Decode(benchmark::State& state) {
  const Bytes wire = *codec.encode(frame_with(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto f = codec.decode(wire.span());
    benchmark::DoNotOptimize(&f);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

#define SIZES ->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)
BENCHMARK(BM_TwoCopies) SIZES;
BENCHMARK(BM_Encode) SIZES;
BENCHMARK(BM_OneCopy) SIZES;
BENCHMARK(BM_Decode) SIZES;

}  // namespace
}  // namespace velkor::sidecar

BENCHMARK_MAIN();
