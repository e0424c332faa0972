// Reading JSON text, each case beside Boost.JSON's own `boost::json::parse` of the same 1 MiB text:
// - a file write whose content is one large base64 string, the hot input;
// - an array of JSON-RPC messages full of integers and 17-digit doubles, read as a value tree and
//   as declared records.
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include "codec/json.h"
#include "support/base64.h"

namespace {

constexpr std::size_t text_size = 1 << 20;

const std::string& base64_document() {
  static const std::string text = [] {
    const std::string prefix = R"({"path":"/x","content":")";
    const std::string suffix = "\"}";
    std::vector<std::uint8_t> bytes((text_size - prefix.size() - suffix.size()) / 4 * 3);
    std::mt19937_64 random(7);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return prefix + velkor::base64::encode(bytes) + suffix;
  }();
  return text;
}

struct Params {
  std::string session_id;
  std::uint64_t seq = 0;
  double progress = 0;
  std::vector<double> values;
  std::optional<std::string> text;
};
VELKOR_RECORD(Params, (session_id, seq, progress, values, text), velkor::codec::camel_case)

struct Message {
  std::string jsonrpc;
  std::int64_t id = 0;
  std::string method;
  Params params;
};
VELKOR_RECORD(Message, (jsonrpc, id, method, params))

// {"jsonrpc":"2.0","id":1,"method":"session/update","params":{"sessionId":"...","seq":42,
// "progress":0.12345678901234567,"values":[1.2345678901234567e-05,-987654321,...],"text":"..."}}
const std::string& rpc_document() {
  static const std::string text = [] {
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> exponent(-12, 12);
    const char* const texts[] = {"short text", "working on it", "done", "reading files \\u00e9"};
    std::string out = "[";
    char buf[64];
    for (std::int64_t id = 1; out.size() < text_size - 512; ++id) {
      if (id > 1) out += ',';
      std::snprintf(buf, sizeof buf, "%016" PRIx64, static_cast<std::uint64_t>(random()));
      out += R"({"jsonrpc":"2.0","id":)" + std::to_string(id);
      out += R"(,"method":"session/update","params":{"sessionId":"s-)";
      out += buf;
      out += R"(","seq":)" + std::to_string(random() % 100000) + R"(,"progress":)";
      std::snprintf(buf, sizeof buf, "%.17g", unit(random));
      out += buf;
      out += R"(,"values":[)";
      for (int i = 0; i < 8; ++i) {
        if (i > 0) out += ',';
        if (i % 3 == 1) {
          out += std::to_string(static_cast<std::int64_t>(random() % 2000000000) - 1000000000);
        } else {
          std::snprintf(buf, sizeof buf, "%.16e", (unit(random) - 0.5) * std::pow(10.0, exponent(random)));
          out += buf;
        }
      }
      out += R"(],"text":")";
      out += texts[random() % 4];
      out += "\"}}";
    }
    return out + "]";
  }();
  return text;
}

template <class Read>
void run(benchmark::State& state, const std::string& text, Read read) {
  for (auto _ : state) {
    auto value = read(text);
    if (!value) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

auto velkor_parse = [](const std::string& text) { return velkor::json::parse(text); };

auto boost_parse = [](const std::string& text) {
  boost::json::error_code ec;
  auto value = boost::json::parse(text, ec);
  return ec ? std::optional<boost::json::value>() : std::optional<boost::json::value>(std::move(value));
};

void BM_Base64_VelkorParse(benchmark::State& state) { run(state, base64_document(), velkor_parse); }
void BM_Base64_BoostParse(benchmark::State& state) { run(state, base64_document(), boost_parse); }

void BM_Rpc_VelkorParse(benchmark::State& state) { run(state, rpc_document(), velkor_parse); }
void BM_Rpc_VelkorReadTyped(benchmark::State& state) {
  run(state, rpc_document(), [](const std::string& text) { return velkor::json::read<std::vector<Message>>(text); });
}
void BM_Rpc_BoostParse(benchmark::State& state) { run(state, rpc_document(), boost_parse); }

}  // namespace

BENCHMARK(BM_Base64_VelkorParse);
BENCHMARK(BM_Base64_BoostParse);
BENCHMARK(BM_Rpc_VelkorParse);
BENCHMARK(BM_Rpc_VelkorReadTyped);
BENCHMARK(BM_Rpc_BoostParse);
BENCHMARK_MAIN();
