// The scriptable sidecar as a process of its own, for tests that need a real child (to kill it, or to
// see it exit). It serves its standard input and output like the devkit sidecar, except:
//   --hold          every request but authentication is left unanswered
//   --exit-after N  it exits, without answering, when request N+1 arrives
// Tests start it through a generated wrapper script, since a sidecar is started without arguments.

#include "testing/scripted_sidecar.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
  using velkor::testing::ScriptedSidecar;
  bool hold = false;
  long exit_after = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--hold") hold = true;
    else if (arg == "--exit-after" && i + 1 < argc) exit_after = std::atol(argv[++i]);
  }
  std::signal(SIGPIPE, SIG_IGN);
  ScriptedSidecar sidecar(::dup(STDIN_FILENO));
  std::atomic<long> seen{0};
  sidecar.set_script([&](const velkor::sidecar::RequestFrame& request) {
    if (exit_after >= 0 && ++seen > exit_after) std::_Exit(0);
    if (hold && !std::holds_alternative<velkor::sidecar::AuthenticateRequest>(request.payload.value))
      return ScriptedSidecar::Reaction::Hold;
    return ScriptedSidecar::Reaction::Answer;
  });
  while (!sidecar.wait_closed(std::chrono::hours(1))) {
  }
  return 0;
}
