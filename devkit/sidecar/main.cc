// velkor-dev-sidecar: a stand-in for the native sidecar, speaking the sidecar protocol on its standard
// input and output. It authenticates, opens sessions, creates, configures and disposes VMs (see
// core.h), serves their guest filesystems (guest_fs.h), making JS-bridge calls to the plug-in for a
// JS-bridge root (server.h), and serves fetches into their ports as HTTP requests to the loopback
// address (vm_fetch.h), runs their guest programs in sandboxes over their own files
// (vm_processes.h) and their agent sessions there (vm_agents.h); everything else it rejects. Settings
// come from the environment: VELKOR_DEV_SIDECAR_TOKEN (the expected auth token, "hostlink-guest" by
// default), VELKOR_DEV_SIDECAR_MAX_FRAME_BYTES (the frame limit it announces, 16 MiB by default) and
// VELKOR_DEV_SIDECAR_AGENTS (the agents folder, by default agents/ beside this program's folder). It
// ends, with status 0, at the end of its input.

#include "devkit/sidecar/mount_keeper.h"
#include "devkit/sidecar/server.h"

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

int main() {
  // First, while this process has one thread: its mount points go with it, however it ends.
  if (auto kept = velkor::devkit::mount_keeper::start(); !kept) std::fprintf(stderr, "velkor-dev-sidecar: %s\n", kept.error().text().c_str());
  std::signal(SIGPIPE, SIG_IGN);  // our own process: a closed output is an error, not a death
  // Files pass through here as megabytes of base64 several times per request; kept on the heap,
  // their buffers are reused instead of being mapped, faulted in and unmapped each time.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): at the start, before any other thread
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);  // NOLINT(concurrency-mt-unsafe): as above
  velkor::devkit::SidecarServer server(STDIN_FILENO, STDOUT_FILENO, velkor::devkit::SidecarSettings::from_env());
  server.run();
  return 0;
}
