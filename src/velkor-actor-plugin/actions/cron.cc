#include "velkor-actor-plugin/actions/cron.h"

#include "codec/json_compat.h"
#include "runtime/broadcast.h"
#include "runtime/spawn.h"
#include "support/log.h"

#include <chrono>
#include <cmath>
#include <variant>

namespace velkor::actions {

using runtime::Task;

namespace {

constexpr const char* kTarget = "velkor_actor_plugin::actions";

struct CronFireDto {
  std::string job_id;
  std::int64_t time = 0;
  std::string type;
};
VELKOR_RECORD(CronFireDto, (job_id, time, type), codec::camel_case)

struct CronCompleteDto {
  std::optional<double> duration_ms;
  std::string job_id;
  std::int64_t time = 0;
  std::string type;
};
VELKOR_RECORD(CronCompleteDto, (duration_ms, job_id, time, type), codec::camel_case)

struct CronErrorDto {
  std::string error;
  std::string job_id;
  std::int64_t time = 0;
  std::string type;
};
VELKOR_RECORD(CronErrorDto, (error, job_id, time, type), codec::camel_case)

struct CronEventDto {
  std::variant<CronFireDto, CronCompleteDto, CronErrorDto> value;
};
VELKOR_UNION(CronEventDto, codec::untagged)

struct CronEventPayload {
  CronEventDto event;
};
VELKOR_RECORD(CronEventPayload, (event))

// Whole milliseconds since the epoch, the part below dropped.
std::int64_t unix_ms(client::Instant t) {
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

std::optional<double> unix_ms(const std::optional<client::Instant>& t) {
  if (!t) return std::nullopt;
  return static_cast<double>(unix_ms(*t));
}

client::CronOverlap to_client(CronOverlap overlap) {
  switch (overlap) {
    case CronOverlap::Skip: return client::CronOverlap::Skip;
    case CronOverlap::Queue: return client::CronOverlap::Queue;
    case CronOverlap::Allow: break;
  }
  return client::CronOverlap::Allow;
}

CronOverlap from_client(client::CronOverlap overlap) {
  switch (overlap) {
    case client::CronOverlap::Skip: return CronOverlap::Skip;
    case client::CronOverlap::Queue: return CronOverlap::Queue;
    case client::CronOverlap::Allow: break;
  }
  return CronOverlap::Allow;
}

client::CronAction to_client(CronActionDto action) {
  if (auto* exec = std::get_if<CronExecAction>(&action.value))
    return {client::CronExecAction{std::move(exec->command), std::move(exec->args)}};
  auto& session = std::get<CronSessionAction>(action.value);
  return {client::CronSessionAction{std::move(session.agent_type), std::move(session.prompt), std::nullopt}};
}

Task<void> cron_event_pump(plugin::HostCtx host, runtime::broadcast::Receiver<client::CronEvent> events) {
  for (;;) {
    auto received = co_await events.recv();
    if (std::holds_alternative<runtime::broadcast::Closed>(received)) co_return;
    const auto* event = std::get_if<client::CronEvent>(&received);
    if (event == nullptr) continue;  // lost to a full broadcast: not relayed
    auto payload = cron::encode_cron_event(*event);
    if (!payload) {
      VLOG_WARN(kTarget, "failed to encode cron event broadcast", {"error", payload.error().text()});
      continue;
    }
    host.broadcast("cronEvent", std::move(*payload));
  }
}

}  // namespace

namespace cron {

Result<Bytes> encode_cron_event(const client::CronEvent& event) {
  const CronEventDto dto = std::visit(
      [](const auto& e) -> CronEventDto {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, client::CronFireEvent>) {
          return {CronFireDto{e.job_id, unix_ms(e.time), "cron:fire"}};
        } else if constexpr (std::is_same_v<E, client::CronCompleteEvent>) {
          std::optional<double> duration;
          if (std::isfinite(e.duration_ms)) duration = e.duration_ms;
          return {CronCompleteDto{duration, e.job_id, unix_ms(e.time), "cron:complete"}};
        } else {
          return {CronErrorDto{e.error, e.job_id, unix_ms(e.time), "cron:error"}};
        }
      },
      event);
  return cbor::encode_broadcast(CronEventPayload{dto});
}

void ensure_cron_event_pump(const plugin::HostCtx& host, const client::Velkor& vm, Vars& vars) {
  if (vars.cron_pump) return;
  vars.cron_pump =
      runtime::spawn_here(cron_event_pump(plugin::HostCtx(host), client::Cron(vm).cron_events())).abort_handle();
}

Task<Result<CronJobIdDto>> schedule_cron(ActionContext cx, CronJobOptionsDto options) {
  ensure_cron_event_pump(cx.host, cx.vm, cx.vars);
  auto scheduled = client::Cron(cx.vm).schedule_cron(
      client::CronJobOptions{.id = std::move(options.id),
                             .schedule = std::move(options.schedule),
                             .action = to_client(std::move(options.action)),
                             .overlap = options.overlap ? std::optional(to_client(*options.overlap)) : std::nullopt});
  if (!scheduled) co_return fail(scheduled.error().into_error());
  co_return CronJobIdDto{std::move(scheduled->id)};
}

Task<Result<std::vector<CronJobInfoDto>>> list_cron_jobs(ActionContext cx) {
  std::vector<CronJobInfoDto> out;
  for (auto& job : client::Cron(cx.vm).list_cron_jobs())
    out.push_back(CronJobInfoDto{std::move(job.id), std::move(job.schedule), from_client(job.overlap),
                                 unix_ms(job.last_run), unix_ms(job.next_run)});
  co_return out;
}

Task<Result<void>> cancel_cron_job(ActionContext cx, std::string id) {
  client::Cron(cx.vm).cancel_cron_job(id);
  co_return Result<void>{};
}

}  // namespace cron
}  // namespace velkor::actions
