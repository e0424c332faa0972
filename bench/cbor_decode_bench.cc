// The arguments of one `writeFiles` call (1,000 entries of 100-byte texts): decoded to the typed
// argument list, and read as a generic value, beside libcbor's generic decode of the same bytes into
// its item tree; each checks the number of entries.
//
// The arguments of one `writeFile` call with 1 MiB of content, as a byte string and as a text:
// decoded as the router decodes them (the content shares the argument bytes), beside libcbor's
// decode of the same bytes (which copies the content out) and, for the text only, one UTF-8
// validation of the 1 MiB, which a CBOR text needs and a byte string does not. Both check the
// content's size.
#include <cbor.h>

#include <benchmark/benchmark.h>

#include <string>

#include "support/shared_bytes.h"
#include "support/utf8.h"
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
    const auto* outer = item ? item->value.get<velkor::cbor::Array>() : nullptr;
    const auto* list = outer && outer->size() == 1 ? outer->front().get<velkor::cbor::Array>() : nullptr;
    if (list == nullptr || list->size() != entries) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(item);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_LibcborLoad(benchmark::State& state) {
  const auto& in = payload();
  for (auto _ : state) {
    cbor_load_result result;
    cbor_item_t* item = cbor_load(in.data(), in.size(), &result);
    if (item == nullptr || result.error.code != CBOR_ERR_NONE || !cbor_isa_array(item) || cbor_array_size(item) != 1 ||
        !cbor_isa_array(cbor_array_handle(item)[0]) || cbor_array_size(cbor_array_handle(item)[0]) != entries)
      state.SkipWithError("cbor_load failed");
    benchmark::DoNotOptimize(item);
    if (item != nullptr) cbor_decref(&item);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

// ["/workspace/data.bin", content]: 1 MiB as a byte string (0) or as a text (1).
const velkor::SharedBytes& write_file_args(bool text) {
  static const auto make = [](bool as_text) {
    velkor::Bytes out;
    velkor::cbor::Writer w(out);
    w.array(2);
    w.text("/workspace/data.bin");
    std::string content(1 << 20, 'a');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(' ' + (i * 31 + 7) % 95);
    if (as_text) w.text(content);
    else w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    return velkor::SharedBytes(std::move(out));
  };
  static const velkor::SharedBytes as_bytes = make(false), as_text = make(true);
  return text ? as_text : as_bytes;
}

void BM_WriteFileArgs_DecodeAs(benchmark::State& state) {
  const auto& in = write_file_args(state.range(0) != 0);
  for (auto _ : state) {
    const velkor::SharedBytes::Lending lent(in);
    auto args = velkor::actions::decode_as<std::string, velkor::actions::WriteFileContent>(in.span());
    if (!args || std::get<1>(*args).bytes.size() != (1u << 20)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(args);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_WriteFileArgs_LibcborLoad(benchmark::State& state) {
  const bool text = state.range(0) != 0;
  const auto& in = write_file_args(text);
  for (auto _ : state) {
    cbor_load_result result;
    cbor_item_t* item = cbor_load(in.span().data(), in.size(), &result);
    if (item == nullptr || result.error.code != CBOR_ERR_NONE) {
      state.SkipWithError("cbor_load failed");
      break;
    }
    cbor_item_t* content = cbor_array_get(item, 1);
    const bool as_text = cbor_isa_string(content);
    const auto* data = as_text ? cbor_string_handle(content) : cbor_bytestring_handle(content);
    const std::size_t n = as_text ? cbor_string_length(content) : cbor_bytestring_length(content);
    if (as_text != text || n != (1u << 20)) state.SkipWithError("another content");
    else if (text && !velkor::utf8::is_valid(std::span(data, n))) state.SkipWithError("not UTF-8");
    cbor_decref(&content);
    cbor_decref(&item);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

BENCHMARK(BM_WriteFileArgs_DecodeAs)->Arg(0)->Arg(1)->ArgName("text")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteFileArgs_LibcborLoad)->Arg(0)->Arg(1)->ArgName("text")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeAs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadGenericValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibcborLoad)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
