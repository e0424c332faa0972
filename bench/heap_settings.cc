// The heap of every benchmark binary is set up the same way before anything runs, so both sides of a
// pair, and every item whatever ran before it, get their memory alike.
//
// Left alone, glibc raises its mmap threshold whenever a large mapped block is freed and trims the
// heap's top when enough of it is free: whether a 1 MiB buffer then comes from the heap or fresh from
// the kernel, to be faulted in page by page, depends on what the process did before. An item measured
// after another one could run several times as fast as the same item alone. Large blocks come from
// the heap here, up to 32 MiB, and the heap is trimmed only past 256 MiB.

#include <malloc.h>

namespace {

[[maybe_unused]] const bool heap_set_up = [] {
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return true;
}();

}  // namespace
