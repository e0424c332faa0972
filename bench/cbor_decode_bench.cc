// The arguments of one `writeFiles` call (1,000 entries of 100-byte texts): decoded to the typed
// argument list, beside libcbor's generic decode of the same bytes into its item tree.
#include <cbor.h>

#include <benchmark/benchmark.h>

#include <string>

#include "velkor-actor-plugin/actions/args.h"
#include "codec/cbor_reader.h"
#include "codec/cbor_writer.h"

namespace {

constexpr int entries = 1000;

const velkor::Bytes& payload() {
  static const velkor::Bytes bytes = [] {
    velkor::Bytes out;
    velkor::cbor::Writer w(out);
    w.array(1);
    w.array(entries);
    for (int i = 0; i < entries; ++i) {
      w.map(2);
      w.text("path");
      w.text("/workspace/project/src/file-" + std::to_string(i) + ".txt");
      w.text("content");
      std::string content(100, 'a');
      for (int j = 0; j < 100; ++j) content[j] = static_cast<char>('a' + (i * 7 + j) % 26);
      w.text(content);
    }
    return out;
  }();
  return bytes;
}

void BM_DecodeAs(benchmark::State& state) {
  const auto& in = payload();
  for (auto _ : state) {
    auto args = velkor::actions::decode_as<std::vector<velkor::actions::WriteFilesEntryArg>>(in.span());
    if (!args || std::get<0>(*args).size() != entries) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(args);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_ReadGenericValue(benchmark::State& state) {
  const auto& in = payload();
  for (auto _ : state) {
    auto item = velkor::cbor::read(in.span());
    if (!item) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(item);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_LibcborLoad(benchmark::State& state) {
  const auto& in = payload();
  for (auto _ : state) {
    cbor_load_result result;
    cbor_item_t* item = cbor_load(in.data(), in.size(), &result);
    if (item == nullptr || result.error.code != CBOR_ERR_NONE) state.SkipWithError("cbor_load failed");
    benchmark::DoNotOptimize(item);
    if (item != nullptr) cbor_decref(&item);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

BENCHMARK(BM_DecodeAs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadGenericValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibcborLoad)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
