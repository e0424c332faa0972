// velkor-dev-sidecar: a stand-in for the native sidecar, speaking the sidecar protocol on its standard
// input and output. It authenticates, opens sessions, and creates, configures and disposes VMs (see
// core.h); everything else it rejects. Settings come from the environment: VELKOR_DEV_SIDECAR_TOKEN
// (the expected auth token, "hostlink-guest" by default) and VELKOR_DEV_SIDECAR_MAX_FRAME_BYTES (the
// frame limit it announces, 16 MiB by default). It ends at the end of its input.

#include "devkit/sidecar/core.h"
#include "devkit/sidecar/frame_io.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

using namespace velkor;

int main() {
  std::signal(SIGPIPE, SIG_IGN);  // our own process: a closed output is an error, not a death
  devkit::SidecarCore core(devkit::SidecarSettings::from_env());
  std::size_t limit = sidecar::kInitialMaxFrameBytes;
  for (;;) {
    auto frame = devkit::read_frame(STDIN_FILENO, limit);
    if (!frame) return 0;
    if (!*frame) {
      std::fprintf(stderr, "velkor-dev-sidecar: %s\n", frame->error().text().c_str());
      continue;
    }
    const auto* request = std::get_if<sidecar::RequestFrame>(&(**frame).value);
    if (request == nullptr) continue;
    for (const auto& out : core.handle(*request)) {
      if (const auto* r = std::get_if<sidecar::ResponseFrame>(&out.value))
        if (std::holds_alternative<sidecar::AuthenticatedResponse>(r->payload.value))
          limit = std::get<sidecar::AuthenticatedResponse>(r->payload.value).max_frame_bytes;
      auto bytes = sidecar::WireFrameCodec{limit}.encode(out);
      if (!bytes) {
        std::fprintf(stderr, "velkor-dev-sidecar: %s\n", bytes.error().text().c_str());
        continue;
      }
      if (!devkit::write_all(STDOUT_FILENO, bytes->span())) return 0;
    }
  }
}
