// Interactive shells in the VM.
//
// `Shells::open_shell` registers a shell ("shell-{n}", n counting from 1 per VM) and returns its id at
// once; a task of its own starts the program (by default "sh", with VELKOR_EXEC_TTY=1 and the size in
// COLUMNS and LINES when given), opens the shell's spawn gate when the sidecar has started it,
// publishes its output on two broadcasts of 1024 chunks and ends at its exit, which the last 2048
// exits of the VM keep for `wait_shell`. Input, resizes and the close wait for the gate.
//
// A start that the sidecar does not confirm with a started process (a transport failure, a rejection,
// any other answer) is no live shell: it is logged ("open_shell spawn failed") and the shell goes
// without an exit code, so its streams end, waiting for it fails and what was queued for it is sent
// and fails. The writes of `write_shell` go out in call order, those made before the gate opened too.
// Nothing the shell says is lost on its way from the sidecar (its task reads its own queue of
// events, as a spawned process's does). The registry the shells are kept in is part of the VM's state
// (client/shell_registry.h).
//
// An ACP terminal's command is a shell too (`acp_open_terminal`), drawn from the same counter and
// kept in the same map, so input, sizes and the close work on it alike. It differs in three ways: its
// environment is exactly the one given (no VELKOR_EXEC_TTY, COLUMNS or LINES); its output goes, both
// channels in arrival order, into the terminal's own bounded text (client/terminal_output.h) and
// never onto its streams; and its exit code goes to the terminal's watch and not into the ring of
// exits: 1 when it could not start or when the sidecar's events end before its exit.
#pragma once

#include "client/byte_stream.h"
#include "client/error.h"
#include "client/process_io.h"
#include "client/shell_registry.h"
#include "client/terminal_output.h"
#include "client/velkor.h"
#include "runtime/task.h"
#include "runtime/watch.h"
#include "support/shared_bytes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkor::client {

struct OpenShellOptions {
  std::optional<std::string> command;  // none: "sh"
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;  // none: the start request names none
  OutputCallback on_stderr;        // standard error only
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
};

// The VM's shells, through a handle. Every operation but `open_shell` and `wait_shell` fails with
// "shell not found: {id}" for a shell that is not live; `wait_shell` also looks among the last 2048
// exits. `write_shell`, `resize_shell` and `close_shell` return at once and send once the shell has
// started; `write_shell_awaited` returns once the sidecar has answered (a write larger than a frame
// holds goes as several requests, in order; the first failure is the answer). `wait_shell` looks the
// shell up when it is called: a shell live then gives its exit code, also when it is closed before
// the returned task first runs.
class Shells {
 public:
  explicit Shells(const Velkor& vm) : vm_(vm.shared()) {}

  std::string open_shell(OpenShellOptions options) const;
  ClientResult<void> write_shell(const std::string& id, SharedBytes data) const;
  runtime::Task<ClientResult<void>> write_shell_awaited(std::string id, SharedBytes data) const;
  ClientResult<void> resize_shell(const std::string& id, std::uint16_t cols, std::uint16_t rows) const;
  ClientResult<void> close_shell(const std::string& id) const;
  runtime::Task<ClientResult<std::int32_t>> wait_shell(std::string id) const;
  ClientResult<ByteStream> on_shell_data(const std::string& id) const;
  ClientResult<ByteStream> on_shell_stderr(const std::string& id) const;

  // Registers the terminal's shell and returns its id at once; its task starts the command, feeds
  // `output` and sets `exit` once.
  std::string acp_open_terminal(OpenShellOptions options, std::shared_ptr<AcpTerminalOutput> output,
                                runtime::watch::Sender<std::optional<std::int32_t>> exit) const;
  // SIGTERM to the shell's program once it has started, the shell left in the map so that its exit
  // still reaches the terminal; "shell not found: {id}" at once for a shell that is not live.
  ClientResult<void> acp_kill_terminal_shell(const std::string& id) const;

 private:
  std::shared_ptr<VelkorInner> vm_;
};

// Until the gate holds true, or can no longer change (every sending side gone); callers go on either way.
runtime::Task<void> wait_for_spawn(runtime::watch::Receiver<bool> gate);

}  // namespace velkor::client
