// The host tools of a VM as its client configuration carries them: toolkits of tools, each tool a
// name, a description, an input schema and the function that does its work.
//
// A toolkit's tools are offered to guest programs as the command "velkor-<toolkit>" and listed to
// agents in their instructions; a tool is named by its key "<toolkit>:<tool>" (host_tools/catalogue.h).
// The lists keep their order, which is the order of registration and of every listing.
#pragma once

#include "runtime/task.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkor::config {

// The work of one tool: takes the tool's input and completes with its result or an error text. A
// shared handle, callable from any thread and concurrently; copies of a tool share it.
using HostToolHandler = std::shared_ptr<
    const std::function<runtime::Task<std::expected<boost::json::value, std::string>>(boost::json::value)>>;

// The handler time-out of a command invocation whose tool names none.
inline constexpr std::uint64_t kDefaultHostToolTimeoutMs = 30'000;

struct HostTool {
  std::optional<std::uint64_t> timeout_ms;  // kDefaultHostToolTimeoutMs when absent
  std::string name;
  std::string description;
  boost::json::value input_schema;  // a JSON Schema subset; its top-level properties are the flags
  HostToolHandler handler;
};

struct ToolKit {
  std::string name;
  std::string description;
  std::vector<HostTool> tools;
};

}  // namespace velkor::config
