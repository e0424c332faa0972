/*
 * Runs small scripts as if they were guest processes behind a ScriptedSidecar, on two threads that
 * share the state under mutex_. On the sidecar's reading thread, on_request logs a request and
 * chooses its answer, the rewrite hook puts that answer in place of the core's, and on_answered
 * then queues the effect on the process. The programs' own thread takes processes from runnable_
 * and advances each until a step has to wait. The sidecar calls the hooks with its own mutex held,
 * so the lock order is the sidecar's mutex, then mutex_, then the sidecar's write lock. Nothing
 * here may call into the sidecar's first mutex while holding mutex_.
 */
#include "testing/scripted_programs.h"

#include "devkit/sidecar/core.h"
#include "sidecar-protocol/wire.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace velkor::testing {

using namespace velkor::sidecar;

namespace {

// The steps that run. The words pid, nopid, reject, hold and unexpected have no entry, because
// parse turns them into fields of Program and stores no step for them.
enum class Op { Write, Argv, Request, Flood, Echo, WaitClose, WaitKill, WaitResize, Sleep, Exit, As, Row, Die };

// One shape for all steps: the fields an op does not use keep their defaults. "flood 3 10" has
// count 3 and size 10, "sleep 250" has count 250.
struct Step {
  Op op = Op::Write;
  std::string text;                               // what `out` and `err` write
  OutputChannel channel = OutputChannel::Stdout;  // of out, err and flood
  std::size_t count = 0, size = 0;                // of flood; count is the milliseconds of sleep
  std::int32_t code = 0;                          // of exit
  std::optional<std::string> as;                  // of as: none for `self`
  ProcessSnapshotEntry row;                       // of row
};

}  // namespace

// Not changed after parse. Processes share it by shared_ptr, so redefining a command leaves the
// ones already running on their old steps.
struct ScriptedPrograms::Program {
  enum class Answer { Start, Reject, Hold, Unexpected };
  std::vector<Step> steps;
  Answer answer = Answer::Start;
  RejectedResponse rejection;
  // Two levels tell three cases apart: outer empty is the default pid, outer set with an empty
  // inner is `nopid`, and both set is `pid N`.
  std::optional<std::optional<std::uint32_t>> pid;  // set by pid and nopid; unset, the default
};

// Guarded by mutex_ and kept in processes_ until the ScriptedPrograms goes, so the plain pointers
// in by_id_, starting_, runnable_ and sleeping_ stay valid after the process has ended.
struct ScriptedPrograms::Process {
  std::string id;
  OwnershipScope scope;
  ExecuteRequest execute;
  std::shared_ptr<const Program> program;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> speaking_as;  // the process id its events carry, when not its own
  // Moved only by the programs' thread, so it holds still while a step has let go of the lock.
  std::size_t next = 0;                    // its next step
  bool launched = false;                   // its start answer has gone out
  // The script is over, which is not the same as exited: a program that runs out of steps without
  // an exit has this set and exit_code empty.
  bool ended = false;
  std::deque<Bytes> input;
  bool input_closed = false;
  std::deque<std::string> kills;  // the signals of kills that no wait-kill has taken yet
  std::deque<std::pair<std::uint16_t, std::uint16_t>> resizes;  // sizes no wait-resize has taken yet
  // Of the first exit sent under its own id; the snapshot takes the status from this.
  std::optional<std::int32_t> exit_code;
  std::optional<std::chrono::steady_clock::time_point> awake_at;  // the end of the sleep it is in
};

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns a view into the same characters; a text of nothing but blanks gives an empty one.
std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The first word of `text` and the rest, without the blanks around either.
std::pair<std::string_view, std::string_view> first_word(std::string_view text) {
  // Trimming first puts a word at the front unless nothing is left, so an empty first word means
  // an empty text. "  out  a b " gives "out" and "a b".
  text = trim(text);
  const auto end = std::ranges::find_if(text, blank) - text.begin();
  return {text.substr(0, end), trim(text.substr(end))};
}

// The words are views into `text`, which has to outlive them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto [word, rest] = first_word(text);
    if (word.empty()) return out;
    out.push_back(word);
    text = rest;
  }
}

// Splits at every ';' that is not escaped; the escapes stay, for `unescape`.
std::vector<std::string_view> split_steps(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Steps over the escaped character, so "out a\;b;exit 0" splits into "out a\;b" and "exit 0".
    // A lone backslash at the end just ends the loop.
    if (text[i] == '\\') ++i;
    else if (text[i] == ';') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // After a closing ';' start equals the size and this last piece is empty; parse skips such
  // pieces.
  out.push_back(text.substr(std::min(start, text.size())));
  return out;
}

// Takes the word only as a whole: "12x", "+5", "0x1f" in base 16, an empty word and a value that
// does not fit T all give none. A minus sign passes for signed types only.
template <class T>
std::optional<T> number(std::string_view word, int base = 10) {
  T value{};
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  if (error != std::errc{} || end != word.data() + word.size() || word.empty()) return std::nullopt;
  return value;
}

// Gives none for an unknown escape, a backslash with nothing after it, or \x without two hex
// digits; parse reports that as a bad escape.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\':
      case ';': out += text[i]; break;
      case 'x': {
        // At the end of the text substr returns fewer than two characters instead of throwing, so
        // the size is checked along with the value.
        const std::string_view digits = text.substr(i + 1, 2);
        const auto byte = number<std::uint8_t>(digits, 16);
        if (digits.size() != 2 || !byte) return std::nullopt;
        out += static_cast<char>(*byte);
        // Now at the second digit, and the loop's own step goes past it. In "\x41b" the x is at 1,
        // i becomes 3, and the next round reads the b at 4.
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// Throws at the first step it cannot read. An empty text is a valid program without steps: its
// process starts and is over at once.
std::shared_ptr<const ScriptedPrograms::Program> parse(const std::string& command, std::string_view steps) {
  auto program = std::make_shared<ScriptedPrograms::Program>();
  using Answer = ScriptedPrograms::Program::Answer;
  for (const std::string_view piece : split_steps(steps)) {
    const auto [name, arg] = first_word(piece);
    // Allows "a;;b" and a closing ';'.
    if (name.empty()) continue;
    // Returns the exception instead of throwing it, so that each use reads `throw fail(...)` and
    // visibly leaves the branch.
    const auto fail = [&](std::string_view why) -> std::invalid_argument {
      return std::invalid_argument("program " + command + ", step '" + std::string(trim(piece)) +
                                   "': " + std::string(why));
    };
    // Runs after the blanks around the step are gone, which is why a blank written as \x20
    // survives at either end.
    const auto text = [&](std::string_view raw) {
      auto t = unescape(raw);
      if (!t) throw fail("bad escape");
      return std::move(*t);
    };
    const auto answer = [&](Answer a) {
      if (program->answer == Answer::Start) program->answer = a;  // the first one decides
    };
    // Only for steps with separate arguments. Text steps use `arg` itself, since splitting would
    // lose the blanks between words.
    const std::vector<std::string_view> args = words(arg);
    Step step;
    // Leaves step.op alone: its default is Write.
    if (name == "out" || name == "err") {
      step.text = text(arg);
      step.channel = name == "out" ? OutputChannel::Stdout : OutputChannel::Stderr;
    } else if (name == "flood") {
      // The size test comes first so that args[0] and args[1] exist; too few arguments end in the
      // same error as bad numbers.
      const auto count = args.size() >= 2 ? number<std::size_t>(args[0]) : std::nullopt;
      const auto size = args.size() >= 2 ? number<std::size_t>(args[1]) : std::nullopt;
      if (!count || !size || args.size() > 3 || (args.size() == 3 && args[2] != "err"))
        throw fail("expected N SIZE [err]");
      step.op = Op::Flood;
      step.count = *count;
      step.size = *size;
      step.channel = args.size() == 3 ? OutputChannel::Stderr : OutputChannel::Stdout;
    } else if (name == "sleep") {
      const auto ms = args.size() == 1 ? number<std::size_t>(args[0]) : std::nullopt;
      if (!ms) throw fail("expected milliseconds");
      step.op = Op::Sleep;
      step.count = *ms;
    } else if (name == "exit") {
      const auto code = args.size() == 1 ? number<std::int32_t>(args[0]) : std::nullopt;
      if (!code) throw fail("expected an exit code");
      step.op = Op::Exit;
      step.code = *code;
    } else if (name == "as") {
      if (arg.empty()) throw fail("expected a process id or self");
      step.op = Op::As;
      // Compared before the escapes are undone, so a process whose id really is "self" can be
      // written as \x73elf.
      if (arg != "self") step.as = text(arg);
    } else if (name == "row") {
      const auto pid = args.size() >= 4 ? number<std::uint32_t>(args[0]) : std::nullopt;
      const auto ppid = args.size() >= 4 ? number<std::uint32_t>(args[1]) : std::nullopt;
      static const std::map<std::string_view, ProcessSnapshotStatus> statuses{
          {"running", ProcessSnapshotStatus::Running},
          {"exited", ProcessSnapshotStatus::Exited},
          {"stopped", ProcessSnapshotStatus::Stopped}};
      const auto status = args.size() >= 4 ? statuses.find(args[2]) : statuses.end();
      if (!pid || !ppid || status == statuses.end()) throw fail("expected PID PPID running|exited|stopped COMMAND");
      step.op = Op::Row;
      // The command is the rest of the step after the status word, blanks inside it included.
      const std::string_view rest = first_word(first_word(first_word(arg).second).second).second;
      step.row = ProcessSnapshotEntry{"guest-" + std::to_string(*pid), *pid, *ppid, *pid, *pid, "scripted",
                                      text(rest), {}, "/", status->second, std::nullopt};
    } else if (name == "pid") {
      const auto pid = args.size() == 1 ? number<std::uint32_t>(args[0]) : std::nullopt;
      if (!pid) throw fail("expected a pid");
      // The last pid or nopid counts, whereas for reject, hold and unexpected the first does.
      program->pid = pid;
      continue;
    } else if (name == "reject") {
      const auto [code, message] = first_word(arg);
      if (code.empty()) throw fail("expected CODE MESSAGE");
      // Has to come before the call to `answer`, which changes the value tested here. A reject
      // after another one, or after a hold, leaves the earlier choice whole.
      if (program->answer == Answer::Start) program->rejection = RejectedResponse{text(code), text(message)};
      answer(Answer::Reject);
      continue;
    } else {
      static const std::map<std::string_view, Op> bare{{"argv", Op::Argv},         {"request", Op::Request},
                                                       {"echo", Op::Echo},         {"wait-close", Op::WaitClose},
                                                       {"wait-kill", Op::WaitKill}, {"wait-resize", Op::WaitResize},
                                                       {"die", Op::Die}};
      // These three join the steps without arguments only for the checks below; they go no further
      // than the `continue`.
      const bool shapes_answer = name == "nopid" || name == "hold" || name == "unexpected";
      const auto op = bare.find(name);
      if (!shapes_answer && op == bare.end()) throw fail("no such step");
      if (!arg.empty()) throw fail("takes no argument");
      // The inner optional is spelled out because a plain nullopt would empty the outer one, which
      // means the default pid.
      if (name == "nopid") program->pid = std::optional<std::uint32_t>{};
      if (name == "hold") answer(Answer::Hold);
      if (name == "unexpected") answer(Answer::Unexpected);
      if (shapes_answer) continue;
      step.op = op->second;
    }
    program->steps.push_back(std::move(step));
  }
  return program;
}

// The exit code of a process ended by `signal`, as a shell reports it.
std::int32_t signalled_exit_code(const std::string& signal) {
  static const std::map<std::string, std::int32_t> numbers{
      {"SIGHUP", 1}, {"SIGINT", 2}, {"SIGKILL", 9}, {"SIGTERM", 15}};
  const auto it = numbers.find(signal);
  // SIGKILL gives 137 and SIGTERM 143; a name not in the table gives 128.
  return 128 + (it == numbers.end() ? 0 : it->second);
}

}  // namespace

// thread_ is the last member declared, so the state run() uses exists before the thread starts. It
// sleeps until a process is queued, which takes the hooks set below.
ScriptedPrograms::ScriptedPrograms(ScriptedSidecar& sidecar) : sidecar_(sidecar), thread_([this] { run(); }) {
  sidecar_.set_script([this](const RequestFrame& request) { return on_request(request); });
  sidecar_.set_rewrite([this](const RequestFrame& request, std::vector<ProtocolFrame>& out) {
    ScriptedSidecar::Rewrite fallback;
    {
      std::lock_guard lock(mutex_);
      // The script and this hook run one after the other for the same request on the reading
      // thread, so one slot is enough. The id check keeps an answer from going to another request.
      if (answer_ && answer_->first == request.request_id) {
        out = {devkit::answer_frame(request, std::move(answer_->second))};
        answer_.reset();
        return;
      }
      // Copied so that it runs without mutex_ and may call log() or define(). The sidecar's mutex
      // is still held around it.
      fallback = fallback_;
    }
    if (fallback) fallback(request, out);
  });
  sidecar_.set_after([this](const RequestFrame& request) { on_answered(request); });
}

ScriptedPrograms::~ScriptedPrograms() {
  // Each setter waits for a hook that is running, so after the three of them no request can reach
  // this object. They come before the lock because a running hook may itself be waiting for
  // mutex_.
  sidecar_.set_script({});
  sidecar_.set_rewrite({});
  sidecar_.set_after({});
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that run() cannot miss the notification between testing its condition
    // and going to sleep.
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ScriptedPrograms::define(std::string command, std::string steps) {
  // Parsed before the lock is taken and before the map is touched: when it throws, an earlier
  // program of that command stays defined.
  auto program = parse(command, steps);
  std::lock_guard lock(mutex_);
  programs_[std::move(command)] = std::move(program);
}

// Replaces the earlier one from the next request on; an empty function leaves the core's own
// answers as they are.
void ScriptedPrograms::set_fallback_rewrite(ScriptedSidecar::Rewrite rewrite) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(rewrite);
}

void ScriptedPrograms::add_snapshot_rows(std::vector<ProcessSnapshotEntry> rows) {
  std::lock_guard lock(mutex_);
  added_rows_.insert(added_rows_.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

std::vector<std::string> ScriptedPrograms::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// Tests `done` at once and again whenever changed_ is notified. It runs with mutex_ held, so it
// must not call back into this object.
bool ScriptedPrograms::wait_log(std::function<bool(const std::vector<std::string>&)> done,
                                std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return done(log_); });
}

// On the reading thread, for every request, before it is answered.
ScriptedSidecar::Reaction ScriptedPrograms::on_request(const RequestFrame& request) {
  std::lock_guard lock(mutex_);
  const auto& payload = request.payload.value;
  std::optional<ResponsePayload> answer;
  if (const auto* e = std::get_if<ExecuteRequest>(&payload)) {
    std::string line = "execute " + e->process_id + " " + e->command.value_or("");
    for (const auto& arg : e->args) line += " " + arg;
    log_.push_back(std::move(line));
    const auto program = programs_.find(e->command.value_or(""));
    if (program != programs_.end() && program->second->answer == Program::Answer::Hold) {
      // Counts like any other Execute, so the default pids after it move on by one.
      ++executes_;
      changed_.notify_all();
      // Ignore, not Hold: the sidecar keeps no copy, so its release() cannot answer this request
      // later.
      return ScriptedSidecar::Reaction::Ignore;
    }
    answer = execute(request, *e);
  } else if (const auto* w = std::get_if<WriteStdinRequest>(&payload)) {
    log_.push_back("stdin " + w->process_id + " " + std::string(w->chunk.view()));
    // Reports the whole chunk as written even if no such process runs; on_answered decides whether
    // it is delivered.
    answer = ResponsePayload{StdinWrittenResponse{w->process_id, w->chunk.size()}};
  } else if (const auto* c = std::get_if<CloseStdinRequest>(&payload)) {
    log_.push_back("close " + c->process_id);
    answer = ResponsePayload{StdinClosedResponse{c->process_id}};
  } else if (const auto* k = std::get_if<KillProcessRequest>(&payload)) {
    log_.push_back("kill " + k->process_id + " " + k->signal);
    answer = ResponsePayload{ProcessKilledResponse{k->process_id}};
  } else if (const auto* r = std::get_if<ResizePtyRequest>(&payload)) {
    log_.push_back("resize " + r->process_id + " " + std::to_string(r->cols) + "x" + std::to_string(r->rows));
    answer = ResponsePayload{PtyResizedResponse{r->process_id, r->cols, r->rows}};
  } else if (std::holds_alternative<GetProcessSnapshotRequest>(payload)) {
    log_.push_back("snapshot");
    answer = ResponsePayload{snapshot()};
  } else {
    // answer_ stays empty, which sends the rewrite hook to the fallback.
    return ScriptedSidecar::Reaction::Answer;  // not about processes: the fallback's
  }
  // Wakes wait_log before the answer is sent, so a test that sees the line may still be ahead of
  // the response.
  changed_.notify_all();
  answer_.emplace(request.request_id, std::move(*answer));
  return ScriptedSidecar::Reaction::Answer;
}

// The answer to an Execute that is not held. Under the lock.
ResponsePayload ScriptedPrograms::execute(const RequestFrame& request, const ExecuteRequest& e) {
  // Counted before any rejection, so failed Executes use up a number too: if the first is
  // rejected, the second gets pid 4001.
  const std::uint32_t before = executes_++;
  const auto found = programs_.find(e.command.value_or(""));
  if (found == programs_.end()) return devkit::rejected("ENOENT", "no such program: " + e.command.value_or(""));
  const auto& program = found->second;
  if (program->answer == Program::Answer::Reject) return ResponsePayload{program->rejection};
  if (program->answer == Program::Answer::Unexpected) return ResponsePayload{StdinClosedResponse{e.process_id}};
  auto process = std::make_unique<Process>();
  process->id = e.process_id;
  process->scope = request.ownership;
  process->execute = e;
  process->program = program;
  process->pid = program->pid ? *program->pid : std::optional<std::uint32_t>{4000 + before};
  Process* p = processes_.emplace_back(std::move(process)).get();
  // A reused id now leads to the new process. The old one still runs and stays in the snapshot,
  // but requests no longer reach it.
  by_id_[p->id] = p;
  // Waits here for on_answered, so that no output can overtake the start answer.
  starting_[request.request_id] = p;
  return ResponsePayload{ProcessStartedResponse{p->id, p->pid}};
}

// On the reading thread, once the answer has gone out: what the request does to its process comes
// after the answer.
void ScriptedPrograms::on_answered(const RequestFrame& request) {
  std::lock_guard lock(mutex_);
  const auto& payload = request.payload.value;
  if (std::holds_alternative<ExecuteRequest>(payload)) {
    const auto it = starting_.find(request.request_id);
    // The Execute was rejected or got the unexpected answer, so there is nothing to start.
    if (it == starting_.end()) return;
    it->second->launched = true;
    wake(*it->second);
    starting_.erase(it);
  } else if (const auto* w = std::get_if<WriteStdinRequest>(&payload)) {
    Process* p = find(w->process_id);
    // Dropped without a sign to the client, which has already been told that the chunk was
    // written.
    if (p == nullptr || p->input_closed) return;
    p->input.push_back(w->chunk);
    wake(*p);
  } else if (const auto* c = std::get_if<CloseStdinRequest>(&payload)) {
    Process* p = find(c->process_id);
    if (p == nullptr) return;
    p->input_closed = true;
    wake(*p);
  } else if (const auto* k = std::get_if<KillProcessRequest>(&payload)) {
    Process* p = find(k->process_id);
    if (p == nullptr) return;
    p->kills.push_back(k->signal);
    wake(*p);
  } else if (const auto* r = std::get_if<ResizePtyRequest>(&payload)) {
    Process* p = find(r->process_id);
    if (p == nullptr) return;
    p->resizes.emplace_back(r->cols, r->rows);
    wake(*p);
  }
}

// The running process of that wire id, if any. Under the lock.
ScriptedPrograms::Process* ScriptedPrograms::find(const std::string& process_id) const {
  const auto it = by_id_.find(process_id);
  // by_id_ keeps ended processes, so they are filtered out here and nothing more is queued for
  // them.
  return it == by_id_.end() || !it->second->launched || it->second->ended ? nullptr : it->second;
}

// May queue a process twice or for nothing. That does no harm, as advance tests the waiting step
// again and returns if it still has to wait.
void ScriptedPrograms::wake(Process& process) {
  runnable_.push_back(&process);
  changed_.notify_all();
}

ProcessSnapshotResponse ScriptedPrograms::snapshot() const {
  ProcessSnapshotResponse out;
  for (const auto& p : processes_) {
    // A process started with nopid shows up with 0 for pid, pgid and sid.
    const std::uint32_t pid = p->pid.value_or(0);
    // The status comes from exit_code, not from `ended`, so a program that ran out of steps
    // without an exit is still listed as running.
    out.processes.push_back(ProcessSnapshotEntry{
        p->id, pid, 1, pid, pid, "scripted", p->execute.command.value_or(""), p->execute.args,
        p->execute.cwd.value_or(""), p->exit_code ? ProcessSnapshotStatus::Exited : ProcessSnapshotStatus::Running,
        p->exit_code});
  }
  out.processes.insert(out.processes.end(), scripted_rows_.begin(), scripted_rows_.end());
  out.processes.insert(out.processes.end(), added_rows_.begin(), added_rows_.end());
  return out;
}

// Serves one process per round. A sleep step gives the thread back, so other programs go on
// meanwhile, while a flood keeps it until the last chunk.
void ScriptedPrograms::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto due = [&] {
      const auto now = std::chrono::steady_clock::now();
      for (Process* p : sleeping_)
        if (*p->awake_at <= now) return true;
      return false;
    };
    if (sleeping_.empty()) {
      changed_.wait(lock, [&] { return stopping_ || !runnable_.empty(); });
    } else {
      // Waits for the earliest end of a sleep. Each process in sleeping_ has awake_at set, which
      // makes the dereference valid.
      auto first = *sleeping_.front()->awake_at;
      for (Process* p : sleeping_) first = std::min(first, *p->awake_at);
      changed_.wait_until(lock, first, [&] { return stopping_ || !runnable_.empty() || due(); });
    }
    if (stopping_) return;
    const auto now = std::chrono::steady_clock::now();
    // Moves those whose time is up but leaves awake_at set: advance reads it to tell a finished
    // sleep from one that has yet to begin.
    std::erase_if(sleeping_, [&](Process* p) {
      if (*p->awake_at > now) return false;
      runnable_.push_back(p);
      return true;
    });
    if (runnable_.empty()) continue;
    Process& process = *runnable_.front();
    runnable_.pop_front();
    advance(lock, process);
  }
}

// Runs the process's steps until it has to wait or has ended. Under the lock, which it lets go while
// it sends output.
void ScriptedPrograms::advance(std::unique_lock<std::mutex>& lock, Process& p) {
  // The reference holds while the lock is let go, because the process shares ownership of a
  // program that does not change.
  const std::vector<Step>& steps = p.program->steps;
  while (!p.ended && !stopping_ && p.next < steps.size()) {
    const Step& step = steps[p.next];
    switch (step.op) {
      case Op::Write: emit(lock, p, step.channel, Bytes(step.text)); break;
      case Op::Argv: {
        std::string text = p.execute.command.value_or("") + "\n";
        for (const auto& arg : p.execute.args) text += arg + "\n";
        emit(lock, p, OutputChannel::Stdout, Bytes(text));
        break;
      }
      case Op::Request: {
        std::string env;
        // The separator is left out while env is still empty: A=1 and B=2 give "A=1,B=2".
        for (const auto& [key, value] : p.execute.env) env += (env.empty() ? "" : ",") + key + "=" + value;
        emit(lock, p, OutputChannel::Stdout,
             Bytes("process_id=" + p.id + "\ncwd=" + p.execute.cwd.value_or("(none)") + "\nenv=" + env + "\n"));
        break;
      }
      case Op::Flood: flood(lock, p, step.count, step.size, step.channel); break;
      case Op::Echo:
        // Queued chunks go first and the close is looked at only when none is left, so input sent
        // before the close is still echoed.
        if (!p.input.empty()) {
          Bytes chunk = std::move(p.input.front());
          p.input.pop_front();
          emit(lock, p, OutputChannel::Stdout, std::move(chunk));
          continue;  // still echoing
        }
        if (!p.input_closed) return;
        break;
      case Op::WaitClose:
        // Cleared at each wake, so an echo after this step finds nothing left over.
        p.input.clear();
        if (!p.input_closed) return;
        break;
      case Op::WaitKill:
        if (p.kills.empty()) return;
        send_exit(p, signalled_exit_code(p.kills.front()));
        // Skips what is left of the script; the signal stays in the queue until the clean-up at
        // the end.
        p.next = steps.size();
        continue;
      case Op::WaitResize: {
        if (p.resizes.empty()) return;
        const auto [cols, rows] = p.resizes.front();
        p.resizes.pop_front();
        emit(lock, p, OutputChannel::Stdout, Bytes("resized " + std::to_string(cols) + "x" + std::to_string(rows) + "\n"));
        break;
      }
      case Op::Sleep:
        // First visit: note the end and leave. For "sleep 50" begun at 0, a kill at 10 brings the
        // process back here and it returns below; at 50 run() queues it and it goes on.
        if (!p.awake_at) {
          p.awake_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(step.count);
          sleeping_.push_back(&p);
          return;
        }
        if (std::chrono::steady_clock::now() < *p.awake_at) return;  // woken early: still asleep
        p.awake_at.reset();
        // Needed when the time ran out after run() last looked: the process is then still listed,
        // and run() would read the awake_at just emptied.
        std::erase(sleeping_, &p);
        break;
      case Op::Exit: send_exit(p, step.code); break;
      case Op::As: p.speaking_as = step.as; break;
      case Op::Row: scripted_rows_.push_back(step.row); break;
      case Op::Die:
        // Set first, so that find() no longer returns the process while the lock is open.
        p.ended = true;
        // die() takes the sidecar's mutex, which the reading thread holds while its hooks wait for
        // mutex_. Keeping the lock here could block both for good.
        lock.unlock();
        sidecar_.die();
        lock.lock();
        break;
    }
    ++p.next;
  }
  // Reached only when the script is over or the object is stopping; a step that waits returns from
  // inside the loop and keeps its queues.
  p.ended = true;
  p.input.clear();
  p.kills.clear();
}

void ScriptedPrograms::emit(std::unique_lock<std::mutex>& lock, Process& p, OutputChannel channel, Bytes chunk) {
  // Everything needed from p is copied before the lock is let go, so a slow write does not hold up
  // log() or on_request.
  OwnershipScope scope = p.scope;
  EventPayload payload{ProcessOutputEvent{p.speaking_as.value_or(p.id), channel, std::move(chunk)}};
  lock.unlock();
  sidecar_.send_event(std::move(scope), std::move(payload));
  lock.lock();
}

// Encodes each of the (at most 26) distinct chunks once, then sends their frames over and over.
void ScriptedPrograms::flood(std::unique_lock<std::mutex>& lock, Process& p, std::size_t count, std::size_t size,
                             OutputChannel channel) {
  const OwnershipScope scope = p.scope;
  const std::string id = p.speaking_as.value_or(p.id);
  lock.unlock();
  const WireFrameCodec codec{kInitialMaxFrameBytes};
  std::vector<Bytes> frames;
  // With count 30 this encodes 26 frames and chunk 26 sends frame 0 again; with count 3 it encodes
  // three. So j % 26 below stays within frames.
  for (std::size_t j = 0; j < std::min<std::size_t>(count, 26); ++j) {
    Bytes chunk = Bytes::with_capacity(size);
    if (size > 0) std::memset(chunk.extend(size), 'a' + static_cast<int>(j), size);
    EventPayload payload{ProcessOutputEvent{id, channel, std::move(chunk)}};
    auto frame = codec.encode(ProtocolFrame{EventFrame{protocol_schema(), scope, std::move(payload)}});
    if (!frame) break;  // too large for a frame: nothing goes, as with any event that does not fit
    frames.push_back(std::move(*frame));
  }
  // Unequal only after a frame failed to encode, and then nothing is sent. A count of 0 passes and
  // sends nothing.
  if (frames.size() == std::min<std::size_t>(count, 26))
    for (std::size_t j = 0; j < count && !stopping_; ++j) sidecar_.send_raw(frames[j % 26].span());
  lock.lock();
}

// Sent under the lock, with the status changed first: a snapshot asked for once the event has been
// seen shows the process exited.
void ScriptedPrograms::send_exit(Process& p, std::int32_t code) {
  // Only the first exit under its own id counts. One sent after `as` leaves this process running
  // in the snapshot.
  if (!p.speaking_as && !p.exit_code) p.exit_code = code;
  sidecar_.send_event(p.scope, EventPayload{ProcessExitedEvent{p.speaking_as.value_or(p.id), code}});
}

}  // namespace velkor::testing
