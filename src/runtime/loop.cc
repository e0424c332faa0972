#include "runtime/loop.h"

#include "support/log.h"
#include "support/thread_annotations.h"

#include <pthread.h>
#include <signal.h>

#include <vector>

namespace velkor::runtime {

namespace {
thread_local Loop* t_current = nullptr;

std::thread start_std_thread(std::function<void()> body) { return std::thread(std::move(body)); }
}  // namespace

std::thread (*detail::start_loop_thread)(std::function<void()> body) = start_std_thread;

LoopRef Loop::create(std::string name) { return LoopRef(new Loop(std::move(name))); }

Loop::Loop(std::string name) : name_(std::move(name)), context_(std::make_unique<asio::io_context>(1)) {}

Loop::~Loop() {
  // Owners stop and join a loop before letting go of it (a running loop holds no reference to itself,
  // so the last one is never dropped on its own thread before that).
  if (thread_.joinable()) {
    stop();
    thread_.join();
  }
  close();
}

Loop* Loop::current() { return t_current; }

void Loop::start() {
  // The loop's thread takes no asynchronous signals: those belong to the host's threads. Blocking
  // them in the creating thread for the moment of creation hands the new thread a full mask.
  sigset_t all;
  sigfillset(&all);
  struct RestoreMask {
    sigset_t old;
    ~RestoreMask() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  } restore;
  pthread_sigmask(SIG_SETMASK, &all, &restore.old);
  thread_ = detail::start_loop_thread([this] { run_thread(); });
}

void Loop::run_thread() {
  std::string thread_name = name_.substr(0, 15);
  pthread_setname_np(pthread_self(), thread_name.c_str());
  t_current = this;
  {
    auto work = asio::make_work_guard(*context_);
    for (;;) {
      try {
        context_->run();
        break;
      } catch (const std::exception& e) {
        VLOG_ERROR("velkor::runtime", "loop handler failed", {"loop", name_}, {"error", e.what()});
      } catch (...) {
        VLOG_ERROR("velkor::runtime", "loop handler failed", {"loop", name_});
      }
    }
  }
  t_current = nullptr;
  if (LoopRef self = std::move(self_close_)) self->close();
}

void Loop::close_when_stopped() {
  self_close_ = shared_from_this();
  thread_.detach();
}

void Loop::stop() { context_->stop(); }

void Loop::join() {
  if (thread_.joinable()) thread_.join();
}

bool Loop::closed() const {
  MutexLock lock(mutex_);
  return closed_;
}

std::size_t Loop::task_count() const {
  MutexLock lock(mutex_);
  return tasks_.size();
}

void Loop::close() {
  std::unique_ptr<asio::io_context> context;
  {
    MutexLock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    posts_refused_.store(true);
  }
  // Destructors run by this may spawn, abort or post; all of that now finds the loop closed. The
  // closing thread stands in for the loop's thread while it destroys the loop's tasks.
  Loop* previous = std::exchange(t_current, this);
  for (;;) {
    std::unordered_map<OwnedTask*, std::shared_ptr<OwnedTask>> tasks;
    {
      MutexLock lock(mutex_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (auto& [_, task] : tasks) task->abandon();
  }
  while (posters_.load() != 0) std::this_thread::yield();  // a post in progress ends in the queue
  {
    MutexLock lock(mutex_);
    context = std::move(context_);
  }
  context.reset();  // queued handlers are destroyed unrun, outside the lock
  t_current = previous;
}

bool Loop::adopt(std::shared_ptr<OwnedTask> task) {
  MutexLock lock(mutex_);
  if (closed_) return false;
  OwnedTask* key = task.get();
  tasks_.emplace(key, std::move(task));
  return true;
}

void Loop::forget(OwnedTask* task) {
  std::shared_ptr<OwnedTask> keep;  // dropped outside the lock
  MutexLock lock(mutex_);
  auto it = tasks_.find(task);
  if (it == tasks_.end()) return;
  keep = std::move(it->second);
  tasks_.erase(it);
}

}  // namespace velkor::runtime
