// A reply holding a 16 MiB byte string in the "$Uint8Array" form, against the base64 encoder alone on
// the same bytes.

#include "codec/json_compat.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace velkor::cbor {
namespace {

const Bytes& payload() {
  static const Bytes bytes = [] {
    Bytes b;
    b.resize(16 << 20);
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i < b.size(); ++i) b.data()[i] = static_cast<std::uint8_t>(rng());
    return b;
  }();
  return bytes;
}

void BM_Base64EncodeAlone(benchmark::State& state) {
  const Bytes& in = payload();
  // The output starts a little way into its allocation, as it does inside a reply: two page-aligned
  // buffers of this size would otherwise alias in the store buffer and slow the encoder down.
  constexpr std::size_t offset = 32;
  std::string out(base64::encoded_size(in.size()) + offset, '\0');
  for (auto _ : state) {
    base64::encode_into(in.span(), out.data() + offset);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * in.size());
}
BENCHMARK(BM_Base64EncodeAlone);

void BM_ReplyWithByteString(benchmark::State& state) {
  const Bytes& in = payload();
  for (auto _ : state) {
    auto r = encode_json_compat(in);
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(state.iterations() * in.size());
}
BENCHMARK(BM_ReplyWithByteString);

}  // namespace
}  // namespace velkor::cbor

BENCHMARK_MAIN();
