// Cron jobs: commands, one-prompt agent sessions and host functions run in a VM on a schedule.
//
// Each VM has one `CronManager` (made by the bring-up among the VM's family states, disposed of first
// by its shut-down): the VM's jobs by id, at most 1024 of them; the broadcast on which their runs
// announce themselves (256 events kept for a receiver that falls behind, then the oldest go); and
// the schedule driver that fires them (client/cron/schedule_driver.h). `Cron` is the view through
// which a client schedules, lists and cancels jobs and hears their runs:
//
//   client::Cron(vm).schedule_cron({.schedule = "*/5 * * * *", .action = {CronExecAction{"date", {}}}})
//
// Its operations are synchronous: they never wait for the sidecar or a run. Scheduling validates
// the schedule (client/cron/schedule.h) against the manager's wall clock, so a one-shot time must lie
// ahead, and registers the job, replacing one of the same id (which starts counting its runs again
// at 0; a run of the replaced one still under way finishes and does its bookkeeping on whatever job
// holds the id by then). A job is in the map before its driver is armed, so a firing that comes at
// once finds it. A one-shot job stays registered, and listed, after its run until it is cancelled.
//
// One run of a job (`execute_job_inner`, what the job's callback makes for its driver):
// - overlap: when the job is already running, `Skip` drops the firing and `Queue` leaves a flag that
//   makes one more run right after the current one, however many firings came meanwhile; `Allow`
//   (the default) runs it alongside. Skip and queue test and set `running` in one step, so of two
//   firings at the same moment exactly one runs. A queued firing that finds the run ended just after
//   it looked makes the owed run itself: no flag is left behind with nobody to take it.
// - events: Fire, then Complete (with the run's duration in whole milliseconds) or Error (with the
//   failure's text); a firing that is dropped, or finds no job, sends none.
// - the action: an exec job runs its program with its arguments through `Processes::exec_argv`
//   (working directory /workspace, no shell, output discarded, any exit code a success); a session
//   job creates a session of the agent type, sends it the prompt and always closes it once created
//   (an agent's JSON-RPC error answer still counts as success); a callback job awaits its function.
//   Failures become "sidecar error: {}" around the outermost message of an exec failure's chain, or
//   around the whole text of a session failure's client error. So an exec whose events end early
//   reads "sidecar error: sidecar error: exec: event stream closed before process exit".
// - afterwards `next_run` is the next due time after the run's end (none for a passed one-shot).
//
// All state is shared and guards itself: the job map under one lock, each job's times under its own,
// its counters atomic. Registration, cancellation and disposal also pass the registration lock, held
// across their calls into the driver. A job's callback holds the manager and a handle of the VM, so a
// registered job keeps the VM's state alive until its driver lets go of the callback.
#pragma once

#include "client/cron/schedule.h"
#include "client/cron/schedule_driver.h"
#include "client/error.h"
#include "client/sessions/records.h"
#include "client/velkor.h"
#include "runtime/broadcast.h"
#include "runtime/task.h"
#include "support/thread_annotations.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace velkor::client {

inline constexpr std::size_t kCronJobLimit = 1024;
inline constexpr std::size_t kCronEventCapacity = 256;

struct CronExecAction {
  std::string command;
  std::vector<std::string> args;
};
struct CronSessionAction {
  std::string agent_type;
  std::string prompt;
  std::optional<CreateSessionOptions> options;  // the defaults when absent
};
// Only programs that use the client directly give one.
struct CronCallbackAction {
  std::function<runtime::Task<void>()> function;
};
struct CronAction {
  std::variant<CronExecAction, CronSessionAction, CronCallbackAction> value;
};

enum class CronOverlap { Allow, Skip, Queue };
// "allow", "skip" or "queue".
std::string_view serialize(CronOverlap overlap);

// One run's announcements; `time` is when the event was made.
struct CronFireEvent {
  std::string job_id;
  Instant time;
};
struct CronCompleteEvent {
  std::string job_id;
  double duration_ms = 0;  // a whole number of milliseconds
  Instant time;
};
struct CronErrorEvent {
  std::string job_id;
  std::string error;
  Instant time;
};
using CronEvent = std::variant<CronFireEvent, CronCompleteEvent, CronErrorEvent>;

struct CronJobOptions {
  std::optional<std::string> id;  // a new random UUID when absent; any text, the empty one included
  std::string schedule;
  CronAction action;
  std::optional<CronOverlap> overlap;  // Allow when absent
};

class CronManager;

struct CronJobHandle {
  std::string id;
  std::shared_ptr<CronManager> manager;
};

// One job as a listing shows it, copied at the time of the listing.
struct CronJobInfo {
  std::string id;
  std::string schedule;
  CronAction action;
  CronOverlap overlap = CronOverlap::Allow;
  std::optional<Instant> last_run;
  std::optional<Instant> next_run;
  std::uint64_t run_count = 0;
  bool running = false;
};

// One registered job. The id is its key in the manager's map.
class CronJobState {
 public:
  CronJobState(std::string schedule, CronAction action, CronOverlap overlap, std::optional<Instant> next_run)
      : schedule(std::move(schedule)),
        parsed(prepare(this->schedule)),
        action(std::move(action)),
        overlap(overlap),
        next_run_(next_run) {}

  const std::string schedule;  // as the client gave it
  const std::optional<PreparedSchedule> parsed;  // read once, for the next due time after each run
  const CronAction action;
  const CronOverlap overlap;
  std::atomic<std::uint64_t> run_count{0};  // runs started
  std::atomic<bool> running{false};
  std::atomic<bool> queued{false};  // a run is owed to a firing that came while one was running
  // Cleared as the job leaves the manager's map (replaced, cancelled or disposed of), under the map's
  // lock; it never comes back. While set, the job is the one under its id.
  std::atomic<bool> listed{true};

  // The flags of the overlap policy, which firings and runs on any thread go through:
  // - `try_start`: a firing's test and start in one step; false when the job is running and its
  //   policy is not `Allow` (the firing is then skipped, or queued with `queue_behind`).
  // - `queue_behind`: leaves the flag for the run in progress; true when that run has ended meanwhile
  //   without seeing the flag, and this firing makes the owed run itself.
  // - `finish`: the end of a run; true when a firing queued behind it is owed a run.
  bool try_start();
  bool queue_behind();
  bool finish();

  // What the driver's `schedule` gave for the job; empty until the driver has been armed.
  std::string handle() const EXCLUDES(mutex_);
  void set_handle(std::string handle) EXCLUDES(mutex_);
  std::optional<Instant> last_run() const EXCLUDES(mutex_);
  void set_last_run(Instant at) EXCLUDES(mutex_);
  std::optional<Instant> next_run() const EXCLUDES(mutex_);
  void set_next_run(std::optional<Instant> at) EXCLUDES(mutex_);

 private:
  static std::optional<PreparedSchedule> prepare(std::string_view text) {
    auto parsed = parse_schedule(text);
    if (!parsed) return std::nullopt;
    return PreparedSchedule(std::move(*parsed));
  }

  mutable Mutex mutex_;
  std::string handle_ GUARDED_BY(mutex_);
  std::optional<Instant> last_run_ GUARDED_BY(mutex_);
  std::optional<Instant> next_run_ GUARDED_BY(mutex_);
};

// The VM's cron jobs. A family state: made by the bring-up, found by `cron_of`, shared by the VM's
// state, every job's callback and every `CronJobHandle`.
class CronManager : public std::enable_shared_from_this<CronManager> {
 public:
  // `wall` is the clock that validates schedules, stamps events and times runs (the real one unless
  // a test brings the clock of its driver).
  explicit CronManager(std::shared_ptr<config::ScheduleDriver> driver,
                       std::function<Instant()> wall = CronClocks::real().wall);

  Instant now() const { return wall_(); }

  // The job under `id`, or null.
  std::shared_ptr<CronJobState> find(const std::string& id) const EXCLUDES(jobs_mutex_);
  std::vector<CronJobInfo> list() const EXCLUDES(jobs_mutex_);
  std::size_t size() const EXCLUDES(jobs_mutex_);

  // Registers a job whose schedule has been validated (`first_next_run` is what the validation
  // gave), replacing one with the same id: its state goes into the map first, then the driver is
  // armed with a callback that makes one run of it on `vm` (`execute_job_inner`), and the driver's
  // handle is kept. A new id while 1024 jobs exist fails with "sidecar error: cron job limit
  // exceeded: at most 1024 jobs can be scheduled per VM" and changes nothing.
  ClientResult<CronJobHandle> register_job(std::string id, std::string schedule, CronAction action, CronOverlap overlap,
                                           std::optional<Instant> first_next_run, Velkor vm)
      EXCLUDES(registration_lock_, jobs_mutex_);
  // An unknown id does nothing.
  void cancel_job(const std::string& id) EXCLUDES(registration_lock_, jobs_mutex_);
  // Cancels and forgets every job, disposes of the driver and closes the event broadcast: nothing
  // fires any more. Runs under way finish unobserved.
  void dispose() EXCLUDES(registration_lock_, jobs_mutex_, events_mutex_);

  // A receiver of the events sent from now on; closed once the manager is disposed of.
  runtime::broadcast::Receiver<CronEvent> subscribe() const EXCLUDES(events_mutex_);
  // Dropped when nobody listens.
  void send(CronEvent event) const EXCLUDES(events_mutex_);

 private:
  const std::shared_ptr<config::ScheduleDriver> driver_;
  const std::function<Instant()> wall_;
  mutable Mutex registration_lock_;
  mutable Mutex jobs_mutex_ ACQUIRED_AFTER(registration_lock_);
  std::unordered_map<std::string, std::shared_ptr<CronJobState>> jobs_ GUARDED_BY(jobs_mutex_);
  mutable Mutex events_mutex_;
  mutable std::optional<runtime::broadcast::Sender<CronEvent>> events_ GUARDED_BY(events_mutex_);
};

// The cron manager of a VM, or null for a VM state made without one.
CronManager* cron_of(const VelkorInner& vm);

// One run of the job under `id`, to its end; never fails. `armed` is the job the firing was armed
// for: while it is listed it is the one under `id`, and the map is searched only once it is not.
runtime::Task<void> execute_job_inner(std::string id, std::shared_ptr<CronManager> manager, Velkor vm,
                                      std::weak_ptr<CronJobState> armed = {});
// The action once; every failure is a `Sidecar` client error.
runtime::Task<ClientResult<void>> run_action(Velkor vm, CronAction action);

// The VM's cron jobs, through a handle. A view over the VM's state; may be a temporary.
class Cron {
 public:
  explicit Cron(const Velkor& vm) : vm_(vm.shared()) {}

  // Validates, registers and arms one job. Fails with "invalid schedule: {}", "schedule is in the
  // past: {}" (both with the text as given) or the job limit, and then registers nothing.
  ClientResult<CronJobHandle> schedule_cron(CronJobOptions options) const;
  // Every job, in no promised order.
  std::vector<CronJobInfo> list_cron_jobs() const;
  // An unknown id does nothing.
  void cancel_cron_job(const std::string& id) const;
  // The VM's cron events from now on.
  runtime::broadcast::Receiver<CronEvent> cron_events() const;

 private:
  std::shared_ptr<VelkorInner> vm_;
};

}  // namespace velkor::client
