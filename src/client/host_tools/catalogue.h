// The catalogue of a VM's host tools: the key that names one tool, the flags a tool's input schema
// gives it, and the Markdown reference that tells an agent which tools its VM offers.
//
// A tool's flags are the top-level properties of its input schema, in ascending order of property
// name (byte order), each "--" and the property name in kebab case, with a type text and whether the
// schema requires it. The reference, the command line's help and its flag parser all name flags this
// way, so what an agent reads is what the commands accept.
//
// Pure functions of their arguments.
#pragma once

#include "client/host_tools_config.h"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace velkor::client {

// "<toolkit>:<tool>": names the tool in the registry, in direct invocations, in binding permission
// rules and in the time-out message of command invocations.
std::string tool_key(std::string_view toolkit, std::string_view tool);

// Every ASCII capital letter lowered, with a "-" before it unless it is the first character; every
// other byte copied (maxItems: max-items, URL: u-r-l, snake_case and non-ASCII letters unchanged).
std::string camel_to_kebab(std::string_view text);

// The type text of one property schema: "<items type>[]" for an array ("string[]" when its items
// have no text type), the "enum" texts joined by "|" for a string that lists at least one, any other
// "type" text as it is, "string" without a text "type".
std::string describe_tool_flag_type(const boost::json::value& property_schema);

struct ToolFlagDescription {
  std::string name;  // "--" and the property name in kebab case
  std::string type;  // describe_tool_flag_type of the property's schema
  bool required = false;  // the property name is among the texts of the schema's "required"
  friend bool operator==(const ToolFlagDescription&, const ToolFlagDescription&) = default;
};

// One flag per member of the schema's "properties" object (none when absent or not an object), in
// ascending order of property name.
std::vector<ToolFlagDescription> tool_flags(const boost::json::value& input_schema);

// The flags as a JSON array of {"name", "required", "type"} objects.
boost::json::value describe_tool_flags(const boost::json::value& input_schema);

// The reference handed to agents with their instructions; empty for no toolkits. Otherwise a
// heading, a line on `velkor list-tools`, then for each toolkit its section: "### <name>", its
// description, one line per tool ("- `velkor-<toolkit> <tool> <flags>` — <description>", a required
// flag as "--name <type>", an optional one as "[--name <type>]") and a line on the toolkit's help.
// Lines are separated by line feeds, sections by an empty line; the text ends with one line feed.
std::string build_host_tool_reference(const std::vector<config::ToolKit>& toolkits);

}  // namespace velkor::client
