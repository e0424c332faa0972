// The cron actions: `scheduleCron` makes (or remakes) a job of the VM and answers its id,
// `listCronJobs` lists the VM's jobs, `cancelCronJob` removes one. The jobs, their runs and their
// events are the VM client's (client/cron/cron.h); they live and die with the VM, and nothing of
// them is stored.
//
// The runs of the VM's jobs reach the clients as the broadcast "cronEvent" {"event": {...}}, its keys
// in ascending order: {"jobId", "time", "type": "cron:fire"}, {"durationMs", "jobId", "time", "type":
// "cron:complete"} or {"error", "jobId", "time", "type": "cron:error"}, `time` in whole milliseconds
// since the epoch. One pump per actor relays them (`Vars::cron_pump`): the first `scheduleCron`
// starts it before it schedules anything, also when the schedule is then refused, and later ones
// start no other. Clearing the action state (sleep, destroy) aborts it, so the next VM's first
// `scheduleCron` starts a pump for that VM; a pump whose VM has disposed of its jobs ends by itself.
// Events a slow pump has lost are skipped, never reordered.
#pragma once

#include "client/cron/cron.h"
#include "client/velkor.h"
#include "codec/record.h"
#include "runtime/task.h"
#include "support/bytes.h"
#include "support/result.h"
#include "velkor-actor-plugin/actions/action.h"
#include "velkor-actor-plugin/actions/arg_records.h"
#include "velkor-actor-plugin/host_ctx.h"

#include <optional>
#include <string>
#include <vector>

namespace velkor::actions {

struct CronJobIdDto {
  std::string id;
};
VELKOR_RECORD(CronJobIdDto, (id))

// One job of the listing; times in milliseconds since the epoch, null when there is none.
struct CronJobInfoDto {
  std::string id;
  std::string schedule;  // as the job was created with it
  CronOverlap overlap = CronOverlap::Allow;
  std::optional<double> last_run;
  std::optional<double> next_run;
};
VELKOR_RECORD(CronJobInfoDto, (id, schedule, overlap, last_run, next_run), codec::camel_case)

namespace cron {

runtime::Task<Result<CronJobIdDto>> schedule_cron(ActionContext cx, CronJobOptionsDto options);
runtime::Task<Result<std::vector<CronJobInfoDto>>> list_cron_jobs(ActionContext cx);
runtime::Task<Result<void>> cancel_cron_job(ActionContext cx, std::string id);

// The "cronEvent" payload of one event.
Result<Bytes> encode_cron_event(const client::CronEvent& event);
// Starts the actor's pump over the VM's events when the action state has none.
void ensure_cron_event_pump(const plugin::HostCtx& host, const client::Velkor& vm, Vars& vars);

}  // namespace cron
}  // namespace velkor::actions
