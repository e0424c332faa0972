// Any two JSON texts, one line each, as a host tool's input schema and an input. The check is a
// function of the two: the same answer every time, a violation's path starting at the path given.
// Wrapped, the answer follows: the input inside an array whose "items" is the schema, or under a
// property whose schema it is, is refused exactly when the input alone is, at the element's or the
// member's path followed by the same rest. An input always matches a "const" or an "enum" of itself,
// a "type" that names its own kind, and an "anyOf" whose second branch accepts everything; equality
// is reflexive and symmetric.
#include "client/host_tools/input_schema.h"
#include "codec/json.h"

#include <boost/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace bj = boost::json;
using velkor::client::validate_tool_input_at_path;

void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

bj::value parsed_or_text(std::string_view text) {
  auto v = velkor::json::parse(text);
  return v ? std::move(*v) : bj::value(bj::string(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16 * 1024) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const bj::value schema = parsed_or_text(input.substr(0, newline));
  const bj::value value = parsed_or_text(newline == std::string_view::npos ? std::string_view("null") : input.substr(newline + 1));

  const auto found = validate_tool_input_at_path(schema, value, "$");
  check(found == validate_tool_input_at_path(schema, value, "$"));
  if (found) {
    check(found->path.starts_with("$") && !found->expected.empty() && !found->actual.empty());
    check(!found->text().empty());
  }

  const auto in_array = validate_tool_input_at_path(bj::object{{"type", "array"}, {"items", schema}}, bj::array{value}, "$");
  check(in_array.has_value() == found.has_value());
  if (found) check(in_array->path == "$[0]" + found->path.substr(1) && in_array->expected == found->expected);

  const auto in_member =
      validate_tool_input_at_path(bj::object{{"properties", bj::object{{"k", schema}}}}, bj::object{{"k", value}}, "$");
  check(in_member.has_value() == found.has_value());
  if (found) check(in_member->path == "$.k" + found->path.substr(1) && in_member->actual == found->actual);

  check(!validate_tool_input_at_path(bj::object{{"const", value}}, value, "$"));
  check(!validate_tool_input_at_path(bj::object{{"enum", bj::array{value}}}, value, "$"));
  check(!validate_tool_input_at_path(bj::object{{"type", velkor::client::describe_value(value)}}, value, "$"));
  check(!validate_tool_input_at_path(bj::object{{"anyOf", bj::array{schema, bj::object{}}}}, value, "$"));

  check(velkor::client::tool_input_equal(value, value) && velkor::client::tool_input_equal(schema, schema));
  check(velkor::client::tool_input_equal(value, schema) == velkor::client::tool_input_equal(schema, value));
  return 0;
}
