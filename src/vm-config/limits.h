// The `limits` member of the VM configuration document: eight groups of optional unsigned 64-bit
// limits, carried to the VM and applied there.
//
// The client derives it from its own limits (client/limits.h) by writing those as a JSON value and
// reading that value back as this record, so every key passes by its name. The resource group knows
// two keys the client never sets (`maxRecursiveFsDepth`, `maxRecursiveFsEntries`). Unlike the client's
// reader, this one refuses a key it does not know ("unknown field `x`, expected ..."). Written
// compactly: present groups and set keys only, in declaration order, never null.
#pragma once

#include "codec/record.h"

#include <cstdint>
#include <optional>

namespace velkor::vm_config {

using Limit = std::optional<std::uint64_t>;

// An unset limit and a limit of 0 are different values: the first leaves its key out, the second
// is written as 0. Code that fills this record must leave a member unset, not zero it, when it has
// no opinion.
struct ResourceLimitsConfig {
  Limit cpu_count, max_processes, max_open_fds, max_pipes, max_ptys, max_sockets, max_connections,
      max_socket_buffered_bytes, max_socket_datagram_queue_len, max_filesystem_bytes, max_inode_count,
      max_blocking_read_ms, max_pread_bytes, max_fd_write_bytes, max_process_argv_bytes, max_process_env_bytes,
      max_readdir_entries, max_recursive_fs_depth, max_recursive_fs_entries, max_wasm_fuel, max_wasm_memory_bytes, max_wasm_stack_bytes;
  // Compares member by member, so an unset limit is not equal to one set to 0.
  friend bool operator==(const ResourceLimitsConfig&, const ResourceLimitsConfig&) = default;
};
// The codec knows only the members named in this list, and their order here is the order of the
// written keys. A new limit therefore goes into the struct and into this list. Keys are the member
// names in camel case: `cpu_count` = 2 and `max_processes` = 64 with the rest unset give
// {"cpuCount":2,"maxProcesses":64}. Renaming a member renames its key, and a client limit still
// passed under the old name would then be refused.
VELKOR_RECORD(ResourceLimitsConfig,
              (cpu_count, max_processes, max_open_fds, max_pipes, max_ptys, max_sockets, max_connections,
               max_socket_buffered_bytes, max_socket_datagram_queue_len, max_filesystem_bytes, max_inode_count,
               max_blocking_read_ms, max_pread_bytes, max_fd_write_bytes, max_process_argv_bytes,
               max_process_env_bytes, max_readdir_entries, max_recursive_fs_depth, max_recursive_fs_entries, max_wasm_fuel, max_wasm_memory_bytes,
               max_wasm_stack_bytes),
              codec::camel_case, codec::all_omit_absent, codec::deny_unknown_fields)

struct HttpLimitsConfig {
  Limit max_fetch_response_bytes;
  friend bool operator==(const HttpLimitsConfig&, const HttpLimitsConfig&) = default;
};
// Refusing unknown keys is set for each record by itself: this one guards the keys inside `http`,
// while a misspelt group name is caught by `VmLimitsConfig`.
VELKOR_RECORD(HttpLimitsConfig, (max_fetch_response_bytes), codec::camel_case, codec::all_omit_absent, codec::deny_unknown_fields)

struct ToolLimitsConfig {
  // The default and the maximum timeout are carried as two independent numbers; reading or writing
  // this record does not compare them or lower one to the other.
  Limit default_tool_timeout_ms, max_tool_timeout_ms, max_registered_toolkits, max_registered_tools_per_vm,
      max_tools_per_toolkit, max_tool_schema_bytes, max_tool_examples_per_tool, max_tool_example_input_bytes;
  friend bool operator==(const ToolLimitsConfig&, const ToolLimitsConfig&) = default;
};
VELKOR_RECORD(ToolLimitsConfig,
              (default_tool_timeout_ms, max_tool_timeout_ms, max_registered_toolkits, max_registered_tools_per_vm,
               max_tools_per_toolkit, max_tool_schema_bytes, max_tool_examples_per_tool, max_tool_example_input_bytes),
              codec::camel_case, codec::all_omit_absent, codec::deny_unknown_fields)

struct PluginLimitsConfig {
  Limit max_persisted_manifest_bytes, max_persisted_manifest_file_bytes;
  friend bool operator==(const PluginLimitsConfig&, const PluginLimitsConfig&) = default;
};
// With one of the two set to 4096 and the other unset, only the set one appears; the reader
// accepts that text again, as an omitted key leaves its member unset.
VELKOR_RECORD(PluginLimitsConfig, (max_persisted_manifest_bytes, max_persisted_manifest_file_bytes), codec::camel_case,
              codec::all_omit_absent, codec::deny_unknown_fields)

struct AcpLimitsConfig {
  Limit max_read_line_bytes, stdout_buffer_byte_limit;
  friend bool operator==(const AcpLimitsConfig&, const AcpLimitsConfig&) = default;
};
VELKOR_RECORD(AcpLimitsConfig, (max_read_line_bytes, stdout_buffer_byte_limit), codec::camel_case, codec::all_omit_absent, codec::deny_unknown_fields)

struct JsRuntimeLimitsConfig {
  // The unit of a limit stands only in its name (`_mb`, `_ms`, `_bytes`); the value is a bare
  // integer and nothing here converts it, so 128 in `v8_heap_limit_mb` travels as 128.
  Limit v8_heap_limit_mb, sync_rpc_wait_timeout_ms, cpu_time_limit_ms, wall_clock_limit_ms,
      import_cache_materialize_timeout_ms, captured_output_limit_bytes, stdin_buffer_limit_bytes,
      event_payload_limit_bytes, v8_ipc_max_frame_bytes;
  friend bool operator==(const JsRuntimeLimitsConfig&, const JsRuntimeLimitsConfig&) = default;
};
VELKOR_RECORD(JsRuntimeLimitsConfig,
              (v8_heap_limit_mb, sync_rpc_wait_timeout_ms, cpu_time_limit_ms, wall_clock_limit_ms,
               import_cache_materialize_timeout_ms, captured_output_limit_bytes, stdin_buffer_limit_bytes,
               event_payload_limit_bytes, v8_ipc_max_frame_bytes),
              codec::camel_case, codec::all_omit_absent, codec::deny_unknown_fields)

struct PythonLimitsConfig {
  // Units differ between neighbours here too: two members end in `_ms`, one in `_bytes` and one in
  // `_mb`.
  Limit output_buffer_max_bytes, execution_timeout_ms, max_old_space_mb, vfs_rpc_timeout_ms;
  friend bool operator==(const PythonLimitsConfig&, const PythonLimitsConfig&) = default;
};
VELKOR_RECORD(PythonLimitsConfig, (output_buffer_max_bytes, execution_timeout_ms, max_old_space_mb, vfs_rpc_timeout_ms),
              codec::camel_case, codec::all_omit_absent, codec::deny_unknown_fields)

struct WasmLimitsConfig {
  // `captured_output_limit_bytes` is also a member of `JsRuntimeLimitsConfig`. The two share a key
  // name but sit in different groups, so setting one leaves the other unset.
  Limit max_module_file_bytes, captured_output_limit_bytes, sync_read_limit_bytes, prewarm_timeout_ms,
      runner_heap_limit_mb;
  friend bool operator==(const WasmLimitsConfig&, const WasmLimitsConfig&) = default;
};
VELKOR_RECORD(WasmLimitsConfig,
              (max_module_file_bytes, captured_output_limit_bytes, sync_read_limit_bytes, prewarm_timeout_ms,
               runner_heap_limit_mb),
              codec::camel_case, codec::all_omit_absent, codec::deny_unknown_fields)

struct VmLimitsConfig {
  // Each group has an absent state of its own, distinct from a group that is present with nothing
  // set: the first is left out, the second is written as {}, and the comparison below tells them
  // apart.
  std::optional<ResourceLimitsConfig> resources;
  std::optional<HttpLimitsConfig> http;
  std::optional<ToolLimitsConfig> tools;
  std::optional<PluginLimitsConfig> plugins;
  std::optional<AcpLimitsConfig> acp;
  std::optional<JsRuntimeLimitsConfig> js_runtime;
  std::optional<PythonLimitsConfig> python;
  std::optional<WasmLimitsConfig> wasm;
  friend bool operator==(const VmLimitsConfig&, const VmLimitsConfig&) = default;
};
// The group names are keys as well, so `js_runtime` is read and written as "jsRuntime". With only
// `http` present and its limit set to 1000, the text is {"http":{"maxFetchResponseBytes":1000}}.
VELKOR_RECORD(VmLimitsConfig, (resources, http, tools, plugins, acp, js_runtime, python, wasm), codec::camel_case,
              codec::all_omit_absent, codec::deny_unknown_fields)

}  // namespace velkor::vm_config
