/*
 * Answers from a function-local static, initialised exactly once even when first calls race.
 */
#include "support/cpu.h"

namespace velkor::cpu {

bool has_avx2() noexcept {
#if defined(__x86_64__)
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
#else
  return false;
#endif
}

}  // namespace velkor::cpu
