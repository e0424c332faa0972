/*
 * Runs the programs of one VM and answers the requests that start, feed, signal, resize and list
 * them. A start goes through `execute`, which makes the sandbox if needed, records the program in
 * `running_` and hands the launch to the sandbox; callbacks then carry its start, output and exit
 * back to the caller's answer and the sink. Requests about a started program look it up by process
 * id and act on its handle. `mutex_` guards the maps and the sandbox pointer; calls into a running
 * sandbox are made on a copied pointer after the lock is released. Setup happens once, on the
 * first need of a sandbox, and the destructor takes it down in reverse.
 */
#include "devkit/sidecar/vm_processes.h"

#include "devkit/sidecar/core.h"
#include "devkit/sidecar/mount_keeper.h"
#include "support/utf8.h"

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <array>
#include <cstdio>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

namespace velkor::devkit {

using namespace velkor::sidecar;
namespace bj = boost::json;

namespace {

// The entries the tree shows at the VM's root for the sandbox's own folders and links, so that none of
// their mount points is written into the VM's storage.
const std::vector<FuseTreeOptions::Shown> kShown = {
    {"usr", ""}, {"etc", ""}, {"proc", ""}, {"dev", ""}, {"opt", ""},
    {"bin", "usr/bin"}, {"lib", "usr/lib"}, {"lib64", "usr/lib64"}, {"sbin", "usr/sbin"}};
// The name of a VM's cgroup: the sidecar's pid and the VM's number in it.
std::atomic<unsigned> vm_count{0};

// The errno word a failure's text begins with; EIO for a text that begins with none.
std::string code_of(const Error& error) {
  // The scan takes the leading capitals and accepts them only if a space, a colon or the end
  // follows. "ENOSYS FUSE cannot work here" stops at 6 and gives "ENOSYS"; "Error reading" stops
  // at 1 and gives EIO.
  const std::string text = error.text();
  std::size_t n = 0;
  while (n < text.size() && std::isupper(static_cast<unsigned char>(text[n])) != 0) ++n;
  if (n >= 2 && text[0] == 'E' && (n == text.size() || text[n] == ' ' || text[n] == ':')) return text.substr(0, n);
  return "EIO";
}

ResponsePayload refused(const Error& error) { return rejected(code_of(error), error.text()); }

// Names match exactly, in capitals and with the SIG prefix. Anything else gives no value, which
// `answer_to` turns into EINVAL.
std::optional<int> signal_number(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kSignals[] = {
      {"SIGTERM", SIGTERM}, {"SIGKILL", SIGKILL}, {"SIGINT", SIGINT},   {"SIGHUP", SIGHUP},   {"SIGQUIT", SIGQUIT},
      {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2}, {"SIGSTOP", SIGSTOP}, {"SIGCONT", SIGCONT}, {"SIGWINCH", SIGWINCH}};
  for (const auto& [n, signo] : kSignals)
    if (n == name) return signo;
  return std::nullopt;
}

// A terminal size taken from the env, or none when the text is not wholly a decimal number from 1
// to 65535. "120" gives 120; "", "0", "80x" and "70000" give none, and the caller then leaves the
// setup's own default in place.
std::optional<std::uint16_t> dimension(const std::map<std::string, std::string>& env, const std::string& key) {
  const auto it = env.find(key);
  if (it == env.end()) return std::nullopt;
  std::uint16_t value = 0;
  const auto* end = it->second.data() + it->second.size();
  const auto [ptr, ec] = std::from_chars(it->second.data(), end, value);
  // `from_chars` stops at the first character it cannot use and still reports success, so the
  // check against `end` is what refuses "80x".
  if (ec != std::errc() || ptr != end || value == 0) return std::nullopt;
  return value;
}

}  // namespace

std::string default_launcher() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / "velkor-dev-launcher").string();
}

// What is kept of one started program, from its request until it drops out of `exited_`. The texts
// are written before the record is shared and stay as they are, so they can be read without the
// lock.
struct VmProcesses::Program {
  std::string process_id;
  std::string command;
  std::vector<std::string> args;
  std::string cwd;
  // The program's pid inside the VM, written under mutex_ once the sandbox names it. 0 means not
  // named, and the snapshot leaves such a program out.
  std::uint32_t pid = 0;
  // Under the owner's mutex_:
  std::shared_ptr<GuestProgram> program;  // none until started, and again once exited
  bool exited = false;
  // Set when the start failed, so that `execute` does not store a handle for a program already
  // forgotten.
  bool refused = false;
  int code = 0;
};

// `options_` is const, so the default launcher has to be filled in before it is initialised,
// inside the lambda. The tool folder is optional: a failure to make it is only logged and the VM
// works without it.
VmProcesses::VmProcesses(FsCalls& root, EventSink sink, VmOptions options)
    : root_(root), options_([&] {
        if (options.launcher.empty()) options.launcher = default_launcher();
        return std::move(options);
      }()),
      sink_(std::move(sink)) {
  if (!options_.tool_relay) return;
  auto tools = VmToolFolder::make(vm_mount_parent(), options_.tool_program.empty() ? default_tool_program() : options_.tool_program,
                                  options_.tool_relay, options_.max_tool_run_bytes);
  if (!tools) {
    std::fprintf(stderr, "velkor-dev-sidecar: a VM has no tool commands: %s\n", tools.error().text().c_str());
    return;
  }
  tools_ = std::move(*tools);
}

// The order matters: the sandbox's root lies in the tree, the tree is mounted on the directory,
// and the cgroup can go only when no process is left in it.
VmProcesses::~VmProcesses() {
  std::shared_ptr<VmSandbox> sandbox;
  std::unique_ptr<FuseTree> tree;
  {
    // The pointers are moved out under the lock but stopped after it is released, because exit
    // callbacks take mutex_ and can still run while the sandbox is being stopped.
    std::lock_guard lock(mutex_);
    sandbox = std::move(sandbox_);
    tree = std::move(tree_);
    for (auto& [id, program] : running_) program->program.reset();
    running_.clear();
  }
  if (sandbox) sandbox->stop();  // kills and reaps everything in it, whoever still holds it
  sandbox.reset();
  if (tree) tree->unmount();
  tree.reset();
  if (!mount_dir_.empty()) {
    std::error_code ignored;
    // The keeper is told to let go only once the directory is really gone; if it cannot be
    // removed, it stays in the keeper's charge. The cgroup below follows the same rule.
    if (std::filesystem::remove(mount_dir_, ignored)) mount_keeper::let_go(mount_dir_);
  }
  if (bound_ && !bound_->cgroup().empty()) {
    // A copy, since the path is still needed after the reset has destroyed the bound that holds
    // it.
    const std::string cgroup = bound_->cgroup();
    bound_.reset();  // removes it
    if (!std::filesystem::exists(cgroup)) mount_keeper::let_go(cgroup);
  }
}

// A folder that cannot be made is logged and the others are still tried, so a failure here does
// not stop the VM.
void VmProcesses::start() {
  if (options_.read_only) return;
  for (const char* folder : kVmFolders)
    if (auto made = root_.call("mkdir", bj::object{{"path", folder}, {"recursive", true}}); !made)
      std::fprintf(stderr, "velkor-dev-sidecar: the VM's %s cannot be made: %s\n", folder, made.error().text().c_str());
}

void VmProcesses::prepare() {
  // Set before any step can fail, so setup is tried once per object. A failure stays in
  // `unavailable_` and each later start gets the same reason without another attempt.
  prepared_ = true;
  if (auto ok = FuseTree::available(); !ok) {
    unavailable_ = ok.error().context("ENOSYS FUSE cannot work here");
    return;
  }
  if (auto ok = VmSandbox::available(options_.launcher); !ok) {
    unavailable_ = ok.error().context("ENOSYS guest programs cannot run here");
    return;
  }
  auto account = GuestAccount::claim();
  if (!account) {
    unavailable_ = account.error();
    return;
  }
  account_ = std::move(*account);
  // A VM with a uid of its own needs to be let into the tool folder explicitly. If that fails,
  // only the tool commands are lost.
  if (tools_ && account_->separate())
    if (auto allowed = tools_->allow(account_->uid(), account_->gid()); !allowed)
      std::fprintf(stderr, "velkor-dev-sidecar: a VM's tool commands cannot reach the sidecar: %s\n", allowed.error().text().c_str());
  // The pid and the counter together keep the names of several VMs and several sidecars apart: in
  // process 4120 the first VM gets "velkor-dev-4120-vm-0" and the second "velkor-dev-4120-vm-1".
  bound_.emplace(ProcessBound::make(fmt::format("velkor-dev-{}-vm-{}", ::getpid(), vm_count++), options_.max_processes));
  if (!bound_->cgroup().empty()) mount_keeper::kept(bound_->cgroup());

  std::string templ = vm_mount_parent() + "/velkor-vm-XXXXXX";
  // `mkdtemp` replaces the X's in place, so `templ` holds the real path afterwards.
  if (::mkdtemp(templ.data()) == nullptr) {
    unavailable_ = Error(fmt::format("EIO cannot make a mount point: {}", std::system_category().message(errno)));
    return;
  }
  mount_dir_ = templ;
  mount_keeper::kept(mount_dir_);
  // A read window as large as a call's answer carries: a file a program could write is read in one.
  FuseTreeOptions tree_options{.max_file_bytes = options_.max_file_bytes, .window_bytes = options_.max_file_bytes, .shown = kShown};
  // FUSE by default lets in only the user who mounted, so a sandbox under another uid needs
  // `allow_other` to reach its own root.
  if (account_->separate()) {
    tree_options.owner = std::pair(account_->uid(), account_->gid());
    tree_options.allow_other = true;
  }
  auto tree = FuseTree::mount(root_, mount_dir_, std::move(tree_options));
  if (!tree) {
    unavailable_ = tree.error();
    return;
  }
  tree_ = std::move(*tree);
}

// Returns the live sandbox, or starts one from what `prepare` made. The caller must hold mutex_,
// so that two first programs cannot start two sandboxes.
Result<std::shared_ptr<VmSandbox>> VmProcesses::ensure_sandbox() {
  if (!prepared_) prepare();
  if (unavailable_) return fail(*unavailable_);
  if (!tree_) return fail("ENOSYS the VM has not been started");
  if (sandbox_ && !sandbox_->ended()) return sandbox_;
  // Only the sandbox is replaced after it has ended; the tree, account and process bound are used
  // again for the new one.
  if (sandbox_) {
    std::fprintf(stderr, "velkor-dev-sidecar: a VM's sandbox has ended; it starts again\n");
    sandbox_->stop();
    sandbox_.reset();
  }
  auto sandbox = VmSandbox::start({.root = tree_->mount_point(),
                                   .read_only = options_.read_only,
                                   .launcher = options_.launcher,
                                   .uid = account_->uid(),
                                   .gid = account_->gid(),
                                   .cgroup_procs = bound_->procs_fd(),
                                   .max_processes = options_.max_processes,
                                   .agents = options_.agents_dir,
                                   .tools = tools_ ? tools_->path() : std::string()});
  if (!sandbox) return fail(sandbox.error());
  sandbox_ = std::move(*sandbox);
  return sandbox_;
}

// The callback refers to a local promise, which is sound because `get` blocks until the answer has
// come. A start is answered from the sandbox's thread, so calling this on that thread would wait
// for itself.
ResponsePayload VmProcesses::handle(const RequestPayload& request) {
  std::promise<ResponsePayload> answered;
  auto answer = answered.get_future();
  handle(request, [&answered](ResponsePayload payload) { answered.set_value(std::move(payload)); });
  return answer.get();
}

void VmProcesses::handle(const RequestPayload& request, const Answer& answer) {
  if (const auto* execute_request = std::get_if<ExecuteRequest>(&request.value)) return execute(*execute_request, answer);
  answer(answer_to(request));
}

ResponsePayload VmProcesses::answer_to(const RequestPayload& request) {
  if (std::holds_alternative<GetProcessSnapshotRequest>(request.value)) return snapshot();

  auto ended = [](const std::string& id) { return rejected("ESRCH", fmt::format("no running process {}", id)); };
  if (const auto* write = std::get_if<WriteStdinRequest>(&request.value)) {
    const auto process = running(write->process_id);
    if (!process) return ended(write->process_id);
    if (auto ok = process->write_stdin(write->chunk.view()); !ok) return refused(ok.error());
    return {StdinWrittenResponse{write->process_id, write->chunk.size()}};
  }
  if (const auto* close = std::get_if<CloseStdinRequest>(&request.value)) {
    const auto process = running(close->process_id);
    if (!process) return ended(close->process_id);
    if (auto ok = process->close_stdin(); !ok) return refused(ok.error());
    return {StdinClosedResponse{close->process_id}};
  }
  if (const auto* kill = std::get_if<KillProcessRequest>(&request.value)) {
    // The signal's name is checked before the process is looked up, so a bad name gives EINVAL
    // even when the process has already ended.
    const auto signo = signal_number(kill->signal);
    if (!signo) return rejected("EINVAL", fmt::format("no such signal: {}", kill->signal));
    const auto process = running(kill->process_id);
    if (!process) return ended(kill->process_id);
    if (auto ok = process->signal(*signo); !ok) return refused(ok.error());
    return {ProcessKilledResponse{kill->process_id}};
  }
  if (const auto* resize = std::get_if<ResizePtyRequest>(&request.value)) {
    const auto process = running(resize->process_id);
    if (!process) return ended(resize->process_id);
    if (auto ok = process->resize(resize->cols, resize->rows); !ok) return refused(ok.error());
    return {PtyResizedResponse{resize->process_id, resize->cols, resize->rows}};
  }
  return rejected("ENOSYS", fmt::format("request kind {} is not a process request", request.value.index()));
}

Result<void> VmProcesses::add_tool_commands(const std::set<std::string>& names) {
  // `tools_` is set in the constructor and not replaced while the object lives, so the pointer is
  // read without mutex_.
  if (!tools_) return fail("ENOSYS the VM has no tool folder");
  return tools_->add(names);
}

// Does not start a sandbox. The pointer is copied under the lock and used after it, so a
// connection being made does not hold up other requests.
Result<int> VmProcesses::connect(std::uint16_t port) {
  std::shared_ptr<VmSandbox> sandbox;
  {
    std::lock_guard lock(mutex_);
    if (unavailable_) return fail(unavailable_->context("ENOSYS the VM has no network here"));
    sandbox = sandbox_;
  }
  // A VM that has run no program has nothing listening on any port.
  if (!sandbox) return fail("ECONNREFUSED no program of the VM has run, so none listens");
  return sandbox->connect(port);
}

// Nothing is entered in `running_`, so such a program has no process id for requests to find; the
// caller controls it through the returned handle.
Result<std::shared_ptr<GuestProgram>> VmProcesses::launch(ProgramSetup setup, ProgramCallbacks callbacks,
                                                          VmSandbox::Started started) {
  std::shared_ptr<VmSandbox> sandbox;
  {
    std::lock_guard lock(mutex_);
    sandbox = TRY(ensure_sandbox());
  }
  return sandbox->launch(std::move(setup), std::move(callbacks), std::move(started));
}

void VmProcesses::execute(const ExecuteRequest& request, const Answer& answer) {
  if (!request.command || request.command->empty()) return answer(rejected("EINVAL", "no command to run"));

  auto program = std::make_shared<Program>();
  program->process_id = request.process_id;
  program->command = *request.command;
  program->args = request.args;
  program->cwd = request.cwd.value_or("");

  ProgramSetup setup;
  setup.program = *request.command;
  setup.args = request.args;
  setup.env = request.env;
  setup.cwd = request.cwd;
  // Only the exact value "1" asks for a terminal. With COLUMNS=120 and LINES=0 the width becomes
  // 120 and the height keeps the default.
  if (const auto it = request.env.find("VELKOR_EXEC_TTY"); it != request.env.end() && it->second == "1") {
    setup.tty = true;
    if (const auto cols = dimension(request.env, "COLUMNS")) setup.cols = *cols;
    if (const auto rows = dimension(request.env, "LINES")) setup.rows = *rows;
  }
  std::shared_ptr<VmSandbox> sandbox;
  {
    // The check for a duplicate id, the sandbox and the new entry share one hold of the lock, so
    // two starts with the same id cannot both pass. The refusals inside it call `answer` with
    // mutex_ held, so `answer` must not call back into this object.
    std::lock_guard lock(mutex_);
    if (running_.contains(request.process_id))
      return answer(rejected("EEXIST", fmt::format("process {} is already running", request.process_id)));
    auto ensured = ensure_sandbox();
    if (!ensured) return answer(refused(ensured.error()));
    sandbox = std::move(*ensured);
    running_[request.process_id] = program;  // from now on: input and signals wait for it
  }

  // The exit callback holds the record weakly: the record owns the program's handle, and a strong
  // pointer in a callback kept by that handle would keep both alive for good.
  std::weak_ptr<Program> weak = program;
  // Undoes the registration after a failed start. The entry is erased only if it is still this
  // record, since the id may by then belong to a newer program.
  auto forget = [this, program] {
    std::lock_guard lock(mutex_);
    program->refused = true;
    program->program.reset();
    if (const auto it = running_.find(program->process_id); it != running_.end() && it->second == program) running_.erase(it);
  };
  // Output is cut into pieces of at most `max_output_bytes`: 150000 bytes at the default 65536
  // become events of 65536, 65536 and 18928 bytes. The floor of 1 keeps a limit of 0 from looping
  // without end. Channel 1 is stderr and any other is stdout.
  ProgramCallbacks callbacks{
      [this, id = request.process_id, piece = std::max<std::size_t>(options_.max_output_bytes, 1)](
          int channel, std::string_view bytes) {
        // In events that each fit a frame: one too large for it would be lost on the way.
        for (std::size_t at = 0; at < bytes.size(); at += piece)
          sink_({ProcessOutputEvent{id, channel == 1 ? OutputChannel::Stderr : OutputChannel::Stdout,
                                    Bytes(bytes.substr(at, piece))}});
      },
      [this, weak](int code) {
        if (const auto program = weak.lock()) program_exited(program, code);
      }};
  // Answered when the launcher has executed it (or could not): the sandbox's thread tells, before any
  // of its output.
  auto started = [this, program, forget, answer](Result<std::optional<pid_t>> pid) {
    if (!pid) {
      forget();
      return answer(refused(pid.error()));
    }
    // The sandbox may report a start without a pid. The answer then carries none and the record's
    // pid stays 0.
    std::optional<std::uint32_t> named;
    if (*pid) named = static_cast<std::uint32_t>(**pid);
    {
      std::lock_guard lock(mutex_);
      if (named) program->pid = *named;
    }
    answer(ResponsePayload{ProcessStartedResponse{program->process_id, named}});
  };
  // Called without mutex_, because the callbacks lock it and may run before `launch` has returned.
  auto launched = sandbox->launch(std::move(setup), std::move(callbacks), std::move(started));
  // A failure returned here is answered here, while one found later is answered by `started`. The
  // answer is given once only as long as `launch` reports a failure in one of the two ways.
  if (!launched) {
    forget();
    return answer(refused(launched.error()));
  }
  std::lock_guard lock(mutex_);
  // The program may already have been refused or have exited by now; storing its handle then would
  // keep it in a record that is finished with it.
  if (!program->refused && !program->exited) program->program = std::move(*launched);
}

// Moves the record from the running programs to the ended ones under one lock, then tells the sink
// with the lock released. A listener that learns of the exit therefore finds the id free.
void VmProcesses::program_exited(const std::shared_ptr<Program>& program, int code) {
  {
    std::lock_guard lock(mutex_);
    program->exited = true;
    program->code = code;
    if (const auto it = running_.find(program->process_id); it != running_.end() && it->second == program)
      running_.erase(it);
    // The ended record keeps its texts, pid and exit code for the snapshot but no longer holds the
    // guest program.
    program->program.reset();
    exited_.push_back(program);
    // One record is added at a time, so dropping one from the front is enough to hold the list at
    // 1024, oldest out first.
    if (exited_.size() > kExitedKept) exited_.pop_front();
  }
  sink_({ProcessExitedEvent{program->process_id, code}});
}

// Hands out a shared handle, so the caller can write or signal after the lock is released even if
// the program exits meanwhile.
std::shared_ptr<GuestProgram> VmProcesses::running(const std::string& process_id) {
  std::lock_guard lock(mutex_);
  const auto it = running_.find(process_id);
  if (it == running_.end() || it->second->exited) return nullptr;
  return it->second->program;
}

// Collects the records under the lock, then reads the sandbox's process table without it. Running
// programs come first, each with its descendants, and the ended ones follow, oldest first.
ResponsePayload VmProcesses::snapshot() {
  std::vector<std::shared_ptr<Program>> live;
  std::vector<ProcessSnapshotEntry> ended;
  std::shared_ptr<VmSandbox> sandbox;
  {
    std::lock_guard lock(mutex_);
    sandbox = sandbox_;
    for (const auto& [id, program] : running_)
      if (program->program && program->pid != 0) live.push_back(program);
    // Ended rows have 0 for ppid, pgid and sid, as the process is no longer there to ask.
    for (const auto& program : exited_)
      if (program->pid != 0)  // one that ended before the sandbox named it has no pid to list
        ended.push_back({program->process_id, program->pid, 0, 0, 0, "sandbox", program->command, program->args,
                         program->cwd, ProcessSnapshotStatus::Exited, program->code});
  }
  ProcessSnapshotResponse response;
  if (sandbox) {
    const std::vector<GuestProcess> table = sandbox->processes();
    // Both maps point into `table`, which must stay unchanged while they are used.
    std::map<pid_t, const GuestProcess*> by_pid;
    std::multimap<pid_t, const GuestProcess*> by_parent;
    for (const GuestProcess& p : table) {
      by_pid[p.pid] = &p;
      by_parent.emplace(p.ppid, &p);
    }
    for (const auto& program : live) {
      const auto own = by_pid.find(static_cast<pid_t>(program->pid));
      if (own == by_pid.end()) continue;  // it ended meanwhile
      // The program, then its descendants breadth first: each a process of its own, not the program
      // the client started.
      std::vector<const GuestProcess*> family{own->second};
      // The list grows while it is walked, so it is indexed rather than iterated. For program "p1"
      // with pid 12, children 15 and 16, and 20 under 15, the order is 12, 15, 16, 20 and the ids
      // are "p1", "p1/15", "p1/16" and "p1/20".
      for (std::size_t i = 0; i < family.size(); ++i)
        for (auto [it, end] = by_parent.equal_range(family[i]->pid); it != end; ++it) family.push_back(it->second);
      for (const GuestProcess* p : family) {
        const bool is_program = p == own->second;
        ProcessSnapshotEntry row;
        row.process_id = is_program ? program->process_id : fmt::format("{}/{}", program->process_id, p->pid);
        row.pid = static_cast<std::uint32_t>(p->pid);
        row.ppid = is_program ? 0 : static_cast<std::uint32_t>(p->ppid);
        row.pgid = static_cast<std::uint32_t>(p->pgid);
        row.sid = static_cast<std::uint32_t>(p->sid);
        row.driver = "sandbox";
        // The guest chooses these bytes; the snapshot's texts must be UTF-8.
        if (!p->cmdline.empty()) {
          row.command = utf8::lossy(p->cmdline.front());
          for (std::size_t i = 1; i < p->cmdline.size(); ++i) row.args.push_back(utf8::lossy(p->cmdline[i]));
        }
        // The folder the start request gave, not where the program is now; empty if it gave none.
        row.cwd = is_program ? program->cwd : "";
        // 'T' is the kernel's letter for a process stopped by a signal; each other state is listed
        // as running.
        row.status = p->state == 'T' ? ProcessSnapshotStatus::Stopped : ProcessSnapshotStatus::Running;
        response.processes.push_back(std::move(row));
      }
    }
  }
  for (auto& row : ended) response.processes.push_back(std::move(row));
  return {std::move(response)};
}

}  // namespace velkor::devkit
