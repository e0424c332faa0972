// Guest programs for the scripted sidecar: each command name runs a short script of steps, so that
// tests of the VM client can start processes, feed and close their input, signal them and list the
// VM's processes against a sidecar that behaves, or misbehaves, as the test says.
//
// It takes over the sidecar's script, rewrite and after hooks; `set_fallback_rewrite` keeps the
// test's own rewrite for the requests that are not about processes. An Execute is answered when it
// arrives, and its program starts once that answer has gone out, so its events always follow it. Every
// event of a process goes under the scope of its Execute. The programs run on one thread, each until it
// has to wait; the destructor stops them wherever they are.
//
// Steps are separated by ';'. A step is its name, then its argument; blanks around a step and after
// its name are not part of it. Text arguments know the escapes \n, \t, \\, \; and \xHH (write \x20
// for a blank that counts).
//   out TEXT / err TEXT   one output event on stdout / stderr with exactly those bytes
//   argv                  one stdout chunk: the command, then each argument, each followed by "\n"
//   request               one stdout chunk: "process_id=ID\ncwd=CWD or (none)\nenv=K=V,K=V\n" (keys
//                         in order)
//   flood N SIZE [err]    N chunks of SIZE bytes on stdout (stderr with `err`); chunk j (from 0) is all
//                         the byte 'a' + j % 26
//   echo                  each stdin chunk comes back as one stdout chunk until stdin is closed
//   wait-close            waits until stdin is closed, discarding what comes meanwhile
//   wait-kill             waits for a kill request (one that came earlier counts), then exits with 128
//                         + the signal's number (SIGHUP 1, SIGINT 2, SIGKILL 9, SIGTERM 15, any other
//                         name 0); the program ends there
//   wait-resize           waits for a terminal resize (one that came earlier counts), then one stdout
//                         chunk "resized COLSxROWS\n"
//   sleep MS              waits MS milliseconds
//   exit N                the exit event with code N; later steps still run. Without one a program just
//                         ends, unannounced
//   as ID / as self       later events carry process id ID instead of the process's own / its own again
//   row PID PPID STATUS COMMAND
//                         adds, for good, a foreign row to the VM's process table: process id
//                         "guest-PID", pgid and sid PID, driver "scripted", no arguments, cwd "/",
//                         STATUS running, exited or stopped, no exit code
//   die                   kills the sidecar; the program ends there
// These shape the start answer wherever they appear:
//   pid N / nopid         the answer carries guest pid N / none (by default 4000 + the number of
//                         Executes that came before)
//   reject CODE MESSAGE   a RejectedResponse instead; nothing runs
//   hold                  no answer ever; nothing runs
//   unexpected            a StdinClosedResponse for the process instead; nothing runs
// An Execute of an undefined command is rejected ("ENOENT", "no such program: COMMAND").
//
// Requests about processes are answered whatever process they name: stdin writes (their chunk goes to
// the process while its program runs and stdin is open), stdin closes, kills, terminal resizes, and
// the process table:
// every process started so far in start order (running until it sent an exit event under its own id,
// then exited with the code of the first), then the rows of `row` steps, then those of
// `add_snapshot_rows`. All methods are thread-safe.
#pragma once

#include "sidecar-protocol/responses.h"
#include "testing/scripted_sidecar.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velkor::testing {

class ScriptedPrograms {
 public:
  explicit ScriptedPrograms(ScriptedSidecar& sidecar);
  // Gives the sidecar's hooks back empty.
  ~ScriptedPrograms();
  ScriptedPrograms(const ScriptedPrograms&) = delete;
  ScriptedPrograms& operator=(const ScriptedPrograms&) = delete;

  // Defines (or redefines, for later Executes) the program of `command`. Throws std::invalid_argument
  // for steps it does not understand.
  void define(std::string command, std::string steps);
  // The rewrite for every request that is not about processes.
  void set_fallback_rewrite(ScriptedSidecar::Rewrite rewrite);
  void add_snapshot_rows(std::vector<sidecar::ProcessSnapshotEntry> rows);

  // One line per request about processes, in arrival order: "execute ID COMMAND ARGS..." (words
  // joined by single blanks), "stdin ID BYTES" (the chunk as it is), "close ID", "kill ID SIGNAL",
  // "resize ID COLSxROWS", "snapshot".
  std::vector<std::string> log() const;
  // Blocks until `done` holds for the log (false after `limit`).
  bool wait_log(std::function<bool(const std::vector<std::string>&)> done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // Defined in the source.
  struct Program;
  struct Process;

 private:
  ScriptedSidecar::Reaction on_request(const sidecar::RequestFrame& request);
  void on_answered(const sidecar::RequestFrame& request);
  sidecar::ResponsePayload execute(const sidecar::RequestFrame& request, const sidecar::ExecuteRequest& execute);
  sidecar::ProcessSnapshotResponse snapshot() const;
  Process* find(const std::string& process_id) const;
  void wake(Process& process);
  void run();
  void advance(std::unique_lock<std::mutex>& lock, Process& process);
  void emit(std::unique_lock<std::mutex>& lock, Process& process, sidecar::OutputChannel channel, Bytes chunk);
  void flood(std::unique_lock<std::mutex>& lock, Process& process, std::size_t count, std::size_t size,
             sidecar::OutputChannel channel);
  void send_exit(Process& process, std::int32_t code);

  ScriptedSidecar& sidecar_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<const Program>> programs_;
  ScriptedSidecar::Rewrite fallback_;
  // The answer the script chose for the request being answered, which the rewrite then sends.
  std::optional<std::pair<std::int64_t, sidecar::ResponsePayload>> answer_;
  std::map<std::int64_t, Process*> starting_;  // by the request id of their Execute
  std::vector<std::unique_ptr<Process>> processes_;  // in start order
  std::map<std::string, Process*> by_id_;            // the latest process of each wire id
  std::deque<Process*> runnable_;                    // processes that may be able to go on
  std::vector<Process*> sleeping_;                   // processes in a sleep step
  std::vector<sidecar::ProcessSnapshotEntry> scripted_rows_, added_rows_;
  std::vector<std::string> log_;
  std::uint32_t executes_ = 0;
  std::atomic<bool> stopping_{false};  // also read by a flood, between chunks, without the lock
  std::thread thread_;
};

}  // namespace velkor::testing
