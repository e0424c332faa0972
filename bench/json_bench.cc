// Reading the hot input, a file write whose content is one large base64 string, with our parser
// beside Boost.JSON's own `boost::json::parse` on the same 1 MiB text.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include "codec/json.h"
#include "support/base64.h"

namespace {

const std::string& document() {
  static const std::string text = [] {
    const std::string prefix = R"({"path":"/x","content":")";
    const std::string suffix = "\"}";
    std::vector<std::uint8_t> bytes(((1 << 20) - prefix.size() - suffix.size()) / 4 * 3);
    std::mt19937_64 random(7);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return prefix + velkor::base64::encode(bytes) + suffix;
  }();
  return text;
}

void BM_VelkorParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto value = velkor::json::parse(text);
    if (!value) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_BoostParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    boost::json::error_code ec;
    auto value = boost::json::parse(text, ec);
    if (ec) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_VelkorParse);
BENCHMARK(BM_BoostParse);
BENCHMARK_MAIN();
