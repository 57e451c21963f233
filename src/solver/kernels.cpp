// Which row kernels the fits run: the table of the best instruction set
// this processor runs, chosen on the first fit, unless a caller has asked
// for the portable ones through blocklasso_set_kernels (blocklasso.h). Every
// table gives the same bits; the choice changes only the speed.
#include "fp_strict.h"  // first: the floating-point rules hold for everything below

#include <atomic>

#include "blocklasso.h"
#include "solver/solver.h"

#if BLOCKLASSO_AVX2_KERNELS
#include <cpuid.h>
#endif

namespace blocklasso {
namespace {

#if BLOCKLASSO_AVX2_KERNELS
// The processor has AVX2 and the operating system saves the 256-bit
// registers (OSXSAVE set and XCR0 enabling the SSE and AVX state).
bool processor_has_avx2() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  if (!(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
  unsigned xcr0_lo, xcr0_hi;
  __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  if ((xcr0_lo & 6u) != 6u) return false;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & bit_AVX2) != 0;
}
#endif

// The best kernels this processor runs. Asked on the first use, not at
// load, so that loading the library runs none of its code; the answer is
// kept for the process.
const Kernels& best_kernels() {
#if BLOCKLASSO_AVX2_KERNELS
  static const Kernels* const best = processor_has_avx2() ? &kAvx2Kernels : &kPortableKernels;
  return *best;
#else
  return kPortableKernels;
#endif
}

// Set by blocklasso_set_kernels; constant-initialised, so nothing runs at
// load either.
std::atomic<bool> portable_forced{false};

}  // namespace

const Kernels& kernels() {
  return portable_forced.load(std::memory_order_relaxed) ? kPortableKernels : best_kernels();
}

bool avx2_kernels() { return &kernels() != &kPortableKernels; }

}  // namespace blocklasso

extern "C" void blocklasso_set_kernels(const int* which) {
  if (*which == 0) blocklasso::portable_forced.store(true, std::memory_order_relaxed);
  if (*which == 1) blocklasso::portable_forced.store(false, std::memory_order_relaxed);
}

extern "C" void blocklasso_get_kernels(int* which) {
  *which = &blocklasso::kernels() == &blocklasso::kPortableKernels ? 0 : 1;
}
