#include "velkor-actor-plugin/actions/shells.h"

#include "client/shells.h"
#include "velkor-actor-plugin/actions/broadcasts.h"

namespace velkor::actions::shell {

using runtime::Task;

Task<Result<ShellIdReply>> open_shell(ActionContext cx, std::optional<OpenShellActionOptions> options) {
  client::OpenShellOptions open;
  if (options) {
    open.command = std::move(options->command);
    open.args = std::move(options->args);
    open.env = std::move(options->env);
    open.cwd = std::move(options->cwd);
    open.cols = options->cols;
    open.rows = options->rows;
  }
  const client::Shells shells(cx.vm);
  std::string id = shells.open_shell(std::move(open));
  // Subscribed before anything awaits: the shell's task has not run yet.
  auto out = CO_TRY(client::into_result(shells.on_shell_data(id)));
  auto err = CO_TRY(client::into_result(shells.on_shell_stderr(id)));
  spawn_shell_output_pumps(cx.host, cx.vm, id, std::move(out), std::move(err), cx.vars);
  co_return ShellIdReply{std::move(id)};
}

Task<Result<void>> write_shell(ActionContext cx, std::string shell_id, WriteFileContent data) {
  co_return client::into_result(co_await client::Shells(cx.vm).write_shell_awaited(std::move(shell_id), std::move(data.bytes)));
}

Task<Result<void>> resize_shell(ActionContext cx, std::string shell_id, std::uint16_t cols, std::uint16_t rows) {
  co_return client::into_result(client::Shells(cx.vm).resize_shell(shell_id, cols, rows));
}

Task<Result<void>> close_shell(ActionContext cx, std::string shell_id) {
  co_return client::into_result(client::Shells(cx.vm).close_shell(shell_id));
}

Task<void> wait_shell(ActionContext cx, std::string shell_id) {
  std::shared_ptr<const OutputProgress> progress;
  if (const auto it = cx.vars.shell_progress.find(shell_id); it != cx.vars.shell_progress.end()) progress = it->second.lock();
  reply_when_done(cx, shell_exit_after_output(cx.vm, std::move(shell_id), std::move(progress)));
  co_return;
}

}  // namespace velkor::actions::shell
