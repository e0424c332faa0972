// The process actions: commands run to completion, spawned processes and their control, and the
// VM's whole process table and tree. The output and exit of a spawned process reach the clients as
// broadcasts (actions/broadcasts.h).
#pragma once

#include "client/processes.h"
#include "client/process_table.h"
#include "codec/record.h"
#include "runtime/task.h"
#include "support/result.h"
#include "velkor-actor-plugin/actions/action.h"
#include "velkor-actor-plugin/actions/arg_records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velkor::actions {

struct ExecResultDto {
  std::int32_t exit_code = 0;
  std::string stdout;
  std::string stderr;
};
VELKOR_RECORD(ExecResultDto, (exit_code, stdout, stderr), codec::camel_case)

struct SpawnReply {
  std::uint32_t pid = 0;
};
VELKOR_RECORD(SpawnReply, (pid))

namespace process {

using Texts = std::vector<std::string>;

runtime::Task<Result<ExecResultDto>> exec(ActionContext cx, std::string command_line, std::optional<ExecActionOptions> options);
runtime::Task<Result<SpawnReply>> spawn(ActionContext cx, std::string command, Texts args,
                                        std::optional<SpawnActionOptions> options);
runtime::Task<Result<client::SpawnedProcessInfo>> get_process(ActionContext cx, std::uint32_t pid);
runtime::Task<Result<std::vector<client::SpawnedProcessInfo>>> list_processes(ActionContext cx);
runtime::Task<void> wait_process(ActionContext cx, std::uint32_t pid);
runtime::Task<Result<void>> kill_process(ActionContext cx, std::uint32_t pid);
runtime::Task<Result<void>> stop_process(ActionContext cx, std::uint32_t pid);
runtime::Task<Result<void>> write_process_stdin(ActionContext cx, std::uint32_t pid, WriteFileContent data);
runtime::Task<Result<void>> close_process_stdin(ActionContext cx, std::uint32_t pid);
runtime::Task<Result<std::vector<client::ProcessInfo>>> all_processes(ActionContext cx);
runtime::Task<void> process_tree(ActionContext cx);

}  // namespace process
}  // namespace velkor::actions
