// Any command line of a VM's host tools: the first line is a tool's input schema (JSON, or a text
// when it does not parse), the next the command ("velkor", "velkor-kit" or any other), the rest its
// arguments, one a line. There is one toolkit, "kit", holding the tool "t" with that schema and the
// tool "u" without properties.
//
// A command either answers by itself or names a call of the kit's tools, with the arguments after the
// tool's name. A call's input from flags is an object of the schema's properties only, each value of
// the kind its property's type asks for (a boolean, a finite double, an array, else a text), every
// required property given; a "--json" input is the text's value; a "--json-file" names an absolute,
// normalised path. Reading the same arguments twice gives the same outcome.
#include "client/guest_path.h"
#include "client/host_tools/catalogue.h"
#include "client/host_tools/tool_command.h"
#include "codec/json.h"

#include <boost/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace bj = boost::json;
using namespace velkor::client;

void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

std::string_view type_of(const bj::value* schema) {
  const bj::object* o = schema != nullptr ? schema->if_object() : nullptr;
  const bj::value* type = o != nullptr ? o->if_contains("type") : nullptr;
  return type != nullptr && type->is_string() ? std::string_view(type->get_string()) : std::string_view();
}

void check_flags_input(const bj::value& schema, const bj::object& input) {
  const bj::object* s = schema.if_object();
  const bj::value* props = s != nullptr ? s->if_contains("properties") : nullptr;
  const bj::object* properties = props != nullptr ? props->if_object() : nullptr;
  for (const auto& [name, value] : input) {
    check(properties != nullptr && properties->contains(name));
    const std::string_view type = type_of(properties->if_contains(name));
    if (type == "boolean") check(value.is_bool());
    else if (type == "number" || type == "integer") check(value.is_double() && std::isfinite(value.get_double()));
    else if (type == "array") check(value.is_array() && !value.get_array().empty());
    else check(value.is_string());
  }
  const bj::value* required = s != nullptr ? s->if_contains("required") : nullptr;
  if (required != nullptr && required->is_array())
    for (const bj::value& name : required->get_array())
      if (name.is_string()) check(input.contains(name.get_string()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16 * 1024) return 0;
  std::vector<std::string> lines;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && lines.size() < 64) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  while (lines.size() < 2) lines.emplace_back();
  auto parsed = velkor::json::parse(lines[0]);
  const bj::value schema = parsed ? std::move(*parsed) : bj::value(bj::string(lines[0]));
  std::vector<velkor::config::ToolKit> toolkits(1);
  toolkits[0].name = "kit";
  toolkits[0].tools.resize(2);
  toolkits[0].tools[0].name = "t";
  toolkits[0].tools[0].input_schema = schema;
  toolkits[0].tools[1].name = "u";
  toolkits[0].tools[1].input_schema = bj::object{};
  const std::vector<std::string> args(lines.begin() + 2, lines.end());

  const auto dispatched = dispatch_host_command(toolkits, lines[1], args);
  if (!dispatched) {
    check(!dispatched.error().empty());
    return 0;
  }
  const auto* call = std::get_if<HostToolCall>(&*dispatched);
  if (call == nullptr) return 0;
  check(call->toolkit == &toolkits[0]);
  check(call->args.size() < args.size() &&
        std::equal(call->args.begin(), call->args.end(), args.end() - static_cast<std::ptrdiff_t>(call->args.size())));
  check(args[args.size() - call->args.size() - 1] == call->tool);

  for (const auto& tool : toolkits[0].tools) {
    const auto read = read_tool_arguments(tool.input_schema, call->args, "/srv/guest");
    const auto again = read_tool_arguments(tool.input_schema, call->args, "/srv/guest");
    check(read.has_value() == again.has_value() && (!read || *read == *again) && (read || read.error() == again.error()));
    if (!read) {
      check(!read.error().empty());
      continue;
    }
    if (const auto* file = std::get_if<ToolInputFile>(&*read)) {
      check(file->path.starts_with('/') && normalize_guest_path(file->path) == file->path);
      continue;
    }
    const bj::value& input = std::get<bj::value>(*read);
    if (!call->args.empty() && call->args[0] == "--json") {
      check(velkor::json::parse(call->args[1]).value() == input);
      continue;
    }
    check(input.is_object());
    check_flags_input(tool.input_schema, input.get_object());
    const auto direct = parse_tool_argv(tool.input_schema, call->args);
    check(direct && bj::value(*direct) == input);
  }
  return 0;
}
