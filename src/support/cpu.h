// What the processor offers beyond the x86-64 baseline, asked once per process.
#pragma once

namespace velkor::cpu {

// Whether AVX2 may be used (false where the question has no meaning).
bool has_avx2() noexcept;

}  // namespace velkor::cpu
