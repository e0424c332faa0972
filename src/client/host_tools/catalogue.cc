#include "client/host_tools/catalogue.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace velkor::client {
namespace {

namespace bj = boost::json;

// Between a tool's command and its description in the reference: U+2014 with a space on each side.
constexpr std::string_view kEmDash = "\u2014";

const bj::string* text_member(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  const bj::value* member = object != nullptr ? object->if_contains(key) : nullptr;
  return member != nullptr ? member->if_string() : nullptr;
}

std::string flag_text(const std::vector<ToolFlagDescription>& flags) {
  std::string out;
  for (const ToolFlagDescription& flag : flags) {
    if (flag.required) out += fmt::format(" {} <{}>", flag.name, flag.type);
    else out += fmt::format(" [{} <{}>]", flag.name, flag.type);
  }
  return out;
}

}  // namespace

std::string tool_key(std::string_view toolkit, std::string_view tool) { return fmt::format("{}:{}", toolkit, tool); }

std::string camel_to_kebab(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out.push_back('-');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string describe_tool_flag_type(const bj::value& property_schema) {
  const bj::string* type = text_member(property_schema, "type");
  if (type == nullptr) return "string";
  if (*type == "array") {
    const bj::object& schema = property_schema.get_object();
    const bj::value* items = schema.if_contains("items");
    const bj::string* item_type = items != nullptr ? text_member(*items, "type") : nullptr;
    return fmt::format("{}[]", item_type != nullptr ? std::string_view(*item_type) : std::string_view("string"));
  }
  if (*type == "string") {
    const bj::value* values = property_schema.get_object().if_contains("enum");
    std::string joined;
    bool any = false;
    if (const bj::array* list = values != nullptr ? values->if_array() : nullptr) {
      for (const bj::value& v : *list) {
        const bj::string* s = v.if_string();
        if (s == nullptr) continue;
        if (any) joined.push_back('|');
        joined.append(s->data(), s->size());
        any = true;
      }
    }
    return any ? joined : "string";
  }
  return std::string(*type);
}

std::vector<ToolFlagDescription> tool_flags(const bj::value& input_schema) {
  const bj::object* schema = input_schema.if_object();
  const bj::value* properties_value = schema != nullptr ? schema->if_contains("properties") : nullptr;
  const bj::object* properties = properties_value != nullptr ? properties_value->if_object() : nullptr;
  if (properties == nullptr) return {};
  const bj::value* required_value = schema->if_contains("required");
  const bj::array* required = required_value != nullptr ? required_value->if_array() : nullptr;
  auto is_required = [&](std::string_view name) {
    if (required == nullptr) return false;
    return std::any_of(required->begin(), required->end(), [&](const bj::value& v) {
      const bj::string* s = v.if_string();
      return s != nullptr && *s == name;
    });
  };
  std::vector<const bj::key_value_pair*> members;
  members.reserve(properties->size());
  for (const bj::key_value_pair& member : *properties) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
  std::vector<ToolFlagDescription> flags;
  flags.reserve(members.size());
  for (const bj::key_value_pair* member : members) {
    flags.push_back({.name = "--" + camel_to_kebab(member->key()),
                     .type = describe_tool_flag_type(member->value()),
                     .required = is_required(member->key())});
  }
  return flags;
}

bj::value describe_tool_flags(const bj::value& input_schema) {
  bj::array out;
  for (ToolFlagDescription& flag : tool_flags(input_schema))
    out.push_back(bj::object{{"name", std::move(flag.name)}, {"required", flag.required}, {"type", std::move(flag.type)}});
  return out;
}

std::string build_host_tool_reference(const std::vector<config::ToolKit>& toolkits) {
  if (toolkits.empty()) return {};
  std::vector<std::string> lines = {"## Available Host Tools", "", "Run `velkor list-tools` to see all available tools.",
                                    ""};
  for (const config::ToolKit& toolkit : toolkits) {
    lines.push_back(fmt::format("### {}", toolkit.name));
    lines.emplace_back();
    lines.push_back(toolkit.description);
    lines.emplace_back();
    for (const config::HostTool& tool : toolkit.tools) {
      lines.push_back(fmt::format("- `velkor-{} {}{}` {} {}", toolkit.name, tool.name,
                                  flag_text(tool_flags(tool.input_schema)), kEmDash, tool.description));
    }
    lines.emplace_back();
    lines.push_back(fmt::format("Run `velkor-{} <tool> --help` for details.", toolkit.name));
    lines.emplace_back();
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace velkor::client
