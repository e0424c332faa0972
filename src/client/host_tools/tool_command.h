// The command line of a VM's host tools: `velkor` for the whole registry and `velkor-<toolkit>` for
// one toolkit, as a guest program runs them.
//
//   velkor [--help | -h]                    {"usage": kHostToolUsage}
//   velkor list-tools [<toolkit>]           every toolkit, or one toolkit described
//   velkor <toolkit> [--help | -h]          the toolkit described
//   velkor <toolkit> <tool> --help | -h     the tool described
//   velkor <toolkit> <tool> <arguments>     a call of the tool
//   velkor-<toolkit> ...                    as `velkor <toolkit> ...`
// A help word counts only in those places; among a tool's arguments it is an ordinary one. Words
// after the ones shown are ignored.
//
// A tool's arguments are its input: "--json <text>", "--json-file <path>" (read from the VM, a
// relative path taken from the guest's working directory), each only as the first argument; or
// flags, one per top-level property of the input schema, named in kebab case (`catalogue.h`):
//   boolean          "--name" sets true, "--no-name" false; no value follows
//   number, integer  the next argument, read as a decimal double (3 becomes 3.0, also for an
//                    integer); infinities and not-a-number are refused
//   array            the next argument is one item, appended: the flag repeats; "number" and
//                    "integer" items are read as above, "boolean" ones are "true" or "false", others
//                    stay texts
//   anything else    the next argument, whatever it looks like, as a text
// A flag given twice keeps its last value; "--name=value" is the flag "name=value"; every
// property the schema requires must be given. Each failure is one text (below); nothing is logged.
//
// Pure functions of their arguments, except the reading of a "--json-file", which goes through the
// reader the caller gives.
#pragma once

#include "client/host_tools_config.h"
#include "runtime/task.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velkor::client {

inline constexpr std::string_view kHostToolUsage =
    "velkor <command>: list-tools [toolkit], <toolkit> --help, or <toolkit> <tool> ...";

// The outcome of a host tool or of one of its commands: a JSON value, or an error text.
using HostToolOutcome = std::expected<boost::json::value, std::string>;

// A call of one tool that a command line asks for.
struct HostToolCall {
  const config::ToolKit* toolkit = nullptr;  // the first of the toolkits with the name given
  std::string tool;
  std::vector<std::string> args;  // those after the tool's name
};

// What one command line asks for: an answer of its own (a listing, a description, an error), or a
// call. The command is "velkor", or "velkor-" and a toolkit's name (the first toolkit of that
// name); any other is "Unknown host callback command \"<command>\"".
std::expected<std::variant<boost::json::value, HostToolCall>, std::string> dispatch_host_command(
    const std::vector<config::ToolKit>& toolkits, std::string_view command, std::vector<std::string> args);

// {"toolkits": [{"name", "description", "tools": [tool names]}]}, in list order.
boost::json::value list_toolkits_payload(const std::vector<config::ToolKit>& toolkits);
// {"name", "description", "tools": {tool name: {"description", "flags"}}} of the first toolkit of that
// name; "No toolkit \"<name>\". Available: <toolkit_names>" when there is none.
HostToolOutcome describe_toolkit_payload(const std::vector<config::ToolKit>& toolkits, std::string_view name);
// {"toolkit", "tool", "description", "flags", "examples": []} of the toolkit's first tool of that
// name; "No tool \"<tool>\" in toolkit \"<toolkit>\". Available: <tool_names>" when there is none.
HostToolOutcome describe_tool_payload(const config::ToolKit& toolkit, std::string_view tool);

// The names in list order, joined by ", ".
std::string tool_names(const config::ToolKit& toolkit);
std::string toolkit_names(const std::vector<config::ToolKit>& toolkits);

// A tool's input from flags: an object keyed by property name. Failures, with N the flag's name as
// typed (after "--"):
//   "Unexpected positional argument: \"<argument>\""   an argument not beginning with "--"
//   "Unknown flag: --N"                               no such property, or "--no-" before a
//                                                      property that is not a boolean
//   "Flag --N requires a value"                       a valued flag as the last argument
//   "Flag --N expects a number, got \"<value>\"", "... a finite number, got ..."
//   "Flag --N expects a number value, got ...", "... a finite number value, got ...", "... a
//   boolean value, got ..."                            an array's item
//   "Missing required flag: --<kebab name>"           the first required property not given, in
//                                                      ascending order of property name
std::expected<boost::json::object, std::string> parse_tool_argv(const boost::json::value& input_schema,
                                                               const std::vector<std::string>& args);

// Reads one file of the VM for "--json-file": its bytes, or why not, as a text ("VM is no longer
// available" when the VM has gone).
using GuestFileReader = std::function<runtime::Task<std::expected<std::string, std::string>>(std::string path)>;

// What a tool's arguments give without the VM: the input, or the path of the VM file that holds it.
struct ToolInputFile {
  std::string path;  // absolute and normalised
  friend bool operator==(const ToolInputFile&, const ToolInputFile&) = default;
};
std::expected<std::variant<boost::json::value, ToolInputFile>, std::string> read_tool_arguments(
    const boost::json::value& input_schema, const std::vector<std::string>& args, std::string_view cwd);
// The input a "--json-file" read gave: the file's bytes as one JSON text in UTF-8. Failures are
// "Invalid JSON file: <why>", also for a failed read.
HostToolOutcome tool_input_from_file(std::expected<std::string, std::string> content);

// The tool's input from its arguments: "--json" ("Flag --json requires a value", "Invalid JSON for
// --json: <why>"), "--json-file" ("Flag --json-file requires a value", then as above) or flags.
// The arguments are read before this returns; the task only waits for the file.
runtime::Task<HostToolOutcome> parse_host_tool_input(const boost::json::value& input_schema,
                                                      const std::vector<std::string>& args, std::string_view cwd,
                                                      GuestFileReader read_file);

}  // namespace velkor::client
