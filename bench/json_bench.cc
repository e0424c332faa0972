// Reading JSON text, each case beside Boost.JSON on the same 1 MiB text:
// - a file write whose content is one large base64 string, the hot input, parsed into a value tree;
// - an array of JSON-RPC messages full of integers and 17-digit doubles, parsed into a value tree
//   beside `boost::json::parse`, and read as declared records beside `boost::json::parse` followed
//   by the same records filled from its tree. Both typed reads check the number of messages and the
//   last one's id.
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
#include <boost/json/value.hpp>

#include "codec/json.h"
#include "support/base64.h"

namespace {

// Both documents are sized against this: the base64 one fills it to within a few bytes, the
// message array stops a little below it.
constexpr std::size_t text_size = 1 << 20;

const std::string& base64_document() {
  static const std::string text = [] {
    const std::string prefix = R"({"path":"/x","content":")";
    const std::string suffix = "\"}";
    // Base64 turns 3 bytes into 4 characters, so dividing first leaves whole groups and no
    // padding. With a 24-character prefix and a 2-character suffix, 1048550 / 4 = 262137 groups,
    // or 786411 bytes; the text comes to 1048574 characters, two short of the target.
    std::vector<std::uint8_t> bytes((text_size - prefix.size() - suffix.size()) / 4 * 3);
    // The fixed seed yields the same bytes in every run, so results stay comparable.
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
// camel_case maps session_id to the text's "sessionId". Keep these fields in step with params_of,
// or the two typed reads no longer do the same work.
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
    // The size is tested before a message is added, and one message takes fewer than 512
    // characters, so the text ends below text_size. Ids run from 1 without gaps, which lets
    // rpc_messages take the last id as the count.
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
          // The remainder is cast to signed before the subtraction, which would otherwise wrap in
          // unsigned arithmetic. A remainder of 12345679 gives -987654321.
          out += std::to_string(static_cast<std::int64_t>(random() % 2000000000) - 1000000000);
        } else {
          // One digit before the point and 16 after make 17 significant digits, enough to identify
          // a double exactly.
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
  // Wrapping the result gives run one test for success. The tree is moved, since a deep copy would
  // be charged to the parse.
  return ec ? std::optional<boost::json::value>() : std::optional<boost::json::value>(std::move(value));
};

void BM_Base64_VelkorParse(benchmark::State& state) { run(state, base64_document(), velkor_parse); }
void BM_Base64_BoostParse(benchmark::State& state) { run(state, base64_document(), boost_parse); }

void BM_Rpc_VelkorParse(benchmark::State& state) { run(state, rpc_document(), velkor_parse); }
void BM_Rpc_BoostParse(benchmark::State& state) { run(state, rpc_document(), boost_parse); }

// --- the same records filled from Boost.JSON's tree ------------------------------------------------

namespace bj = boost::json;

template <class N>
bool number_into(const bj::value& v, N& out) {
  bj::error_code ec;
  out = v.to_number<N>(ec);
  return !ec;
}

bool string_into(const bj::value& v, std::string& out) {
  const bj::string* s = v.if_string();
  if (s == nullptr) return false;
  out.assign(s->data(), s->size());
  return true;
}

// Every member read by its key, each field required but `text`, which may be null or absent.
std::optional<Params> params_of(const bj::value& v) {
  const bj::object* o = v.if_object();
  if (o == nullptr) return std::nullopt;
  Params p;
  // One bit for each required field: 1, 2, 4 and 8 add up to 15. A record without "seq" ends at 13
  // and is refused; a repeated key cannot make up for a missing one, as it would with a counter.
  unsigned seen = 0;
  for (const auto& [key, member] : *o) {
    bool ok = true;
    // The comma sets the bit even if the conversion failed, but the test of ok below returns
    // before seen is looked at. Unknown keys leave ok true and are skipped.
    if (key == "sessionId") ok = string_into(member, p.session_id), seen |= 1;
    else if (key == "seq") ok = number_into(member, p.seq), seen |= 2;
    else if (key == "progress") ok = number_into(member, p.progress), seen |= 4;
    else if (key == "values") {
      const bj::array* a = member.if_array();
      ok = a != nullptr;
      if (ok) {
        p.values.resize(a->size());
        // Having ok in the condition stops at the first element that is not a number. An empty
        // array passes.
        for (std::size_t i = 0; ok && i < a->size(); ++i) ok = number_into((*a)[i], p.values[i]);
      }
      seen |= 8;
    } else if (key == "text") {
      if (!member.is_null()) ok = string_into(member, p.text.emplace());
    }
    if (!ok) return std::nullopt;
  }
  return seen == 15 ? std::optional<Params>(std::move(p)) : std::nullopt;
}

std::optional<Message> message_of(const bj::value& v) {
  const bj::object* o = v.if_object();
  if (o == nullptr) return std::nullopt;
  Message m;
  unsigned seen = 0;
  for (const auto& [key, member] : *o) {
    bool ok = true;
    if (key == "jsonrpc") ok = string_into(member, m.jsonrpc), seen |= 1;
    else if (key == "id") ok = number_into(member, m.id), seen |= 2;
    else if (key == "method") ok = string_into(member, m.method), seen |= 4;
    else if (key == "params") {
      auto p = params_of(member);
      ok = p.has_value();
      if (ok) m.params = std::move(*p);
      seen |= 8;
    }
    if (!ok) return std::nullopt;
  }
  return seen == 15 ? std::optional<Message>(std::move(m)) : std::nullopt;
}

// Parses the whole tree, then copies it into records that own their data, so nothing refers to the
// tree once it is freed on return. One bad message rejects the whole read.
std::optional<std::vector<Message>> boost_read_typed(const std::string& text) {
  boost::json::error_code ec;
  const bj::value tree = boost::json::parse(text, ec);
  const bj::array* a = ec ? nullptr : tree.if_array();
  if (a == nullptr) return std::nullopt;
  std::vector<Message> out;
  out.reserve(a->size());
  for (const bj::value& v : *a) {
    auto m = message_of(v);
    if (!m) return std::nullopt;
    out.push_back(std::move(*m));
  }
  return out;
}

// The number of messages in the document: the last one's id.
std::size_t rpc_messages() {
  static const std::size_t n = [] {
    auto all = boost_read_typed(rpc_document());
    // Zero stands for a text that could not be read or holds no message.
    return all && !all->empty() ? static_cast<std::size_t>(all->back().id) : 0;
  }();
  return n;
}

template <class Read>
void run_typed(benchmark::State& state, Read read) {
  const std::string& text = rpc_document();
  for (auto _ : state) {
    auto messages = read(text);
    // The order matters: the optional is tested before it is dereferenced, and the size is
    // compared before back() is called.
    if (!messages || messages->size() != rpc_messages() || messages->back().id != static_cast<std::int64_t>(rpc_messages())) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(messages);
  }
  // Counts input text, not record size, so typed reads and tree parses report comparable speeds.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Rpc_VelkorReadTyped(benchmark::State& state) {
  run_typed(state, [](const std::string& text) { return velkor::json::read<std::vector<Message>>(text); });
}
void BM_Rpc_BoostReadTyped(benchmark::State& state) { run_typed(state, boost_read_typed); }

}  // namespace

BENCHMARK(BM_Base64_VelkorParse);
BENCHMARK(BM_Base64_BoostParse);
BENCHMARK(BM_Rpc_VelkorParse);
BENCHMARK(BM_Rpc_VelkorReadTyped);
BENCHMARK(BM_Rpc_BoostParse);
BENCHMARK(BM_Rpc_BoostReadTyped);
// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
