#include "velkor-actor-plugin/actions/action.h"

namespace velkor::actions {
namespace {

runtime::Task<void> send_when_done(plugin::HostCtx host, std::uint64_t reply_id, runtime::Task<Result<ExitCode>> wait) {
  const auto exit = co_await std::move(wait);
  if (exit) reply_ok(host, reply_id, *exit);
  else reply_err(host, reply_id, exit.error());
}

}  // namespace

void reply_when_done(ActionContext cx, runtime::Task<Result<ExitCode>> wait) {
  auto task = runtime::spawn_here(send_when_done(plugin::HostCtx(cx.host), cx.reply_id, std::move(wait)));
  cx.vars.keep(task.abort_handle());
}

}  // namespace velkor::actions
