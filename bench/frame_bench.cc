// Frame encoding and decoding for payloads of 64 bytes (the common frame) to 16 MiB, each against its
// baseline in the same run. Encoding and decoding each make one new buffer and copy the payload into
// it once; so does the baseline `NewBufferOneCopy`. `OneCopy` (into a buffer made beforehand) is the
// bare cost of moving the bytes. Each item checks that its frame or payload came out whole.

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

// Makes a buffer of the payload's size and copies the payload into it, as encoding and decoding do.
void BM_NewBufferOneCopy(benchmark::State& state) {
  const Bytes in = random_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Bytes out;
    out.reserve(in.size());
    out.append(in.span());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Encode(benchmark::State& state) {
  const ProtocolFrame f = frame_with(static_cast<std::size_t>(state.range(0)));
  const std::size_t whole = codec.encode(f)->size();
  for (auto _ : state) {
    auto out = codec.encode(f);
    if (!out || out->size() != whole) return state.SkipWithError("the frame did not encode");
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
  const auto n = static_cast<std::size_t>(state.range(0));
  const Bytes wire = *codec.encode(frame_with(n));
  for (auto _ : state) {
    auto f = codec.decode(wire.span());
    const auto* request = f ? std::get_if<RequestFrame>(&f->value) : nullptr;
    const auto* envelope = request ? std::get_if<ExtEnvelope>(&request->payload.value) : nullptr;
    if (envelope == nullptr || envelope->payload.size() != n) return state.SkipWithError("the frame did not decode");
    benchmark::DoNotOptimize(&f);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

#define SIZES ->Arg(64)->Arg(256)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)
BENCHMARK(BM_NewBufferOneCopy) SIZES;
BENCHMARK(BM_OneCopy) SIZES;
BENCHMARK(BM_Encode) SIZES;
BENCHMARK(BM_Decode) SIZES;

}  // namespace
}  // namespace velkor::sidecar

BENCHMARK_MAIN();
