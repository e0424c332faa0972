#include "devkit/sidecar/vm_processes.h"

#include "devkit/sidecar/core.h"
#include "devkit/sidecar/mount_keeper.h"
#include "support/utf8.h"

#include <fmt/format.h>

#include <signal.h>
#include <stdlib.h>

#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

namespace velkor::devkit {

using namespace velkor::sidecar;

namespace {

constexpr std::array<const char*, 4> kFolders = {"/workspace", "/root", "/home", "/tmp"};
// How long a start waits for the sandbox to name the program's pid.
constexpr auto kPidWait = std::chrono::seconds(2);

// The errno word a failure's text begins with; EIO for a text that begins with none.
std::string code_of(const Error& error) {
  const std::string text = error.text();
  std::size_t n = 0;
  while (n < text.size() && std::isupper(static_cast<unsigned char>(text[n])) != 0) ++n;
  if (n >= 2 && text[0] == 'E' && (n == text.size() || text[n] == ' ' || text[n] == ':')) return text.substr(0, n);
  return "EIO";
}

ResponsePayload refused(const Error& error) { return rejected(code_of(error), error.text()); }

std::optional<int> signal_number(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kSignals[] = {
      {"SIGTERM", SIGTERM}, {"SIGKILL", SIGKILL}, {"SIGINT", SIGINT},   {"SIGHUP", SIGHUP},   {"SIGQUIT", SIGQUIT},
      {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2}, {"SIGSTOP", SIGSTOP}, {"SIGCONT", SIGCONT}, {"SIGWINCH", SIGWINCH}};
  for (const auto& [n, signo] : kSignals)
    if (n == name) return signo;
  return std::nullopt;
}

std::optional<std::uint16_t> dimension(const std::map<std::string, std::string>& env, const std::string& key) {
  const auto it = env.find(key);
  if (it == env.end()) return std::nullopt;
  std::uint16_t value = 0;
  const auto* end = it->second.data() + it->second.size();
  const auto [ptr, ec] = std::from_chars(it->second.data(), end, value);
  if (ec != std::errc() || ptr != end || value == 0) return std::nullopt;
  return value;
}

// What /proc tells of one process: its state letter, parent, group and session, and its command line.
struct ProcInfo {
  char state = '?';
  std::uint32_t ppid = 0, pgid = 0, sid = 0;
  std::vector<std::string> cmdline;
};

std::optional<ProcInfo> read_proc(pid_t pid) {
  std::ifstream stat_file(fmt::format("/proc/{}/stat", pid));
  if (!stat_file) return std::nullopt;
  const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  ProcInfo info;
  std::istringstream fields(stat.substr(paren + 1));
  if (!(fields >> info.state >> info.ppid >> info.pgid >> info.sid)) return std::nullopt;
  std::ifstream cmdline_file(fmt::format("/proc/{}/cmdline", pid));
  const std::string cmdline((std::istreambuf_iterator<char>(cmdline_file)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  while (start < cmdline.size()) {
    auto end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    // The guest chooses these bytes; the snapshot's texts must be UTF-8.
    info.cmdline.push_back(utf8::lossy(std::string_view(cmdline).substr(start, end - start)));
    start = end + 1;
  }
  return info;
}

}  // namespace

struct VmProcesses::Program {
  std::string process_id;
  std::string command;
  std::vector<std::string> args;
  std::string cwd;
  std::uint32_t pid = 0;
  // Under the owner's mutex_:
  std::shared_ptr<SandboxedProcess> process;  // none until started, and again once exited
  bool exited = false;
  int code = 0;
};

VmProcesses::VmProcesses(FsCalls& root, EventSink sink, bool read_only)
    : root_(root), read_only_(read_only), sink_(std::move(sink)) {}

VmProcesses::~VmProcesses() {
  std::vector<std::shared_ptr<SandboxedProcess>> doomed;
  std::unique_ptr<FuseTree> tree;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, program] : running_)
      if (program->process) doomed.push_back(std::move(program->process));
    running_.clear();
    for (auto& grave : graves_) doomed.push_back(std::move(grave));
    graves_.clear();
    tree = std::move(tree_);
  }
  doomed.clear();  // kills and reaps each sandbox
  if (tree) tree->unmount();
  tree.reset();
  if (!mount_dir_.empty()) {
    std::error_code ignored;
    if (std::filesystem::remove(mount_dir_, ignored)) mount_keeper::let_go(mount_dir_);
  }
}

ResponsePayload VmProcesses::handle(const RequestPayload& request) {
  bury();
  if (const auto* execute_request = std::get_if<ExecuteRequest>(&request.value)) return execute(*execute_request);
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

Result<void> VmProcesses::ensure_tree() {
  if (tree_) return {};
  if (auto ok = FuseTree::available(); !ok) return fail(ok.error().context("ENOSYS FUSE cannot work here"));
  if (mount_dir_.empty()) {
    std::string templ = (std::filesystem::temp_directory_path() / "velkor-vm-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr)
      return fail(fmt::format("EIO cannot make a mount point: {}", std::strerror(errno)));
    mount_dir_ = templ;
    mount_keeper::kept(mount_dir_);
  }
  auto tree = FuseTree::mount(root_, mount_dir_);
  if (!tree) return fail(tree.error());
  for (const char* folder : kFolders) {
    std::error_code ec;
    if (read_only_) continue;  // bound only where the root has them
    std::filesystem::create_directory(mount_dir_ + folder, ec);
    if (ec) {
      (*tree)->unmount();
      return fail(fmt::format("EIO cannot make {} in the VM's root: {}", folder, ec.message()));
    }
  }
  tree_ = std::move(*tree);
  return {};
}

ResponsePayload VmProcesses::execute(const ExecuteRequest& request) {
  if (!request.command || request.command->empty()) return rejected("EINVAL", "no command to run");
  if (auto ok = SandboxedProcess::available(); !ok)
    return rejected("ENOSYS", ok.error().context("guest programs cannot run here").text());

  auto program = std::make_shared<Program>();
  program->process_id = request.process_id;
  program->command = *request.command;
  program->args = request.args;
  program->cwd = request.cwd.value_or("");

  SandboxSetup setup;
  setup.program = *request.command;
  setup.args = request.args;
  setup.env = request.env;
  setup.cwd = request.cwd;
  if (const auto it = request.env.find("VELKOR_EXEC_TTY"); it != request.env.end() && it->second == "1") {
    setup.tty = true;
    if (const auto cols = dimension(request.env, "COLUMNS")) setup.cols = *cols;
    if (const auto rows = dimension(request.env, "LINES")) setup.rows = *rows;
  }
  {
    std::lock_guard lock(mutex_);
    if (running_.contains(request.process_id))
      return rejected("EEXIST", fmt::format("process {} is already running", request.process_id));
    if (auto ok = ensure_tree(); !ok) return refused(ok.error());
    for (const char* folder : kFolders) {
      const std::string host_dir = tree_->mount_point() + folder;
      std::error_code ec;
      if (read_only_ && !std::filesystem::is_directory(host_dir, ec)) continue;
      setup.binds.push_back({host_dir, folder, read_only_});
    }
    running_[request.process_id] = program;  // held while it starts
  }

  std::weak_ptr<Program> weak = program;
  SandboxCallbacks callbacks{
      [this, id = request.process_id](int channel, std::string_view bytes) {
        sink_({ProcessOutputEvent{id, channel == 1 ? OutputChannel::Stderr : OutputChannel::Stdout, Bytes(bytes)}});
      },
      [this, weak](int code) {
        if (const auto program = weak.lock()) program_exited(program, code);
      }};
  auto started = SandboxedProcess::start(std::move(setup), std::move(callbacks));
  if (!started) {
    std::lock_guard lock(mutex_);
    running_.erase(request.process_id);
    return refused(started.error());
  }
  std::shared_ptr<SandboxedProcess> process = std::move(*started);
  // The sandbox names the program once its pid 1 has reported in, which takes a moment; a program
  // that ends first has no pid to tell.
  std::optional<std::uint32_t> pid;
  if (const auto host_pid = process->program_pid(kPidWait)) pid = static_cast<std::uint32_t>(*host_pid);
  {
    std::lock_guard lock(mutex_);
    if (pid) program->pid = *pid;
    if (program->exited)
      graves_.push_back(std::move(process));  // it ended before it was kept
    else
      program->process = std::move(process);
  }
  return {ProcessStartedResponse{request.process_id, pid}};
}

void VmProcesses::program_exited(const std::shared_ptr<Program>& program, int code) {
  {
    std::lock_guard lock(mutex_);
    program->exited = true;
    program->code = code;
    if (const auto it = running_.find(program->process_id); it != running_.end() && it->second == program)
      running_.erase(it);
    if (program->process) graves_.push_back(std::move(program->process));
    exited_.push_back(program);
    if (exited_.size() > kExitedKept) exited_.pop_front();
  }
  sink_({ProcessExitedEvent{program->process_id, code}});
}

std::shared_ptr<SandboxedProcess> VmProcesses::running(const std::string& process_id) {
  std::lock_guard lock(mutex_);
  const auto it = running_.find(process_id);
  if (it == running_.end() || it->second->exited) return nullptr;
  return it->second->process;
}

ResponsePayload VmProcesses::snapshot() {
  std::vector<std::pair<std::shared_ptr<Program>, std::shared_ptr<SandboxedProcess>>> live;
  std::vector<ProcessSnapshotEntry> ended;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, program] : running_)
      if (program->process) live.emplace_back(program, program->process);
    for (const auto& program : exited_)
      if (program->pid != 0)  // one that ended before the sandbox named it has no pid to list
        ended.push_back({program->process_id, program->pid, 0, 0, 0, "sandbox", program->command, program->args,
                       program->cwd, ProcessSnapshotStatus::Exited, program->code});
  }
  ProcessSnapshotResponse response;
  for (const auto& [program, process] : live) {
    bool first = true;
    for (const SandboxProcessEntry& entry : process->pids()) {
      const bool own = std::exchange(first, false);
      const auto info = read_proc(entry.pid);
      if (!info) continue;  // it ended meanwhile
      ProcessSnapshotEntry row;
      // A descendant is a process of its own, not the program the client started.
      row.process_id = own ? program->process_id : fmt::format("{}/{}", program->process_id, entry.pid);
      row.pid = static_cast<std::uint32_t>(entry.pid);
      row.ppid = own ? 0 : static_cast<std::uint32_t>(entry.ppid);
      row.pgid = info->pgid;
      row.sid = info->sid;
      row.driver = "sandbox";
      if (!info->cmdline.empty()) {
        row.command = info->cmdline.front();
        row.args.assign(info->cmdline.begin() + 1, info->cmdline.end());
      }
      row.cwd = own ? program->cwd : "";
      row.status = info->state == 'T' ? ProcessSnapshotStatus::Stopped : ProcessSnapshotStatus::Running;
      response.processes.push_back(std::move(row));
    }
  }
  for (auto& row : ended) response.processes.push_back(std::move(row));
  return {std::move(response)};
}

void VmProcesses::bury() {
  std::vector<std::shared_ptr<SandboxedProcess>> graves;
  {
    std::lock_guard lock(mutex_);
    graves.swap(graves_);
  }
}

}  // namespace velkor::devkit
