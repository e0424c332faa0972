#include "velkor-actor-plugin/actions/processes.h"

#include "client/processes.h"
#include "codec/cbor_writer.h"
#include "velkor-actor-plugin/actions/broadcasts.h"

namespace velkor::actions::process {

using runtime::Task;

Task<Result<ExecResultDto>> exec(ActionContext cx, std::string command_line, std::optional<ExecActionOptions> options) {
  client::ExecOptions exec_options;
  if (options) {
    exec_options.env = std::move(options->env);
    if (options->cwd) exec_options.cwd = std::move(options->cwd);
  }
  auto result = CO_TRY(co_await client::Processes(cx.vm).exec(command_line, std::move(exec_options)));
  co_return ExecResultDto{result.exit_code, std::move(result.stdout_text), std::move(result.stderr_text)};
}

Task<Result<SpawnReply>> spawn(ActionContext cx, std::string command, Texts args, std::optional<SpawnActionOptions> options) {
  client::SpawnOptions spawn_options;
  spawn_options.cwd = "/workspace";
  if (options) {
    spawn_options.env = std::move(options->env);
    if (options->cwd) spawn_options.cwd = std::move(options->cwd);
    spawn_options.stream_stdin = options->stream_stdin;
  }
  // The streams are subscribed as the process is registered, before its task can publish anything,
  // so even the text of a start that fails reaches the pumps.
  auto spawned = CO_TRY(client::Processes(cx.vm).spawn_with_output(std::move(command), std::move(args), std::move(spawn_options)));
  spawn_process_output_pumps(cx.host, cx.vm, spawned.pid, std::move(spawned.stdout_stream),
                                    std::move(spawned.stderr_stream), cx.vars);
  co_return SpawnReply{spawned.pid};
}

Task<Result<client::SpawnedProcessInfo>> get_process(ActionContext cx, std::uint32_t pid) {
  co_return client::into_result(client::Processes(cx.vm).get_process(pid));
}

Task<Result<std::vector<client::SpawnedProcessInfo>>> list_processes(ActionContext cx) {
  co_return client::Processes(cx.vm).list_processes();
}

Task<void> wait_process(ActionContext cx, std::uint32_t pid) {
  std::shared_ptr<const OutputProgress> progress;
  if (const auto it = cx.vars.process_progress.find(pid); it != cx.vars.process_progress.end()) progress = it->second.lock();
  reply_when_done(cx, process_exit_after_output(cx.vm, pid, std::move(progress)));
  co_return;
}

Task<Result<void>> kill_process(ActionContext cx, std::uint32_t pid) { co_return client::into_result(client::Processes(cx.vm).kill_process(pid)); }

Task<Result<void>> stop_process(ActionContext cx, std::uint32_t pid) { co_return client::into_result(client::Processes(cx.vm).stop_process(pid)); }

Task<Result<void>> write_process_stdin(ActionContext cx, std::uint32_t pid, WriteFileContent data) {
  co_return client::into_result(client::Processes(cx.vm).write_process_stdin(pid, std::move(data.bytes)));
}

Task<Result<void>> close_process_stdin(ActionContext cx, std::uint32_t pid) {
  co_return client::into_result(client::Processes(cx.vm).close_process_stdin(pid));
}

Task<Result<std::vector<client::ProcessInfo>>> all_processes(ActionContext cx) { return client::Processes(cx.vm).all_processes(); }

Task<void> process_tree(ActionContext cx) {
  auto rows = co_await client::Processes(cx.vm).all_processes();
  if (!rows) {
    reply_err(cx.host, cx.reply_id, rows.error());
    co_return;
  }
  const auto forest = client::build_process_forest(std::move(*rows));
  Bytes out;
  cbor::Writer writer(out);
  client::write_process_forest(writer, forest);
  reply_ok_encoded(cx.host, cx.reply_id, std::move(out));
}

}  // namespace velkor::actions::process
