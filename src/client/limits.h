// The resource and runtime limits an actor's configuration sets for its VM.
//
// The client applies none of them: it reads them, keeps them and hands them to the sidecar in the
// VM configuration document. Every key is an optional unsigned 64-bit number, and unset differs from
// 0: an unset key (left out, or null) is never given a value and is left out of what is written. A
// group is present or not; a present group may have every key unset.
//
// Reading: keys match exactly and unknown ones are skipped, a key given twice fails, a group (and
// the record) may also be an array of its keys in order. Writing: present groups and set keys only,
// in declaration order, never null.
#pragma once

#include "codec/record.h"

#include <cstdint>
#include <optional>

namespace velkor::config {

using Limit = std::optional<std::uint64_t>;

struct ResourceLimits {
  Limit cpu_count, max_processes, max_open_fds, max_pipes, max_ptys, max_sockets, max_connections,
      max_socket_buffered_bytes, max_socket_datagram_queue_len, max_filesystem_bytes, max_inode_count,
      max_blocking_read_ms, max_pread_bytes, max_fd_write_bytes, max_process_argv_bytes, max_process_env_bytes,
      max_readdir_entries, max_wasm_fuel, max_wasm_memory_bytes, max_wasm_stack_bytes;
  friend bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};
VELKOR_RECORD(ResourceLimits,
              (cpu_count, max_processes, max_open_fds, max_pipes, max_ptys, max_sockets, max_connections,
               max_socket_buffered_bytes, max_socket_datagram_queue_len, max_filesystem_bytes, max_inode_count,
               max_blocking_read_ms, max_pread_bytes, max_fd_write_bytes, max_process_argv_bytes,
               max_process_env_bytes, max_readdir_entries, max_wasm_fuel, max_wasm_memory_bytes,
               max_wasm_stack_bytes),
              codec::camel_case, codec::all_omit_absent)

struct HttpLimits {
  Limit max_fetch_response_bytes;
  friend bool operator==(const HttpLimits&, const HttpLimits&) = default;
};
VELKOR_RECORD(HttpLimits, (max_fetch_response_bytes), codec::camel_case, codec::all_omit_absent)

struct ToolLimits {
  Limit default_tool_timeout_ms, max_tool_timeout_ms, max_registered_toolkits, max_registered_tools_per_vm,
      max_tools_per_toolkit, max_tool_schema_bytes, max_tool_examples_per_tool, max_tool_example_input_bytes;
  friend bool operator==(const ToolLimits&, const ToolLimits&) = default;
};
VELKOR_RECORD(ToolLimits,
              (default_tool_timeout_ms, max_tool_timeout_ms, max_registered_toolkits, max_registered_tools_per_vm,
               max_tools_per_toolkit, max_tool_schema_bytes, max_tool_examples_per_tool, max_tool_example_input_bytes),
              codec::camel_case, codec::all_omit_absent)

struct PluginLimits {
  Limit max_persisted_manifest_bytes, max_persisted_manifest_file_bytes;
  friend bool operator==(const PluginLimits&, const PluginLimits&) = default;
};
VELKOR_RECORD(PluginLimits, (max_persisted_manifest_bytes, max_persisted_manifest_file_bytes), codec::camel_case,
              codec::all_omit_absent)

struct AcpLimits {
  Limit max_read_line_bytes, stdout_buffer_byte_limit;
  friend bool operator==(const AcpLimits&, const AcpLimits&) = default;
};
VELKOR_RECORD(AcpLimits, (max_read_line_bytes, stdout_buffer_byte_limit), codec::camel_case, codec::all_omit_absent)

struct JsRuntimeLimits {
  Limit v8_heap_limit_mb, sync_rpc_wait_timeout_ms, cpu_time_limit_ms, wall_clock_limit_ms,
      import_cache_materialize_timeout_ms, captured_output_limit_bytes, stdin_buffer_limit_bytes,
      event_payload_limit_bytes, v8_ipc_max_frame_bytes;
  friend bool operator==(const JsRuntimeLimits&, const JsRuntimeLimits&) = default;
};
VELKOR_RECORD(JsRuntimeLimits,
              (v8_heap_limit_mb, sync_rpc_wait_timeout_ms, cpu_time_limit_ms, wall_clock_limit_ms,
               import_cache_materialize_timeout_ms, captured_output_limit_bytes, stdin_buffer_limit_bytes,
               event_payload_limit_bytes, v8_ipc_max_frame_bytes),
              codec::camel_case, codec::all_omit_absent)

struct PythonLimits {
  Limit output_buffer_max_bytes, execution_timeout_ms, max_old_space_mb, vfs_rpc_timeout_ms;
  friend bool operator==(const PythonLimits&, const PythonLimits&) = default;
};
VELKOR_RECORD(PythonLimits, (output_buffer_max_bytes, execution_timeout_ms, max_old_space_mb, vfs_rpc_timeout_ms),
              codec::camel_case, codec::all_omit_absent)

struct WasmLimits {
  Limit max_module_file_bytes, captured_output_limit_bytes, sync_read_limit_bytes, prewarm_timeout_ms,
      runner_heap_limit_mb;
  friend bool operator==(const WasmLimits&, const WasmLimits&) = default;
};
VELKOR_RECORD(WasmLimits,
              (max_module_file_bytes, captured_output_limit_bytes, sync_read_limit_bytes, prewarm_timeout_ms,
               runner_heap_limit_mb),
              codec::camel_case, codec::all_omit_absent)

struct VelkorLimits {
  std::optional<ResourceLimits> resources;
  std::optional<HttpLimits> http;
  std::optional<ToolLimits> tools;
  std::optional<PluginLimits> plugins;
  std::optional<AcpLimits> acp;
  std::optional<JsRuntimeLimits> js_runtime;
  std::optional<PythonLimits> python;
  std::optional<WasmLimits> wasm;
  friend bool operator==(const VelkorLimits&, const VelkorLimits&) = default;
};
VELKOR_RECORD(VelkorLimits, (resources, http, tools, plugins, acp, js_runtime, python, wasm), codec::camel_case,
              codec::all_omit_absent)

}  // namespace velkor::config
