// A target that never finishes an input but the empty one, for the test of tools/fuzz.sh alone (it is
// built apart from the real targets, which `make fuzz` runs). VELKOR_HANG_PROBE=stuck also blocks
// SIGALRM in every thread before the fuzzer starts its own, so that no per-input time-out can end the
// run and only the bound on the whole run does.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <pthread.h>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* mode = std::getenv("VELKOR_HANG_PROBE");
  if (mode != nullptr && std::strcmp(mode, "stuck") == 0) {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t size) {
  if (size == 0) return 0;
  for (;;) ::sleep(1);
}
