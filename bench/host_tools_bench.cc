// A host tool's input checked against its schema, beside the parse of the same text: 1 MiB, an
// array of 10,000 objects, each member under a schema of its own. The check should cost no more
// than the parse that precedes it.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "client/host_tools/input_schema.h"
#include "codec/json.h"

namespace {

constexpr int kObjects = 10'000;

const std::string& input_text() {
  static const std::string text = [] {
    std::string out = "[";
    for (int i = 0; i < kObjects; ++i) {
      if (i > 0) out += ',';
      const std::string n = std::to_string(i);
      out += R"({"id":)" + n + R"(,"name":"item-)" + n + R"(","tags":["alpha","beta"],"score":)" + std::to_string(i % 100) +
             R"(.5,"active":true,"note":")" + std::string(17 - n.size(), 'x') + R"("})";
    }
    return out + "]";
  }();
  return text;
}

const boost::json::value& schema() {
  static const boost::json::value value = *velkor::json::parse(R"({"type":"array","maxItems":20000,"items":{
    "type":"object","additionalProperties":false,"required":["id","name"],"properties":{
      "id":{"type":"integer","minimum":0},
      "name":{"type":"string","minLength":1,"maxLength":64},
      "tags":{"type":"array","maxItems":8,"items":{"type":"string","enum":["alpha","beta","gamma"]}},
      "score":{"type":"number","minimum":0,"maximum":100},
      "active":{"type":"boolean"},
      "note":{"type":"string"}}}})");
  return value;
}

void BM_ToolInput_Parse(benchmark::State& state) {
  const std::string& text = input_text();
  for (auto _ : state) {
    auto value = velkor::json::parse(text);
    if (!value) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ToolInput_Validate(benchmark::State& state) {
  const std::string& text = input_text();
  const boost::json::value input = *velkor::json::parse(text);
  for (auto _ : state) {
    auto violation = velkor::client::validate_tool_input_at_path(schema(), input, "$");
    if (violation) state.SkipWithError(violation->text().c_str());
    benchmark::DoNotOptimize(violation);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_ToolInput_Parse);
BENCHMARK(BM_ToolInput_Validate);
BENCHMARK_MAIN();
