// velkor-dev-soak: many actors of one factory on one pooled devkit sidecar, many actions in flight
// among them, the sidecar killed once midway, and the host's books, the actors' files and this host
// checked at the end.
//
//   velkor-dev-soak [--actors N] [--actions M] [--seed S] [--in-flight W] [--deadline SECONDS]
//                   [--report FILE] [--plugin LIB] [--sidecar PATH]
//
// The phases, each waiting for every reply before the next begins:
//   idle       every actor's first action, which brings its VM up; the heap per idle actor
//   processes  a long-lived process spawned in every VM (which starts each VM's sandbox); the heap per
//              live process; then each is killed and waited for
//   sessions   agent sessions on some of the actors at once; the heap per live session; then closed
//   start      every actor in turn (a bounded number at once): folders, a file written and read back, a
//              command, a shell that exits, an agent session prompted and closed, a cron job every
//              second whose run is awaited and which is then cancelled
//   actions    M actions of the random mix (mix.h) over the actors in random order, up to W in flight
//              (two per actor), sleeps among them; halfway the sidecar is killed with SIGKILL
//   read back  every actor sleeps, then reads all its files back from its storage
//   end        every run ended, the factory freed and the plug-in shut down; then the ledgers, the
//              answers and what is left on this host are checked
// It prints what it finds as lines a person reads, and writes it all as one JSON document (--report).
// Exit status 0 when every check holds, 1 when one fails or the deadline passes, 2 when it cannot start.

#include "devkit/host/plugin_library.h"
#include "devkit/soak/engine.h"
#include "devkit/soak/leftovers.h"
#include "devkit/soak/mix.h"
#include "devkit/host/convert.h"

#include <CLI/CLI.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELKOR_SOAK_SANITIZER_HEAP 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

namespace velkor::devkit::soak {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Actions of one actor in flight at once in the random mix.
constexpr int kPerActor = 2;
// Actors going through their start at once; agent sessions live at once in the random mix; sessions
// measured at once.
constexpr std::size_t kStartWindow = 100;
constexpr int kLiveSessions = 64;
constexpr std::size_t kMeasuredSessions = 100;
// How long a started actor's cron job may take to run once; how long the killed sidecar may take to
// be reaped by the plug-in; how long what the run leaves on this host may take to go after the end.
constexpr auto kCronWait = 15s;
constexpr auto kReapWait = 10s;
constexpr auto kLeftoverWait = 15s;

struct Options {
  std::string plugin;
  std::string sidecar;
  int actors = 1000;
  std::uint64_t actions = 100'000;
  std::uint64_t seed = 0;
  bool seed_given = false;
  std::size_t in_flight = 256;
  int deadline = 1200;
  std::string report;
};

std::string own_dir() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  const std::string exe = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  return std::filesystem::path(exe).parent_path().string();
}

void say(const std::string& line) { std::cout << line << "\n" << std::flush; }

// --- the heap ----------------------------------------------------------------------------------------

// The bytes the process's allocator has handed out and not had back.
std::size_t heap_in_use() {
#ifdef VELKOR_SOAK_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

const char* heap_method() {
#ifdef VELKOR_SOAK_SANITIZER_HEAP
  return "the sanitizer allocator's bytes in use (__sanitizer_get_current_allocated_bytes) in the driver's process, each "
         "reading once it has settled";
#else
  return "glibc mallinfo2 (uordblks + hblkhd, every arena) in the driver's process, each reading once it has settled";
#endif
}

// The heap once what was let go of has been freed: read every 100 ms until two readings are within
// 16 KiB of each other (at most 3 s). Tasks that end with a reply free their frames a moment later.
std::size_t settled_heap() {
  std::size_t last = heap_in_use();
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = heap_in_use();
    const std::size_t change = now > last ? now - last : last - now;
    last = now;
    if (change < std::size_t{16} * 1024) break;
  }
  return last;
}

std::int64_t per(std::size_t after, std::size_t before, std::size_t n) {
  if (n == 0) return 0;
  return (static_cast<std::int64_t>(after) - static_cast<std::int64_t>(before)) / static_cast<std::int64_t>(n);
}

// --- what runs beside the driving thread -------------------------------------------------------------

// Where the driving thread is, for the watchdog.
struct Progress {
  std::atomic<const char*> phase{"setup"};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> answered{0};
};

// Looks at this host every half second: reaps what the driver adopted, and keeps the peaks of the
// run's tasks (processes and threads descended from the driver, the driver's own threads included) and
// of the sidecar's and the driver's open files.
class HostWatch {
 public:
  // A sidecar the plug-in started: when it was first seen running and when it was seen gone, in
  // seconds from `began`.
  struct Sidecar {
    pid_t pid = 0;
    double from = 0;
    std::optional<double> to;
  };

  HostWatch(std::string sidecar, Clock::time_point began)
      : sidecar_(std::move(sidecar)), began_(began), thread_([this] { run(); }), sidecar_thread_([this] { follow_sidecars(); }) {}
  ~HostWatch() { stop(); }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (sidecar_thread_.joinable()) sidecar_thread_.join();
  }
  std::vector<Sidecar> sidecar_lives() const {
    std::lock_guard lock(mutex_);
    return lives_;
  }
  int peak_tasks() const { return peak_tasks_; }
  int peak_processes() const { return peak_processes_; }
  int peak_sidecar_files() const { return peak_sidecar_files_; }
  int peak_own_files() const { return peak_own_files_; }
  int reaped() const { return reaped_; }
  // Every sidecar seen running, in the order first seen.
  std::vector<pid_t> sidecars() const {
    std::lock_guard lock(mutex_);
    return sidecars_;
  }

 private:
  static int files_of(const std::string& pid) {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      ++n;
    return n;
  }
  // Every 20 ms: the sidecars among this process's children (`running_sidecars`: the sidecar's mount
  // keeper, adopted once its sidecar is gone, has the same command line but a session of its own),
  // and which of those seen have ended since.
  void follow_sidecars() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      lock.unlock();
      const auto running = running_sidecars(own_children(), sidecar_);
      const double now = std::chrono::duration<double>(Clock::now() - began_).count();
      lock.lock();
      for (const pid_t pid : running)
        if (std::ranges::find(lives_, pid, &Sidecar::pid) == lives_.end()) lives_.push_back({pid, now, {}});
      for (Sidecar& life : lives_)
        if (!life.to && std::ranges::find(running, life.pid) == running.end()) life.to = now;
      cv_.wait_for(lock, 20ms, [this] { return stopping_; });
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      lock.unlock();
      const auto all = host_processes();
      reaped_ += reap_adopted(all, sidecar_);
      int tasks = 0;
      const auto mine = live_descendants(all);
      for (const auto& p : mine) tasks += p.threads;
      for (const auto& p : all)
        if (p.pid == ::getpid()) tasks += p.threads;
      peak_tasks_ = std::max(peak_tasks_.load(), tasks);
      peak_processes_ = std::max(peak_processes_.load(), static_cast<int>(mine.size()));
      const auto running = running_sidecars(all, sidecar_);
      for (const pid_t pid : running)
        peak_sidecar_files_ = std::max(peak_sidecar_files_.load(), files_of(std::to_string(pid)));
      peak_own_files_ = std::max(peak_own_files_.load(), files_of("self"));
      lock.lock();
      for (const pid_t pid : running)
        if (std::ranges::find(sidecars_, pid) == sidecars_.end()) sidecars_.push_back(pid);
      cv_.wait_for(lock, 500ms, [this] { return stopping_; });
    }
  }

  const std::string sidecar_;
  const Clock::time_point began_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<pid_t> sidecars_;  // guarded by mutex_
  std::vector<Sidecar> lives_;   // guarded by mutex_
  std::atomic<int> peak_tasks_{0}, peak_processes_{0}, peak_sidecar_files_{0}, peak_own_files_{0}, reaped_{0};
  std::thread thread_;
  std::thread sidecar_thread_;
};

// Ends the run when its deadline passes: says so, kills the sidecars (whose keepers then unmount what
// their VMs left), writes a report of the failure and exits with status 1.
class Watchdog {
 public:
  Watchdog(int seconds, const Progress& progress, std::string sidecar, std::string report)
      : seconds_(seconds), progress_(progress), sidecar_(std::move(sidecar)), report_(std::move(report)),
        until_(Clock::now() + std::chrono::seconds(seconds)), thread_([this] { run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Clock::time_point until() const { return until_; }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    if (cv_.wait_until(lock, until_, [this] { return done_; })) return;
    const std::string why = fmt::format("the deadline of {} s passed in the phase \"{}\" ({} of {} actions answered)",
                                        seconds_, progress_.phase.load(), progress_.answered.load(), progress_.sent.load());
    std::cout << "velkor-dev-soak: FAILED: " << why << "\n" << std::flush;
    for (const pid_t pid : running_sidecars(host_processes(), sidecar_)) ::kill(pid, SIGKILL);
    if (!report_.empty()) {
      std::ofstream out(report_);
      out << bj::serialize(bj::object{{"ok", false}, {"failures", bj::array{bj::value(why)}}}) << "\n";
    }
    std::_Exit(1);
  }

  const int seconds_;
  const Progress& progress_;
  const std::string sidecar_;
  const std::string report_;
  const Clock::time_point until_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// --- running steps -----------------------------------------------------------------------------------

// One step of an actor's script: an action to send, a condition still awaited (the script is asked
// again shortly), or its end. The script moves `step` on itself.
struct Step {
  enum Kind { Send, Wait, Done } kind = Done;
  Op op;
};
using Script = std::function<Step(Actor&, int& step)>;

// Runs `script` on each of `actors`, at most `window` of them at once, each actor's steps one after
// another (a step is asked for once the actor's previous action has been answered).
void run_script(Engine& engine, Progress& progress, const std::vector<Actor*>& actors, const Script& script,
                std::size_t window) {
  struct Running {
    Actor* actor;
    int step = 0;
    Clock::time_point again{};
  };
  std::deque<Actor*> waiting(actors.begin(), actors.end());
  std::vector<Running> running;
  for (;;) {
    while (running.size() < window && !waiting.empty()) {
      running.push_back({waiting.front()});
      waiting.pop_front();
    }
    const auto now = Clock::now();
    for (auto it = running.begin(); it != running.end();) {
      if (it->actor->in_flight > 0 || now < it->again) {
        ++it;
        continue;
      }
      Step step = script(*it->actor, it->step);
      if (step.kind == Step::Done) {
        it = running.erase(it);
        continue;
      }
      if (step.kind == Step::Send) engine.send(*it->actor, std::move(step.op));
      else it->again = now + 50ms;
      ++it;
    }
    progress.sent = engine.sent();
    progress.answered = engine.answered();
    if (running.empty() && waiting.empty() && engine.in_flight() == 0) return;
    engine.take_replies(Clock::now() + 20ms);
  }
}

Step send(Op op) { return {Step::Send, std::move(op)}; }

// The heap, and of it the host's SQLite storage, per thing that `start` makes live on `actors` (as
// `live` counts them), against the readings before it ran.
struct PerLive {
  std::size_t live = 0;
  std::int64_t heap = 0;
  std::int64_t sqlite = 0;
};
PerLive per_live(Engine& engine, Progress& progress, const std::vector<Actor*>& actors, const Script& start,
                 std::size_t window, const std::function<bool(const Actor&)>& live) {
  const std::size_t heap_before = settled_heap();
  const auto sqlite_before = static_cast<std::size_t>(sqlite3_memory_used());
  run_script(engine, progress, actors, start, window);
  const std::size_t heap_after = settled_heap();
  PerLive out;
  for (const Actor* a : actors) out.live += live(*a) ? 1 : 0;
  out.heap = per(heap_after, heap_before, out.live);
  out.sqlite = per(static_cast<std::size_t>(sqlite3_memory_used()), sqlite_before, out.live);
  return out;
}

// Whether the actor's cron job `id` has completed a run, from the broadcasts it has not looked at yet.
bool cron_completed(Actor& actor, const std::string& id) {
  const auto records = actor.host.since(SIZE_MAX, actor.broadcasts_seen, SIZE_MAX);
  actor.broadcasts_seen += records.broadcasts.size();
  for (const auto& b : records.broadcasts) {
    if (b.name != "cronEvent") continue;
    const bj::value payload = cbor_bytes_to_json(b.payload);
    const auto* args = payload.if_array();
    const auto* first = args != nullptr && !args->empty() ? args->at(0).if_object() : nullptr;
    const auto* event = first != nullptr ? first->if_contains("event") : nullptr;
    const auto* e = event != nullptr ? event->if_object() : nullptr;
    if (e != nullptr && e->contains("jobId") && e->at("jobId") == bj::value(id) && e->contains("type") &&
        e->at("type") == "cron:complete")
      return true;
  }
  return false;
}

// --- figures -----------------------------------------------------------------------------------------

double percentile(std::vector<float> sorted, double p) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size()))) ;
  return sorted[std::min(sorted.size() - 1, at == 0 ? 0 : at - 1)];
}

bj::object latency_of(std::vector<float> millis) {
  std::ranges::sort(millis);
  auto round = [](double v) { return std::round(v * 1000) / 1000; };
  return {{"p50", round(percentile(millis, 50))}, {"p90", round(percentile(millis, 90))},
          {"p99", round(percentile(millis, 99))}, {"p99.9", round(percentile(millis, 99.9))},
          {"max", round(millis.empty() ? 0 : millis.back())}};
}

std::string kib(std::int64_t bytes) { return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / 1024.0); }

int run_main(int argc, char** argv) {
  Options o;
  const std::string dir = own_dir();
  o.plugin = dir + "/../lib/libvelkor_actor_plugin.so";
  o.sidecar = dir + "/velkor-dev-sidecar";
  CLI::App app{"Soaks the plug-in: many actors of one factory on one devkit sidecar, many actions in flight."};
  app.add_option("--plugin", o.plugin, "the plug-in library");
  app.add_option("--sidecar", o.sidecar, "the devkit sidecar program");
  app.add_option("--actors", o.actors, "actors of the factory")->check(CLI::Range(1, 100000));
  app.add_option("--actions", o.actions, "actions of the random mix");
  auto* seed_option = app.add_option("--seed", o.seed, "the seed of the random mix (default: a random one)");
  app.add_option("--in-flight", o.in_flight, "actions in flight at once at most")->check(CLI::Range(1, 100000));
  app.add_option("--deadline", o.deadline, "seconds the whole run may take")->check(CLI::Range(1, 86400));
  app.add_option("--report", o.report, "where the JSON report goes");
  CLI11_PARSE(app, argc, argv);
  o.seed_given = seed_option->count() > 0;
  if (!o.seed_given) o.seed = std::random_device{}() * 0x100000000ULL + std::random_device{}();
  {
    std::error_code ec;
    const auto real = std::filesystem::canonical(o.sidecar, ec);
    if (ec) {
      say("velkor-dev-soak: no sidecar at " + o.sidecar);
      return 2;
    }
    o.sidecar = real.string();
  }

  const auto started = Clock::now();
  std::vector<std::string> failures;
  bj::object report;
  bj::object durations;
  auto phase_took = [&, since = Clock::now()](const char* name) mutable {
    const auto now = Clock::now();
    const double s = std::chrono::duration<double>(now - since).count();
    durations[name] = std::round(s * 1000) / 1000;
    since = now;
    return s;
  };

  // Open files: the driver holds a few per actor, the sidecar (which inherits the limit) many per VM.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t files_before = files.rlim_cur;
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  // Whatever the sidecars leave running when they end stays the driver's descendant, to be found.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // The sidecar makes its VMs' mount points and folders in the temporary folder: one of the run's own,
  // which its VMs' accounts may pass through.
  std::string tmp = (std::filesystem::temp_directory_path() / "velkor-soak-XXXXXX").string();
  if (::mkdtemp(tmp.data()) == nullptr) {
    say("velkor-dev-soak: cannot make a temporary folder");
    return 2;
  }
  std::filesystem::permissions(tmp, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                        std::filesystem::perms::others_exec);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs yet
  ::setenv("TMPDIR", tmp.c_str(), 1);

  Progress progress;
  Watchdog watchdog(o.deadline, progress, o.sidecar, o.report);
  say(fmt::format("velkor-dev-soak: {} actors, {} actions, seed {}{}, up to {} in flight, deadline {} s", o.actors,
                  o.actions, o.seed, o.seed_given ? "" : " (chosen; --seed repeats it)", o.in_flight, o.deadline));
  say(fmt::format("  open files: limit raised from {} to {}", files_before, files.rlim_cur));

  auto lib = PluginLibrary::open(o.plugin);
  if (!lib) {
    say("velkor-dev-soak: " + lib.error().text());
    return 2;
  }
  const PluginApi& api = (*lib)->api();
  OwnedBuf error{};
  VelkorPlugin* plugin = api.plugin_init(&error);
  if (plugin == nullptr) {
    say("velkor-dev-soak: the plug-in did not start");
    return 2;
  }
  const std::string config = "{}";
  VelkorFactory* factory = api.factory_new(plugin, reinterpret_cast<const std::uint8_t*>(config.data()), config.size(),
                                           reinterpret_cast<const std::uint8_t*>(o.sidecar.data()), o.sidecar.size(), &error);
  if (factory == nullptr) {
    say("velkor-dev-soak: the factory was refused");
    api.plugin_shutdown(plugin);
    return 2;
  }

  HostWatch watch(o.sidecar, started);
  Engine engine(api);
  Mix mix(o.seed, kLiveSessions);
  const auto n = static_cast<std::size_t>(o.actors);

  // --- idle -----------------------------------------------------------------------------------------
  progress.phase = "idle";
  const std::size_t heap_start = settled_heap();
  const auto sqlite_start = static_cast<std::size_t>(sqlite3_memory_used());
  engine.make_actors(o.actors);
  const std::size_t heap_contexts = settled_heap();
  std::vector<Actor*> all;
  for (auto& a : engine.actors()) all.push_back(a.get());
  engine.start_runs(factory);
  run_script(engine, progress, all, [&](Actor& a, int& step) {
    if (step++ > 0) return Step{};
    return send(Op{"exists", {bj::value("/workspace")}, {}});
  }, o.in_flight);
  const std::size_t heap_idle = settled_heap();
  const auto sqlite_idle = static_cast<std::size_t>(sqlite3_memory_used());
  const double idle_s = phase_took("idle");
  const std::int64_t per_idle = per(heap_idle, heap_contexts, n);
  const std::int64_t per_context = per(heap_contexts, heap_start, n);
  const std::int64_t sqlite_per_actor = per(sqlite_idle, sqlite_start, n);
  say(fmt::format("idle: {} VMs up in {:.1f} s; heap per idle actor {} (of it {} the host's SQLite storage), "
                  "beside {} per host context before its run",
                  n, idle_s, kib(per_idle), kib(sqlite_per_actor), kib(per_context)));

  // --- processes ------------------------------------------------------------------------------------
  progress.phase = "processes";
  const auto [live_processes, per_process, sqlite_per_process] = per_live(
      engine, progress, all,
      [&](Actor& a, int& step) {
        if (step++ > 0) return Step{};
        return send(mix.spawn(a, {"sleep", "600"}));
      },
      o.in_flight, [](const Actor& a) { return a.model.process.has_value(); });
  run_script(engine, progress, all, [&](Actor& a, int& step) {
    if (!a.model.process || step > 1) return Step{};
    const std::uint32_t pid = *a.model.process;
    return send(step++ == 0 ? mix.kill_process(a, pid) : mix.wait_process(a, pid, 137));
  }, o.in_flight);
  say(fmt::format("processes: {} spawned in {:.1f} s (each VM's sandbox started by it); heap per live process {} "
                  "(of it {} the host's SQLite storage)",
                  live_processes, phase_took("processes"), kib(per_process), kib(sqlite_per_process)));

  // --- sessions -------------------------------------------------------------------------------------
  progress.phase = "sessions";
  const std::vector<Actor*> some(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(n, kMeasuredSessions)));
  const auto [live_sessions, per_session, sqlite_per_session] = per_live(
      engine, progress, some,
      [&](Actor& a, int& step) {
        if (step++ > 0) return Step{};
        return send(mix.create_session(a));
      },
      o.in_flight, [](const Actor& a) { return a.model.session.has_value(); });
  run_script(engine, progress, some, [&](Actor& a, int& step) {
    if (!a.model.session || step++ > 0) return Step{};
    return send(mix.close_session(a, *a.model.session));
  }, o.in_flight);
  say(fmt::format("sessions: {} live at once in {:.1f} s; heap per live session {} (of it {} the host's SQLite storage)",
                  live_sessions, phase_took("sessions"), kib(per_session), kib(sqlite_per_session)));

  // --- start ----------------------------------------------------------------------------------------
  progress.phase = "start";
  std::vector<Clock::time_point> cron_since(n + 1);
  std::uint64_t crons_run = 0;
  run_script(engine, progress, all, [&](Actor& a, int& step) -> Step {
    const std::string k = std::to_string(a.number);
    for (;;) {
      switch (step) {
        case 0: case 1: case 2: case 3: ++step; return send(mix.mkdir(a, Mix::folder(step - 1)));
        case 4: ++step; return send(mix.write_file(a, Mix::folder(0) + "/f0"));
        case 5: ++step; return send(mix.read_file(a, Mix::folder(0) + "/f0"));
        case 6: ++step; return send(mix.exec_echo(a, "boot-" + k));
        case 7: ++step; return send(mix.open_shell(a));
        case 8: ++step; if (!a.model.shell) { step = 11; continue; } return send(mix.write_shell(a, *a.model.shell, "echo shell-" + k + "\n"));
        case 9: ++step; return send(mix.exit_shell(a, *a.model.shell, 7));
        case 10: ++step; return send(mix.wait_shell(a, *a.model.shell, 7));
        case 11: ++step; return send(mix.create_session(a));
        case 12: ++step; if (!a.model.session) { step = 14; continue; } return send(mix.send_prompt(a, *a.model.session, "hello-" + k));
        case 13: ++step; return send(mix.close_session(a, *a.model.session));
        case 14: ++step; cron_since[static_cast<std::size_t>(a.number)] = Clock::now(); return send(mix.schedule_cron(a, "soak-" + k));
        case 15:
          if (cron_completed(a, "soak-" + k)) {
            ++crons_run;
          } else if (Clock::now() - cron_since[static_cast<std::size_t>(a.number)] < kCronWait) {
            return {Step::Wait, {}};
          } else {
            engine.problem(fmt::format("actor {}: its cron job did not complete a run within {} s", a.number, kCronWait.count()));
          }
          ++step;
          return send(mix.cancel_cron(a, "soak-" + k));
        default: return {};
      }
    }
  }, kStartWindow);
  say(fmt::format("start: {} actors started in {:.1f} s; {} cron jobs ran once and were cancelled", n,
                  phase_took("start"), crons_run));
  if (crons_run != n) failures.push_back(fmt::format("{} of {} cron jobs ran", crons_run, n));

  // --- actions --------------------------------------------------------------------------------------
  progress.phase = "actions";
  engine.clear_tallies();
  std::mt19937_64 order(o.seed ^ 0x9e3779b97f4a7c15ULL);
  const std::size_t window = std::min<std::size_t>(o.in_flight, n * kPerActor);
  std::uint64_t issued = 0;
  bool killed = false;
  bj::object kill_report;
  const auto actions_began = Clock::now();
  std::vector<pid_t> sidecar_pids;
  for (;;) {
    if (!killed && issued >= o.actions / 2) {
      killed = true;
      const auto pids = running_sidecars(host_processes(), o.sidecar);
      if (pids.size() != 1) {
        failures.push_back(fmt::format("{} sidecars ran at the kill, not one", pids.size()));
      } else {
        const pid_t pid = pids[0];
        sidecar_pids.push_back(pid);
        const std::uint64_t in_flight = engine.in_flight();
        ::kill(pid, SIGKILL);
        engine.mark_kill();
        for (Actor* a : all) mix.forget_vm(*a);
        const auto at = Clock::now();
        // The plug-in sees its sidecar's end and reaps it; meanwhile nothing new is sent.
        while (std::filesystem::exists("/proc/" + std::to_string(pid)) && Clock::now() - at < kReapWait)
          engine.take_replies(Clock::now() + 5ms);
        const double reaped_ms = std::chrono::duration<double, std::milli>(Clock::now() - at).count();
        const bool reaped = !std::filesystem::exists("/proc/" + std::to_string(pid));
        if (!reaped) failures.push_back(fmt::format("the killed sidecar {} was not reaped within {} s", pid, kReapWait.count()));
        kill_report = {{"pid", pid}, {"afterActions", issued}, {"inFlight", in_flight}, {"reapedAfterMs", std::round(reaped_ms)}};
        say(fmt::format("actions: sidecar {} killed at {:.1f} s after {} actions, {} in flight; reaped by the plug-in {:.0f} ms later",
                        pid, std::chrono::duration<double>(at - started).count(), issued, in_flight, reaped_ms));
      }
    }
    while (issued < o.actions && engine.in_flight() < window && (killed || issued < o.actions / 2)) {
      Actor* chosen = nullptr;
      for (int tries = 0; tries < 16 && chosen == nullptr; ++tries) {
        Actor* a = all[order() % n];
        if (a->in_flight < kPerActor) chosen = a;
      }
      if (chosen == nullptr) {
        std::vector<Actor*> free;
        for (Actor* a : all)
          if (a->in_flight < kPerActor) free.push_back(a);
        if (free.empty()) break;
        chosen = free[order() % free.size()];
      }
      engine.send(*chosen, mix.next(*chosen));
      ++issued;
    }
    progress.sent = engine.sent();
    progress.answered = engine.answered();
    if (issued >= o.actions && engine.in_flight() == 0) break;
    engine.take_replies(Clock::now() + 100ms);
  }
  const double actions_s = std::chrono::duration<double>(Clock::now() - actions_began).count();
  phase_took("actions");
  // The phase's figures are summed up here and its per-answer times let go of, so that the heap's
  // last reading holds no bookkeeping of the driver's that grows with the number of actions.
  const auto [slowest_name, slowest_ms] = engine.slowest();
  std::uint64_t disrupted = 0, sleeps = 0;
  bj::object by_action;
  for (const auto& [name, t] : engine.tallies()) {
    disrupted += t.disrupted_errors;
    if (name == "sleep") sleeps = t.sent;
    by_action[name] = bj::object{{"sent", t.sent},
                                 {"answered", t.answered},
                                 {"errors", t.errors},
                                 {"disruptedErrors", t.disrupted_errors},
                                 {"latencyMs", latency_of(t.millis)}};
  }
  const bj::object actions_latency = latency_of(engine.millis());
  engine.clear_tallies();
  const double rate = static_cast<double>(issued) / actions_s;
  {
    const bj::object& lat = actions_latency;
    say(fmt::format("actions: {} in {:.1f} s, {:.0f} per second, {} of them sleeps; {} failed disrupted (the kill, or a "
                    "sleep after them)",
                    issued, actions_s, rate, sleeps, disrupted));
    say(fmt::format("actions: answered in ms: p50 {} p90 {} p99 {} p99.9 {} max {}; slowest {} ({:.1f} ms)",
                    lat.at("p50").as_double(), lat.at("p90").as_double(), lat.at("p99").as_double(),
                    lat.at("p99.9").as_double(), lat.at("max").as_double(), slowest_name, slowest_ms));
  }

  // --- read back ------------------------------------------------------------------------------------
  progress.phase = "read back";
  std::uint64_t files_checked = 0, files_unknown = 0;
  for (Actor* a : all) {
    files_checked += a->model.files.size();
    files_unknown += a->model.unknown.size();
  }
  const std::uint64_t problems_before = engine.problems();
  run_script(engine, progress, all, [&](Actor& a, int& step) {
    switch (step++) {
      case 0: return send(mix.sleep(a));
      case 1: return send(mix.read_back(a));
      default: return Step{};
    }
  }, o.in_flight);
  const std::uint64_t read_back_problems = engine.problems() - problems_before;
  say(fmt::format("read back: {} files of {} actors read back from their storage after a sleep in {:.1f} s, {} actors "
                  "with files not as left; {} files left unknown by disrupted actions are not checked",
                  files_checked, n, phase_took("read back"), read_back_problems, files_unknown));

  // --- end ------------------------------------------------------------------------------------------
  progress.phase = "end";
  const double ended_at = std::chrono::duration<double>(Clock::now() - started).count();
  std::uint64_t vm_boots = 0;
  for (Actor* a : all)
    for (const auto& b : a->host.broadcasts()) vm_boots += b.name == "vmBooted";
  for (Actor* a : all) a->host.end_events();
  for (Actor* a : all)
    while (a->run_ends.load() == 0) a->host.wait_until([&](const HostContext&) { return a->run_ends.load() > 0; }, 1s);
  for (Actor* a : all) api.instance_free(a->instance);
  api.factory_free(factory);
  api.plugin_shutdown(plugin);
  watch.stop();
  for (const pid_t pid : watch.sidecars())
    if (std::ranges::find(sidecar_pids, pid) == sidecar_pids.end()) sidecar_pids.push_back(pid);

  std::uint64_t balanced = 0, ended_once = 0, host_replies = 0;
  std::vector<std::string> unbalanced;
  for (Actor* a : all) {
    const std::string why = a->host.imbalance();
    if (why.empty()) ++balanced;
    else if (unbalanced.size() < 20) unbalanced.push_back(fmt::format("actor {}: {}", a->number, why));
    if (a->run_ends.load() == 1 && a->run_status.load() == 0) ++ended_once;
    host_replies += static_cast<std::uint64_t>(a->host.ledger().replies);
  }
  say(fmt::format("end: {} of {} ledgers balanced (retains = releases), {} runs ended once with status 0", balanced,
                  n, ended_once));
  const std::uint64_t stray = engine.stray_replies();
  const std::uint64_t dropped = engine.dropped_waits() - engine.late_waits();
  say(fmt::format("answers: {} actions sent in all, {} answered ({} replies the host counted), {} stray replies; {} "
                  "waits (waitShell, waitProcess) left unanswered by a sleep or the sidecar's end, as the host contract "
                  "says, {} more answered after all",
                  engine.sent(), engine.answered(), host_replies, stray, dropped, engine.late_waits()));

  // What the run left on this host, once it has had time to go.
  std::vector<HostProcess> left_processes;
  std::vector<std::string> left_mounts, left_entries, left_cgroups;
  const auto looked = Clock::now();
  for (;;) {
    reap_all();
    left_processes = live_descendants(host_processes());
    left_mounts = mounts_under(tmp);
    left_entries = entries_of(tmp);
    left_cgroups = sidecar_cgroups(sidecar_pids);
    const bool clean = left_processes.empty() && left_mounts.empty() && left_entries.empty() && left_cgroups.empty();
    if (clean || Clock::now() - looked > kLeftoverWait) break;
    std::this_thread::sleep_for(100ms);
  }
  const double cleared_s = std::chrono::duration<double>(Clock::now() - looked).count();
  say(fmt::format("left behind: {} processes, {} mounts, {} entries in the run's temporary folder, {} cgroups "
                  "(looked for {:.1f} s after the shut-down)",
                  left_processes.size(), left_mounts.size(), left_entries.size(), left_cgroups.size(), cleared_s));
  for (const auto& p : left_processes) say(fmt::format("  process {} ({}): {}", p.pid, p.comm, p.command));
  for (const auto& m : left_mounts) say("  mount " + m);
  for (const auto& e : left_entries) say("  entry " + e);
  for (const auto& c : left_cgroups) say("  cgroup " + c);

  all.clear();
  engine.release_actors();
  const std::size_t heap_end = settled_heap();
  say(fmt::format("heap: {}; after the shut-down and the host contexts' end it is {} above where it began",
                  heap_method(), kib(static_cast<std::int64_t>(heap_end) - static_cast<std::int64_t>(heap_start))));
  const int pid_max = [] {
    std::ifstream in("/proc/sys/kernel/pid_max");
    int v = 0;
    in >> v;
    return v;
  }();
  const auto lives = watch.sidecar_lives();
  for (const pid_t pid : watch.sidecars())
    if (std::ranges::find(lives, pid, &HostWatch::Sidecar::pid) == lives.end()) sidecar_pids.push_back(pid);
  for (const auto& life : lives)
    if (std::ranges::find(sidecar_pids, life.pid) == sidecar_pids.end()) sidecar_pids.push_back(life.pid);
  std::vector<std::string> lived;
  lived.reserve(lives.size());
  for (const auto& life : lives)
    lived.push_back(life.to ? fmt::format("{} from {:.1f} s to {:.1f} s", life.pid, life.from, *life.to)
                            : fmt::format("{} from {:.1f} s", life.pid, life.from));
  say(fmt::format("sidecars: {} ran in all ({})", sidecar_pids.size(), fmt::join(lived, "; ")));
  say(fmt::format("limits: at most {} processes and {} tasks (threads included) of the run at once (this host's "
                  "pid_max {}); at most {} open files in the sidecar, {} in the driver (limit {}); {} adopted processes reaped",
                  watch.peak_processes(), watch.peak_tasks(), pid_max, watch.peak_sidecar_files(), watch.peak_own_files(),
                  files.rlim_cur, watch.reaped()));

  // --- verdict --------------------------------------------------------------------------------------
  if (engine.sent() != engine.answered() + dropped)
    failures.push_back(fmt::format("{} actions unanswered", engine.sent() - engine.answered() - dropped));
  if (host_replies != engine.answered())
    failures.push_back(fmt::format("the host counted {} replies, the driver {}", host_replies, engine.answered()));
  if (stray != 0) failures.push_back(fmt::format("{} stray replies", stray));
  if (balanced != n) failures.push_back(fmt::format("{} ledgers out of balance", n - balanced));
  if (ended_once != n) failures.push_back(fmt::format("{} runs did not end once with status 0", n - ended_once));
  if (!killed || kill_report.empty()) failures.push_back("the sidecar was not killed");
  if (sidecar_pids.size() < 2) failures.push_back(fmt::format("{} sidecars ran, not a second after the kill", sidecar_pids.size()));
  // Only the kill ends a sidecar before the plug-in's shut-down.
  for (const auto& life : lives)
    if (life.to && *life.to < ended_at && (kill_report.empty() || life.pid != kill_report.at("pid").to_number<pid_t>()))
      failures.push_back(fmt::format("sidecar {} ended by itself at {:.1f} s, {:.1f} s after its start", life.pid, *life.to,
                                     *life.to - life.from));
  if (engine.problems() != 0)
    failures.push_back(fmt::format("{} failed or wrong answers (of them {} in the read back)", engine.problems(), read_back_problems));
  if (!left_processes.empty() || !left_mounts.empty() || !left_entries.empty() || !left_cgroups.empty())
    failures.push_back("the run left processes, mounts, folders or cgroups behind");
  for (const auto& e : engine.examples()) say("  problem: " + e);
  if (left_entries.empty() && left_mounts.empty()) ::rmdir(tmp.c_str());

  const double total_s = std::chrono::duration<double>(Clock::now() - started).count();
  const bool ok = failures.empty();
  say(ok ? fmt::format("velkor-dev-soak: every check holds ({:.1f} s)", total_s)
         : fmt::format("velkor-dev-soak: FAILED ({:.1f} s): {}", total_s, fmt::join(failures, "; ")));

  if (!o.report.empty()) {
    bj::array processes_left, problems;
    for (const auto& p : left_processes) processes_left.emplace_back(fmt::format("{} ({}): {}", p.pid, p.comm, p.command));
    for (const auto& e : engine.examples()) problems.emplace_back(e);
    auto texts = [](const std::vector<std::string>& v) {
      bj::array out;
      for (const auto& s : v) out.emplace_back(s);
      return out;
    };
    kill_report["disruptedFailures"] = disrupted;
    kill_report["sidecars"] = sidecar_pids.size();
    report = {
        {"ok", ok},
        {"failures", texts(failures)},
        {"seed", o.seed},
        {"actors", o.actors},
        {"actions", issued},
        {"inFlightLimit", window},
        {"perActorInFlight", kPerActor},
        {"deadlineSeconds", o.deadline},
        {"seconds", std::round(total_s * 1000) / 1000},
        {"phaseSeconds", durations},
        {"heap", bj::object{{"method", heap_method()},
                            {"perIdleActorBytes", per_idle},
                            {"perIdleActorOfItSqliteBytes", sqlite_per_actor},
                            {"perHostContextBytes", per_context},
                            {"perLiveProcessBytes", per_process},
                            {"perLiveProcessOfItSqliteBytes", sqlite_per_process},
                            {"liveProcesses", live_processes},
                            {"perLiveSessionBytes", per_session},
                            {"perLiveSessionOfItSqliteBytes", sqlite_per_session},
                            {"liveSessions", live_sessions},
                            {"aboveStartAtEndBytes", static_cast<std::int64_t>(heap_end) - static_cast<std::int64_t>(heap_start)}}},
        {"actionsPerSecond", std::round(rate * 10) / 10},
        {"latencyMs", actions_latency},
        {"slowest", bj::object{{"action", slowest_name}, {"ms", std::round(slowest_ms * 1000) / 1000}}},
        {"byAction", std::move(by_action)},
        {"answers", bj::object{{"sent", engine.sent()}, {"answered", engine.answered()}, {"hostCounted", host_replies},
                               {"stray", stray}, {"waitsLeftUnansweredByDesign", dropped},
                               {"waitsAnsweredAfterTheirClearing", engine.late_waits()}}},
        {"sleeps", sleeps},
        {"vmBoots", vm_boots},
        {"sidecarKill", std::move(kill_report)},
        {"cronJobsRun", crons_run},
        {"ledgers", bj::object{{"balanced", balanced}, {"endedOnce", ended_once}, {"unbalanced", texts(unbalanced)}}},
        {"files", bj::object{{"checked", files_checked}, {"unknownNotChecked", files_unknown},
                             {"actorsNotAsLeft", read_back_problems}}},
        {"leftBehind", bj::object{{"processes", std::move(processes_left)}, {"mounts", texts(left_mounts)},
                                  {"entries", texts(left_entries)}, {"cgroups", texts(left_cgroups)}}},
        {"limits", bj::object{{"openFilesBefore", files_before}, {"openFilesRaisedTo", files.rlim_cur},
                              {"peakSidecarOpenFiles", watch.peak_sidecar_files()},
                              {"peakDriverOpenFiles", watch.peak_own_files()},
                              {"peakProcesses", watch.peak_processes()}, {"peakTasks", watch.peak_tasks()},
                              {"pidMax", pid_max}, {"adoptedReaped", watch.reaped()}}},
        {"problems", engine.problems()},
        {"problemExamples", std::move(problems)},
    };
    std::error_code ec;
    if (const auto parent = std::filesystem::path(o.report).parent_path(); !parent.empty())
      std::filesystem::create_directories(parent, ec);
    std::ofstream out(o.report);
    out << bj::serialize(report) << "\n";
    say("report: " + o.report);
  }
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace velkor::devkit::soak

int main(int argc, char** argv) { return velkor::devkit::soak::run_main(argc, argv); }
