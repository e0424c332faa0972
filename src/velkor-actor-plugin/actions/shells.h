// The shell actions: open an interactive shell in the VM, write to it, resize its terminal, close it
// and wait for its exit. Its output and exit reach the clients as broadcasts (actions/broadcasts.h).
#pragma once

#include "codec/record.h"
#include "runtime/task.h"
#include "support/result.h"
#include "velkor-actor-plugin/actions/action.h"
#include "velkor-actor-plugin/actions/arg_records.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velkor::actions {

struct ShellIdReply {
  std::string shell_id;
};
VELKOR_RECORD(ShellIdReply, (shell_id), codec::camel_case)

namespace shell {

runtime::Task<Result<ShellIdReply>> open_shell(ActionContext cx, std::optional<OpenShellActionOptions> options);
runtime::Task<Result<void>> write_shell(ActionContext cx, std::string shell_id, WriteFileContent data);
runtime::Task<Result<void>> resize_shell(ActionContext cx, std::string shell_id, std::uint16_t cols, std::uint16_t rows);
runtime::Task<Result<void>> close_shell(ActionContext cx, std::string shell_id);
runtime::Task<void> wait_shell(ActionContext cx, std::string shell_id);

}  // namespace shell
}  // namespace velkor::actions
