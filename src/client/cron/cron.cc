#include "client/cron/cron.h"

#include "client/processes.h"
#include "client/sessions/sessions.h"
#include "client/vm_state.h"
#include "runtime/spawn.h"
#include "support/uuid.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace velkor::client {

using runtime::Task;

namespace {

ClientError sidecar_error(std::string text) { return client_error::Sidecar{std::move(text)}; }

std::int64_t whole_ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();  // truncated toward zero
}

}  // namespace

std::string_view serialize(CronOverlap overlap) {
  switch (overlap) {
    case CronOverlap::Skip: return "skip";
    case CronOverlap::Queue: return "queue";
    case CronOverlap::Allow: break;
  }
  return "allow";
}

// --- a job's state ------------------------------------------------------------------------------

bool CronJobState::try_start() {
  if (overlap == CronOverlap::Allow) {
    running.store(true);
    return true;
  }
  return !running.exchange(true);
}

bool CronJobState::queue_behind() {
  queued.store(true);
  // The run may have ended between the firing's look at `running` and the flag, after its own last
  // look at the flag: nobody else would take it then.
  return !running.load() && queued.exchange(false);
}

bool CronJobState::finish() {
  running.store(false);
  return queued.exchange(false);
}

std::string CronJobState::handle() const {
  MutexLock lock(mutex_);
  return handle_;
}
void CronJobState::set_handle(std::string handle) {
  MutexLock lock(mutex_);
  handle_ = std::move(handle);
}
std::optional<Instant> CronJobState::last_run() const {
  MutexLock lock(mutex_);
  return last_run_;
}
void CronJobState::set_last_run(Instant at) {
  MutexLock lock(mutex_);
  last_run_ = at;
}
std::optional<Instant> CronJobState::next_run() const {
  MutexLock lock(mutex_);
  return next_run_;
}
void CronJobState::set_next_run(std::optional<Instant> at) {
  MutexLock lock(mutex_);
  next_run_ = at;
}

// --- the manager --------------------------------------------------------------------------------

CronManager::CronManager(std::shared_ptr<config::ScheduleDriver> driver, std::function<Instant()> wall)
    : driver_(std::move(driver)), wall_(std::move(wall)) {
  MutexLock lock(events_mutex_);
  events_.emplace(runtime::broadcast::channel<CronEvent>(kCronEventCapacity).first);
}

std::shared_ptr<CronJobState> CronManager::find(const std::string& id) const {
  MutexLock lock(jobs_mutex_);
  const auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

std::size_t CronManager::size() const {
  MutexLock lock(jobs_mutex_);
  return jobs_.size();
}

std::vector<CronJobInfo> CronManager::list() const {
  std::vector<std::pair<std::string, std::shared_ptr<CronJobState>>> jobs;
  {
    MutexLock lock(jobs_mutex_);
    jobs.assign(jobs_.begin(), jobs_.end());
  }
  std::vector<CronJobInfo> out;
  out.reserve(jobs.size());
  for (auto& [id, job] : jobs)
    out.push_back(CronJobInfo{.id = std::move(id),
                              .schedule = job->schedule,
                              .action = job->action,
                              .overlap = job->overlap,
                              .last_run = job->last_run(),
                              .next_run = job->next_run(),
                              .run_count = job->run_count.load(),
                              .running = job->running.load()});
  return out;
}

ClientResult<CronJobHandle> CronManager::register_job(std::string id, std::string schedule, CronAction action,
                                                      CronOverlap overlap, std::optional<Instant> first_next_run,
                                                      Velkor vm) {
  MutexLock registration(registration_lock_);
  auto state = std::make_shared<CronJobState>(schedule, std::move(action), overlap, first_next_run);
  std::shared_ptr<CronJobState> replaced;
  {
    MutexLock lock(jobs_mutex_);
    const auto it = jobs_.find(id);
    if (it == jobs_.end() && jobs_.size() >= kCronJobLimit)
      return std::unexpected(sidecar_error(
          fmt::format("cron job limit exceeded: at most {} jobs can be scheduled per VM", kCronJobLimit)));
    if (it != jobs_.end()) {
      replaced = std::move(it->second);
      replaced->listed.store(false);
      jobs_.erase(it);
    }
  }
  if (replaced) driver_->cancel(replaced->handle());
  {
    // In the map before the driver is armed: a job due at once finds its state when it fires.
    MutexLock lock(jobs_mutex_);
    jobs_.insert_or_assign(id, state);
  }
  auto callback = [id, manager = shared_from_this(), vm = std::move(vm), armed = std::weak_ptr(state)] {
    return execute_job_inner(id, manager, vm, armed);
  };
  state->set_handle(driver_->schedule(config::ScheduleEntry{id, std::move(schedule), std::move(callback)}));
  return CronJobHandle{std::move(id), shared_from_this()};
}

void CronManager::cancel_job(const std::string& id) {
  MutexLock registration(registration_lock_);
  std::shared_ptr<CronJobState> job;
  {
    MutexLock lock(jobs_mutex_);
    if (auto node = jobs_.extract(id)) job = std::move(node.mapped());
    if (job) job->listed.store(false);
  }
  if (job) driver_->cancel(job->handle());
}

void CronManager::dispose() {
  {
    MutexLock registration(registration_lock_);
    std::unordered_map<std::string, std::shared_ptr<CronJobState>> jobs;
    {
      MutexLock lock(jobs_mutex_);
      jobs = std::exchange(jobs_, {});
      for (const auto& [_, job] : jobs) job->listed.store(false);
    }
    for (const auto& [_, job] : jobs) driver_->cancel(job->handle());
    driver_->dispose();
  }
  std::optional<runtime::broadcast::Sender<CronEvent>> events;
  {
    MutexLock lock(events_mutex_);
    events = std::exchange(events_, std::nullopt);
  }
}

runtime::broadcast::Receiver<CronEvent> CronManager::subscribe() const {
  MutexLock lock(events_mutex_);
  if (events_) return events_->subscribe();
  return runtime::broadcast::channel<CronEvent>(1).second;  // its sender gone: closed
}

void CronManager::send(CronEvent event) const {
  MutexLock lock(events_mutex_);
  if (events_) events_->send(std::move(event));
}

CronManager* cron_of(const VelkorInner& vm) { return vm.families.find<CronManager>(); }

// --- one run ------------------------------------------------------------------------------------

namespace {

Task<ClientResult<void>> run_exec(Velkor vm, CronExecAction exec) {
  auto ran = co_await Processes(vm).exec_argv(std::move(exec.command), std::move(exec.args), ExecOptions{});
  if (!ran)
    co_return std::unexpected(sidecar_error(ran.error().chain().empty() ? std::string() : ran.error().chain().front()));
  co_return ClientResult<void>{};
}

Task<ClientResult<void>> run_session(Velkor vm, CronSessionAction session) {
  const Sessions sessions(vm);
  auto created =
      co_await sessions.create_session(std::move(session.agent_type), session.options.value_or(CreateSessionOptions{}));
  if (!created) co_return std::unexpected(sidecar_error(created.error().text()));
  auto prompted = co_await sessions.prompt(*created, std::move(session.prompt));
  // Whatever the prompt did. The close's outcome is not the run's.
  (void)sessions.close_session(*created);  // NOLINT(bugprone-unused-return-value)
  if (!prompted) co_return std::unexpected(sidecar_error(prompted.error().text()));
  co_return ClientResult<void>{};
}

Task<ClientResult<void>> run_callback(std::function<Task<void>()> function) {
  if (function) co_await function();
  co_return ClientResult<void>{};
}

}  // namespace

// Each kind in a coroutine of its own: a callback's run keeps no frame the size of a session's.
Task<ClientResult<void>> run_action(Velkor vm, CronAction action) {
  if (auto* exec = std::get_if<CronExecAction>(&action.value)) return run_exec(std::move(vm), std::move(*exec));
  if (auto* session = std::get_if<CronSessionAction>(&action.value))
    return run_session(std::move(vm), std::move(*session));
  return run_callback(std::move(std::get<CronCallbackAction>(action.value).function));
}

Task<void> execute_job_inner(std::string id, std::shared_ptr<CronManager> manager, Velkor vm,
                             std::weak_ptr<CronJobState> armed) {
  std::shared_ptr<CronJobState> job = armed.lock();
  if (!job || !job->listed.load()) job = manager->find(id);
  for (;; job = manager->find(id)) {
    if (!job) co_return;
    if (job->try_start()) break;
    if (job->overlap == CronOverlap::Skip) co_return;
    const std::shared_ptr<CronJobState> queued_on = manager->find(id);
    if (!queued_on || !queued_on->queue_behind()) co_return;
    // The run ended as the flag went up: this firing is the owed run, and goes through the policy again.
  }
  // One reading of the clock for the start, its record and its event, one for the end and what
  // follows it: with many jobs due at once the clock is read often enough to count.
  const Instant start = manager->now();
  job->set_last_run(start);
  job->run_count.fetch_add(1);
  // The action is copied: the job may be replaced meanwhile. A callback's is awaited here, in this
  // frame; the others have coroutines of their own.
  std::optional<Task<ClientResult<void>>> run;
  std::function<Task<void>()> callback;
  if (const auto* call = std::get_if<CronCallbackAction>(&job->action.value)) callback = call->function;
  else run.emplace(run_action(vm, job->action));

  manager->send(CronFireEvent{id, start});
  ClientResult<void> outcome;
  if (run) outcome = co_await std::move(*run);
  else if (callback) co_await callback();
  const Instant end = manager->now();
  if (outcome) manager->send(CronCompleteEvent{id, static_cast<double>(whole_ms(end - start)), end});
  else manager->send(CronErrorEvent{id, outcome.error().text(), end});

  // The bookkeeping goes to whatever job holds the id now: the one that ran while it is still listed.
  if (!job->listed.load()) job = manager->find(id);
  if (!job) co_return;
  job->set_next_run(job->parsed ? job->parsed->next_run(end) : std::nullopt);  // before the end shows
  if (!job->finish()) co_return;
  try {
    const runtime::LoopRef loop = task_loop(*vm.shared());
    runtime::spawn(loop, execute_job_inner(std::move(id), std::move(manager), std::move(vm), job)).detach();
  } catch (...) {  // out of memory: the owed run is lost
  }
}

// --- the view -----------------------------------------------------------------------------------

ClientResult<CronJobHandle> Cron::schedule_cron(CronJobOptions options) const {
  CronManager* found = cron_of(*vm_);
  if (found == nullptr) return std::unexpected(sidecar_error("cron jobs are not served on this VM"));
  const std::shared_ptr<CronManager> manager = found->shared_from_this();
  auto first = validate_schedule(options.schedule, manager->now());
  if (!first) return std::unexpected(std::move(first).error());
  std::string id = options.id ? std::move(*options.id) : random_uuid_v4();
  return manager->register_job(std::move(id), std::move(options.schedule), std::move(options.action),
                               options.overlap.value_or(CronOverlap::Allow), *first, Velkor(vm_));
}

std::vector<CronJobInfo> Cron::list_cron_jobs() const {
  const CronManager* manager = cron_of(*vm_);
  return manager ? manager->list() : std::vector<CronJobInfo>{};
}

void Cron::cancel_cron_job(const std::string& id) const {
  if (CronManager* manager = cron_of(*vm_)) manager->cancel_job(id);
}

runtime::broadcast::Receiver<CronEvent> Cron::cron_events() const {
  if (const CronManager* manager = cron_of(*vm_)) return manager->subscribe();
  return runtime::broadcast::channel<CronEvent>(1).second;
}

}  // namespace velkor::client
