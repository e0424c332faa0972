#include "client/host_tools/tool_command.h"

#include "client/guest_path.h"
#include "client/host_tools/catalogue.h"
#include "codec/json.h"
#include "support/utf8.h"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace velkor::client {
namespace {

namespace bj = boost::json;

bool is_help_word(std::string_view word) { return word == "--help" || word == "-h"; }

const config::ToolKit* find_toolkit(const std::vector<config::ToolKit>& toolkits, std::string_view name) {
  const auto it = std::find_if(toolkits.begin(), toolkits.end(), [&](const config::ToolKit& t) { return t.name == name; });
  return it == toolkits.end() ? nullptr : &*it;
}

std::string no_toolkit(const std::vector<config::ToolKit>& toolkits, std::string_view name) {
  return fmt::format("No toolkit \"{}\". Available: {}", name, toolkit_names(toolkits));
}

using Dispatched = std::expected<std::variant<bj::value, HostToolCall>, std::string>;

Dispatched from_outcome(HostToolOutcome outcome) {
  if (!outcome) return std::unexpected(std::move(outcome).error());
  return std::move(*outcome);
}

// The words after a toolkit has been chosen: its description, a tool's, or a call.
Dispatched toolkit_command(const std::vector<config::ToolKit>& toolkits, const config::ToolKit& toolkit,
                           std::vector<std::string>& args, std::size_t at) {
  if (args.size() <= at || is_help_word(args[at])) return from_outcome(describe_toolkit_payload(toolkits, toolkit.name));
  if (args.size() > at + 1 && is_help_word(args[at + 1])) return from_outcome(describe_tool_payload(toolkit, args[at]));
  HostToolCall call{.toolkit = &toolkit, .tool = std::move(args[at]), .args = {}};
  call.args.assign(std::make_move_iterator(args.begin() + static_cast<std::ptrdiff_t>(at) + 1),
                   std::make_move_iterator(args.end()));
  return call;
}

// The flag table of a schema: flag name (after "--") to property name and schema. Properties are
// taken in ascending order, so of two that give one flag name the later in that order wins.
struct Flag {
  std::string_view property;
  const bj::value* schema = nullptr;
};
std::map<std::string, Flag, std::less<>> flag_table(const bj::value& input_schema) {
  std::map<std::string, Flag, std::less<>> table;
  const bj::object* schema = input_schema.if_object();
  const bj::value* properties_value = schema != nullptr ? schema->if_contains("properties") : nullptr;
  const bj::object* properties = properties_value != nullptr ? properties_value->if_object() : nullptr;
  if (properties == nullptr) return table;
  std::vector<const bj::key_value_pair*> members;
  members.reserve(properties->size());
  for (const bj::key_value_pair& member : *properties) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
  for (const bj::key_value_pair* member : members)
    table.insert_or_assign(camel_to_kebab(member->key()), Flag{member->key(), &member->value()});
  return table;
}

std::set<std::string_view> required_set(const bj::value& input_schema) {
  std::set<std::string_view> required;
  const bj::object* schema = input_schema.if_object();
  const bj::value* value = schema != nullptr ? schema->if_contains("required") : nullptr;
  if (const bj::array* list = value != nullptr ? value->if_array() : nullptr)
    for (const bj::value& element : *list)
      if (const bj::string* name = element.if_string()) required.insert(*name);
  return required;
}

std::string_view type_of(const bj::value* schema) {
  const bj::object* object = schema != nullptr ? schema->if_object() : nullptr;
  const bj::value* type = object != nullptr ? object->if_contains("type") : nullptr;
  const bj::string* text = type != nullptr ? type->if_string() : nullptr;
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

// A decimal double as a flag gives it: an optional sign, digits with an optional fraction and
// exponent, or the words for infinity and not-a-number, in any case. Nothing else, not even
// white space. Out of range is infinite (too large) or zero (too small), as the sign says.
std::optional<double> read_decimal(std::string_view text) {
  bool negative = false;
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty() || rest.front() == '+' || rest.front() == '-' || rest.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
  if (end != rest.data() + rest.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large when the first significant digit stands at a power of ten above zero.
    const std::size_t e = rest.find_first_of("eE");
    const std::string_view mantissa = rest.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view digits = rest.substr(e + 1);
      const bool down = !digits.empty() && digits.front() == '-';
      if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
      for (const char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
      if (down) exponent = -exponent;
    }
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_not_of("0.");
    long long position = 0;  // the power of ten of the first significant digit
    if (first != std::string_view::npos) {
      position = first < point ? static_cast<long long>(point - first) - 1 : -static_cast<long long>(first - point);
    }
    value = exponent + position > 0 ? HUGE_VAL : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

std::string tool_names(const config::ToolKit& toolkit) {
  std::string out;
  for (std::size_t i = 0; i < toolkit.tools.size(); ++i) {
    if (i > 0) out += ", ";
    out += toolkit.tools[i].name;
  }
  return out;
}

std::string toolkit_names(const std::vector<config::ToolKit>& toolkits) {
  std::string out;
  for (std::size_t i = 0; i < toolkits.size(); ++i) {
    if (i > 0) out += ", ";
    out += toolkits[i].name;
  }
  return out;
}

bj::value list_toolkits_payload(const std::vector<config::ToolKit>& toolkits) {
  bj::array list;
  for (const config::ToolKit& toolkit : toolkits) {
    bj::array tools;
    for (const config::HostTool& tool : toolkit.tools) tools.emplace_back(tool.name);
    list.push_back(bj::object{{"name", toolkit.name}, {"description", toolkit.description}, {"tools", std::move(tools)}});
  }
  return bj::object{{"toolkits", std::move(list)}};
}

HostToolOutcome describe_toolkit_payload(const std::vector<config::ToolKit>& toolkits, std::string_view name) {
  const config::ToolKit* toolkit = find_toolkit(toolkits, name);
  if (toolkit == nullptr) return std::unexpected(no_toolkit(toolkits, name));
  bj::object tools;
  for (const config::HostTool& tool : toolkit->tools)
    tools.insert_or_assign(tool.name, bj::object{{"description", tool.description}, {"flags", describe_tool_flags(tool.input_schema)}});
  return bj::object{{"name", toolkit->name}, {"description", toolkit->description}, {"tools", std::move(tools)}};
}

HostToolOutcome describe_tool_payload(const config::ToolKit& toolkit, std::string_view name) {
  const auto it = std::find_if(toolkit.tools.begin(), toolkit.tools.end(), [&](const config::HostTool& t) { return t.name == name; });
  if (it == toolkit.tools.end())
    return std::unexpected(fmt::format("No tool \"{}\" in toolkit \"{}\". Available: {}", name, toolkit.name, tool_names(toolkit)));
  return bj::object{{"toolkit", toolkit.name},
                    {"tool", name},
                    {"description", it->description},
                    {"flags", describe_tool_flags(it->input_schema)},
                    {"examples", bj::array{}}};
}

Dispatched dispatch_host_command(const std::vector<config::ToolKit>& toolkits, std::string_view command,
                                 std::vector<std::string> args) {
  if (command == "velkor") {
    if (args.empty() || is_help_word(args[0])) return bj::value(bj::object{{"usage", kHostToolUsage}});
    if (args[0] == "list-tools") {
      if (args.size() > 1) return from_outcome(describe_toolkit_payload(toolkits, args[1]));
      return list_toolkits_payload(toolkits);
    }
    const config::ToolKit* toolkit = find_toolkit(toolkits, args[0]);
    if (toolkit == nullptr) return std::unexpected(no_toolkit(toolkits, args[0]));
    return toolkit_command(toolkits, *toolkit, args, 1);
  }
  constexpr std::string_view kPrefix = "velkor-";
  if (command.starts_with(kPrefix)) {
    if (const config::ToolKit* toolkit = find_toolkit(toolkits, command.substr(kPrefix.size())))
      return toolkit_command(toolkits, *toolkit, args, 0);
  }
  return std::unexpected(fmt::format("Unknown host callback command \"{}\"", command));
}

std::expected<bj::object, std::string> parse_tool_argv(const bj::value& input_schema, const std::vector<std::string>& args) {
  const auto flags = flag_table(input_schema);
  bj::object out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& argument = args[i];
    if (argument.size() < 2 || !argument.starts_with("--"))
      return std::unexpected(fmt::format("Unexpected positional argument: \"{}\"", argument));
    const std::string_view typed = std::string_view(argument).substr(2);
    const bool negated = typed.size() >= 3 && typed.starts_with("no-");
    const auto flag = flags.find(negated ? typed.substr(3) : typed);
    if (flag == flags.end()) return std::unexpected(fmt::format("Unknown flag: --{}", typed));
    const std::string_view property = flag->second.property;
    const std::string_view type = type_of(flag->second.schema);
    if (negated) {
      if (type != "boolean") return std::unexpected(fmt::format("Unknown flag: --{}", typed));
      out.insert_or_assign(property, false);
      continue;
    }
    if (type == "boolean") {
      out.insert_or_assign(property, true);
      continue;
    }
    if (i + 1 >= args.size()) return std::unexpected(fmt::format("Flag --{} requires a value", typed));
    const std::string& value = args[++i];
    auto number = [&](std::string_view what) -> std::expected<double, std::string> {
      const std::optional<double> x = read_decimal(value);
      if (!x) return std::unexpected(fmt::format("Flag --{} expects a {}, got \"{}\"", typed, what, value));
      if (!std::isfinite(*x)) return std::unexpected(fmt::format("Flag --{} expects a finite {}, got \"{}\"", typed, what, value));
      return *x;
    };
    if (type == "number" || type == "integer") {
      const auto x = number("number");
      if (!x) return std::unexpected(x.error());
      out.insert_or_assign(property, *x);
    } else if (type == "array") {
      const bj::object* property_schema = flag->second.schema->if_object();
      const std::string_view item_type = type_of(property_schema != nullptr ? property_schema->if_contains("items") : nullptr);
      bj::value item;
      if (item_type == "number" || item_type == "integer") {
        const auto x = number("number value");
        if (!x) return std::unexpected(x.error());
        item = *x;
      } else if (item_type == "boolean") {
        if (value != "true" && value != "false")
          return std::unexpected(fmt::format("Flag --{} expects a boolean value, got \"{}\"", typed, value));
        item = value == "true";
      } else {
        item = bj::string(value);
      }
      bj::value& slot = out[property];
      if (!slot.is_array()) slot = bj::array{};
      slot.get_array().push_back(std::move(item));
    } else {
      out.insert_or_assign(property, bj::string(value));
    }
  }
  for (const std::string_view name : required_set(input_schema))
    if (!out.contains(name)) return std::unexpected(fmt::format("Missing required flag: --{}", camel_to_kebab(name)));
  return out;
}

std::expected<std::variant<bj::value, ToolInputFile>, std::string> read_tool_arguments(const bj::value& input_schema,
                                                                                       const std::vector<std::string>& args,
                                                                                       std::string_view cwd) {
  if (!args.empty() && args[0] == "--json") {
    if (args.size() < 2) return std::unexpected(std::string("Flag --json requires a value"));
    auto value = json::parse(args[1]);
    if (!value) return std::unexpected(fmt::format("Invalid JSON for --json: {}", value.error().text()));
    return std::move(*value);
  }
  if (!args.empty() && args[0] == "--json-file") {
    if (args.size() < 2) return std::unexpected(std::string("Flag --json-file requires a value"));
    const std::string& path = args[1];
    return ToolInputFile{normalize_guest_path(path.starts_with('/') ? path : fmt::format("{}/{}", cwd, path))};
  }
  auto flags = parse_tool_argv(input_schema, args);
  if (!flags) return std::unexpected(std::move(flags).error());
  return bj::value(std::move(*flags));
}

HostToolOutcome tool_input_from_file(std::expected<std::string, std::string> content) {
  if (!content) return std::unexpected(fmt::format("Invalid JSON file: {}", content.error()));
  if (const auto fault = utf8::check(*content)) return std::unexpected(fmt::format("Invalid JSON file: {}", utf8::describe(*fault)));
  auto value = json::parse(*content);
  if (!value) return std::unexpected(fmt::format("Invalid JSON file: {}", value.error().text()));
  return std::move(*value);
}

namespace {

runtime::Task<HostToolOutcome> ready(HostToolOutcome outcome) { co_return outcome; }

runtime::Task<HostToolOutcome> from_file(GuestFileReader read_file, std::string path) {
  co_return tool_input_from_file(co_await read_file(std::move(path)));
}

}  // namespace

runtime::Task<HostToolOutcome> parse_host_tool_input(const bj::value& input_schema, const std::vector<std::string>& args,
                                                      std::string_view cwd, GuestFileReader read_file) {
  auto read = read_tool_arguments(input_schema, args, cwd);
  if (!read) return ready(std::unexpected(std::move(read).error()));
  if (auto* file = std::get_if<ToolInputFile>(&*read)) return from_file(std::move(read_file), std::move(file->path));
  return ready(std::move(std::get<bj::value>(*read)));
}

}  // namespace velkor::client
