// A reply holding a 16 MiB byte string in the "$Uint8Array" form, against memcpy of the same 16 MiB
// (the reply's goal is half of memcpy's speed) and against the base64 encoder alone on the same bytes.
// The reply is checked to have come whole: one text of the base64's length after the tag.

#include "codec/json_compat.h"

#include <benchmark/benchmark.h>

#include <cstring>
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

// The output starts a little way into its allocation, as it does inside a reply: two page-aligned
// buffers of this size would otherwise alias in the store buffer and slow the copy down.
constexpr std::size_t kOffset = 32;

void BM_MemcpyAlone(benchmark::State& state) {
  const Bytes& in = payload();
  std::string out(in.size() + kOffset, '\0');
  for (auto _ : state) {
    std::memcpy(out.data() + kOffset, in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * in.size());
}
BENCHMARK(BM_MemcpyAlone);

void BM_Base64EncodeAlone(benchmark::State& state) {
  const Bytes& in = payload();
  std::string out(base64::encoded_size(in.size()) + kOffset, '\0');
  for (auto _ : state) {
    base64::encode_into(in.span(), out.data() + kOffset);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * in.size());
}
BENCHMARK(BM_Base64EncodeAlone);

void BM_ReplyWithByteString(benchmark::State& state) {
  const Bytes& in = payload();
  // ["$Uint8Array", text]: the array's head, the tag's text, the base64 text's five-byte head.
  const std::size_t whole = 1 + 12 + 5 + base64::encoded_size(in.size());
  for (auto _ : state) {
    auto r = encode_json_compat(in);
    if (!r || r->size() != whole) {
      state.SkipWithError("the reply did not come whole");
      break;
    }
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(state.iterations() * in.size());
}
BENCHMARK(BM_ReplyWithByteString);

}  // namespace
}  // namespace velkor::cbor

BENCHMARK_MAIN();
